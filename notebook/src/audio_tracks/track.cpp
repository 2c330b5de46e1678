/*
 * Converts the track records between C++ structs and JSON. Each struct has one constexpr
 * description that serves both directions, so reading and writing cannot drift apart in names or
 * order. Stored text goes through the parser, then a reader built on such a description; encoding
 * runs the same way backwards and ends in compact text. The group description is nested in those
 * of the track and the import, and the quality description in that of the group.
 */
#include "audio_tracks/track.h"

#include <algorithm>

#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"

namespace zelvan::audio_tracks {
namespace {

using core::json::decode_failure;
using core::json::Shapes;
using core::json::Unknown;

// Syntax errors and shape errors both reach the caller as a decode failure. T appears only in the
// return type, so callers have to name it.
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

// The enumerator's value is the index into the name table, so both lists must keep the same order:
// VoiceIsolation is 1 and yields "voice_isolation".
std::string_view name_of(CleanupKind kind) { return kCleanupKindNames[static_cast<std::size_t>(kind)]; }

Decoded<CleanupKind> read_cleanup_kind(const Value& value) {
  // The word, or an object whose one member is named by it and holds null.
  if (value.is_object() && value.as_object().size() == 1 && !value.as_object().front().value.is_null()) {
    // {"noise_reduction":null} goes on to read_enum, while {"noise_reduction":5} ends here.
    return decode_failure("unit variant holds a value");
  }
  // The position found is an index into the name table, which makes the cast below the exact
  // reverse of name_of.
  auto position = core::json::read_enum(value, kCleanupKindNames);
  if (!position) return core::fail(std::move(position).error());
  return static_cast<CleanupKind>(*position);
}

namespace {

namespace field = core::json::field;
namespace kind = core::json::kind;

// Unknown members are passed over, except in VoiceQuality.
constexpr core::json::Form kForm{.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Ignore};

// With Refuse, a quality object that holds any third member fails, and with it the group and the
// track around it.
constexpr auto kQualityRecord = core::json::record<VoiceQuality>(
    {.shapes = Shapes::ObjectOrArray, .unknown = Unknown::Refuse},
    field::defaulted("uncertain_transitions", &VoiceQuality::uncertain_transitions, kind::u64),
    field::defaulted("clipped_samples", &VoiceQuality::clipped_samples, kind::u64));

// The order of the fields is part of the stored format: the array form is read by position and the
// output follows it.
constexpr auto kGroupRecord = core::json::record<VoiceGroup>(
    kForm,
    field::required("id", &VoiceGroup::id, kind::text),
    field::required("members", &VoiceGroup::members, kind::texts),
    field::required("source_fingerprint", &VoiceGroup::source_fingerprint, kind::text),
    field::required("model_id", &VoiceGroup::model_id, kind::text),
    field::required("model_sha256", &VoiceGroup::model_sha256, kind::text),
    field::defaulted("quality", &VoiceGroup::quality, kind::custom(read_voice_quality, voice_quality_to_value)));

// The custom kind needs a writer that returns a Value, which name_of does not.
Value cleanup_kind_to_value(const CleanupKind& kind) { return Value(name_of(kind)); }

// A record without "kind" reads as noise reduction, the member's initial value. An empty group or
// output index is left out of the text instead of being written as null.
constexpr auto kTrackRecord = core::json::record<Track>(
    kForm,
    field::required("id", &Track::id, kind::text),
    field::required("recording_id", &Track::recording_id, kind::text),
    field::required("algorithm", &Track::algorithm, kind::text),
    field::required("created_at_unix_ms", &Track::created_at_unix_ms, kind::i64),
    field::required("sample_count", &Track::sample_count, kind::u64),
    field::required("chunks", &Track::chunks, kind::u64),
    field::required("ready", &Track::ready, kind::boolean),
    field::defaulted("kind", &Track::kind, kind::custom(read_cleanup_kind, cleanup_kind_to_value)),
    field::optional("group", &Track::group, kind::custom(read_voice_group, voice_group_to_value),
                    core::json::Write::OmitWhenNone),
    field::optional("output_index", &Track::output_index, kind::unsigned_int<std::uint8_t>,
                    core::json::Write::OmitWhenNone));

// Both lists run parallel to the group's members. With two voices, next_samples [16384,0] and
// next_sequences [1,0] mean that one full chunk of the first voice is stored and nothing of the
// second.
constexpr auto kImportRecord = core::json::record<VoiceImport>(
    kForm,
    field::required("recording_id", &VoiceImport::recording_id, kind::text),
    field::required("group", &VoiceImport::group, kind::custom(read_voice_group, voice_group_to_value)),
    field::required("sample_count", &VoiceImport::sample_count, kind::u64),
    field::required("next_samples", &VoiceImport::next_samples, kind::list(kind::u64)),
    field::required("next_sequences", &VoiceImport::next_sequences, kind::list(kind::u64)));

}  // namespace

// The descriptions above already name some of these readers and writers; the declarations in the
// header make that possible.
Decoded<VoiceQuality> read_voice_quality(const Value& value) { return kQualityRecord.read(value); }
Decoded<VoiceGroup> read_voice_group(const Value& value) { return kGroupRecord.read(value); }
Decoded<Track> read_track(const Value& value) { return kTrackRecord.read(value); }
Decoded<VoiceImport> read_voice_import(const Value& value) { return kImportRecord.read(value); }

Value voice_quality_to_value(const VoiceQuality& quality) { return kQualityRecord.write(quality); }
Value voice_group_to_value(const VoiceGroup& group) { return kGroupRecord.write(group); }
Value track_to_value(const Track& track) { return kTrackRecord.write(track); }
Value voice_import_to_value(const VoiceImport& import) { return kImportRecord.write(import); }

Decoded<Track> decode_track(std::string_view text) { return decode_text<Track>(text, read_track); }
Decoded<VoiceImport> decode_voice_import(std::string_view text) {
  return decode_text<VoiceImport>(text, read_voice_import);
}
std::string encode_track(const Track& track) { return encode(track_to_value(track)); }
std::string encode_voice_import(const VoiceImport& import) { return encode(voice_import_to_value(import)); }

void sort_tracks(std::vector<Track>& tracks) {
  std::stable_sort(tracks.begin(), tracks.end(), [](const Track& a, const Track& b) {
    // The id decides only between equal times: (5,"b"), (5,"a"), (3,"c") becomes "c", "a", "b".
    if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms < b.created_at_unix_ms;
    return a.id < b.id;  // char_traits<char> compares as unsigned bytes
  });
}

}  // namespace zelvan::audio_tracks
