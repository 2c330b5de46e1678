/*
 * Runs wait_for_turn on the test's thread while a second thread plays the caller, which first
 * spins until the awaited part shows in waiting and only then allows or cancels, so the wait has
 * surely begun.
 */
#include <gtest/gtest.h>

#include <thread>

#include "local_llm/part_gate.h"

namespace zelvan::local_llm {
namespace {

TEST(PartGate, ReturnsAtOnceWhenThePartIsAlreadyAllowed) {
  PartCounters counters;
  // allowed must equal the part: 3 lets part 3 pass without a sleep.
  counters.allowed = 3;
  std::atomic<bool> cancel{false};
  EXPECT_EQ(wait_for_turn(counters, 3, cancel), TurnResult::Go);
  EXPECT_EQ(counters.waiting.load(), 0u);
}

TEST(PartGate, WaitsUntilAllowedAndReportsThePartAwaited) {
  PartCounters counters;
  std::atomic<bool> cancel{false};
  std::thread caller([&] {
    while (counters.waiting.load() != 2) std::this_thread::yield();
    counters.allowed = 2;
  });
  EXPECT_EQ(wait_for_turn(counters, 2, cancel), TurnResult::Go);
  caller.join();
  EXPECT_EQ(counters.waiting.load(), 0u);
}

TEST(PartGate, CancelEndsTheWait) {
  PartCounters counters;
  std::atomic<bool> cancel{false};
  std::thread caller([&] {
    while (counters.waiting.load() != 5) std::this_thread::yield();
    cancel = true;
  });
  EXPECT_EQ(wait_for_turn(counters, 5, cancel), TurnResult::Cancelled);
  caller.join();
  // Only the Go path clears waiting.
  EXPECT_EQ(counters.waiting.load(), 5u);
}

}  // namespace
}  // namespace zelvan::local_llm
