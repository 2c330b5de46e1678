/*
 * Keeps rules, tombstones of removed rules and the journal of ready events in SQLite, with each
 * record's JSON sealed in a payload column beside a few plain columns. On the way in, a record is
 * turned into JSON, sealed under a key made from its type and id, and written to its row. Loading
 * reverses this and, for rules and tombstones, compares the opened record with the row.
 * ensure_tables must have run on the database before the other functions can use it. Events are
 * sealed in one call and inserted in another.
 */
#include "automations/automation_store.h"

#include <algorithm>
#include <limits>

#include "sql/run.h"
#include "vault/sealed_json.h"

namespace zelvan::automations {
namespace {

using core::domain::format_uuid;

// AUTOINCREMENT keeps a seq from being used again after its row is deleted. The UNIQUE clause on
// deliveries allows one row for each combination of rule, rule revision and event. The index on
// "retired" is not in this batch, because a journal created earlier may still lack that column.
constexpr sql::Sql kTables(
    "CREATE TABLE IF NOT EXISTS automation_events(seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
    "payload BLOB NOT NULL, retired INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS automation_rules(id TEXT PRIMARY KEY, revision INTEGER NOT NULL, "
    "enabled INTEGER NOT NULL, cursor INTEGER NOT NULL, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS automation_deliveries(id TEXT PRIMARY KEY, rule_id TEXT NOT NULL, "
    "rule_revision INTEGER NOT NULL, event_id TEXT NOT NULL, state TEXT NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, due INTEGER NOT NULL DEFAULT 0, attempt_id TEXT, status INTEGER, "
    "error TEXT, updated INTEGER NOT NULL, bytes INTEGER NOT NULL DEFAULT 0, parts INTEGER NOT NULL DEFAULT 0, "
    "payload BLOB NOT NULL, UNIQUE(rule_id, rule_revision, event_id));"
    "CREATE INDEX IF NOT EXISTS automation_due ON automation_deliveries(state, due);"
    "CREATE TABLE IF NOT EXISTS automation_parts(id TEXT NOT NULL, sequence INTEGER NOT NULL, "
    "payload BLOB NOT NULL, PRIMARY KEY(id, sequence));"
    "CREATE TABLE IF NOT EXISTS automation_removed_rules(id TEXT PRIMARY KEY, revision INTEGER NOT NULL, "
    "payload BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS automation_terminal ON automation_deliveries(state, updated, id);"
    "CREATE INDEX IF NOT EXISTS automation_rule_state ON automation_deliveries(rule_id, state);");

EngineResult<core::json::Value> open_record(NotebookStore& store, const std::string& key, const sql::Bytes& sealed) {
  return vault::open_json(*store.vault, key, sealed);
}

// The record's value read by `read`, its strings wiped afterwards.
template <class T, class Read>
EngineResult<T> decode(core::json::Value value, Read read) {
  auto decoded = read(value);
  // Wiping before the outcome is tested clears the strings of a record that failed to decode as
  // well. It covers the JSON value held here, not the record that is returned.
  core::json::wipe_strings(value);
  // The reader's own error is replaced, so callers see one code and message whatever did not fit.
  if (!decoded) return engine_failure(EngineError::Json, "invalid JSON contract");
  return std::move(*decoded);
}

}  // namespace

// The prefix keeps the key of a rule apart from that of its tombstone, which has the same id.
// Opening a payload needs the text it was sealed under, so changing a prefix cuts off the records
// already stored.
std::string rule_key(const Uuid& id) { return "automation-rule:" + format_uuid(id); }
std::string removed_key(const Uuid& id) { return "automation-removed:" + format_uuid(id); }
std::string event_key(std::string_view event_id) { return "automation-event:" + std::string(event_id); }

EngineResult<void> ensure_tables(NotebookStore& store) {
  // All steps can run again on a finished database, as each one creates only what is not there
  // yet.
  ZV_TRY(sql::execute_batch(store.db, kTables));
  ZV_TRY_ASSIGN(const std::vector<std::string> columns,
                sql::query_texts(store.db, sql::Sql("SELECT name FROM pragma_table_info('automation_events')")));
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, and SQLite has no such condition
  // for ADD COLUMN, so the column list is looked up first. Rows already in the journal get 0 and
  // count as live.
  if (std::find(columns.begin(), columns.end(), "retired") == columns.end()) {
    ZV_TRY(sql::execute_batch(store.db,
                              sql::Sql("ALTER TABLE automation_events ADD COLUMN retired INTEGER NOT NULL DEFAULT 0")));
  }
  // Has to follow the ALTER TABLE, since the index names the column added there.
  ZV_TRY(sql::execute_batch(
      store.db, sql::Sql("CREATE INDEX IF NOT EXISTS automation_event_retirement ON automation_events(retired, seq)")));
  return {};
}

EngineResult<AutomationRule> load_rule(NotebookStore& store, const Uuid& id) {
  const std::string text = format_uuid(id);
  // A missing row becomes an empty optional and is turned into NotFound below; other database
  // errors return from here.
  ZV_TRY_ASSIGN(const auto row,
                (sql::optional(sql::query_row<std::int64_t, std::int64_t, sql::Bytes>(
                    store.db, sql::Sql("SELECT revision,enabled,payload FROM automation_rules WHERE id=?1"), {text}))));
  if (!row) return engine_failure(EngineError::NotFound);
  const auto& [revision, enabled, payload] = *row;
  ZV_TRY_ASSIGN(core::json::Value value, open_record(store, rule_key(id), payload));
  ZV_TRY_ASSIGN(AutomationRule rule, decode<AutomationRule>(std::move(value), read_rule));
  // The plain columns can change without the sealed payload, so both must tell the same story. The
  // sign is tested before the cast, because -1 would turn into 18446744073709551615 and could
  // equal a revision in the payload. An enabled value of 2 would pass as true, hence the separate
  // test for 0 and 1.
  if (rule.config.id != id || revision < 0 || rule.revision != static_cast<std::uint64_t>(revision) ||
      (enabled != 0) != rule.enabled || (enabled != 0 && enabled != 1)) {
    return engine_failure(EngineError::AuthenticationFailed, "rule disagrees with its row");
  }
  return rule;
}

EngineResult<void> store_rule(NotebookStore& store, const AutomationRule& rule, std::optional<std::int64_t> cursor) {
  const std::string id = format_uuid(rule.config.id);
  // The payload and the plain columns come from the same rule and are written by one statement,
  // which keeps the agreement load_rule checks.
  ZV_TRY_ASSIGN(const sql::Bytes sealed, vault::seal_json(*store.vault, rule_key(rule.config.id), rule_to_value(rule)));
  const std::int64_t enabled = rule.enabled ? 1 : 0;
  if (cursor) {
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("INSERT INTO automation_rules(id,revision,enabled,cursor,payload) VALUES(?1,?2,?3,?4,?5) "
                                 "ON CONFLICT(id) DO UPDATE SET revision=excluded.revision,enabled=excluded.enabled,"
                                 "cursor=excluded.cursor,payload=excluded.payload"),
                        {id, rule.revision, enabled, *cursor, sealed}));
  } else {
    // The 0 applies to a new row only. The update list leaves the cursor out, so a rule standing
    // at 7 is still at 7 after an edit.
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("INSERT INTO automation_rules(id,revision,enabled,cursor,payload) VALUES(?1,?2,?3,0,?4) "
                                 "ON CONFLICT(id) DO UPDATE SET revision=excluded.revision,enabled=excluded.enabled,"
                                 "payload=excluded.payload"),
                        {id, rule.revision, enabled, sealed}));
  }
  return {};
}

EngineResult<std::optional<RemovedRule>> load_removed_rule(NotebookStore& store, const Uuid& id) {
  ZV_TRY_ASSIGN(const auto row,
                (sql::optional(sql::query_row<std::int64_t, sql::Bytes>(
                    store.db, sql::Sql("SELECT revision,payload FROM automation_removed_rules WHERE id=?1"),
                    {format_uuid(id)}))));
  // A rule that was never removed is an ordinary answer here, not an error as in load_rule.
  if (!row) return std::optional<RemovedRule>();
  const auto& [revision, payload] = *row;
  ZV_TRY_ASSIGN(core::json::Value value, open_record(store, removed_key(id), payload));
  ZV_TRY_ASSIGN(RemovedRule removed, decode<RemovedRule>(std::move(value), read_removed_rule));
  // A removal takes the next revision, so 3 must be followed by 4. The largest value is ruled out
  // before the addition, because it would wrap to 0 and match a revision of 0.
  if (removed.id != id || revision < 0 || removed.revision != static_cast<std::uint64_t>(revision) ||
      removed.previous_revision == std::numeric_limits<std::uint64_t>::max() ||
      removed.revision != removed.previous_revision + 1) {
    return engine_failure(EngineError::AuthenticationFailed, "removed rule disagrees with its row");
  }
  return std::optional<RemovedRule>(std::move(removed));
}

EngineResult<std::int64_t> newest_event_seq(NotebookStore& store) {
  // max() over an empty table still yields one row, holding NULL, which COALESCE turns into 0.
  // Retired events count too.
  ZV_TRY_ASSIGN(const auto row, sql::query_row<std::int64_t>(
                                    store.db, sql::Sql("SELECT COALESCE(max(seq),0) FROM automation_events"), {}));
  return std::get<0>(row);
}

EngineResult<SealedEvent> seal_event(NotebookStore& store, const ReadyEvent& event) {
  // The key uses the same id that queue_event stores in the row, so open_event can rebuild it from
  // the row alone.
  ZV_TRY_ASSIGN(sql::Bytes sealed, vault::seal_json(*store.vault, event_key(event.id), event_to_value(event)));
  return SealedEvent{event.id, std::move(sealed)};
}

EngineResult<void> queue_event(NotebookStore& store, const std::vector<SealedEvent>& events) {
  // The order of the vector decides the order of the new seq values. An id already present, even
  // from earlier in the same vector, is passed over without a constraint error and keeps its first
  // payload. A failure ends the loop, and the rows inserted before it go away only if the caller
  // rolls back a transaction.
  for (const SealedEvent& event : events) {
    ZV_TRY(sql::execute(store.db,
                        sql::Sql("INSERT INTO automation_events(id,payload) SELECT ?1,?2 "
                                 "WHERE NOT EXISTS(SELECT 1 FROM automation_events WHERE id=?1)"),
                        {event.id, event.payload}));
  }
  return {};
}

EngineResult<ReadyEvent> open_event(NotebookStore& store, const std::string& row_id, const sql::Bytes& payload) {
  // row_id is the text id of the event, not its seq, because the key was built from that id.
  ZV_TRY_ASSIGN(core::json::Value value, open_record(store, event_key(row_id), payload));
  return decode<ReadyEvent>(std::move(value), read_event);
}

}  // namespace zelvan::automations
