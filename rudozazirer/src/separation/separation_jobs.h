// Two-speaker separation jobs: one open job at a time, with its own slot,
// mutex and id counter. A job runs at most once; its run happens on a thread
// of its own that the process call starts and joins, and an end that
// arrives during the run lets the job go when the run returns.
#pragma once

#include <atomic>
#include <cstdint>

#include "onnxruntime_cxx_api.h"

namespace rudozazirer::separation {

struct Job {
  explicit Job(std::uint64_t job_id) : id(job_id) {}
  const std::uint64_t id;
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint32_t> progress_permille{0};
  bool running = false;        // under the slot's mutex
  bool started = false;        // under the slot's mutex
  bool end_requested = false;  // under the slot's mutex
  Ort::RunOptions run_options;  // every inference call passes it; cancel and end terminate it
};

struct Arguments {
  const char* input_path = nullptr;
  const char* model_path = nullptr;
  const char* embedding_model_path = nullptr;
  const char* first_output_path = nullptr;
  const char* second_output_path = nullptr;
  std::int32_t threads = 0;
};

// Each answers as the export of the same name; none throws.
std::uint64_t begin() noexcept;
std::uint32_t progress(std::uint64_t id) noexcept;
void cancel(std::uint64_t id) noexcept;
void end(std::uint64_t id) noexcept;
char* process(std::uint64_t id, const Arguments& arguments) noexcept;
// The first version of the process call, which no runtime serves any more.
char* process_unavailable() noexcept;

// The separation itself, on the run's thread: the success text or an error
// text in a block of the standard heap; null when that block cannot be had.
char* separation_worker(Job& job, const Arguments& arguments) noexcept;

}  // namespace rudozazirer::separation
