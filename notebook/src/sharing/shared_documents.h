// The content a share hands its recipient: one self-contained JSON entry per
// shared document (its text blocks, the chosen transcript and notes of its
// recordings, its saved translations), then, for a notebook, its overview
// when every input of it is shared too. Audio, files, images, filing and
// earlier revisions never leave the device.
#pragma once

#include <vector>

#include "base/engine_error.h"
#include "json/value.h"
#include "sharing/sharing_records.h"
#include "store/notebook_store.h"

namespace zelvan::sharing {

// The entries of the share in order: a notebook's documents by id text,
// then its overview; a note's one document, or nothing when it is missing
// or trashed. Every object holds its keys in byte order. A notebook folder
// that is missing or deleted shares nothing; one that does not load fails.
// capture_priority when a recording takes priority meanwhile. Writes
// nothing; an unchanged notebook gives equal entries.
EngineResult<std::vector<core::json::Value>> build_shared_documents(NotebookStore& store, const SharedScope& scope);

}  // namespace zelvan::sharing
