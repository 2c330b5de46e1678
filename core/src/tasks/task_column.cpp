/*
 * Reads, writes and checks the columns of a task board and decides which column a task belongs to.
 * Three default columns, one per status, exist without being stored: column_list starts from them
 * and lays the stored columns over them by id. task_column_id can therefore fall back to a default
 * id and still name a column that is in such a list.
 */
#include "tasks/task_column.h"

#include <algorithm>
#include <utility>

#include "json/record.h"
#include "json/write.h"
#include "text/unicode.h"

namespace core::tasks {
namespace {

namespace field = json::field;
namespace kind = json::kind;

constexpr auto kColumnRecord = json::record<TaskColumn>(
    {.shapes = json::Shapes::ObjectOnly, .unknown = json::Unknown::Ignore},
    field::required("id", &TaskColumn::id, kind::uuid), field::required("title", &TaskColumn::title, kind::text),
    field::required("status", &TaskColumn::status, kind::enumeration_text<TaskStatus>(kTaskStatusNames)),
    field::required("position", &TaskColumn::position, kind::i64),
    field::required("archived", &TaskColumn::archived, kind::boolean),
    field::required("created_at_unix_ms", &TaskColumn::created_at_unix_ms, kind::i64),
    field::required("updated_at_unix_ms", &TaskColumn::updated_at_unix_ms, kind::i64),
    field::kept(&TaskColumn::extra, json::kept_map));

// Chosen once; changing one would split every board in two.
constexpr std::string_view kDefaultColumnIds[] = {
    "3f6c1a52-8d0e-4b7a-9c21-5e4f7a1b0001",
    "3f6c1a52-8d0e-4b7a-9c21-5e4f7a1b0002",
    "3f6c1a52-8d0e-4b7a-9c21-5e4f7a1b0003",
};
constexpr std::string_view kDefaultTitles[] = {"To do", "In progress", "Done"};
constexpr TaskStatus kStatuses[] = {TaskStatus::Todo, TaskStatus::InProgress, TaskStatus::Done};

bool column_order(const TaskColumn& a, const TaskColumn& b) {
  if (a.position != b.position) return a.position < b.position;
  // Breaks ties, since std::sort may leave equal elements in either order.
  return a.id < b.id;
}

}  // namespace

Decoded<TaskColumn> read_column(const Value& value) {
  if (has_repeated_member(value)) return json::decode_failure("a member given twice");
  return kColumnRecord.read(value);
}

Decoded<TaskColumn> read_column_text(std::string_view text) {
  auto value = json::parse_record_text(text);
  if (!value) return core::fail(std::move(value).error());
  return read_column(*value);
}

Value column_record_to_value(const TaskColumn& column) { return kColumnRecord.write(column); }
std::string column_to_text(const TaskColumn& column) {
  // An empty string means that writing failed; a written object has at least its braces.
  return json::write(column_record_to_value(column)).value_or(std::string());
}

Uuid default_column_id(TaskStatus status) {
  return *domain::parse_uuid(kDefaultColumnIds[static_cast<std::size_t>(status)]);
}

bool is_default_column(const Uuid& id) {
  return std::any_of(std::begin(kStatuses), std::end(kStatuses),
                     [&](TaskStatus status) { return default_column_id(status) == id; });
}

std::vector<TaskColumn> default_columns() {
  std::vector<TaskColumn> columns;
  for (std::size_t i = 0; i < std::size(kStatuses); ++i) {
    TaskColumn column;
    column.id = default_column_id(kStatuses[i]);
    column.title = std::string(kDefaultTitles[i]);
    column.status = kStatuses[i];
    // Gives 1024, 2048 and 3072, so a column at 1536 sorts between the first two.
    column.position = static_cast<std::int64_t>(1024 * (i + 1));
    columns.push_back(std::move(column));
  }
  return columns;
}

bool column_is_valid(const TaskColumn& column) {
  if (text::trim_white_space(column.title).empty() || column.title.size() > kMaxColumnTitleBytes) return false;
  if (is_default_column(column.id)) {
    // A default column may be renamed or moved, but not archived or given another status, because
    // tasks fall back to it by status.
    return !column.archived && default_column_id(column.status) == column.id;
  }
  return true;
}

std::vector<TaskColumn> column_list(std::vector<TaskColumn> stored) {
  std::vector<TaskColumn> columns = default_columns();
  for (TaskColumn& column : stored) {
    auto same = std::find_if(columns.begin(), columns.end(), [&](const TaskColumn& c) { return c.id == column.id; });
    // The search also covers stored columns already added, so of two with the same id the later
    // one wins.
    if (same != columns.end()) {
      *same = std::move(column);
    } else {
      columns.push_back(std::move(column));
    }
  }
  std::sort(columns.begin(), columns.end(), column_order);
  return columns;
}

// The pointer goes into the caller's array and is good as long as that element stays in place;
// null means no such id.
const TaskColumn* find_column(std::span<const TaskColumn> columns, const Uuid& id) {
  auto found = std::find_if(columns.begin(), columns.end(), [&](const TaskColumn& c) { return c.id == id; });
  return found == columns.end() ? nullptr : &*found;
}

Uuid task_column_id(const TaskRecord& task, std::span<const TaskColumn> columns) {
  if (task.column_id) {
    const TaskColumn* column = find_column(columns, *task.column_id);
    if (column != nullptr && !column->archived && column->status == task.status) return column->id;
  }
  return default_column_id(task.status);
}

// Depends on the id alone, so renaming or moving a column leaves it unchanged.
std::string column_associated_data(const Uuid& id) { return "task-column:" + domain::format_uuid(id); }

}  // namespace core::tasks
