/*
 * Refuses every request for media sources as an unsupported version, while dropping other versions
 * succeeds without touching the store.
 */
#include "sharing/media_seam.h"

namespace zelvan::sharing {

JsonResult document_media_sources(NotebookStore&, const documents::DocumentView&) {
  return engine_failure(EngineError::UnsupportedVersion, "shared media is not served yet");
}

EngineResult<void> drop_other_media_versions(NotebookStore&, std::string_view, std::uint64_t) { return {}; }

}  // namespace zelvan::sharing
