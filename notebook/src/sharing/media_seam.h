// Where the media of shared documents joins the sharing steps. The shared
// media module answers both; until a share's media can be served, a share
// with media has no sources to list and no outgoing media to drop.
#pragma once

#include <cstdint>
#include <string_view>

#include "documents/document_view.h"
#include "ffi/engine_error.h"
#include "json/value.h"
#include "store/notebook_store.h"

namespace zelvan::sharing {

// The media sources of one shared document (a JSON array), for a share
// that includes media.
JsonResult document_media_sources(NotebookStore& store, const documents::DocumentView& view);

// Drops the outgoing media entries of every version of the share but
// `version`, after the owner stored that version's snapshot.
EngineResult<void> drop_other_media_versions(NotebookStore& store, std::string_view share_id, std::uint64_t version);

}  // namespace zelvan::sharing
