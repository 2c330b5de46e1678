/*
 * Looks up the scheduling value of a request from its op and action in a table fixed at compile
 * time. A general row sets the value for an op, and an exception row for one of its actions
 * overrides it. The lookup walks the whole table unless an exception matches, so the rows of one
 * op need not stand together or in a set order. It holds no changing state, so calls from several
 * threads do not affect each other.
 */
#include "processing_devices/work_class.h"


namespace core::processing_devices {
namespace {

// One row per op for its actions in general (kAnyAction), then one row per
// action whose value differs from its op's. Constant; no allocation at lookup.
constexpr std::string_view kAnyAction = "*";

// The views point at string literals, which live as long as the program, so a row owns nothing.
struct Row {
  std::string_view op;
  // Either kAnyAction or one exact action name. The star is compared as plain text, not as a
  // pattern: "voice_*" would match just an action spelled that way.
  std::string_view action;
  // Class in the low two bits, plus kCaptureYieldBit where the request gives way to capture: 5 is
  // 4 + 1 and 6 is 4 + 2.
  std::uint8_t value;
};

// A new op needs a general row unless 1 suits the actions it does not list, since the lookup
// starts from 1. An exception may be lower or higher than its op's value: "tasks" has 5 in
// general, 2 for "process_next" and 6 for "query". Keep one row for each pair, because a second
// general row would replace the first, while a second exception would never be reached.
constexpr Row kTable[] = {
    {"notes_contract", kAnyAction, 0},
    {"separation_budget", kAnyAction, 0},
    {"rudozazirer_budget", kAnyAction, 0},
    {"inference_budget", kAnyAction, 0},
    {"capture_sources", kAnyAction, 1},
    {"account_session", kAnyAction, 1},
    {"speakers", kAnyAction, 1},
    {"validate_model", kAnyAction, 1},
    {"live_capture", kAnyAction, 1},
    {"get", kAnyAction, 1},
    {"create", kAnyAction, 1},
    {"append", kAnyAction, 1},
    {"gap", kAnyAction, 1},
    {"finish", kAnyAction, 1},
    {"fail", kAnyAction, 1},
    {"set_processing", kAnyAction, 1},
    {"set_transcript", kAnyAction, 1},
    {"attach_sources", kAnyAction, 1},
    {"save_generated", kAnyAction, 1},
    {"edit", kAnyAction, 1},
    {"delete", kAnyAction, 1},
    {"sharing", kAnyAction, 1},
    {"settings", kAnyAction, 1},
    {"set_settings", kAnyAction, 1},
    {"patch_settings", kAnyAction, 1},
    {"fleet_pairing", kAnyAction, 2},
    {"extraction", kAnyAction, 2},
    {"legacy_recovery", kAnyAction, 2},
    {"sync_stage", kAnyAction, 2},
    {"sync_apply", kAnyAction, 2},
    {"sync_ack", kAnyAction, 2},
    {"import_wav", kAnyAction, 2},
    {"snapshot", kAnyAction, 2},
    {"conflicts", kAnyAction, 2},
    {"direct", kAnyAction, 2},
    {"cleanup_scratch", kAnyAction, 2},
    {"capture_control", kAnyAction, 5},
    {"task_columns", kAnyAction, 5},
    {"notebooks", kAnyAction, 5},
    {"sync_inventory", kAnyAction, 6},
    {"sync_probe", kAnyAction, 6},
    {"sync_verify", kAnyAction, 6},
    {"sync_object", kAnyAction, 6},
    {"list", kAnyAction, 6},
    {"prepare_notes", kAnyAction, 6},
    {"render_wav", kAnyAction, 6},
    {"export_markdown", kAnyAction, 6},
    {"translation", kAnyAction, 2},
    {"translation", "checkpoint", 0},
    {"translation", "pause", 0},
    {"cloud_integrations", kAnyAction, 2},
    {"cloud_integrations", "cloudkit_reject", 0},
    {"cloud_integrations", "cloudkit_settle", 0},
    {"cloud_integrations", "disable", 0},
    {"cloud_integrations", "list", 0},
    {"assistant", kAnyAction, 2},
    {"assistant", "revoke", 0},
    {"assistant", "update", 0},
    {"automation", kAnyAction, 2},
    {"automation", "cancel", 0},
    {"automation", "complete", 0},
    {"automation", "enable", 0},
    {"automation", "part", 0},
    {"automation", "remove", 0},
    {"desktop_job", kAnyAction, 2},
    {"desktop_job", "audio_end", 0},
    {"desktop_job", "checkpoint", 0},
    {"desktop_job", "pause", 0},
    {"transcription_job", kAnyAction, 2},
    {"transcription_job", "checkpoint", 0},
    {"transcription_job", "end", 0},
    {"transcription_job", "local_checkpoint", 0},
    {"pairing", kAnyAction, 1},
    {"pairing", "advance", 2},
    {"pairing", "create", 2},
    {"pairing", "join", 2},
    {"peers", kAnyAction, 1},
    {"peers", "reconcile", 2},
    {"mind_map", kAnyAction, 1},
    {"mind_map", "import_output", 2},
    {"mind_map", "import_summary", 2},
    {"tasks", kAnyAction, 5},
    {"tasks", "import_actions", 2},
    {"tasks", "import_output", 2},
    {"tasks", "process_next", 2},
    {"tasks", "query", 6},
    {"notebook_overview", kAnyAction, 2},
    {"notebook_overview", "automatic_for_document", 6},
    {"notebook_overview", "get", 6},
    {"notebook_overview", "map", 6},
    {"notebook_overview", "shared_map", 6},
    {"notebook_overview", "versions", 6},
    {"output", kAnyAction, 5},
    {"output", "compare", 6},
    {"output", "get", 6},
    {"audio", kAnyAction, 1},
    {"audio", "cancel", 0},
    {"audio", "export_cancel", 0},
    {"audio", "voice_cancel", 0},
    {"audio", "voice_cleanup", 0},
    {"audio", "export_start", 6},
    {"audio", "export_step", 6},
    {"audio", "preview_start", 6},
    {"audio", "render", 6},
    {"audio", "start", 6},
    {"audio", "step", 6},
    {"audio", "voice_begin", 6},
    {"audio", "voice_finish", 6},
    {"audio", "voice_part", 6},
    {"documents", kAnyAction, 1},
    {"documents", "abort_attachment", 0},
    {"documents", "get", 5},
    {"documents", "list", 5},
    {"documents", "removed_blocks", 5},
    {"documents", "attachment_thumbnail", 6},
    {"search", kAnyAction, 2},
    {"search", "close", 0},
    {"search", "status", 0},
    {"search", "query", 6},
    {"search", "semantic_next", 6},
    {"search", "semantic_query", 6},
    {"search", "step", 6},
    {"generation_job", kAnyAction, 1},
    {"generation_job", "attempt", 0},
    {"generation_job", "checkpoint", 0},
    {"generation_job", "image_release", 0},
    {"generation_job", "begin", 2},
    {"generation_job", "begin_document", 2},
    {"generation_job", "begin_document_vision", 2},
    {"generation_job", "begin_notebook", 2},
    {"generation_job", "finish", 2},
    {"generation_job", "image_start", 2},
    {"generation_job", "image_step", 2},
    {"generation_job", "rebudget", 2},
    {"generation_job", "get", 6},
    {"generation_job", "list", 6},
    {"generation_job", "list_document", 6},
    {"generation_job", "merge_preview", 6},
    {"generation_job", "outputs", 6},
    {"export", kAnyAction, 6},
    {"export", "authorize", 0},
    {"export", "finish", 0},
    {"export", "release", 0},
};

}  // namespace

// For ("audio", "step") the general row sets 1, the rows for "cancel" and the others before it are
// passed over, and the "step" row returns 6. For ("audio", "list") no exception matches, so the 1
// survives to the end.
std::uint8_t work_class_for(std::string_view op, std::string_view action) {
  std::uint8_t value = 1;  // an op that the table does not name
  for (const Row& row : kTable) {
    if (row.op != op) continue;
    if (row.action == kAnyAction) {
      // Remembered, not returned: an exception for this action may still follow.
      value = row.value;
    } else if (row.action == action) {
      // An exception is final, so it wins even over a general row that stands further down.
      return row.value;
    }
  }
  return value;
}

}  // namespace core::processing_devices
