#include "sql/statement.h"

#include <sqlite3.h>

#include <climits>
#include <string>
#include <utility>

#include "sql/internal.h"
#include "sql/run.h"

namespace zelvan::sql {

Connection::Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(handle_); }

SqlResult<Connection> open_connection(std::string_view path, OpenOptions options) {
  if (path.find('\0') != std::string_view::npos) {
    return core::fail(SqlError::database(SQLITE_CANTOPEN, "database path holds a NUL byte"));
  }
  const std::string name(path);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
  // SQLite usually hands back a handle even when the open fails; it carries
  // the message and must be closed all the same.
  Connection connection(handle);
  if (rc != SQLITE_OK) {
    return core::fail(SqlError::database(rc, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
  }
  if (options.extended_result_codes) sqlite3_extended_result_codes(handle, 1);
  if (const int busy = sqlite3_busy_timeout(handle, 5000); busy != SQLITE_OK) {
    return core::fail(detail::connection_failure(handle, busy));
  }
  ZV_TRY(execute_batch(connection, "PRAGMA recursive_triggers=OFF;"));
  return connection;
}

Statement::Statement(Statement&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(handle_); }

sqlite3_stmt* Statement::release() { return std::exchange(handle_, nullptr); }

namespace detail {

SqlError connection_failure(sqlite3* handle, int rc) { return SqlError::database(rc, sqlite3_errmsg(handle)); }

SqlResult<Compiled> compile_next(sqlite3* handle, const char* text, std::size_t length) {
  if (length > static_cast<std::size_t>(INT_MAX) - 1) {
    return core::fail(SqlError::database(SQLITE_TOOBIG, {}));
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(handle, text, static_cast<int>(length), 0, &raw, &tail);
  Statement statement(raw);
  if (rc != SQLITE_OK) return core::fail(connection_failure(handle, rc));
  const std::size_t used = tail ? static_cast<std::size_t>(tail - text) : length;
  return Compiled{std::move(statement), used};
}

}  // namespace detail

SqlResult<Statement> prepare(Connection& connection, Sql sql) {
  const std::string_view text = sql.text();
  ZV_TRY_ASSIGN(detail::Compiled first, detail::compile_next(connection.handle(), text.data(), text.size()));
  if (!first.statement.handle()) {
    return core::fail(SqlError::database(SQLITE_MISUSE, "statement text holds no statement"));
  }
  // The rest may hold only blanks, comments and empty statements; SQLite
  // skips all of those when it compiles the rest, so one look suffices.
  if (first.used < text.size()) {
    ZV_TRY_ASSIGN(detail::Compiled rest, detail::compile_next(connection.handle(), text.data() + first.used,
                                                              text.size() - first.used));
    if (rest.statement.handle()) return core::fail(SqlError::multiple_statements());
  }
  return std::move(first.statement);
}

void finalize(Statement&& statement) { sqlite3_finalize(statement.release()); }

}  // namespace zelvan::sql
