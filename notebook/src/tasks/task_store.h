// The notebook's tasks: one sealed record per row of "tasks", the pending
// imports of generated actions, and the batch save that writes tasks and
// drops the import that produced them in one transaction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "tasks/task_record.h"

namespace zelvan::tasks {

using core::domain::Uuid;
using core::tasks::TaskRecord;

// A new random version-4 id; RandomUnavailable without random bytes.
EngineResult<Uuid> new_record_id();

// Creates the task tables, and adds the "explicit" flag to a document
// import table made before it existed. Run at every store open.
EngineResult<void> ensure_tables(NotebookStore& store);

// Seals a record's text for `associated_data`; the text is wiped either way.
EngineResult<std::vector<std::uint8_t>> seal_text(const vault::Vault& vault, const std::string& associated_data,
                                                  std::string text);

// The bytes of the payload column: the gate checked, the limits met (else
// InvalidConfig), the record written and sealed for its id.
EngineResult<std::vector<std::uint8_t>> seal_task(const vault::Vault& vault, const TaskRecord& task,
                                                  const CaptureGate& gate);

// Opens a row's payload; the record must name the row's id and document.
// The record is decoded once while the row holds the same payload
// (`NotebookStore::kept_tasks`).
EngineResult<TaskRecord> open_task(NotebookStore& store, std::string_view id_text,
                                   std::span<const std::uint8_t> payload,
                                   std::optional<std::string_view> row_document_id);
// The same record shared with the kept ones, for a scan over every row that
// keeps few of them.
EngineResult<std::shared_ptr<const TaskRecord>> share_task(NotebookStore& store, std::string_view id_text,
                                                           std::span<const std::uint8_t> payload,
                                                           std::optional<std::string_view> row_document_id);
// After a read of every task row: drops the kept records of the rows it did
// not see.
void forget_unlisted_tasks(NotebookStore& store);

// The task of a stepped row of (id, document_id, payload), shared with the
// kept ones, or null for a row that does not open (a payload that is not a
// BLOB included); failing to read the id or the document is the row's
// storage failure.
EngineResult<std::shared_ptr<const TaskRecord>> share_task_row(NotebookStore& store, const sql::Row& row);
// NotFound when no row holds the id.
EngineResult<TaskRecord> load_task(NotebookStore& store, const Uuid& id);

struct TaskList {
  std::vector<TaskRecord> tasks;  // in board order
  std::uint64_t unreadable = 0;   // rows that did not open, left as they are
};
// The tasks of one document, or of the whole notebook. Stops with
// CapturePriority when the capture counter moves.
EngineResult<TaskList> list_tasks(NotebookStore& store, const std::optional<Uuid>& document_id);
// The same tasks shared with the kept records, not copied: for a caller that
// reads a few fields of many tasks. With `wanted`, only those it takes (the
// rows that do not open are all counted).
struct SharedTaskList {
  std::vector<std::shared_ptr<const TaskRecord>> tasks;  // in board order
  std::uint64_t unreadable = 0;
};
EngineResult<SharedTaskList> share_tasks(NotebookStore& store, const std::optional<Uuid>& document_id,
                                         const std::function<bool(const TaskRecord&)>& wanted = {});

// Board order: position, then creation time, then the id's bytes.
bool board_order(const TaskRecord& a, const TaskRecord& b);

// Places `moved` on a board list before the sibling `before_id`, or after
// the last sibling: `siblings` are the list without `moved`, in board order.
// It takes the position between its new neighbours, or, without room, the
// siblings and `moved` are numbered anew (a gate check before each).
// Answers what is to be written, each stamped with `now_ms`: `moved` alone,
// or it and every sibling whose position changed. A `before_id` that is not
// a sibling is Conflict; a number beyond the 64-bit range ObjectTooLarge.
template <class Item>
EngineResult<std::vector<Item>> place_on_board(std::vector<Item> siblings, Item moved,
                                               const std::optional<Uuid>& before_id, std::int64_t now_ms,
                                               const CaptureGate& gate) {
  std::size_t slot = siblings.size();
  if (before_id) {
    const auto found =
        std::find_if(siblings.begin(), siblings.end(), [&](const Item& item) { return item.id == *before_id; });
    if (found == siblings.end()) return engine_failure(EngineError::Conflict, "no such sibling");
    slot = static_cast<std::size_t>(found - siblings.begin());
  }
  const auto previous = slot > 0 ? std::optional(siblings[slot - 1].position) : std::nullopt;
  const auto next = slot < siblings.size() ? std::optional(siblings[slot].position) : std::nullopt;
  moved.updated_at_unix_ms = now_ms;
  if (const auto position = core::tasks::position_between(previous, next)) {
    moved.position = *position;
    return std::vector<Item>{std::move(moved)};
  }
  const Uuid moved_id = moved.id;
  siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(slot), std::move(moved));
  std::vector<Item> changed;
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    ZV_TRY(gate.check());
    const auto position = core::tasks::renumbered_position(i);
    if (!position) return engine_failure(EngineError::ObjectTooLarge);
    Item& item = siblings[i];
    if (item.id != moved_id && item.position == *position) continue;
    item.position = *position;
    item.updated_at_unix_ms = now_ms;
    changed.push_back(std::move(item));
  }
  return changed;
}

// The import row that a save removes with the tasks it produced.
struct ImportMarker {
  enum class Table : std::uint8_t { NoteImports, DocumentImports };
  Table table = Table::NoteImports;
  Uuid generation_id{};
};

// Seals every task first (nothing is written when one fails), then writes
// them and deletes the marked import row in one savepoint, checking the
// gate before each row and before committing. A stored row keeps its
// document id; only its payload is replaced.
EngineResult<void> save_tasks(NotebookStore& store, std::span<const TaskRecord> tasks,
                              const std::optional<ImportMarker>& marker, const CaptureGate& gate);

}  // namespace zelvan::tasks
