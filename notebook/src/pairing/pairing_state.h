// The device pairing this device is running: one sealed side file under the
// notebook root, written through a staging name.
#pragma once

#include <string_view>

#include "ffi/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::pairing {

inline constexpr std::string_view kPairingStateFileName = "pairing-state.enc";
inline constexpr std::string_view kPairingStatePendingName = "pairing-state.enc.pending";

// Forgets the running pairing: removes the state file and its staging file.
// A file that is not there is skipped; any other failure is Io.
EngineResult<void> clear_pairing_state(NotebookStore& store);

}  // namespace zelvan::pairing
