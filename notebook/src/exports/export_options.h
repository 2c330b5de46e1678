// What a document offers for export beyond its text: one item per recording
// and per attachment placed in its note blocks, a page of blocks at a time.
#pragma once

#include <optional>

#include "exports/export_records.h"
#include "exports/export_sink.h"
#include "store/notebook_store.h"

namespace zelvan::metadata {

// One item for a live "file", "image" or "audio" block; none for any other
// block. A missing attachment or note gives its "unavailable" form.
EngineResult<std::optional<core::json::Value>> block_option(NotebookStore& store, std::string_view block_id,
                                                           const core::domain::Uuid& document_id,
                                                           const exports::ExportCancel& cancel);

}  // namespace zelvan::metadata

namespace zelvan::exports {

// The "options" action; the caller has checked the limit and the capture gate.
JsonResult list_options(NotebookStore& store, const export_action::Options& request, const ExportCancel& cancel);

}  // namespace zelvan::exports
