// Where processing runs: on this device, or on one of the user's desktops
// that shares its models. The host's preference record that carries the
// choice, the devices of the account as the roster lists them, and the
// pure rules that tell whether a target may be chosen and whether it can
// be used now.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account_trust/account_device.h"
#include "account_trust/peer_scope.h"
#include "json/fields.h"
#include "json/value.h"

namespace core::processing_devices {

using account_trust::AccountDevice;
using account_trust::PeerScope;

// Empty for this device; the desktop's scope otherwise.
using ProcessingTarget = std::optional<PeerScope>;

// Tagged by "kind": "local" (other members passed over) or "desktop" with
// exactly "peer" (an object scope). Any other kind is refused.
json::Decoded<ProcessingTarget> read_processing_target(const json::Value& value);
// {"kind":"local"} or {"kind":"desktop","peer":{...}}.
json::Value processing_target_to_value(const ProcessingTarget& target);

// The host's preferences and application state.
struct Preferences {
  bool sync_enabled = true;
  bool keep_on_device = false;
  bool foreground = true;
  bool capturing = false;
  ProcessingTarget processing_target;
  bool desktop_available = false;
  bool operator==(const Preferences&) const = default;
};

// Every member may be absent and then takes its default; null is refused;
// other members are passed over.
json::Decoded<Preferences> read_preferences(const json::Value& value);

// What the rules decide from.
struct DecisionContext {
  std::optional<std::string> account_id;  // the signed-in account
  std::optional<std::string> device_id;   // this device
  bool active = false;                    // session up and the status online
  bool keep_on_device = false;
  bool foreground = true;
  bool capturing = false;
  std::span<const PeerScope> approved_peers{};
  std::span<const AccountDevice> roster{};
};

enum class Availability : std::uint8_t {
  OnDevice,
  SignInRequired,
  DifferentAccount,
  AccountInactive,
  KeepOnDevice,
  Capturing,
  Background,
  NotListed,
  IdentityChanged,
  NotDesktop,
  Revoked,
  Unpaired,
  Offline,
  NotSharing,
  NeedsConnection,
};
std::string_view availability_text(Availability availability);

// "windows", "linux" or "macos", exactly.
bool is_desktop_platform(std::string_view platform);

// A local target always; a desktop of the signed-in account that is not
// this device, among the approved peers, and listed unrevoked with a
// desktop platform under that id and endpoint id.
bool is_selectable(const DecisionContext& context, const ProcessingTarget& target);
// The first reason that applies, in the order the host is told about them.
Availability target_availability(const DecisionContext& context, const ProcessingTarget& target);

// The status value "processing": {"availability", "desktops", "target"},
// the desktops of the signed-in account other than this device in roster
// order, each {"availability", "name", "platform", "selectable", "target"}.
json::Value processing_status(const DecisionContext& context, const ProcessingTarget& target);

}  // namespace core::processing_devices
