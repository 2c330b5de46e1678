#include "tasks/task_columns.h"

#include <string>
#include <utility>

#include "sql/run.h"
#include "tasks/task_store.h"
#include "vault/vault.h"

namespace zelvan::task_columns {
namespace {

using core::domain::format_uuid;
using core::json::Value;

EngineResult<TaskColumn> open_column(NotebookStore& store, std::string_view id_text,
                                     std::span<const std::uint8_t> payload) {
  ZV_TRY_ASSIGN(const auto plain, vault::open_payload(*store.vault, "task-column:" + std::string(id_text), payload));
  auto column =
      core::tasks::read_column_text(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!column) return engine_failure(EngineError::Json, column.error().detail);
  if (format_uuid(column->id) != id_text) {
    return engine_failure(EngineError::AuthenticationFailed, "column record disagrees with its row");
  }
  if (!core::tasks::column_is_valid(*column)) return engine_failure(EngineError::InvalidConfig);
  return std::move(*column);
}

}  // namespace

EngineResult<ColumnList> list_columns(NotebookStore& store) {
  std::vector<TaskColumn> stored;
  ColumnList list;
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(store.db, sql::Sql("SELECT id,payload FROM task_columns")));
  ZV_TRY(sql::bind_parameters(statement, {}));
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(const std::string id, row.text(0));
    ZV_TRY_ASSIGN(const sql::Bytes payload, row.bytes(1));
    auto column = open_column(store, id, payload);
    if (column) {
      stored.push_back(std::move(*column));
    } else {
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
  if (row) return open_column(store, id_text, std::get<0>(*row));
  for (TaskColumn& column : core::tasks::default_columns()) {
    if (column.id == id) return std::move(column);
  }
  return engine_failure(EngineError::NotFound);
}

EngineResult<std::vector<std::uint8_t>> seal_column(NotebookStore& store, const TaskColumn& column) {
  if (!core::tasks::column_is_valid(column)) return engine_failure(EngineError::InvalidConfig);
  return tasks::seal_text(*store.vault, core::tasks::column_associated_data(column.id),
                          core::tasks::column_to_text(column));
}

EngineResult<void> save_column(NotebookStore& store, const TaskColumn& column) {
  ZV_TRY_ASSIGN(const auto sealed, seal_column(store, column));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO task_columns VALUES (?1,?2) ON CONFLICT(id) DO UPDATE SET "
                               "payload=excluded.payload"),
                      {format_uuid(column.id), sealed}));
  return {};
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

}  // namespace zelvan::task_columns

namespace zelvan::tasks {

core::json::Value task_to_json(const core::tasks::TaskRecord& task,
                               std::span<const core::tasks::TaskColumn> columns) {
  using core::json::Value;
  Value out = core::tasks::task_to_value(task);
  const auto effective = core::tasks::task_column_id(task, columns);
  out.set("effective_column_id", Value(core::domain::format_uuid(effective)));
  out.set("column_unavailable", Value(task.column_id.has_value() && *task.column_id != effective));
  out.set("location", core::tasks::location_to_value(core::tasks::location_of(task)));
  return out;
}

}  // namespace zelvan::tasks
