/*
 * Runs the SQL layer against real SQLite databases and checks what each call returns, which error
 * kind a failure carries and what is left in the tables afterwards. The fixtures open a fresh
 * database for a test, and the in-memory ones also require at teardown that no statement is still
 * in the middle of a run. The tests follow a statement's path: prepare a text, bind its values,
 * step it, read typed columns, then hand the statement back for reuse. Later groups cover batches,
 * row walks, files on disk, nested transactions and reused statements. The last part uses the same
 * connection layer to read one row, described by a RowTable, as JSON columns plus an optional
 * payload.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <tuple>
#include <vector>

#include "base/engine_error.h"
#include "sql/plain_row.h"
#include "sql/run.h"
#include "sql/transaction.h"

namespace zelvan::sql {
namespace {

using Kind = SqlError::Kind;

// True when every statement the connection still holds is idle: reset, so
// it keeps no row and no read lock.
bool all_statements_idle(sqlite3* db) {
  // Passing nullptr to sqlite3_next_stmt gives the first statement of the connection, and passing
  // a statement gives its successor, so statements kept for reuse are visited too.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    // A statement counts as busy once it has been stepped and has neither run to its end nor been
    // reset. A kept but reset statement therefore passes.
    if (sqlite3_stmt_busy(s)) return false;
  }
  return true;
}

// An in-memory database opened the engine's way, with one small table.
// Every test ends with no statement left running on the connection.
class SqlTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for every test, so no rows carry over from one test to
  // the next. A failed ASSERT here also keeps the test body from running on an unopened
  // connection.
  void SetUp() override {
    auto opened = open_connection(":memory:");
    ASSERT_TRUE(opened) << opened.error().describe();
    db = std::move(opened).value();
    ASSERT_TRUE(execute_batch(db,
                              "CREATE TABLE items(id TEXT PRIMARY KEY, name TEXT, n INTEGER, data BLOB);"
                              "CREATE TABLE log(entry TEXT);"));
  }
  // Runs after the test body's locals are destroyed but before the db member is, so statements
  // held in locals have been given up while the handle is still open.
  void TearDown() override { EXPECT_TRUE(all_statements_idle(db.handle())) << "statement left running"; }

  // Uses EXPECT because ASSERT needs a function returning void. The fallback of 0 could satisfy a
  // caller that expects no rows, but the failed EXPECT has already marked the test as failed.
  std::uint64_t count_items() {
    auto r = query_row<std::uint64_t>(db, "SELECT count(*) FROM items", {});
    EXPECT_TRUE(r);
    return r ? std::get<0>(*r) : 0;
  }

  Connection db;
};

// --- preparation ---------------------------------------------------------

TEST_F(SqlTest, OneStatementPerTextTrailingBlanksAndCommentsAllowed) {
  struct Case {
    Sql sql;
    // True when the text must be refused as holding more than one statement; otherwise it must run
    // and change one row.
    bool multiple;
  };
  const Case cases[] = {
      {"INSERT INTO items(id) VALUES('a')", false},
      {"INSERT INTO items(id) VALUES('a');   \n", false},
      {"INSERT INTO items(id) VALUES('a'); -- done", false},
      {"INSERT INTO items(id) VALUES('a'); /* done */ ;", false},
      {"INSERT INTO items(id) VALUES('a'); INSERT INTO items(id) VALUES('b')", true},
      // A second statement hidden behind an empty one is still a second statement.
      {"INSERT INTO items(id) VALUES('a'); ; INSERT INTO items(id) VALUES('b')", true},
  };
  for (const Case& c : cases) {
    // The cases reuse the primary key 'a', so a row left by the previous case would make the next
    // insert fail for the wrong reason.
    ASSERT_TRUE(execute_batch(db, "DELETE FROM items;"));
    auto r = execute(db, c.sql);
    if (c.multiple) {
      ASSERT_FALSE(r) << c.sql.text();
      EXPECT_EQ(r.error().kind, Kind::MultipleStatements) << c.sql.text();
      EXPECT_EQ(count_items(), 0u) << "neither statement may run: " << c.sql.text();
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(r) << c.sql.text() << ": " << r.error().describe();
      EXPECT_EQ(*r, 1u);
    }
  }
}

// SQLite itself reports success for an empty or comment-only text and simply returns no statement.
// Preparation has to turn that into a failure with a code other than SQLITE_OK, while
// execute_batch accepts the same kind of text.
TEST_F(SqlTest, RefusedTextsAreDatabaseFailures) {
  for (Sql sql : {Sql("SELEC 1"), Sql("SELECT nope FROM items"), Sql("SELECT 1 FROM missing"), Sql(""),
                  Sql("  -- only a comment")}) {
    auto r = prepare(db, sql);
    ASSERT_FALSE(r) << sql.text();
    EXPECT_EQ(r.error().kind, Kind::Database) << sql.text();
    EXPECT_NE(r.error().code, SQLITE_OK);
  }
}

// The text after the first statement has to be compiled to learn whether it holds another one.
// When that compile fails, the result is the Database failure and not MultipleStatements.
TEST_F(SqlTest, ErrorAfterTheFirstStatementFailsPreparation) {
  auto r = prepare(db, "SELECT 1; SELEC 2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Database);
}

// --- binding -------------------------------------------------------------

TEST_F(SqlTest, ParameterCountMustMatchAndNothingRunsOtherwise) {
  struct Case {
    Sql sql;
    // Bound in order, the first value to ?1. In the last case n is filled from ?3 and becomes 2,
    // while the value 1 goes to the unused ?2.
    std::vector<Param> values;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO items(id,name) VALUES(?1,?2)", {"a"}, false},
      {"INSERT INTO items(id,name) VALUES(?1,?2)", {"a", "b", "c"}, false},
      {"INSERT INTO items(id,name) VALUES(?1,?2)", {"a", "b"}, true},
      {"INSERT INTO items(id) VALUES('a')", {}, true},
      {"INSERT INTO items(id) VALUES('a')", {"x"}, false},
      // The count is the highest placeholder number, gaps included.
      {"INSERT INTO items(id,n) VALUES(?1,?3)", {"a", 1}, false},
      {"INSERT INTO items(id,n) VALUES(?1,?3)", {"a", 1, 2}, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(execute_batch(db, "DELETE FROM items;"));
    auto r = execute(db, c.sql, c.values);
    EXPECT_EQ(bool(r), c.ok) << c.sql.text() << " with " << c.values.size() << " values";
    if (!c.ok) {
      EXPECT_EQ(r.error().kind, Kind::WrongParameterCount);
      // The error carries the number of values passed, for example 1 when only "a" is given for
      // two placeholders.
      EXPECT_EQ(r.error().given, c.values.size());
    }
    // Checked for refused cases as well: a wrong count has to be found before the INSERT is
    // stepped, so the table stays empty.
    EXPECT_EQ(count_items(), c.ok ? 1u : 0u) << c.sql.text();
  }
}

// SQLite treats an unbound parameter as NULL, so without the count check this query would run,
// yield a NULL sum and fail later as InvalidColumnType, which would hide the real mistake.
TEST_F(SqlTest, QueryWithPlaceholdersAndNoValuesFailsWithoutStepping) {
  auto r = query_row<std::int64_t>(db, "SELECT ?1 + ?2", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::WrongParameterCount);
  EXPECT_EQ(r.error().needed, 2u);
}

// sqlite3_bind_text and sqlite3_bind_blob bind NULL when handed a null pointer, even with length
// 0. Empty views and vectors can have a null data(), so binding must tell an empty value from an
// absent one by its type and not by its pointer.
TEST_F(SqlTest, EmptyTextAndBytesBindAsEmptyValuesNotNull) {
  const std::string empty_text;
  const Bytes no_bytes;
  const std::string_view default_view;  // its data() is a null pointer
  const SqlValue empty_blob = SqlValue::blob({});
  struct Case {
    const char* what;
    Param value;
    const char* expected_type;
  };
  const Case cases[] = {
      {"empty string", empty_text, "text"},
      {"default string_view", default_view, "text"},
      {"empty bytes", no_bytes, "blob"},
      {"empty span", std::span<const std::uint8_t>(), "blob"},
      {"absent optional text", std::optional<std::string>(), "null"},
      {"nullopt", std::nullopt, "null"},
      {"empty SqlValue blob", empty_blob, "blob"},
  };
  for (const Case& c : cases) {
    // typeof reports the storage class SQLite received, which is what the table of cases is
    // compared with. The second column only has to read as an integer.
    auto r = query_row<std::string, std::int64_t>(db, "SELECT typeof(?1), length(?1) IS NULL", {c.value});
    ASSERT_TRUE(r) << c.what << ": " << r.error().describe();
    EXPECT_EQ(std::get<0>(*r), c.expected_type) << c.what;
  }
}

// SQLite allows NULL in a TEXT primary key, so both rows can exist. Comparing with NULL is never
// true, so an empty id bound as NULL would find no row at all instead of the one named 'empty'.
TEST_F(SqlTest, EmptyIdMatchesEmptyTextRowNotNullRow) {
  ASSERT_TRUE(execute(db, "INSERT INTO items(id,name) VALUES('', 'empty')"));
  ASSERT_TRUE(execute(db, "INSERT INTO items(id,name) VALUES(NULL, 'null')"));
  auto r = query_row<std::string>(db, "SELECT name FROM items WHERE id=?1", {std::string()});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<0>(*r), "empty");
  auto absent = query_row<bool>(db, "SELECT ?1 IS NULL", {std::optional<std::string>()});
  ASSERT_TRUE(absent);
  EXPECT_TRUE(std::get<0>(*absent));
}

TEST_F(SqlTest, ValuesRoundTripThroughEveryParameterKind) {
  // The leading zero byte shows that the length is passed along and that the bytes are not cut off
  // at the first NUL.
  const Bytes blob{0, 1, 255};
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  // 9223372036854775807 is the largest value a SQLite integer can hold, so it is the highest
  // unsigned value that can be bound.
  const std::uint64_t highest_unsigned = std::numeric_limits<std::int64_t>::max();
  auto r = query_row<std::string, std::int64_t, std::uint64_t, Bytes, SqlValue, SqlValue>(
      db, "SELECT ?1, ?2, ?3, ?4, ?5, ?6",
      {"zé", lowest, highest_unsigned, blob, SqlValue::real(2.5), SqlValue::text("t")});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, std::make_tuple(std::string("zé"), lowest, highest_unsigned, blob, SqlValue::real(2.5),
                                SqlValue::text("t")));
}

// SQLite integers are signed 64-bit. 2^63 is one above their maximum and would wrap to the lowest
// negative number if it were simply cast, so it is refused as ParameterConversion before the
// statement runs.
TEST_F(SqlTest, UnsignedAboveSignedRangeIsNotBound) {
  const std::uint64_t too_big = std::uint64_t{1} << 63;
  auto r = execute(db, "INSERT INTO items(id,n) VALUES(?1,?2)", {"a", too_big});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::ParameterConversion);
  EXPECT_EQ(count_items(), 0u);
}

TEST_F(SqlTest, BindRefusedByTheDatabaseEndsTheRunBeforeStepping) {
  // Lowers the longest string or blob allowed on this connection to 16 bytes, so that binding the
  // 32-byte name fails with SQLITE_TOOBIG although the number of values is right.
  sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, 16);
  auto r = execute(db, "INSERT INTO items(id,name) VALUES(?1,?2)", {"a", std::string(32, 'x')});
  // Restored before the checks, because count_items runs its own query on the same connection.
  sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, 1'000'000'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Database);
  EXPECT_EQ(r.error().code, SQLITE_TOOBIG);
  EXPECT_EQ(count_items(), 0u);
}

// --- typed column reads --------------------------------------------------

// The kind of failure reading column 0 as T, or nothing when it reads.
template <class T>
std::optional<Kind> failure_reading(Connection& db, Sql sql) {
  auto r = query_row<T>(db, sql, {});
  if (r) return std::nullopt;
  return r.error().kind;
}

TEST_F(SqlTest, ColumnReadsNeverConvertBetweenClasses) {
  using Reader = std::optional<Kind> (*)(Connection&, Sql);
  struct Case {
    Sql sql;
    // Points to one instantiation of failure_reading, so every row of the table chooses its own
    // C++ type. The field after it only names that type in failure messages.
    Reader read;
    const char* as;
    std::optional<Kind> expected;
  };
  // SQLite's own column functions would convert, for example 1.0 to 1 or '7' to 7; here a
  // different storage class is an error. The integer limits come in pairs: 4294967295 fits uint32
  // and 4294967296 does not, 65535 fits uint16 and 65536 does not. An optional accepts NULL in
  // addition, but keeps the class, range and UTF-8 checks. CAST from a blob to TEXT keeps the
  // bytes unchecked: c3 must be followed by a continuation byte, which 28 is not, and ff never
  // occurs in UTF-8.
  const Case cases[] = {
      {"SELECT x'00'", failure_reading<std::string>, "text", Kind::InvalidColumnType},
      {"SELECT 'abc'", failure_reading<Bytes>, "bytes", Kind::InvalidColumnType},
      {"SELECT 7", failure_reading<std::string>, "text", Kind::InvalidColumnType},
      {"SELECT '7'", failure_reading<std::int64_t>, "int64", Kind::InvalidColumnType},
      {"SELECT 1.5", failure_reading<std::int64_t>, "int64", Kind::InvalidColumnType},
      {"SELECT 1.0", failure_reading<std::uint64_t>, "uint64", Kind::InvalidColumnType},
      {"SELECT 1.0", failure_reading<bool>, "bool", Kind::InvalidColumnType},
      {"SELECT NULL", failure_reading<std::string>, "text", Kind::InvalidColumnType},
      {"SELECT NULL", failure_reading<Bytes>, "bytes", Kind::InvalidColumnType},
      {"SELECT NULL", failure_reading<std::int64_t>, "int64", Kind::InvalidColumnType},
      {"SELECT NULL", failure_reading<bool>, "bool", Kind::InvalidColumnType},
      {"SELECT NULL", failure_reading<std::optional<std::string>>, "optional text", std::nullopt},
      {"SELECT NULL", failure_reading<std::optional<std::uint64_t>>, "optional uint64", std::nullopt},
      {"SELECT x'01'", failure_reading<std::optional<std::string>>, "optional text", Kind::InvalidColumnType},
      {"SELECT -1", failure_reading<std::uint64_t>, "uint64", Kind::IntegerOutOfRange},
      {"SELECT -1", failure_reading<std::optional<std::uint64_t>>, "optional uint64", Kind::IntegerOutOfRange},
      {"SELECT 4294967295", failure_reading<std::uint32_t>, "uint32", std::nullopt},
      {"SELECT 4294967296", failure_reading<std::uint32_t>, "uint32", Kind::IntegerOutOfRange},
      {"SELECT 65535", failure_reading<std::optional<std::uint16_t>>, "optional uint16", std::nullopt},
      {"SELECT 65536", failure_reading<std::optional<std::uint16_t>>, "optional uint16", Kind::IntegerOutOfRange},
      {"SELECT CAST(x'c328' AS TEXT)", failure_reading<std::string>, "text", Kind::TextConversion},
      {"SELECT CAST(x'ff' AS TEXT)", failure_reading<std::optional<std::string>>, "optional text",
       Kind::TextConversion},
      {"SELECT CAST(x'ff' AS TEXT)", failure_reading<SqlValue>, "SqlValue", Kind::TextConversion},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(db, c.sql), c.expected) << c.sql.text() << " read as " << c.as;
  }
}

TEST_F(SqlTest, InvalidColumnTypeNamesPositionColumnAndClass) {
  auto r = query_row<std::string, std::string>(db, "SELECT 'x' AS first, 5 AS second", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::InvalidColumnType);
  // Positions count from 0, so 1 is the second column. The first column reads well, and the error
  // names the one that failed by its alias.
  EXPECT_EQ(r.error().position, 1);
  EXPECT_EQ(r.error().message, "second");
  EXPECT_EQ(r.error().stored, StorageClass::Integer);
}

// SQLite leaves the result of reading a column index past the end of the row undefined, so asking
// for two columns of a one-column row has to end in an error of its own.
TEST_F(SqlTest, ReadingBeyondTheRowIsInvalidColumnIndex) {
  auto r = query_row<std::int64_t, std::int64_t>(db, "SELECT 1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::InvalidColumnIndex);
  EXPECT_EQ(r.error().position, 1);
}

TEST_F(SqlTest, AggregatesReadAsTheirKinds) {
  // An aggregate without GROUP BY yields one row even for an empty table. MAX is NULL there, and
  // COALESCE turns it into -1024, so a plain integer read works.
  auto floor = query_row<std::int64_t>(db, "SELECT COALESCE(MAX(n),-1024) FROM items", {});
  ASSERT_TRUE(floor);
  EXPECT_EQ(std::get<0>(*floor), -1024);

  // With no matching row, count is 0 but min and max are NULL, so these two need an optional to be
  // read without a failure.
  auto range = query_row<std::uint64_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>>(
      db, "SELECT count(*),min(n),max(n) FROM items WHERE id=?1", {"none"});
  ASSERT_TRUE(range);
  // The extra parentheses keep the commas between the template arguments from being taken as
  // separators of macro arguments.
  EXPECT_EQ(*range, (std::tuple<std::uint64_t, std::optional<std::uint64_t>, std::optional<std::uint64_t>>{0, {}, {}}));

  // A bool read is not limited to 0 and 1: the integer 5 reads as true.
  for (const auto& [sql, expected] : {std::pair{Sql("SELECT EXISTS(SELECT 1 WHERE 1)"), true},
                                      std::pair{Sql("SELECT EXISTS(SELECT 1 WHERE 0)"), false},
                                      std::pair{Sql("SELECT 5"), true}}) {
    auto b = query_row<bool>(db, sql, {});
    ASSERT_TRUE(b);
    EXPECT_EQ(std::get<0>(*b), expected) << sql.text();
  }
}

// sqlite3_column_blob returns a null pointer for x'' just as it does for NULL, so the two can only
// be told apart by the column's type. The first and last columns check that.
TEST_F(SqlTest, SqlValueReadsEveryClass) {
  auto r = query_row<SqlValue, SqlValue, SqlValue, SqlValue, SqlValue, SqlValue>(
      db, "SELECT NULL, -3, 0.25, 'é', x'0102', x''", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::make_tuple(SqlValue::null(), SqlValue::integer(-3), SqlValue::real(0.25), SqlValue::text("é"),
                                SqlValue::blob({1, 2}), SqlValue::blob({})));
}

// --- one-row reads, no row and the engine's view of failures --------------

TEST_F(SqlTest, SingleRowQueryTakesTheFirstOrderedRowOnly) {
  ASSERT_TRUE(execute_batch(db, "INSERT INTO items(id,n) VALUES('b',2),('a',1),('c',3);"));
  // Ordered by n descending, the rows are c, b, a. Two of them are left unread, so the statement
  // must be reset early for the teardown check to pass.
  auto r = query_row<std::string>(db, "SELECT id FROM items ORDER BY n DESC", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<0>(*r), "c");
}

TEST_F(SqlTest, MissingRowIsToldApartFromFailures) {
  ASSERT_TRUE(execute(db, "INSERT INTO items(id,name) VALUES('nameless',NULL)"));

  auto missing = query_row<std::string>(db, "SELECT name FROM items WHERE id=?1", {"ghost"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_no_row());
  // optional() turns the no-row failure into a success that holds nothing, and passes other
  // failures through. Callers therefore check two levels: whether the query worked, then whether
  // there was a row.
  auto absent = optional(std::move(missing));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // A row that exists but breaks its read is a failure, not an absent row.
  auto broken = optional(query_row<std::string>(db, "SELECT name FROM items WHERE id=?1", {"nameless"}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Kind::InvalidColumnType);

  auto present = optional(query_row<std::string>(db, "SELECT id FROM items WHERE id=?1", {"nameless"}));
  ASSERT_TRUE(present);
  ASSERT_TRUE(present->has_value());
  // The first dereference opens the result and the second the optional; what remains is the tuple
  // of columns.
  EXPECT_EQ(std::get<0>(**present), "nameless");
}

// Returns an EngineResult, so a SqlError passed on by ZV_TRY_ASSIGN reaches the caller as an
// EngineError.
EngineResult<std::string> load_name(Connection& db, std::string_view id) {
  ZV_TRY_ASSIGN(auto row, query_row<std::string>(db, "SELECT name FROM items WHERE id=?1", {id}));
  return std::get<0>(row);
}

// The public code and description are the same general text for storage failures, while SQLite's
// message stays in detail. A missing row passed on this way also becomes a storage failure, so a
// caller that treats absence as normal has to apply optional() first.
TEST_F(SqlTest, PassedOnFailuresBecomeTheStorageFailureWithHiddenDetail) {
  auto no_row = load_name(db, "ghost");
  ASSERT_FALSE(no_row);
  EXPECT_EQ(no_row.error().variant, EngineError::Database);
  EXPECT_EQ(error_code(no_row.error()), "storage_failure");
  EXPECT_EQ(describe_error(no_row.error()), "local database operation failed");

  auto refused_prepare = prepare(db, "SELECT nope FROM items");
  ASSERT_FALSE(refused_prepare);
  // Converts the SqlError straight to an EngineError, without a function that passes it on.
  const EngineError refused = refused_prepare.error();
  EXPECT_EQ(refused.variant, EngineError::Database);
  EXPECT_NE(refused.detail.find("nope"), std::string::npos) << "SQLite's text is kept as the detail";
}

TEST_F(SqlTest, RowMapperReceivesTheRowAndItsFailureIsTheResult) {
  ASSERT_TRUE(execute(db, "INSERT INTO items(id,n) VALUES('a',41)"));
  // This overload hands the row to the mapper, and the mapper's return type decides what query_row
  // returns: 41 is read as an int and 42 comes back, with no tuple around it.
  auto plus_one = query_row(db, "SELECT n FROM items WHERE id=?1", {"a"}, [](const Row& row) -> SqlResult<int> {
    ZV_TRY_ASSIGN(const int n, row.get<int>(0));
    return n + 1;
  });
  ASSERT_TRUE(plus_one);
  EXPECT_EQ(*plus_one, 42);

  // The mapper reads nothing from the row, so the kind that comes out is the one it returned
  // itself.
  auto refused = query_row(db, "SELECT n FROM items WHERE id=?1", {"a"},
                           [](const Row&) -> SqlResult<int> { return core::fail(SqlError::not_read_only()); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::NotReadOnly);
}

// --- execute and batches -------------------------------------------------

TEST_F(SqlTest, ExecuteReportsRowsChangedByThisStatement) {
  auto inserted = execute(db, "INSERT INTO items(id,n) VALUES(?1,?2)", {"a", 1});
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, 1u);
  ASSERT_TRUE(execute_batch(db, "INSERT INTO items(id,n) VALUES('b',1),('c',1);"));

  auto none = execute(db, "UPDATE items SET n=n+1 WHERE id=?1", {"ghost"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  // The rows a, b and c have n equal to 1 at this point, so all three change.
  auto all = execute(db, "UPDATE items SET n=n+1 WHERE n=?1", {1});
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 3u);

  // Statements that change no rows report 0, not the count left over from
  // the statement before them.
  for (Sql sql : {Sql("CREATE TABLE other(x)"), Sql("SELECT 1 WHERE 0"), Sql("PRAGMA user_version=3")}) {
    // sqlite3_changes keeps its value until the next INSERT, UPDATE or DELETE, so here it would
    // still say 3 from the UPDATE above. The query in this list also yields no row, which is why
    // execute accepts it.
    auto r = execute(db, sql);
    ASSERT_TRUE(r) << sql.text();
    EXPECT_EQ(*r, 0u) << sql.text();
  }
}

TEST_F(SqlTest, ExecuteFailures) {
  ASSERT_TRUE(execute(db, "INSERT INTO items(id) VALUES('a')"));

  // The failure depends on a row coming back, not on the text being a SELECT: a SELECT without
  // result rows passes through execute.
  auto rows = execute(db, "SELECT id FROM items");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, Kind::ExecuteReturnedRows);

  auto duplicate = execute(db, "INSERT INTO items(id) VALUES(?1)", {"a"});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, Kind::Database);
  // Extended result codes keep the primary code in their low byte. SQLITE_CONSTRAINT_PRIMARYKEY is
  // 1555, and 1555 & 0xff is 19, which is SQLITE_CONSTRAINT, so the check holds with plain and
  // extended codes alike.
  EXPECT_EQ(duplicate.error().code & 0xff, SQLITE_CONSTRAINT);
  EXPECT_FALSE(duplicate.error().message.empty());
}

TEST_F(SqlTest, BatchRunsInOrderAndStopsAtTheFirstFailure) {
  EXPECT_TRUE(execute_batch(db, ""));
  EXPECT_TRUE(execute_batch(db, "  -- nothing to do\n"));
  // A statement that yields rows is stepped once and its row ignored.
  EXPECT_TRUE(execute_batch(db, "PRAGMA user_version=7; PRAGMA user_version; INSERT INTO log VALUES('x');"));
  auto version = query_row<std::int64_t>(db, "PRAGMA user_version", {});
  ASSERT_TRUE(version);
  EXPECT_EQ(std::get<0>(*version), 7);

  // A batch opens no transaction of its own. The second insert breaks the primary key, the first
  // one stays in the table, and a caller that needs all or nothing must start a transaction around
  // the batch.
  auto r = execute_batch(db,
                         "INSERT INTO items(id) VALUES('a');"
                         "INSERT INTO items(id) VALUES('a');"
                         "INSERT INTO items(id) VALUES('b');");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Database);
  auto ids = query_row<std::string>(db, "SELECT group_concat(id) FROM items", {});
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::get<0>(*ids), "a") << "the first statement stays done, the third never ran";

  // Statements are compiled one at a time, just before they run, so the insert of 'y' is done
  // before the syntax error behind it is met. This also lets a later statement use a table created
  // earlier in the same batch.
  auto syntax = execute_batch(db, "INSERT INTO log VALUES('y'); SELEC");
  ASSERT_FALSE(syntax);
  auto logged = query_row<std::uint64_t>(db, "SELECT count(*) FROM log WHERE entry='y'", {});
  ASSERT_TRUE(logged);
  EXPECT_EQ(std::get<0>(*logged), 1u);
}

// --- walking rows --------------------------------------------------------

TEST_F(SqlTest, WalkBindsThenStepsWhileOtherStatementsRunBetweenRows) {
  ASSERT_TRUE(execute_batch(db, "INSERT INTO items(id,n) VALUES('a',1),('b',2),('c',3);"));
  auto walk = prepare(db, "SELECT id FROM items WHERE n>=?1 ORDER BY n");
  ASSERT_TRUE(walk);
  // Values have to be bound before the first step; with 2 bound to ?1 the walk covers b and c.
  ASSERT_TRUE(bind_parameters(*walk, {2}));
  std::vector<std::string> seen;
  for (;;) {
    // The result has three outcomes: a failure, true when the statement stands on a row, and false
    // at the end of the rows.
    auto more = step(*walk);
    ASSERT_TRUE(more);
    if (!*more) break;
    auto id = Row(walk->handle()).text(0);
    ASSERT_TRUE(id);
    seen.push_back(*id);
    // Writes to another table on the same connection while the walk stands on a row. The log table
    // is not part of the walked query, so the insert cannot change which rows follow.
    ASSERT_TRUE(execute(db, "INSERT INTO log VALUES(?1)", {*id}));
  }
  finalize(std::move(*walk));
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
  auto logged = query_row<std::uint64_t>(db, "SELECT count(*) FROM log", {});
  ASSERT_TRUE(logged);
  EXPECT_EQ(std::get<0>(*logged), 2u);
}

TEST_F(SqlTest, EachRowIsVisitedInPlaceUntilTheFirstFailure) {
  ASSERT_TRUE(execute_batch(db,
                            "INSERT INTO items(id,n,data) VALUES('a',1,x'0102'),('b',2,x''),('c',3,x'03'),"
                            "(CAST(x'ff' AS TEXT),4,x'04');"));
  std::vector<std::pair<std::string, Bytes>> seen;
  // The views point into memory that SQLite owns and that lasts only until the statement moves on
  // or is reset, so both values are copied before the visit returns. Both reads come before the
  // append, so a row that fails leaves nothing in seen.
  const auto visit = [&](const Row& row) -> SqlResult<void> {
    ZV_TRY_ASSIGN(const std::string_view id, row.text_view(0));
    ZV_TRY_ASSIGN(const std::span<const std::uint8_t> data, row.bytes_view(1));
    seen.emplace_back(std::string(id), Bytes(data.begin(), data.end()));
    return {};
  };
  // Up to the row whose text is not UTF-8.
  auto walked = for_each_row(db, "SELECT id,data FROM items ORDER BY n", {}, visit);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind, Kind::TextConversion);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, Bytes>>{{"a", {1, 2}}, {"b", {}}, {"c", {3}}}));

  // The views keep the column reads' classes.
  seen.clear();
  // With the columns swapped, the text view meets a blob in the first row. In the query after it
  // the id passes as text, but the bytes view then meets text, so nothing is collected either
  // time.
  walked = for_each_row(db, "SELECT data,id FROM items ORDER BY n", {}, visit);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind, Kind::InvalidColumnType);
  walked = for_each_row(db, "SELECT id,id FROM items ORDER BY n", {}, visit);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind, Kind::InvalidColumnType);
  EXPECT_TRUE(seen.empty());
  // NULL is absent where a text may be; any other class but TEXT is refused.
  struct Optional {
    const char* column;
    // Empty both for NULL and for a refused value; the failure field tells these two apart.
    std::optional<std::string> read;
    std::optional<Kind> failure;
  };
  const Optional optionals[] = {{"NULL", std::nullopt, std::nullopt},
                                {"'some'", std::string("some"), std::nullopt},
                                {"x'01'", std::nullopt, Kind::InvalidColumnType},
                                {"1", std::nullopt, Kind::InvalidColumnType},
                                {"CAST(x'ff' AS TEXT)", std::nullopt, Kind::TextConversion}};
  for (const Optional& o : optionals) {
    SCOPED_TRACE(o.column);
    std::optional<std::string> read;
    // The text is put together at run time from the table above, so it goes through
    // Sql::assembled, while the other statements here are written as literals.
    walked = for_each_row(db, Sql::assembled(std::string("SELECT ") + o.column), {}, [&](const Row& row) -> SqlResult<void> {
      ZV_TRY_ASSIGN(const std::optional<std::string_view> text, row.optional_text_view(0));
      if (text) read = std::string(*text);
      return {};
    });
    EXPECT_EQ(walked ? std::nullopt : std::optional(walked.error().kind), o.failure);
    EXPECT_EQ(read, o.read);
  }

  // A visit's own failure ends the walk; the rows after it are not read.
  int visits = 0;
  // The rows in range have n equal to 2, 3 and 4. The first visit succeeds, the second returns a
  // failure, and the row with 4 is not visited, which leaves the counter at 2.
  walked = for_each_row(db, "SELECT n FROM items WHERE n>=?1 ORDER BY n", {2}, [&](const Row& row) -> SqlResult<void> {
    ++visits;
    ZV_TRY_ASSIGN(const std::int64_t n, row.integer(0));
    if (n == 3) return core::fail(SqlError::integer_out_of_range(0, n));
    return {};
  });
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().kind, Kind::IntegerOutOfRange);
  EXPECT_EQ(visits, 2);
  // A walk over no rows is a success, and the visitor is not called.
  EXPECT_TRUE(for_each_row(db, "SELECT n FROM items WHERE n>?1", {9}, [&](const Row&) -> SqlResult<void> {
    ADD_FAILURE() << "no row to visit";
    return {};
  }));
}

// --- connections ---------------------------------------------------------

class SqlFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed and the test name keep the tests of this fixture out of each other's directories.
    dir = std::filesystem::temp_directory_path() /
          ("zelvan-sql-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short can leave a directory of the same name behind. Its files would
    // break the checks that a database does not exist yet.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  // The tests hold their connections in locals, which are closed before this runs, so no open
  // database file stands in the way of the removal.
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(SqlFileTest, MissingFileIsCreatedOnlyWhenAsked) {
  const std::string path = (dir / "a.sqlite3").string();
  // Creating is off by default, so a mistyped path is reported as SQLITE_CANTOPEN and does not
  // leave a new empty database behind.
  auto refused = open_connection(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Database);
  EXPECT_EQ(refused.error().code, SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(path));

  auto created = open_connection(path, {.create = true});
  ASSERT_TRUE(created);
  EXPECT_TRUE(std::filesystem::exists(path));
  auto reopened = open_connection(path);
  EXPECT_TRUE(reopened);
}

TEST_F(SqlFileTest, PathWithNulIsRefused) {
  // SQLite takes the path as a C string, which ends at the first NUL, so it would create the file
  // "a" and ignore the rest. The check on dir / "a" below looks for that file.
  const std::string path = (dir / "a").string() + std::string(1, '\0') + "b";
  auto r = open_connection(path, {.create = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Database);
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

// user_version is stored in the database file itself, so the values 1 and 4 identify the two
// files. The same query text runs on both connections, so a kept statement must belong to one
// connection and not be found by text alone.
TEST_F(SqlFileTest, EachConnectionReadsItsOwnDatabase) {
  auto notebook = open_connection((dir / "notebook.sqlite3").string(), {.create = true});
  auto cache = open_connection((dir / "search.sqlite3").string(), {.create = true});
  ASSERT_TRUE(notebook && cache);
  ASSERT_TRUE(execute_batch(*notebook, "PRAGMA user_version=1;"));
  ASSERT_TRUE(execute_batch(*cache, "PRAGMA user_version=4;"));
  auto a = query_row<std::int64_t>(*notebook, "PRAGMA user_version", {});
  auto b = query_row<std::int64_t>(*cache, "PRAGMA user_version", {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::get<0>(*a), 1);
  EXPECT_EQ(std::get<0>(*b), 4);
}

TEST_F(SqlTest, TransactionInsideAnOpenOneJoinsItAsASavepoint) {
  // The body's result decides the outcome: success commits the work and a failure undoes it.
  const auto insert = [&](const char* id) -> EngineResult<void> {
    ZV_TRY(execute(db, "INSERT INTO items(id) VALUES (?1)", {id}));
    return {};
  };
  ASSERT_TRUE(in_transaction(db, Begin::Immediate, [&] { return insert("a"); }));
  EXPECT_FALSE(transaction_open(db));

  // Inside a caller's savepoint: committed into it, undone with it.
  ASSERT_TRUE(execute_batch(db, "SAVEPOINT outer_work"));
  EXPECT_TRUE(transaction_open(db));
  ASSERT_TRUE(in_transaction(db, Begin::Immediate, [&] { return insert("b"); }));
  // Only the inner savepoint is undone, so "c" disappears while "a" and "b" remain, which gives
  // the count of 2.
  EXPECT_FALSE(in_transaction(db, Begin::Immediate, [&]() -> EngineResult<void> {
    ZV_TRY(insert("c"));
    return engine_failure(EngineError::Conflict);
  }));
  EXPECT_EQ(count_items(), 2u);
  // ROLLBACK TO undoes "b", although its own in_transaction succeeded, but it leaves the savepoint
  // in place. RELEASE is needed to remove it and so end the transaction.
  ASSERT_TRUE(execute_batch(db, "ROLLBACK TO outer_work; RELEASE outer_work"));
  EXPECT_FALSE(transaction_open(db));
  EXPECT_EQ(count_items(), 1u);
}

TEST_F(SqlTest, ReplaceDoesNotFireDeleteTriggers) {
  // With recursive triggers on, the implicit delete of a REPLACE would fire
  // the delete trigger and log a deletion that never happened.
  ASSERT_TRUE(execute_batch(db,
                            "CREATE TRIGGER items_deleted AFTER DELETE ON items "
                            "BEGIN INSERT INTO log VALUES('deleted ' || OLD.id); END;"
                            "INSERT INTO items(id,n) VALUES('a',1);"));
  // The new row collides with the existing 'a', which SQLite removes to make room. That removal
  // must leave no entry in log.
  ASSERT_TRUE(execute(db, "INSERT OR REPLACE INTO items(id,n) VALUES('a',2)"));
  auto logged = query_row<std::uint64_t>(db, "SELECT count(*) FROM log", {});
  ASSERT_TRUE(logged);
  EXPECT_EQ(std::get<0>(*logged), 0u);
  auto setting = query_row<bool>(db, "PRAGMA recursive_triggers", {});
  ASSERT_TRUE(setting);
  EXPECT_FALSE(std::get<0>(*setting));
}

// Compiled statements are kept for the next run of the same text; every run
// must still start as if the text had just been compiled.
TEST_F(SqlTest, ReusedStatementsKeepNoRowAndNoBoundValue) {
  ASSERT_TRUE(execute(db, "INSERT INTO items(id,n) VALUES('a',1),('b',2),('c',3)"));
  constexpr Sql kWalk("SELECT id FROM items WHERE n>=?1 ORDER BY id");
  {
    auto walk = prepare(db, kWalk);
    ASSERT_TRUE(walk);
    ASSERT_TRUE(bind_parameters(*walk, {std::int64_t{2}}));
    // Leaving the block drops a statement that still has a row and a bound value, the state in
    // which reuse could leak into the next run.
    ASSERT_TRUE(step(*walk));  // stopped on row "b", then dropped mid-walk
  }
  auto again = prepare(db, kWalk);
  ASSERT_TRUE(again);
  // The earlier run's binding is gone: an unbound parameter is NULL, and
  // n>=NULL matches nothing.
  auto first = step(*again);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  // SQLite refuses to bind to a statement that has been stepped and not reset, so this also shows
  // that the finished run above no longer blocks a new one.
  ASSERT_TRUE(bind_parameters(*again, {std::int64_t{1}}));
  auto row = step(*again);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*Row(again->handle()).text(0), "a");  // from the first row again
  reset(*again);
}

// If both runs shared one compiled statement, the inner query would reset the outer walk on every
// pass, and the walk would start again at "a" without reaching its end.
TEST_F(SqlTest, SameTextInUseTwiceGetsTwoStatements) {
  ASSERT_TRUE(execute(db, "INSERT INTO items(id,n) VALUES('a',1),('b',2)"));
  constexpr Sql kAll("SELECT id FROM items ORDER BY id");
  auto outer = prepare(db, kAll);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(bind_parameters(*outer, {}));
  std::vector<std::string> seen;
  for (;;) {
    auto has = step(*outer);
    ASSERT_TRUE(has);
    if (!*has) break;
    seen.push_back(*Row(outer->handle()).text(0));
    // The same text, run to completion while the outer walk is on a row.
    auto inner = query_row<std::string>(db, kAll, {});
    ASSERT_TRUE(inner);
    EXPECT_EQ(std::get<0>(*inner), "a");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST_F(SqlTest, TableChangesReachKeptStatements) {
  constexpr Sql kRead("SELECT * FROM log");
  ASSERT_TRUE(execute(db, "INSERT INTO log VALUES('x')"));
  // SELECT * is expanded when the text is compiled, so the kept statement was built for one
  // column. The count read from the row shows whether it was compiled again after the table
  // changed.
  auto before = query_row(db, kRead, {}, [](const Row& row) -> SqlResult<int> { return row.column_count(); });
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 1);
  // A kept statement neither blocks the schema change nor misses it.
  ASSERT_TRUE(execute_batch(db, "DROP TABLE log; CREATE TABLE log(entry TEXT, at INTEGER);"
                                "INSERT INTO log VALUES('y',1);"));
  auto after = query_row(db, kRead, {}, [](const Row& row) -> SqlResult<int> { return row.column_count(); });
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 2);
}

// Uses no fixture, because the test closes the connection itself while the statement in held is
// alive.
TEST(SqlConnectionTest, StatementMayOutliveItsConnection) {
  auto opened = open_connection(":memory:");
  ASSERT_TRUE(opened);
  Connection db = std::move(opened).value();
  ASSERT_TRUE(query_row<std::int64_t>(db, "SELECT 1", {}));  // one kept statement
  auto held = prepare(db, "SELECT 1");
  ASSERT_TRUE(held);
  // Moving the connection must not disturb statements prepared on it, since held was created
  // through db and now depends on what moved owns.
  Connection moved = std::move(db);
  moved = Connection();  // closes: kept statements are finalized, the held one stays valid
  // Dropped now: finalized, not returned to the closed connection's cache.
}

}  // namespace
}  // namespace zelvan::sql

// --- direct rows ----------------------------------------------------------

namespace zelvan::rows {
namespace {

using Kind = sql::SqlError::Kind;
using sql::SqlValue;
namespace json = core::json;

// The columns a, b and label are declared without a type, so SQLite stores their values in the
// class they were given, and a test can place an integer, text, real or blob in them.
class PlainRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = sql::open_connection(":memory:");
    ASSERT_TRUE(opened);
    db = std::move(opened).value();
    ASSERT_TRUE(sql::execute_batch(db,
                                   "CREATE TABLE cells(doc TEXT, pos INTEGER, a, b, payload BLOB);"
                                   "CREATE TABLE tags(id TEXT PRIMARY KEY, label);"));
  }
  void TearDown() override { EXPECT_TRUE(sql::all_statements_idle(db.handle())); }

  // Takes the full path for one row: build the statement from the description, bind the keys,
  // read, finalize. The statement is finalized whether or not the read succeeded, and the row does
  // not depend on it afterwards.
  sql::SqlResult<PlainRow> read(const RowTable& table, std::vector<SqlValue> keys) {
    auto statement = prepare_plain_row(db, table);
    if (!statement) return core::fail(statement.error());
    auto row = read_plain_row(*statement, std::move(keys), table);
    sql::finalize(std::move(*statement));
    return row;
  }

  // The number is how many leading columns form the key, here doc and pos, and the flag says
  // whether the table has a payload column to read beside the described ones.
  const RowTable cells{"cells", {"doc", "pos", "a", "b"}, 2, true};
  const RowTable tags{"tags", {"id", "label"}, 1, false};
  sql::Connection db;
};

TEST_F(PlainRowTest, ColumnsBecomeJsonAndPayloadIsBytes) {
  ASSERT_TRUE(sql::execute_batch(db, "INSERT INTO cells VALUES('d', 1, NULL, -5, x'0a0b');"
                                     "INSERT INTO cells VALUES('d', 2, 'a', 7, x'');"));
  auto r = read(cells, {SqlValue::text("d"), SqlValue::integer(1)});
  ASSERT_TRUE(r) << r.error().describe();
  // The key columns are part of the result too, in the described order, and NULL becomes a JSON
  // null.
  EXPECT_EQ(r->columns, (json::Array{"d", 1, nullptr, -5}));
  EXPECT_EQ(r->payload, (sql::Bytes{0x0a, 0x0b}));

  auto second = read(cells, {SqlValue::text("d"), SqlValue::integer(2)});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->columns, (json::Array{"d", 2, "a", 7}));
  // An empty blob is a payload that is present with no bytes, unlike the absent payload of a table
  // described without one.
  EXPECT_EQ(second->payload, sql::Bytes{});
}

TEST_F(PlainRowTest, TableWithoutPayloadGivesAbsentPayload) {
  ASSERT_TRUE(sql::execute(db, "INSERT INTO tags VALUES('t','x')"));
  auto r = read(tags, {SqlValue::text("t")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->columns, (json::Array{"t", "x"}));
  EXPECT_FALSE(r->payload.has_value());
}

TEST_F(PlainRowTest, MissingRowIsNoRow) {
  auto r = read(tags, {SqlValue::text("ghost")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_no_row());
}

// The described columns take NULL, integers and text into JSON, and a real or a blob is refused as
// NotReadOnly. The row 'bad' has the accepted class but bytes that are not UTF-8, so it fails as
// TextConversion.
TEST_F(PlainRowTest, RealOrBlobInADescribedColumnIsNotReadOnly) {
  ASSERT_TRUE(sql::execute_batch(db, "INSERT INTO tags VALUES('real', 1.5);"
                                     "INSERT INTO tags VALUES('blob', x'00');"
                                     "INSERT INTO tags VALUES('bad', CAST(x'ff' AS TEXT));"));
  for (const char* id : {"real", "blob"}) {
    auto r = read(tags, {SqlValue::text(id)});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().kind, Kind::NotReadOnly) << id;
  }
  auto bad = read(tags, {SqlValue::text("bad")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::TextConversion);
}

// Table and column names cannot be bound as parameters and have to be part of the SQL text, so the
// description is checked first. The three refused ones have a table name with more than an
// identifier in it, a column name with a double quote, and two key columns where only one column
// is described.
TEST_F(PlainRowTest, DescriptionMustBePlainIdentifiers) {
  const RowTable injected{"tags; DROP TABLE cells", {"id"}, 1, false};
  const RowTable quoted{"tags", {"id", "label\"x"}, 1, false};
  const RowTable too_many_keys{"tags", {"id"}, 2, false};
  for (const RowTable* table : {&injected, &quoted, &too_many_keys}) {
    auto r = prepare_plain_row(db, *table);
    ASSERT_FALSE(r) << table->name;
    EXPECT_EQ(r.error().kind, Kind::Database);
  }
  // Succeeds only if the cells table still exists, so the DROP inside the first table name did not
  // run.
  EXPECT_TRUE(sql::execute(db, "INSERT INTO cells(doc) VALUES('still here')"));
}

}  // namespace
}  // namespace zelvan::rows
