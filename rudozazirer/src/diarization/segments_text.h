// The success text of both diarization engines: {"segments":[...]} with
// one {"start":S,"end":E,"speaker":K,"confidence":C} object per segment, the
// numbers in printf's "%g" form, no spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace rudozazirer::diarization {

struct ResultSegment {
  double start = 0.0;  // seconds
  double end = 0.0;
  std::int64_t speaker = 0;
  std::optional<double> confidence;  // written as null when absent
};

std::string segments_text(std::span<const ResultSegment> segments);

}  // namespace rudozazirer::diarization
