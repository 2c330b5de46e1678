// Board columns: the column record, the three built-in columns every
// notebook shares, the column list and the column a task shows in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/task_record.h"

namespace core::tasks {

struct TaskColumn {
  Uuid id{};
  std::string title;
  TaskStatus status = TaskStatus::Todo;
  std::int64_t position = 0;
  bool archived = false;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  Extra extra;
  bool operator==(const TaskColumn&) const = default;
};

// Every named member is required; any member given twice fails.
Decoded<TaskColumn> read_column(const Value& value);
Decoded<TaskColumn> read_column_text(std::string_view text);
Value column_record_to_value(const TaskColumn& column);
std::string column_to_text(const TaskColumn& column);

inline constexpr std::size_t kMaxColumnTitleBytes = 1024;

// The fixed id of the built-in column of a status: the same in every
// notebook and on every device.
Uuid default_column_id(TaskStatus status);
bool is_default_column(const Uuid& id);
// "To do", "In progress" and "Done" at 1024, 2048 and 3072.
std::vector<TaskColumn> default_columns();

// A title that is blank or over 1024 bytes, or a built-in column archived
// or of another status.
bool column_is_valid(const TaskColumn& column);

// The built-in columns, each replaced by a stored column of its id, then
// the other stored columns; ordered by position, then by id bytes.
std::vector<TaskColumn> column_list(std::vector<TaskColumn> stored);
const TaskColumn* find_column(std::span<const TaskColumn> columns, const Uuid& id);

// The task's own column when the list holds it, not archived and of the
// task's status; else the built-in column of its status.
Uuid task_column_id(const TaskRecord& task, std::span<const TaskColumn> columns);

std::string column_associated_data(const Uuid& id);

}  // namespace core::tasks
