// The apply walk: cloud records that arrived in the peer's deltas are
// reassembled and handed to the direct log one at a time, receipts are
// written for deltas whose records are all in, and the projection takes one
// step.
#pragma once

#include "base/engine_error.h"
#include "cloud_sync/secrets.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

inline constexpr std::uint64_t kApplyBudget = 16;

// "step": at most 16 records examined and one handed over, at most one
// receipt, one projection step; "more" when any of them has more to do.
JsonResult apply_step(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                      const Uuid& integration_id);

}  // namespace zelvan::cloud_sync
