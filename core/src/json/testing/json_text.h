// Test support: JSON values from text and back, failing the test on text
// that does not parse.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/parse.h"
#include "json/write.h"

namespace core::json::testing {

inline Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// Compact, members in their order.
inline std::string written(const Value& value) { return write(value).value_or("<unwritable>"); }

// `levels` arrays, each inside the one before: "[[]]" for two.
inline std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// A text of an object that has members, with a first member of `levels`
// nested arrays put in: it nests `levels + 1` deep, or deeper when one of
// its own members does.
inline std::string with_nested_member(std::string_view object, int levels) {
  return R"({"nested":)" + nested_arrays(levels) + "," + std::string(object.substr(1));
}

// Compact, members sorted by name.
inline std::string written_sorted(const Value& value) {
  return write(value, MemberOrder::Sorted).value_or("<unwritable>");
}

}  // namespace core::json::testing
