// The one failure type of the statement layer. Callers tell only "no row"
// apart; every other kind leaves the engine as its database failure, and
// nothing of an SqlError (kind, positions, SQLite's wording) reaches a
// response: it is kept as the hidden detail of that failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/engine_error.h"
#include "common/expected.h"

namespace zelvan::sql {

// SQLite's five storage classes, in the order of SqlValue's alternatives.
enum class StorageClass : std::uint8_t { Null, Integer, Real, Text, Blob };

struct SqlError {
  enum class Kind : std::uint8_t {
    Database,             // code, message: SQLite refused a prepare, bind or step
    WrongParameterCount,  // given, needed
    ParameterConversion,  // message: the cause
    NoRow,
    InvalidColumnIndex,   // position
    InvalidColumnType,    // position, message: the column's name, stored
    IntegerOutOfRange,    // position, value
    TextConversion,       // position: TEXT that is not UTF-8
    NotReadOnly,          // a REAL or BLOB in a plain row
    MultipleStatements,   // a text with a second statement
    ExecuteReturnedRows,  // an execute whose statement yielded a row
  };

  Kind kind = Kind::Database;
  int code = 0;
  std::string message;
  std::size_t given = 0;
  std::size_t needed = 0;
  int position = -1;
  StorageClass stored = StorageClass::Null;
  std::int64_t value = 0;

  static SqlError database(int code, std::string message);
  static SqlError wrong_parameter_count(std::size_t given, std::size_t needed);
  static SqlError parameter_conversion(std::string cause);
  static SqlError no_row();
  static SqlError invalid_column_index(int position);
  static SqlError invalid_column_type(int position, std::string column_name, StorageClass stored);
  static SqlError integer_out_of_range(int position, std::int64_t value);
  static SqlError text_conversion(int position);
  static SqlError not_read_only();
  static SqlError multiple_statements();
  static SqlError execute_returned_rows();

  bool is_no_row() const { return kind == Kind::NoRow; }

  // For logs and the hidden detail only.
  std::string describe() const;

  // Every SqlError a module passes on is the engine's database failure, so a
  // ZV_TRY on a statement result inside an engine operation needs no mapping.
  operator EngineError() const {
    EngineError error(EngineError::Database, describe());
    if (kind == Kind::Database) error.sqlite_code = code;
    return error;
  }
};

template <class T>
using SqlResult = core::Expected<T, SqlError>;

}  // namespace zelvan::sql
