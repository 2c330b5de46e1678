/*
 * Binds values, steps statements and reads columns through SQLite's C interface. A walk goes
 * through bind_parameters, then step, then Row for the current row; the one-shot functions prepare
 * a statement, run it and give it up again. Typed reads look at the stored class first, because
 * SQLite's own column functions would silently convert. Where a step fails, the connection's
 * message is taken before the statement is reset.
 */
#include "sql/run.h"

#include <sqlite3.h>

#include <string_view>

#include "sql/internal.h"
#include "text/utf8.h"

namespace zelvan::sql {
namespace {

// Longest text or blob SQLite is handed, in bytes.
constexpr std::size_t kMaxBoundLength = 2'147'483'646;

sqlite3* owner(sqlite3_stmt* statement) { return sqlite3_db_handle(statement); }

// Built without asking the connection: the value never reached SQLite, so the message there would
// belong to some earlier call.
SqlError too_big() { return SqlError::database(SQLITE_TOOBIG, "string or blob too big"); }

SqlResult<void> bind_one(sqlite3_stmt* statement, int position, const Param& value) {
  int rc = SQLITE_OK;
  switch (value.kind()) {
    case Param::Kind::Null:
      rc = sqlite3_bind_null(statement, position);
      break;
    case Param::Kind::Integer:
      rc = sqlite3_bind_int64(statement, position, value.integer());
      break;
    // SQLite integers are signed 64-bit, so 9,223,372,036,854,775,808 would turn negative if cast.
    // The value is refused before any bind call.
    case Param::Kind::UnsignedTooLarge:
      return core::fail(SqlError::parameter_conversion("unsigned value " + std::to_string(value.unsigned_value()) +
                                                       " is above the signed 64-bit range"));
    case Param::Kind::Real:
      rc = sqlite3_bind_double(statement, position, value.real());
      break;
    // SQLITE_TRANSIENT, here and for blobs, has SQLite copy the bytes before the bind returns, so
    // the caller's buffer need not outlive the call.
    case Param::Kind::Text: {
      const std::string_view text = value.text();
      // Must come before the cast to int below: a length of 4,294,967,301 would narrow to 5 and
      // bind a cut-off text.
      if (text.size() > kMaxBoundLength) return core::fail(too_big());
      // A null pointer would bind NULL; an empty text must stay empty TEXT.
      rc = sqlite3_bind_text(statement, position, text.data() ? text.data() : "", static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
      break;
    }
    case Param::Kind::Blob: {
      const auto bytes = value.bytes();
      if (bytes.size() > kMaxBoundLength) return core::fail(too_big());
      // Likewise, empty bytes are a zero-length BLOB, not NULL.
      rc = bytes.empty() ? sqlite3_bind_zeroblob(statement, position, 0)
                         : sqlite3_bind_blob(statement, position, bytes.data(), static_cast<int>(bytes.size()),
                                             SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) return core::fail(detail::connection_failure(owner(statement), rc));
  return {};
}

StorageClass class_of(int type) {
  switch (type) {
    case SQLITE_INTEGER: return StorageClass::Integer;
    case SQLITE_FLOAT: return StorageClass::Real;
    case SQLITE_TEXT: return StorageClass::Text;
    case SQLITE_BLOB: return StorageClass::Blob;
    default: return StorageClass::Null;
  }
}

}  // namespace

// The statement must be fresh or reset, since SQLite refuses a bind in the middle of a walk. A
// failure leaves the values before it bound; the next successful call overwrites every position.
SqlResult<void> bind_parameters(Statement& statement, Params values) {
  sqlite3_stmt* handle = statement.handle();
  const auto needed = static_cast<std::size_t>(sqlite3_bind_parameter_count(handle));
  std::size_t taken = 0;
  for (const Param& value : values.values()) {
    // Counting first makes `taken` the 1-based position to bind. With two values for one
    // parameter, the first is bound, `taken` becomes 2 and the loop stops before SQLite sees a
    // position it doesn't have.
    if (++taken > needed) break;
    ZV_TRY(bind_one(handle, static_cast<int>(taken), value));
  }
  // Reports the full number of values, not `taken`, which stops at one past `needed` however many
  // were given.
  if (taken != needed) return core::fail(SqlError::wrong_parameter_count(values.values().size(), needed));
  return {};
}

SqlResult<bool> step(Statement& statement) {
  sqlite3_stmt* handle = statement.handle();
  const int rc = sqlite3_step(handle);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    sqlite3_reset(handle);
    return false;
  }
  // Taken before the reset, which is another call on the connection and may replace its message.
  SqlError failure = detail::connection_failure(owner(handle), rc);
  sqlite3_reset(handle);
  return core::fail(std::move(failure));
}

// Bindings survive a reset, so stepping again without a new bind runs the query with the same
// values.
void reset(Statement& statement) { sqlite3_reset(statement.handle()); }

namespace detail {

// On success the statement stays on its row, and the caller has to reset it once the row is read,
// as read_row does. In the other cases no row is current: step has already reset the statement at
// the end or on failure.
SqlResult<void> bind_and_step_first(Statement& statement, Params values) {
  ZV_TRY(bind_parameters(statement, values));
  ZV_TRY_ASSIGN(const bool row, step(statement));
  if (!row) return core::fail(SqlError::no_row());
  return {};
}

}  // namespace detail

SqlResult<std::uint64_t> execute(Connection& connection, Sql sql, Params values) {
  ZV_TRY_ASSIGN(Statement statement, prepare(connection, sql));
  ZV_TRY(bind_parameters(statement, values));
  sqlite3* db = connection.handle();
  sqlite3_stmt* handle = statement.handle();
  // SQLite leaves its changed-row count alone for statements that change no
  // table rows (DDL, pragmas), so a stale count of an earlier statement would
  // be reported; the total counter tells whether anything changed at all.
  const sqlite3_int64 total_before = sqlite3_total_changes64(db);
  const int rc = sqlite3_step(handle);
  // Says that the statement yields rows, not that nothing was changed: with a RETURNING clause,
  // SQLite makes its changes before it hands out the first row.
  if (rc == SQLITE_ROW) {
    sqlite3_reset(handle);
    return core::fail(SqlError::execute_returned_rows());
  }
  if (rc != SQLITE_DONE) {
    SqlError failure = detail::connection_failure(db, rc);
    sqlite3_reset(handle);
    return core::fail(std::move(failure));
  }
  // A reset can report a failure of its own even after the step ended well, so it is checked
  // before any count is returned.
  if (const int reset_rc = sqlite3_reset(handle); reset_rc != SQLITE_OK) {
    return core::fail(detail::connection_failure(db, reset_rc));
  }
  // After an UPDATE of 3 rows, a CREATE TABLE still finds a changed-row count of 3, but the total
  // hasn't moved, so 0 is returned. The total also includes rows changed by triggers, the returned
  // count only those changed directly.
  const bool changed = sqlite3_total_changes64(db) != total_before;
  const std::uint64_t count = changed ? static_cast<std::uint64_t>(sqlite3_changes64(db)) : 0;
  finalize(std::move(statement));
  return count;
}

SqlResult<std::vector<std::string>> query_texts(Connection& connection, Sql sql, Params values) {
  ZV_TRY_ASSIGN(Statement statement, prepare(connection, sql));
  ZV_TRY(bind_parameters(statement, values));
  std::vector<std::string> out;
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, step(statement));
    if (!has_row) break;
    // A NULL or any other non-TEXT value in the first column fails the whole query, and the texts
    // gathered so far are dropped.
    ZV_TRY_ASSIGN(std::string text, Row(statement.handle()).text(0));
    out.push_back(std::move(text));
  }
  finalize(std::move(statement));
  return out;
}

// SQLite switches autocommit off while a transaction is open. Asking the connection also covers a
// rollback SQLite made by itself after an error, which a flag kept by the caller would miss.
bool transaction_open(Connection& connection) { return sqlite3_get_autocommit(connection.handle()) == 0; }

SqlResult<void> execute_batch(Connection& connection, Sql script) {
  const std::string_view text = script.text();
  if (text.empty()) return {};
  if (text.size() > kMaxBoundLength) return core::fail(SqlError::database(SQLITE_TOOBIG, {}));
  sqlite3* db = connection.handle();
  std::size_t offset = 0;
  while (offset < text.size()) {
    // Each round compiles from `offset` on. For "BEGIN;COMMIT;" the first part uses 6 bytes and
    // the second 7, which brings `offset` to 13, the text's size, and ends the loop.
    ZV_TRY_ASSIGN(detail::Compiled part, detail::compile_next(db, text.data() + offset, text.size() - offset));
    // Blanks or comments compile to an empty statement: nothing to step, but their bytes still
    // count as used.
    if (sqlite3_stmt* handle = part.statement.handle()) {
      const int rc = sqlite3_step(handle);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return core::fail(detail::connection_failure(db, rc));
    }
    // Given up before the next part is compiled: a SELECT left on its row could make a later DROP
    // TABLE in the script fail as locked.
    finalize(std::move(part.statement));
    // Without this, a part that consumed nothing would be compiled again forever.
    if (part.used == 0) break;
    offset += part.used;
  }
  return {};
}

int Row::column_count() const { return sqlite3_column_count(statement_); }

namespace {

// The storage class at a position, or InvalidColumnIndex.
SqlResult<StorageClass> class_at(sqlite3_stmt* statement, int position) {
  // SQLite leaves a read outside the row's columns undefined, so the range is checked here first.
  // With 3 columns, 0 to 2 pass; -1 and 3 fail.
  if (position < 0 || position >= sqlite3_column_count(statement)) {
    return core::fail(SqlError::invalid_column_index(position));
  }
  return class_of(sqlite3_column_type(statement, position));
}

SqlError wrong_type(sqlite3_stmt* statement, int position, StorageClass stored) {
  // SQLite gives a null name when it runs out of memory; a std::string must not be built from
  // null, so the name becomes empty.
  const char* name = sqlite3_column_name(statement, position);
  return SqlError::invalid_column_type(position, name ? name : "", stored);
}

// A TEXT column in place, after checking that it is UTF-8.
SqlResult<std::string_view> text_in_place(sqlite3_stmt* statement, int position) {
  // The text is fetched before its length, so the length counts the bytes of that UTF-8 form.
  // Building the view from both keeps any zero bytes inside the text.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, position));
  const int length = sqlite3_column_bytes(statement, position);
  // The callers have already seen a TEXT value, so null here can't stand for a NULL column.
  if (!data) return core::fail(SqlError::database(SQLITE_NOMEM, "out of memory reading a text column"));
  const std::string_view text(data, static_cast<std::size_t>(length));
  // SQLite stores TEXT without checking its encoding, so ill-formed bytes can turn up in any such
  // column.
  if (!core::text::is_valid_utf8(text)) return core::fail(SqlError::text_conversion(position));
  return text;
}

SqlResult<std::string> copy_text(sqlite3_stmt* statement, int position) {
  ZV_TRY_ASSIGN(const std::string_view text, text_in_place(statement, position));
  return std::string(text);
}

std::span<const std::uint8_t> blob_in_place(sqlite3_stmt* statement, int position) {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, position));
  const int length = sqlite3_column_bytes(statement, position);
  // SQLite returns a null pointer for a zero-length BLOB, so null is read as empty bytes, not as a
  // failure.
  if (!data || length <= 0) return {};
  return {data, static_cast<std::size_t>(length)};
}

Bytes copy_blob(sqlite3_stmt* statement, int position) {
  const std::span<const std::uint8_t> blob = blob_in_place(statement, position);
  return Bytes(blob.begin(), blob.end());
}

}  // namespace

SqlResult<Bytes> Row::bytes(int position) const {
  ZV_TRY_ASSIGN(const StorageClass stored, class_at(statement_, position));
  if (stored != StorageClass::Blob) return core::fail(wrong_type(statement_, position, stored));
  return copy_blob(statement_, position);
}

SqlResult<std::span<const std::uint8_t>> Row::bytes_view(int position) const {
  ZV_TRY_ASSIGN(const StorageClass stored, class_at(statement_, position));
  if (stored != StorageClass::Blob) return core::fail(wrong_type(statement_, position, stored));
  return blob_in_place(statement_, position);
}

SqlResult<std::string_view> Row::text_view(int position) const {
  ZV_TRY_ASSIGN(const StorageClass stored, class_at(statement_, position));
  if (stored != StorageClass::Text) return core::fail(wrong_type(statement_, position, stored));
  return text_in_place(statement_, position);
}

SqlResult<std::string> Row::text(int position) const {
  ZV_TRY_ASSIGN(const StorageClass stored, class_at(statement_, position));
  if (stored != StorageClass::Text) return core::fail(wrong_type(statement_, position, stored));
  return copy_text(statement_, position);
}

SqlResult<std::optional<std::string>> Row::optional_text(int position) const {
  ZV_TRY_ASSIGN(const StorageClass stored, class_at(statement_, position));
  if (stored == StorageClass::Null) return std::optional<std::string>();
  // Only NULL becomes absent. text() checks the class again, so an INTEGER 5 fails as
  // InvalidColumnType and is not read as "5".
  ZV_TRY_ASSIGN(std::string read, text(position));
  return std::optional<std::string>(std::move(read));
}

SqlResult<std::optional<std::string_view>> Row::optional_text_view(int position) const {
  ZV_TRY_ASSIGN(const StorageClass stored, class_at(statement_, position));
  if (stored == StorageClass::Null) return std::optional<std::string_view>();
  ZV_TRY_ASSIGN(const std::string_view read, text_view(position));
  return std::optional<std::string_view>(read);
}

SqlResult<std::int64_t> Row::integer(int position) const {
  ZV_TRY_ASSIGN(const StorageClass stored, class_at(statement_, position));
  // No conversion from look-alikes: TEXT "42" and REAL 1.0 both fail. Narrower integer types are
  // range-checked afterwards, in Row::get.
  if (stored != StorageClass::Integer) return core::fail(wrong_type(statement_, position, stored));
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, position));
}

SqlResult<std::optional<std::int64_t>> Row::optional_integer(int position) const {
  ZV_TRY_ASSIGN(const StorageClass stored, class_at(statement_, position));
  if (stored == StorageClass::Null) return std::optional<std::int64_t>();
  ZV_TRY_ASSIGN(const std::int64_t read, integer(position));
  return std::optional<std::int64_t>(read);
}

SqlResult<bool> Row::boolean(int position) const {
  // Goes through integer(), so a NULL is a type failure, not false.
  ZV_TRY_ASSIGN(const std::int64_t read, integer(position));
  return read != 0;
}

// GCC 12 at -O2 reports a moved-from string inside the variant as freed
// "unallocated" memory here (a known false positive); nothing is freed twice.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
SqlResult<SqlValue> Row::value(int position) const {
  ZV_TRY_ASSIGN(const StorageClass stored, class_at(statement_, position));
  switch (stored) {
    case StorageClass::Null: return SqlValue::null();
    case StorageClass::Integer: return SqlValue::integer(sqlite3_column_int64(statement_, position));
    case StorageClass::Real: return SqlValue::real(sqlite3_column_double(statement_, position));
    // The one class whose read can fail after class_at. The braces confine `read`, since the jump
    // to the Blob case may not pass its initialization.
    case StorageClass::Text: {
      ZV_TRY_ASSIGN(std::string read, copy_text(statement_, position));
      return SqlValue::text(std::move(read));
    }
    case StorageClass::Blob: return SqlValue::blob(copy_blob(statement_, position));
  }
  return SqlValue::null();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace zelvan::sql
