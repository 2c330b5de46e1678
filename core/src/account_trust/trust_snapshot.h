// The account's trust roster: each device of the account bound to its peer
// endpoint at a revocation generation, with its revoked mark, as the
// account service listed it for one session. The connectivity library
// builds and offers it; the engine checks and stores it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "account_trust/peer_scope.h"
#include "json/fields.h"
#include "json/value.h"

namespace core::account_trust {

inline constexpr std::uint8_t kSnapshotVersion = 1;

// Which endpoint key a device is bound to, and how often it was rebound.
struct TrustBinding {
  std::string device_id;
  std::string endpoint_id;
  std::uint64_t generation = 0;
  bool operator==(const TrustBinding&) const = default;
};

struct TrustDevice {
  TrustBinding binding;
  bool revoked = false;
  bool operator==(const TrustDevice&) const = default;
};

// One account's device list as the account service issued it.
struct AccountTrustSnapshot {
  std::uint8_t version = kSnapshotVersion;
  std::string service;
  std::string account_id;
  PeerScope own;  // this device as the service knows it
  std::vector<TrustDevice> devices;
  bool operator==(const AccountTrustSnapshot&) const = default;
};

// Strict readers: objects only, every member required, undeclared and
// repeated members refused ("own" takes the scope in either of its forms).
json::Decoded<TrustBinding> read_trust_binding(const json::Value& value);
json::Decoded<TrustDevice> read_trust_device(const json::Value& value);
json::Decoded<AccountTrustSnapshot> read_account_trust_snapshot(const json::Value& value);
// Writers, members in declared order.
json::Value trust_binding_value(const TrustBinding& binding);
json::Value trust_device_value(const TrustDevice& device);
json::Value account_trust_snapshot_value(const AccountTrustSnapshot& snapshot);

}  // namespace core::account_trust
