// Request batching shared by every model component of the engine: single
// requests from many stream threads are grouped by key into one run of the
// component's callback on one worker thread, and each caller gets its own
// result back as from an ordinary call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace vocet_speech::asr {

struct BatchingOptions {
  // Queued batching on a worker thread (32-bit slot).
  int32_t enabled = 0;
  int32_t max_batch = 1024;
  int32_t max_wait_us = 5000;
  int32_t queue_capacity = 2048;
  // The recogniser's ingress gathering window; not read by batchers.
  int32_t ingress_window_us = 20000;
  // Per-stream state slots of the models' state arenas; not read by batchers.
  int32_t state_slots = 16;
  int32_t reserved = 0;
};

// The options as every batcher holds them: max_batch at least 1, the waits
// at least 0, queue_capacity at least max_batch, state_slots at least 1.
BatchingOptions clamp_batching_options(BatchingOptions options);

// How many streams the calling thread is about to submit the same kind of
// request for together (0: no hint; 1: this request is alone). The
// recognition layer sets it around each step and restores it afterwards.
inline thread_local int32_t batch_size_hint = 0;

// Calls fn(first, count) for every run of consecutive numbers of the sorted,
// distinct slots, so that state arenas clear each run with one write.
template <class Fn>
void for_each_slot_run(const std::vector<int32_t>& slots, Fn fn) {
  for (std::size_t first = 0; first < slots.size();) {
    std::size_t last = first;
    while (last + 1 < slots.size() && slots[last + 1] == slots[last] + 1) ++last;
    fn(static_cast<std::size_t>(slots[first]), last - first + 1);
    first = last + 1;
  }
}

template <class Key, class Request, class Result, class Equal = std::equal_to<Key>>
class MicroBatcher {
 public:
  // Takes the key and the batch's requests in queue order; returns one result
  // per request in the same order. Must be safe to call from several threads
  // at once (the direct path runs it on callers' threads).
  using RunCallback = std::function<std::vector<Result>(const Key&, std::vector<Request>&&)>;

  MicroBatcher(const BatchingOptions& options, RunCallback run)
      : options_(clamp_batching_options(options)), run_(std::move(run)) {
    if (!run_) throw std::invalid_argument("MicroBatcher: run callback is empty");
    if (options_.enabled != 0 && options_.max_batch > 1) {
      worker_ = std::thread([this] { worker_loop(); });
    }
  }

  // Waits for the direct-path calls under way, then runs and answers every
  // queued job before it returns.
  ~MicroBatcher() {
    std::unique_lock<std::shared_mutex> lifetime(lifetime_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  MicroBatcher(const MicroBatcher&) = delete;
  MicroBatcher& operator=(const MicroBatcher&) = delete;

  const BatchingOptions& options() const { return options_; }
  bool has_worker() const { return worker_.joinable(); }
  // Jobs waiting for the worker.
  std::size_t queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

  // Runs one request, alone or in a batch, and returns its result or throws
  // the exception of its run. hint is the caller's batch_size_hint.
  Result submit(const Key& key, Request request, int32_t hint) {
    std::shared_lock<std::shared_mutex> lifetime(lifetime_);
    if (!worker_.joinable() || hint == 1) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) throw std::runtime_error("MicroBatcher: submit after shutdown");
      }
      std::vector<Request> one;
      one.push_back(std::move(request));
      std::vector<Result> results = run_(key, std::move(one));
      if (results.size() != 1) throw std::runtime_error("MicroBatcher: scalar callback returned wrong result count");
      return std::move(results.front());
    }
    const int32_t target = hint < 1 ? options_.max_batch : std::min(options_.max_batch, hint);
    auto job = std::make_shared<Job>(Job{key, std::move(request), now_ns(), target, {}});
    std::future<Result> future = job->promise.get_future();
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) throw std::runtime_error("MicroBatcher: submit after shutdown");
      if (queue_.size() >= static_cast<std::size_t>(options_.queue_capacity)) {
        throw std::runtime_error("MicroBatcher: queue is full");
      }
      queue_.push_back(std::move(job));
      wake = worker_wants(*queue_.back());
    }
    if (wake) cv_.notify_one();
    // The batcher may be destroyed from here on (its worker answers the job
    // first), so nothing below touches it.
    lifetime.unlock();
    return future.get();
  }

 private:
  struct Job {
    Key key;
    Request request;
    int64_t enqueue_ns;
    int32_t target;
    std::promise<Result> promise;
  };

  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Whether the job just queued ends the worker's wait: the worker sleeps
  // until the queue has a job, then until the front job's batch is full or
  // its deadline passes. Other jobs leave it asleep, so a batch of n wakes it
  // once rather than n times.
  bool worker_wants(const Job& added) const {
    if (queue_.size() == 1) return true;
    const Job& front = *queue_.front();
    return equal_(added.key, front.key) && same_key_queued(front.key) >= static_cast<std::size_t>(front.target);
  }

  // Same-key jobs counted from the front, up to max_batch.
  std::size_t same_key_queued(const Key& key) const {
    std::size_t n = 0;
    for (const auto& job : queue_) {
      if (n >= static_cast<std::size_t>(options_.max_batch)) break;
      if (equal_(job->key, key)) ++n;
    }
    return n;
  }

  void worker_loop() {
    for (;;) {
      std::vector<std::shared_ptr<Job>> batch;
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const Key key = queue_.front()->key;
      const auto target = static_cast<std::size_t>(queue_.front()->target);
      const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(
          queue_.front()->enqueue_ns + static_cast<int64_t>(options_.max_wait_us) * 1000)};
      while (!stop_ && same_key_queued(key) < target) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        cv_.wait_until(lock, deadline);
      }
      for (auto it = queue_.begin(); it != queue_.end() && batch.size() < static_cast<std::size_t>(options_.max_batch);) {
        if (equal_((*it)->key, key)) {
          batch.push_back(std::move(*it));
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
      lock.unlock();
      run_batch(key, batch);
    }
  }

  void run_batch(const Key& key, std::vector<std::shared_ptr<Job>>& batch) {
    try {
      std::vector<Request> requests;
      requests.reserve(batch.size());
      for (auto& job : batch) requests.push_back(std::move(job->request));
      std::vector<Result> results = run_(key, std::move(requests));
      if (results.size() != batch.size()) throw std::runtime_error("MicroBatcher: callback returned wrong result count");
      for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->promise.set_value(std::move(results[i]));
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      for (auto& job : batch) {
        // A promise already fulfilled before the failure keeps its result.
        try {
          job->promise.set_exception(error);
        } catch (const std::future_error&) {
        }
      }
    }
  }

  BatchingOptions options_;
  RunCallback run_;
  Equal equal_;
  std::shared_mutex lifetime_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace vocet_speech::asr
