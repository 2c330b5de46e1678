// The stored side of processed audio tracks: the three tables, opening and
// loading a track, a recording's audio choice, one chunk of a track, the
// export listing, a track written out as a WAV file, and the gate that
// background audio work passes first.
//
// A track row holds the sealed `Track` ("audio-track:<note>:<track>"), each
// chunk row the sealed PCM of one chunk ("audio-track-chunk:<note>:<track>:
// <sequence>"), and the audio choice the sealed JSON string or null
// ("audio-choice:<note>"). Every decrypted buffer is wiped before release.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_tracks/track.h"
#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "store/notebook_store.h"
#include "text/secure.h"

namespace zelvan::audio_tracks {

// The export listing shows at most this many tracks, newest first.
inline constexpr std::size_t kListedTracks = 16;

std::string track_associated_data(std::string_view note_id, std::string_view track_id);
std::string chunk_associated_data(std::string_view note_id, std::string_view track_id, std::uint64_t sequence);
std::string choice_associated_data(std::string_view note_id);

// Creates the track, chunk, audio choice and voice job tables when missing,
// marks every voice job left from an earlier run cancelled, takes one
// removal step of the oldest, and deletes
// the noise-reduced tracks that a closed store cut off before they were
// ready. Called once by the store open.
EngineResult<void> ensure_tables(NotebookStore& store);

// The gate of all background audio work: capture_priority while a capture
// holds priority (or took and gave it back during the look), conflict while
// any capture journal is open. Changes nothing.
EngineResult<void> require_capture_idle(NotebookStore& store);

// Opens a row's sealed track for `track_id` of note `note_id`: the vault's
// failure, invalid_request when it does not decode, authentication_failed
// when its ids are not the row's or it breaks the track invariants.
EngineResult<Track> open_track(NotebookStore& store, std::string_view track_id, std::string_view note_id,
                               std::span<const std::uint8_t> sealed);
// not_found when the note has no such track row.
EngineResult<Track> load_track(NotebookStore& store, std::string_view track_id, std::string_view note_id);

// The chosen track id; none without a choice or for a stored null.
EngineResult<std::optional<std::string>> load_audio_choice(NotebookStore& store, std::string_view note_id);

// The PCM of one chunk. A missing row is a database failure: callers know
// the track's chunk range. Sizes are the caller's to check.
EngineResult<core::text::SecureBytes> load_track_chunk(NotebookStore& store, std::string_view note_id,
                                                       std::string_view track_id, std::uint64_t sequence);

struct TrackListing {
  std::vector<core::json::Value> entries;  // newest first
  bool more = false;                       // the note has more than 16 track rows
};

// The tracks of a note for export metadata: of the 16 newest rows, those
// that open, are complete and whose WAV size fits 64 bits. Stops with
// capture_priority when `snapshot` trips before a row.
EngineResult<TrackListing> list_tracks(NotebookStore& store, std::string_view note_id, const CaptureGate& snapshot);

// Writes a track of `sample_count` samples in `chunk_count` chunks as a
// 16 kHz mono WAV file into `fd`, chunk by chunk, and flushes it to stable
// storage. The caller removes the file on failure.
EngineResult<void> write_track_wav(int fd, NotebookStore& store, std::string_view note_id, std::string_view track_id,
                                   std::uint64_t sample_count, std::uint64_t chunk_count, const CaptureGate& snapshot);

namespace voice {
// A ready track; for a voice track also every member of its group stored,
// ready, of the same group and length, with all its chunk rows. conflict
// otherwise, or the failure of loading a member.
EngineResult<void> check_track_complete(NotebookStore& store, const Track& track);
}  // namespace voice

}  // namespace zelvan::audio_tracks
