// The direct row read: one row of a table whose rows travel as direct
// records, read as a PlainRow of JSON columns and optional payload bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "sql/run.h"

namespace zelvan::rows {

// A table whose rows travel as direct records. The names are constants of
// the engine's schema, never values from outside.
struct RowTable {
  std::string_view name;
  std::vector<std::string_view> columns;  // key columns first
  std::size_t key_columns = 0;
  bool has_payload = false;  // a "payload" BLOB column after the described ones
};

// One row as direct records carry it.
struct PlainRow {
  core::json::Array columns;  // JSON null, integer or string, in described order
  std::optional<sql::Bytes> payload;  // absent when the table has no payload
  bool operator==(const PlainRow&) const = default;
};

// Prepares "SELECT c1,...,cn[,payload] FROM table WHERE k1=?1 AND ..." for
// the table. A description whose names are not plain identifiers, or with
// more key columns than columns, is refused before anything is compiled.
sql::SqlResult<sql::Statement> prepare_plain_row(sql::Connection& connection, const RowTable& table);

// Reads the row of the statement `prepare_plain_row` gave, for exactly as
// many key values as the table has key columns. No row gives NoRow (the
// row is absent); a REAL or BLOB in a described column gives NotReadOnly.
sql::SqlResult<PlainRow> read_plain_row(sql::Statement& statement, std::vector<sql::SqlValue> keys,
                                        const RowTable& table);

}  // namespace zelvan::rows
