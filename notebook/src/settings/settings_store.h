// The settings as the notebook keeps them: one sealed meta row "settings"
// holding the record's compact text, and the operations behind the settings
// commands.
#pragma once

#include <optional>
#include <string_view>

#include "base/engine_error.h"
#include "json/value.h"
#include "settings/model_settings.h"
#include "sql/value.h"
#include "store/notebook_store.h"

namespace zelvan::store {

// The stored settings, or the default record when none were ever stored.
// A row that does not open fails as the vault says; one that does not read
// as a settings record fails with invalid_request.
EngineResult<settings::ModelSettings> load_settings(NotebookStore& store);

// The two halves of load_settings, for a caller that reads the settings
// before every piece of a long task and opens them again only when the
// stored row changed: the row's sealed bytes (none when never stored), and
// the record they open to.
EngineResult<std::optional<sql::Bytes>> load_sealed_settings(NotebookStore& store);
EngineResult<settings::ModelSettings> open_settings(NotebookStore& store, const std::optional<sql::Bytes>& sealed);

// Checks the record (check_settings) and replaces the stored row with it.
// A broken rule fails with invalid_config and nothing is written.
EngineResult<void> save_settings(NotebookStore& store, settings::ModelSettings settings);

}  // namespace zelvan::store

namespace zelvan::settings {

// "settings": the stored record as a JSON value.
JsonResult settings_command(NotebookStore& store);

// "set_settings": stores a record the command decoder read with
// `read_model_settings`; answers null.
JsonResult set_settings(NotebookStore& store, ModelSettings settings);

// "patch_settings": lays each patch member over the stored record's value
// (a whole value replaces the old one; null makes the key null), reads the
// result, stores it, and answers the record as read back.
JsonResult patch_settings(NotebookStore& store, const core::json::Object& patch);

// "validate_model": {"valid": bool}. A digest is 64 hexadecimal digits of
// either case; for kind qwen it must also be the pinned digest, byte for byte.
core::json::Value validate_model(NotesModel kind, std::string_view sha256);

}  // namespace zelvan::settings
