/*
 * Sets up the SQLite side of direct sync and answers questions about its state. ensure_tables
 * creates the tables and then installs triggers, so an ordinary write to a synced table queues its
 * (kind, key) in direct_dirty and replaces the change token as part of the same write. The
 * importing flag in direct_control switches this capture off, while log inserts and peer changes
 * renew the token regardless. The functions after it read the token with its pending hint, the
 * queue, the heads of a record and the sealed peer cursors, which count only while the log still
 * holds the entry they name.
 */
#include "direct/direct_store.h"

#include <algorithm>

#include "capture_gate/capture_gate.h"
#include "direct/revision_log.h"
#include "direct/rows.h"
#include "json/record.h"
#include "sql/run.h"
#include "sql/transaction.h"
#include "vault/sealed_json.h"

namespace zelvan::direct {
namespace {

// Runs at every open, so each statement has to be repeatable: IF NOT EXISTS and INSERT OR IGNORE
// leave scan progress, walk cursors and the importing flag as they were. AUTOINCREMENT keeps
// SQLite from handing out the sequence of a deleted log row again, which matters because peer
// cursors remember sequences. The primary key of direct_heads includes the id, so a record can
// have several heads, while direct_selected admits one id per record.
constexpr sql::Sql kDirectTables(
    "CREATE TABLE IF NOT EXISTS direct_control(id INTEGER PRIMARY KEY CHECK(id=1),importing INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO direct_control VALUES(1,0);"
    "CREATE TABLE IF NOT EXISTS direct_dirty(kind TEXT NOT NULL,key TEXT NOT NULL,force INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY(kind,key));"
    "CREATE TABLE IF NOT EXISTS direct_scan(kind TEXT PRIMARY KEY,last_row INTEGER NOT NULL DEFAULT 0,"
    "complete INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS direct_log(sequence INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT UNIQUE NOT NULL,"
    "kind TEXT NOT NULL,key TEXT NOT NULL,bytes INTEGER NOT NULL,content_hash TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS direct_log_scope ON direct_log(kind,key,sequence);"
    "CREATE TABLE IF NOT EXISTS direct_parts(id TEXT NOT NULL REFERENCES direct_log(id),part INTEGER NOT NULL,"
    "payload BLOB NOT NULL,PRIMARY KEY(id,part));"
    "CREATE TABLE IF NOT EXISTS direct_heads(kind TEXT NOT NULL,key TEXT NOT NULL,id TEXT NOT NULL "
    "REFERENCES direct_log(id),PRIMARY KEY(kind,key,id));"
    "CREATE TABLE IF NOT EXISTS direct_selected(kind TEXT NOT NULL,key TEXT NOT NULL,id TEXT NOT NULL "
    "REFERENCES direct_log(id),PRIMARY KEY(kind,key));"
    "CREATE TABLE IF NOT EXISTS direct_pending(id TEXT PRIMARY KEY REFERENCES direct_log(id));"
    "CREATE TABLE IF NOT EXISTS direct_kept_roots(kind TEXT NOT NULL,key TEXT NOT NULL,PRIMARY KEY(kind,key));"
    "CREATE TABLE IF NOT EXISTS direct_walk(name TEXT PRIMARY KEY,cursor INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO direct_walk VALUES('flush',0),('project',0);"
    "CREATE TABLE IF NOT EXISTS direct_cursors(scope TEXT PRIMARY KEY,payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS direct_inbox(peer TEXT PRIMARY KEY,id TEXT NOT NULL,bytes INTEGER NOT NULL,"
    "received INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS direct_inbox_parts(peer TEXT NOT NULL REFERENCES direct_inbox(peer) "
    "ON DELETE CASCADE,part INTEGER NOT NULL,payload BLOB NOT NULL,PRIMARY KEY(peer,part));");

// The upsert replaces the token at each run: 16 random bytes become 32 lowercase hex characters.
// The log trigger has no importing condition, so a revision that arrives from a peer renews the
// token too.
constexpr sql::Sql kChangeToken(
    "CREATE TABLE IF NOT EXISTS direct_change(id INTEGER PRIMARY KEY CHECK(id=1),token TEXT NOT NULL);"
    "INSERT INTO direct_change VALUES(1,lower(hex(randomblob(16)))) ON CONFLICT(id) DO UPDATE SET "
    "token=excluded.token;"
    "CREATE TRIGGER IF NOT EXISTS direct_change_import AFTER INSERT ON direct_log BEGIN "
    "UPDATE direct_change SET token=lower(hex(randomblob(16))) WHERE id=1; END;");

// Used both as a statement of its own and inside trigger bodies, where the closing semicolon is
// required.
constexpr std::string_view kRenew = "UPDATE direct_change SET token=lower(hex(randomblob(16))) WHERE id=1;";
// Follows the table name directly, hence the leading space. touch_trigger appends an AND to it, so
// it has to stay one plain condition.
constexpr std::string_view kNotImporting = " WHEN (SELECT importing FROM direct_control WHERE id=1)=0";

struct Operation {
  std::string_view word;
  std::string_view row;  // "NEW." or "OLD."
};
// SQLite offers no NEW row in a delete trigger, so the key comes from OLD there. An update queues
// the key as it stands after the change.
constexpr Operation kOperations[] = {{"INSERT", "NEW."}, {"UPDATE", "NEW."}, {"DELETE", "OLD."}};

// Dropped and created again at each open, so the trigger follows the current key expression of the
// kind. For an insert into tasks it is named direct_tasks_INSERT and queues 'tasks' with a key
// such as ["a"]. A record already in the queue keeps its row and force flag, but the token is
// renewed even then.
std::string capture_trigger(const rows::SyncedKind& kind, const Operation& op) {
  const std::string table(kind.table.name);
  const std::string name = "direct_" + table + "_" + std::string(op.word);
  return "DROP TRIGGER IF EXISTS " + name + "; CREATE TRIGGER " + name + " AFTER " + std::string(op.word) + " ON " +
         table + std::string(kNotImporting) + " BEGIN INSERT INTO direct_dirty(kind,key) VALUES('" + table + "'," +
         rows::key_expression(kind, op.row) + ") ON CONFLICT(kind,key) DO NOTHING; " + std::string(kRenew) + " END;";
}

// Queues the parent of a changed row with force=1, because the parent's own content has not
// changed and the flush would otherwise drop it as equal to the selected revision. A parent
// already queued is raised to force=1; one that does not exist is left out. The token needs no
// renewal here, since the capture trigger fires for the same write. Call it only for a kind that
// has a touch.
std::string touch_trigger(const rows::SyncedKind& kind, const Operation& op) {
  const std::string table(kind.table.name);
  const std::string parent(kind.touch->parent);
  const std::string column = std::string(op.row) + std::string(kind.touch->column);
  return "CREATE TRIGGER IF NOT EXISTS direct_touch_" + table + "_" + std::string(op.word) + " AFTER " +
         std::string(op.word) + " ON " + table + std::string(kNotImporting) + " AND " + column +
         " IS NOT NULL BEGIN INSERT INTO direct_dirty(kind,key,force) SELECT '" + parent + "',json_array(" + column +
         "),1 WHERE EXISTS(SELECT 1 FROM " + parent + " WHERE id=" + column +
         ") ON CONFLICT(kind,key) DO UPDATE SET force=1; END;";
}

EngineResult<bool> table_exists(sql::Connection& db, std::string_view table) {
  ZV_TRY_ASSIGN(const auto row,
                sql::query_row<bool>(db, sql::Sql("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                                  "name=?1)"),
                                     {table}));
  return std::get<0>(row);
}

EngineResult<void> capture_kinds(sql::Connection& db) {
  for (const rows::SyncedKind& kind : rows::synced_kinds()) {
    // A table the notebook does not hold yet gets its scan row and triggers
    // at the first open that finds it, and scans from rowid 0 then.
    ZV_TRY_ASSIGN(const bool exists, table_exists(db, kind.table.name));
    if (!exists) continue;
    // OR IGNORE keeps last_row and complete from earlier opens, so a finished scan does not start
    // again.
    ZV_TRY(sql::execute(db, sql::Sql("INSERT OR IGNORE INTO direct_scan(kind) VALUES(?1)"), {kind.table.name}));
    for (const Operation& op : kOperations) {
      ZV_TRY(sql::execute_batch(db, sql::Sql::assembled(capture_trigger(kind, op))));
      if (kind.touch) ZV_TRY(sql::execute_batch(db, sql::Sql::assembled(touch_trigger(kind, op))));
    }
  }
  return {};
}

// The sealed cursor of a peer: {"sequence","id"}.
struct Cursor {
  std::uint64_t sequence = 0;
  std::string id;
};
namespace field = core::json::field;
namespace kind = core::json::kind;
// Unknown members are ignored, so a cursor with additional fields still reads; both named fields
// must be present.
constexpr auto kCursorRecord = core::json::record<Cursor>(
    {.shapes = core::json::Shapes::ObjectOnly, .unknown = core::json::Unknown::Ignore},
    field::required("sequence", &Cursor::sequence, kind::u64), field::required("id", &Cursor::id, kind::text));

}  // namespace

EngineResult<void> ensure_tables(NotebookStore& store) {
  sql::Connection& db = store.db;
  ZV_TRY(sql::execute_batch(db, kDirectTables));
  // CREATE TABLE IF NOT EXISTS does not alter a table that is already there, so a queue without
  // the force column gets it here. Rows already waiting take the default 0.
  ZV_TRY_ASSIGN(const std::vector<std::string> columns,
                sql::query_texts(db, sql::Sql("SELECT name FROM pragma_table_info('direct_dirty')")));
  if (std::find(columns.begin(), columns.end(), "force") == columns.end()) {
    ZV_TRY(sql::execute_batch(db, sql::Sql("ALTER TABLE direct_dirty ADD COLUMN force INTEGER NOT NULL DEFAULT 0;")));
  }
  // One transaction covers the new token and the dropping and recreating of triggers. If a step
  // fails, the previous triggers come back instead of leaving some tables without capture.
  return sql::in_transaction(db, sql::Begin::Deferred, [&]() -> EngineResult<void> {
    ZV_TRY(sql::execute_batch(db, kChangeToken));
    for (const Operation& op : kOperations) {
      // These carry no importing condition: adding, changing or removing a peer renews the token
      // at any time.
      const std::string text = "CREATE TRIGGER IF NOT EXISTS direct_change_peer_" + std::string(op.word) + " AFTER " +
                               std::string(op.word) + " ON device_peers BEGIN " + std::string(kRenew) + " END;";
      ZV_TRY(sql::execute_batch(db, sql::Sql::assembled(text)));
    }
    return capture_kinds(db);
  });
}

EngineResult<ChangeHint> read_change_hint(NotebookStore& store) {
  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(true));
  // Token and pending flag come from one SELECT and so describe the same state of the database.
  // The gate is checked again afterwards, so a capture that took priority during the read turns
  // the result into an error.
  auto row = sql::query_row<std::string, bool>(
      store.db,
      sql::Sql("SELECT token,EXISTS(SELECT 1 FROM direct_dirty) OR EXISTS(SELECT 1 FROM direct_pending) OR "
               "EXISTS(SELECT 1 FROM direct_scan WHERE complete=0) FROM direct_change WHERE id=1"),
      {});
  if (!row) return core::fail(EngineError(row.error()));
  ZV_TRY(gate.check());
  return ChangeHint{std::get<0>(*row), std::get<1>(*row)};
}

EngineResult<void> renew_change_token(NotebookStore& store) {
  ZV_TRY(sql::execute(store.db, sql::Sql::assembled(kRenew)));
  return {};
}

// Keys are compared as text, so the caller must pass the compact JSON array that the triggers
// store: ["a",7] matches, while the same array with a space after the comma does not.
EngineResult<bool> is_dirty(NotebookStore& store, std::string_view kind, std::string_view key) {
  ZV_TRY_ASSIGN(const auto row, sql::query_row<bool>(
                                    store.db, sql::Sql("SELECT EXISTS(SELECT 1 FROM direct_dirty WHERE kind=?1 AND key=?2)"),
                                    {kind, key}));
  return std::get<0>(row);
}

// The limit is one above the cap, which reveals an overflow without reading further: 256 ids are
// returned, a 257th makes the call fail.
EngineResult<std::vector<std::string>> list_heads(NotebookStore& store, std::string_view kind, std::string_view key) {
  ZV_TRY_ASSIGN(std::vector<std::string> heads,
                sql::query_texts(store.db,
                                 sql::Sql("SELECT id FROM direct_heads WHERE kind=?1 AND key=?2 ORDER BY id LIMIT 257"),
                                 {kind, key}));
  if (heads.size() > 256) return engine_failure(EngineError::ObjectTooLarge, "more than 256 heads");
  return heads;
}

// Serves as the primary key of the cursor row and as the scope it is sealed and opened with. A
// change to this format would leave existing cursors unfound.
std::string peer_cursor_scope(const peers::PeerScope& peer) {
  return "direct-cursor:" + peer.account_id + ":" + peer.device_id + ":" + peer.endpoint_id;
}

EngineResult<std::uint64_t> read_peer_cursor(NotebookStore& store, const peers::PeerScope& peer) {
  const std::string scope = peer_cursor_scope(peer);
  ZV_TRY_ASSIGN(const auto sealed,
                sql::optional(sql::query_row<sql::Bytes>(
                    store.db, sql::Sql("SELECT payload FROM direct_cursors WHERE scope=?1"), {scope})));
  if (!sealed) return std::uint64_t{0};
  ZV_TRY_ASSIGN(core::json::Value record, vault::open_json(*store.vault, scope, std::get<0>(*sealed)));
  auto cursor = kCursorRecord.read(record);
  // Wiped before the outcome is looked at, so the opened strings are also cleared when the record
  // does not match.
  core::json::wipe_strings(record);
  if (!cursor) return engine_failure(EngineError::Json, "cursor");
  // A cursor whose entry has left the log counts as 0, which means the start of the log.
  ZV_TRY_ASSIGN(const auto entry, find_log_entry(store, cursor->id));
  return entry ? cursor->sequence : std::uint64_t{0};
}

EngineResult<void> advance_peer_cursor(NotebookStore& store, const peers::PeerScope& peer, std::uint64_t sequence,
                                       std::string_view id) {
  // Log sequences are signed 64-bit integers in SQLite, so no entry can have a number of 2^63 or
  // more.
  if (sequence >= (std::uint64_t{1} << 63)) return engine_failure(EngineError::InvalidConfig, "sequence");
  ZV_TRY_ASSIGN(const auto entry, find_log_entry(store, id));
  if (!entry) return engine_failure(EngineError::InvalidConfig, "revision not in the log");
  ZV_TRY_ASSIGN(const std::uint64_t current, read_peer_cursor(store, peer));
  // An equal or lower position succeeds without a write: a cursor at 12 stays there when told 9.
  // If the entry behind 12 has left the log, the current position reads as 0 and 9 is stored.
  if (current >= sequence) return {};
  const std::string scope = peer_cursor_scope(peer);
  ZV_TRY_ASSIGN(const sql::Bytes sealed,
                vault::seal_json(*store.vault, scope, kCursorRecord.write(Cursor{sequence, std::string(id)})));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO direct_cursors VALUES(?1,?2) ON CONFLICT(scope) DO UPDATE SET "
                               "payload=excluded.payload"),
                      {scope, sealed}));
  return {};
}

}  // namespace zelvan::direct
