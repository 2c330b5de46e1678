// The end of a recording's audio, read from its manifest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace core {

// Nanoseconds on the recording's monotonic clock: the largest start plus
// duration (saturating at the largest 64-bit value) over the manifest's
// committed segments and gaps, in any order; 0 without either.
template <class Manifest>
std::uint64_t recording_end_ns(const Manifest& manifest) {
  const auto end_of = [](const auto& entry) -> std::uint64_t {
    const std::uint64_t start = entry.monotonic_start_ns;
    const std::uint64_t duration = entry.duration_ns;
    return duration > std::numeric_limits<std::uint64_t>::max() - start ? std::numeric_limits<std::uint64_t>::max()
                                                                         : start + duration;
  };
  std::uint64_t end = 0;
  for (const auto& segment : manifest.committed_segments) end = std::max(end, end_of(segment));
  for (const auto& gap : manifest.gaps) end = std::max(end, end_of(gap));
  return end;
}

}  // namespace core
