// Generated action items become tasks through two queues: a note save
// queues the newest generation's actions (task_imports, sealed per row), and
// a document output in force or a user's request queues a document
// generation (document_task_imports). "process_next" drains them one entry
// per call; the import matches each action against the tasks earlier
// imports made, so an action reaches the board once and a task the user
// changed is never overwritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "document_generation/document_generation.h"
#include "note_record/note_record.h"
#include "store/notebook_store.h"

namespace zelvan::tasks {

using core::domain::Uuid;

// The queued actions of one generation. A note import names its recording
// and the transcript revision the notes came from; a document import names
// neither.
struct PendingActions {
  std::optional<Uuid> recording_id;
  Uuid generation_id{};
  std::optional<Uuid> transcript_revision_id;
  std::int64_t created_at_unix_ms = 0;
  std::vector<note_record::DraftAction> actions;
  bool operator==(const PendingActions&) const = default;
};

// One object followed by white space only, at most 128 levels deep; keys it
// does not name are passed over, a key given twice fails.
core::json::Decoded<PendingActions> read_pending_actions(std::string_view text);
// All five keys in order; none as null.
std::string pending_actions_to_text(const PendingActions& pending);

// A task_imports row: the generation id and the sealed record.
struct QueuedImport {
  Uuid generation_id{};
  std::vector<std::uint8_t> payload;
};
// Builds and seals the record of `generation` (the recording's newest) for
// its row.
EngineResult<QueuedImport> record_task_import(NotebookStore& store, const Uuid& recording_id,
                                              const note_record::Generation& generation);
// Inserts the row, inside the caller's transaction when there is one; a row
// already waiting for that generation stays as it is.
EngineResult<void> queue_note_import(NotebookStore& store, const Uuid& recording_id, const QueuedImport& row);

// Turns the actions into tasks of `document_id` and removes the queue row of
// the import in the same transaction; answers how many tasks it created.
// Nothing is written on any failure.
EngineResult<std::uint64_t> import_pending_actions(NotebookStore& store, const Uuid& document_id,
                                                   const PendingActions& pending);

// Queues a document generation with action items; an explicit mark makes
// its entry explicit for good.
EngineResult<void> mark_document_import(NotebookStore& store, const document_generation::DocumentGeneration& generation,
                                        bool explicit_request);

// One entry of the note queue, or else of the document queue.
JsonResult process_next(NotebookStore& store);
JsonResult process_next_document_import(NotebookStore& store);
// Queues the named output, or the output in force, at the user's request.
JsonResult import_output(NotebookStore& store, const Uuid& document_id, const std::optional<Uuid>& generation_id);
// Queues the document's output in force, or else the newest generation of
// each of its recordings.
JsonResult import_actions(NotebookStore& store, const Uuid& document_id);

}  // namespace zelvan::tasks
