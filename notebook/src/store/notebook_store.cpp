#include "store/notebook_store.h"

namespace zelvan::store {

// The notebook database is not built yet: opening answers that this engine
// cannot serve the notebook, and nothing under the root is touched.
EngineResult<std::unique_ptr<NotebookStore>> open_store(const std::string&, const NotebookKey&,
                                                        const NotebookConfig& requested) {
  ZV_TRY(validate_config(requested));
  return engine_failure(EngineError::UnsupportedVersion, "notebook store not available");
}

EngineResult<void> cleanup_scratch(NotebookStore&) { return {}; }

}  // namespace zelvan::store
