/*
 * Guards the one open job in a process-wide slot. Job flags change under the slot's mutex, but the
 * run itself happens outside it, so cancel and end can reach a job at work. Whichever of end and
 * the returning process call comes last empties the slot.
 */
#include "separation/separation_jobs.h"

#include <memory>
#include <mutex>

#include "jobs/job_slot.h"
#include "jobs/result_text.h"
#include "jobs/worker.h"
#include "kit/onnx_session.h"

namespace rudozazirer::separation {

namespace {

using Slot = JobSlot<Job>;

Slot& slot() {
  static Slot instance;
  return instance;
}

}  // namespace

std::uint64_t begin() noexcept { return slot().begin(); }

std::uint32_t progress(std::uint64_t id) noexcept { return slot().progress(id); }

void cancel(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (Job* job = s.find(id)) {
    // Set before the runs are terminated, so the error that the termination raises in the worker
    // is already answered as "cancelled".
    job->cancelled.exchange(true);
    kit::terminate_runs(job->run_options);
  }
}

void end(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  Job* job = s.find(id);
  if (job == nullptr) return;
  job->cancelled.exchange(true);
  job->end_requested = true;
  kit::terminate_runs(job->run_options);
  if (!job->running) s.open.reset();
}

char* process(std::uint64_t id, const Arguments& arguments) noexcept {
  Slot& s = slot();
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(s.mutex);
    Job* open = s.find(id);
    if (open == nullptr || open->started || open->cancelled.load()) return error_result("cancelled");
    job = s.open;
    job->started = true;
    job->running = true;
  }
  const std::optional<char*> text = run_on_worker([&] { return separation_worker(*job, arguments); });
  {
    std::lock_guard lock(s.mutex);
    job->running = false;
    if (job->end_requested && s.open == job) s.open.reset();
  }
  // Only an empty optional becomes memory_pressure; a null block from the worker is passed on as
  // null.
  return text ? *text : error_result("memory_pressure");
}

char* process_unavailable() noexcept { return error_result("runtime_unavailable"); }

}  // namespace rudozazirer::separation
