// Read access to a recording's audio after its capture: either its own
// audio (the committed capture segments placed at their start times, with
// silence wherever no segment covers the timeline) or one processed track
// (its stored chunks in sequence order). Audio is 16000 Hz mono signed
// 16-bit little-endian throughout; a time of t ns lies at byte
// floor(t / 62500) x 2.
//
// A reader hands its audio out one bounded piece per call so that a long
// recording never sits in memory or holds the engine for long. Every
// buffer of audio it releases is overwritten with zeros first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/engine_error.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"
#include "text/secure.h"

namespace zelvan::audio_reader {

inline constexpr std::uint64_t kNanosPerSample = 62500;
// A piece of a recording's own audio: half a second at most.
inline constexpr std::uint64_t kWindowBytes = 16000;
// Stored parts fetched by one read at most; the window ends early before a fifth.
inline constexpr std::size_t kPartsPerRead = 4;
inline constexpr std::size_t kMaxTrackChunkBytes = 32768;
// The most audio a WAV file can carry: its RIFF size (data + 36) fits 32 bits.
inline constexpr std::uint64_t kMaxWavDataBytes = 4294967259;

// A recording's own audio.
struct RecordingSource {
  std::string note_id;
  std::vector<note_record::SegmentCommit> segments;  // in stored order
  std::size_t segment_index = 0;                     // the next segment to use
  std::optional<core::text::SecureBytes> part;       // the current segment's audio, once fetched
  std::uint64_t position = 0;                        // the next byte to hand out
  std::uint64_t end = 0;                             // bytes of the whole recording
};

// One processed track.
struct TrackSource {
  std::string note_id;
  std::string track_id;
  std::uint64_t chunk_count = 0;
  std::uint64_t next_sequence = 0;
  std::uint64_t consumed = 0;  // bytes handed out
  std::uint64_t total = 0;     // 2 x the track's sample count
};

struct AudioReader {
  std::variant<RecordingSource, TrackSource> source;

  // Bytes handed out so far.
  std::uint64_t position() const;
  // Bytes of the whole audio.
  std::uint64_t total() const;
  // Every byte (recording) or every chunk (track) has been handed out.
  bool at_end() const;
};

// The capture of a recording in this state is still running.
bool capture_running(const note_record::NotebookNote& note);

// Bytes of a recording's own audio: floor(end / 62500) x 2.
std::uint64_t recording_bytes(const note_record::NotebookNote& note);

// A reader over the note's own audio from its start. Never fails.
AudioReader unprocessed_reader(note_record::NotebookNote note);

// Opens a recording's own audio (no track) or one of its processed tracks,
// after the background audio gate: invalid_request for a malformed id,
// not_found for a missing note or a track that is not the recording's,
// conflict while the recording is captured or when the track is not ready
// or its voice group incomplete, invalid_audio for audio that is empty or
// too long for a WAV file.
EngineResult<AudioReader> open_recording_audio(NotebookStore& store, std::string_view recording_id,
                                               const std::optional<std::string>& track_id);

// The next piece and the reader advanced past it: up to 16000 bytes of a
// recording (fewer when a fifth stored part would be needed), or exactly
// one chunk of a track. invalid_audio for stored audio that does not fit
// the timeline or the track's length; failures to fetch pass through. On
// failure the reader stays where the failure happened.
EngineResult<core::text::SecureBytes> read_next_chunk(AudioReader& reader, NotebookStore& store);
EngineResult<core::text::SecureBytes> read_recording_window(RecordingSource& source, NotebookStore& store);

// A piece as read_next_chunk would hand it out, without copying it where it
// can: `bytes` lies in the reader's current stored part, or in `owned`, which
// the piece keeps. It stays valid until the next read of the same reader or
// the reader's end; the part it lies in is released (and wiped) at the next
// read after it is wholly handed out.
struct AudioPiece {
  std::span<const std::uint8_t> bytes;
  std::optional<core::text::SecureBytes> owned;
};

// The same pieces, failures and reader positions as read_next_chunk.
EngineResult<AudioPiece> read_next_piece(AudioReader& reader, NotebookStore& store);


}  // namespace zelvan::audio_reader
