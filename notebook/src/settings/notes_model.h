#pragma once

#include <cstdint>
#include <string_view>

#include "json/fields.h"

namespace zelvan::settings {

// The kind of notes model.
enum class NotesModel : std::uint8_t { Gemma, Qwen, Gguf };
inline constexpr std::string_view kNotesModelNames[] = {"gemma", "qwen", "gguf"};

// Exactly one of the names (case counts), or a one-member object named by one
// of them holding null or an empty object.
core::json::Decoded<NotesModel> read_notes_model(const core::json::Value& value);

}  // namespace zelvan::settings
