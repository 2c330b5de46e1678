/*
 * Checks the table lookup with pairs of op and action and the value each must give, covering
 * general rows, exceptions and names the table does not hold. One loop runs them, so a new case is
 * one more row.
 */
#include <gtest/gtest.h>

#include "processing_devices/work_class.h"

namespace core::processing_devices {
namespace {

// The op "audio " with a trailing space must miss: if the name were trimmed, "step" would give 6
// rather than 1. "STEP" misses the exception in the same way and falls back to 1, the op's own
// value.
TEST(WorkClass, OpDefaultsAndActionExceptions) {
  struct Case {
    const char* op;
    const char* action;
    int value;
  } cases[] = {
      {"notes_contract", "", 0},
      {"inference_budget", "", 0},
      {"get", "", 1},
      {"settings", "", 1},
      {"snapshot", "", 2},
      {"direct", "shared", 2},
      {"capture_control", "pause", 5},
      {"notebooks", "list", 5},
      {"list", "", 6},
      {"list", "anything", 6},
      {"export_markdown", "", 6},
      {"audio", "step", 6},
      {"audio", "STEP", 1},
      {"audio ", "step", 1},
      {"audio", "cancel", 0},
      {"audio", "list", 1},
      {"documents", "get", 5},
      {"documents", "", 1},
      {"documents", "attachment_thumbnail", 6},
      {"documents", "abort_attachment", 0},
      {"output", "compare", 6},
      {"output", "get", 6},
      {"output", "list", 5},
      {"peers", "reconcile", 2},
      {"peers", "list", 1},
      {"pairing", "join", 2},
      {"pairing", "status", 1},
      {"tasks", "query", 6},
      {"tasks", "import_actions", 2},
      {"tasks", "list", 5},
      {"translation", "pause", 0},
      {"translation", "view", 2},
      {"search", "status", 0},
      {"search", "semantic_query", 6},
      {"search", "rebuild", 2},
      {"generation_job", "rebudget", 2},
      {"generation_job", "outputs", 6},
      {"generation_job", "attempt", 0},
      {"generation_job", "events_ledger_state", 1},
      {"export", "authorize", 0},
      {"export", "render", 6},
      {"notebook_overview", "shared_map", 6},
      {"notebook_overview", "edit", 2},
      {"cloud_integrations", "list", 0},
      {"automation", "part", 0},
      {"transcription_job", "local_checkpoint", 0},
      {"desktop_job", "audio_end", 0},
      {"mind_map", "import_summary", 2},
      {"unknown_op", "step", 1},
      {"", "", 1},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the message
    // names the pair that failed.
    EXPECT_EQ(work_class_for(c.op, c.action), c.value) << c.op << "/" << c.action;
  }
}

}  // namespace
}  // namespace core::processing_devices
