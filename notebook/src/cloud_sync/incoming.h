// Objects coming from the peer through the cloud: announced, staged part by
// part, then checked whole, opened under the link key and filed: a delta's
// records as cloud records for the apply walk, a receipt as the
// acknowledgement of an own delta. Nothing of an object is used before it
// has proved itself.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/engine_error.h"
#include "cloud_sync/cloud_command.h"
#include "cloud_sync/payload.h"
#include "cloud_sync/secrets.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

// "offset": the bytes held (the whole size for an object already taken in).
JsonResult receive_begin(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                         const cloud_actions::ReceiveBegin& command);
// "offset": the bytes held after the part; a part sent again must be the same.
JsonResult receive_part(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                        const cloud_actions::ReceivePart& command);
// "ack"; an unknown object too.
JsonResult receive_cancel(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                          const Uuid& integration_id, std::string_view object_id);
// "received" {"duplicate", "more"}: more while a delta's receipt is owed.
JsonResult receive_finish(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                          const Uuid& integration_id, std::string_view object_id);

// Files one checked slice of a direct-log entry as a cloud record part of
// the link's receive scope, inside the caller's transaction. A slice or an
// entry already filed must be the same.
EngineResult<void> store_fragment(NotebookStore& store, const peers::PeerScope& peer, const Uuid& integration_id,
                                  const Uuid& key_id, const Fragment& fragment, std::span<const std::uint8_t> bytes);

}  // namespace zelvan::cloud_sync
