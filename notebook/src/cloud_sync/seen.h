// Objects taken in completely, and the receipts that tell the sender its
// deltas arrived: written once every record of a delta is in the direct
// log, kept (bytes included) so that a lost receipt can be filed again, and
// taken in on the other side to acknowledge the own delta.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "cloud_sync/cloud_records.h"
#include "cloud_sync/control_records.h"
#include "cloud_sync/payload.h"
#include "cloud_sync/secrets.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::cloud_sync {

inline constexpr std::uint64_t kMaxReceiptBytes = 16384;
inline constexpr std::size_t kMaxReceiptCopy = 21848;  // base64 of 16384 bytes
inline constexpr std::size_t kSeenWalkRows = 32;

// invalid_config for a malformed id; none without a row.
EngineResult<std::optional<Seen>> load_seen(NotebookStore& store, std::string_view object_id);
// Pending while a delta has no receipt; an existing row keeps its scope
// and integration.
EngineResult<void> save_seen(NotebookStore& store, const Seen& seen);

// A delta's receipt: built and filed in the outbox under the link (this
// device is the offer's recipient) and recorded in the entry with a copy
// of its bytes.
EngineResult<void> issue_receipt(NotebookStore& store, const Link& link, Seen& entry);
// Makes sure the receipt of a repeated delta is in the outbox and will be
// uploaded again: the kept copy filed anew, or its row marked not uploaded.
EngineResult<void> requeue_receipt(NotebookStore& store, const Link& link, Seen& entry);

// One pass of the seen walk for the peer and integration: at most 32
// pending deltas examined, at most one receipt written. Answers whether to
// come back.
EngineResult<bool> seen_walk(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                             const Uuid& integration_id, const CaptureGate& gate);

// The receipt of `receipt_object` from the peer acknowledges this device's
// delta: marked acknowledged with its link's progress recomputed, or found
// already on the garbage list.
EngineResult<void> acknowledge_delta(NotebookStore& store, const peers::PeerScope& peer, const Secrets& secrets,
                                     const Uuid& integration_id, const Receipt& receipt);

}  // namespace zelvan::cloud_sync
