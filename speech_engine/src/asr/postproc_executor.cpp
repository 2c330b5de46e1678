/*
 * Runs text tasks on a fixed set of threads fed by one bounded queue. The caller wraps its task,
 * queues it and blocks on the future, while the workers pop jobs and run them outside the lock.
 * One mutex guards the queue and the stop flag, with one condition for room and one for work.
 */
#include "asr/postproc_executor.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace vocet_speech::asr {
namespace {

// The pool whose worker the calling thread is, or null.
thread_local const PostprocExecutor* current_executor = nullptr;

}  // namespace

PostprocExecutor::PostprocExecutor(int32_t threads, int32_t capacity)
    : capacity_(static_cast<std::size_t>(std::max(capacity, 1))) {
  const auto n = static_cast<std::size_t>(std::max(threads, 1));
  workers_.reserve(n);
  try {
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    // The destructor does not run after a throwing constructor, and destroying a joinable
    // std::thread ends the process, so the workers already started are joined here.
    stop();
    throw;
  }
}

PostprocExecutor::~PostprocExecutor() { stop(); }

void PostprocExecutor::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

std::string PostprocExecutor::run(std::function<std::string()> task, double* queue_wait_ms) {
  // Queuing from a worker could deadlock: a single worker would wait for a job that only it can
  // run.
  if (current_executor == this) return task();
  const auto submitted = std::chrono::steady_clock::now();
  auto packaged = std::make_shared<std::packaged_task<std::string()>>(
      [task = std::move(task), submitted, queue_wait_ms]() {
        if (queue_wait_ms != nullptr) {
          *queue_wait_ms =
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - submitted).count();
        }
        return task();
      });
  std::future<std::string> result = packaged->get_future();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [this] { return stopping_ || queue_.size() < capacity_; });
    if (stopping_) throw std::runtime_error("postprocessing executor is stopping");
    queue_.emplace_back([packaged] { (*packaged)(); });
  }
  not_empty_.notify_one();
  return result.get();
}

void PostprocExecutor::worker_loop() {
  current_executor = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      not_empty_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping ends the loop only once the queue is empty, so jobs already accepted still run.
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    not_full_.notify_one();
    // The task's own exception is kept in its future.
    job();
  }
  current_executor = nullptr;
}

}  // namespace vocet_speech::asr
