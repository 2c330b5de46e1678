// The device pairing this device is running, one sealed side file under the
// notebook root written through a staging name, and the receipts of the
// pairings it completed, rows of device_pairing_receipts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "pairing/pairing_code.h"
#include "store/notebook_store.h"

namespace zelvan::pairing {

inline constexpr std::string_view kPairingStateFileName = "pairing-state.enc";
inline constexpr std::string_view kPairingStatePendingName = "pairing-state.enc.pending";
inline constexpr std::size_t kMaxPairingStateBytes = 16384;

// "local-pairing:" and this device's endpoint id: the state file's
// associated data, so a state sealed on another device never opens here.
EngineResult<std::string> local_pairing_key(NotebookStore& store);

// The stored state; none without the file. ObjectTooLarge past 16384 bytes,
// Io when it cannot be read, Json when it does not decode; the vault's and
// the identity's failures pass through.
EngineResult<std::optional<Pending>> load_pending(NotebookStore& store);
// Replaces the stored state (written in full, flushed, renamed into place);
// ObjectTooLarge, with nothing written, for one that load_pending would refuse.
EngineResult<void> save_pending(NotebookStore& store, const Pending& pending);
// Forgets the running pairing: removes the state file and its staging file.
// A file that is not there is skipped; any other failure is Io.
EngineResult<void> clear_pairing_state(NotebookStore& store);

// The receipt of a completed pairing of that offer, or none.
EngineResult<std::optional<Receipt>> load_receipt(NotebookStore& store, std::string_view offer_id);
// Records a completed pairing in one transaction: the peer approved under
// `peer_name` and the receipt stored (unless this peer's receipt is already
// there; another peer's is AuthenticationFailed), then every receipt that
// expired by `now_ms` pruned. Answers whether the peer is trusted now; that
// question's failure is answered although the recording stays.
EngineResult<bool> record_pairing(NotebookStore& store, const Pending& pending, const peers::PeerScope& peer,
                                  std::string_view peer_name, std::uint64_t now_ms);
// Whether the receipt's peer is no longer trusted; a failure to tell counts
// as not revoked (only the displayed phase depends on it).
bool is_receipt_peer_revoked(NotebookStore& store, const Receipt& receipt);

}  // namespace zelvan::pairing
