/*
 * Runs one image job at a time in the process, on a detached thread, while the calling thread
 * polls for its answer. The two exported functions differ just in the job they hand to a shared
 * template, which takes the process-wide flag, starts the thread and waits on a channel that both
 * threads own. The caller may leave early on a stale token or the deadline. The job then keeps the
 * flag until it really ends, so a new job cannot overlap an abandoned one.
 */
#include "images/image_worker.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock.h"

namespace zelvan::pdf_images {
namespace {

std::atomic<bool> g_busy{false};

// What the caller and the job's thread share: the cancel flag and a slot
// for the single result.
template <class T>
struct Channel {
  std::atomic<bool> cancel{false};
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<EngineResult<T>> result;
  bool ended = false;
};

core::Unexpected<EngineError> too_slow() {
  return engine_failure(EngineError::ExportUnsupportedImage, "image worker deadline");
}

// The worker discipline around one job: acquire the busy flag, start the
// thread, poll for the result; whenever the caller leaves, the job is told
// to stop and its result is dropped.
template <class T, class Job>
EngineResult<T> run_on_worker(core::text::SecureBytes bytes, const CaptureGate& token, Job job) {
  // Taken once, so waiting for the flag and running the job share one 30 s budget: after 20 s in
  // the queue, 10 s are left for the job.
  const std::int64_t deadline = core::platform::monotonic_ms() + kWorkerDeadlineMs;
  for (;;) {
    ZV_TRY(token.check());
    bool expected = false;
    if (g_busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) break;
    if (core::platform::monotonic_ms() >= deadline) return too_slow();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWorkerPollMs));
  }

  // Shared ownership, because the detached thread may still use the channel after this function
  // has returned.
  auto channel = std::make_shared<Channel<T>>();
  try {
    std::thread thread([channel, bytes = std::move(bytes), job]() mutable {
      pthread_setname_np(pthread_self(), "pdf-image");
      std::optional<EngineResult<T>> result;
      try {
        result.emplace(job(std::span<const std::uint8_t>(bytes.data(), bytes.size()), channel->cancel));
      } catch (...) {
        result.reset();
      }
      core::text::SecureBytes().swap(bytes);  // the attachment's bytes go now
      {
        std::lock_guard lock(channel->mutex);
        // Cancel is tested under the lock that Leave also takes. A result stored before Leave gets
        // the lock is reset there, and one that comes later sees the flag and is not stored.
        if (result && !channel->cancel.load()) channel->result = std::move(result);
        channel->ended = true;
      }
      result.reset();
      channel->ready.notify_all();
      // Released last, once the input bytes and any undelivered result are gone, so the next job
      // does not start on top of their memory.
      g_busy.store(false, std::memory_order_release);
    });
    thread.detach();
  } catch (...) {
    // No thread exists to release the flag here; without this store each later job would wait out
    // its deadline.
    g_busy.store(false, std::memory_order_release);
    return engine_failure(EngineError::Io, "image worker thread");
  }

  struct Leave {
    Channel<T>& channel;
    ~Leave() {
      channel.cancel.store(true);
      std::lock_guard lock(channel.mutex);
      channel.result.reset();  // a late result is dropped (and its pixels wiped)
    }
  } leave{*channel};
  for (;;) {
    ZV_TRY(token.check());
    if (core::platform::monotonic_ms() >= deadline) return too_slow();
    std::unique_lock lock(channel->mutex);
    channel->ready.wait_for(lock, std::chrono::milliseconds(kWorkerPollMs),
                            [&] { return channel->ended || channel->result.has_value(); });
    if (channel->result) {
      EngineResult<T> result = std::move(*channel->result);
      channel->result.reset();
      lock.unlock();
      // The token may have gone stale while the result was being taken, so it is checked once more
      // before the answer goes out.
      ZV_TRY(token.check());
      return result;
    }
    if (channel->ended) {
      return engine_failure(EngineError::ExportUnsupportedImage, "image worker ended without a result");
    }
  }
}

}  // namespace

EngineResult<PackedImage> run_image_job(core::text::SecureBytes bytes, const CaptureGate& token) {
  return run_on_worker<PackedImage>(std::move(bytes), token, [](std::span<const std::uint8_t> in,
                                                                const std::atomic<bool>& cancel) {
    return pack_pixels(in, cancel);
  });
}

EngineResult<std::vector<std::uint8_t>> run_attachment_image_job(core::text::SecureBytes bytes,
                                                                 const CaptureGate& token) {
  return run_on_worker<std::vector<std::uint8_t>>(
      std::move(bytes), token,
      [](std::span<const std::uint8_t> in, const std::atomic<bool>& cancel) -> EngineResult<std::vector<std::uint8_t>> {
        auto png = thumbnail_png(in, cancel);
        if (png && cancel.load()) return engine_failure(EngineError::CapturePriority);
        return png;
      });
}

namespace testing {
ScopedBusyWorker::ScopedBusyWorker() {
  bool expected = false;
  while (!g_busy.compare_exchange_weak(expected, true)) {
    // A failed exchange writes the value it saw into `expected`. Left at true, the next try would
    // match a busy flag and take it from a running job.
    expected = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWorkerPollMs));
  }
}
ScopedBusyWorker::~ScopedBusyWorker() { g_busy.store(false, std::memory_order_release); }
bool worker_busy() { return g_busy.load(); }
}  // namespace testing

}  // namespace zelvan::pdf_images
