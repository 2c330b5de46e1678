/*
 * Keeps the single open diarization job and runs its engines on a worker thread. A caller begins a
 * job, passes its id to a process call, may poll progress or cancel from other threads, and ends
 * it to free the slot. The slot's mutex guards which job is open, while the flag and the progress
 * inside the job are atomics that a worker uses without that lock.
 */
#include "jobs/diarization_jobs.h"

#include <mutex>
#include <new>

#include "jobs/job_slot.h"
#include "jobs/result_text.h"
#include "jobs/worker.h"

namespace rudozazirer::diarization {

namespace {

using Slot = JobSlot<Job>;

Slot& slot() {
  static Slot instance;
  return instance;
}

// The worker's outermost handler: every failure becomes a result code.
template <typename Engine>
std::string run_guarded(Engine&& engine) noexcept {
  // Two levels are needed because the inner handlers build a string and may themselves run out of
  // memory. The outer one then answers an empty text, which worker_result turns into
  // "memory_pressure".
  try {
    try {
      return engine();
    } catch (const Failure& failure) {
      // Codes other than "cancelled" are folded together: "audio_invalid", for one, leaves here as
      // "rudozazirer_failed".
      return error_json(failure.code() == "cancelled" ? "cancelled" : "rudozazirer_failed");
    } catch (const std::bad_alloc&) {
      return error_json("memory_pressure");
    } catch (...) {
      return error_json("rudozazirer_failed");
    }
  } catch (...) {  // the error text itself could not be allocated
    return {};
  }
}

}  // namespace

std::uint64_t begin() noexcept { return slot().begin(); }

std::shared_ptr<Job> find_open(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // The shared_ptr is copied while the lock is held, so an end() right afterwards can't destroy
  // the job under the caller.
  return s.find(id) != nullptr ? s.open : nullptr;
}

std::uint32_t progress(std::uint64_t id) noexcept { return slot().progress(id); }

void cancel(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (Job* job = s.find(id)) job->cancelled.exchange(true);
}

void end(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  // The id check keeps a late or repeated end from closing a newer job.
  if (s.find(id) != nullptr) s.open.reset();
}

void raise_progress(Job& job, std::uint32_t permille) noexcept {
  std::uint32_t seen = job.progress_permille.load();
  // A failed exchange reloads seen. Raising 100 to 250 while another thread stores 300 fails once,
  // sees 300 and stops, leaving 300.
  while (permille > seen && !job.progress_permille.compare_exchange_weak(seen, permille)) {
  }
}

char* process_clustering(const ClusteringArguments& arguments) noexcept {
  return worker_result(run_on_worker([&] {
    return run_guarded([&] {
      // The worker looks the job up itself.
      const std::shared_ptr<Job> job = find_open(arguments.job);
      if (!job) throw Failure("cancelled");
      return run_clustering_engine(*job, arguments);
    });
  }));
}

char* process_speech_engine(std::uint64_t id, const SpeechEngineArguments& arguments) noexcept {
  std::shared_ptr<Job> job = find_open(id);
  // Looked up on the calling thread, so a closed id is answered without starting a worker.
  if (!job) return error_result("cancelled");
  return worker_result(run_on_worker([&] { return run_guarded([&] { return run_speech_engine(*job, arguments); }); }));
}

}  // namespace rudozazirer::diarization
