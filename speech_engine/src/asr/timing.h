// The "VOCET_SPEECH_TIMING" switch of the engine's timing lines and the
// milliseconds they report.
#pragma once

#include <chrono>
#include <cstdlib>

namespace vocet_speech::asr {

// Set when the variable exists, whatever its value.
inline bool timing_switch_set() { return std::getenv("VOCET_SPEECH_TIMING") != nullptr; }

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
         1e6;
}

}  // namespace vocet_speech::asr
