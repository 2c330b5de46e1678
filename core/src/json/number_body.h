// The digits of a JSON number, shared by the tree reader and the text
// cursor, so both readers take and refuse the same numbers and hold the
// same of them as integers.
#pragma once

#include <cstdint>

namespace core::json::detail {

// Why a number was refused; nullptr when it was read. The texts are the
// reader's own refusal details.
using NumberFault = const char*;

struct NumberBody {
  bool negative = false;
  bool integer = true;  // neither a fraction nor an exponent
  bool fits = true;     // the integer digits fit 64 bits
  std::uint64_t magnitude = 0;  // of the integer digits, when they fit

  // What the tree holds as an integer: neither fraction nor exponent, and in
  // the unsigned or the signed 64-bit range.
  bool is_integer() const {
    constexpr std::uint64_t kNegativeLimit = static_cast<std::uint64_t>(INT64_MAX) + 1;
    return integer && fits && (!negative || magnitude <= kNegativeLimit);
  }
};

// Reads a number from `p` and leaves `p` just past it; on a refusal `p` is
// where the fault was found.
NumberFault read_number_body(const char*& p, const char* end, NumberBody& out);

}  // namespace core::json::detail
