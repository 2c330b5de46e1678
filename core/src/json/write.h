// Compact JSON writers: members in their own order (stored records) or in
// ascending byte order of their names at every depth (engine responses).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace core::json {

enum class MemberOrder { Declared, Sorted };

// Compact text, no white space. Nothing when a float is not finite.
std::optional<std::string> write(const Value& value, MemberOrder order = MemberOrder::Declared);
// The same text, for a value that holds a key, a token or recorded audio:
// every buffer the text outgrows on the way is wiped before it is freed, so
// the one copy left is the result, which the caller wipes.
std::optional<std::string> write_secret(const Value& value, MemberOrder order = MemberOrder::Declared);

// The same compact text handed to `sink` in pieces of about `piece` bytes
// (a long string is cut too), for text too large to hold whole, such as
// the input of a digest. Call flush() after the last piece.
class PieceWriter {
 public:
  explicit PieceWriter(std::function<void(std::string_view)> sink, std::size_t piece = 64 * 1024);

  void punctuation(std::string_view text);  // written as given
  void string(std::string_view text);       // quoted and escaped
  // False, with part of the value already written, when a float is not finite.
  bool value(const Value& value, MemberOrder order);
  void flush();

 private:
  std::function<void(std::string_view)> sink_;
  std::size_t piece_;
  std::string pending_;
};

// Whether the compact text in declared order is at most `limit` bytes. The
// value is written into a counter that refuses the first piece past the
// limit, so an oversized value costs about `limit` bytes of writing; the
// text is never kept whole, and what was written is wiped.
bool written_within(const Value& value, std::size_t limit);

// Appends `text` quoted and escaped exactly as write() writes a string, for
// writers that put a record's text together without a Value.
void append_string(std::string& out, std::string_view text);

// Shortest text that reads back as the same double, always with a fraction
// or an exponent ("1.0", "0.10000000149011612", "1e+20").
std::string format_double(double value);
// Shortest text that reads back as the same 32-bit float ("0.1").
std::string format_float32(float value);

}  // namespace core::json
