// Voice jobs: the outputs of a voice isolation run that the user interface
// hands in part by part, tied together by one sealed job row, made ready
// tracks by a finish, or cancelled and removed in bounded steps.
//
// A job row of `audio_voice_jobs` holds the sealed `VoiceImport`
// ("audio-voice-import:<group>") and its `cancelled` flag. At most one job
// runs; cancelled jobs wait for their removal. A finished group has no job
// row: its ready tracks carry the final group.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "audio_tracks/audio_command.h"
#include "audio_tracks/track.h"
#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::audio_tracks::voice {

// The base64 text of one whole chunk (32768 bytes).
inline constexpr std::size_t kMaxPartText = 43692;
inline constexpr std::uint64_t kVoiceChunkBytes = 2 * kVoiceChunkSamples;
// Chunk rows one removal step deletes at most, over all outputs.
inline constexpr std::uint64_t kRemovalBudget = 8;

std::string job_associated_data(std::string_view group_id);

struct StoredJob {
  VoiceImport job;
  bool cancelled = false;
};

// invalid_request ("invalid identifier") for a text that is not a UUID,
// not_found without a row, authentication_failed for a record that breaks
// the job invariants or is not the row's.
EngineResult<StoredJob> load_job(NotebookStore& store, std::string_view group_id);

// The first member's track when the group is finished (ready, carrying
// that group); none otherwise. A track row that fails to open is answered.
EngineResult<std::optional<Track>> load_finished_track(NotebookStore& store, std::string_view group_id);

// "voice_status": the finished group with its track views, or the job's
// progress per member.
JsonResult status(NotebookStore& store, std::string_view group_id);

// "voice_begin", "voice_part", "voice_finish".
JsonResult begin(NotebookStore& store, const AudioCommand::VoiceBegin& command);
JsonResult store_part(NotebookStore& store, const AudioCommand::VoicePart& command);
JsonResult finish(NotebookStore& store, const AudioCommand::VoiceFinish& command);

// "voice_cancel": marks the job cancelled, then deletes up to 8 of its
// chunk rows, and its tracks and row once no chunk is left. Answers
// {"done","more"}, or {"done","more","completed"} for a finished group.
JsonResult cancel_step(NotebookStore& store, std::string_view group_id);

// "voice_cleanup": one removal step of the oldest cancelled job. Answers
// {"done","more"}, "more" while any cancelled job is left.
JsonResult cleanup_step(NotebookStore& store);

}  // namespace zelvan::audio_tracks::voice
