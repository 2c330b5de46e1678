// Transcript revisions of a recording's note: which revision is current,
// and how incoming segments become a new revision. These change the note in
// memory only; the caller saves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "note_record/note_record.h"
#include "transcription_jobs/incoming_segment.h"

namespace zelvan::transcription_jobs {

// Recording, paused or finalizing.
bool is_recording_busy(const note_record::RecordingManifest& manifest);

// Searching from the newest: the first revision the user edited; without
// one the newest revision; none without transcripts.
std::optional<note_record::Uuid> current_revision(const note_record::NotebookNote& note);

// Whether the note holds a transcript revision with that id.
bool holds_revision(const note_record::NotebookNote& note, const note_record::Uuid& revision_id);

// Appends a revision made of `segments` (each given a new random id, no
// speaker, no timing confidence, not provisional), sets processing to idle
// and clears the last error code. False, with the note untouched, when the
// note already holds `revision_id`. Conflict while the recording is busy;
// invalid_audio when a segment starts before the one before it (the first
// before 0), ends before it starts, or ends after the recording's end in
// whole milliseconds; random_unavailable without random ids.
EngineResult<bool> add_transcript_revision(note_record::NotebookNote& note,
                                           const std::vector<IncomingSegment>& segments, std::string model_id,
                                           std::int64_t created_at_unix_ms, note_record::RevisionSource source,
                                           const note_record::Uuid& revision_id,
                                           const std::optional<note_record::Uuid>& parent);

// Sets the detected language of the newest revision. None changes nothing
// (false); a text that is no language tag is invalid_config. True when the
// note holds a revision whose language was set.
EngineResult<bool> set_transcript_language(note_record::NotebookNote& note,
                                           const std::optional<std::string>& language);

}  // namespace zelvan::transcription_jobs
