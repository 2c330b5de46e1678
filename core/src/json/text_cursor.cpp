#include "json/text_cursor.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "json/string_body.h"
#include "text/secure.h"

namespace core::json {

TextCursor::~TextCursor() {
  text::wipe(name_);
  text::wipe(scratch_);
}

bool TextCursor::literal(std::string_view word) {
  skip_space();
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return false;
  }
  p_ += word.size();
  return true;
}

bool TextCursor::null() { return literal("null"); }

bool TextCursor::boolean(bool& out) {
  switch (peek()) {
    case 't': out = true; return literal("true");
    case 'f': out = false; return literal("false");
    default: return false;
  }
}

bool TextCursor::u64(std::uint64_t& out) {
  skip_space();
  if (p_ == end_) return false;
  std::uint64_t magnitude = 0;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
  } else {
    return false;
  }
  // A fraction or an exponent makes it a float, which is another reading.
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  out = magnitude;
  return true;
}

bool TextCursor::number(double& out) {
  skip_space();
  const char* start = p_;
  const bool negative = p_ != end_ && *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return false;
  std::uint64_t magnitude = 0;
  bool fits = true;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (magnitude > (UINT64_MAX - digit) / 10) fits = false;
      magnitude = magnitude * 10 + digit;
    }
  } else {
    return false;
  }
  const auto skip_digits = [this] {
    const char* first = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != first;
  };
  bool integer = true;
  if (p_ != end_ && *p_ == '.') {
    integer = false;
    ++p_;
    if (!skip_digits()) return false;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integer = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!skip_digits()) return false;
  }
  // The tree holds an integer in the 64-bit ranges as an integer, and minus
  // zero as zero.
  constexpr std::uint64_t kNegativeLimit = static_cast<std::uint64_t>(INT64_MAX) + 1;
  if (integer && fits && (!negative || magnitude <= kNegativeLimit)) {
    const double value = static_cast<double>(magnitude);
    out = negative && magnitude != 0 ? -value : value;
    return true;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(start, p_, value);
  if (error != std::errc() || end != p_ || !std::isfinite(value)) return false;
  out = value;
  return true;
}

bool TextCursor::string(std::string& out) {
  if (peek() != '"') return false;
  out.clear();
  ++p_;
  return detail::read_string_body(p_, end_, out) == nullptr;
}

}  // namespace core::json
