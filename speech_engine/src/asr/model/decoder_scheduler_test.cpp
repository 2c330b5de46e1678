// The decoder step scheduler against recording stage runs: which requests
// share a group, when a group is formed, errors of a group, the barrier.
#include "asr/model/decoder_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vocet_speech::asr {
namespace {

using Clock = std::chrono::steady_clock;

// Answers every request with its slot as the one token; fails a group that
// holds the failing slot; can drop a result.
class RecordingRuns : public DecoderStageRuns {
 public:
  struct Group {
    char kind;
    // The bank for predictor ('p') and fused ('f') groups, the frame count of the key for joint
    // ('j') groups.
    int32_t bank_or_frames;
    std::vector<int32_t> slots;
    // Tells a direct run, made on the submitting thread, from one made by a worker.
    std::thread::id thread;
  };

  std::vector<uint8_t> run_predict(int32_t bank, std::vector<PredictRequest> requests) override {
    std::vector<int32_t> slots;
    for (const auto& r : requests) slots.push_back(r.slot);
    record('p', bank, slots);
    return std::vector<uint8_t>(requests.size(), 1);
  }
  std::vector<JointResult> run_joint(const JointKey& key, std::vector<JointRequest> requests) override {
    std::vector<int32_t> slots;
    for (const auto& r : requests) slots.push_back(r.slot);
    record('j', key.frames, slots);
    // Counted after the group is logged and before the gate, so a test can see that a run has
    // begun while it is still being held.
    ++joints_started;
    if (gate.valid()) gate.wait();
    std::vector<JointResult> results;
    // The slot comes back as the token, which lets a test check that each caller got the answer to
    // its own request.
    for (const int32_t s : slots) results.push_back({{s}, {}});
    if (short_by_one) results.pop_back();
    return results;
  }
  std::vector<JointResult> run_fused_tdt(int32_t bank, std::vector<TdtFusedRequest> requests) override {
    std::vector<int32_t> slots;
    for (const auto& r : requests) slots.push_back(r.slot);
    record('f', bank, slots);
    std::vector<JointResult> results;
    for (const int32_t s : slots) results.push_back({{s}, {0}});
    return results;
  }

  std::vector<Group> groups() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }

  int32_t failing_slot = -1;
  bool short_by_one = false;
  // When valid, joint runs hold until it is ready.
  std::shared_future<void> gate;
  std::atomic<int> joints_started{0};

 private:
  void record(char kind, int32_t which, const std::vector<int32_t>& slots) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Logged before the failure check below, so a failing group also appears in the log.
      log.push_back({kind, which, slots, std::this_thread::get_id()});
    }
    for (const int32_t s : slots) {
      if (s == failing_slot) throw std::runtime_error("stage failed");
    }
  }

  std::mutex mutex;
  std::vector<Group> log;
};

BatchingOptions batching(int32_t max_batch, int32_t max_wait_us, int32_t capacity = 64) {
  BatchingOptions o;
  o.enabled = 1;
  o.max_batch = max_batch;
  o.max_wait_us = max_wait_us;
  o.queue_capacity = capacity;
  return o;
}

// One joint request of `frames` frames for the slot, inside one barrier step.
JointResult stepped_joint(DecoderBatchers& scheduler, int32_t slot, int32_t frames, int32_t hint) {
  batch_size_hint = hint;
  scheduler.begin_step();
  // Closes the step when submit_joint throws as well as when it returns. A step left open would
  // stay in active_steps_, and later batches would wait for a request that never comes.
  struct End {
    DecoderBatchers& s;
    ~End() {
      s.end_step();
      batch_size_hint = 0;
    }
  } end{scheduler};
  JointRequest r;
  r.slot = slot;
  return scheduler.submit_joint({frames, false}, std::move(r));
}

TEST(DecoderBatchers, WithoutBatchingEveryRequestRunsOnItsCaller) {
  // The two ways to have no threads: batching left at its defaults, and batching enabled with
  // groups of at most one.
  for (const BatchingOptions& off : {BatchingOptions{}, batching(1, 1000)}) {
    RecordingRuns runs;
    DecoderBatchers scheduler(runs, off);
    EXPECT_FALSE(scheduler.has_dispatcher());
    EXPECT_EQ(scheduler.submit_predict(1, {3, 5, false}), 1);
    EXPECT_EQ(scheduler.submit_joint({2, true}, {4, {}, {}}).tokens, std::vector<int32_t>{4});
    EXPECT_EQ(scheduler.submit_fused(0, {6, 1, false, {}}).durations, std::vector<int32_t>{0});
    const auto groups = runs.groups();
    ASSERT_EQ(groups.size(), 3u);
    for (const auto& g : groups) {
      EXPECT_EQ(g.thread, std::this_thread::get_id());
      EXPECT_EQ(g.slots.size(), 1u);
    }
    EXPECT_EQ(groups[0].kind, 'p');
    EXPECT_EQ(groups[0].bank_or_frames, 1);
  }
}

TEST(DecoderBatchers, StreamsOfOneStepShareAGroupWithoutWaitingForTheTimeout) {
  RecordingRuns runs;
  // A flush by timeout would take a minute.
  DecoderBatchers scheduler(runs, batching(8, 60'000'000));
  ASSERT_TRUE(scheduler.has_dispatcher());
  const auto start = Clock::now();
  // A hint of 2 lowers the barrier's goal from 8, so the second arrival opens it and the step
  // count goes from 0 to 2. The first queued job then waits (1 < 2) and the second completes the
  // batch (2 >= 2).
  auto a = std::async(std::launch::async, [&] { return stepped_joint(scheduler, 0, 3, 2); });
  auto b = std::async(std::launch::async, [&] { return stepped_joint(scheduler, 1, 3, 2); });
  EXPECT_EQ(a.get().tokens, std::vector<int32_t>{0});
  EXPECT_EQ(b.get().tokens, std::vector<int32_t>{1});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  const auto groups = runs.groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].slots.size(), 2u);
  EXPECT_NE(groups[0].thread, std::this_thread::get_id());
  // The End guard runs before the future becomes ready, so after both get() calls the steps are
  // closed.
  EXPECT_EQ(scheduler.active_steps(), 0);
}

TEST(DecoderBatchers, OtherFrameCountsNeverShareAGroup) {
  RecordingRuns runs;
  DecoderBatchers scheduler(runs, batching(8, 60'000'000));
  auto a = std::async(std::launch::async, [&] { return stepped_joint(scheduler, 0, 3, 2); });
  auto b = std::async(std::launch::async, [&] { return stepped_joint(scheduler, 1, 4, 2); });
  a.get();
  b.get();
  const auto groups = runs.groups();
  // Two requests complete the step count but have different keys, so they leave as two groups of
  // one, neither waiting for the minute.
  ASSERT_EQ(groups.size(), 2u);
  for (const auto& g : groups) {
    EXPECT_EQ(g.slots.size(), 1u);
    EXPECT_EQ(g.bank_or_frames, g.slots[0] == 0 ? 3 : 4);
  }
}

TEST(DecoderBatchers, ALoneQueuedRequestRunsOnceItsWaitIsOver) {
  RecordingRuns runs;
  DecoderBatchers scheduler(runs, batching(8, 30'000));
  // No step is open, so nothing tells the dispatcher that the batch is complete.
  const auto start = Clock::now();
  EXPECT_EQ(scheduler.submit_predict(0, {2, 1, false}), 1);
  // Only the lower bound is checked. The clock starts before the job is queued, so the full wait
  // of 30 ms lies inside the measured time.
  EXPECT_GE(Clock::now() - start, std::chrono::microseconds(30'000));
  ASSERT_EQ(runs.groups().size(), 1u);
  EXPECT_NE(runs.groups()[0].thread, std::this_thread::get_id());
}

// A request waits for its group; none of these may wait for the minute-long timeout.
template <class Result>
Result within_seconds(std::future<Result>& f) {
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the request waits for the timeout";
    // Returning would not help: the futures of std::async block in their destructors until the
    // task ends, which here may be the long timeout itself.
    std::abort();
  }
  return f.get();
}

TEST(DecoderBatchers, AQueueThatFillsBehindAnOlderWaitingJobRunsAtOnce) {
  RecordingRuns runs;
  // Declared outside the scheduler's scope because the older request is answered only by the
  // scheduler's shutdown, and its result is read after that.
  std::future<JointResult> older, b, c;
  {
    DecoderBatchers scheduler(runs, batching(2, 60'000'000));
    // No step is open: the older job waits for its timeout, the dispatcher
    // for that job's time.
    older = std::async(std::launch::async, [&] { return scheduler.submit_joint({3, false}, {0, {}, {}}); });
    while (scheduler.queued_jobs() < 1) std::this_thread::yield();
    b = std::async(std::launch::async, [&] { return scheduler.submit_joint({4, false}, {1, {}, {}}); });
    // The second job for 4 frames fills its queue (2 >= max_batch 2) and wakes the dispatcher out
    // of its wait for the older job. The first one did not: 2 jobs were queued in all, but just 1
    // under its key.
    c = std::async(std::launch::async, [&] { return scheduler.submit_joint({4, false}, {2, {}, {}}); });
    EXPECT_EQ(within_seconds(b).tokens, std::vector<int32_t>{1});
    EXPECT_EQ(within_seconds(c).tokens, std::vector<int32_t>{2});
    EXPECT_EQ(older.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  EXPECT_EQ(older.get().tokens, std::vector<int32_t>{0});
  const auto groups = runs.groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].slots.size(), 2u);
  EXPECT_EQ(groups[0].bank_or_frames, 4);
}

TEST(DecoderBatchers, AStepThatEndsWithoutARequestCompletesTheBatch) {
  RecordingRuns runs;
  DecoderBatchers scheduler(runs, batching(8, 60'000'000));
  std::promise<void> queued, ended;
  auto with_request = std::async(std::launch::async, [&] {
    batch_size_hint = 2;
    scheduler.begin_step();
    // The submit blocks until its group has run, so it needs a thread of its own; this one has to
    // watch the queue and give the signal.
    auto result = std::async(std::launch::async, [&] { return scheduler.submit_joint({3, false}, {0, {}, {}}); });
    while (scheduler.queued_jobs() < 1) std::this_thread::yield();
    queued.set_value();
    JointResult r = within_seconds(result);
    scheduler.end_step();
    batch_size_hint = 0;
    return r;
  });
  std::thread without_request([&] {
    batch_size_hint = 2;
    scheduler.begin_step();
    // The step may end only once the request is queued. Ended earlier, the count would drop to 1
    // before the submit, and the request would run directly without testing the dispatcher. Ended
    // here, 1 queued job meets 1 open step.
    queued.get_future().wait();
    // The one open step left has its request queued.
    scheduler.end_step();
    batch_size_hint = 0;
  });
  EXPECT_EQ(within_seconds(with_request).tokens, std::vector<int32_t>{0});
  without_request.join();
  EXPECT_EQ(runs.groups().size(), 1u);
}

TEST(DecoderBatchers, ABarrierCycleShortOfItsStreamsOpensAtItsDeadline) {
  RecordingRuns runs;
  DecoderBatchers scheduler(runs, batching(8, 30'000));
  // Three streams announced, two arrive: both wait out the deadline, then
  // step together and share one group.
  const auto start = Clock::now();
  // The goal is 3 and the count stops at 2. At the deadline one of the two releases both,
  // active_steps_ becomes 2, and the two requests then complete a batch.
  auto a = std::async(std::launch::async, [&] { return stepped_joint(scheduler, 0, 3, 3); });
  auto b = std::async(std::launch::async, [&] { return stepped_joint(scheduler, 1, 3, 3); });
  EXPECT_EQ(a.get().tokens, std::vector<int32_t>{0});
  EXPECT_EQ(b.get().tokens, std::vector<int32_t>{1});
  EXPECT_GE(Clock::now() - start, std::chrono::microseconds(30'000));
  const auto groups = runs.groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].slots.size(), 2u);
}

TEST(DecoderBatchers, AGroupWaitingForABusyWorkerRunsWhenOneIsFree) {
  RecordingRuns runs;
  std::promise<void> open;
  runs.gate = open.get_future().share();
  // A wait of 1 ms, since with no step open and no full queue the timeout is what forms each of
  // these groups.
  DecoderBatchers scheduler(runs, batching(8, 1'000));
  // Four lone jobs of four frame counts: three groups hold every worker, the
  // fourth is queued until one of them finishes.
  std::vector<std::future<JointResult>> jobs;
  for (int32_t i = 0; i < DecoderBatchers::kWorkers + 1; ++i) {
    jobs.push_back(std::async(std::launch::async, [&, i] { return scheduler.submit_joint({i + 1, false}, {i, {}, {}}); }));
  }
  // Both conditions are needed: three runs held at the gate show that no worker is free, and one
  // queued job shows that the fourth is really waiting for one.
  while (runs.joints_started.load() < DecoderBatchers::kWorkers || scheduler.queued_jobs() < 1) {
    std::this_thread::yield();
  }
  // The first run to finish takes the groups in flight from 3 to 2 with a job queued, which is the
  // case in which a worker wakes the dispatcher.
  open.set_value();
  for (int32_t i = 0; i < DecoderBatchers::kWorkers + 1; ++i) {
    EXPECT_EQ(within_seconds(jobs[static_cast<std::size_t>(i)]).tokens, std::vector<int32_t>{i});
  }
  EXPECT_EQ(runs.groups().size(), 4u);
}

TEST(DecoderBatchers, AStreamThatStepsAloneNeverWaitsAndRunsDirectly) {
  RecordingRuns runs;
  DecoderBatchers scheduler(runs, batching(8, 60'000'000));
  // A hint of 1 passes the barrier without waiting and leaves exactly one open step, the condition
  // for running on the caller's thread.
  stepped_joint(scheduler, 0, 3, 1);
  ASSERT_EQ(runs.groups().size(), 1u);
  EXPECT_EQ(runs.groups()[0].thread, std::this_thread::get_id());
}

TEST(DecoderBatchers, AFullQueueRefusesAndShutdownAnswersWhatWasQueued) {
  RecordingRuns runs;
  std::future<JointResult> a, b;
  {
    // The last argument is the queue capacity. It counts jobs over all keys, so two different
    // frame counts fill it.
    DecoderBatchers scheduler(runs, batching(2, 60'000'000, 2));
    // Two keys with one job each: neither is full, no step is open.
    a = std::async(std::launch::async, [&] { return scheduler.submit_joint({3, false}, {0, {}, {}}); });
    b = std::async(std::launch::async, [&] { return scheduler.submit_joint({4, false}, {1, {}, {}}); });
    while (scheduler.queued_jobs() < 2) std::this_thread::yield();
    std::string error = "no error";
    try {
      // Refused on this thread before anything is queued, so the two waiting jobs are not
      // affected.
      scheduler.submit_joint({5, false}, {2, {}, {}});
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "RNNT decoder scheduler: queue is full");
  }
  // Nothing but the scheduler's destructor could have answered these: it runs the queued jobs
  // without waiting for their minute.
  EXPECT_EQ(a.get().tokens, std::vector<int32_t>{0});
  EXPECT_EQ(b.get().tokens, std::vector<int32_t>{1});
}

TEST(DecoderBatchers, AFailedGroupFailsEachOfItsJobsAndLaterGroupsRun) {
  RecordingRuns runs;
  runs.failing_slot = 1;
  DecoderBatchers scheduler(runs, batching(8, 60'000'000));
  auto a = std::async(std::launch::async, [&] { return stepped_joint(scheduler, 0, 3, 2); });
  auto b = std::async(std::launch::async, [&] { return stepped_joint(scheduler, 1, 3, 2); });
  // Slot 0 would have succeeded alone; it fails because it shares its stage run with slot 1.
  for (auto* f : {&a, &b}) {
    try {
      f->get();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "stage failed");
    }
  }
  runs.failing_slot = -1;
  // A second pair through the same scheduler shows that the error left the workers running and the
  // in-flight counts correct.
  auto c = std::async(std::launch::async, [&] { return stepped_joint(scheduler, 2, 3, 2); });
  auto d = std::async(std::launch::async, [&] { return stepped_joint(scheduler, 3, 3, 2); });
  EXPECT_EQ(c.get().tokens, std::vector<int32_t>{2});
  EXPECT_EQ(d.get().tokens, std::vector<int32_t>{3});

  runs.short_by_one = true;
  try {
    // A lone step runs directly, so the missing result (0 instead of 1) is noticed by the
    // single-result check rather than by the group's.
    stepped_joint(scheduler, 4, 3, 1);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "RNNT joint returned wrong result count");
  }
}

}  // namespace
}  // namespace vocet_speech::asr
