// What a peer may ask about the objects it shares with this device: the
// counts of one integration, and whether one of its deltas found in the
// cloud is already taken in here (its receipt queued again if so).
#pragma once

#include <cstdint>
#include <string_view>

#include "base/engine_error.h"
#include "cloud_sync/cloud_command.h"
#include "cloud_sync/secrets.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

// "status": outbox objects for the peer not yet collected, objects taken
// in from the peer, records from the peer waiting to be applied.
JsonResult link_status(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                       const Uuid& integration_id);
// "known" {"known", "receipt_queued"}.
JsonResult replay_known_delta(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                              const cloud_actions::ReplayKnownDelta& command);

}  // namespace zelvan::cloud_sync
