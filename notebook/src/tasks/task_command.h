// The commands of op "tasks" and op "task_columns": the action named by
// "action" (its name, or its number from 0) beside the action's own members,
// or an array of the action and every member in declared order (null for a
// member left out). A member given twice, a missing required member and a
// wrong kind refuse the command. Members that an action does not name are
// passed over in "tasks" (except by "query") and refused in "task_columns"
// (except by "list").
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/fields.h"
#include "json/value.h"
#include "tasks/task_record.h"

namespace zelvan::tasks {

using core::domain::Uuid;
using core::tasks::TaskLocation;
using core::tasks::TaskStatus;

inline constexpr std::string_view kTaskActionNames[] = {
    "list", "query", "sources", "create", "edit", "move", "move_to_column", "archive", "process_next",
    "import_output", "import_actions"};

// One field of a patch: the value the editor last saw and the one it wants.
template <class T>
struct FieldChange {
  T before{};
  T value{};
  bool operator==(const FieldChange&) const = default;
};

// Fields left out are not changed. An owner or due date of none is no
// owner or no due date.
struct TaskPatch {
  std::optional<FieldChange<TaskStatus>> status;
  std::optional<FieldChange<std::string>> title;
  std::optional<FieldChange<std::optional<std::string>>> owner;
  std::optional<FieldChange<std::optional<std::string>>> due_date;
  bool operator==(const TaskPatch&) const = default;
};

enum class DueFilter : std::uint8_t { Any, Overdue, Today, Next7Days, NoDate };
inline constexpr std::string_view kDueFilterNames[] = {"any", "overdue", "today", "next_7_days", "no_date"};

// The filter of a task query, as read; its limits are checked when it runs.
struct TaskQuery {
  std::optional<Uuid> document_id;
  std::optional<Uuid> notebook_id;
  std::string text;
  std::optional<TaskStatus> status;
  bool archived = false;
  std::optional<std::string> owner;
  bool unassigned = false;
  DueFilter due = DueFilter::Any;
  std::optional<std::string> today;
  std::optional<core::json::Value> after;  // read as a cursor when the query runs
  std::uint64_t limit = 50;
};

namespace task_action {

struct List { std::optional<Uuid> document_id; };
struct Sources { Uuid id{}; };
struct Create {
  std::optional<Uuid> document_id;
  std::optional<Uuid> column_id;
  std::string title;
  std::optional<std::string> owner;
  std::optional<std::string> due_date;
  std::int64_t now_ms = 0;
};
struct Edit {
  Uuid id{};
  TaskPatch patch;
  std::int64_t now_ms = 0;
};
struct Move {
  Uuid id{};
  TaskStatus status = TaskStatus::Todo;
  std::optional<Uuid> before_id;
  std::int64_t now_ms = 0;
};
struct MoveToColumn {
  Uuid id{};
  Uuid column_id{};
  TaskLocation expected;
  std::optional<Uuid> before_id;
  std::int64_t now_ms = 0;
};
struct Archive {
  Uuid id{};
  bool archived = false;
  std::int64_t now_ms = 0;
};
struct ProcessNext {};
struct ImportOutput {
  Uuid document_id{};
  std::optional<Uuid> generation_id;
};
struct ImportActions { Uuid document_id{}; };

}  // namespace task_action

struct TaskCommand {
  // Alternatives in the order of the action names.
  std::variant<task_action::List, TaskQuery, task_action::Sources, task_action::Create, task_action::Edit,
               task_action::Move, task_action::MoveToColumn, task_action::Archive, task_action::ProcessNext,
               task_action::ImportOutput, task_action::ImportActions>
      action;
  std::string_view action_name() const { return kTaskActionNames[action.index()]; }
};

core::json::Decoded<TaskCommand> decode_task_command(const core::json::Value& command);
// The same for the engine's family table: the std::any holds a TaskCommand.
core::json::Decoded<std::any> read_task_command(const core::json::Value& command);

}  // namespace zelvan::tasks

namespace zelvan::task_columns {

using core::domain::Uuid;
using core::tasks::TaskStatus;

inline constexpr std::string_view kColumnActionNames[] = {"list", "create", "rename", "move", "archive"};

namespace column_action {

struct List {};
struct Create {
  std::string title;
  TaskStatus status = TaskStatus::Todo;
  std::optional<Uuid> before_id;
  std::int64_t now_ms = 0;
};
struct Rename {
  Uuid id{};
  std::string before;
  std::string value;
  std::int64_t now_ms = 0;
};
struct Move {
  Uuid id{};
  std::int64_t expected_position = 0;
  std::optional<Uuid> before_id;
  std::int64_t now_ms = 0;
};
struct Archive {
  Uuid id{};
  bool before = false;
  bool archived = false;
  std::int64_t now_ms = 0;
};

}  // namespace column_action

struct TaskColumnCommand {
  std::variant<column_action::List, column_action::Create, column_action::Rename, column_action::Move,
               column_action::Archive>
      action;
  std::string_view action_name() const { return kColumnActionNames[action.index()]; }
};

core::json::Decoded<TaskColumnCommand> decode_column_command(const core::json::Value& command);
core::json::Decoded<std::any> read_column_command(const core::json::Value& command);

}  // namespace zelvan::task_columns
