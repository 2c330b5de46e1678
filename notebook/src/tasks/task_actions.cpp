/*
 * Carries out task commands on the notebook store: run_command picks the handler by the command's
 * type and returns its JSON answer. A handler that changes a task loads a copy, checks and alters
 * it, and saves last, so a failure on the way leaves the stored task as it was. Creating, editing
 * and archiving write one task through save_one; move_task can write several siblings in one save,
 * under a gate it takes before its first read. Source lookup turns the task into a temporary mind
 * map node and leaves the search to the mind map's resolver.
 */
#include "tasks/task_actions.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "common/overloaded.h"
#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "mind_maps/map_import.h"
#include "mind_maps/map_sources.h"
#include "recordings/notes.h"
#include "tasks/task_columns.h"
#include "tasks/task_import.h"
#include "tasks/task_query.h"
#include "tasks/task_store.h"
#include "text/unicode.h"

namespace zelvan::tasks {
namespace {

using core::domain::format_uuid;
using core::json::Value;
using core::tasks::TaskColumn;
namespace action = task_action;

// A task's change is written alone, with a gate noted just before.
EngineResult<void> save_one(NotebookStore& store, const TaskRecord& task) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  return save_tasks(store, std::span(&task, 1), std::nullopt, gate);
}

JsonResult record_answer(EngineResult<TaskRecord> task) {
  if (!task) return core::fail(std::move(task).error());
  return core::tasks::task_to_value(*task);
}

// The target column among the listed ones: NotFound when missing,
// Conflict when archived.
EngineResult<const TaskColumn*> usable_column(std::span<const TaskColumn> columns, const Uuid& id) {
  // The pointer leads into the caller's list, so that list has to outlive it; both callers keep
  // theirs in a local until they return.
  const TaskColumn* column = core::tasks::find_column(columns, id);
  if (column == nullptr) return engine_failure(EngineError::NotFound);
  if (column->archived) return engine_failure(EngineError::Conflict, "archived column");
  return column;
}

// Puts the task into the column: its status, and its column unless the
// column is a built-in one.
void enter_column(TaskRecord& task, const TaskColumn& column) {
  task.status = column.status;
  task.column_id = core::tasks::is_default_column(column.id) ? std::nullopt : std::optional(column.id);
}

template <class T>
EngineResult<void> apply_change(T& field, const std::optional<FieldChange<T>>& change) {
  // A change carries the value its sender last saw. With before "A" and value "B", a stored "A"
  // becomes "B", a stored "B" passes as already done, and a stored "C" is a conflict. No change
  // leaves the field alone.
  if (!change) return {};
  if (field != change->before && field != change->value) {
    return engine_failure(EngineError::Conflict, "field changed meanwhile");
  }
  field = change->value;
  return {};
}

// Serves both ways, as the flag is taken from the command. The change time is set even when the
// flag already had that value.
EngineResult<TaskRecord> archive_task(NotebookStore& store, const action::Archive& archive) {
  ZV_TRY_ASSIGN(TaskRecord task, load_task(store, archive.id));
  task.archived = archive.archived;
  task.updated_at_unix_ms = archive.now_ms;
  ZV_TRY(save_one(store, task));
  return task;
}

// The one action item of a generated output that a task was imported from:
// its trimmed text, its owner and its cited ids as the task's source has
// them. None when no item or more than one fits.
const note_record::DraftAction* imported_action(std::span<const note_record::DraftAction> actions,
                                                const std::string& title, const std::optional<std::string>& owner,
                                                const std::vector<std::string>& cited) {
  const note_record::DraftAction* found = nullptr;
  for (const note_record::DraftAction& action : actions) {
    // The cited ids must agree in number and order, not just as a set.
    if (core::text::trim_white_space(action.task) != title || action.owner != owner || action.evidence != cited) {
      continue;
    }
    // With two fitting items there is no telling which one the task came from, so neither is used
    // and no hashes are filled in. Two items with the same text, owner and evidence end here.
    if (found != nullptr) return nullptr;
    found = &action;
  }
  return found;
}

// Copies the item's chunk hashes into a source's members that have none.
void complete_chunk_hashes(core::tasks::Extra& extra, const note_record::DraftAction* action) {
  // Hashes the source already has win over those of the item.
  if (action == nullptr || extra.contains("source_chunk_hashes")) return;
  for (const core::json::Member& member : action->other_members) {
    if (member.name == "source_chunk_hashes") extra[member.name] = member.value;
  }
}

// The task as a topic of its document's map that is never stored, carrying
// the task's source with the chunk hashes of the item it came from.
EngineResult<core::mindmap::MapNode> source_node(NotebookStore& store, const TaskRecord& task) {
  // The task must have a document_id, as it is dereferenced here; task_sources checks that first.
  ZV_TRY_ASSIGN(core::mindmap::MapNode node, mindmap::new_node(*task.document_id, std::nullopt, task.title, 0, 0));
  if (task.document_source) {
    // Works on a copy, so the hashes filled in below reach the node but not the task.
    core::tasks::TaskOutputSource source = *task.document_source;
    if (!source.extra.contains("source_chunk_hashes")) {
      auto output = document_generation::load_document_output(store, *task.document_id, source.generation_id);
      // An output that no longer exists is no failure: the node then goes on without hashes. Any
      // other error ends the lookup. The recording branch below treats a missing note the same
      // way.
      if (!output && output.error().variant != EngineError::NotFound) return core::fail(std::move(output).error());
      if (output && *output) {
        complete_chunk_hashes(source.extra, imported_action((*output)->draft.actions, source.original_title,
                                                            source.original_owner, source.input_ids));
      }
    }
    node.document_source =
        core::mindmap::MapOutputSource{source.generation_id, source.input_ids, {}, std::move(source.extra)};
  } else if (task.source) {
    core::tasks::TaskSource source = *task.source;
    if (!source.extra.contains("source_chunk_hashes")) {
      auto note = recordings::load_note(store, format_uuid(source.recording_id));
      if (!note && note.error().variant != EngineError::NotFound) return core::fail(std::move(note).error());
      if (note) {
        for (const note_record::Generation& generation : note->generations) {
          if (generation.id != source.generation_id ||
              generation.transcript_revision_id != source.transcript_revision_id) {
            continue;
          }
          complete_chunk_hashes(source.extra, imported_action(generation.draft.actions, source.original_title,
                                                              source.original_owner, source.segment_ids));
          // The generation's id and transcript revision both matched, so the search ends here even
          // when no item in it fitted.
          break;
        }
      }
    }
    node.source = core::mindmap::MapSource{source.recording_id, source.generation_id, source.transcript_revision_id,
                                           source.segment_ids, {}, std::move(source.extra)};
  }
  return node;
}

// The passages a task's source names, found by the mind map's resolver as
// for a topic: {"attribution": {"status"}, "document_id", "items"}. A task
// made by hand has none.
JsonResult task_sources(NotebookStore& store, const Uuid& id) {
  ZV_TRY_ASSIGN(const TaskRecord task, load_task(store, id));
  if (!task.document_id) return engine_failure(EngineError::NotFound);
  // Loaded only for its failure: without the document the command stops here, before any source is
  // looked up.
  ZV_TRY(documents::load_document(store, *task.document_id));
  ZV_TRY_ASSIGN(const core::mindmap::MapNode node, source_node(store, task));
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  mindmap::RecordingCache cache;
  ZV_TRY_ASSIGN(mindmap::NodeSources found, mindmap::resolve_node_sources(store, node, gate, nullptr, cache));
  return Value(core::json::Object{
      {"attribution", Value(core::json::Object{{"status", Value(std::move(found.status))}})},
      {"document_id", Value(format_uuid(*task.document_id))},
      {"items", Value(core::json::Array(std::make_move_iterator(found.items.begin()),
                                        std::make_move_iterator(found.items.end())))}});
}

// A sibling's place on the board, as `place_on_board` moves it; `task` is
// the stored sibling, none for the task being moved.
struct BoardSlot {
  Uuid id{};
  std::int64_t position = 0;
  // move_task passes 0 for the siblings; the time it saves is the one in the slots that
  // place_on_board returns.
  std::int64_t updated_at_unix_ms = 0;
  // Borrowed from move_task's sibling list, which must live until the changed tasks have been
  // copied.
  const TaskRecord* task = nullptr;
};

}  // namespace

EngineResult<TaskRecord> create_task(NotebookStore& store, const action::Create& create) {
  if (create.document_id) ZV_TRY(documents::load_document(store, *create.document_id));
  const Uuid target = create.column_id.value_or(core::tasks::default_column_id(core::tasks::TaskStatus::Todo));
  ZV_TRY_ASSIGN(const task_columns::ColumnList columns, task_columns::list_columns(store));
  ZV_TRY_ASSIGN(const TaskColumn* column, usable_column(columns.columns, target));

  ZV_TRY_ASSIGN(const TaskList tasks, list_tasks(store, std::nullopt));
  // The new task goes after the highest position of all listed tasks, not just those in its
  // column. Positions 10 and 40 give 40 plus kPositionStep; an empty list gives kPositionStep
  // itself.
  std::int64_t last = 0;
  for (const TaskRecord& task : tasks.tasks) last = std::max(last, task.position);
  TaskRecord task;
  // Signed overflow is undefined in C++, so the addition is checked, and a position that does not
  // fit ends the command before anything is saved.
  if (__builtin_add_overflow(last, core::tasks::kPositionStep, &task.position)) {
    return engine_failure(EngineError::ObjectTooLarge);
  }
  ZV_TRY_ASSIGN(task.id, new_record_id());
  task.document_id = create.document_id;
  task.title = std::string(core::text::trim_white_space(create.title));
  task.owner = create.owner;
  task.due_date = create.due_date;
  enter_column(task, *column);
  task.created_at_unix_ms = create.now_ms;
  task.updated_at_unix_ms = create.now_ms;
  ZV_TRY(save_one(store, task));
  return task;
}

EngineResult<TaskRecord> apply_patch(NotebookStore& store, const Uuid& id, const TaskPatch& patch,
                                     std::int64_t now_ms) {
  ZV_TRY_ASSIGN(TaskRecord task, load_task(store, id));
  const core::tasks::TaskStatus former = task.status;
  ZV_TRY(apply_change(task.status, patch.status));
  // A column belongs to one status, so a new status sends the task to that status's built-in
  // column. A patch that sets the status it already has keeps the task in its own column.
  if (task.status != former) task.column_id.reset();
  // The changes so far are in the copy only: if the status fits but the title conflicts, neither
  // is saved.
  ZV_TRY(apply_change(task.title, patch.title));
  ZV_TRY(apply_change(task.owner, patch.owner));
  ZV_TRY(apply_change(task.due_date, patch.due_date));
  task.updated_at_unix_ms = now_ms;
  ZV_TRY(save_one(store, task));
  return task;
}

JsonResult move_task(NotebookStore& store, const Uuid& task_id, const Uuid& column_id,
                     const std::optional<Uuid>& before_id, const std::optional<TaskLocation>& expected,
                     std::int64_t now_ms) {
  // Taken before the first read and passed on to the placing and the save, so one gate covers the
  // whole move.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  ZV_TRY_ASSIGN(TaskRecord task, load_task(store, task_id));
  if (task.archived) return engine_failure(EngineError::Conflict, "archived task");
  if (expected && *expected != core::tasks::location_of(task)) {
    return engine_failure(EngineError::Conflict, "task moved meanwhile");
  }
  ZV_TRY_ASSIGN(const task_columns::ColumnList columns, task_columns::list_columns(store));
  ZV_TRY_ASSIGN(const TaskColumn* column, usable_column(columns.columns, column_id));
  const auto answer = [&](const TaskRecord& moved) {
    Value out = Value::object();
    out.set("moved", format_uuid(moved.id));
    out.set("task", task_to_json(moved, columns.columns));
    return out;
  };
  // A task placed before itself stays where it is, with no write and no new change time. That
  // makes sense only in the column it already shows in, so another target column is a conflict.
  if (before_id == task.id) {
    if (core::tasks::task_column_id(task, columns.columns) != column->id) {
      return engine_failure(EngineError::Conflict, "task shows in another column");
    }
    return answer(task);
  }

  // Siblings are matched by the column they show in, not by their stored column_id, which is empty
  // for tasks in a built-in column. The moved task is left out because it enters as a slot of its
  // own.
  ZV_TRY_ASSIGN(const SharedTaskList siblings, share_tasks(store, std::nullopt, [&](const TaskRecord& other) {
                  return other.id != task.id && !other.archived &&
                         core::tasks::task_column_id(other, columns.columns) == column->id;
                }));
  // The siblings are placed by their places alone; only those whose
  // position changes are copied to be written.
  std::vector<BoardSlot> slots;
  slots.reserve(siblings.tasks.size());
  for (const auto& sibling : siblings.tasks) slots.push_back({sibling->id, sibling->position, 0, sibling.get()});
  // Must come before the changed tasks are collected, since the copy made there has to carry the
  // new status and column.
  enter_column(task, *column);
  const BoardSlot entering{task.id, task.position, 0, nullptr};
  ZV_TRY_ASSIGN(const std::vector<BoardSlot> placed,
                place_on_board(std::move(slots), entering, before_id, now_ms, gate));
  std::vector<TaskRecord> changed;
  changed.reserve(placed.size());
  for (const BoardSlot& slot : placed) {
    // A slot without a stored task is the moved one, so its record comes from the local copy with
    // the new column.
    changed.push_back(slot.task ? *slot.task : task);
    changed.back().position = slot.position;
    changed.back().updated_at_unix_ms = slot.updated_at_unix_ms;
  }
  // The moved task and its shifted siblings go into one save, as their new positions only make
  // sense together.
  ZV_TRY(save_tasks(store, changed, std::nullopt, gate));
  // Relies on place_on_board giving back the moved task's slot even when its position stays the
  // same.
  const auto moved = std::find_if(changed.begin(), changed.end(), [&](const TaskRecord& t) { return t.id == task_id; });
  return answer(*moved);
}

JsonResult run_command(NotebookStore& store, const TaskCommand& command) {
  using core::tasks::default_column_id;
  // std::visit needs a handler for each command type, all with the same return type, so a new
  // command without one here does not compile.
  return std::visit(
      core::Overloaded{
          [&](const action::List& a) { return list_board(store, a.document_id); },
          [&](const TaskQuery& a) { return run_query(store, a); },
          [&](const action::Sources& a) { return task_sources(store, a.id); },
          [&](const action::Create& a) { return record_answer(create_task(store, a)); },
          [&](const action::Edit& a) { return record_answer(apply_patch(store, a.id, a.patch, a.now_ms)); },
          [&](const action::Move& a) {
            // The status stands for its built-in column. No expected place is passed, so this form
            // does not notice that the task was moved meanwhile.
            return move_task(store, a.id, default_column_id(a.status), a.before_id, std::nullopt, a.now_ms);
          },
          [&](const action::MoveToColumn& a) {
            return move_task(store, a.id, a.column_id, a.before_id, a.expected, a.now_ms);
          },
          [&](const action::Archive& a) { return record_answer(archive_task(store, a)); },
          [&](const action::ProcessNext&) { return process_next(store); },
          [&](const action::ImportOutput& a) { return import_output(store, a.document_id, a.generation_id); },
          [&](const action::ImportActions& a) { return import_actions(store, a.document_id); },
      },
      command.action);
}

}  // namespace zelvan::tasks
