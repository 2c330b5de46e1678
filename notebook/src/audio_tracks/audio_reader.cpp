/*
 * Reads a recording's audio in bounded pieces, from its own capture segments or from a processed
 * track. open_recording_audio makes the checks and fills one of the two sources; the read
 * functions then branch on which source the reader holds and advance it. For a recording, the
 * position on the timeline, the current segment and its fetched part move together, and silence is
 * made up where no segment lies. For a track, the chunk number and the bytes consumed move
 * together.
 */
#include "audio_tracks/audio_reader.h"

#include "domain/recording_end.h"

#include <algorithm>

#include "audio_tracks/track_store.h"
#include "platform/free_space.h"
#include "recordings/notes.h"

namespace zelvan::audio_reader {
namespace {

using note_record::ManifestState;

core::Unexpected<EngineError> invalid_audio(std::string detail) {
  return engine_failure(EngineError::InvalidAudio, std::move(detail));
}

// `count` is in bytes. Callers pass the distance between two even positions, so samples stay
// aligned.
void append_zeros(core::text::SecureBytes& out, std::uint64_t count) {
  out.insert(out.end(), static_cast<std::size_t>(count), std::uint8_t{0});
}

bool within_wav_limit(std::uint64_t bytes) { return bytes >= 1 && bytes <= kMaxWavDataBytes; }

EngineResult<core::text::SecureBytes> read_track_chunk(TrackSource& source, NotebookStore& store) {
  if (source.next_sequence >= source.chunk_count) return invalid_audio("read past the track's last chunk");
  ZV_TRY_ASSIGN(core::text::SecureBytes chunk,
                audio_tracks::load_track_chunk(store, source.note_id, source.track_id, source.next_sequence));
  // The subtraction cannot wrap, since `consumed` starts at 0 and grows only by sizes that passed
  // this test. With a total of 40000, a first chunk of 32768 leaves 7232, and a second one of 7234
  // is refused.
  if (chunk.size() < 2 || chunk.size() > kMaxTrackChunkBytes || chunk.size() % 2 != 0 ||
      chunk.size() > source.total - source.consumed) {
    return invalid_audio("track chunk of a wrong size");
  }
  source.consumed += chunk.size();
  source.next_sequence += 1;
  // Too much audio is caught at any chunk, too little only once the last chunk is in.
  if (source.next_sequence == source.chunk_count && source.consumed != source.total) {
    return invalid_audio("track ends short of its length");
  }
  return chunk;
}

}  // namespace

std::uint64_t AudioReader::position() const {
  if (const auto* r = std::get_if<RecordingSource>(&source)) return r->position;
  return std::get<TrackSource>(source).consumed;
}

std::uint64_t AudioReader::total() const {
  if (const auto* r = std::get_if<RecordingSource>(&source)) return r->end;
  return std::get<TrackSource>(source).total;
}

// A recording ends by bytes, a track by chunks. After a successful last read both measures agree
// for a track, because a last chunk that leaves the total unreached is refused.
bool AudioReader::at_end() const {
  if (const auto* r = std::get_if<RecordingSource>(&source)) return r->position >= r->end;
  const auto& t = std::get<TrackSource>(source);
  return t.next_sequence >= t.chunk_count;
}

bool capture_running(const note_record::NotebookNote& note) {
  const ManifestState state = note.capture.state;
  return state == ManifestState::Recording || state == ManifestState::Paused || state == ManifestState::Finalizing;
}

std::uint64_t recording_bytes(const note_record::NotebookNote& note) {
  // Dividing before doubling drops a partial sample and keeps the result even: 100000 ns gives 1
  // sample, so 2 bytes, not 3.
  return core::recording_end_ns(note.capture) / kNanosPerSample * 2;
}

AudioReader unprocessed_reader(note_record::NotebookNote note) {
  RecordingSource source;
  source.note_id = core::domain::format_uuid(note.capture.recording_id);
  // Must come before the segments are moved out, as the length is worked out from the same
  // capture.
  source.end = recording_bytes(note);
  source.segments = std::move(note.capture.committed_segments);
  return AudioReader{std::move(source)};
}

EngineResult<AudioReader> open_recording_audio(NotebookStore& store, std::string_view recording_id,
                                               const std::optional<std::string>& track_id) {
  ZV_TRY(audio_tracks::require_capture_idle(store));
  ZV_TRY_ASSIGN(note_record::NotebookNote note, recordings::get_note(store, recording_id));
  // Applies to tracks as well: no audio of a recording is opened while its capture runs.
  if (capture_running(note)) return engine_failure(EngineError::Conflict);
  if (!track_id) {
    AudioReader reader = unprocessed_reader(std::move(note));
    if (!within_wav_limit(reader.total())) return invalid_audio("recording audio empty or too long");
    return reader;
  }
  ZV_TRY_ASSIGN(const audio_tracks::Track track, audio_tracks::load_track(store, *track_id, recording_id));
  ZV_TRY(audio_tracks::voice::check_track_complete(store, track));
  // The first test keeps the doubling from overflowing. The largest count let through is
  // 2147483629, which gives 4294967258 bytes; a count of 0 fails the second test.
  if (track.sample_count > kMaxWavDataBytes / 2 || !within_wav_limit(track.sample_count * 2)) {
    return invalid_audio("track empty or too long");
  }
  TrackSource source;
  source.note_id = std::string(recording_id);
  source.track_id = track.id;
  source.chunk_count = track.chunks;
  source.total = track.sample_count * 2;
  return AudioReader{std::move(source)};
}

namespace {

// The window from the position, `fetched` stored parts of this read already
// fetched.
EngineResult<core::text::SecureBytes> read_window(RecordingSource& source, NotebookStore& store, std::size_t fetched) {
  const std::uint64_t window_end = std::min(source.end, source.position + kWindowBytes);
  core::text::SecureBytes out;
  // The inner min gives 0 instead of a wrapped, huge size if the position is past the end.
  // Reserving the whole window up front spares the buffer from growing while audio is added.
  out.reserve(static_cast<std::size_t>(window_end - std::min(window_end, source.position)));
  while (source.position < window_end) {
    if (source.segment_index >= source.segments.size()) {
      append_zeros(out, window_end - source.position);
      source.position = window_end;
      break;
    }
    const auto& segment = source.segments[source.segment_index];
    const std::uint64_t start = segment.monotonic_start_ns / kNanosPerSample * 2;
    // A gap before the segment. With the position at 30000, a window end of 46000 and a segment at
    // 1 s (byte 32000), 2000 zeros are added here, and the next round takes up to 14000 bytes of
    // the part.
    if (source.position < start) {
      const std::uint64_t silence_end = std::min(start, window_end);
      append_zeros(out, silence_end - source.position);
      source.position = silence_end;
      continue;
    }
    if (!source.part) {
      // Only fetches count; a part kept from an earlier read is used without counting. Stopping
      // here returns a shorter window and leaves the position at the start of the unread audio.
      if (fetched == kPartsPerRead) break;  // the next call goes on from here
      ZV_TRY_ASSIGN(source.part, recordings::load_audio_chunk(store, source.note_id, segment.sequence_number));
      ++fetched;
    }
    const core::text::SecureBytes& part = *source.part;
    const std::uint64_t offset = source.position - start;
    // An offset beyond the part means earlier audio already ran past this segment's end. An offset
    // equal to the size passes: nothing is taken, and the segment is dropped below.
    if (part.empty() || part.size() % 2 != 0 || offset > part.size()) {
      return invalid_audio("stored audio part does not fit the timeline");
    }
    const std::uint64_t take = std::min<std::uint64_t>(part.size() - offset, window_end - source.position);
    out.insert(out.end(), part.begin() + static_cast<std::ptrdiff_t>(offset),
               part.begin() + static_cast<std::ptrdiff_t>(offset + take));
    source.position += take;
    // A part not used up stays for the next window, so it is not fetched twice. After the reset
    // the `part` reference is dead and must not be used.
    if (offset + take == part.size()) {
      source.part.reset();  // the buffer wipes itself
      ++source.segment_index;
    }
  }
  return out;
}

}  // namespace

EngineResult<core::text::SecureBytes> read_recording_window(RecordingSource& source, NotebookStore& store) {
  return read_window(source, store, 0);
}

namespace {

std::uint64_t segment_start(const note_record::SegmentCommit& segment) {
  return segment.monotonic_start_ns / kNanosPerSample * 2;
}

// A piece that ended with its part keeps the part until the next read: it is
// released now (it wipes itself) and the next segment becomes current, as
// read_recording_window does at once.
void release_spent_part(RecordingSource& source) {
  // An empty part is left in place, so that the reading below refuses it rather than skipping it.
  if (!source.part || source.part->empty() || source.segment_index >= source.segments.size()) return;
  const std::uint64_t start = segment_start(source.segments[source.segment_index]);
  if (source.position >= start && source.position - start == source.part->size()) {
    source.part.reset();
    ++source.segment_index;
  }
}

EngineResult<AudioPiece> read_recording_piece(RecordingSource& source, NotebookStore& store) {
  // Comes first so that the next segment can be tried for a piece without a copy. It also frees a
  // spent part when the recording is at its end and nothing more is read.
  release_spent_part(source);
  std::size_t fetched = 0;
  const std::uint64_t window_end = std::min(source.end, source.position + kWindowBytes);
  if (source.position < window_end && source.segment_index < source.segments.size()) {
    const std::uint64_t start = segment_start(source.segments[source.segment_index]);
    if (source.position >= start) {
      if (!source.part) {
        ZV_TRY_ASSIGN(source.part,
                      recordings::load_audio_chunk(store, source.note_id, source.segments[source.segment_index].sequence_number));
        // Handed on to read_window, so that this fetch counts towards the limit of the same read.
        fetched = 1;
      }
      const core::text::SecureBytes& part = *source.part;
      const std::uint64_t offset = source.position - start;
      if (part.empty() || part.size() % 2 != 0 || offset > part.size()) {
        return invalid_audio("stored audio part does not fit the timeline");
      }
      // The whole window lies in this part: it is handed out where it lies.
      const std::uint64_t take = window_end - source.position;
      // With a part of 40000 bytes from byte 0 and the position at 16000, the window of 16000 fits
      // the 24000 left and is handed out in place. At 32000 only 8000 are left, so a full window
      // is put together by copying.
      if (take <= part.size() - offset) {
        // The part is not reset here even if this uses it up, because the span returned points
        // into it.
        source.position = window_end;
        return AudioPiece{std::span<const std::uint8_t>(part.data() + offset, static_cast<std::size_t>(take)),
                          std::nullopt};
      }
    }
  }
  // Silence or more than one part: the window is put together.
  AudioPiece piece;
  ZV_TRY_ASSIGN(piece.owned, read_window(source, store, fetched));
  // Taken only once `owned` is filled, since the span must point at the final buffer.
  piece.bytes = std::span<const std::uint8_t>(*piece.owned);
  return piece;
}

}  // namespace

EngineResult<AudioPiece> read_next_piece(AudioReader& reader, NotebookStore& store) {
  if (auto* recording = std::get_if<RecordingSource>(&reader.source)) return read_recording_piece(*recording, store);
  AudioPiece piece;
  // A track's chunk is not kept in the reader, so the piece has to own it.
  ZV_TRY_ASSIGN(piece.owned, read_track_chunk(std::get<TrackSource>(reader.source), store));
  piece.bytes = std::span<const std::uint8_t>(*piece.owned);
  return piece;
}

EngineResult<core::text::SecureBytes> read_next_chunk(AudioReader& reader, NotebookStore& store) {
  if (auto* recording = std::get_if<RecordingSource>(&reader.source)) return read_recording_window(*recording, store);
  return read_track_chunk(std::get<TrackSource>(reader.source), store);
}

}  // namespace zelvan::audio_reader
