// The device reading that every local-job budget is decided from, the model
// kinds, and the budget answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/fields.h"

namespace core::processing_devices {

enum class ThermalPressure : std::uint8_t { Unknown, Nominal, Moderate, Elevated, Critical };
inline constexpr std::string_view kThermalPressureNames[] = {"unknown", "nominal", "moderate", "elevated",
                                                             "critical"};

enum class InferenceModelKind : std::uint8_t {
  Whisper,
  Gemma,
  GemmaTextE2b,
  GemmaTextE2bAndroidGpu,
  GemmaTextE2bCpu,
  Qwen,
  SearchEmbedding,
  Gguf,
};
inline constexpr std::string_view kInferenceModelKindNames[] = {
    "whisper", "gemma", "gemma_text_e2b", "gemma_text_e2b_android_gpu", "gemma_text_e2b_cpu",
    "qwen",    "search_embedding", "gguf"};

struct InferenceResources {
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;
  std::uint64_t low_memory_threshold_bytes = 0;
  bool low_memory = false;
  ThermalPressure thermal_pressure = ThermalPressure::Unknown;
  std::uint32_t processor_count = 0;
};

// All six members required, no others; also an array of the six in order.
json::Decoded<InferenceResources> read_inference_resources(const json::Value& value);
// Exactly one of the names, spelled as listed.
json::Decoded<InferenceModelKind> read_inference_model_kind(const json::Value& value);

struct ResourceBudget {
  std::optional<std::string> defer_reason;  // none: the job may run (go on) now
  std::uint32_t context_tokens = 0;
  std::uint64_t note_chunk_bytes = 0;
  std::uint32_t threads = 0;
  std::uint64_t reserve_bytes = 0;
  std::uint64_t estimated_job_bytes = 0;
  std::optional<std::uint64_t> audio_window_samples;
};

struct RudozazirerResourceBudget {
  ResourceBudget budget;
  float window_shift_ratio = 0;  // step of the analysis window, as a share of its length
};

}  // namespace core::processing_devices
