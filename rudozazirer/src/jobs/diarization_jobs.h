// The diarization job slot: one open job at a time, ids 1, 2, 3, ... never
// reused while the library is loaded, and the two process calls that run an
// engine on a worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace rudozazirer::diarization {

struct Job {
  explicit Job(std::uint64_t job_id) : id(job_id) {}
  const std::uint64_t id;
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint32_t> progress_permille{0};
};

// Each answers as the export of the same name; none throws.
std::uint64_t begin() noexcept;
std::uint32_t progress(std::uint64_t id) noexcept;
void cancel(std::uint64_t id) noexcept;
void end(std::uint64_t id) noexcept;

// The open job when its id is `id`, else null. The reference keeps the job
// alive after end() empties the slot.
std::shared_ptr<Job> find_open(std::uint64_t id) noexcept;

// Stores `permille` when it is above the job's progress: progress never falls.
void raise_progress(Job& job, std::uint32_t permille) noexcept;

struct ClusteringArguments {
  std::uint64_t job = 0;
  const char* segmentation_model_path = nullptr;
  const char* embedding_model_path = nullptr;
  const char* wav_path = nullptr;
  std::int32_t threads = 0;
  std::int32_t speakers = 0;
  float threshold = 0.0f;
  float window_shift_ratio = 0.0f;
};

struct SpeechEngineArguments {
  const char* model_path = nullptr;
  const char* wav_path = nullptr;
  std::int32_t threads = 0;
};

// The result texts of the two process exports (null only when the final
// copy cannot be allocated).
char* process_clustering(const ClusteringArguments& arguments) noexcept;
char* process_speech_engine(std::uint64_t id, const SpeechEngineArguments& arguments) noexcept;

// The engines behind the process calls, run on the worker thread. Each
// answers its success text or throws; a Failure("cancelled") becomes
// "cancelled", std::bad_alloc "memory_pressure", anything else
// "rudozazirer_failed".
std::string run_clustering_engine(Job& job, const ClusteringArguments& arguments);
std::string run_speech_engine(Job& job, const SpeechEngineArguments& arguments);

}  // namespace rudozazirer::diarization
