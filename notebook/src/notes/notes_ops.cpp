/*
 * Carries a note from transcript to readable document, with the store as the only state that lasts
 * between calls. The operations that write load the note, change that copy and save it, so a
 * failure before the save leaves the stored note as it was. Transcript revisions, generations and
 * user edits are appended rather than replaced, and the last edit and generation are the ones
 * rendered. Segment ids tie the steps together: the request sends them to the model, the model's
 * answers must cite them, and the export turns them into times.
 */
#include "notes/notes_ops.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "exports/export_guard.h"
#include "generation/note_content.h"
#include "generation/notes_validation.h"
#include "generation/segments.h"
#include "local_llm/prompt.h"
#include "note_record/note_record.h"
#include "notes/speaker_names.h"
#include "recordings/notes.h"
#include "speakers/speakers.h"
#include "transcription_jobs/transcript_revision.h"

namespace zelvan::notes {
namespace {

using core::domain::format_uuid;
using core::json::Member;
using core::json::Object;
using core::json::Value;
using note_record::NotebookNote;
using note_record::TranscriptBundle;
using note_record::TranscriptSegment;

// The result points into the note's own transcript list, so it holds only while the note lives and
// that list is unchanged. A null result means the note has no such revision.
const TranscriptBundle* find_bundle(const NotebookNote& note, const note_record::Uuid& revision_id) {
  for (const TranscriptBundle& bundle : note.transcripts) {
    if (bundle.revision.id == revision_id) return &bundle;
  }
  return nullptr;
}

// Pads only and never cuts: 7 gives "07" and 123 stays "123".
std::string two_digits(std::uint64_t value) {
  std::string text = std::to_string(value);
  if (text.size() < 2) text.insert(0, 1, '0');
  return text;
}

}  // namespace

// Both divisions round down, so 59,999 ms is "00:59". Minutes are not reduced by the hour, while
// seconds wrap at 60.
std::string minutes_seconds(std::uint64_t ms) { return two_digits(ms / 60000) + ":" + two_digits(ms / 1000 % 60); }

JsonResult set_transcript(NotebookStore& store, std::string_view id, const TranscriptInput& input) {
  ZV_TRY_ASSIGN(NotebookNote note, recordings::get_note(store, id));
  ZV_TRY_ASSIGN(const note_record::Uuid revision_id, documents::new_uuid());
  // Read before the new revision is added, so that the parent is the revision that was current
  // until now.
  const std::optional<note_record::Uuid> parent = transcription_jobs::current_revision(note);
  ZV_TRY(transcription_jobs::add_transcript_revision(
      note, input.segments, input.model_id, input.now_ms,
      input.user_edit ? note_record::RevisionSource::UserEdit : note_record::RevisionSource::Model, revision_id,
      parent));
  ZV_TRY(recordings::save_note(store, note, /*record_task_import=*/false, /*queue_automation_events=*/true));
  // A bad tag fails the command; the revision saved above stays.
  ZV_TRY_ASSIGN(const bool language_set, transcription_jobs::set_transcript_language(note, input.detected_language));
  // The language has changed only the copy in memory so far, so it needs a save of its own. When
  // nothing was set, the second write is skipped.
  if (language_set) ZV_TRY(recordings::save_note(store, note, false, true));
  ZV_TRY_ASSIGN(const NotebookNote saved, recordings::get_note(store, id));
  return note_record::note_to_value(saved);
}

JsonResult prepare_notes(NotebookStore& store, std::string_view id, std::optional<std::uint64_t> chunk_bytes) {
  // Taken before the note is read, so a refusal costs no work. The same gate then goes through the
  // line loop and the chunking.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  // Only an absent size falls back to the configured one. An explicit 0 counts as given and is
  // refused below, and the configured size has to pass the same range check.
  const std::uint64_t chunk_size = chunk_bytes.value_or(store.config.note_chunk_bytes);
  if (chunk_size == 0 || chunk_size > store.config.max_object_bytes) {
    return engine_failure(EngineError::InvalidConfig, "chunk size out of range");
  }
  ZV_TRY_ASSIGN(const NotebookNote note, recordings::get_note(store, id));
  if (transcription_jobs::is_recording_busy(note.capture)) {
    return engine_failure(EngineError::Conflict, "recording in progress");
  }
  const std::optional<note_record::Uuid> revision_id = transcription_jobs::current_revision(note);
  // A note without a current revision and a revision without a bundle both end as NotFound. Past
  // that check revision_id holds a value, which the request relies on.
  const TranscriptBundle* bundle = revision_id ? find_bundle(note, *revision_id) : nullptr;
  if (bundle == nullptr) return engine_failure(EngineError::NotFound, "no transcript");

  // Without a readable speaker revision the lines carry no names.
  std::optional<speakers::SpeakerRevision> speaker_revision;
  if (auto current = speakers::current_revision(store, id); current) speaker_revision = std::move(*current);
  SpeakerNames names(speaker_revision);
  std::vector<Value> lines;
  lines.reserve(bundle->segments.size());
  for (const TranscriptSegment& segment : bundle->segments) {
    // Asked again for each segment, so that a long transcript can be given up between two lines.
    ZV_TRY(gate.check());
    // The id is sent in the same text form that save_generated builds its known ids from, so
    // citations can be compared as plain strings.
    lines.push_back(Value(Object{Member{"id", Value(format_uuid(segment.id))}, Member{"text", names.line(segment)}}));
  }
  ZV_TRY_ASSIGN(std::string system_prompt, notes_schema_text());
  // Built from the system prompt before that string is moved into the request.
  std::string local_prompt = local_llm::json_output_instruction(system_prompt);
  ZV_TRY_ASSIGN(std::vector<Value> chunks, segment_inputs(std::move(lines), chunk_size, gate));

  Value request = Value::object();
  request.set("chunks", Value(core::json::Array(std::move(chunks))));
  request.set("local_system_prompt", std::move(local_prompt));
  request.set("recording_id", std::string(id));
  // Names the transcript the model reads. Passed back to save_generated, it has the answers
  // checked against that revision even if another has become current.
  request.set("revision_id", format_uuid(*revision_id));
  request.set("system_prompt", std::move(system_prompt));
  return request;
}

JsonResult prepare_notes_command(NotebookStore& store, std::string_view id, std::optional<std::uint64_t> chunk_bytes,
                                 std::optional<settings::NotesModel> notes_model) {
  ZV_TRY_ASSIGN(Value request, prepare_notes(store, id, chunk_bytes));
  // Replaces this one member; local_system_prompt keeps the form prepare_notes gave it. Without a
  // chosen model the comparison is false and the request stays as built.
  if (notes_model == settings::NotesModel::Qwen) request.set("system_prompt", notes_instructions());
  return request;
}

JsonResult save_generated(NotebookStore& store, std::string_view id, std::string_view revision_id,
                          const std::vector<std::string>& drafts, const std::string& model_id, std::int64_t now_ms,
                          const std::optional<JobFacts>& job) {
  ZV_TRY_ASSIGN(NotebookNote note, recordings::get_note(store, id));
  if (transcription_jobs::is_recording_busy(note.capture)) {
    return engine_failure(EngineError::Conflict, "recording in progress");
  }
  const std::optional<note_record::Uuid> revision = core::domain::parse_uuid(revision_id);
  if (!revision) return engine_failure(EngineError::InvalidIdentifier, "not a UUID");
  // Looks up the revision the caller names, which need not be the current one.
  const TranscriptBundle* bundle = find_bundle(note, *revision);
  if (bundle == nullptr) return engine_failure(EngineError::InvalidEvidence, "no such transcript revision");
  std::set<std::string> known_ids;
  for (const TranscriptSegment& segment : bundle->segments) known_ids.insert(format_uuid(segment.id));

  std::optional<note_record::DraftNotes> merged;
  for (const std::string& text : drafts) {
    // Measured before parsing, so an oversized answer is never parsed.
    if (text.size() > store.config.max_object_bytes) {
      return engine_failure(EngineError::ObjectTooLarge, "model answer too large");
    }
    auto read = note_record::parse_draft_notes(text);
    if (!read) return engine_failure(EngineError::InvalidModelOutput, "answer is not draft notes");
    note_record::DraftNotes answer = std::move(*read);
    // Each answer is checked before it is merged, and the note is still untouched here. If the
    // third of three answers fails, the two good ones are dropped with it.
    ZV_TRY(generation_jobs::validate_generated_notes(answer, known_ids));
    if (!merged) {
      merged = std::move(answer);
      continue;
    }
    append_draft_items(*merged, std::move(answer));
  }
  if (!merged) return engine_failure(EngineError::InvalidModelOutput, "no model answer");
  // Runs once after the last merge, so it works on the items of all the answers together.
  normalize_draft_notes(*merged);

  note_record::Generation generation;
  ZV_TRY_ASSIGN(generation.id, documents::new_uuid());
  generation.transcript_revision_id = *revision;
  generation.created_at_unix_ms = now_ms;
  generation.model_id = model_id;
  generation.draft = std::move(*merged);
  if (job) {
    generation.checkpoint_job = job->job_id;
    generation.completed_chunks = job->completed_chunks;
    generation.total_chunks = job->total_chunks;
  }
  note.generations.push_back(std::move(generation));
  // The idle state and the cleared error go out in the same save as the new generation.
  note.processing = note_record::ProcessingState::Idle;
  note.last_error_code.reset();
  // The note read before the answer was added, so a note that would not
  // read back is the answer's doing: nothing is stored.
  auto saved = recordings::save_note(store, note, /*record_task_import=*/true, /*queue_automation_events=*/true);
  if (!saved && saved.error() == EngineError::Json) {
    return engine_failure(EngineError::InvalidModelOutput, "answer nests too deep to store");
  }
  // Any other save error is passed on under its own code; only the Json one is renamed above.
  ZV_TRY(std::move(saved));
  return note_record::note_to_value(note);
}

JsonResult edit_note(NotebookStore& store, std::string_view id, std::uint64_t expected_version,
                     const std::string& title, const std::string& body, std::int64_t now_ms) {
  ZV_TRY_ASSIGN(NotebookNote note, recordings::get_note(store, id));
  // Keeps an edit from overwriting changes its author has not seen: with an expected version of 7
  // and a stored version of 8, nothing is written.
  if (note.version != expected_version) return engine_failure(EngineError::Conflict, "note changed meanwhile");
  note_record::UserNoteRevision revision;
  ZV_TRY_ASSIGN(revision.id, documents::new_uuid());
  revision.recording_id = note.capture.recording_id;
  // Must come before the push below, after which back() would be the new revision itself. The
  // first edit has no parent.
  if (!note.edits.empty()) revision.parent_revision_id = note.edits.back().id;
  revision.created_at_unix_ms = now_ms;
  revision.title = title;
  revision.body_markdown = body;
  note.edits.push_back(std::move(revision));
  note.title = title;
  ZV_TRY(recordings::save_note(store, note, /*record_task_import=*/false, /*queue_automation_events=*/false));
  return note_record::note_to_value(note);
}

JsonResult export_markdown(NotebookStore& store, std::string_view id) {
  // Comes first, so that a forbidden export does not even read the note.
  ZV_TRY(exports::require_export_allowed(store));
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  ZV_TRY_ASSIGN(const NotebookNote note, recordings::get_note(store, id));
  std::string text = "# " + note.title + "\n\n";
  if (!note.edits.empty()) text += "## Your notes\n\n" + note.edits.back().body_markdown + "\n\n";

  if (!note.generations.empty()) {
    const note_record::Generation& generation = note.generations.back();
    // Citations are resolved in the revision the generation was made from, as the current one may
    // have other segments.
    const TranscriptBundle* bundle = find_bundle(note, generation.transcript_revision_id);
    if (bundle == nullptr) return engine_failure(EngineError::InvalidEvidence, "generated from a missing revision");
    std::unordered_map<std::string, std::uint64_t> starts;
    for (const TranscriptSegment& segment : bundle->segments) starts.emplace(format_uuid(segment.id), segment.start_ms);
    // Evidence of two segments starting at 65,000 and 3,723,000 ms becomes "[01:05] [62:03]".
    // Empty evidence gives an empty string, while an unknown id fails the whole export rather than
    // leaving a claim without its source.
    const auto citations = [&](const std::vector<std::string>& evidence) -> EngineResult<std::string> {
      std::string cited;
      for (const std::string& entry : evidence) {
        const auto found = starts.find(entry);
        if (found == starts.end()) return engine_failure(EngineError::InvalidEvidence, "citation without segment");
        if (!cited.empty()) cited += ' ';
        cited += '[';
        cited += minutes_seconds(found->second);
        cited += ']';
      }
      return cited;
    };
    const auto item_lines = [&](const std::vector<note_record::CitedText>& items) -> EngineResult<void> {
      for (const note_record::CitedText& item : items) {
        ZV_TRY_ASSIGN(const std::string cited, citations(item.evidence));
        text += "- " + item.text + " " + cited + "\n";
      }
      return {};
    };
    const note_record::DraftNotes& draft = generation.draft;
    text += "## Generated notes\n\n";
    // These items are written as they are, without citations.
    for (const note_record::CitedText& item : draft.unstructured) {
      text += "### Unstructured draft\n\n" + item.text + "\n\n";
    }
    // The summary has no heading of its own and follows directly under the generated notes. The
    // headings after it are written even when their lists are empty.
    ZV_TRY(item_lines(draft.summary));
    text += "\n## Decisions\n\n";
    ZV_TRY(item_lines(draft.decisions));
    text += "\n## Actions\n\n";
    for (const note_record::DraftAction& action : draft.actions) {
      ZV_TRY_ASSIGN(const std::string cited, citations(action.evidence));
      // A task with neither owner nor date reads "owner: unassigned; date: unspecified" ahead of
      // its citations.
      text += "- [ ] " + action.task + " \u2014 owner: " + action.owner.value_or("unassigned") +
              "; date: " + action.due_date.value_or("unspecified") + " " + cited + "\n";
    }
    text += "\n## Open questions\n\n";
    ZV_TRY(item_lines(draft.questions));
  }

  // Prints the current revision, so after a newer transcript the times here may differ from those
  // cited above.
  if (const std::optional<note_record::Uuid> current = transcription_jobs::current_revision(note)) {
    const TranscriptBundle* bundle = find_bundle(note, *current);
    text += "\n## Transcript\n\n";
    for (const TranscriptSegment& segment : bundle->segments) {
      ZV_TRY(gate.check());
      text += "[" + minutes_seconds(segment.start_ms) + "] " + segment.text + "\n\n";
    }
  }
  Value answer = Value::object();
  answer.set("text", std::move(text));
  return answer;
}

}  // namespace zelvan::notes
