// How far each cloud link's outgoing stream has got, and the receipts the
// peer reported over the direct channel, which let cloud sync skip what the
// peer already holds.
#pragma once

#include <optional>
#include <string>

#include "base/engine_error.h"
#include "cloud_sync/cloud_records.h"
#include "domain/ids.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

// The progress of the link `key_id`: all positions (0, 0) without a row.
EngineResult<Progress> load_progress(NotebookStore& store, const core::domain::Uuid& key_id);
EngineResult<void> save_progress(NotebookStore& store, const core::domain::Uuid& key_id, const Progress& progress);

// Recomputes how far the link's deltas, in outbox order, are uploaded and
// acknowledged without a gap, from where each position stood; "prepared"
// and "direct_ack" stay.
EngineResult<void> refresh_progress(NotebookStore& store, const core::domain::Uuid& key_id);

// The last entry of this device's log that the trusted `peer` reported
// over the direct channel; none without a cursor or when the entry is gone.
EngineResult<std::optional<DirectReceipt>> load_direct_receipt(NotebookStore& store, const peers::PeerScope& peer);

// "direct-reconcile:" + the integrations key + ":" + the peer's endpoint id
// + ":" + the integration id: the cursor row of the direct reconcile walk.
EngineResult<std::string> reconcile_scope(NotebookStore& store, const peers::PeerScope& peer,
                                          const core::domain::Uuid& integration_id);

// Moves the link's progress up to the end of the entry the peer holds over
// the direct channel, in one transaction; a newer receipt restarts the
// direct reconcile walk. A receipt of no entry of the log, or of one at
// another sequence, is authentication_failed.
EngineResult<void> apply_direct_receipt(NotebookStore& store, const core::domain::Uuid& key_id,
                                        const peers::PeerScope& peer, const core::domain::Uuid& integration_id,
                                        const std::optional<DirectReceipt>& receipt);

}  // namespace zelvan::cloud_sync
