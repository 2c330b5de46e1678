// The recipient's reading of the media of its shared copies: a page of one
// document's entries with whether each content is here, and one slice of a
// stored content, checked against its entry before it is given out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/engine_error.h"
#include "json/value.h"
#include "sharing/shared_library.h"
#include "sharing/sharing_records.h"
#include "store/notebook_store.h"

namespace zelvan::shared_media {

// The share's copy when this device holds an unrevoked recipient grant with
// media under the signed-in account, the copy carries media, is not behind
// the grant's generation and is of `expected_version` when one is given.
EngineResult<sharing::Snapshot> load_received_copy(NotebookStore& store, std::string_view share_id,
                                                   std::optional<std::uint64_t> expected_version);

// {"media", "next", "version"}: up to 32 entries of the document listed
// after ordinal `after`, each with "available" (its content is stored; not
// verified here). "next" is the last ordinal shown when more follow.
JsonResult list_received_media(NotebookStore& store, std::string_view share_id, const sharing::Uuid& document_id,
                               std::uint64_t after, std::optional<std::uint64_t> expected_version);

// {"data", "media", "version", "eof"}: slice `part` of the entry's stored
// content, verified against the entry first.
JsonResult read_received_media(NotebookStore& store, std::string_view share_id, const sharing::Uuid& document_id,
                               std::string_view id, std::uint64_t part,
                               std::optional<std::uint64_t> expected_version);

// What the shared library shows of a copy's document that lists media
// sources: {"media", "media_next", "media_version"} of its first page, all
// three null while the copy is behind its grant's generation (the state
// between accepting a newer generation and receiving its copy). The grant
// is the copy's own, already found unrevoked and of the signed-in account.
JsonResult library_media_page(NotebookStore& store, const sharing::Grant& grant, const sharing::Snapshot& copy,
                              const core::json::Value& document);

}  // namespace zelvan::shared_media
