/*
 * Refuses an export with LocalOnly while the stored settings keep notes on the device, either by
 * loading the settings on each call or by remembering the verdict for as long as the sealed
 * settings row keeps the same bytes.
 */
#include "exports/export_guard.h"

#include "settings/settings_store.h"

namespace zelvan::exports {
namespace {

// Counts only a JSON true; a missing member or a value such as 1 leaves export allowed.
bool keeps_on_device(const settings::ModelSettings& stored) {
  if (!stored.direct || !stored.direct->is_object()) return false;
  const core::json::Value* keep = stored.direct->find("keep_on_device");
  return keep != nullptr && keep->is_bool() && keep->as_bool();
}

}  // namespace

EngineResult<void> require_export_allowed(NotebookStore& store) {
  ZV_TRY_ASSIGN(const settings::ModelSettings stored, store::load_settings(store));
  if (keeps_on_device(stored)) return engine_failure(EngineError::LocalOnly);
  return {};
}

EngineResult<void> ExportAllowedCheck::operator()(NotebookStore& store) {
  ZV_TRY_ASSIGN(std::optional<sql::Bytes> row, store::load_sealed_settings(store));
  // Without checked_, a first call with no stored row would compare empty with empty and skip the
  // opening.
  if (!checked_ || row != row_) {
    ZV_TRY_ASSIGN(const settings::ModelSettings stored, store::open_settings(store, row));
    kept_on_device_ = keeps_on_device(stored);
    // Set only after the settings opened, so a failed opening is tried again on the next call.
    row_ = std::move(row);
    checked_ = true;
  }
  if (kept_on_device_) return engine_failure(EngineError::LocalOnly);
  return {};
}

}  // namespace zelvan::exports
