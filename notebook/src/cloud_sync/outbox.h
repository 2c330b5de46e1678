// The outbox: this device's sealed cloud objects, from their build to their
// collection. The connectivity library lists them, reads their bytes in
// slices, reports their upload and removes the ones no longer needed; it
// never sees a key.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "cloud_sync/cloud_records.h"
#include "cloud_sync/control_records.h"
#include "cloud_sync/payload.h"
#include "cloud_sync/secrets.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

inline constexpr std::size_t kOutgoingPage = 32;
inline constexpr std::size_t kCollectPerStep = 32;

// Seals `payload` under the link's key on `channel` and files it, inside the
// caller's transaction when one is open. Refused with object_too_large past
// the outbox caps (8192 objects, 1048576 bytes each, 67108864 in all) or
// for JSON over 983040 bytes, storage_pressure short of the free-space
// reserve, capture_priority at any of its checkpoints. Nothing is filed on
// failure.
EngineResult<ObjectMeta> build_object(NotebookStore& store, const CloudControlOffer& link, CloudChannel channel,
                                      const Payload& payload, CloudPosition from, CloudPosition to,
                                      std::vector<sync::RevisionInfo> records);
// invalid_config for an id that is not 64 lower-case hexadecimal digits,
// not_found without its row, authentication_failed for a record of another id.
EngineResult<ObjectMeta> load_outbox_object(NotebookStore& store, std::string_view object_id);
EngineResult<void> save_outbox_object(NotebookStore& store, const ObjectMeta& meta);
// Every object in outbox order; object_too_large past 8192. Yields to a
// recording that starts while it reads.
EngineResult<std::vector<ObjectMeta>> list_outbox(NotebookStore& store);

// Whether an object may leave the outbox: uploaded (or overtaken by the
// direct channel), and for a delta acknowledged with its link's
// acknowledged position at or past its end.
EngineResult<bool> is_collectable(NotebookStore& store, const ObjectMeta& meta);

// The cloud actions on the outbox; each answers its reply.
// "objects": at most 32 objects waiting for upload; when the first 32 are
// all of one channel, the first of the other channel takes the last place.
JsonResult list_outgoing(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                         const Uuid& integration_id);
// "part": 32768 bytes of the sealed object from `offset` in base64, "eof".
JsonResult read_object(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                       const Uuid& integration_id, std::string_view object_id, std::uint64_t offset);
// "ack"; the same report twice answers the same. An object already
// collected goes back on the garbage list (a receipt is refused).
JsonResult mark_uploaded(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                         const Uuid& integration_id, std::string_view object_id);
// "step": removes up to 32 collectable objects of the peer's links.
JsonResult collect_ready(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                         const Uuid& integration_id);
// "ack": removes one object; conflict when it is of another integration or
// not collectable.
JsonResult collect_object(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                          const Uuid& integration_id, std::string_view object_id);

}  // namespace zelvan::cloud_sync
