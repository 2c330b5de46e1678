// Small readings of JSON values: members of maps that may be anything, as
// engine records, the device connection and the processing choice read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.h"

namespace zelvan::ui {

// The member of a map, none when absent or when the value is no map.
inline const core::json::Value* recordMember(const core::json::Value& map, std::string_view key) {
  return map.is_object() ? map.find(key) : nullptr;
}

inline bool syncIsMap(const core::json::Value* value) { return value != nullptr && value->is_object(); }

inline bool syncIsTrue(const core::json::Value* value) {
  return value != nullptr && value->is_bool() && value->as_bool();
}

inline bool syncIsFalse(const core::json::Value* value) {
  return value != nullptr && value->is_bool() && !value->as_bool();
}

inline bool syncTextIs(const core::json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// A non-empty text.
inline bool syncFilledText(const core::json::Value* value) {
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

// Both present and equal.
inline bool syncSame(const core::json::Value* left, const core::json::Value* right) {
  return left != nullptr && right != nullptr && *left == *right;
}

inline std::optional<std::int64_t> syncInteger(const core::json::Value* value) {
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->to_i64();
}

// The member, or null when absent.
inline core::json::Value syncCopy(const core::json::Value& map, std::string_view key) {
  const core::json::Value* value = recordMember(map, key);
  return value != nullptr ? *value : core::json::Value();
}

}  // namespace zelvan::ui
