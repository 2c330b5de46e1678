/*
 * Runs fixed queries that each answer one value: one_column reads a single row, hands out its only
 * column and passes a failed query on to the caller.
 */
#include "store/statements.h"

namespace zelvan::store {
namespace {

template <class T>
sql::SqlResult<T> one_column(sql::Connection& db, sql::Sql text) {
  ZV_TRY_ASSIGN(auto row, (sql::query_row<T>(db, text, {})));
  // The row is a tuple, and moving it lets a payload leave without being copied.
  return std::get<0>(std::move(row));
}

}  // namespace

sql::SqlResult<sql::Bytes> query_config_payload(sql::Connection& db) {
  return one_column<sql::Bytes>(db, sql::Sql("SELECT payload FROM meta WHERE name='config'"));
}

sql::SqlResult<sql::Bytes> query_check_payload(sql::Connection& db) {
  return one_column<sql::Bytes>(db, sql::Sql("SELECT payload FROM meta WHERE name='check'"));
}

sql::SqlResult<std::int64_t> query_application_id(sql::Connection& db) {
  return one_column<std::int64_t>(db, sql::Sql("PRAGMA application_id"));
}

sql::SqlResult<std::int64_t> query_user_version(sql::Connection& db) {
  return one_column<std::int64_t>(db, sql::Sql("PRAGMA user_version"));
}

// Only tables count, so indexes and views leave the number unchanged.
sql::SqlResult<std::int64_t> query_table_count(sql::Connection& db) {
  return one_column<std::int64_t>(db, sql::Sql("SELECT count(*) FROM sqlite_master WHERE type='table'"));
}

}  // namespace zelvan::store
