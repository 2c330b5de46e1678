/*
 * Keeps share grants as sealed JSON in an SQL table, using the share id both as the row's id and
 * in the name the payload is sealed under. Storing seals first and then writes the row; loading
 * fetches the row, opens it under the same name and parses the result. Loading creates missing
 * tables itself, while storing and the existence check need ensure_tables to have run before them.
 */
#include "sharing/sharing_store.h"

#include "json/parse.h"
#include "sql/run.h"
#include "vault/sealed_json.h"

namespace zelvan::sharing {
namespace {

std::string record_key(std::string_view prefix, std::string_view share_id) {
  std::string key(prefix);
  key += share_id;
  return key;
}

}  // namespace

EngineResult<void> ensure_tables(NotebookStore& store) {
  // IF NOT EXISTS lets this run before each load. A table that is already there keeps its columns,
  // so editing this text does not change existing notebooks.
  ZV_TRY(sql::execute_batch(
      store.db,
      sql::Sql("CREATE TABLE IF NOT EXISTS shared_grants(id TEXT PRIMARY KEY,payload BLOB NOT NULL);\n"
               "   CREATE TABLE IF NOT EXISTS shared_outgoing(id TEXT PRIMARY KEY,version INTEGER NOT NULL,"
               "digest TEXT NOT NULL,payload BLOB NOT NULL);\n"
               "   CREATE TABLE IF NOT EXISTS shared_incoming(id TEXT PRIMARY KEY,version INTEGER NOT NULL,"
               "digest TEXT NOT NULL,expected INTEGER NOT NULL,payload BLOB NOT NULL);\n"
               "   CREATE TABLE IF NOT EXISTS shared_copies(id TEXT PRIMARY KEY,version INTEGER NOT NULL,"
               "payload BLOB NOT NULL);")));
  return {};
}

EngineResult<Grant> load_grant(NotebookStore& store, std::string_view share_id) {
  ZV_TRY(ensure_tables(store));
  // A missing row becomes an empty optional, which keeps it apart from a failing query.
  ZV_TRY_ASSIGN(auto row, sql::optional(sql::query_row<sql::Bytes>(
                              store.db, sql::Sql("SELECT payload FROM shared_grants WHERE id=?1"), {share_id})));
  if (!row) return engine_failure(EngineError::AuthenticationFailed, "no grant for the share");
  // open_json wipes the plaintext on every path.
  ZV_TRY_ASSIGN(core::json::Value value,
                vault::open_json(*store.vault, record_key(kGrantKeyPrefix, share_id), std::get<0>(*row)));
  auto grant = read_grant(value);
  // Wiped after read_grant is done with the value but before its result is tested, so a payload
  // that is not a grant is wiped too.
  core::json::wipe_strings(value);
  if (!grant) return engine_failure(EngineError::Json, "stored grant does not read");
  return std::move(*grant);
}

EngineResult<void> store_grant(NotebookStore& store, const Grant& grant) {
  ZV_TRY_ASSIGN(const auto sealed,
                vault::seal_json(*store.vault, record_key(kGrantKeyPrefix, grant.share_id), grant_value(grant)));
  ZV_TRY(sql::execute(store.db,
                      sql::Sql("INSERT INTO shared_grants VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET "
                               "payload=excluded.payload"),
                      {std::string_view(grant.share_id), sealed}));
  return {};
}

EngineResult<bool> grant_exists(NotebookStore& store, std::string_view share_id) {
  ZV_TRY_ASSIGN(const auto row, sql::query_row<std::int64_t>(
                                    store.db, sql::Sql("SELECT EXISTS(SELECT 1 FROM shared_grants WHERE id=?1)"),
                                    {share_id}));
  // SELECT EXISTS yields one row holding 0 or 1 even for an empty table, so a missing row needs no
  // handling.
  return std::get<0>(row) != 0;
}

EngineResult<account_session::AccountSession> load_account_session(NotebookStore& store) {
  ZV_TRY_ASSIGN(auto session, account_session::load_session(store));
  if (!session) return engine_failure(EngineError::Json, "no account session is stored");
  return std::move(*session);
}

}  // namespace zelvan::sharing
