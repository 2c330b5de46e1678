// When this device's outgoing objects are done with: deltas acknowledged by
// a receipt or overtaken by the direct channel go on the garbage list with
// the receipts that acknowledged them; the own receipts still waiting for
// upload are paged for the connectivity library's maintenance.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "cloud_sync/cloud_records.h"
#include "cloud_sync/secrets.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

inline constexpr std::uint64_t kMaxReconcileObjects = 32;
inline constexpr std::uint64_t kMaxReceiptPage = 2;

// (sequence, object id) of the links' outbox rows after `after`, merged by
// sequence and cut to `limit`.
EngineResult<std::vector<std::pair<std::uint64_t, std::string>>> list_outbox_after(
    NotebookStore& store, const std::vector<const Link*>& links, std::uint64_t after, std::uint64_t limit);

// "step": up to `limit` (1 to 32) of the peer's deltas past the walk's
// cursor; those whose every record the peer holds by the direct channel are
// marked acknowledged and superseded and go on the garbage list.
JsonResult reconcile_direct(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                            const Uuid& integration_id, std::uint64_t limit);
// "objects_page": the own receipts for the peer not yet uploaded among
// `limit` (1 or 2) outbox rows after `after`.
JsonResult maintenance_receipts(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                                const Uuid& integration_id, std::uint64_t after, std::uint64_t limit);

// A receipt from the peer (its seen entry) on the outgoing `link`: the
// acknowledged delta and the receipt object go on the garbage list. A
// delta in neither the outbox nor the list is not_found, unless `repeated`
// (the same receipt again), when the receipt alone is filed.
EngineResult<void> settle_receipt(NotebookStore& store, const Link& link, const Seen& entry, bool repeated);

}  // namespace zelvan::cloud_sync
