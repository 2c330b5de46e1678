// Admission and sizing of on-device model work: whether a job may start (or
// go on) now, and with how many threads, how much context and how much
// memory. Every decision is a pure function of the device reading passed in
// by the caller; a deferral is an answer carrying its reason, never a failure.
// All sums and products saturate at the largest unsigned 64-bit value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "processing_devices/resources.h"

namespace core::processing_devices {

// The words a budget gives in `defer_reason`.
namespace defer_reason {
inline constexpr std::string_view kResourcesUnavailable = "resources_unavailable";
inline constexpr std::string_view kMemoryPressure = "memory_pressure";
inline constexpr std::string_view kThermalPressure = "thermal_pressure";
inline constexpr std::string_view kModelUnavailable = "model_unavailable";
inline constexpr std::string_view kModelMetadataRequired = "model_metadata_required";
inline constexpr std::string_view kInsufficientMemory = "insufficient_memory";
inline constexpr std::string_view kAudioUnavailable = "audio_unavailable";
inline constexpr std::string_view kRecordingPriority = "recording_priority";
}  // namespace defer_reason

// Audio is 16 kHz mono.
inline constexpr std::uint64_t kSamplesPerSecond = 16'000;

// The central decision for a model of `kind` (never carries an audio window).
// `running`: the job already runs and only asks whether it must pause.
ResourceBudget decide_inference_budget(const InferenceResources& resources, std::uint64_t model_bytes,
                                       InferenceModelKind kind, bool running);

// Speech recognition: the central decision for "whisper" plus the audio
// window the job may hold at once.
ResourceBudget inference_budget(const InferenceResources& resources, std::uint64_t model_bytes,
                                std::uint64_t audio_samples, bool running);

// Two-speaker separation of a recording; at most 2 threads.
ResourceBudget separation_budget(const InferenceResources& resources, std::uint64_t model_bytes,
                                 std::uint64_t audio_samples, bool running);

// Speaker diarization of a finished recording: the finest window shift
// (0.1, 0.25, 0.5) whose memory need fits; at most 2 threads.
RudozazirerResourceBudget rudozazirer_budget(const InferenceResources& resources, std::uint64_t model_bytes,
                                             std::uint64_t audio_samples, bool running);

// Speaker diarization of a live stream: window shift 0.1; at most 2 threads.
RudozazirerResourceBudget streaming_rudozazirer_budget(const InferenceResources& resources,
                                                       std::uint64_t model_bytes, std::uint64_t audio_samples,
                                                       bool running);

// Live capture: the speech budget for an 8-second window, a reserve of at
// least 1 GiB, and recording kept ahead of transcription on small devices.
ResourceBudget live_capture_budget(const InferenceResources& resources, std::uint64_t model_bytes, bool running);

// One step of semantic indexing: the cache size in KiB (512 to 8192) and
// whether the step may run at all.
struct SearchStepBudget {
  std::uint32_t cache_kib = 512;
  bool allowed = true;
};
SearchStepBudget search_step_budget(const std::optional<InferenceResources>& resources);

}  // namespace core::processing_devices
