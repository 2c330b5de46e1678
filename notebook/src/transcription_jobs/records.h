// The records of transcription jobs: the stored job with its local progress,
// the stored window of an on-device run, the audio description handed to a
// desktop, the transcript a desktop's output must hold, and the language
// tag rule that every language of a transcript follows.
//
// Stored records are written as compact JSON in declared member order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"
#include "processing_devices/job_messages.h"
#include "transcription_jobs/incoming_segment.h"
#include "trust/peer_scope.h"

namespace zelvan::transcription_jobs {

using core::domain::Uuid;
using core::json::Decoded;
using core::json::Value;

// Samples of the engine's audio: 16 kHz mono, one sample every 62500 ns.
inline constexpr std::uint64_t kNanosecondsPerSample = 62500;

// The description of the WAV file a desktop transcribes: the core's record.
// Every member is required and an unnamed member refuses it; also an array
// of the seven.
using core::processing_devices::AudioInput;
using core::processing_devices::audio_input_to_value;
inline Decoded<AudioInput> read_audio_input(const Value& value) {
  return core::processing_devices::read_audio_input(value);
}

// Whether a desktop can take the input: index at most 99999; model id of 1
// to 160 bytes; an even size of at least 46 bytes and below 691200045 (a
// 44-byte header and at most six hours of samples); a lower-case SHA-256;
// a language of 1 to 16 characters from "a" to "z" and "-".
bool check_audio_input(const AudioInput& input);

// Where an on-device run stands, in samples.
struct LocalProgress {
  std::uint64_t completed_samples = 0;
  std::uint64_t total_samples = 0;
  bool operator==(const LocalProgress&) const = default;
};
Decoded<LocalProgress> read_local_progress(const Value& value);
Value local_progress_to_value(const LocalProgress& progress);

// One stored window of an on-device run. Unnamed top-level members are
// passed over; the segments inside are read strictly.
struct LocalWindow {
  std::uint64_t start_sample = 0;
  std::uint64_t end_sample = 0;
  std::vector<IncomingSegment> segments;
  std::optional<std::string> detected_language;  // written as null when none
  bool operator==(const LocalWindow&) const = default;
};
Decoded<LocalWindow> read_local_window(const Value& value);
Value local_window_to_value(const LocalWindow& window);

// What a desktop's complete output must be: "segments" and the optional
// "detected_language", nothing else; also an array of one or two values.
struct Transcript {
  std::vector<IncomingSegment> segments;
  std::optional<std::string> detected_language;
};
// From the output text: exactly one value, white space after it allowed.
Decoded<Transcript> decode_transcript(std::string_view text);
Decoded<Transcript> read_transcript(const Value& value);

// The stored transcription job.
struct Job {
  Uuid id{};
  std::string recording_id;
  std::optional<peers::PeerScope> peer;  // set for a job a desktop runs
  std::string model_id;
  std::string language;
  bool use_vad = false;
  std::optional<std::string> source_track;  // the audio choice when the job was made
  std::string source_hash;                  // the recording fingerprint then
  std::optional<AudioInput> input;
  Uuid revision{};                // the id the job's transcript revision gets
  std::optional<Uuid> parent;     // the current transcript revision when the job was made
  std::optional<Uuid> attempt;
  std::uint64_t received = 0;     // output bytes of the current attempt
  bool complete = false;
  std::int64_t created_at = 0;    // Unix milliseconds
  std::optional<LocalProgress> local;  // set for a job run on this device; left out when none
};
// Members in any order, unnamed ones passed over, repeats refused; or an
// array of the first fifteen values, optionally followed by "local".
Decoded<Job> read_job(const Value& value);
Value job_to_value(const Job& job);
// Compact JSON in declared order.
std::string encode_job(const Job& job);

// The language tag rule: parts split on "-"; the first of 2 or 3 ASCII
// letters, every further one of 1 to 8 ASCII letters or digits; at most 35
// bytes in all. Letter case is not examined.
bool is_valid_language_tag(std::string_view text);

}  // namespace zelvan::transcription_jobs
