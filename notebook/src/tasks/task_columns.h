// The board's columns in the notebook: stored columns sealed one per row,
// the built-in ones standing in until first changed, and the JSON forms the
// commands answer with.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ffi/engine_error.h"
#include "store/notebook_store.h"
#include "tasks/task_column.h"

namespace zelvan::task_columns {

using core::domain::Uuid;
using core::tasks::TaskColumn;
using core::tasks::TaskRecord;

struct ColumnList {
  std::vector<TaskColumn> columns;  // built-ins included, in board order
  std::uint64_t unreadable = 0;     // rows passed over
};
EngineResult<ColumnList> list_columns(NotebookStore& store);

// The stored column, else the built-in one of that id, else NotFound.
EngineResult<TaskColumn> load_column(NotebookStore& store, const Uuid& id);

// InvalidConfig for a column that breaks an invariant; nothing is stored.
EngineResult<std::vector<std::uint8_t>> seal_column(NotebookStore& store, const TaskColumn& column);
EngineResult<void> save_column(NotebookStore& store, const TaskColumn& column);

// The column with "builtin".
core::json::Value column_to_json(const TaskColumn& column);
core::json::Value columns_to_json(std::span<const TaskColumn> columns);

}  // namespace zelvan::task_columns

namespace zelvan::tasks {
// The task with its "effective_column_id", "column_unavailable" and
// "location" on the board given.
core::json::Value task_to_json(const core::tasks::TaskRecord& task,
                               std::span<const core::tasks::TaskColumn> columns);
}  // namespace zelvan::tasks
