// Pair grants: the account service's statement that two devices of an
// account may pair, issued by a third and signed by it, with the key
// bindings of the devices at the time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account_trust/peer_scope.h"
#include "account_trust/trust_snapshot.h"
#include "json/fields.h"
#include "json/value.h"

namespace core::account_trust {

struct PairGrant {
  std::string id;
  std::string service;
  PeerScope issuer;
  PeerScope left;
  PeerScope right;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::optional<std::vector<TrustBinding>> generations;
  bool operator==(const PairGrant&) const = default;
};

struct SignedPairGrant {
  PairGrant grant;
  std::string signature;  // 128 lower-case hex digits
  bool operator==(const SignedPairGrant&) const = default;
};

enum class GrantForm : std::uint8_t {
  Stored,   // the engine's: a member the grant does not name is refused
  Carried,  // as a host command carries it: such members are passed over
};

// Objects only; members given twice are refused; "generations" absent or
// null is none, [] an empty list. The signed grant takes exactly its two
// members; the grant inside it refuses or passes over members it does not
// name as `form` says.
json::Decoded<PairGrant> read_grant(const json::Value& value, GrantForm form = GrantForm::Stored);
json::Decoded<SignedPairGrant> read_signed_grant(const json::Value& value, GrantForm form = GrantForm::Stored);
// Members in declared order, "generations" only when there are some.
json::Value grant_to_value(const PairGrant& grant);
json::Value signed_grant_to_value(const SignedPairGrant& signed_grant);

}  // namespace core::account_trust
