// The "fleet_pairing" family: after a pairing, this device signs one pair
// grant per device the user picked, naming the new device and the picked
// one; the grants wait until the user interface has published them. A
// device that receives a grant naming it checks it and, when it trusts the
// issuer, trusts the other device too. The user's answer to the prompt is
// kept per pairing so it is asked once.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet_pairing/pair_grant.h"
#include "json/fields.h"
#include "store/notebook_store.h"
#include "trust/account_trust.h"

namespace zelvan::fleet_pairing {

inline constexpr std::size_t kMaxOptionDevices = 64;
inline constexpr std::size_t kMaxGrantPeers = 62;
inline constexpr std::uint64_t kMaxStoredGrants = 256;

namespace fleet_action {
struct Options {
  peers::PeerScope new_peer;
  std::vector<account_trust::AccountDevice> devices;
};
struct Create {
  peers::PeerScope new_peer;
  std::vector<peers::PeerScope> peers;
  std::uint64_t now_ms = 0;
  std::optional<std::string> pairing_id;
};
struct Choice { std::string pairing_id; };
struct Dismiss { std::string pairing_id; };
struct Pending { std::uint64_t now_ms = 0; };
struct Sent { std::string id; };
struct Apply {
  SignedPairGrant approval;
  std::string peer_name;
  std::uint64_t now_ms = 0;
};
}  // namespace fleet_action

inline constexpr std::array<std::string_view, 7> kFleetActionNames = {"options", "create", "choice", "dismiss",
                                                                       "pending", "sent",   "apply"};

struct FleetPairingCommand {
  std::variant<fleet_action::Options, fleet_action::Create, fleet_action::Choice, fleet_action::Dismiss,
               fleet_action::Pending, fleet_action::Sent, fleet_action::Apply>
      action;
};

// "action" once, by its word in exact case; each action's keys exactly
// (only "pairing_id" of "create" may be left out or null). "pending" is also
// read from [action, now_ms].
core::json::Decoded<FleetPairingCommand> decode_fleet_command(const core::json::Value& command);
core::json::Decoded<std::any> read_fleet_command(const core::json::Value& command);

JsonResult run_command(NotebookStore& store, const FleetPairingCommand& command);

}  // namespace zelvan::fleet_pairing
