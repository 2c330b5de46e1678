// The family "peers": this device's endpoint id, the roster of peer devices
// with the user's decisions, and the reconciliation of the roster with the
// account's device list. Tagged by "op" (not "action").
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/engine_error.h"
#include "json/fields.h"
#include "store/notebook_store.h"
#include "trust/account_trust.h"
#include "trust/peer_roster.h"

namespace zelvan::peers {

namespace actions {
struct Identity {};
struct List {};
struct Decide {
  PeerDecision peer;
};
struct DecideFromRoster {
  PeerDecision peer;
  std::string service;
  account_trust::TrustBinding own;
  std::uint64_t peer_generation = 0;
};
struct Reconcile {
  account_trust::AccountTrustSnapshot snapshot;
};
}  // namespace actions

// In declared order: the variant's index is the op's position.
using PeerCommand = std::variant<actions::Identity, actions::List, actions::Decide, actions::DecideFromRoster,
                                 actions::Reconcile>;
inline constexpr std::string_view kPeerOps[] = {"identity", "list", "decide", "decide_from_roster", "reconcile"};

// A decision: the five members required, each once; unknown ones passed over.
core::json::Decoded<PeerDecision> read_peer_decision(const core::json::Value& value);
core::json::Value peer_decision_value(const PeerDecision& decision);

// The family reader: an object whose "op" names the variant (once, exact
// case). "identity" and "list" pass over every other member; the other
// variants pass over unknown members, refuse repeated ones and read "own"
// and "snapshot" strictly. The std::any holds a PeerCommand.
core::json::Decoded<std::any> read_peer_command(const core::json::Value& command);

// Runs one command. "identity" answers {"endpoint_id"}, "list" the decisions
// by ascending endpoint id, "decide" and "decide_from_roster"
// {"saved": true}, "reconcile" {"approved": [scopes]}.
JsonResult run_command(NotebookStore& store, const PeerCommand& command);

// Brings the roster in line with a new account device list and stores it as
// the trust snapshot; answers the devices of the list that are trusted peers.
EngineResult<std::vector<PeerScope>> reconcile(NotebookStore& store,
                                               const account_trust::AccountTrustSnapshot& candidate);

}  // namespace zelvan::peers
