// Values that cross the statement layer: statement texts, bound parameters
// and dynamically typed column values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "sql/error.h"

namespace zelvan::sql {

using Bytes = std::vector<std::uint8_t>;

// A statement text. It can only be made from a compile-time constant, so no
// statement is ever assembled from a value; values travel as parameters.
class Sql {
 public:
  consteval Sql(const char* text) : text_(text) {}
  consteval Sql(std::string_view text) : text_(text) {}

  // A text the engine assembles from its own constant table descriptions
  // (column and table names of its schema). Never pass anything that came
  // from a command, a file or a peer.
  static Sql assembled(std::string_view text) { return Sql(text, 0); }

  std::string_view text() const { return text_; }

 private:
  Sql(std::string_view text, int) : text_(text) {}
  std::string_view text_;
};

// A dynamically typed SQL value.
struct SqlValue {
  std::variant<std::monostate, std::int64_t, double, std::string, Bytes> data;

  static SqlValue null() { return {}; }
  static SqlValue integer(std::int64_t v) { return {v}; }
  static SqlValue real(double v) { return {v}; }
  static SqlValue text(std::string v) { return {std::move(v)}; }
  static SqlValue blob(Bytes v) { return {std::move(v)}; }

  StorageClass storage_class() const { return static_cast<StorageClass>(data.index()); }
  bool operator==(const SqlValue&) const = default;
};

// One value to bind to a positional parameter. A Param only refers to the
// caller's text or bytes; binding copies them into the statement.
class Param {
 public:
  enum class Kind : std::uint8_t { Null, Integer, Real, Text, Blob, UnsignedTooLarge };

  Param(std::string_view text) : kind_(Kind::Text), text_(text) {}
  Param(const std::string& text) : kind_(Kind::Text), text_(text) {}
  Param(const char* text) : kind_(Kind::Text), text_(text) {}
  // Optional text: NULL when absent.
  Param(std::nullopt_t) {}
  Param(const std::optional<std::string>& text) {
    if (text) *this = Param(*text);
  }
  Param(std::optional<std::string_view> text) {
    if (text) *this = Param(*text);
  }
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char> && sizeof(I) <= 8,
                                      int> = 0>
  Param(I v) : kind_(Kind::Integer) {
    if constexpr (std::is_unsigned_v<I>) {
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        kind_ = Kind::UnsignedTooLarge;
        unsigned_ = v;
        return;
      }
    }
    integer_ = static_cast<std::int64_t>(v);
  }
  // No boolean parameter kind exists; a flag is bound as an integer on purpose.
  Param(bool) = delete;
  Param(std::span<const std::uint8_t> bytes) : kind_(Kind::Blob), bytes_(bytes) {}
  Param(const Bytes& bytes) : kind_(Kind::Blob), bytes_(bytes) {}
  Param(const SqlValue& value) {
    if (const auto* i = std::get_if<std::int64_t>(&value.data)) *this = Param(*i);
    if (const auto* r = std::get_if<double>(&value.data)) {
      kind_ = Kind::Real;
      real_ = *r;
    }
    if (const auto* t = std::get_if<std::string>(&value.data)) *this = Param(*t);
    if (const auto* b = std::get_if<Bytes>(&value.data)) *this = Param(*b);
  }

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return integer_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  double real() const { return real_; }
  std::string_view text() const { return text_; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  Kind kind_ = Kind::Null;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double real_ = 0;
  std::string_view text_;
  std::span<const std::uint8_t> bytes_;
};

// The values of one run, in placeholder order: the first binds to "?1".
// Refers to the caller's values, so it is written in the call itself
// (`{id, sequence}`) or made from a vector that outlives the call; a braced
// list kept in a variable would not survive its own statement.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<Param> values) : values_(values.begin(), values.size()) {}
  Params(std::span<const Param> values) : values_(values) {}
  Params(const std::vector<Param>& values) : values_(values) {}

  std::span<const Param> values() const { return values_; }

 private:
  std::span<const Param> values_;
};

// Unsigned counts and times kept in a signed column: the largest that fits,
// and a time saturated to it, so that a later one still sorts last.
inline constexpr std::uint64_t kLargestStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
inline std::int64_t saturated_time(std::uint64_t ms) {
  return static_cast<std::int64_t>(ms < kLargestStored ? ms : kLargestStored);
}

}  // namespace zelvan::sql
