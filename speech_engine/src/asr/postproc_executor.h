// The fixed pool of worker threads on which the recogniser runs the text
// post-processing of final transcripts. Callers hand it a task that returns
// a text and wait for that text; the queue of waiting tasks is bounded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vocet_speech::asr {

class PostprocExecutor {
 public:
  // At least one worker and a queue of at least one task. A thread that
  // cannot be started fails construction with the platform's error.
  PostprocExecutor(int32_t threads, int32_t capacity);
  // Works off every queued task, then joins the workers in start order; a
  // caller still waiting for room gets "postprocessing executor is stopping".
  ~PostprocExecutor();

  PostprocExecutor(const PostprocExecutor&) = delete;
  PostprocExecutor& operator=(const PostprocExecutor&) = delete;

  // Runs the task on a worker and returns its text, or rethrows its
  // exception. On one of this pool's own workers the task runs at once on
  // that thread. queue_wait_ms, when given, receives the milliseconds from
  // the call to the task's start (not written for an inline run).
  std::string run(std::function<std::string()> task, double* queue_wait_ms = nullptr);

  std::size_t capacity() const { return capacity_; }
  std::size_t thread_count() const { return workers_.size(); }
  // Tasks waiting for a worker.
  std::size_t queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 private:
  void worker_loop();
  void stop();

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace vocet_speech::asr
