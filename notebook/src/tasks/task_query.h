// The board's readings: a document's (or the notebook's) whole board, and
// the filtered, paged task search with its due-date rules and cursor.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "base/engine_error.h"
#include "store/notebook_store.h"
#include "tasks/task_command.h"
#include "tasks/task_record.h"

namespace zelvan::tasks {

// {"tasks", "columns", "unreadable", "unreadable_columns", "pending"}: every
// task of the document, or of the notebook, archived ones included, in
// board order. Counter gate checks only.
JsonResult list_board(NotebookStore& store, const std::optional<Uuid>& document_id);

// One page of the tasks that match, after the cursor, with the totals over
// every match. Full gate checks: it stops while a recording holds priority
// or a capture journal exists. Reads in one transaction.
JsonResult run_query(NotebookStore& store, const TaskQuery& query);

// The ids of the documents filed in the notebook folder, neither archived
// nor trashed: not_found / conflict for a missing / deleted folder, and a
// filed document that does not load fails it.
EngineResult<std::set<Uuid>> folder_document_ids(NotebookStore& store, const Uuid& notebook_id);

// Whether a task matches a checked query whose text and owner are already
// trimmed and lower-cased; `today` is a day of parse_date.
bool matches(const TaskQuery& query, const core::tasks::TaskRecord& task, std::optional<std::int64_t> today);

}  // namespace zelvan::tasks
