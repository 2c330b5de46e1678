#include "settings/notes_model.h"

namespace zelvan::settings {

core::json::Decoded<NotesModel> read_notes_model(const core::json::Value& value) {
  ZV_TRY_ASSIGN(const std::size_t position, core::json::read_enum(value, kNotesModelNames));
  return static_cast<NotesModel>(position);
}

}  // namespace zelvan::settings
