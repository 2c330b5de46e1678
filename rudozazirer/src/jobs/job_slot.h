// One family's job slot: at most one open job, under the family's own
// mutex; ids 1, 2, 3, ... in the order of the jobs opened, never reused
// while the library is loaded. A running worker holds its own reference, so
// a job lives on after the slot lets it go.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace rudozazirer {

template <typename Job>
struct JobSlot {
  std::mutex mutex;
  std::shared_ptr<Job> open;
  std::uint64_t counter = 0;

  // Under the mutex: the open job when its id is `id`, else null.
  Job* find(std::uint64_t id) const { return open && open->id == id ? open.get() : nullptr; }

  // The progress of the open job when its id is `id`, else 0 (for jobs that
  // report progress).
  std::uint32_t progress(std::uint64_t id) {
    std::lock_guard lock(mutex);
    const Job* job = find(id);
    return job != nullptr ? job->progress_permille.load() : 0;
  }

  // Opens a job with the next id and answers that id; 0 when a job is open
  // or the job cannot be made (the slot is then unchanged).
  std::uint64_t begin() noexcept {
    try {
      std::lock_guard lock(mutex);
      if (open) return 0;
      std::uint64_t id = counter + 1;
      if (id == 0) id = 1;  // the counter wrapped
      open = std::make_shared<Job>(id);
      counter = id;
      return id;
    } catch (...) {
      return 0;
    }
  }
};

}  // namespace rudozazirer
