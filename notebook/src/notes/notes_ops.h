// The note operations on one recording's note record: storing a transcript
// revision, preparing the notes request a language model answers, the
// user's own note revisions and the Markdown rendering of the recording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"
#include "note_record/note_record.h"
#include "settings/notes_model.h"
#include "store/notebook_store.h"
#include "transcription_jobs/incoming_segment.h"

namespace zelvan::notes {

struct TranscriptInput {
  std::vector<transcription_jobs::IncomingSegment> segments;
  std::string model_id;
  std::int64_t now_ms = 0;
  bool user_edit = false;
  std::optional<std::string> detected_language;
};

// Stores the segments as a new revision whose parent is the current one
// (conflict while recording; invalid_audio, nothing stored, for segments out
// of order or past the recording's end), then the detected language on it
// (invalid_config for a bad tag, the revision staying stored). Answers the
// note as stored.
JsonResult set_transcript(NotebookStore& store, std::string_view id, const TranscriptInput& input);

// The request from which a model writes the recording's notes: the current
// revision's lines (speaker names of overlapping turns before the text) cut
// into chunks of at most `chunk_bytes` (the configured size when none), with
// the system prompt in both its forms. invalid_config for a chunk size of 0
// or above the largest object; not_found without a transcript; conflict
// while recording; capture_priority when recording takes priority.
JsonResult prepare_notes(NotebookStore& store, std::string_view id, std::optional<std::uint64_t> chunk_bytes);
// The command's form: with the "qwen" model the system prompt is the
// instructions alone.
JsonResult prepare_notes_command(NotebookStore& store, std::string_view id, std::optional<std::uint64_t> chunk_bytes,
                                 std::optional<settings::NotesModel> notes_model);

// What a generation job adds to the generation it saves.
struct JobFacts {
  note_record::Uuid job_id{};
  std::uint64_t completed_chunks = 0;
  std::uint64_t total_chunks = 0;
};

// Checks each model answer against the named revision's segments, merges
// the answers list by list (the first answer's title), normalises the
// result and appends it as a new generation. invalid_request for a
// revision id that is not a UUID; invalid_evidence for one that names no
// transcript of the note or an item citing outside it; object_too_large
// for an answer above the largest object; invalid_model_output for no
// answer or one that is not draft notes; conflict while recording. A
// failure stores nothing. Answers the note as stored.
JsonResult save_generated(NotebookStore& store, std::string_view id, std::string_view revision_id,
                          const std::vector<std::string>& drafts, const std::string& model_id, std::int64_t now_ms,
                          const std::optional<JobFacts>& job = std::nullopt);

// Appends the user's revision of the notes (chained to the last one) and
// retitles the note; conflict when the note's version is not the expected.
JsonResult edit_note(NotebookStore& store, std::string_view id, std::uint64_t expected_version,
                     const std::string& title, const std::string& body, std::int64_t now_ms);

// The recording as Markdown {"text"}: title, the user's notes, the newest
// generated notes with time citations and the timed transcript.
// local_only while notes are kept on this device; invalid_evidence for a
// citation or a generation whose revision is gone.
JsonResult export_markdown(NotebookStore& store, std::string_view id);

// A start time as minutes (not wrapped at the hour) and seconds, each at
// least two digits: 3,723,000 ms is "62:03".
std::string minutes_seconds(std::uint64_t ms);

}  // namespace zelvan::notes
