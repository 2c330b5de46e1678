// The "pairing" family: a device of the account pairs with this one by a
// one-time code. The issuer creates an offer, the claimer finds it by the
// code and claims it, the issuer accepts the claim, and both record the
// other as a peer. The engine checks everything and keeps the local state;
// each answer carries what the user interface passes to the account
// service, and the service's view of the pairing comes back in the next
// command.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/engine_error.h"
#include "json/fields.h"
#include "pairing/pairing_code.h"
#include "store/notebook_store.h"

namespace zelvan::pairing {

namespace pairing_action {
struct Create { std::uint64_t now_ms = 0; };
struct Lookup { std::string code; };
struct Join {
  std::string code;
  PairingView view;
  std::uint64_t now_ms = 0;
};
struct Advance {
  PairingView view;
  std::string peer_name;
  std::uint64_t now_ms = 0;
};
struct Status { std::uint64_t now_ms = 0; };
struct Show { std::uint64_t now_ms = 0; };
struct Clear {};
}  // namespace pairing_action

inline constexpr std::array<std::string_view, 7> kPairingActionNames = {"create", "lookup", "join", "advance",
                                                                         "status", "show",   "clear"};

struct PairingCommand {
  std::variant<pairing_action::Create, pairing_action::Lookup, pairing_action::Join, pairing_action::Advance,
               pairing_action::Status, pairing_action::Show, pairing_action::Clear>
      action;
};

// "action" once, by its word in exact case. Every action but "clear" takes
// exactly its keys; "clear" passes other members over. The actions that
// carry only a time are also read from [action, now_ms].
core::json::Decoded<PairingCommand> decode_pairing_command(const core::json::Value& command);
core::json::Decoded<std::any> read_pairing_command(const core::json::Value& command);

JsonResult run_command(NotebookStore& store, const PairingCommand& command);

}  // namespace zelvan::pairing
