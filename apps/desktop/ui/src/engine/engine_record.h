// Reading the values of an engine record that the user interface keeps as
// it came: a text that must be there, a text or none, an object or none,
// and a yes/no value that is yes only when its key holds the boolean true.
#pragma once

#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/format_error.h"
#include "engine/json_members.h"
#include "json/value.h"

namespace zelvan::ui {

// An engine record as it came, and a list of them.
using Record = core::json::Value;
using Records = std::vector<core::json::Value>;

// Fails with FormatError naming the record's kind, `what`, and the key.
inline QString requiredRecordText(const core::json::Value& record, std::string_view key, std::string_view what) {
  const core::json::Value* value = recordMember(record, key);
  if (!value || !value->is_string()) {
    throw FormatError("the notebook answered " + std::string(what) + " without the text \"" + std::string(key) +
                      "\"");
  }
  return QString::fromStdString(value->as_string());
}

inline std::optional<QString> optionalRecordText(const core::json::Value& record, std::string_view key) {
  const core::json::Value* value = recordMember(record, key);
  if (!value || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->as_string());
}

inline std::optional<core::json::Value> optionalRecordObject(const core::json::Value& record, std::string_view key) {
  const core::json::Value* value = recordMember(record, key);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

inline bool recordFlag(const core::json::Value& record, std::string_view key) {
  const core::json::Value* value = recordMember(record, key);
  return value && value->is_bool() && value->as_bool();
}

}  // namespace zelvan::ui
