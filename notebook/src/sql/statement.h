// Connections and the statement lifecycle: open, prepare, finalize.
//
// A statement is compiled from one constant text, belongs to the caller
// that prepared it, serves one run and is finalized on every path (the
// destructor finalizes whatever was not finalized explicitly). Nothing is
// cached between runs: every run compiles its text again.
//
// All statements run on the thread that holds the engine lock, which is
// what keeps a connection's handle exclusive while a text is compiled and
// while a failure's message is read; connections are opened without
// SQLite's own mutex.
#pragma once

#include <string_view>

#include "sql/error.h"
#include "sql/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zelvan::sql {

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

 private:
  sqlite3* handle_ = nullptr;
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

// One compiled statement.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* handle) : handle_(handle) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* handle() const { return handle_; }
  // Gives up the handle without finalizing it.
  sqlite3_stmt* release();

 private:
  sqlite3_stmt* handle_ = nullptr;
};

// Compiles a text that holds exactly one statement; blanks and comments
// after it are allowed. Nothing runs. Fails with the database failure of a
// text SQLite refuses, with MultipleStatements when a second statement
// follows, and with a database failure (SQLITE_MISUSE) when the text holds
// no statement at all.
SqlResult<Statement> prepare(Connection& connection, Sql sql);

// Releases the statement; a failure SQLite reports here is dropped.
void finalize(Statement&& statement);

}  // namespace zelvan::sql
