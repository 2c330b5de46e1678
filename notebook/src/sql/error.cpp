/*
 * Builds SqlError values and renders them as text. A factory starts from an error whose fields
 * hold their header defaults, sets the kind, and fills just the fields that kind carries.
 * describe() then picks its wording by kind and reads those same fields back, so a factory and its
 * case there have to change together.
 */
#include "sql/error.h"

#include <utility>

namespace zelvan::sql {
namespace {

// No default label, so a compiler that warns about unhandled enumerators can point here when a
// storage class is added; "?" answers a value outside the enum.
const char* class_name(StorageClass stored) {
  switch (stored) {
    case StorageClass::Null: return "NULL";
    case StorageClass::Integer: return "INTEGER";
    case StorageClass::Real: return "REAL";
    case StorageClass::Text: return "TEXT";
    case StorageClass::Blob: return "BLOB";
  }
  return "?";
}

SqlError of_kind(SqlError::Kind kind) {
  SqlError error;
  error.kind = kind;
  return error;
}

}  // namespace

SqlError SqlError::database(int code, std::string message) {
  SqlError error = of_kind(Kind::Database);
  error.code = code;
  error.message = std::move(message);
  return error;
}

SqlError SqlError::wrong_parameter_count(std::size_t given, std::size_t needed) {
  SqlError error = of_kind(Kind::WrongParameterCount);
  error.given = given;
  error.needed = needed;
  return error;
}

SqlError SqlError::parameter_conversion(std::string cause) {
  SqlError error = of_kind(Kind::ParameterConversion);
  error.message = std::move(cause);
  return error;
}

SqlError SqlError::no_row() { return of_kind(Kind::NoRow); }

SqlError SqlError::invalid_column_index(int position) {
  SqlError error = of_kind(Kind::InvalidColumnIndex);
  error.position = position;
  return error;
}

SqlError SqlError::invalid_column_type(int position, std::string column_name, StorageClass stored) {
  SqlError error = of_kind(Kind::InvalidColumnType);
  error.position = position;
  // The column's name travels in `message`, which has no other use for this kind. Position 2, name
  // "size" and stored Text read as "invalid column type at column 2 (size): stored TEXT".
  error.message = std::move(column_name);
  error.stored = stored;
  return error;
}

SqlError SqlError::integer_out_of_range(int position, std::int64_t value) {
  SqlError error = of_kind(Kind::IntegerOutOfRange);
  error.position = position;
  error.value = value;
  return error;
}

SqlError SqlError::text_conversion(int position) {
  SqlError error = of_kind(Kind::TextConversion);
  error.position = position;
  return error;
}

SqlError SqlError::not_read_only() { return of_kind(Kind::NotReadOnly); }
SqlError SqlError::multiple_statements() { return of_kind(Kind::MultipleStatements); }
SqlError SqlError::execute_returned_rows() { return of_kind(Kind::ExecuteReturnedRows); }

std::string SqlError::describe() const {
  // Built before the switch for every kind, including those without a position, where it holds the
  // default -1; only the three cases that append it let it show.
  const std::string at = " at column " + std::to_string(position);
  switch (kind) {
    case Kind::Database:
      // An empty message drops the colon too: code 18 without a message gives "database failure
      // 18". The parentheses are needed because + binds tighter than the conditional.
      return "database failure " + std::to_string(code) + (message.empty() ? "" : ": " + message);
    case Kind::WrongParameterCount:
      return "wrong parameter count: " + std::to_string(given) + " given, " + std::to_string(needed) + " needed";
    case Kind::ParameterConversion: return "parameter conversion failure: " + message;
    case Kind::NoRow: return "no row";
    case Kind::InvalidColumnIndex: return "invalid column index " + std::to_string(position);
    case Kind::InvalidColumnType:
      return "invalid column type" + at + " (" + message + "): stored " + class_name(stored);
    case Kind::IntegerOutOfRange: return "integer out of range" + at + ": " + std::to_string(value);
    case Kind::TextConversion: return "text conversion failure" + at;
    case Kind::NotReadOnly: return "not read-only: REAL or BLOB value in a plain row";
    case Kind::MultipleStatements: return "multiple statements in one text";
    case Kind::ExecuteReturnedRows: return "execute returned rows";
  }
  // Every enumerator returns above, so this is reached only by a kind outside the enum.
  return "unknown statement failure";
}

}  // namespace zelvan::sql
