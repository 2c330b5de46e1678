// Timed items that recognition and diarization hand back to the engine.
// Both are read strictly: a member they do not name refuses the item, and
// with it the whole command or stored window that carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/fields.h"
#include "json/value.h"

namespace zelvan::transcription_jobs {

// One timed segment of a transcript handed in by the caller.
struct IncomingSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;
  bool operator==(const IncomingSegment&) const = default;
};

// One speaker turn found by diarization.
struct IncomingSpeakerTurn {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::int32_t speaker = 0;
  std::optional<float> confidence;  // absent or null: none
  bool operator==(const IncomingSpeakerTurn&) const = default;
};

// Exactly "start_ms", "end_ms" and "text", or an array of the three in that
// order. No relation between the values is checked here.
core::json::Decoded<IncomingSegment> read_incoming_segment(const core::json::Value& value);
// {"start_ms","end_ms","text"} in that order.
core::json::Value incoming_segment_to_value(const IncomingSegment& segment);

// "start_ms", "end_ms", "speaker" (signed 32-bit) and the optional
// "confidence" (any number, kept as a 32-bit float), or the array of the four.
core::json::Decoded<IncomingSpeakerTurn> read_incoming_speaker_turn(const core::json::Value& value);

}  // namespace zelvan::transcription_jobs
