// The revocation list of cloud sharing: how many times each peer device
// (by endpoint id) was revoked. Kept sealed in "cloud-revocations.enc" under
// the notebook root, bound to this device's endpoint id. A device absent
// from the list has counter 0; counters only grow and entries are never
// removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::cloud_sync {

inline constexpr std::string_view kRevocationsFileName = "cloud-revocations.enc";
inline constexpr std::string_view kRevocationsPendingName = "cloud-revocations.enc.pending";
inline constexpr std::string_view kRevocationsAssociatedDataPrefix = "cloud-revocations:";
inline constexpr std::size_t kMaxRevocationsFileBytes = 1048576;
inline constexpr std::size_t kMaxRevokedDevices = 4096;

using Revocations = std::map<std::string, std::uint64_t, std::less<>>;

// The stored list; empty when the file does not exist. Failures: Io (open
// or read), ObjectTooLarge (over 1 MiB), the device identity's and the
// vault's own, Json (not a map of counters), AuthenticationFailed (over
// 4096 entries or a key that is no endpoint id).
EngineResult<Revocations> load_revocations(NotebookStore& store);
// The same for a caller that holds this device's endpoint id already (the
// signed-in session names it): the identity is not loaded again.
EngineResult<Revocations> load_revocations(NotebookStore& store, std::string_view own_endpoint_id);

// Counts one more revocation of `endpoint_id` (InvalidConfig when it is not
// 64 lower-case hexadecimal digits). ObjectTooLarge, changing
// nothing, for a 4097th device or a counter already at its largest value;
// Io when the file cannot be replaced.
EngineResult<void> record_revocation(NotebookStore& store, std::string_view endpoint_id);

// The counter of `endpoint_id` in `revocations`, 0 when absent.
std::uint64_t revocation_epoch(const Revocations& revocations, std::string_view endpoint_id);

}  // namespace zelvan::cloud_sync
