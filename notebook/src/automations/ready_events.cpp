/*
 * Turns finished transcripts and generated outputs into sealed ready events and queues them for
 * the automations. For recordings, recording_events only gathers the events and queue_note_events
 * queues them; for documents, queue_output_in_force finds the current generation and passes it to
 * queue_document_output_event. Events are collected in a vector first and queued in one call, so a
 * failure while sealing queues none of them. Having nothing to announce counts as success.
 */
#include "automations/ready_events.h"

#include "document_generation/document_generation.h"
#include "document_generation/output_choice.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "tasks/task_import.h"
#include "transcription_jobs/transcript_revision.h"

namespace zelvan::automations {
namespace {

using note_record::ProcessingState;

bool processing_idle(const note_record::NotebookNote& note) { return note.processing == ProcessingState::Idle; }

EngineResult<void> add_event(NotebookStore& store, std::vector<SealedEvent>& out, ReadyEvent event) {
  ZV_TRY_ASSIGN(SealedEvent sealed, seal_event(store, event));
  out.push_back(std::move(sealed));
  return {};
}

}  // namespace

// A generation without a chunk total counts as finished. With a total, 3 of 3 is finished, 2 of 3
// is not, and 0 of 0 is not either.
bool generation_finished(const note_record::Generation& generation) {
  if (!generation.total_chunks) return true;
  return *generation.total_chunks != 0 && generation.completed_chunks == generation.total_chunks;
}

// Fails with a conflict while the recording is being processed, so callers that treat this as
// normal must check first. A recording that belongs to no document yields an empty list.
EngineResult<std::vector<SealedEvent>> recording_events(NotebookStore& store, const note_record::NotebookNote& note) {
  if (!processing_idle(note)) return engine_failure(EngineError::Conflict, "recording is being processed");
  const Uuid& recording = note.capture.recording_id;
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::string>(
                                    store.db, sql::Sql("SELECT document_id FROM document_recordings WHERE recording_id=?1"),
                                    {core::domain::format_uuid(recording)})));
  std::vector<SealedEvent> events;
  if (!row) return events;
  const auto document = core::domain::parse_uuid(std::get<0>(*row));
  if (!document) return engine_failure(EngineError::InvalidIdentifier, "document id of a recording");

  // The id comes from the trigger and the revision, not from the time, so the same revision gives
  // the same inputs on every call, and two triggers for one generation still differ.
  const auto event_of = [&](Trigger trigger, const Uuid& revision, std::int64_t created) {
    return ReadyEvent{event_id_of(trigger, revision), trigger, *document, recording, revision, created};
  };
  if (const auto current = transcription_jobs::current_revision(note)) {
    for (const note_record::TranscriptBundle& bundle : note.transcripts) {
      if (bundle.revision.id != *current) continue;
      ZV_TRY(add_event(store, events, event_of(Trigger::TranscriptReady, *current, bundle.revision.created_at_unix_ms)));
      break;
    }
  }
  // Only the last generation counts: while it is unfinished, an older finished one is not
  // announced in its place.
  if (!note.generations.empty() && generation_finished(note.generations.back())) {
    const note_record::Generation& newest = note.generations.back();
    ZV_TRY(add_event(store, events, event_of(Trigger::SummaryReady, newest.id, newest.created_at_unix_ms)));
    if (!newest.draft.actions.empty()) {
      ZV_TRY(add_event(store, events, event_of(Trigger::ActionItemsReady, newest.id, newest.created_at_unix_ms)));
    }
  }
  return events;
}

// A note that no longer exists has nothing to announce and is no error; other load failures are
// passed on.
EngineResult<void> queue_note_events(NotebookStore& store, const Uuid& note_id) {
  auto note = recordings::load_note(store, core::domain::format_uuid(note_id));
  if (!note) {
    if (note.error() == EngineError::NotFound) return {};
    return core::fail(std::move(note).error());
  }
  // Checked here because recording_events would report a busy recording as a conflict, whereas
  // this caller just queues nothing.
  if (!processing_idle(*note)) return {};
  ZV_TRY_ASSIGN(const std::vector<SealedEvent> events, recording_events(store, *note));
  return queue_event(store, events);
}

EngineResult<void> queue_document_output_event(NotebookStore& store, const Uuid& generation_id) {
  ZV_TRY_ASSIGN(const document_generation::DocumentGeneration generation,
                document_generation::load_generation(store, generation_id));
  const auto choice = output_edits::load_output_choice(store, generation.document_id);
  if (!choice) return {};
  const bool pinned = *choice && (*choice)->revision_id.has_value();
  // A pinned output silences the others: with A pinned, finishing B queues nothing. Without a pin,
  // the next check leaves out user revisions, so these are announced only when pinned.
  if (pinned && *(*choice)->revision_id != generation.id) return {};
  if (!pinned && document_generation::is_user_revision(generation)) return {};

  // Runs before the completeness check, so it also sees a generation whose chunks are still being
  // worked on.
  ZV_TRY(tasks::mark_document_import(store, generation, false));
  if (generation.total_chunks == 0 || generation.completed_chunks != generation.total_chunks) return {};

  std::vector<SealedEvent> events;
  const auto event_of = [&](Trigger trigger) {
    return ReadyEvent{event_id_of(trigger, generation.id), trigger, generation.document_id,
                      std::nullopt, generation.id, generation.created_at_unix_ms};
  };
  ZV_TRY(add_event(store, events, event_of(Trigger::SummaryReady)));
  // Both events carry the same generation as their revision; the second is added only when the
  // draft holds actions.
  if (!generation.draft.actions.empty()) ZV_TRY(add_event(store, events, event_of(Trigger::ActionItemsReady)));
  return queue_event(store, events);
}

EngineResult<void> queue_output_in_force(NotebookStore& store, const Uuid& document_id) {
  auto in_force = document_generation::current_generation(store, document_id);
  if (!in_force) {
    // A pin naming an output that is gone leaves nothing in force.
    if (in_force.error() == EngineError::NotFound) return {};
    return core::fail(std::move(in_force).error());
  }
  // A successful lookup can still find no generation, which leaves nothing to queue.
  if (!*in_force) return {};
  return queue_document_output_event(store, (*in_force)->id);
}

}  // namespace zelvan::automations
