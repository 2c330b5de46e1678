// The shared media of every share, in four tables beside the sharing
// tables: the recipient's stored contents, the contents being received, the
// entries listed for a share and version (both sides) and the recipient's
// count of registered entries per source. Every payload is sealed under a
// key naming the share, and where it has one the version, and the entry, so
// a payload moved to another row does not open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "sharing/shared_library.h"
#include "sharing/sharing_records.h"
#include "store/notebook_store.h"
#include "text/secure.h"

namespace zelvan::shared_media {

using sharing::SharedMediaChunk;

// Creates the four tables and the page index where they are missing.
EngineResult<void> ensure_tables(NotebookStore& store);

std::string entry_key(std::string_view share_id, std::uint64_t version, std::string_view id);
std::string pending_key(std::string_view share_id, std::uint64_t version, std::string_view id);
std::string stored_key(std::string_view share_id, std::string_view id);

// A version as the tables hold it; one above the signed 64-bit range cannot
// be stored or looked up: a database failure.
EngineResult<std::int64_t> stored_version(std::uint64_t version);

// The listed entry (share, version, id): authentication_failed without a
// row or for a payload that does not open, json for one that does not read.
EngineResult<SharedMediaChunk> load_entry(NotebookStore& store, std::string_view share_id, std::uint64_t version,
                                          std::string_view id);
// Lists the entry under `ordinal` unless the share already lists its id for
// this version.
EngineResult<void> insert_entry(NotebookStore& store, std::string_view share_id, std::uint64_t version,
                                std::int64_t ordinal, const SharedMediaChunk& chunk);

// The entry's stored content, none when it is not stored; a content whose
// length or digest is not the entry's is authentication_failed and is not
// given out.
EngineResult<std::optional<core::text::SecureBytes>> load_stored_media(NotebookStore& store,
                                                                       std::string_view share_id,
                                                                       const SharedMediaChunk& entry);

// Upkeep as a share changes. Each runs its statements one after another
// without a transaction: a failure leaves the earlier deletions done.
// The owner, right after storing outgoing version `version`: drops the
// listings of every other version.
EngineResult<void> retain_published_entries(NotebookStore& store, std::string_view share_id,
                                            std::uint64_t version);
// The share revoked on this device: every media row of it goes.
EngineResult<void> remove_share_media(NotebookStore& store, std::string_view share_id);
// The recipient, once a received snapshot passed its checks and before it
// becomes the copy: keeps the stored contents the new snapshot still
// describes, drops the rest and the bookkeeping of other versions.
EngineResult<void> reconcile_received_media(NotebookStore& store, const sharing::Snapshot& snapshot);

}  // namespace zelvan::shared_media
