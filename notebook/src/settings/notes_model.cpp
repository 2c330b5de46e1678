/*
 * Turns the JSON spellings of the two notes choices into enum values and back; both readers share
 * read_choice, which applies the source rule before the names are matched.
 */
#include "settings/notes_model.h"

namespace zelvan::settings {
namespace {

// With source Stored, {"qwen":{}} is refused here, while {"qwen":null} and "qwen" go on to
// read_enum; with Command all three do.
core::json::Decoded<std::size_t> read_choice(const core::json::Value& value,
                                             std::span<const std::string_view> names,
                                             SettingsSource source) {
  // The one-member object with an empty object inside is a command spelling only.
  if (source != SettingsSource::Command && value.is_object() && value.as_object().size() == 1 &&
      !value.as_object().front().value.is_null()) {
    return core::json::decode_failure("choice object must hold null");
  }
  return core::json::read_enum(value, names);
}

}  // namespace

core::json::Decoded<NotesModel> read_notes_model(const core::json::Value& value) {
  return read_notes_model_for(value, SettingsSource::Command);
}

core::json::Decoded<NotesModel> read_notes_model_for(const core::json::Value& value, SettingsSource source) {
  // The position in the name table becomes the enum value, so both must keep one order: "gguf" is
  // at 2, which is NotesModel::Gguf.
  ZV_TRY_ASSIGN(const std::size_t position, read_choice(value, kNotesModelNames, source));
  return static_cast<NotesModel>(position);
}

core::json::Decoded<NotesProcessing> read_notes_processing(const core::json::Value& value,
                                                           SettingsSource source) {
  ZV_TRY_ASSIGN(const std::size_t position, read_choice(value, kNotesProcessingNames, source));
  return static_cast<NotesProcessing>(position);
}

std::string_view notes_model_name(NotesModel model) {
  // Indexes unchecked, so the model must be a declared enumerator.
  return kNotesModelNames[static_cast<std::size_t>(model)];
}

std::string_view notes_processing_name(NotesProcessing processing) {
  return kNotesProcessingNames[static_cast<std::size_t>(processing)];
}

}  // namespace zelvan::settings
