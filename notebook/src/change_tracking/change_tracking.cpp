/*
 * Builds the SQL that lets SQLite itself record which searchable rows changed, and reads that
 * record back. ensure_tables has to run first on a connection: it creates the tables and generates
 * the triggers from the small string builders below. Marks then enter search_dirty from the
 * triggers, from scan_batch walking rows in rowid order, and from mark_source, while no function
 * here takes a mark out again. status_counts and is_pending only answer questions about the queue,
 * the walk and the error list.
 */
#include "change_tracking/change_tracking.h"

#include <string>
#include <utility>
#include <vector>

#include "domain/ids.h"
#include "json/write.h"
#include "sql/run.h"
#include "sql/transaction.h"

namespace zelvan::search {
namespace {

// PRIMARY KEY(kind,id) allows a source one mark at most. These are ordinary rowid tables, so rowid
// order is the order of queueing, and in search_scan the order in which kinds are walked.
// CHECK(id=1) on the key holds search_state to a single row.
constexpr sql::Sql kTables(
    "CREATE TABLE IF NOT EXISTS search_dirty(kind TEXT NOT NULL,id TEXT NOT NULL,PRIMARY KEY(kind,id));\n"
    "            CREATE TABLE IF NOT EXISTS search_scan(kind TEXT PRIMARY KEY,last_row INTEGER NOT NULL DEFAULT 0,"
    "complete INTEGER NOT NULL DEFAULT 0);\n"
    "            CREATE TABLE IF NOT EXISTS search_errors(kind TEXT NOT NULL,id TEXT NOT NULL,code TEXT NOT NULL,"
    "PRIMARY KEY(kind,id));\n"
    "            CREATE TABLE IF NOT EXISTS search_state(id INTEGER PRIMARY KEY CHECK(id=1),cache_id TEXT NOT NULL);");

// The number of marks, kept up to date by this connection's own temporary
// triggers so that the status need not count the whole queue at every step.
// Nothing of it is stored: it lives with the connection. A commit through
// any other connection moves the data version, and the marks are counted
// again.
constexpr sql::Sql kPendingCount(
    "CREATE TEMP TABLE IF NOT EXISTS search_pending(marks INTEGER NOT NULL,data_version INTEGER NOT NULL);\n"
    "            CREATE TEMP TRIGGER IF NOT EXISTS search_pending_insert AFTER INSERT ON main.search_dirty BEGIN "
    "UPDATE search_pending SET marks=marks+1; END;\n"
    "            CREATE TEMP TRIGGER IF NOT EXISTS search_pending_delete AFTER DELETE ON main.search_dirty BEGIN "
    "UPDATE search_pending SET marks=marks-1; END;");

constexpr std::array<std::string_view, 3> kEvents = {"INSERT", "UPDATE", "DELETE"};

// SQLite offers a trigger on INSERT just NEW and one on DELETE just OLD. UPDATE has both, and NEW
// is taken here; create_speaker_triggers names its rows itself because it needs both.
std::string_view row_word(std::string_view event) { return event == "DELETE" ? "OLD" : "NEW"; }

// "INSERT INTO search_dirty ... unless already queued" for a kind constant
// and an SQL expression of the trigger's row.
std::string mark_unless_queued(std::string_view kind, const std::string& id) {
  // An existing mark is left untouched and so keeps its place in the queue. Inside a trigger, the
  // conflict clause of the outer statement overrides the trigger's own, so OR IGNORE would act as
  // REPLACE under an INSERT OR REPLACE and move the mark to the back. The id goes in unquoted, as
  // in NEW.id, and is evaluated when the trigger fires.
  return "INSERT INTO search_dirty(kind,id) SELECT '" + std::string(kind) + "'," + id +
         " WHERE NOT EXISTS(SELECT 1 FROM search_dirty WHERE kind='" + std::string(kind) + "' AND id=" + id + ");";
}

// Paired with a mark where the source's own content changed, since the recorded failure may no
// longer hold. The link and title triggers leave it out: they mark sources whose own rows were not
// written.
std::string forget_error(std::string_view kind, const std::string& id) {
  return "DELETE FROM search_errors WHERE kind='" + std::string(kind) + "' AND id=" + id + ";";
}

// A trigger replaced with its current definition.
std::string replaced_trigger(const std::string& name, std::string_view event, std::string_view table,
                             const std::string& body) {
  // The drop comes first because CREATE TRIGGER fails on a taken name, and IF NOT EXISTS would
  // keep an older body. Every statement in body must bring its own semicolon, as END follows
  // directly.
  return "DROP TRIGGER IF EXISTS " + name + "; CREATE TRIGGER " + name + " AFTER " + std::string(event) + " ON " +
         std::string(table) + " BEGIN " + body + " END;";
}

// For text that has to be built at run time. It is pieced together from constants such as
// kSourceKinds and kEvents; stored or caller-given values are bound as parameters elsewhere.
EngineResult<void> run_assembled(sql::Connection& db, const std::string& text) {
  ZV_TRY(sql::execute_batch(db, sql::Sql::assembled(text)));
  return {};
}

// The kind serves as table name, trigger name part and queue kind at once: "tasks" gives
// search_tasks_INSERT, search_tasks_UPDATE and search_tasks_DELETE. Deletes are marked too, so the
// mark outlives the row it names.
EngineResult<void> create_kind_triggers(sql::Connection& db, std::string_view kind) {
  for (const std::string_view event : kEvents) {
    const std::string id = std::string(row_word(event)) + ".id";
    const std::string name = "search_" + std::string(kind) + "_" + std::string(event);
    ZV_TRY(run_assembled(db, replaced_trigger(name, event, kind, mark_unless_queued(kind, id) + " " +
                                                                     forget_error(kind, id))));
    if (kind != "notes") continue;
    // A recording's title shows in the documents it is linked to.
    const std::string title_body =
        "INSERT INTO search_dirty(kind,id) SELECT 'documents',l.document_id FROM document_recordings l "
        "WHERE l.recording_id=" + id +
        " AND NOT EXISTS(SELECT 1 FROM search_dirty d WHERE d.kind='documents' AND d.id=l.document_id);";
    // The name must differ from search_notes_ plus the event, created just above, or this would
    // replace that trigger and note writes would no longer mark the note itself.
    ZV_TRY(run_assembled(db, replaced_trigger("search_note_title_" + std::string(event), event, "notes", title_body)));
  }
  return {};
}

// A link is no source of its own, so a change to one marks both of its ends, the recording first
// and then the document.
EngineResult<void> create_link_triggers(sql::Connection& db) {
  for (const std::string_view event : kEvents) {
    const std::string row(row_word(event));
    ZV_TRY(run_assembled(db, replaced_trigger("search_link_" + std::string(event), event, "document_recordings",
                                              mark_unless_queued("notes", row + ".recording_id") + " " +
                                                  mark_unless_queued("documents", row + ".document_id"))));
  }
  return {};
}

// Created once and never replaced.
EngineResult<void> create_attachment_chunk_triggers(sql::Connection& db) {
  // A chunk is queued under the attachment that owns it, so writing ten chunks of one asset leaves
  // a single mark. Because an existing trigger is kept, an edit to this text reaches only
  // databases that do not have the trigger yet.
  for (const std::string_view event : kEvents) {
    const std::string asset = std::string(row_word(event)) + ".asset_id";
    ZV_TRY(run_assembled(db, "CREATE TRIGGER IF NOT EXISTS search_attachment_chunk_" + std::string(event) +
                                 " AFTER " + std::string(event) + " ON attachment_chunks BEGIN INSERT OR IGNORE "
                                 "INTO search_dirty VALUES('attachments'," + asset + "); " +
                                 forget_error("attachments", asset) + " END;"));
  }
  return {};
}

// An update fires on both rows, so a label moved between notes marks both.
EngineResult<void> create_speaker_triggers(sql::Connection& db) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kForms = {
      {{"INSERT", "NEW"}, {"UPDATE", "NEW"}, {"UPDATE", "OLD"}, {"DELETE", "OLD"}}};
  for (const std::string_view table : {std::string_view("speaker_revisions"), std::string_view("speaker_choices")}) {
    for (const auto& [event, row] : kForms) {
      const std::string note = std::string(row) + ".note_id";
      // The row word keeps the two UPDATE triggers apart; with one shared name the second would
      // drop the first. Moving a label from n1 to n2 fires both, marking n2 through NEW and n1
      // through OLD. If the note stays the same, whichever fires second finds the mark already
      // there.
      const std::string name = "search_" + std::string(table) + "_" + std::string(event) + "_" + std::string(row);
      ZV_TRY(run_assembled(db, replaced_trigger(name, event, table,
                                                mark_unless_queued("notes", note) + " " + forget_error("notes", note))));
    }
  }
  return {};
}

constexpr sql::Sql kRestartScan("UPDATE search_scan SET last_row=0,complete=0;");
constexpr sql::Sql kRestartScanAndForget("UPDATE search_scan SET last_row=0,complete=0; DELETE FROM search_errors;");

}  // namespace

// Returns the constant and not the argument, so the view stays valid after the caller's string is
// gone. scan_batch also relies on this to splice the result into SQL as a table name.
std::optional<std::string_view> source_kind(std::string_view text) {
  for (const std::string_view kind : kSourceKinds) {
    if (kind == text) return kind;
  }
  return std::nullopt;
}

EngineResult<void> ensure_tables(sql::Connection& db) {
  ZV_TRY(sql::execute_batch(db, kTables));
  // Temporary objects belong to one connection, so this must run on each connection that will call
  // status_counts. It follows kTables because its triggers watch search_dirty.
  ZV_TRY(sql::execute_batch(db, kPendingCount));
  const std::optional<std::string> id = core::new_id();
  if (!id) return engine_failure(EngineError::RandomUnavailable);
  // An id is drawn on every call, but OR IGNORE drops it when row 1 exists, so reopening keeps the
  // stored one.
  ZV_TRY(sql::execute(db, "INSERT OR IGNORE INTO search_state VALUES(1,?1)", {*id}));
  for (const std::string_view kind : kSourceKinds) {
    // On a new database these inserts set the walking order. Later calls leave existing rows and
    // their progress alone, while a kind added to kSourceKinds gets a fresh row at the end and is
    // walked from its start.
    ZV_TRY(sql::execute(db, "INSERT OR IGNORE INTO search_scan(kind) VALUES(?1)", {kind}));
    ZV_TRY(create_kind_triggers(db, kind));
  }
  ZV_TRY(create_link_triggers(db));
  ZV_TRY(create_attachment_chunk_triggers(db));
  ZV_TRY(create_speaker_triggers(db));
  return {};
}

EngineResult<void> restart_scan_and_forget_errors(sql::Connection& db) {
  ZV_TRY(sql::execute_batch(db, kRestartScanAndForget));
  return {};
}

EngineResult<void> restart_scan(sql::Connection& db) {
  ZV_TRY(sql::execute_batch(db, kRestartScan));
  return {};
}

// An UPDATE, because the copied row 1 already holds the original's id and an INSERT OR IGNORE
// would keep it. Meant for the copy alone: on the live database it would break the tie to the
// existing cache.
EngineResult<void> detach_copy(sql::Connection& copy) {
  const std::optional<std::string> id = core::new_id();
  if (!id) return engine_failure(EngineError::RandomUnavailable);
  ZV_TRY(sql::execute(copy, "UPDATE search_state SET cache_id=?1 WHERE id=1", {*id}));
  return restart_scan_and_forget_errors(copy);
}

// Does by hand what a kind trigger does on a write. The error is cleared even if the mark was
// already there. The kind is not checked, and no transaction is opened here, so the two statements
// are atomic only inside one of the caller's.
EngineResult<void> mark_source(sql::Connection& db, std::string_view kind, std::string_view id) {
  ZV_TRY(sql::execute(db, "INSERT OR IGNORE INTO search_dirty VALUES(?1,?2)", {kind, id}));
  ZV_TRY(sql::execute(db, "DELETE FROM search_errors WHERE kind=?1 AND id=?2", {kind, id}));
  return {};
}

EngineResult<void> scan_batch(sql::Connection& db) {
  ZV_TRY_ASSIGN(const auto next,
                sql::optional(sql::query_row<std::string, std::int64_t>(
                    db, "SELECT kind,last_row FROM search_scan WHERE complete=0 ORDER BY rowid LIMIT 1", {})));
  // Once every kind is complete, a call does nothing and succeeds.
  if (!next) return {};
  const auto& [kind_text, last_row] = *next;
  const std::optional<std::string_view> kind = source_kind(kind_text);
  if (!kind) return engine_failure(EngineError::InvalidConfig, "unknown search scan kind");

  // A table name cannot be bound, so the checked constant is spliced in and last_row stays a
  // parameter. Continuing by rowid, not by OFFSET, means that rows deleted behind the walk do not
  // shift it.
  const std::string select =
      "SELECT rowid,id FROM " + std::string(*kind) + " WHERE rowid>?1 ORDER BY rowid LIMIT 64";
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(db, sql::Sql::assembled(select)));
    ZV_TRY(sql::bind_parameters(statement, {last_row}));
    for (;;) {
      ZV_TRY_ASSIGN(const bool more, sql::step(statement));
      if (!more) break;
      const sql::Row row(statement.handle());
      ZV_TRY_ASSIGN(const std::int64_t rowid, row.integer(0));
      ZV_TRY_ASSIGN(sql::SqlValue id, row.value(1));
      // Ids are text in every source table; any other value is kept as its text.
      std::string text;
      if (const auto* s = std::get_if<std::string>(&id.data)) text = *s;
      else if (const auto* i = std::get_if<std::int64_t>(&id.data)) text = std::to_string(*i);
      else continue;
      rows.emplace_back(rowid, std::move(text));
    }
  }
  // last_row is a rowid, not a count. With rowids 1 to 130 the batches end at 64, 128 and 130; the
  // fourth finds nothing, keeps 130 and sets complete.
  const std::int64_t new_last = rows.empty() ? last_row : rows.back().first;
  const std::int64_t complete = rows.empty() ? 1 : 0;
  // Marks and progress commit together. Progress saved without its marks would skip up to 64 rows
  // for good, whereas marks without progress would merely be offered again and ignored.
  return sql::in_transaction(db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    for (const auto& [rowid, id] : rows) {
      ZV_TRY(sql::execute(db, "INSERT OR IGNORE INTO search_dirty VALUES(?1,?2)", {*kind, id}));
    }
    ZV_TRY(sql::execute(db, "UPDATE search_scan SET last_row=?1,complete=?2 WHERE kind=?3",
                        {new_last, complete, *kind}));
    return {};
  });
}

namespace {

// The version is read before the count on purpose. If another connection commits in between, the
// new count is stored under the old version and the next call counts again; the other way round,
// an old count would pass as current.
EngineResult<std::uint64_t> pending_marks(sql::Connection& db) {
  ZV_TRY_ASSIGN(const auto version, sql::query_row<std::int64_t>(db, "PRAGMA data_version", {}));
  ZV_TRY_ASSIGN(const auto kept, sql::optional(sql::query_row<std::uint64_t, std::int64_t>(
                                     db, "SELECT marks,data_version FROM temp.search_pending", {})));
  if (kept && std::get<1>(*kept) == std::get<0>(version)) return std::get<0>(*kept);
  ZV_TRY_ASSIGN(const auto counted, sql::query_row<std::uint64_t>(db, "SELECT count(*) FROM search_dirty", {}));
  // Emptying first keeps the table at one row. Until the first count it has none, and the
  // temporary triggers' updates then change nothing.
  ZV_TRY(sql::execute(db, "DELETE FROM temp.search_pending"));
  ZV_TRY(sql::execute(db, "INSERT INTO temp.search_pending VALUES(?1,?2)", {std::get<0>(counted), std::get<0>(version)}));
  return std::get<0>(counted);
}

}  // namespace

JsonResult status_counts(sql::Connection& db) {
  ZV_TRY_ASSIGN(const std::uint64_t pending, pending_marks(db));
  ZV_TRY_ASSIGN(const auto scanning,
                sql::query_row<bool>(db, "SELECT EXISTS(SELECT 1 FROM search_scan WHERE complete=0)", {}));
  ZV_TRY_ASSIGN(const auto unreadable, sql::query_row<std::uint64_t>(db, "SELECT count(*) FROM search_errors", {}));
  core::json::Value status = core::json::Value::object();
  // Unreadable sources do not count as building: an empty queue and a finished walk with one error
  // row give false.
  status.set("building", pending > 0 || std::get<0>(scanning));
  status.set("pending", pending);
  status.set("scanning", std::get<0>(scanning));
  status.set("unreadable", std::get<0>(unreadable));
  return status;
}

EngineResult<std::string> cache_id(sql::Connection& db) {
  ZV_TRY_ASSIGN(auto row, sql::query_row<std::string>(db, "SELECT cache_id FROM search_state WHERE id=1", {}));
  return std::get<0>(std::move(row));
}

}  // namespace zelvan::search

namespace zelvan::entries {

EngineResult<bool> is_pending(sql::Connection& db, sql::Connection& cache, std::string_view kind,
                              std::string_view source_id, std::optional<std::string_view> document_id) {
  // media_links lives in the cache, on another connection, so the two databases cannot be joined.
  // The linked block ids are carried across as a JSON array bound to ?4, which json_each unpacks;
  // for kinds other than "notes" it stays empty.
  core::json::Value blocks = core::json::Value::array();
  if (kind == "notes") {
    ZV_TRY_ASSIGN(const auto ids,
                  sql::query_texts(cache, "SELECT block_id FROM media_links WHERE recording_id=?1", {source_id}));
    for (const std::string& id : ids) blocks.push(id);
  }
  const std::optional<std::string> encoded = core::json::write(blocks);
  if (!encoded) return engine_failure(EngineError::Json, "block list not writable");
  // A mark on the document makes a hit of any kind pending, while block marks count for "notes"
  // alone. With a NULL ?3 the document comparisons are never true, which leaves the source itself
  // and the linked blocks.
  ZV_TRY_ASSIGN(const auto pending,
                sql::query_row<bool>(
                    db,
                    "SELECT EXISTS(SELECT 1 FROM search_dirty WHERE (kind=?1 AND id=?2) OR (kind='documents' AND "
                    "id=?3) OR (?1='notes' AND kind='note_blocks' AND (id IN (SELECT id FROM note_blocks WHERE "
                    "document_id=?3) OR id IN (SELECT value FROM json_each(?4)))))",
                    {kind, source_id, document_id, *encoded}));
  return std::get<0>(pending);
}

}  // namespace zelvan::entries
