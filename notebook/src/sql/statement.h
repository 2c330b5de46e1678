// Connections and the statement lifecycle: open, prepare, finalize.
//
// A statement is compiled from one constant text, belongs to the caller
// that prepared it and serves one run. When the caller drops it, it is
// reset and its bindings cleared, and the connection keeps it for the next
// run of the same text; so every run starts as if the text had just been
// compiled (no bound value or row survives), without paying for the
// compilation again. A connection keeps a bounded number of idle
// statements and finalizes them all before it closes.
//
// All statements run on the thread that holds the engine lock, which is
// what keeps a connection's handle exclusive while a text is compiled and
// while a failure's message is read; connections are opened without
// SQLite's own mutex.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "sql/error.h"
#include "sql/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelvan::sql {

namespace detail {
class StatementCache;
struct CachedText;
}  // namespace detail

// One open database. Closed when dropped.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* handle) : handle_(handle) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // The compiled statements kept for reuse on this connection.
  const std::shared_ptr<detail::StatementCache>& statement_cache();

 private:
  void close();

  sqlite3* handle_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
};

struct OpenOptions {
  // Create the file when it is missing (the search cache); the notebook
  // database is created on disk by the store before it is opened.
  bool create = false;
  // Report SQLite's extended result codes in database failures.
  bool extended_result_codes = false;
};

// The one place where the engine opens a database: read-write, URI file
// names allowed, no per-connection mutex, a busy wait of up to 5 seconds,
// and recursive triggers off whatever the library was built with, so that
// the implicit delete of a REPLACE never fires delete triggers. Callers
// add their own pragmas afterwards.
SqlResult<Connection> open_connection(std::string_view path, OpenOptions options = {});

// The most bytes that the full path of a database may have (its folders'
// links resolved, as SQLite resolves them): SQLite refuses a longer one,
// keeping room beside it for the names of its journal files.
std::size_t longest_database_path();

// A file URI for `path` with the query `parameters` ("name=value&..."),
// for open_connection: characters with a meaning in URIs are escaped.
std::string file_uri(const std::filesystem::path& path, std::string_view parameters);

// Whether closing the last connection to the database folds its write-ahead
// log into the database file and removes the log and its index, as SQLite
// does unless told otherwise. Without it, closing leaves the files as they are.
SqlResult<void> set_checkpoint_on_close(Connection& connection, bool checkpoint);

// One compiled statement. Dropped, it goes back to the cache of the
// connection it came from (reset, bindings cleared) or, when it has none
// or the connection is closed, is finalized.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}
  Statement(sqlite3_stmt* handle, std::shared_ptr<detail::StatementCache> home, detail::CachedText* text);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* handle() const { return handle_; }
  // Gives up the handle: the caller finalizes it.
  sqlite3_stmt* release();

 private:
  void drop();

  sqlite3_stmt* handle_ = nullptr;
  std::shared_ptr<detail::StatementCache> home_;
  detail::CachedText* text_ = nullptr;
};

// Compiles a text that holds exactly one statement; blanks and comments
// after it are allowed. Nothing runs. Fails with the database failure of a
// text SQLite refuses, with MultipleStatements when a second statement
// follows, and with a database failure (SQLITE_MISUSE) when the text holds
// no statement at all.
SqlResult<Statement> prepare(Connection& connection, Sql sql);

// Ends the caller's use of the statement (as dropping it does); a failure
// SQLite reports here is dropped.
void finalize(Statement&& statement);

}  // namespace zelvan::sql
