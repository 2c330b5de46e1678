// The garbage list: this device's cloud objects that the peer's
// connectivity library may delete from the cloud. Entries stay after the
// deletion is reported, no longer pending, so that a late upload can put
// them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/engine_error.h"
#include "cloud_sync/cloud_records.h"
#include "cloud_sync/secrets.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

inline constexpr std::uint64_t kMaxGarbagePage = 32;

// The entry of `object_id`, none without a row. invalid_config for a
// malformed id; authentication_failed for an entry that disagrees with its row.
EngineResult<std::optional<GarbageMeta>> load_garbage(NotebookStore& store, std::string_view object_id);
// Files the entry pending; an entry already there must be the same one
// (else authentication_failed) and becomes pending again.
EngineResult<void> record_garbage(NotebookStore& store, const GarbageMeta& meta);
// The entry of `object_id` as the peer may see it: of the integration, of
// this device's outgoing link to the peer, in the link's namespace of its
// channel. not_found without an entry.
EngineResult<GarbageMeta> garbage_entry_for(NotebookStore& store, const peers::PeerScope& peer,
                                            const Secrets& secrets, const Uuid& integration_id,
                                            std::string_view object_id);

// "garbage": a page of at most `limit` (1 to 32) pending entries of the
// peer's links after the sequence `after`, merged by sequence; "next" is the
// last sequence of a full page, else null.
JsonResult list_pending_garbage(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                                const Uuid& integration_id, std::uint64_t after, std::uint64_t limit);
// "garbage_permit": the entry, pending again, for the peer to delete.
JsonResult authorize_garbage(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                             const Uuid& integration_id, std::string_view object_id);
// "ack": the entry is deleted from the cloud and leaves the list.
JsonResult garbage_deleted(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                           const Uuid& integration_id, std::string_view object_id);

}  // namespace zelvan::cloud_sync
