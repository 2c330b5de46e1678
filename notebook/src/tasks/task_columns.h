// The board's columns in the notebook: stored columns sealed one per row,
// the built-in ones standing in until first changed, and the JSON forms the
// commands answer with.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "store/notebook_store.h"
#include "tasks/task_column.h"
#include "tasks/task_command.h"

namespace zelvan::task_columns {

using core::domain::Uuid;
using core::tasks::TaskColumn;
using core::tasks::TaskRecord;

struct ColumnList {
  std::vector<TaskColumn> columns;  // built-ins included, in board order
  std::uint64_t unreadable = 0;     // rows passed over
};
// Stops with CapturePriority when the capture counter moves.
EngineResult<ColumnList> list_columns(NotebookStore& store);

// The stored column, else the built-in one of that id, else NotFound.
EngineResult<TaskColumn> load_column(NotebookStore& store, const Uuid& id);

// Checks the free space, then seals every column (InvalidConfig for one
// that breaks an invariant; nothing is written), then writes them in one
// savepoint, checking the gate before each column and before committing.
EngineResult<void> save_columns(NotebookStore& store, std::span<const TaskColumn> columns, const CaptureGate& gate);
// The column with "builtin".
core::json::Value column_to_json(const TaskColumn& column);
core::json::Value columns_to_json(std::span<const TaskColumn> columns);

// The handler of op "task_columns". Its gate makes counter checks only, so
// a user's change goes through while a recording holds priority.
JsonResult run_command(NotebookStore& store, const TaskColumnCommand& command);

}  // namespace zelvan::task_columns

namespace zelvan::tasks {
// The task with its "effective_column_id", "column_unavailable" and
// "location" on the board given.
core::json::Value task_to_json(const core::tasks::TaskRecord& task,
                               std::span<const core::tasks::TaskColumn> columns);
}  // namespace zelvan::tasks
