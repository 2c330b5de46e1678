#include "processing_devices/targets.h"

#include "json/record.h"
#include "json/tagged.h"

namespace core::processing_devices {

using namespace core::json;

namespace {

struct Desktop {
  PeerScope peer;
};

constexpr std::string_view kTargetKinds[] = {"local", "desktop"};
constexpr auto kDesktopTarget = record<Desktop>(
    {.shapes = Shapes::ObjectOnly}, field::required("peer", &Desktop::peer, account_trust::kPeerScopeObjectKind));

Decoded<ProcessingTarget> read_target_member(const Value& value) { return read_processing_target(value); }
Value write_target_member(const ProcessingTarget& target) { return processing_target_to_value(target); }

constexpr auto kBool = kind::boolean;
constexpr auto kPreferences = record<Preferences>(
    {.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore},
    field::defaulted("sync_enabled", &Preferences::sync_enabled, kBool),
    field::defaulted("keep_on_device", &Preferences::keep_on_device, kBool),
    field::defaulted("foreground", &Preferences::foreground, kBool),
    field::defaulted("capturing", &Preferences::capturing, kBool),
    field::defaulted("processing_target", &Preferences::processing_target,
                     kind::custom<ProcessingTarget>(read_target_member, write_target_member)),
    field::defaulted("desktop_available", &Preferences::desktop_available, kBool));

bool approved(const DecisionContext& context, const PeerScope& peer) {
  for (const PeerScope& scope : context.approved_peers) {
    if (scope == peer) return true;
  }
  return false;
}

bool is_this_device(const DecisionContext& context, std::string_view id) {
  return context.device_id && *context.device_id == id;
}

}  // namespace

Decoded<ProcessingTarget> read_processing_target(const Value& value) {
  ZV_TRY_ASSIGN(const Tagged tagged, split_variant(value, "kind", kTargetKinds, false, Shapes::ObjectOnly));
  if (tagged.variant == 0) return ProcessingTarget{};
  ZV_TRY_ASSIGN(Desktop desktop, kDesktopTarget.read(tagged));
  return ProcessingTarget{std::move(desktop.peer)};
}

Value processing_target_to_value(const ProcessingTarget& target) {
  Value out = Value::object();
  out.as_object().reserve(2);
  out.append("kind", Value(target ? "desktop" : "local"));
  if (target) out.append("peer", account_trust::peer_scope_to_value(*target));
  return out;
}

Decoded<Preferences> read_preferences(const Value& value) { return kPreferences.read(value); }

std::string_view availability_text(Availability availability) {
  static constexpr std::string_view kTexts[] = {
      "on_device",       "sign_in_required", "different_account", "account_inactive", "keep_on_device",
      "capturing",       "background",       "not_listed",        "identity_changed", "not_desktop",
      "revoked",         "unpaired",         "offline",           "not_sharing",      "needs_connection"};
  return kTexts[static_cast<std::size_t>(availability)];
}

bool is_desktop_platform(std::string_view platform) {
  return platform == "windows" || platform == "linux" || platform == "macos";
}

bool is_selectable(const DecisionContext& context, const ProcessingTarget& target) {
  if (!target) return true;
  const PeerScope& peer = *target;
  if (!context.account_id || *context.account_id != peer.account_id) return false;
  if (is_this_device(context, peer.device_id)) return false;
  if (!approved(context, peer)) return false;
  for (const AccountDevice& device : context.roster) {
    if (device.id == peer.device_id && device.endpoint_id == peer.endpoint_id && is_desktop_platform(device.platform) &&
        !device.revoked) {
      return true;
    }
  }
  return false;
}

Availability target_availability(const DecisionContext& context, const ProcessingTarget& target) {
  if (!target) return Availability::OnDevice;
  const PeerScope& peer = *target;
  if (context.keep_on_device) return Availability::KeepOnDevice;
  if (!context.account_id) return Availability::SignInRequired;
  if (*context.account_id != peer.account_id) return Availability::DifferentAccount;
  if (!context.active) return Availability::AccountInactive;
  if (context.capturing) return Availability::Capturing;
  if (!context.foreground) return Availability::Background;
  const AccountDevice* listed = nullptr;
  for (const AccountDevice& device : context.roster) {
    if (device.id == peer.device_id) {
      listed = &device;
      break;
    }
  }
  if (listed == nullptr) return Availability::NotListed;
  if (listed->endpoint_id != peer.endpoint_id) return Availability::IdentityChanged;
  if (!is_desktop_platform(listed->platform) || is_this_device(context, listed->id)) return Availability::NotDesktop;
  if (listed->revoked) return Availability::Revoked;
  if (!approved(context, peer)) return Availability::Unpaired;
  if (!listed->online) return Availability::Offline;
  return listed->desktop_ai ? Availability::NeedsConnection : Availability::NotSharing;
}

Value processing_status(const DecisionContext& context, const ProcessingTarget& target) {
  Value desktops = Value::array();
  if (context.account_id) {
    for (const AccountDevice& device : context.roster) {
      if (!is_desktop_platform(device.platform) || is_this_device(context, device.id)) continue;
      const ProcessingTarget listed = PeerScope{*context.account_id, device.id, device.endpoint_id};
      Value entry = Value::object();
      entry.as_object().reserve(5);
      entry.append("availability", Value(availability_text(target_availability(context, listed))));
      entry.append("name", Value(device.name));
      entry.append("platform", Value(device.platform));
      entry.append("selectable", Value(is_selectable(context, listed)));
      entry.append("target", processing_target_to_value(listed));
      desktops.push(std::move(entry));
    }
  }
  Value out = Value::object();
  out.as_object().reserve(3);
  out.append("availability", Value(availability_text(target_availability(context, target))));
  out.append("desktops", std::move(desktops));
  out.append("target", processing_target_to_value(target));
  return out;
}

}  // namespace core::processing_devices
