// Delta preparation: the next piece of this device's direct log cut into a
// delta for the peer's link and filed in the outbox.
#pragma once

#include "base/engine_error.h"
#include "cloud_sync/secrets.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

inline constexpr std::size_t kDeltaEntries = 32;  // direct-log rows read per call

// "prepared": after one flush step, the content from the link's "prepared"
// position on, at most 16 parts, as one delta object ("object" null when
// nothing is new); "more" when the delta is full or the flush has more.
// `peer` is one the cloud command found trusted: the parts are read
// without asking again.
JsonResult prepare_delta(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                         const Uuid& integration_id);

}  // namespace zelvan::cloud_sync
