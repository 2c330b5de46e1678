#include "speakers/speaker_records.h"

#include <algorithm>
#include <cmath>

#include "json/parse.h"
#include "json/write.h"

namespace zelvan::speakers {
namespace {

using core::json::decode_failure;
using core::json::Decoded;
using core::json::Fields;
using core::json::Member;
using core::json::read_i64;
using core::json::read_optional;
using core::json::read_required;
using core::json::read_text;
using core::json::read_u64;
using core::json::Shapes;
using core::json::Unknown;
using core::json::Value;

constexpr std::string_view kTurnNames[] = {"id", "start_ms", "end_ms", "speaker_id", "confidence"};
constexpr std::string_view kRevisionNames[] = {"id",      "recording_id",       "parent_revision_id",
                                               "source",  "model_id",           "created_at_unix_ms",
                                               "speakers", "turns"};

Decoded<std::map<std::string, std::string>> read_speakers(const Value& value) {
  if (!value.is_object()) return decode_failure("speakers: expected an object");
  std::map<std::string, std::string> out;
  for (const Member& member : value.as_object()) {
    if (!member.value.is_string()) return decode_failure("speakers: expected a name");
    out[member.name] = member.value.as_string();  // a repeated id keeps its last name
  }
  return out;
}

bool is_own_member(std::string_view name) {
  return std::find(std::begin(kRevisionNames), std::end(kRevisionNames), name) != std::end(kRevisionNames);
}

}  // namespace

Decoded<SpeakerTurn> read_speaker_turn(const Value& value) {
  if (value.is_array() && value.as_array().size() != std::size(kTurnNames)) {
    return decode_failure("a turn has five values");
  }
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kTurnNames, Shapes::ObjectOrArray, Unknown::Ignore));
  SpeakerTurn out;
  ZV_TRY_ASSIGN(out.id, read_required(f, 0, read_text));
  ZV_TRY_ASSIGN(out.start_ms, read_required(f, 1, read_u64));
  ZV_TRY_ASSIGN(out.end_ms, read_required(f, 2, read_u64));
  ZV_TRY_ASSIGN(out.speaker_id, read_required(f, 3, read_text));
  ZV_TRY_ASSIGN(out.confidence, read_optional(f, 4, core::json::read_float32));
  return out;
}

Value speaker_turn_to_value(const SpeakerTurn& turn) {
  Value out = Value::object();
  out.set("id", turn.id);
  out.set("start_ms", turn.start_ms);
  out.set("end_ms", turn.end_ms);
  out.set("speaker_id", turn.speaker_id);
  const bool finite = turn.confidence && std::isfinite(*turn.confidence);
  out.set("confidence", finite ? Value::float32(*turn.confidence) : Value(nullptr));
  return out;
}

Decoded<SpeakerRevision> read_speaker_revision(const Value& value) {
  if (!value.is_object()) return decode_failure("a speaker revision is an object");
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kRevisionNames, Shapes::ObjectOnly, Unknown::Ignore));
  SpeakerRevision out;
  ZV_TRY_ASSIGN(out.id, read_required(f, 0, read_text));
  ZV_TRY_ASSIGN(out.recording_id, read_required(f, 1, read_text));
  ZV_TRY_ASSIGN(out.parent_revision_id, read_optional(f, 2, read_text));
  ZV_TRY_ASSIGN(out.source, read_required(f, 3, read_text));
  ZV_TRY_ASSIGN(out.model_id, read_required(f, 4, read_text));
  ZV_TRY_ASSIGN(out.created_at_unix_ms, read_required(f, 5, read_i64));
  ZV_TRY_ASSIGN(out.speakers, read_required(f, 6, read_speakers));
  ZV_TRY_ASSIGN(out.turns, read_required(f, 7, [](const Value& turns) {
                  return core::json::read_list<SpeakerTurn>(turns, read_speaker_turn);
                }));
  for (const Member& member : value.as_object()) {
    if (!is_own_member(member.name)) out.other_members[member.name] = member.value;  // the last one wins
  }
  return out;
}

Value speaker_revision_to_value(const SpeakerRevision& revision) {
  Value speakers = Value::object();
  for (const auto& [id, name] : revision.speakers) speakers.as_object().push_back({id, Value(name)});
  Value turns = Value::array();
  for (const SpeakerTurn& turn : revision.turns) turns.push(speaker_turn_to_value(turn));

  Value out = Value::object();
  out.set("id", revision.id);
  out.set("recording_id", revision.recording_id);
  out.set("parent_revision_id", revision.parent_revision_id ? Value(*revision.parent_revision_id) : Value(nullptr));
  out.set("source", revision.source);
  out.set("model_id", revision.model_id);
  out.set("created_at_unix_ms", revision.created_at_unix_ms);
  out.set("speakers", std::move(speakers));
  out.set("turns", std::move(turns));
  // Kept members never share a name with an own member (the reader files
  // those as own), so appending keeps every one of them.
  for (const auto& [name, kept] : revision.other_members) {
    if (!is_own_member(name)) out.as_object().push_back({name, kept});
  }
  return out;
}

Decoded<SpeakerRevision> decode_speaker_revision(std::string_view text) {
  auto value = core::json::parse(text, core::json::kRecordDepth);
  if (!value) return decode_failure(std::move(value).error().detail);
  return read_speaker_revision(*value);
}

std::optional<std::string> encode_speaker_revision(const SpeakerRevision& revision) {
  return core::json::write(speaker_revision_to_value(revision), core::json::MemberOrder::Declared);
}

}  // namespace zelvan::speakers
