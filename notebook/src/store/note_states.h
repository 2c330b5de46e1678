/*
 * Pairs the failure codes with their text names by position alone, so a code added or moved needs
 * its name at the same place.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace zelvan {

// Why a recording or its processing failed.
enum class FailureCode : std::uint8_t {
  CaptureInterrupted,
  StorageFailure,
  QueueOverflow,
  ModelUnavailable,
  TranscriptionFailed,
  GenerationFailed,
  Cancelled,
};
inline constexpr std::string_view kFailureCodeNames[] = {
    "capture_interrupted", "storage_failure", "queue_overflow", "model_unavailable",
    "transcription_failed", "generation_failed", "cancelled"};

}  // namespace zelvan
