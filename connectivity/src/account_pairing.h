// Pairing a further device with the account through the account service:
// the records of an offer and its claim, the checks every answer passes
// against the signed-in session and its roster, and the one request a
// pairing step makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "account.h"
#include "account_trust/pair_grant.h"
#include "account_trust/peer_scope.h"
#include "account_trust/trust_snapshot.h"
#include "json/fields.h"
#include "json/value.h"

namespace quadrel::account_pairing {

using core::account_trust::PeerScope;
using core::account_trust::TrustBinding;

struct PairingOffer {
  std::string id;
  PeerScope issuer;
  std::uint64_t expires_at_ms = 0;
  std::string proof;
};

struct PairingClaim {
  PeerScope peer;
  std::string proof;
};

// Every answer of the service to a pairing step.
struct PairingView {
  PairingOffer offer;
  std::optional<PairingClaim> claim;
  std::optional<std::string> accepted;
  std::optional<std::vector<TrustBinding>> generations;  // an empty list is not none
};

// The grants waiting for this device at the account service: exactly the
// one member, at most 64 grants (the pairing step checks the count).
struct FleetInbox {
  std::vector<core::account_trust::SignedPairGrant> approvals;
};
inline constexpr std::size_t kMaxInboxApprovals = 64;

// Closed records: an undeclared or repeated member, a missing required one
// or one of the wrong type does not read; null is none for the optional
// members.
core::json::Decoded<PairingOffer> read_pairing_offer(const core::json::Value& value);
core::json::Decoded<PairingView> read_pairing_view(const core::json::Value& value);
// "claim" and "accepted" as null when none, "generations" only when given.
core::json::Value pairing_view_value(const PairingView& view);
// Strict grants, as the engine reads them.
core::json::Decoded<FleetInbox> read_fleet_inbox(const core::json::Value& value);
core::json::Value fleet_inbox_value(const FleetInbox& inbox);

}  // namespace quadrel::account_pairing

namespace quadrel::account {

// The device id a UUID text (`protocol`), the account the session's and
// the endpoint id a peer endpoint key (`identity`).
Outcome check_peer_scope(const AccountClient& client, const account_pairing::PeerScope& peer);
// The checks of a view answering the step for `id`, in order; the kind of
// the first that fails.
Outcome check_pairing_view(const AccountClient& client, std::string_view id, const account_pairing::PairingView& view);
// At most 64 grants, each issued in this account and naming this device
// (all three texts) as its left or right.
Outcome check_fleet_inbox(const AccountClient& client, const account_pairing::FleetInbox& inbox);

// Runs one pairing step: the request as the host wrote it (already read as
// one of "create", "get", "claim", "accept", "cancel" or "fleet"). Its
// result, or the kind it failed with; nothing is sent for a malformed id.
asio::awaitable<core::Expected<core::json::Value, FailureKind>> pairing_request(AccountClient client,
                                                                                core::json::Value request);

}  // namespace quadrel::account
