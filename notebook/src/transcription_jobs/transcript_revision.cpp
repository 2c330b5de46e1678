/*
 * Picks a note's current transcript revision and turns incoming segments into a new one.
 * add_transcript_revision runs its checks and builds the whole bundle apart from the note, so a
 * failure leaves the note as it was. set_transcript_language works on the last bundle, so to label
 * a new revision it must be called after the add.
 */
#include "transcription_jobs/transcript_revision.h"

#include "domain/recording_end.h"

#include "domain/ids.h"
#include "transcription_jobs/job_store.h"
#include "transcription_jobs/records.h"

namespace zelvan::transcription_jobs {

using note_record::ManifestState;
using note_record::NotebookNote;
using note_record::RevisionSource;

bool is_recording_busy(const note_record::RecordingManifest& manifest) {
  return manifest.state == ManifestState::Recording || manifest.state == ManifestState::Paused ||
         manifest.state == ManifestState::Finalizing;
}

// A user edit outranks newer revisions from other sources: with an engine run, an edit and another
// engine run in that order, the edit is current.
std::optional<note_record::Uuid> current_revision(const NotebookNote& note) {
  for (auto it = note.transcripts.rbegin(); it != note.transcripts.rend(); ++it) {
    if (it->revision.source == RevisionSource::UserEdit) return it->revision.id;
  }
  if (note.transcripts.empty()) return std::nullopt;
  return note.transcripts.back().revision.id;
}

bool holds_revision(const NotebookNote& note, const note_record::Uuid& revision_id) {
  for (const auto& bundle : note.transcripts) {
    if (bundle.revision.id == revision_id) return true;
  }
  return false;
}

EngineResult<bool> add_transcript_revision(NotebookNote& note, const std::vector<IncomingSegment>& segments,
                                           std::string model_id, std::int64_t created_at_unix_ms,
                                           RevisionSource source, const note_record::Uuid& revision_id,
                                           const std::optional<note_record::Uuid>& parent) {
  // Tested before the duplicate check, so repeating an add while the recording is busy gives
  // Conflict, not false.
  if (is_recording_busy(note.capture)) return engine_failure(EngineError::Conflict, "recording is busy");
  if (holds_revision(note, revision_id)) return false;
  // The division rounds down: a recording of 1999999 ns ends at 1 ms, and a segment ending at 2 is
  // refused.
  const std::uint64_t end_ms = core::recording_end_ns(note.capture) / 1'000'000;
  std::uint64_t previous_start = 0;
  for (const IncomingSegment& segment : segments) {
    // Only starts are ordered, so overlaps such as 0–500 followed by 300–800 pass, as do equal
    // starts and empty spans. No segments at all also passes and yields an empty revision.
    if (segment.start_ms < previous_start || segment.end_ms < segment.start_ms || segment.end_ms > end_ms) {
      return engine_failure(EngineError::InvalidAudio, "segment times out of order or beyond the recording");
    }
    previous_start = segment.start_ms;
  }

  note_record::TranscriptBundle bundle;
  bundle.revision.id = revision_id;
  bundle.revision.recording_id = note.capture.recording_id;
  bundle.revision.parent_revision_id = parent;
  bundle.revision.created_at_unix_ms = created_at_unix_ms;
  bundle.revision.source = source;
  bundle.model_id = std::move(model_id);
  bundle.segments.reserve(segments.size());
  for (const IncomingSegment& incoming : segments) {
    const auto id_text = core::new_id();
    const auto id = id_text ? core::domain::parse_uuid(*id_text) : std::nullopt;
    // A missing id and one that does not parse end alike; the partly filled bundle is simply
    // dropped.
    if (!id) return engine_failure(EngineError::RandomUnavailable);
    note_record::TranscriptSegment segment;
    segment.id = *id;
    segment.transcript_revision_id = revision_id;
    segment.start_ms = incoming.start_ms;
    segment.end_ms = incoming.end_ms;
    segment.text = incoming.text;
    bundle.segments.push_back(std::move(segment));
  }
  // The first change to the note, placed after everything that can return a failure.
  note.transcripts.push_back(std::move(bundle));
  note.processing = note_record::ProcessingState::Idle;
  note.last_error_code.reset();
  return true;
}

EngineResult<bool> set_transcript_language(NotebookNote& note, const std::optional<std::string>& language) {
  if (!language) return false;
  // Checked before looking for transcripts, so a bad tag is an error even on a note that has none.
  if (!is_valid_language_tag(*language)) return engine_failure(EngineError::InvalidConfig, "not a language tag");
  if (note.transcripts.empty()) return false;
  // The last bundle need not be the one current_revision returns, since an earlier user edit may
  // be current.
  note.transcripts.back().detected_language = *language;
  return true;
}

}  // namespace zelvan::transcription_jobs
