#pragma once

#include <cstdint>
#include <string_view>

#include "json/fields.h"

namespace zelvan::settings {

// The kind of notes model.
enum class NotesModel : std::uint8_t { Gemma, Qwen, Gguf };
inline constexpr std::string_view kNotesModelNames[] = {"gemma", "qwen", "gguf"};

// Where notes are written: by the models of this device or by the online provider.
enum class NotesProcessing : std::uint8_t { Local, Provider };
inline constexpr std::string_view kNotesProcessingNames[] = {"local", "provider"};

// Where a settings record (or a choice inside it) is being read from. The
// only difference between them: a command may spell a choice as a
// one-member object holding an empty object; the stored text and a patched
// record may not.
enum class SettingsSource : std::uint8_t { Command, Stored, Patched };

// Exactly one of the names (case counts), or a one-member object named by one
// of them holding null or an empty object (the command form).
core::json::Decoded<NotesModel> read_notes_model(const core::json::Value& value);

// The same, for the given source: outside a command the one-member object
// must hold null.
core::json::Decoded<NotesModel> read_notes_model_for(const core::json::Value& value, SettingsSource source);
core::json::Decoded<NotesProcessing> read_notes_processing(const core::json::Value& value,
                                                           SettingsSource source);

std::string_view notes_model_name(NotesModel model);
std::string_view notes_processing_name(NotesProcessing processing);

}  // namespace zelvan::settings
