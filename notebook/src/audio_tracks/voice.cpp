/*
 * Decides whether a decoded voice group or track is consistent with itself, and builds the tracks
 * and views made from one. check_track relies on check_group before it indexes members or divides
 * by their number. The checks look only at the values passed in and read no storage, so callers
 * must match them against row ids and other records themselves.
 */
#include "audio_tracks/voice.h"

#include <set>
#include <string>

#include "domain/ids.h"
#include "text/digest.h"

namespace zelvan::audio_tracks::voice {
namespace {

core::Unexpected<EngineError> tampered(std::string detail) {
  return engine_failure(EngineError::AuthenticationFailed, std::move(detail));
}

// Compares against explicit ASCII ranges, so the result does not depend on the locale and any byte
// of a multi-byte character is refused.
bool is_model_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && c != '/' && c != '_') return false;
  }
  return true;
}

}  // namespace

EngineResult<void> check_group(const VoiceGroup& group) {
  // Has to come first, because front() below needs at least one member.
  if (group.members.empty() || group.members.size() > kMaxVoiceOutputs) {
    return tampered("voice group member count");
  }
  if (group.members.front() != group.id) return tampered("voice group id is not its first member");
  if (!core::text::is_lower_hex_digest(group.source_fingerprint)) return tampered("voice group fingerprint");
  if (!core::text::is_lower_hex_digest(group.model_sha256)) return tampered("voice group model digest");
  if (!is_model_id(group.model_id)) return tampered("voice group model id");
  // Holds views into group.members, which stays unchanged while the set lives.
  std::set<std::string_view> seen;
  for (const std::string& member : group.members) {
    // Runs before the duplicate test, so a repeated non-UUID is reported as InvalidIdentifier.
    if (!core::domain::parse_uuid(member)) {
      return engine_failure(EngineError::InvalidIdentifier, "voice group member is not a UUID");
    }
    if (!seen.insert(member).second) return tampered("voice group member repeated");
  }
  return {};
}

// The kind decides which rules apply: a noise-reduction track is done after the absence test,
// while a voice track goes through the rest in order.
EngineResult<void> check_track(const Track& track) {
  if (track.kind == CleanupKind::NoiseReduction) {
    if (track.group || track.output_index) return tampered("noise-reduced track with a voice group");
    return {};
  }
  if (!track.group || !track.output_index) return tampered("voice track without its group");
  const VoiceGroup& group = *track.group;
  ZV_TRY(check_group(group));
  const std::size_t index = *track.output_index;
  // Output indexes count from 1. Refusing 0 here keeps index - 1 below from wrapping around.
  if (index < 1 || index > group.members.size()) return tampered("voice track output index");
  if (group.members[index - 1] != track.id) return tampered("voice track is not its group's member");
  if (track.algorithm != group.model_id) return tampered("voice track algorithm");
  if (track.sample_count < 1 || track.sample_count > kMaxTrackSamples) return tampered("voice track length");
  if (track.sample_count < group.quality.uncertain_transitions) return tampered("voice track transitions");
  const std::uint64_t members = group.members.size();
  // A product beyond 64 bits bounds any count.
  const bool overflows = track.sample_count > UINT64_MAX / members;
  // Clipped samples are counted over the whole group, so the bound is length times members: 10
  // samples in 4 outputs allow up to 40, and 41 is refused.
  if (!overflows && track.sample_count * members < group.quality.clipped_samples) {
    return tampered("voice track clipped samples");
  }
  // Rounds up, so 20000 samples need (20000 + 16383) / 16384 = 2 chunks. A track that is not ready
  // is exempt because its chunks stays 0 until the job is finished.
  if (track.ready && track.chunks != (track.sample_count + kVoiceChunkSamples - 1) / kVoiceChunkSamples) {
    return tampered("voice track chunk count");
  }
  return {};
}

Value track_view(const Track& track) {
  Value view = track_to_value(track);
  // Absent values are set to null, so "group_id" and "quality" are present for both kinds of
  // track.
  view.set("group_id", track.group ? Value(track.group->id) : Value(nullptr));
  if (track.kind == CleanupKind::VoiceIsolation) {
    view.set("label", "Voice " + std::to_string(track.output_index.value_or(0)));
  } else {
    view.set("label", "Noise-reduced recording");
  }
  view.set("sample_rate", kTrackSampleRate);
  view.set("quality", track.group ? voice_quality_to_value(track.group->quality) : Value(nullptr));
  return view;
}

// Expects a group that has passed check_group: the member count is then small enough for the 8-bit
// index.
std::vector<Track> output_tracks(const VoiceGroup& group, std::string_view recording_id,
                                 std::int64_t created_at_unix_ms, std::uint64_t sample_count) {
  std::vector<Track> tracks;
  tracks.reserve(group.members.size());
  for (std::size_t i = 0; i < group.members.size(); ++i) {
    Track track;
    track.id = group.members[i];
    track.recording_id = std::string(recording_id);
    track.algorithm = group.model_id;
    track.created_at_unix_ms = created_at_unix_ms;
    track.sample_count = sample_count;
    track.chunks = 0;
    track.ready = false;
    track.kind = CleanupKind::VoiceIsolation;
    // Every track carries a full copy of the group, so a change to the group, such as its final
    // quality, has to be written to all of them.
    track.group = group;
    track.output_index = static_cast<std::uint8_t>(i + 1);
    tracks.push_back(std::move(track));
  }
  return tracks;
}

}  // namespace zelvan::audio_tracks::voice
