/*
 * Turns a table description into a one-row SELECT and reads the resulting row into JSON columns
 * and optional payload bytes. Both steps need the same RowTable: the reader finds values by
 * position, and those positions come from the order in which the SELECT list was assembled.
 */
#include "sql/plain_row.h"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace zelvan::rows {
namespace {

// ASCII only, and a digit may not come first: "a1" passes, while "1a", "a b" and the empty name
// fail.
bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

sql::SqlResult<sql::Statement> prepare_plain_row(sql::Connection& connection, const RowTable& table) {
  // The text is assembled from the description, so the description is held
  // to plain identifiers: nothing in it can change what the text means.
  bool plain = is_plain_identifier(table.name) && table.key_columns <= table.columns.size();
  for (const std::string_view column : table.columns) plain = plain && is_plain_identifier(column);
  if (!plain) {
    return core::fail(sql::SqlError::database(SQLITE_MISUSE, "row table description is not plain identifiers"));
  }
  std::string text = "SELECT ";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) text += ',';
    text += table.columns[i];
  }
  // Placed after all described columns, so its position equals columns.size(), where
  // read_plain_row looks for it.
  if (table.has_payload) text += ",payload";
  text += " FROM ";
  text += table.name;
  text += " WHERE ";
  for (std::size_t i = 0; i < table.key_columns; ++i) {
    if (i > 0) text += " AND ";
    text += table.columns[i];
    // SQLite numbers parameters from 1, hence i + 1. Table t with columns a, b, c, two of them
    // keys, and a payload gives "SELECT a,b,c,payload FROM t WHERE a=?1 AND b=?2".
    text += "=?" + std::to_string(i + 1);
  }
  return sql::prepare(connection, sql::Sql::assembled(text));
}

sql::SqlResult<PlainRow> read_plain_row(sql::Statement& statement, std::vector<sql::SqlValue> keys,
                                        const RowTable& table) {
  // One Param per key, in key order; a number of keys other than the statement's parameter count
  // fails in the bind as WrongParameterCount.
  const std::vector<sql::Param> params(keys.begin(), keys.end());
  return sql::read_row(statement, params, [&table](const sql::Row& row) -> sql::SqlResult<PlainRow> {
    PlainRow plain;
    plain.columns.reserve(table.columns.size());
    const int count = static_cast<int>(table.columns.size());
    for (int position = 0; position < count; ++position) {
      ZV_TRY_ASSIGN(sql::SqlValue value, row.value(position));
      if (auto* i = std::get_if<std::int64_t>(&value.data)) {
        plain.columns.emplace_back(*i);
      } else if (auto* t = std::get_if<std::string>(&value.data)) {
        plain.columns.emplace_back(std::move(*t));
      } else if (value.storage_class() == sql::StorageClass::Null) {
        plain.columns.emplace_back(nullptr);
      } else {
        // Only REAL and BLOB get this far. Returning from the mapper still lets read_row reset the
        // statement.
        return core::fail(sql::SqlError::not_read_only());
      }
    }
    if (table.has_payload) {
      // Demands a BLOB: a NULL payload fails as InvalidColumnType and does not become an absent
      // payload.
      ZV_TRY_ASSIGN(plain.payload, row.bytes(count));
    }
    return plain;
  });
}

}  // namespace zelvan::rows
