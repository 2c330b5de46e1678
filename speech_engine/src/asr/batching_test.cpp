#include "asr/batching.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>

namespace vocet_speech::asr {
namespace {

using Batcher = MicroBatcher<int, int, int>;
constexpr int kBlocker = 99;

BatchingOptions queued_options(int32_t max_batch, int32_t max_wait_us) {
  BatchingOptions o;
  o.enabled = 1;
  o.max_batch = max_batch;
  o.max_wait_us = max_wait_us;
  return o;
}

// Records every batch; a batch of key kBlocker holds the worker until
// release() so that the test can arrange the queue behind it.
class Recorder {
 public:
  Batcher::RunCallback callback() {
    return [this](const int& key, std::vector<int>&& requests) {
      if (key == kBlocker) {
        started_.count_down();
        release_.wait();
      }
      std::vector<int> results;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        batches_.push_back({key, requests});
        threads_.push_back(std::this_thread::get_id());
      }
      for (int r : requests) results.push_back(r * 10);
      return results;
    };
  }
  // Submits the blocker from its own thread and returns once the worker runs it.
  std::future<int> block(Batcher& batcher) {
    auto f = std::async(std::launch::async, [&batcher] { return batcher.submit(kBlocker, 0, 0); });
    started_.wait();
    return f;
  }
  void release() { release_.count_down(); }
  std::vector<std::pair<int, std::vector<int>>> batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::latch started_{1};
  std::latch release_{1};
  std::mutex mutex_;
  std::vector<std::pair<int, std::vector<int>>> batches_;
  std::vector<std::thread::id> threads_;
};

// Submits from a new thread and waits until the job is in the queue.
std::future<int> queue_one(Batcher& batcher, int key, int request, int32_t hint, std::size_t queued_after) {
  auto f = std::async(std::launch::async, [&batcher, key, request, hint] { return batcher.submit(key, request, hint); });
  while (batcher.queued() < queued_after) std::this_thread::yield();
  return f;
}

std::string error_of(std::future<int>& f) {
  try {
    f.get();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(MicroBatcher, OptionsAreClamped) {
  BatchingOptions o{1, 0, -5, 0, -1, 0, 7};
  const auto c = clamp_batching_options(o);
  EXPECT_EQ(c.max_batch, 1);
  EXPECT_EQ(c.max_wait_us, 0);
  EXPECT_EQ(c.queue_capacity, 1);
  EXPECT_EQ(c.ingress_window_us, 0);
  EXPECT_EQ(c.state_slots, 1);
  EXPECT_EQ(c.reserved, 7);
  BatchingOptions small_queue = queued_options(8, 0);
  small_queue.queue_capacity = 3;
  EXPECT_EQ(clamp_batching_options(small_queue).queue_capacity, 8);
  try {
    Batcher b({}, nullptr);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MicroBatcher: run callback is empty");
  }
}

TEST(MicroBatcher, DirectPathRunsOnTheCallersThread) {
  BatchingOptions off = queued_options(8, 0);
  off.enabled = 0;
  for (const BatchingOptions& o : {off, queued_options(1, 0), queued_options(0, 0)}) {
    Recorder rec;
    Batcher b(o, rec.callback());
    EXPECT_FALSE(b.has_worker());
    EXPECT_EQ(b.submit(1, 4, 5), 40);
    EXPECT_EQ(rec.threads().at(0), std::this_thread::get_id());
  }
  // With a worker, a hint of 1 still runs here and never queues.
  Recorder rec;
  Batcher b(queued_options(8, 1'000'000), rec.callback());
  EXPECT_TRUE(b.has_worker());
  EXPECT_EQ(b.submit(1, 2, 1), 20);
  EXPECT_EQ(rec.threads().at(0), std::this_thread::get_id());
}

TEST(MicroBatcher, DirectPathErrors) {
  Batcher wrong({}, [](const int&, std::vector<int>&&) { return std::vector<int>{1, 2}; });
  try {
    wrong.submit(0, 0, 0);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MicroBatcher: scalar callback returned wrong result count");
  }
  Batcher throwing({}, [](const int&, std::vector<int>&&) -> std::vector<int> { throw std::out_of_range("own"); });
  EXPECT_THROW(throwing.submit(0, 0, 0), std::out_of_range);
}

TEST(MicroBatcher, FrontJobWaitsForItsTargetOrItsDeadline) {
  {
    // Hint 0: the target is max_batch; four jobs make one batch.
    Recorder rec;
    Batcher b(queued_options(4, 60'000'000), rec.callback());
    std::vector<std::future<int>> f;
    for (int i = 0; i < 4; ++i) {
      f.push_back(std::async(std::launch::async, [&b, i] { return b.submit(1, i, 0); }));
    }
    for (auto& x : f) x.get();
    ASSERT_EQ(rec.batches().size(), 1u);
    EXPECT_EQ(rec.batches()[0].second.size(), 4u);
  }
  {
    // Alone, the job runs once max_wait_us has passed since it was queued.
    Recorder rec;
    Batcher b(queued_options(4, 30'000), rec.callback());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(b.submit(1, 3, 0), 30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(30'000));
    EXPECT_EQ(rec.batches().size(), 1u);
  }
  {
    // Hint 3 with max_batch 8: three jobs are enough.
    Recorder rec;
    Batcher b(queued_options(8, 60'000'000), rec.callback());
    std::vector<std::future<int>> f;
    for (int i = 0; i < 3; ++i) {
      f.push_back(std::async(std::launch::async, [&b, i] { return b.submit(1, i, 3); }));
    }
    for (auto& x : f) x.get();
    ASSERT_EQ(rec.batches().size(), 1u);
    EXPECT_EQ(rec.batches()[0].second.size(), 3u);
  }
  {
    // Hint 2, keys A B A: the second A completes the front batch though a B
    // came between; then the second B completes the B batch now in front.
    Recorder rec;
    Batcher b(queued_options(8, 60'000'000), rec.callback());
    auto a1 = queue_one(b, 1, 1, 2, 1);
    auto b1 = queue_one(b, 2, 2, 2, 2);
    auto a2 = std::async(std::launch::async, [&b] { return b.submit(1, 3, 2); });
    EXPECT_EQ(a1.get() + a2.get(), 40);
    auto b2 = std::async(std::launch::async, [&b] { return b.submit(2, 4, 2); });
    EXPECT_EQ(b1.get() + b2.get(), 60);
    const auto batches = rec.batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], (std::pair<int, std::vector<int>>{1, {1, 3}}));
    EXPECT_EQ(batches[1], (std::pair<int, std::vector<int>>{2, {2, 4}}));
  }
}

TEST(MicroBatcher, ABatchTakesEveryQueuedJobOfTheFrontKeyUpToMaxBatch) {
  Recorder rec;
  Batcher b(queued_options(8, 0), rec.callback());
  auto blocker = rec.block(b);
  std::vector<std::future<int>> f;
  for (int i = 0; i < 10; ++i) f.push_back(queue_one(b, 1, i, 3, static_cast<std::size_t>(i + 1)));
  rec.release();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(f[static_cast<std::size_t>(i)].get(), i * 10);
  blocker.get();
  const auto batches = rec.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1].second, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(batches[2].second, (std::vector<int>{8, 9}));
}

TEST(MicroBatcher, YoungerJobsOfTheFrontKeyRideAlong) {
  Recorder rec;
  Batcher b(queued_options(8, 0), rec.callback());
  auto blocker = rec.block(b);
  auto a1 = queue_one(b, 1, 1, 0, 1);
  auto b1 = queue_one(b, 2, 2, 0, 2);
  auto a2 = queue_one(b, 1, 3, 0, 3);
  auto b2 = queue_one(b, 2, 4, 0, 4);
  rec.release();
  EXPECT_EQ(a1.get() + b1.get() + a2.get() + b2.get(), 100);
  blocker.get();
  const auto batches = rec.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[1], (std::pair<int, std::vector<int>>{1, {1, 3}}));
  EXPECT_EQ(batches[2], (std::pair<int, std::vector<int>>{2, {2, 4}}));
}

TEST(MicroBatcher, AFullQueueRefusesWithoutLosingTheQueued) {
  Recorder rec;
  BatchingOptions o = queued_options(4, 0);
  o.queue_capacity = 2;  // raised to max_batch
  Batcher b(o, rec.callback());
  EXPECT_EQ(b.options().queue_capacity, 4);
  auto blocker = rec.block(b);
  std::vector<std::future<int>> f;
  for (int i = 0; i < 4; ++i) f.push_back(queue_one(b, 1, i, 0, static_cast<std::size_t>(i + 1)));
  try {
    b.submit(1, 9, 0);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MicroBatcher: queue is full");
  }
  EXPECT_EQ(b.queued(), 4u);
  rec.release();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f[static_cast<std::size_t>(i)].get(), i * 10);
  blocker.get();
}

TEST(MicroBatcher, AFailedBatchReachesEveryCallerAndTheNextRuns) {
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> calls{0};
  Batcher b(queued_options(8, 0), [&](const int& key, std::vector<int>&& requests) {
    if (key == kBlocker) {
      started.count_down();
      release.wait();
      return std::vector<int>{0};
    }
    if (calls++ == 0) return std::vector<int>{1, 2};  // two results for three
    return std::vector<int>(requests.size(), 7);
  });
  auto blocker = std::async(std::launch::async, [&b] { return b.submit(kBlocker, 0, 0); });
  started.wait();
  std::vector<std::future<int>> f;
  for (int i = 0; i < 3; ++i) f.push_back(queue_one(b, 1, i, 0, static_cast<std::size_t>(i + 1)));
  release.count_down();
  for (auto& x : f) EXPECT_EQ(error_of(x), "MicroBatcher: callback returned wrong result count");
  EXPECT_EQ(b.submit(1, 0, 0), 7);

  Batcher throwing(queued_options(8, 0), [](const int&, std::vector<int>&&) -> std::vector<int> {
    throw std::domain_error("model failed");
  });
  std::vector<std::future<int>> g;
  for (int i = 0; i < 3; ++i) g.push_back(std::async(std::launch::async, [&throwing] { return throwing.submit(1, 0, 0); }));
  for (auto& x : g) EXPECT_EQ(error_of(x), "model failed");
  blocker.get();
}

TEST(MicroBatcher, DestructionAnswersEveryQueuedJob) {
  Recorder rec;
  // The jobs wait for a target of eight or a minute-long deadline.
  auto b = std::make_unique<Batcher>(queued_options(8, 60'000'000), rec.callback());
  std::vector<std::future<int>> f;
  for (int i = 0; i < 5; ++i) f.push_back(queue_one(*b, i % 2, i, 0, static_cast<std::size_t>(i + 1)));
  b.reset();
  // Every job ran before the destructor returned, batch by batch, without
  // waiting for the deadline.
  const auto batches = rec.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (std::pair<int, std::vector<int>>{0, {0, 2, 4}}));
  EXPECT_EQ(batches[1], (std::pair<int, std::vector<int>>{1, {1, 3}}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f[static_cast<std::size_t>(i)].get(), i * 10);
}

// A key whose copy can be held up, to stop a submit half-way through queueing.
struct SlowKey {
  int value = 0;
  std::latch* entered = nullptr;
  std::latch* proceed = nullptr;
  SlowKey() = default;
  SlowKey(int v, std::latch* e, std::latch* p) : value(v), entered(e), proceed(p) {}
  SlowKey(const SlowKey& other) : value(other.value) {
    if (other.entered != nullptr) {
      other.entered->count_down();
      other.proceed->wait();
    }
  }
  SlowKey& operator=(const SlowKey& other) {
    value = other.value;
    return *this;
  }
  bool operator==(const SlowKey& other) const { return value == other.value; }
};

// A submit on the queued path keeps the batcher alive until its job is
// queued: destruction waits for it, then still answers the job.
TEST(MicroBatcher, DestructionWaitsForASubmitThatIsQueueing) {
  using Slow = MicroBatcher<SlowKey, int, int>;
  auto b = std::make_unique<Slow>(queued_options(4, 0), [](const SlowKey&, std::vector<int>&& requests) {
    for (int& r : requests) r *= 10;
    return requests;
  });
  std::latch entered(1);
  std::latch proceed(1);
  auto submitted = std::async(std::launch::async, [&] { return b->submit(SlowKey(1, &entered, &proceed), 5, 0); });
  entered.wait();  // the submit is inside, before its job is queued
  std::promise<void> gone;
  auto gone_future = gone.get_future();
  std::thread destroyer([&] {
    b.reset();
    gone.set_value();
  });
  // Without the hold, the destructor would finish here and the submit would
  // then lock a freed queue.
  EXPECT_EQ(gone_future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  proceed.count_down();
  EXPECT_EQ(submitted.get(), 50);
  destroyer.join();
}

}  // namespace
}  // namespace vocet_speech::asr
