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

}  // namespace core::json
