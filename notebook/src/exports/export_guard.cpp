#include "exports/export_guard.h"

#include "settings/settings_store.h"

namespace zelvan::exports {

EngineResult<void> require_export_allowed(NotebookStore& store) {
  ZV_TRY_ASSIGN(const settings::ModelSettings stored, store::load_settings(store));
  if (stored.direct && stored.direct->is_object()) {
    const core::json::Value* keep = stored.direct->find("keep_on_device");
    if (keep != nullptr && keep->is_bool() && keep->as_bool()) return engine_failure(EngineError::LocalOnly);
  }
  return {};
}

}  // namespace zelvan::exports
