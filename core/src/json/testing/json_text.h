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

// Compact, members sorted by name.
inline std::string written_sorted(const Value& value) {
  return write(value, MemberOrder::Sorted).value_or("<unwritable>");
}

}  // namespace core::json::testing
