// Tasks on the notebook's board: the stored record, its status, its place
// on the board and where an imported task came from. Every writer of a task
// goes through these descriptions, so a record read and written back keeps
// the members a newer writer added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/ids.h"
#include "json/fields.h"
#include "json/value.h"

namespace core::tasks {

using domain::Uuid;
using json::Decoded;
using json::Value;

enum class TaskStatus : std::uint8_t { Todo, InProgress, Done };
inline constexpr std::string_view kTaskStatusNames[] = {"todo", "in_progress", "done"};

std::string_view status_word(TaskStatus status);

// Members that this version does not name, by name, written back after the
// named ones in ascending byte order.
using Extra = std::map<std::string, Value>;

// Provenance of a task imported from a recording's generated notes.
struct TaskSource {
  Uuid recording_id{};
  Uuid generation_id{};
  Uuid transcript_revision_id{};
  std::vector<std::string> segment_ids;
  std::string original_title;
  std::optional<std::string> original_owner;
  Extra extra;
  bool operator==(const TaskSource&) const = default;
};

// Provenance of a task imported from a document generation's output.
struct TaskOutputSource {
  Uuid generation_id{};
  std::vector<std::string> input_ids;
  std::string original_title;
  std::optional<std::string> original_owner;
  Extra extra;
  bool operator==(const TaskOutputSource&) const = default;
};

struct TaskRecord {
  Uuid id{};
  std::optional<Uuid> document_id;
  std::string title;
  std::optional<std::string> owner;
  std::optional<std::string> due_date;
  TaskStatus status = TaskStatus::Todo;
  std::optional<Uuid> column_id;
  std::int64_t position = 0;
  bool archived = false;
  std::optional<TaskSource> source;
  std::optional<TaskOutputSource> document_source;
  std::int64_t created_at_unix_ms = 0;
  std::int64_t updated_at_unix_ms = 0;
  Extra extra;
  bool operator==(const TaskRecord&) const = default;
};

// A task's place on the board.
struct TaskLocation {
  TaskStatus status = TaskStatus::Todo;
  std::optional<Uuid> column_id;
  std::int64_t position = 0;
  bool operator==(const TaskLocation&) const = default;
};

// Objects only; a named member given twice fails, an unnamed one keeps its
// last value.
Decoded<TaskSource> read_task_source(const Value& value);
Value task_source_to_value(const TaskSource& source);
Decoded<TaskOutputSource> read_task_output_source(const Value& value);
Value task_output_source_to_value(const TaskOutputSource& source);

// A task object: any member given twice, named or not, fails it.
Decoded<TaskRecord> read_task(const Value& value);
// The stored text: one object, only white space after it.
Decoded<TaskRecord> read_task_text(std::string_view text);
// Named members in their order, then the extra ones by name.
Value task_to_value(const TaskRecord& task);
std::string task_to_text(const TaskRecord& task);

// Refuses any member besides status, column_id and position; also read
// from the array of the three in that order.
Decoded<TaskLocation> read_location(const Value& value);
Value location_to_value(const TaskLocation& location);
TaskLocation location_of(const TaskRecord& task);

// What every stored task meets.
inline constexpr std::size_t kMaxTitleBytes = 16384;
inline constexpr std::size_t kMaxOwnerBytes = 4096;
inline constexpr std::size_t kMaxDueDateBytes = 1024;

enum class LimitFailure : std::uint8_t { None, BlankTitle, LongTitle, LongOwner, LongDueDate };
// The title counts untrimmed; blank means only Unicode white space.
LimitFailure check_limits(const TaskRecord& task);

// Whether an object names any member twice: the task and column records
// refuse that, unnamed members included.
bool has_repeated_member(const Value& value);

// Board positions of tasks and columns: a new item goes 1024 after the last
// one, a placed item between its neighbours, and a list without room is
// numbered anew at 1024, 2048, 3072 and so on.
inline constexpr std::int64_t kPositionStep = 1024;
// The position for a slot between `previous` and `next` (either may be
// missing): 1024 alone, one step after the previous or before the next, or
// their mean rounded toward zero. None when no integer lies strictly
// between them or the result leaves the signed 64-bit range.
std::optional<std::int64_t> position_between(std::optional<std::int64_t> previous, std::optional<std::int64_t> next);
// The position of the entry at `index` (from 0) of a list numbered anew;
// none beyond the signed 64-bit range.
std::optional<std::int64_t> renumbered_position(std::size_t index);

// The associated data a task's payload is sealed with: "task:<id>".
std::string task_associated_data(const Uuid& id);

}  // namespace core::tasks
