// The single-row statements of the store itself.
#pragma once

#include <cstdint>

#include "sql/run.h"

namespace zelvan::store {

sql::SqlResult<sql::Bytes> query_config_payload(sql::Connection& db);
sql::SqlResult<sql::Bytes> query_check_payload(sql::Connection& db);
// SQLite answers 0 while no application id has been set.
sql::SqlResult<std::int64_t> query_application_id(sql::Connection& db);
// Likewise 0 until a version is set.
sql::SqlResult<std::int64_t> query_user_version(sql::Connection& db);
// 0 for a database without a schema.
sql::SqlResult<std::int64_t> query_table_count(sql::Connection& db);

}  // namespace zelvan::store
