/*
 * Drives the C functions of a generation handle against the shared state that find_generation
 * returns for the same handle. No generation runs: the tests write tokens, updates, the gate and
 * the backend themselves and read them back through the JSON snapshot or the progress count. One
 * handle can be open at a time in the process, so each test ends its own, or the next begin would
 * return 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "local_llm/handles.h"
#include "zelvan_notebook.h"

namespace zelvan::local_llm {
namespace {

std::string snapshot(std::uint64_t handle) {
  char* text = zelvan_llm_snapshot(handle);
  EXPECT_NE(text, nullptr);
  std::string out = text != nullptr ? text : "";
  zelvan_free(text);
  return out;
}

const std::string kEmptySnapshot = R"({"updates":[],"awaiting_part":0,"tokens":0,"backend":"detecting"})";

// Expects the literal handles 1, 2 and 3, so no begin may have succeeded earlier in the process;
// the other tests take whatever number they get.
TEST(LocalGenerationHandles, RunOneTwoThreeWithoutGaps) {
  EXPECT_EQ(zelvan_llm_begin(), 1u);
  EXPECT_EQ(zelvan_llm_begin(), 0u);  // refused while one is open
  EXPECT_EQ(zelvan_llm_begin(), 0u);
  zelvan_llm_end(7);                  // not the open one: nothing happens
  EXPECT_EQ(zelvan_llm_begin(), 0u);
  zelvan_llm_end(1);
  EXPECT_EQ(zelvan_llm_begin(), 2u);
  zelvan_llm_end(2);
  // Ending 2 again changes nothing, and refused begins use up no number: the next is 3.
  zelvan_llm_end(2);
  EXPECT_EQ(zelvan_llm_begin(), 3u);
  zelvan_llm_end(3);
}

TEST(LocalGenerationHandles, OpenAndUnknownHandlesReadEmpty) {
  const std::uint64_t h = zelvan_llm_begin();
  EXPECT_EQ(snapshot(h), kEmptySnapshot);
  EXPECT_EQ(snapshot(h + 1), kEmptySnapshot);
  EXPECT_EQ(snapshot(0), kEmptySnapshot);
  find_generation(h)->tokens = 5;
  EXPECT_EQ(zelvan_llm_progress(h), 5u);
  EXPECT_EQ(zelvan_llm_progress(h + 1), 0u);
  zelvan_llm_end(h);
  EXPECT_EQ(zelvan_llm_progress(h), 0u);
  EXPECT_EQ(snapshot(h), kEmptySnapshot);
}

TEST(LocalGenerationHandles, ReleasingKeepsTheStateARunningGenerationHolds) {
  const std::uint64_t h = zelvan_llm_begin();
  // Taken before the end, as generate does, since the handle finds nothing afterwards.
  std::shared_ptr<SharedGeneration> held = find_generation(h);
  zelvan_llm_end(h);
  EXPECT_EQ(find_generation(h), nullptr);
  held->updates.publish(0, "still here", true);  // no use after free under ASan
  EXPECT_EQ(held->updates.copy().size(), 1u);
  EXPECT_TRUE(held->stop_waiting.load());         // a wait at the part gate ends
  EXPECT_FALSE(held->cancel.load());              // a decoding generation finishes
  // The ended handle no longer leads to the held state, so its flag stays false.
  zelvan_llm_cancel(h);
  EXPECT_FALSE(held->cancel.load());
}

TEST(LocalGenerationHandles, AllowPartOnlyForThePartAwaited) {
  const std::uint64_t h = zelvan_llm_begin();
  std::shared_ptr<SharedGeneration> g = find_generation(h);
  zelvan_llm_allow_part(h, 1);  // not awaited yet: not remembered
  EXPECT_EQ(g->gate.allowed.load(), 0u);
  // Set by hand in place of wait_for_turn, which would block this thread.
  g->gate.waiting = 1;
  zelvan_llm_allow_part(h, 2);
  zelvan_llm_allow_part(h, 0);
  zelvan_llm_allow_part(h + 1, 1);
  EXPECT_EQ(g->gate.allowed.load(), 0u);
  EXPECT_EQ(snapshot(h), R"({"updates":[],"awaiting_part":1,"tokens":0,"backend":"detecting"})");
  zelvan_llm_allow_part(h, 1);
  EXPECT_EQ(g->gate.allowed.load(), 1u);
  zelvan_llm_end(h);
}

TEST(LocalGenerationHandles, SnapshotShowsUpdatesBackendAndCancel) {
  const std::uint64_t h = zelvan_llm_begin();
  std::shared_ptr<SharedGeneration> g = find_generation(h);
  publish_update(g->updates, 0, "a\xC3", false);   // a character cut after its first byte
  publish_update(g->updates, 2, "beyond", false);  // not the next chunk: dropped
  publish_update(g->updates, 1, "b", false);
  // Publishing index 0 again replaces its text, so the cut character is gone from the snapshot.
  publish_update(g->updates, 0, "a\xC3\xA9", true);
  g->backend = static_cast<std::uint32_t>(Backend::CpuNoGpu);
  g->tokens = 4;
  EXPECT_EQ(snapshot(h), std::string(R"({"updates":[{"index":0,"raw":"a)") + "\xC3\xA9" +
                            R"(","complete":true},{"index":1,"raw":"b","complete":false}],)"
                            R"("awaiting_part":0,"tokens":4,"backend":"cpu_no_gpu"})");
  zelvan_llm_cancel(h);
  EXPECT_TRUE(g->cancel.load());
  zelvan_llm_end(h);
}

}  // namespace
}  // namespace zelvan::local_llm
