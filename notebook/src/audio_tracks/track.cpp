#include "audio_tracks/track.h"

#include <algorithm>

#include "json/parse.h"
#include "json/write.h"

namespace zelvan::audio_tracks {
namespace {

using core::json::decode_failure;
using core::json::Fields;
using core::json::read_bool;
using core::json::read_i64;
using core::json::read_optional;
using core::json::read_required;
using core::json::read_text;
using core::json::read_u64;
using core::json::Shapes;
using core::json::Unknown;

Decoded<std::uint8_t> read_u8(const Value& value) {
  auto number = value.to_u64();
  if (!number || *number > 0xff) return decode_failure("expected an unsigned 8-bit integer");
  return static_cast<std::uint8_t>(*number);
}

Decoded<std::vector<std::string>> text_list(const Value& value) {
  return core::json::read_list<std::string>(value, read_text);
}

Decoded<std::vector<std::uint64_t>> count_list(const Value& value) {
  return core::json::read_list<std::uint64_t>(value, read_u64);
}

// A member with a default: absent takes the default; null is a value of the
// wrong kind for the reader to refuse.
template <class T, class F>
Decoded<T> member_or(const Fields& fields, std::size_t index, T fallback, F&& reader) {
  const Value* value = fields.at(index);
  if (value == nullptr) return fallback;
  return reader(*value);
}

Value texts_to_value(const std::vector<std::string>& texts) {
  Value out = Value::array();
  for (const std::string& text : texts) out.push(text);
  return out;
}

Value counts_to_value(const std::vector<std::uint64_t>& counts) {
  Value out = Value::array();
  for (std::uint64_t count : counts) out.push(count);
  return out;
}

template <class T, class F>
Decoded<T> decode_text(std::string_view text, F&& reader) {
  auto value = core::json::parse(text, core::json::kRecordDepth);
  if (!value) return decode_failure(std::move(value).error().detail);
  return reader(*value);
}

std::string encode(const Value& value) {
  // Records hold no floats, so writing cannot fail.
  return core::json::write(value, core::json::MemberOrder::Declared).value_or(std::string());
}

}  // namespace

std::string_view name_of(CleanupKind kind) { return kCleanupKindNames[static_cast<std::size_t>(kind)]; }

Decoded<CleanupKind> read_cleanup_kind(const Value& value) {
  // The word, or an object whose one member is named by it and holds null.
  if (value.is_object() && value.as_object().size() == 1 && !value.as_object().front().value.is_null()) {
    return decode_failure("unit variant holds a value");
  }
  auto position = core::json::read_enum(value, kCleanupKindNames);
  if (!position) return core::fail(std::move(position).error());
  return static_cast<CleanupKind>(*position);
}

Decoded<VoiceQuality> read_voice_quality(const Value& value) {
  static constexpr std::string_view kNames[] = {"uncertain_transitions", "clipped_samples"};
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kNames, Shapes::ObjectOrArray, Unknown::Refuse));
  VoiceQuality out;
  ZV_TRY_ASSIGN(out.uncertain_transitions, member_or(f, 0, std::uint64_t{0}, read_u64));
  ZV_TRY_ASSIGN(out.clipped_samples, member_or(f, 1, std::uint64_t{0}, read_u64));
  return out;
}

Decoded<VoiceGroup> read_voice_group(const Value& value) {
  static constexpr std::string_view kNames[] = {"id",       "members",      "source_fingerprint",
                                                "model_id", "model_sha256", "quality"};
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kNames, Shapes::ObjectOrArray, Unknown::Ignore));
  VoiceGroup out;
  ZV_TRY_ASSIGN(out.id, read_required(f, 0, read_text));
  ZV_TRY_ASSIGN(out.members, read_required(f, 1, text_list));
  ZV_TRY_ASSIGN(out.source_fingerprint, read_required(f, 2, read_text));
  ZV_TRY_ASSIGN(out.model_id, read_required(f, 3, read_text));
  ZV_TRY_ASSIGN(out.model_sha256, read_required(f, 4, read_text));
  ZV_TRY_ASSIGN(out.quality, member_or(f, 5, VoiceQuality{}, read_voice_quality));
  return out;
}

Decoded<Track> read_track(const Value& value) {
  static constexpr std::string_view kNames[] = {"id",     "recording_id", "algorithm", "created_at_unix_ms",
                                                "sample_count", "chunks", "ready", "kind", "group",
                                                "output_index"};
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kNames, Shapes::ObjectOrArray, Unknown::Ignore));
  Track out;
  ZV_TRY_ASSIGN(out.id, read_required(f, 0, read_text));
  ZV_TRY_ASSIGN(out.recording_id, read_required(f, 1, read_text));
  ZV_TRY_ASSIGN(out.algorithm, read_required(f, 2, read_text));
  ZV_TRY_ASSIGN(out.created_at_unix_ms, read_required(f, 3, read_i64));
  ZV_TRY_ASSIGN(out.sample_count, read_required(f, 4, read_u64));
  ZV_TRY_ASSIGN(out.chunks, read_required(f, 5, read_u64));
  ZV_TRY_ASSIGN(out.ready, read_required(f, 6, read_bool));
  ZV_TRY_ASSIGN(out.kind, member_or(f, 7, CleanupKind::NoiseReduction, read_cleanup_kind));
  ZV_TRY_ASSIGN(out.group, read_optional(f, 8, read_voice_group));
  ZV_TRY_ASSIGN(out.output_index, read_optional(f, 9, read_u8));
  return out;
}

Decoded<VoiceImport> read_voice_import(const Value& value) {
  static constexpr std::string_view kNames[] = {"recording_id", "group", "sample_count", "next_samples",
                                                "next_sequences"};
  ZV_TRY_ASSIGN(const Fields f, Fields::read(value, kNames, Shapes::ObjectOrArray, Unknown::Ignore));
  VoiceImport out;
  ZV_TRY_ASSIGN(out.recording_id, read_required(f, 0, read_text));
  ZV_TRY_ASSIGN(out.group, read_required(f, 1, read_voice_group));
  ZV_TRY_ASSIGN(out.sample_count, read_required(f, 2, read_u64));
  ZV_TRY_ASSIGN(out.next_samples, read_required(f, 3, count_list));
  ZV_TRY_ASSIGN(out.next_sequences, read_required(f, 4, count_list));
  return out;
}

Value voice_quality_to_value(const VoiceQuality& quality) {
  Value out = Value::object();
  out.set("uncertain_transitions", quality.uncertain_transitions);
  out.set("clipped_samples", quality.clipped_samples);
  return out;
}

Value voice_group_to_value(const VoiceGroup& group) {
  Value out = Value::object();
  out.set("id", group.id);
  out.set("members", texts_to_value(group.members));
  out.set("source_fingerprint", group.source_fingerprint);
  out.set("model_id", group.model_id);
  out.set("model_sha256", group.model_sha256);
  out.set("quality", voice_quality_to_value(group.quality));
  return out;
}

Value track_to_value(const Track& track) {
  Value out = Value::object();
  out.set("id", track.id);
  out.set("recording_id", track.recording_id);
  out.set("algorithm", track.algorithm);
  out.set("created_at_unix_ms", track.created_at_unix_ms);
  out.set("sample_count", track.sample_count);
  out.set("chunks", track.chunks);
  out.set("ready", track.ready);
  out.set("kind", name_of(track.kind));
  if (track.group) out.set("group", voice_group_to_value(*track.group));
  if (track.output_index) out.set("output_index", *track.output_index);
  return out;
}

Value voice_import_to_value(const VoiceImport& import) {
  Value out = Value::object();
  out.set("recording_id", import.recording_id);
  out.set("group", voice_group_to_value(import.group));
  out.set("sample_count", import.sample_count);
  out.set("next_samples", counts_to_value(import.next_samples));
  out.set("next_sequences", counts_to_value(import.next_sequences));
  return out;
}

Decoded<Track> decode_track(std::string_view text) { return decode_text<Track>(text, read_track); }
Decoded<VoiceImport> decode_voice_import(std::string_view text) {
  return decode_text<VoiceImport>(text, read_voice_import);
}
std::string encode_track(const Track& track) { return encode(track_to_value(track)); }
std::string encode_voice_import(const VoiceImport& import) { return encode(voice_import_to_value(import)); }

void sort_tracks(std::vector<Track>& tracks) {
  std::stable_sort(tracks.begin(), tracks.end(), [](const Track& a, const Track& b) {
    if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms < b.created_at_unix_ms;
    return a.id < b.id;  // char_traits<char> compares as unsigned bytes
  });
}

}  // namespace zelvan::audio_tracks
