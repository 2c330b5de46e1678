/*
 * Keeps tasks in SQLite as sealed payloads beside a plain id and document id. Writing goes from
 * save_tasks through seal_task to seal_text; reading goes through share_task, which opens a
 * payload, checks it against its row and shares the decoded record through store.kept_tasks.
 * Listings count damaged rows and go on, while loading a single task reports the damage as an
 * error. ensure_tables creates the tables the other functions work on, so it has to run first.
 */
#include "tasks/task_store.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "sql/run.h"
#include "sql/transaction.h"
#include "text/secure.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::tasks {
namespace {

using core::domain::format_uuid;
using core::domain::format_uuid_text;
using core::tasks::LimitFailure;

// The column order of tasks matters, because save_tasks inserts by position. Its document
// reference has no cascade, so with foreign keys on a document cannot be deleted while tasks name
// it; import rows go away with their note or generation.
constexpr sql::Sql kTaskTables(
    "CREATE TABLE IF NOT EXISTS tasks (id TEXT PRIMARY KEY, document_id TEXT REFERENCES documents(id), "
    "payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS task_documents ON tasks(document_id);"
    "CREATE TABLE IF NOT EXISTS task_imports (id TEXT PRIMARY KEY, recording_id TEXT NOT NULL REFERENCES "
    "notes(id) ON DELETE CASCADE, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS document_task_imports (id TEXT PRIMARY KEY REFERENCES document_generations(id) "
    "ON DELETE CASCADE, explicit INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS task_columns(id TEXT PRIMARY KEY,payload BLOB NOT NULL);");

std::optional<std::string> document_text(const TaskRecord& task) {
  if (!task.document_id) return std::nullopt;
  return format_uuid(*task.document_id);
}

// Wipes the strings inside the values; the member names are left as they are.
void wipe(core::tasks::Extra& extra) {
  for (auto& [name, value] : extra) core::json::wipe_strings(value);
}

void wipe(std::optional<std::string>& text) {
  if (text) core::text::wipe(*text);
}

// What a kept task's texts are wiped of when it is dropped.
void wipe_texts(TaskRecord& task) {
  core::text::wipe(task.title);
  wipe(task.owner);
  wipe(task.due_date);
  if (task.source) {
    core::text::wipe(task.source->original_title);
    wipe(task.source->original_owner);
    wipe(task.source->extra);
  }
  if (task.document_source) {
    core::text::wipe(task.document_source->original_title);
    wipe(task.document_source->original_owner);
    wipe(task.document_source->extra);
  }
  wipe(task.extra);
}

}  // namespace

// The one failure reported is that no random id could be made.
EngineResult<Uuid> new_record_id() {
  const auto text = core::new_id();
  if (!text) return engine_failure(EngineError::RandomUnavailable);
  return *core::domain::parse_uuid(*text);
}

EngineResult<void> ensure_tables(NotebookStore& store) {
  // Immediate takes the write lock at the start, so no other connection can add the column between
  // the check and the ALTER below.
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute_batch(store.db, kTaskTables));
    // CREATE TABLE IF NOT EXISTS leaves an existing table untouched, so one without the "explicit"
    // column has to be extended. SQLite accepts a NOT NULL column on an existing table only with a
    // non-null default; rows already there read as 0.
    ZV_TRY_ASSIGN(const auto has_flag,
                  sql::query_row<bool>(store.db,
                                       sql::Sql("SELECT EXISTS(SELECT 1 FROM pragma_table_info('document_task_imports') "
                                                "WHERE name='explicit')"),
                                       {}));
    if (!std::get<0>(has_flag)) {
      ZV_TRY(sql::execute_batch(
          store.db, sql::Sql("ALTER TABLE document_task_imports ADD COLUMN explicit INTEGER NOT NULL DEFAULT 0")));
    }
    return {};
  }));
  return {};
}

// Takes the text by value so that it owns the copy it wipes, and wipes it whether or not sealing
// worked.
EngineResult<std::vector<std::uint8_t>> seal_text(const vault::Vault& vault, const std::string& associated_data,
                                                  std::string text) {
  auto sealed = vault::seal_record(vault, associated_data, text);
  core::text::wipe(text);
  return sealed;
}

EngineResult<std::vector<std::uint8_t>> seal_task(const vault::Vault& vault, const TaskRecord& task,
                                                  const CaptureGate& gate) {
  ZV_TRY(gate.check());
  // Checked before sealing, so a task over its limits fails with InvalidConfig and no payload is
  // made.
  if (core::tasks::check_limits(task) != LimitFailure::None) return engine_failure(EngineError::InvalidConfig);
  // The associated data must equal what share_task passes when opening, "task:" and the row's id,
  // or the payload cannot be opened again.
  return seal_text(vault, core::tasks::task_associated_data(task.id), core::tasks::task_to_text(task));
}

EngineResult<std::shared_ptr<const TaskRecord>> share_task(NotebookStore& store, std::string_view id_text,
                                                           std::span<const std::uint8_t> payload,
                                                           std::optional<std::string_view> row_document_id) {
  // Made on first use, with wipe_texts as the function that clears a record when it is dropped.
  if (!store.kept_tasks) store.kept_tasks = std::make_shared<store::KeptRecords<TaskRecord>>(wipe_texts);
  ZV_TRY_ASSIGN(std::shared_ptr<const TaskRecord> task,
                store.kept_tasks->share(id_text, payload, [&]() -> EngineResult<TaskRecord> {
                  // Using the row's own id as associated data ties the payload to its row: one
                  // copied under another id does not open.
                  ZV_TRY_ASSIGN(const auto plain,
                                vault::open_payload(*store.vault, "task:" + std::string(id_text), payload));
                  auto decoded = core::tasks::read_task_text(
                      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
                  if (!decoded) return engine_failure(EngineError::Json, decoded.error().detail);
                  return std::move(*decoded);
                }));
  // The document column may change while the payload stays: checked on
  // every read.
  const bool same_document = task->document_id
                                 ? row_document_id && format_uuid_text(*task->document_id).view() == *row_document_id
                                 : !row_document_id;
  // The documents agree if both are absent or both are the same id; one present without the other
  // is a mismatch.
  if (format_uuid_text(task->id).view() != id_text || !same_document) {
    return engine_failure(EngineError::AuthenticationFailed, "task record disagrees with its row");
  }
  return task;
}

// Gives the caller a copy of its own to change, since the kept record is shared and const.
EngineResult<TaskRecord> open_task(NotebookStore& store, std::string_view id_text,
                                   std::span<const std::uint8_t> payload,
                                   std::optional<std::string_view> row_document_id) {
  ZV_TRY_ASSIGN(const std::shared_ptr<const TaskRecord> task, share_task(store, id_text, payload, row_document_id));
  return *task;
}

void forget_unlisted_tasks(NotebookStore& store) {
  if (store.kept_tasks) store.kept_tasks->drop_unread();
}

// Expects the columns id, document_id and payload in that order. There are two kinds of failure:
// an id or document column that cannot be read is returned as an error, while a payload that
// cannot be read, opened or matched to its row gives a null pointer for the caller to count.
EngineResult<std::shared_ptr<const TaskRecord>> share_task_row(NotebookStore& store, const sql::Row& row) {
  ZV_TRY_ASSIGN(const std::string_view id, row.text_view(0));
  ZV_TRY_ASSIGN(const std::optional<std::string_view> row_document, row.optional_text_view(1));
  auto payload = row.bytes_view(2);
  if (!payload) return nullptr;
  auto task = share_task(store, id, *payload, row_document);
  if (!task) return nullptr;
  return std::move(*task);
}

EngineResult<TaskRecord> load_task(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<std::optional<std::string>, sql::Bytes>(
                                    store.db, sql::Sql("SELECT document_id,payload FROM tasks WHERE id=?1"),
                                    {id_text})));
  // No row is NotFound, whereas a row that does not open keeps the error from open_task.
  if (!row) return engine_failure(EngineError::NotFound);
  return open_task(store, id_text, std::get<1>(*row), std::get<0>(*row));
}

// The id settles the last tie, so two different tasks never compare as equal and the order is the
// same on each run. Position 1 comes before 500 whatever the creation times.
bool board_order(const TaskRecord& a, const TaskRecord& b) {
  if (a.position != b.position) return a.position < b.position;
  if (a.created_at_unix_ms != b.created_at_unix_ms) return a.created_at_unix_ms < b.created_at_unix_ms;
  return a.id < b.id;
}

EngineResult<SharedTaskList> share_tasks(NotebookStore& store, const std::optional<Uuid>& document_id,
                                         const std::function<bool(const TaskRecord&)>& wanted) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(false));
  const std::optional<std::string> document = document_id ? std::optional(format_uuid(*document_id)) : std::nullopt;
  SharedTaskList list;
  // One statement serves both uses: a null parameter makes the condition true for every row.
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(store.db, sql::Sql("SELECT id,document_id,payload FROM tasks "
                                                "WHERE ?1 IS NULL OR document_id=?1")));
  ZV_TRY(sql::bind_parameters(statement, {document}));
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    // Asked again for each row so that a long listing can stop midway; the caller then gets the
    // error and no partial list.
    ZV_TRY(gate.check());
    // A damaged row is left as it is and counted; the others stay reachable.
    ZV_TRY_ASSIGN(auto task, share_task_row(store, sql::Row(statement.handle())));
    if (!task) {
      ++list.unreadable;
    } else if (!wanted || wanted(*task)) {
      list.tasks.push_back(std::move(task));
    }
  }
  // Only a listing without a document visits every row. After a partial one, tasks of other
  // documents would look unlisted and be forgotten.
  if (!document_id) forget_unlisted_tasks(store);
  // Sorted here rather than in SQL because position and creation time are inside the sealed
  // payload.
  std::sort(list.tasks.begin(), list.tasks.end(),
            [](const auto& a, const auto& b) { return board_order(*a, *b); });
  return list;
}

EngineResult<TaskList> list_tasks(NotebookStore& store, const std::optional<Uuid>& document_id) {
  ZV_TRY_ASSIGN(const SharedTaskList shared, share_tasks(store, document_id));
  TaskList list;
  list.unreadable = shared.unreadable;
  list.tasks.reserve(shared.tasks.size());
  for (const auto& task : shared.tasks) list.tasks.push_back(*task);
  return list;
}

EngineResult<void> save_tasks(NotebookStore& store, std::span<const TaskRecord> tasks,
                              const std::optional<ImportMarker>& marker, const CaptureGate& gate) {
  std::vector<std::vector<std::uint8_t>> sealed;
  sealed.reserve(tasks.size());
  for (const TaskRecord& task : tasks) {
    // All tasks are sealed before the savepoint opens, so one that fails its limits stops the call
    // with nothing written.
    ZV_TRY_ASSIGN(auto payload, seal_task(*store.vault, task, gate));
    sealed.push_back(std::move(payload));
  }

  // A savepoint can also be opened inside a transaction the caller already holds, which BEGIN
  // cannot.
  sql::Savepoint savepoint(store.db);
  ZV_TRY(savepoint.open());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    ZV_TRY(gate.check());
    // For an id already stored only the payload is replaced and the document_id column stays.
    // Saving an existing task must therefore keep its document, or share_task will find that
    // record and row disagree.
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("INSERT INTO tasks VALUES (?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
                                 "payload=excluded.payload"),
                        {format_uuid(tasks[i].id), document_text(tasks[i]), sealed[i]}));
  }
  // Removed within the same savepoint as the tasks, so the import row and the tasks change
  // together.
  if (marker) {
    const sql::Sql remove = marker->table == ImportMarker::Table::NoteImports
                                ? sql::Sql("DELETE FROM task_imports WHERE id=?1")
                                : sql::Sql("DELETE FROM document_task_imports WHERE id=?1");
    ZV_TRY(sql::execute(store.db, remove, {format_uuid(marker->generation_id)}));
  }
  // The last chance to give way before the writes are released.
  ZV_TRY(gate.check());
  return savepoint.release();
}

}  // namespace zelvan::tasks
