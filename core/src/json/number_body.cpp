/*
 * Scans one number byte by byte, gathering its sign, its integer digits and whether it has a
 * fraction or an exponent; converting floats is left to the caller.
 */
#include "json/number_body.h"

namespace core::json::detail {
namespace {

bool skip_digits(const char*& p, const char* end) {
  const char* first = p;
  while (p != end && *p >= '0' && *p <= '9') ++p;
  return p != first;
}

}  // namespace

NumberFault read_number_body(const char*& p, const char* end, NumberBody& out) {
  out = NumberBody{};
  out.negative = p != end && *p == '-';
  if (out.negative) ++p;
  if (p == end) return "invalid number";
  // A leading zero stands alone, so 01 stops before the 1.
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      // Tested before multiplying: after 1844674407370955161 a 5 still fits and a 6 does not. From
      // then on `magnitude` is meaningless.
      if (out.magnitude > (UINT64_MAX - digit) / 10) out.fits = false;
      out.magnitude = out.magnitude * 10 + digit;
    }
  } else {
    return "invalid value";
  }
  if (p != end && *p == '.') {
    out.integer = false;
    ++p;
    if (!skip_digits(p, end)) return "invalid number";
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    out.integer = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!skip_digits(p, end)) return "invalid number";
  }
  return nullptr;
}

}  // namespace core::json::detail
