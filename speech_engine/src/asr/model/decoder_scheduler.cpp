/*
 * Turns single decoder requests from many stream threads into batched stage runs. A submit call
 * queues a job under mutex_ and blocks on its future; the dispatcher thread picks a queue, moves
 * up to max_batch jobs into a group, and a worker runs the group and answers the promises.
 * begin_step and end_step bracket a stream's submits and keep active_steps_, from which the
 * dispatcher tells that no further request is coming. The queues, counters and idle list belong to
 * mutex_, the barrier to barrier_mutex_, and submit_lock_ holds destruction back while a submit is
 * entering or running directly.
 */
#include "asr/model/decoder_scheduler.h"

#include <algorithm>
#include <stdexcept>

namespace vocet_speech::asr {
namespace {

using Clock = std::chrono::steady_clock;

// Gives the direct path the same count check, with the same message, that run_group applies to a
// whole group.
template <class Result>
Result only_result(std::vector<Result> results, const char* what) {
  if (results.size() != 1) throw std::runtime_error(what);
  return std::move(results.front());
}

constexpr char kPredictCount[] = "RNNT predictor returned wrong result count";
constexpr char kJointCount[] = "RNNT joint returned wrong result count";
constexpr char kFusedCount[] = "RNNT fused TDT returned wrong result count";

}  // namespace

DecoderBatchers::DecoderBatchers(DecoderStageRuns& runs, const BatchingOptions& options)
    : runs_(runs), options_(clamp_batching_options(options)) {
  if (options_.enabled != 0 && options_.max_batch > 1) {
    for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this, i] { worker_loop(i); });
    dispatcher_ = std::thread([this] { dispatcher_loop(); });
  }
}

DecoderBatchers::~DecoderBatchers() {
  // Submits hold this lock shared: a direct run until it has finished, a queued one until its job
  // is in the queue.
  std::unique_lock<std::shared_mutex> exclusive(submit_lock_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
  }
  dispatch_cv_.notify_all();
  // The dispatcher goes first because it is the one that drains the queues and then sets
  // workers_stop_. Workers asked to stop earlier could leave groups without anyone to run them.
  if (dispatcher_.joinable()) dispatcher_.join();
  wake_idle_workers();
  for (std::thread& w : workers_) w.join();
}

template <class JobT, class QueueOf, class Direct>
typename JobT::Res DecoderBatchers::submit(typename JobT::Req request, QueueOf queue_of, Direct direct) {
  std::shared_lock<std::shared_mutex> lifetime(submit_lock_);
  // A single open step has no other stream to share a batch with, so its request skips the queue.
  // With no step open the count is 0, and the request is queued and may wait up to max_wait_us.
  if (!dispatcher_.joinable() || active_steps_.load() == 1) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (shutdown_) throw std::runtime_error("RNNT decoder scheduler: submit after shutdown");
    }
    return direct(std::move(request));
  }
  auto job = std::make_shared<JobT>();
  job->request = std::move(request);
  job->enqueued = Clock::now();
  // Taken before the job is moved into the queue, after which this pointer is empty and a worker
  // may answer at any time.
  auto future = job->promise.get_future();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_) throw std::runtime_error("RNNT decoder scheduler: submit after shutdown");
    const std::size_t before = queued();
    // The capacity covers the queues of all kinds and keys together. The check comes before
    // queue_of, so a refused joint request leaves no empty queue behind in the map.
    if (before >= static_cast<std::size_t>(options_.queue_capacity)) {
      throw std::runtime_error("RNNT decoder scheduler: queue is full");
    }
    auto& queue = queue_of();
    queue.push_back(std::move(job));
    wake = dispatcher_may_act(before + 1, queue.size());
  }
  // Shutdown answers every queued job before the scheduler goes away.
  lifetime.unlock();
  if (wake) dispatch_cv_.notify_one();
  return future.get();
}

uint8_t DecoderBatchers::submit_predict(int32_t bank, PredictRequest request) {
  return submit<PredictJob>(
      std::move(request), [&]() -> auto& { return predict_queues_[bank & 1]; },
      [&](PredictRequest r) { return only_result(runs_.run_predict(bank, {std::move(r)}), kPredictCount); });
}

JointResult DecoderBatchers::submit_joint(const JointKey& key, JointRequest request) {
  return submit<JointJob>(
      std::move(request), [&]() -> auto& { return joint_queues_[key]; },
      [&](JointRequest r) { return only_result(runs_.run_joint(key, {std::move(r)}), kJointCount); });
}

JointResult DecoderBatchers::submit_fused(int32_t bank, TdtFusedRequest request) {
  return submit<FusedJob>(
      std::move(request), [&]() -> auto& { return fused_queues_[bank & 1]; },
      [&](TdtFusedRequest r) { return only_result(runs_.run_fused_tdt(bank, {std::move(r)}), kFusedCount); });
}

// Under the scheduler lock, after a job was queued: whether the dispatcher
// can do anything it could not before. A dispatcher with other jobs queued
// already waits for the oldest one's time, which a later job does not change;
// it has to look again only at the first job, at a full queue or when every
// active step has its request queued or in flight.
bool DecoderBatchers::dispatcher_may_act(std::size_t queued_now, std::size_t queue_size) const {
  if (queued_now == 1 || queue_size >= static_cast<std::size_t>(options_.max_batch)) return true;
  // Without the test for steps > 0 the sum would always reach a count of 0, and requests outside a
  // step would never wait for company. With 3 steps open, 2 queued and 0 in flight it is still
  // worth waiting; 2 queued and 1 in flight is complete.
  const int32_t steps = active_steps_.load();
  return steps > 0 && static_cast<int64_t>(queued_now) + pending_ >= steps;
}

std::size_t DecoderBatchers::queued() const {
  std::size_t n = predict_queues_[0].size() + predict_queues_[1].size() + fused_queues_[0].size() +
                  fused_queues_[1].size();
  for (const auto& [key, queue] : joint_queues_) n += queue.size();
  return n;
}

std::vector<DecoderBatchers::Candidate> DecoderBatchers::candidates() const {
  std::vector<Candidate> list;
  for (int32_t bank = 0; bank < 2; ++bank) {
    if (!predict_queues_[bank].empty()) {
      list.push_back({Kind::Predict, bank, {}, predict_queues_[bank].size(), predict_queues_[bank].front()->enqueued});
    }
    if (!fused_queues_[bank].empty()) {
      list.push_back({Kind::Fused, bank, {}, fused_queues_[bank].size(), fused_queues_[bank].front()->enqueued});
    }
  }
  for (const auto& [key, queue] : joint_queues_) {
    if (!queue.empty()) list.push_back({Kind::Joint, 0, key, queue.size(), queue.front()->enqueued});
  }
  return list;
}

DecoderBatchers::Group DecoderBatchers::take_group(const Candidate& chosen) {
  Group group;
  group.kind = chosen.kind;
  group.bank = chosen.bank;
  group.key = chosen.key;
  // The count is still exact because the lock has been held since the candidate was listed. With
  // max_batch 8 and 11 jobs queued, the 8 oldest positions leave and 3 stay.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(options_.max_batch), chosen.count);
  auto move_front = [n](auto& queue, auto& into) {
    for (std::size_t i = 0; i < n; ++i) {
      into.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  };
  switch (chosen.kind) {
    case Kind::Predict: move_front(predict_queues_[chosen.bank], group.predict); break;
    case Kind::Fused: move_front(fused_queues_[chosen.bank], group.fused); break;
    case Kind::Joint: {
      auto it = joint_queues_.find(chosen.key);
      move_front(it->second, group.joint);
      // Queues are created per frame count and bias on first use; erasing the emptied ones keeps
      // the map from growing with every key seen.
      if (it->second.empty()) joint_queues_.erase(it);
      break;
    }
  }
  return group;
}

void DecoderBatchers::dispatcher_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    dispatch_cv_.wait(lock, [this] {
      const std::size_t q = queued();
      // While all workers are busy, jobs stay in their queues, where later ones can still join
      // them, instead of being fixed into small groups early.
      return (shutdown_ && q == 0) || (q > 0 && groups_in_flight_ < kWorkers);
    });
    if (shutdown_ && queued() == 0) {
      workers_stop_ = true;
      lock.unlock();
      wake_idle_workers();
      return;
    }
    // Most jobs first; on equal counts the older front, then the first listed.
    auto most = [](const std::vector<Candidate>& list) {
      return &*std::min_element(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.front < b.front;
      });
    };
    const Candidate* chosen = nullptr;
    std::vector<Candidate> list = candidates();
    while (chosen == nullptr && !list.empty()) {
      const Candidate* full = nullptr;
      for (const Candidate& c : list) {
        if (c.count >= static_cast<std::size_t>(options_.max_batch) && (full == nullptr || c.front < full->front)) {
          full = &c;
        }
      }
      const int32_t steps = active_steps_.load();
      if (full != nullptr) {
        // Every open step is accounted for. Two steps with joint requests of 3 and 4 frames give 2
        // queued >= 2, so one runs alone; while it is in flight, 1 queued + 1 pending still
        // reaches 2 and the other follows without a timeout.
        chosen = full;
      } else if (steps > 0 && static_cast<int64_t>(queued()) + pending_ >= steps) {
        chosen = most(list);
      } else if (shutdown_) {
        chosen = most(list);
      } else {
        const Candidate* oldest = &*std::min_element(
            list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.front < b.front; });
        const Clock::time_point due = oldest->front + std::chrono::microseconds(options_.max_wait_us);
        if (Clock::now() >= due) {
          chosen = oldest;
        } else {
          // The wait gives up the lock, so the list has to be rebuilt and the rules tried again
          // from the top. The free worker found above remains: only this thread raises
          // groups_in_flight_.
          dispatch_cv_.wait_until(lock, due);
          list = candidates();
        }
      }
    }
    if (chosen == nullptr) continue;
    Group group = take_group(*chosen);
    // Raised in the same hold of the lock that emptied the queue, so that queued() + pending_
    // never loses a job in between.
    pending_ += static_cast<int64_t>(group.size());
    ++groups_in_flight_;
    ready_groups_.push_back(std::move(group));
    // The worker that went idle last takes the group: its caches still hold
    // the stage's buffers, and the others keep sleeping.
    WorkerWake* idle = nullptr;
    if (!idle_workers_.empty()) {
      idle = &worker_wakes_[static_cast<std::size_t>(idle_workers_.back())];
      idle_workers_.pop_back();
      idle->woken = true;
    }
    lock.unlock();
    if (idle != nullptr) idle->cv.notify_one();
    lock.lock();
  }
}

void DecoderBatchers::worker_loop(int index) {
  WorkerWake& me = worker_wakes_[static_cast<std::size_t>(index)];
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (ready_groups_.empty()) {
      if (workers_stop_) return;
      idle_workers_.push_back(index);
      // The flag is set under the lock by whoever takes this worker off the idle list, so a
      // spurious wake-up goes back to sleep. After a real one the queue is checked again, as
      // another worker may have taken the group.
      me.cv.wait(lock, [&me] { return me.woken; });
      me.woken = false;
      continue;
    }
    Group group = std::move(ready_groups_.front());
    ready_groups_.pop_front();
    lock.unlock();
    run_group(group);
    lock.lock();
  }
}

void DecoderBatchers::wake_idle_workers() {
  std::vector<int> idle;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle.swap(idle_workers_);
    for (const int w : idle) worker_wakes_[static_cast<std::size_t>(w)].woken = true;
  }
  for (const int w : idle) worker_wakes_[static_cast<std::size_t>(w)].cv.notify_one();
}

void DecoderBatchers::run_group(Group& group) {
  bool accounted = false;
  // Fewer jobs in flight never completes a batch; the dispatcher waits for a
  // finished group only when every worker was busy and jobs are queued.
  auto account = [&] {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ -= static_cast<int64_t>(group.size());
      // Compares the count before the decrement: going from 3 to 2 frees the first worker, while
      // from 2 to 1 the dispatcher was not held up by workers.
      wake = groups_in_flight_-- == kWorkers && queued() > 0;
    }
    accounted = true;
    if (wake) dispatch_cv_.notify_all();
  };
  auto requests_of = [](auto& jobs) {
    std::vector<typename std::decay_t<decltype(*jobs.front())>::Req> requests;
    requests.reserve(jobs.size());
    for (auto& job : jobs) requests.push_back(std::move(job->request));
    return requests;
  };
  auto fulfil = [](auto& jobs, auto results, const char* what) {
    if (results.size() != jobs.size()) throw std::runtime_error(what);
    return results;
  };
  try {
    switch (group.kind) {
      case Kind::Predict: {
        auto results = fulfil(group.predict, runs_.run_predict(group.bank, requests_of(group.predict)), kPredictCount);
        // Must come before the promises are answered. A released stream can submit again at once;
        // with 2 steps open, its old job still in pending_ plus the new one would make 2 and flush
        // the batch without the other stream.
        account();
        for (std::size_t i = 0; i < results.size(); ++i) group.predict[i]->promise.set_value(results[i]);
        break;
      }
      case Kind::Joint: {
        auto results = fulfil(group.joint, runs_.run_joint(group.key, requests_of(group.joint)), kJointCount);
        account();
        for (std::size_t i = 0; i < results.size(); ++i) group.joint[i]->promise.set_value(std::move(results[i]));
        break;
      }
      case Kind::Fused: {
        auto results = fulfil(group.fused, runs_.run_fused_tdt(group.bank, requests_of(group.fused)), kFusedCount);
        account();
        for (std::size_t i = 0; i < results.size(); ++i) group.fused[i]->promise.set_value(std::move(results[i]));
        break;
      }
    }
  } catch (...) {
    if (!accounted) account();
    const std::exception_ptr error = std::current_exception();
    auto fail = [&](auto& jobs) {
      for (auto& job : jobs) {
        try {
          // A promise that already has its value throws here; swallowing that lets the remaining
          // jobs still receive the error.
          job->promise.set_exception(error);
        } catch (const std::future_error&) {
        }
      }
    };
    fail(group.predict);
    fail(group.joint);
    fail(group.fused);
  }
}

void DecoderBatchers::begin_step() {
  const int32_t hint = batch_size_hint;
  if (options_.enabled == 0 || options_.max_batch <= 1 || options_.max_wait_us <= 0 || hint == 1) {
    active_steps_.fetch_add(1);
    wake_dispatcher();
    return;
  }
  std::unique_lock<std::mutex> lock(barrier_mutex_);
  const int64_t generation = barrier_generation_;
  if (barrier_waiting_++ == 0) {
    // The first arrival sets the goal and the deadline for the whole cycle; later ones can only
    // lower the goal. With max_batch 8, no hint gives 8, a hint of 3 gives 3, and a later hint of
    // 2 makes it 2.
    barrier_target_ = hint >= 2 ? std::min(hint, options_.max_batch) : options_.max_batch;
    barrier_deadline_ = Clock::now() + std::chrono::microseconds(options_.max_wait_us);
  } else if (hint >= 2) {
    barrier_target_ = std::min({barrier_target_, options_.max_batch, hint});
  }
  bool release = barrier_waiting_ >= barrier_target_;
  while (!release && barrier_generation_ == generation) {
    // A timeout counts only while the generation is unchanged, so just one of the waiting streams
    // opens the cycle; the others see the new generation and leave.
    release = barrier_cv_.wait_until(lock, barrier_deadline_) == std::cv_status::timeout &&
              barrier_generation_ == generation;
  }
  if (!release) return;
  release_barrier();
  // The streams woken need the barrier lock to leave their wait.
  lock.unlock();
  barrier_cv_.notify_all();
  wake_dispatcher();
}

// Under barrier_mutex_: the waiting streams enter their steps together.
void DecoderBatchers::release_barrier() {
  // Added in one go. Counting the streams in one by one would pass through 1, and a request
  // submitted at that moment would run directly instead of joining the batch.
  active_steps_.fetch_add(barrier_waiting_);
  ++barrier_generation_;
  barrier_waiting_ = 0;
  barrier_target_ = 0;
}

// The step count is read by the dispatcher under its lock: passing through
// the lock makes sure that a dispatcher about to wait sees the change. Only
// a dispatcher with jobs queued reads it; one without waits for a job.
void DecoderBatchers::wake_dispatcher() {
  bool waiting_jobs = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_jobs = queued() > 0;
  }
  if (waiting_jobs) dispatch_cv_.notify_all();
}

void DecoderBatchers::end_step() {
  // One step less can complete a batch: with 2 steps open and 1 job queued, the job had to wait;
  // with 1 step left it can go.
  active_steps_.fetch_sub(1);
  wake_dispatcher();
}

}  // namespace vocet_speech::asr
