// The stored speaker labels of a recording: one revision is a set of
// speakers (id to display name) and the turns that give each stretch of the
// recording to one speaker. Revisions are written once and never changed.
//
// A revision is read from one JSON object only: its eight own members are
// required (but "parent_revision_id"), each at most once; any other member is
// kept with its value as read (the last of a repeated one) and written back
// after the own members in ascending byte order of its name. A repeated
// speaker id keeps its last name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.h"
#include "json/value.h"

namespace zelvan::speakers {

// One stretch [start_ms, end_ms) of the recording given to one speaker.
struct SpeakerTurn {
  std::string id;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string speaker_id;
  std::optional<float> confidence;  // none for a turn a user assigned
  bool operator==(const SpeakerTurn&) const = default;
};

struct SpeakerRevision {
  std::string id;
  std::string recording_id;  // the note's id
  std::optional<std::string> parent_revision_id;
  std::string source;  // "model", "user", or any text a stored record holds
  std::string model_id;
  std::int64_t created_at_unix_ms = 0;
  std::map<std::string, std::string> speakers;  // id to name, ascending byte order
  std::vector<SpeakerTurn> turns;
  std::map<std::string, core::json::Value> other_members;  // ascending byte order
  bool operator==(const SpeakerRevision&) const = default;
};

// A turn from an object (other members passed over) or from an array of its
// five values; "confidence" is a number or null.
core::json::Decoded<SpeakerTurn> read_speaker_turn(const core::json::Value& value);
// {"id","start_ms","end_ms","speaker_id","confidence"}; a confidence that is
// none or not finite is written as null.
core::json::Value speaker_turn_to_value(const SpeakerTurn& turn);

core::json::Decoded<SpeakerRevision> read_speaker_revision(const core::json::Value& value);
core::json::Value speaker_revision_to_value(const SpeakerRevision& revision);

// From stored text: one JSON object, then only white space.
core::json::Decoded<SpeakerRevision> decode_speaker_revision(std::string_view text);
// Compact JSON in the written member order; nothing when a kept member holds
// a number that is not finite.
std::optional<std::string> encode_speaker_revision(const SpeakerRevision& revision);

}  // namespace zelvan::speakers
