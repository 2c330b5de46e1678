/*
 * Exercises the pool through its public calls: clamped sizes, the reported wait, nested runs,
 * exceptions and destruction with work pending. Latches rather than sleeps hold a worker in place
 * where a test needs the queue full.
 */
#include "asr/postproc_executor.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

namespace vocet_speech::asr {
namespace {

TEST(PostprocExecutor, CountsAreClampedToOne) {
  for (const int32_t n : {0, -3}) {
    PostprocExecutor pool(n, n);
    EXPECT_EQ(pool.thread_count(), 1u);
    EXPECT_EQ(pool.capacity(), 1u);
  }
  PostprocExecutor pool(3, 64);
  EXPECT_EQ(pool.thread_count(), 3u);
  EXPECT_EQ(pool.capacity(), 64u);
}

TEST(PostprocExecutor, RunsTasksOnItsWorkersAndReportsTheWait) {
  PostprocExecutor pool(2, 4);
  // A start value that no real wait can give, so the check for at least 0 proves that run wrote
  // it.
  double waited = -1.0;
  std::thread::id ran_on;
  EXPECT_EQ(pool.run(
                [&] {
                  ran_on = std::this_thread::get_id();
                  return std::string("text");
                },
                &waited),
            "text");
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(waited, 0.0);
}

TEST(PostprocExecutor, ANestedTaskRunsInlineOnItsWorker) {
  // With one worker, a nested task that was queued would never start and the test would hang.
  PostprocExecutor pool(1, 1);
  double inner_wait = -1.0;
  const std::string text = pool.run([&] {
    const auto outer = std::this_thread::get_id();
    return pool.run(
        [&] { return std::string(outer == std::this_thread::get_id() ? "inline" : "queued"); }, &inner_wait);
  });
  EXPECT_EQ(text, "inline");
  EXPECT_EQ(inner_wait, -1.0) << "an inline run writes no wait";
}

TEST(PostprocExecutor, ATasksExceptionReachesItsCaller) {
  PostprocExecutor pool(1, 1);
  EXPECT_THROW(pool.run([]() -> std::string { throw std::out_of_range("bad word list"); }), std::out_of_range);
  // The pool has one worker, so this answer shows that the exception did not end its thread.
  EXPECT_EQ(pool.run([] { return std::string("still running"); }), "still running");
}

TEST(PostprocExecutor, DestructionDrainsTheQueueAndRefusesWaitingSubmitters) {
  auto pool = std::make_unique<PostprocExecutor>(1, 1);
  // The destructor cannot finish before release, so p stays valid for the
  // submitters; the unique_ptr itself is reset concurrently.
  PostprocExecutor* p = pool.get();
  std::latch started(1);
  std::latch release(1);
  auto running = std::async(std::launch::async, [&] {
    return p->run([&] {
      started.count_down();
      release.wait();
      return std::string("first");
    });
  });
  // The worker must hold the first task before the second is submitted; the second then fills the
  // only queue slot until release.
  started.wait();
  auto queued = std::async(std::launch::async, [&] { return p->run([] { return std::string("second"); }); });
  while (p->queued() < 1) std::this_thread::yield();
  // The queue is full: this one waits for room until destruction begins.
  auto waiting = std::async(std::launch::async, [&] { return p->run([] { return std::string("third"); }); });
  std::thread destroyer([&] { pool.reset(); });
  try {
    // The worker is still held, so no room can appear: the third task is refused whether it was
    // already waiting or arrives after stopping began.
    waiting.get();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "postprocessing executor is stopping");
  }
  release.count_down();
  destroyer.join();
  EXPECT_EQ(running.get(), "first");
  EXPECT_EQ(queued.get(), "second");
}

}  // namespace
}  // namespace vocet_speech::asr
