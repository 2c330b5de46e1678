// Processed audio tracks of a recording: a noise-reduced copy or the voices
// that voice isolation separated out of it, with the group that ties voice
// tracks together and the progress of storing a group's voices.
//
// All track audio is 16000 Hz mono signed 16-bit; "samples" counts such
// samples. Records are read from an object (members in any order, each at
// most once, unknown members passed over except in `VoiceQuality`) or from
// an array of their values in declared order, and written as compact JSON
// in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.h"
#include "json/value.h"

namespace zelvan::audio_tracks {

using core::json::Decoded;
using core::json::Value;

inline constexpr std::uint32_t kTrackSampleRate = 16000;
// Voice audio is stored in chunks of this many samples.
inline constexpr std::uint64_t kVoiceChunkSamples = 16384;
// The longest track: its WAV data length plus 36 still fits in 32 bits.
inline constexpr std::uint64_t kMaxTrackSamples = 2147483629;
inline constexpr std::size_t kMaxVoiceOutputs = 4;

enum class CleanupKind : std::uint8_t { NoiseReduction, VoiceIsolation };
inline constexpr std::string_view kCleanupKindNames[] = {"noise_reduction", "voice_isolation"};
std::string_view name_of(CleanupKind kind);

struct VoiceQuality {
  std::uint64_t uncertain_transitions = 0;
  std::uint64_t clipped_samples = 0;
  bool operator==(const VoiceQuality&) const = default;
};

// One voice isolation run.
struct VoiceGroup {
  std::string id;  // equal to the first member
  std::vector<std::string> members;
  std::string source_fingerprint;
  std::string model_id;
  std::string model_sha256;
  VoiceQuality quality;
  bool operator==(const VoiceGroup&) const = default;
};

struct Track {
  std::string id;
  std::string recording_id;
  std::string algorithm;
  std::int64_t created_at_unix_ms = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t chunks = 0;
  bool ready = false;
  CleanupKind kind = CleanupKind::NoiseReduction;
  std::optional<VoiceGroup> group;
  std::optional<std::uint8_t> output_index;  // from 1
  bool operator==(const Track&) const = default;
};

// The progress of storing a group's voices, stored under the group's id.
struct VoiceImport {
  std::string recording_id;
  VoiceGroup group;
  std::uint64_t sample_count = 0;               // samples of each voice
  std::vector<std::uint64_t> next_samples;      // per member: samples stored
  std::vector<std::uint64_t> next_sequences;    // per member: chunks stored
  bool operator==(const VoiceImport&) const = default;
};

Decoded<CleanupKind> read_cleanup_kind(const Value& value);
Decoded<VoiceQuality> read_voice_quality(const Value& value);
Decoded<VoiceGroup> read_voice_group(const Value& value);
Decoded<Track> read_track(const Value& value);
Decoded<VoiceImport> read_voice_import(const Value& value);

Value voice_quality_to_value(const VoiceQuality& quality);
Value voice_group_to_value(const VoiceGroup& group);
Value track_to_value(const Track& track);
Value voice_import_to_value(const VoiceImport& import);

// From stored text: exactly one value (128 levels at most), then only white space.
Decoded<Track> decode_track(std::string_view text);
Decoded<VoiceImport> decode_voice_import(std::string_view text);
// Compact JSON in declared order.
std::string encode_track(const Track& track);
std::string encode_voice_import(const VoiceImport& import);

// Orders tracks as the "list" answer shows them: by creation time, then by
// id compared byte by byte; equal keys keep their order.
void sort_tracks(std::vector<Track>& tracks);

}  // namespace zelvan::audio_tracks
