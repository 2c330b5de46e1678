// The result texts the diarization tests expect.
#pragma once

#include <string>

namespace rudozazirer::diarization::testing {

inline const std::string kFailed = "{\"error\":\"rudozazirer_failed\"}";
inline const std::string kCancelled = "{\"error\":\"cancelled\"}";
inline const std::string kMemoryPressure = "{\"error\":\"memory_pressure\"}";
inline const std::string kNoSegments = "{\"segments\":[]}";

}  // namespace rudozazirer::diarization::testing
