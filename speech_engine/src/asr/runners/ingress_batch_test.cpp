/*
 * Tests the group size each caller is told, with real threads and real time. Where the target
 * should close a group, the window is set to 60 s, so a quick answer cannot come from the
 * deadline; where the window should close it, the target is left out of reach.
 */
#include "asr/runners/ingress_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace vocet_speech::asr {
namespace {

BatchingOptions options(int32_t enabled, int32_t window_us, int32_t max_batch = 1024) {
  BatchingOptions o;
  o.enabled = enabled;
  o.ingress_window_us = window_us;
  o.max_batch = max_batch;
  return o;
}

// Each of n threads joins with p participants; returns their answers.
std::vector<int32_t> join_together(IngressBatchCoordinator& coordinator, int n, int32_t p) {
  std::vector<int32_t> answers(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // Each thread writes its own element of a vector sized beforehand, so no lock is needed; i is
    // captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = coordinator.join(p); });
  }
  for (auto& t : threads) t.join();
  return answers;
}

TEST(IngressBatchCoordinator, DisabledAndSingleCallersAnswerAtOnce) {
  IngressBatchCoordinator disabled(options(0, 20000));
  EXPECT_EQ(disabled.join(4), 0);
  IngressBatchCoordinator enabled(options(1, 10'000'000));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(enabled.join(1), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "p = 1 never waits";
}

TEST(IngressBatchCoordinator, GroupClosesAtItsTarget) {
  // A window far longer than the test: only reaching the target closes the group.
  IngressBatchCoordinator coordinator(options(1, 60'000'000));
  EXPECT_EQ(join_together(coordinator, 3, 3), (std::vector<int32_t>{3, 3, 3}));
  // The next callers start a new group.
  EXPECT_EQ(join_together(coordinator, 2, 2), (std::vector<int32_t>{2, 2}));
}

TEST(IngressBatchCoordinator, GroupClosesAtTheWindowWithWhoeverJoined) {
  IngressBatchCoordinator coordinator(options(1, 50'000));
  // Two callers announce three, so the target is never met and both get 2 when the 50 ms run out.
  EXPECT_EQ(join_together(coordinator, 2, 3), (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(coordinator.join(5), 1) << "a lone caller waits the window and counts itself";
}

TEST(IngressBatchCoordinator, TargetIsTheMaxGroupForUnknownOrLargeCounts) {
  IngressBatchCoordinator coordinator(options(1, 60'000'000, 2));
  // A count of 0 is below 2 and 9 is above the maximum, so both fall back to the maximum group of
  // 2, which the two threads fill.
  EXPECT_EQ(join_together(coordinator, 2, 0), (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(join_together(coordinator, 2, 9), (std::vector<int32_t>{2, 2}));
  IngressBatchCoordinator no_window(options(1, 0));
  EXPECT_EQ(no_window.join(3), 1) << "window 0 closes every group at once";
}

}  // namespace
}  // namespace vocet_speech::asr
