// The handler of op "tasks": a user's own changes to tasks (create, edit,
// move, archive) and the board's readings (list, query). A user's change
// makes counter gate checks only, so it goes through while a recording
// holds priority and stops only when the priority changes meanwhile.
#pragma once

#include <cstdint>
#include <optional>

#include "base/engine_error.h"
#include "store/notebook_store.h"
#include "tasks/task_command.h"
#include "tasks/task_record.h"

namespace zelvan::tasks {

using core::tasks::TaskRecord;

JsonResult run_command(NotebookStore& store, const TaskCommand& command);

// A new task after every stored one, in the column given or the built-in
// "To do" column.
EngineResult<TaskRecord> create_task(NotebookStore& store, const task_action::Create& create);

// Each field of the patch changes when the stored value is the one the
// editor saw or already the one it wants; any other value is Conflict and
// nothing is stored. A changed status clears the task's column.
EngineResult<TaskRecord> apply_patch(NotebookStore& store, const Uuid& id, const TaskPatch& patch,
                                     std::int64_t now_ms);

// Puts the task into the column before `before_id` (or at its end), with
// the column's status: {"moved": id, "task": the task view}.
JsonResult move_task(NotebookStore& store, const Uuid& task_id, const Uuid& column_id,
                     const std::optional<Uuid>& before_id, const std::optional<TaskLocation>& expected,
                     std::int64_t now_ms);

}  // namespace zelvan::tasks
