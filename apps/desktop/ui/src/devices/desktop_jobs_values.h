// Readings of job and offer maps shared by the desktop jobs' two roles,
// the host of other devices' jobs and the client that sends this device's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "devices/device_sync_values.h"
#include "json/value.h"

namespace zelvan::ui {

// The text member, or an empty text when it is absent or not a text.
inline std::string jobText(const core::json::Value& map, std::string_view key) {
  const core::json::Value* value = recordMember(map, key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// The integer member, or 0.
inline std::int64_t jobInteger(const core::json::Value& map, std::string_view key) {
  return syncInteger(recordMember(map, key)).value_or(0);
}

// Whether an offer of that kind is one of the local note models.
inline bool isNotesKind(std::string_view kind) { return kind == "gemma" || kind == "qwen" || kind == "gguf"; }

}  // namespace zelvan::ui
