// Test support: account trust snapshots of the signed-in session.
#pragma once

#include <cstdint>
#include <string>

#include "trust/account_trust.h"

namespace zelvan::test_support {

// A snapshot of the session's account listing only this device, bound with
// `own_generation`.
inline account_trust::AccountTrustSnapshot snapshot_of(const account_session::AccountSession& session,
                                                       std::uint64_t own_generation = 0) {
  account_trust::AccountTrustSnapshot snapshot;
  snapshot.service = session.url;
  snapshot.account_id = session.account_id;
  snapshot.own = {session.account_id, session.device_id, session.endpoint_id};
  snapshot.devices.push_back({{session.device_id, session.endpoint_id, own_generation}, false});
  return snapshot;
}

// Lists a further device of the account.
inline void add_device(account_trust::AccountTrustSnapshot& snapshot, const peers::PeerScope& device,
                       std::uint64_t generation, bool revoked = false) {
  snapshot.devices.push_back({{device.device_id, device.endpoint_id, generation}, revoked});
}

}  // namespace zelvan::test_support
