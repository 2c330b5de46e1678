#include "json/text_cursor.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "json/number_body.h"
#include "json/string_body.h"
#include "text/secure.h"

namespace core::json {

namespace {

std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
std::uint32_t load4(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Whether the `n` bytes at `a` and at `b` are the same: a member name
// against the one expected, too short to be worth a call.
bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8) {
    // Eight at a time, the last eight overlapping the ones before.
    for (std::size_t at = 0; at + 8 < n; at += 8) {
      if (load8(a + at) != load8(b + at)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t at = 0; at < n; ++at) {
    if (a[at] != b[at]) return false;
  }
  return true;
}

}  // namespace

TextCursor::~TextCursor() {
  text::wipe(name_);
  text::wipe(scratch_);
}

bool TextCursor::literal(std::string_view word) {
  skip_space();
  if (static_cast<std::size_t>(end_ - p_) < word.size() || !same_bytes(p_, word.data(), word.size())) {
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
  detail::NumberBody number;
  // A fraction or an exponent makes it a float, which is another reading.
  if (detail::read_number_body(p_, end_, number) != nullptr || number.negative || !number.integer || !number.fits) {
    return false;
  }
  out = number.magnitude;
  return true;
}

bool TextCursor::number(double& out) {
  skip_space();
  const char* start = p_;
  detail::NumberBody number;
  if (detail::read_number_body(p_, end_, number) != nullptr) return false;
  // As the tree holds it: an integer in the 64-bit ranges as that integer,
  // minus zero as zero.
  if (number.is_integer()) {
    const double value = static_cast<double>(number.magnitude);
    out = number.negative && number.magnitude != 0 ? -value : value;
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

bool TextCursor::member_name(std::string_view expected, std::string_view& out) {
  if (peek() != '"') return false;
  const std::size_t n = expected.size();
  if (n != 0 && static_cast<std::size_t>(end_ - p_) > n + 1 && p_[n + 1] == '"' &&
      same_bytes(p_ + 1, expected.data(), n)) {
    p_ += n + 2;
    out = expected;
    return true;
  }
  return text_view(out, name_);
}

bool TextCursor::text_view(std::string_view& out, std::string& room) {
  if (peek() != '"') return false;
  ++p_;
  return detail::read_string_view(p_, end_, out, room) == nullptr;
}

}  // namespace core::json
