/*
 * Keeps one sealed record per export in export_events, and lists or prunes those rows a page at a
 * time. save_event seals the event's JSON under a string made from its id; load_event opens it
 * again and compares it with the clear columns. list_history and cleanup_history first collect a
 * page of rowids and ids and then load each event, so a row that cannot be read is counted and the
 * page goes on. ensure_tables has to run before them, because their queries need the document_id
 * column it adds.
 */
#include "exports/export_history.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "sql/run.h"
#include "sql/transaction.h"
#include "vault/sealed_json.h"
#include "vault/vault.h"

namespace zelvan::exports {
namespace {

using core::domain::format_uuid;
using core::json::Value;

// Ties a sealed payload to its row's id: copied into another row, it no longer opens.
std::string event_associated_data(const Uuid& id) { return "export:" + format_uuid(id); }

std::optional<std::string> document_text(const std::optional<Uuid>& id) {
  if (!id) return std::nullopt;
  return format_uuid(*id);
}

// A row of the listing read as its event, or nothing when it cannot be.
EngineResult<std::optional<ExportEvent>> readable_event(NotebookStore& store, const std::string& id_text) {
  const std::optional<Uuid> id = core::domain::parse_uuid(id_text);
  if (!id) return std::optional<ExportEvent>();
  EngineResult<ExportEvent> event = load_event(store, *id);
  // A failed load becomes nothing instead of an error, so one bad row does not stop a listing, a
  // cleanup or the opening of the notebook.
  if (!event) return std::optional<ExportEvent>();
  return std::optional<ExportEvent>(std::move(event).value());
}

// A state not named here, such as prepared, counts as unfinished, and cleanup_history keeps its
// row.
bool finished_state(std::string_view state) {
  return state == "saved" || state == "shared" || state == "failed" || state == "unknown" ||
         state == "cancelled" || state == kInterrupted;
}

Value optional_integer(const std::optional<std::int64_t>& value) { return value ? Value(*value) : Value(); }

}  // namespace

// Reads every row before returning, so the statement is out of scope by the time callers update or
// delete rows of the same table. The query must select an integer rowid first and a text id
// second.
EngineResult<std::vector<RowRef>> read_row_refs(sql::Connection& db, sql::Sql query, sql::Params params) {
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(db, query));
  ZV_TRY(sql::bind_parameters(statement, params));
  std::vector<RowRef> rows;
  for (;;) {
    ZV_TRY_ASSIGN(const bool more, sql::step(statement));
    if (!more) break;
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(const std::int64_t rowid, row.integer(0));
    ZV_TRY_ASSIGN(std::string id, row.text(1));
    rows.push_back(RowRef{rowid, std::move(id)});
  }
  return rows;
}

std::filesystem::path scratch_exports_folder(const NotebookStore& store) {
  return store.root / "scratch" / std::string(kExportsArea);
}

// Built from the id and the format alone, so the path can be worked out again from a loaded event;
// the event's file_name plays no part.
std::filesystem::path scratch_file_of(const NotebookStore& store, const ExportEvent& event) {
  return scratch_exports_folder(store) /
         (format_uuid(event.id) + "." + std::string(core::export_extension(event.selection.format)));
}

EngineResult<void> clear_scratch_exports(NotebookStore& store) {
  return store::delete_plain_files(scratch_exports_folder(store));
}

EngineResult<void> ensure_tables(NotebookStore& store) {
  // Rendered files left in the area go first, so an event still marked prepared has no file to
  // deliver and is marked interrupted below.
  ZV_TRY(clear_scratch_exports(store));
  sql::Connection& db = store.db;
  ZV_TRY(sql::execute_batch(db, "CREATE TABLE IF NOT EXISTS export_events(id TEXT PRIMARY KEY,created INTEGER NOT "
                                "NULL,state TEXT NOT NULL,payload BLOB NOT NULL);"
                                "CREATE INDEX IF NOT EXISTS export_event_state ON export_events(state);"));
  ZV_TRY_ASSIGN(const std::vector<std::string> columns,
                sql::query_texts(db, "SELECT name FROM pragma_table_info('export_events')"));
  // The CREATE above has no document_id, so new and older tables alike gain it here. The lookup is
  // needed because SQLite refuses to add a column that already exists.
  if (std::find(columns.begin(), columns.end(), "document_id") == columns.end()) {
    ZV_TRY(sql::execute(db, "ALTER TABLE export_events ADD COLUMN document_id TEXT"));
  }
  // The first of these indexes names document_id, so it cannot be made before the column is there.
  ZV_TRY(sql::execute_batch(db, "CREATE INDEX IF NOT EXISTS export_event_document ON export_events(document_id);"
                                "CREATE INDEX IF NOT EXISTS export_event_retention ON export_events(state,created);"));
  // The ids are collected before any event is saved, so the loop does not change the state index
  // while a query is reading it.
  ZV_TRY_ASSIGN(const std::vector<std::string> prepared,
                sql::query_texts(db, "SELECT id FROM export_events WHERE state='prepared'"));
  for (const std::string& text : prepared) {
    ZV_TRY_ASSIGN(std::optional<ExportEvent> event, readable_event(store, text));
    // An unreadable row stays as it is; "history" counts it.
    if (!event) continue;
    // updated_at_ms stays as it was, so cleanup_history still judges the event by its last real
    // change. Saving it also fills in the row's document_id.
    event->state = std::string(kInterrupted);
    ZV_TRY(save_event(store, *event));
  }
  return {};
}

EngineResult<ExportEvent> load_event(NotebookStore& store, const Uuid& id) {
  const std::string id_text = format_uuid(id);
  ZV_TRY_ASSIGN(const auto row, sql::optional(sql::query_row<sql::Bytes, std::optional<std::string>, std::string>(
                                    store.db, "SELECT payload,document_id,state FROM export_events WHERE id=?1",
                                    {id_text})));
  if (!row) return engine_failure(EngineError::NotFound, "no such export");
  const auto& [sealed, document, state] = *row;
  ZV_TRY_ASSIGN(const core::text::SecureBytes plain,
                vault::open_payload(*store.vault, event_associated_data(id), sealed));
  auto event = read_event_text(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!event) return engine_failure(EngineError::Json, event.error().detail);
  // State and document_id lie outside the seal, so they are compared with the record. An empty
  // document_id passes, since a row older than the column has none until save_event or
  // list_history fills it in.
  if (event->id != id || event->state != state ||
      (document && *document != format_uuid(event->selection.document_id))) {
    return engine_failure(EngineError::AuthenticationFailed, "export event disagrees with its row");
  }
  return std::move(event).value();
}

EngineResult<void> save_event(NotebookStore& store, const ExportEvent& event) {
  const std::string text = event_text(event);
  ZV_TRY_ASSIGN(const auto sealed,
                vault::seal_record(*store.vault, event_associated_data(event.id), text));
  // An upsert keeps the row's rowid, which the paging cursors rely on; INSERT OR REPLACE would
  // delete the row and give it a new one.
  ZV_TRY(sql::execute(store.db,
                      "INSERT INTO export_events(id,created,state,payload,document_id) VALUES(?1,?2,?3,?4,?5) "
                      "ON CONFLICT(id) DO UPDATE SET state=excluded.state,payload=excluded.payload,"
                      "document_id=excluded.document_id",
                      {format_uuid(event.id), event.created_at_ms, event.state, sealed,
                       format_uuid(event.selection.document_id)}));
  return {};
}

JsonResult list_history(NotebookStore& store, const export_action::History& request, const CaptureGate& gate) {
  const std::optional<std::string> document = document_text(request.document_id);
  // Rows without a document pass the filter, because only their sealed record tells which document
  // they belong to. The 50 in the query has to equal kHistoryPage, or the test for a further page
  // at the end goes wrong.
  ZV_TRY_ASSIGN(const std::vector<RowRef> rows,
                read_row_refs(store.db,
                              "SELECT rowid,id FROM export_events WHERE (?1 IS NULL OR rowid<?1) AND "
                              "(?2 IS NULL OR document_id=?2 OR document_id IS NULL) ORDER BY rowid DESC LIMIT 50",
                              {request.before ? sql::Param(*request.before) : sql::Param(std::nullopt), document}));
  Value events = Value::array();
  std::uint64_t unreadable = 0;
  for (const RowRef& row : rows) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(std::optional<ExportEvent> event, readable_event(store, row.id));
    if (!event) {
      ++unreadable;
      continue;
    }
    // Done before the document filter, so rows of other documents are filled in too and later
    // queries leave them out by themselves.
    ZV_TRY(sql::execute(store.db, "UPDATE export_events SET document_id=?2 WHERE id=?1 AND document_id IS NULL",
                        {row.id, format_uuid(event->selection.document_id)}));
    if (request.document_id && event->selection.document_id != *request.document_id) continue;
    events.push(event_to_value(*event));
  }
  Value answer = Value::object();
  answer.set("events", std::move(events));
  answer.set("unreadable", unreadable);
  // The cursor is the last row read, not the last event listed, so skipped rows are not visited
  // again. With exactly 50 rows left it is still set, and the page after it is empty.
  answer.set("next", optional_integer(rows.size() == kHistoryPage ? std::optional(rows.back().rowid) : std::nullopt));
  return answer;
}

JsonResult cleanup_history(NotebookStore& store, const export_action::Cleanup& request, const CaptureGate& gate) {
  const std::optional<std::string> document = document_text(request.document_id);
  // Pages upward by rowid, with "after" as the exclusive lower bound. Prepared rows are never
  // selected, so they show up in none of the counts.
  ZV_TRY_ASSIGN(const std::vector<RowRef> rows,
                read_row_refs(store.db,
                              "SELECT rowid,id FROM export_events WHERE state!='prepared' AND created<?1 AND "
                              "(?2 IS NULL OR rowid>?2) AND (?3 IS NULL OR document_id=?3 OR document_id IS NULL) "
                              "ORDER BY rowid LIMIT ?4",
                              {request.before_ms, request.after ? sql::Param(*request.after) : sql::Param(std::nullopt),
                               document, request.limit}));
  std::uint64_t removed = 0;
  std::uint64_t retained = 0;
  std::uint64_t unreadable = 0;
  ZV_TRY(sql::in_transaction(store.db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    for (const RowRef& row : rows) {
      ZV_TRY(gate.check());
      ZV_TRY_ASSIGN(std::optional<ExportEvent> event, readable_event(store, row.id));
      if (!event) {
        ++unreadable;
        continue;
      }
      // A row of another document, let in by its empty document_id, counts neither as removed nor
      // as retained.
      if (request.document_id && event->selection.document_id != *request.document_id) continue;
      // The query narrows by created, but the age that decides is updated_at_ms: with before_ms
      // 1000, an export created at 900 and updated at 1000 is retained.
      if (event->updated_at_ms >= request.before_ms || !finished_state(event->state)) {
        ++retained;
        continue;
      }
      std::error_code error;
      const bool present = std::filesystem::exists(scratch_file_of(store, *event), error);
      // exists also returns false when it fails, so the error is looked at first; otherwise a file
      // that could not be examined would pass for gone and its row would be deleted.
      if (error) return engine_failure(EngineError::Io, "scratch export: " + error.message());
      if (present) {
        ++retained;
        continue;
      }
      ZV_TRY(sql::execute(store.db, "DELETE FROM export_events WHERE id=?1", {row.id}));
      ++removed;
    }
    // The outcome of this check is the outcome of the transaction, so a gate that closes after the
    // last row still makes the call fail.
    return gate.check();
  }));
  Value answer = Value::object();
  answer.set("removed", removed);
  answer.set("retained", retained);
  answer.set("unreadable", unreadable);
  // The limit must be above 0: an empty page would otherwise equal it, and rows.back() needs a
  // row.
  answer.set("next", optional_integer(rows.size() == request.limit ? std::optional(rows.back().rowid) : std::nullopt));
  return answer;
}

}  // namespace zelvan::exports
