#pragma once

#include <cstdint>
#include <string>

#include "json/fields.h"

namespace zelvan::transcription_jobs {

// One timed segment of a transcript handed in by the caller.
struct IncomingSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
};

// Exactly "start_ms", "end_ms" and "text", or an array of the three in that
// order. No relation between the values is checked here.
core::json::Decoded<IncomingSegment> read_incoming_segment(const core::json::Value& value);

}  // namespace zelvan::transcription_jobs
