#include "jobs/diarization_jobs.h"

#include <mutex>
#include <new>

#include "jobs/result_text.h"
#include "jobs/worker.h"

namespace rudozazirer::diarization {

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<Job> open;
  std::uint64_t counter = 0;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

// The worker's outermost handler: every failure becomes a result code.
template <typename Engine>
std::string run_guarded(Engine&& engine) noexcept {
  try {
    try {
      return engine();
    } catch (const Failure& failure) {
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

char* finish_process(const std::optional<std::string>& text) noexcept {
  if (!text) return error_result("memory_pressure");
  if (text->empty()) return error_result("memory_pressure");
  return make_result_text(*text);
}

}  // namespace

std::uint64_t begin() noexcept {
  try {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.open) return 0;
    auto job = std::make_shared<Job>(s.counter + 1);
    s.counter = job->id;
    s.open = std::move(job);
    return s.counter;
  } catch (...) {
    return 0;
  }
}

std::shared_ptr<Job> find_open(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.open && s.open->id == id) return s.open;
  return nullptr;
}

std::uint32_t progress(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.open && s.open->id == id ? s.open->progress_permille.load() : 0;
}

void cancel(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.open && s.open->id == id) s.open->cancelled.exchange(true);
}

void end(std::uint64_t id) noexcept {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (s.open && s.open->id == id) s.open.reset();
}

void raise_progress(Job& job, std::uint32_t permille) noexcept {
  std::uint32_t seen = job.progress_permille.load();
  while (permille > seen && !job.progress_permille.compare_exchange_weak(seen, permille)) {
  }
}

char* process_clustering(const ClusteringArguments& arguments) noexcept {
  return finish_process(run_on_worker([&] {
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
  if (!job) return error_result("cancelled");
  return finish_process(run_on_worker([&] { return run_guarded([&] { return run_speech_engine(*job, arguments); }); }));
}

}  // namespace rudozazirer::diarization
