// Compact JSON writers: members in their own order (stored records) or in
// ascending byte order of their names at every depth (engine responses).
#pragma once

#include <optional>
#include <string>

#include "json/value.h"

namespace core::json {

enum class MemberOrder { Declared, Sorted };

// Compact text, no white space. Nothing when a float is not finite.
std::optional<std::string> write(const Value& value, MemberOrder order = MemberOrder::Declared);

// Shortest text that reads back as the same double, always with a fraction
// or an exponent ("1.0", "0.10000000149011612", "1e+20").
std::string format_double(double value);
// Shortest text that reads back as the same 32-bit float ("0.1").
std::string format_float32(float value);

}  // namespace core::json
