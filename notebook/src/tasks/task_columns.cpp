/*
 * Keeps the board's columns as sealed payloads, one per row, and carries out the commands that
 * list, create, rename, move and archive them. run_command begins one gate and hands it to the
 * handlers, whose writes all end in save_columns. Creating and moving share place_column, which
 * reads the board, has the column placed among its siblings and saves what changed. Changes to an
 * existing column first compare the stored value with the one the caller saw.
 */
#include "tasks/task_columns.h"

#include <string>
#include <utility>

#include "common/overloaded.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "tasks/task_store.h"
#include "text/unicode.h"
#include "vault/vault.h"

namespace zelvan::task_columns {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// The label passed to open_payload carries the row's id and has to be the same text that
// column_associated_data gives in save_columns, or no stored column would open.
EngineResult<TaskColumn> open_column(NotebookStore& store, std::string_view id_text,
                                     std::span<const std::uint8_t> payload) {
  ZV_TRY_ASSIGN(const auto plain, vault::open_payload(*store.vault, "task-column:" + std::string(id_text), payload));
  auto column =
      core::tasks::read_column_text(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!column) return engine_failure(EngineError::Json, column.error().detail);
  // The id is held twice, in the row and inside the sealed record; they must agree because callers
  // go on with column.id alone.
  if (format_uuid(column->id) != id_text) {
    return engine_failure(EngineError::AuthenticationFailed, "column record disagrees with its row");
  }
  if (!core::tasks::column_is_valid(*column)) return engine_failure(EngineError::InvalidConfig);
  return std::move(*column);
}

}  // namespace

EngineResult<ColumnList> list_columns(NotebookStore& store) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  std::vector<TaskColumn> stored;
  ColumnList list;
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(store.db, sql::Sql("SELECT id,payload FROM task_columns")));
  ZV_TRY(sql::bind_parameters(statement, {}));
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    ZV_TRY(gate.check());
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(const std::string id, row.text(0));
    auto payload = row.bytes(1);
    auto column = payload ? open_column(store, id, *payload) : engine_failure(EngineError::Json, "payload");
    if (column) {
      stored.push_back(std::move(*column));
    } else {
      // A row that cannot be opened, parsed or validated is counted and skipped, so one bad row
      // among three still leaves the other two on the board. A failed step or gate check ends the
      // whole call instead.
      ++list.unreadable;
    }
  }
  list.columns = core::tasks::column_list(std::move(stored));
  return list;
}

EngineResult<TaskColumn> load_column(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes>(
                                    store.db, sql::Sql("SELECT payload FROM task_columns WHERE id=?1"), {id_text})));
  // A stored row wins over the built-in column of the same id, which is how a renamed built-in
  // keeps its new title. If the row cannot be opened its error is returned; the built-in does not
  // stand in.
  if (row) return open_column(store, id_text, std::get<0>(*row));
  for (TaskColumn& column : core::tasks::default_columns()) {
    if (column.id == id) return std::move(column);
  }
  return engine_failure(EngineError::NotFound);
}

EngineResult<void> save_columns(NotebookStore& store, std::span<const TaskColumn> columns, const CaptureGate& gate) {
  ZV_TRY(store::require_free_space(store));
  std::vector<std::vector<std::uint8_t>> sealed;
  sealed.reserve(columns.size());
  // sealed[i] must stay the payload of columns[i], since the writing loop pairs them by index.
  // Sealing all of them first keeps a refused third column from leaving two written.
  for (const TaskColumn& column : columns) {
    ZV_TRY(gate.check());
    if (!core::tasks::column_is_valid(column)) return engine_failure(EngineError::InvalidConfig);
    ZV_TRY_ASSIGN(auto payload, tasks::seal_text(*store.vault, core::tasks::column_associated_data(column.id),
                                                 core::tasks::column_to_text(column)));
    sealed.push_back(std::move(payload));
  }
  sql::Savepoint savepoint(store.db);
  ZV_TRY(savepoint.open());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ZV_TRY(gate.check());
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("INSERT INTO task_columns VALUES (?1,?2) ON CONFLICT(id) DO UPDATE SET "
                                 "payload=excluded.payload"),
                        {format_uuid(columns[i].id), sealed[i]}));
  }
  ZV_TRY(gate.check());
  return savepoint.release();
}

Value column_to_json(const TaskColumn& column) {
  Value out = core::tasks::column_record_to_value(column);
  // Computed, so it replaces a kept member of that name.
  out.set("builtin", Value(core::tasks::is_default_column(column.id)));
  return out;
}

Value columns_to_json(std::span<const TaskColumn> columns) {
  core::json::Array out;
  out.reserve(columns.size());
  for (const TaskColumn& column : columns) out.push_back(column_to_json(column));
  return Value(std::move(out));
}

namespace {

namespace action = column_action;

// Puts the column before `before_id` among the unarchived columns, or after
// the last of them, and saves what the placing changed.
JsonResult place_column(NotebookStore& store, TaskColumn column, const std::optional<Uuid>& before_id,
                        std::int64_t now_ms, const CaptureGate& gate) {
  if (column.archived) return engine_failure(EngineError::Conflict, "archived column");
  // A column is left out of its own siblings below, so a before_id naming itself would match none
  // of them.
  if (before_id == column.id) return column_to_json(column);
  ZV_TRY_ASSIGN(ColumnList list, list_columns(store));
  std::vector<TaskColumn> siblings;
  for (TaskColumn& listed : list.columns) {
    if (listed.id != column.id && !listed.archived) siblings.push_back(std::move(listed));
  }
  const Uuid id = column.id;
  ZV_TRY_ASSIGN(const std::vector<TaskColumn> changed,
                tasks::place_on_board(std::move(siblings), std::move(column), before_id, now_ms, gate));
  ZV_TRY(save_columns(store, changed, gate));
  // Relies on `changed` containing the placed column, even when its position stays the same.
  return column_to_json(*core::tasks::find_column(changed, id));
}

JsonResult create_column(NotebookStore& store, const action::Create& create, const CaptureGate& gate) {
  TaskColumn column;
  ZV_TRY_ASSIGN(column.id, tasks::new_record_id());
  // Trimmed before the validity check, so a title of spaces is judged as empty. The position is
  // left to place_column.
  column.title = std::string(core::text::trim_white_space(create.title));
  column.status = create.status;
  column.created_at_unix_ms = create.now_ms;
  column.updated_at_unix_ms = create.now_ms;
  if (!core::tasks::column_is_valid(column)) return engine_failure(EngineError::InvalidConfig);
  return place_column(store, std::move(column), create.before_id, create.now_ms, gate);
}

JsonResult rename_column(NotebookStore& store, const action::Rename& rename, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(TaskColumn column, load_column(store, rename.id));
  const std::string_view value = core::text::trim_white_space(rename.value);
  // Tested before the conflict check, so a repeated rename succeeds without a write: with "Later"
  // stored, before "Soon" and value " Later " answer the column as it is. With "Doing" stored the
  // same request is a Conflict.
  if (column.title == value) return column_to_json(column);
  if (column.title != rename.before) return engine_failure(EngineError::Conflict, "title changed meanwhile");
  column.title = std::string(value);
  column.updated_at_unix_ms = rename.now_ms;
  ZV_TRY(save_columns(store, std::span(&column, 1), gate));
  return column_to_json(column);
}

JsonResult move_column(NotebookStore& store, const action::Move& move, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(TaskColumn column, load_column(store, move.id));
  // Only the position is compared, so a rename in between does not stop the move.
  if (column.position != move.expected_position) return engine_failure(EngineError::Conflict, "column moved meanwhile");
  return place_column(store, std::move(column), move.before_id, move.now_ms, gate);
}

JsonResult archive_column(NotebookStore& store, const action::Archive& archive, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(TaskColumn column, load_column(store, archive.id));
  if (column.archived == archive.archived) return column_to_json(column);
  // Reached only when the stored flag is not the one wanted, so with two values it fails exactly
  // when before equals the wanted one: stored false, before true, archived true.
  if (column.archived != archive.before) return engine_failure(EngineError::Conflict, "archived meanwhile");
  column.archived = archive.archived;
  column.updated_at_unix_ms = archive.now_ms;
  ZV_TRY(save_columns(store, std::span(&column, 1), gate));
  return column_to_json(column);
}

}  // namespace

JsonResult run_command(NotebookStore& store, const TaskColumnCommand& command) {
  // One gate spans the whole command, from loading to the last write, so a priority change in
  // between is noticed at the next check. Listing begins a gate of its own inside list_columns.
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  return std::visit(core::Overloaded{
                        [&](const action::List&) -> JsonResult {
                          ZV_TRY_ASSIGN(const ColumnList list, list_columns(store));
                          Value out = Value::object();
                          out.set("columns", columns_to_json(list.columns));
                          out.set("unreadable", Value(list.unreadable));
                          return out;
                        },
                        [&](const action::Create& a) { return create_column(store, a, gate); },
                        [&](const action::Rename& a) { return rename_column(store, a, gate); },
                        [&](const action::Move& a) { return move_column(store, a, gate); },
                        [&](const action::Archive& a) { return archive_column(store, a, gate); },
                    },
                    command.action);
}

}  // namespace zelvan::task_columns

namespace zelvan::tasks {

core::json::Value task_to_json(const core::tasks::TaskRecord& task,
                               std::span<const core::tasks::TaskColumn> columns) {
  using core::json::Value;
  Value out = core::tasks::task_to_value(task);
  out.as_object().reserve(out.as_object().size() + 3);
  const auto effective = core::tasks::task_column_id(task, columns);
  out.set("effective_column_id", Value(core::domain::format_uuid(effective)));
  // True only for a task that names a column and is shown in another. A task without a column id
  // gives false, whichever column it falls into.
  out.set("column_unavailable", Value(task.column_id.has_value() && *task.column_id != effective));
  out.set("location", core::tasks::location_to_value(core::tasks::location_of(task)));
  return out;
}

}  // namespace zelvan::tasks
