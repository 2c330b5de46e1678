// Statement runners and row readers: binding with the count check, the
// one-row read, typed column reads, and the one-shot forms built on them.
//
// Column reads never convert between storage classes: a TEXT column is
// never read as bytes, a BLOB never as text, an INTEGER never as text.
// Text and bytes are copied out, so nothing returned points into the
// statement, except by the two view reads, for a walk that looks at every
// row and keeps few.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "sql/error.h"
#include "sql/statement.h"
#include "sql/value.h"

namespace zelvan::sql {

// The current result row of a stepped statement, read by position from 0.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

  int column_count() const;

  // BLOB only (an empty BLOB gives empty bytes).
  SqlResult<Bytes> bytes(int position) const;
  // TEXT holding valid UTF-8.
  SqlResult<std::string> text(int position) const;
  // The same two reads without a copy: the view points into the statement
  // and holds until it steps again, resets or goes.
  SqlResult<std::span<const std::uint8_t>> bytes_view(int position) const;
  SqlResult<std::string_view> text_view(int position) const;
  // As text; NULL gives absent.
  SqlResult<std::optional<std::string>> optional_text(int position) const;
  SqlResult<std::optional<std::string_view>> optional_text_view(int position) const;
  // INTEGER, any value.
  SqlResult<std::int64_t> integer(int position) const;
  // As integer; NULL gives absent.
  SqlResult<std::optional<std::int64_t>> optional_integer(int position) const;
  // INTEGER: 0 is false, every other value true.
  SqlResult<bool> boolean(int position) const;
  // Any class; TEXT must still be valid UTF-8.
  SqlResult<SqlValue> value(int position) const;

  // The typed read for a C++ type: Bytes, std::string, bool, SqlValue, an
  // integer type (INTEGER within the type's range, else IntegerOutOfRange),
  // or std::optional of std::string or of an integer type (NULL is absent).
  template <class T>
  SqlResult<T> get(int position) const;

 private:
  template <class I>
  SqlResult<I> in_range(int position, std::int64_t v) const {
    bool fits = true;
    if constexpr (std::is_same_v<I, std::uint64_t>) {
      fits = v >= 0;
    } else if constexpr (std::is_unsigned_v<I>) {
      fits = v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<I>::max();
    } else if constexpr (!std::is_same_v<I, std::int64_t>) {
      fits = v >= std::numeric_limits<I>::min() && v <= std::numeric_limits<I>::max();
    }
    if (!fits) return core::fail(SqlError::integer_out_of_range(position, v));
    return static_cast<I>(v);
  }

  sqlite3_stmt* statement_;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
constexpr bool is_int = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
}  // namespace detail

template <class T>
SqlResult<T> Row::get(int position) const {
  if constexpr (std::is_same_v<T, Bytes>) {
    return bytes(position);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text(position);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return optional_text(position);
  } else if constexpr (std::is_same_v<T, bool>) {
    return boolean(position);
  } else if constexpr (std::is_same_v<T, SqlValue>) {
    return value(position);
  } else if constexpr (detail::is_int<T>) {
    ZV_TRY_ASSIGN(const std::int64_t v, integer(position));
    return in_range<T>(position, v);
  } else if constexpr (detail::is_optional<T>::value && detail::is_int<typename T::value_type>) {
    using I = typename T::value_type;
    ZV_TRY_ASSIGN(const std::optional<std::int64_t> v, optional_integer(position));
    if (!v) return T{};
    ZV_TRY_ASSIGN(const I read, in_range<I>(position, *v));
    return T{read};
  } else {
    static_assert(sizeof(T) == 0, "no column read for this type");
  }
}

// Binds the values in order to "?1", "?2", ... and checks that their number
// equals the statement's parameter count. Fails with the database failure
// of a refused bind (a text or blob over 2,147,483,646 bytes included),
// ParameterConversion for an unsigned value above the signed 64-bit range,
// or WrongParameterCount. A caller that walks rows binds with this, then
// steps with `step`.
SqlResult<void> bind_parameters(Statement& statement, Params values);

// Steps a bound statement: true with a row (read it through `Row`), false at
// the end. The end and every failure reset the statement.
SqlResult<bool> step(Statement& statement);

// Resets a statement whose walk stops before its end; failures are dropped.
void reset(Statement& statement);

namespace detail {
// Binds and steps once; success means a row is current.
SqlResult<void> bind_and_step_first(Statement& statement, Params values);

template <class... Cols, std::size_t... Is>
SqlResult<std::tuple<Cols...>> read_columns(const Row& row, std::index_sequence<Is...>) {
  std::tuple<Cols...> columns;
  std::optional<SqlError> failure;
  // Position 0 first; the first failing read ends the mapping.
  (void)(... && [&] {
    auto read = row.get<Cols>(static_cast<int>(Is));
    if (!read) {
      failure = std::move(read).error();
      return false;
    }
    std::get<Is>(columns) = std::move(read).value();
    return true;
  }());
  if (failure) return core::fail(std::move(*failure));
  return columns;
}
}  // namespace detail

// The one-row read with a caller's row mapper: `mapper(const Row&)` returns
// an SqlResult. Binds with the count check, steps once, maps the first row
// and resets; later rows are never fetched. No row gives the kind NoRow.
template <class Mapper>
auto read_row(Statement& statement, Params values, Mapper&& mapper) -> std::invoke_result_t<Mapper&, const Row&> {
  ZV_TRY(detail::bind_and_step_first(statement, values));
  auto mapped = mapper(Row(statement.handle()));
  reset(statement);
  return mapped;
}

// The one-row read as a tuple of typed column reads by position:
// read_row<std::string, std::uint64_t>(...) reads column 0 as text and
// column 1 as an unsigned integer.
template <class... Cols>
SqlResult<std::tuple<Cols...>> read_row(Statement& statement, Params values) {
  return read_row(statement, values, [](const Row& row) {
    return detail::read_columns<Cols...>(row, std::index_sequence_for<Cols...>{});
  });
}

// One-shot single-row query: prepare, read_row, finalize.
template <class Mapper>
auto query_row(Connection& connection, Sql sql, Params values, Mapper&& mapper)
    -> std::invoke_result_t<Mapper&, const Row&> {
  ZV_TRY_ASSIGN(Statement statement, prepare(connection, sql));
  auto result = read_row(statement, values, std::forward<Mapper>(mapper));
  finalize(std::move(statement));
  return result;
}

template <class... Cols>
SqlResult<std::tuple<Cols...>> query_row(Connection& connection, Sql sql, Params values) {
  ZV_TRY_ASSIGN(Statement statement, prepare(connection, sql));
  auto result = read_row<Cols...>(statement, values);
  finalize(std::move(statement));
  return result;
}

// One-shot execute for a statement that changes data: the number of rows it
// changed. A statement that yields a row fails with ExecuteReturnedRows.
SqlResult<std::uint64_t> execute(Connection& connection, Sql sql, Params values = {});

// Runs every statement of a script in order, without parameters, each
// stepped once (a row it yields is not read). Stops at the first failure;
// what ran before stays done, and no transaction is opened or rolled back.
SqlResult<void> execute_batch(Connection& connection, Sql script);

// Whether a transaction is open on the connection (a BEGIN or a SAVEPOINT
// not yet ended).
bool transaction_open(Connection& connection);

// The first column of every row, as text, in the order the query yields them.
SqlResult<std::vector<std::string>> query_texts(Connection& connection, Sql sql, Params values = {});

// Every row as a tuple of typed column reads by position, in the order the
// query yields them.
template <class... Cols>
SqlResult<std::vector<std::tuple<Cols...>>> query_rows(Connection& connection, Sql sql, Params values) {
  ZV_TRY_ASSIGN(Statement statement, prepare(connection, sql));
  ZV_TRY(bind_parameters(statement, values));
  std::vector<std::tuple<Cols...>> rows;
  while (true) {
    ZV_TRY_ASSIGN(const bool more, step(statement));
    if (!more) break;
    ZV_TRY_ASSIGN(auto row, detail::read_columns<Cols...>(Row(statement.handle()), std::index_sequence_for<Cols...>{}));
    rows.push_back(std::move(row));
  }
  finalize(std::move(statement));
  return rows;
}

// Walks every row of a query in the order it yields them, handing each to
// `visit(const Row&)`, which returns a result of its own kind; the first
// failure, the visit's or the database's, ends the walk and is the answer.
// The views a visit reads of a row hold only during its visit.
template <class Visit>
auto for_each_row(Connection& connection, Sql sql, Params values, Visit&& visit)
    -> std::invoke_result_t<Visit&, const Row&> {
  ZV_TRY_ASSIGN(Statement statement, prepare(connection, sql));
  ZV_TRY(bind_parameters(statement, values));
  while (true) {
    ZV_TRY_ASSIGN(const bool more, step(statement));
    if (!more) return {};
    auto visited = visit(Row(statement.handle()));
    if (!visited) {
      reset(statement);
      return visited;
    }
  }
}

// For a lookup whose row may be missing: no row becomes absent, every other
// result passes through unchanged.
template <class T>
SqlResult<std::optional<T>> optional(SqlResult<T> result) {
  if (result) return std::optional<T>(std::move(result).value());
  if (result.error().is_no_row()) return std::optional<T>();
  return core::fail(std::move(result).error());
}

}  // namespace zelvan::sql
