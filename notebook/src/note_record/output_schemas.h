// The answer schemas of the note-delta contracts "notes-delta-v2" to
// "notes-delta-v8": what a notes-delta request sends to the model, and what
// the on-device model recognises in a system prompt to replace by its
// decoding grammar.
#pragma once

#include <optional>
#include <string_view>

#include "json/value.h"

namespace zelvan::note_delta {

inline constexpr unsigned kFirstSchemaVersion = 2;
inline constexpr unsigned kLastSchemaVersion = 8;

// The schema of one contract version, members in the order they are sent;
// nothing outside 2..8.
std::optional<core::json::Value> output_schema(unsigned version);

// The "notes-delta-v8" schema as the request text carries it: two spaces of
// indentation per level and a line feed after the closing brace.
extern const std::string_view kV8SchemaText;

}  // namespace zelvan::note_delta
