/*
 * Reads and writes the processing target and the host preferences, and decides whether a desktop
 * target may be chosen and what state it is in. Both answers come from one helper that takes the
 * context and a peer scope, looks through approvals and roster once and returns the pair. The
 * status value runs that helper for each listed desktop and again for the current target if that
 * is a desktop. Nothing is kept between calls, so an answer is only as fresh as the context passed
 * in.
 */
#include "processing_devices/targets.h"

#include "json/record.h"
#include "json/tagged.h"

namespace core::processing_devices {

using namespace core::json;

namespace {

// Gives the record reader a member to fill; the public type is an optional scope, which has no
// "peer" member of its own.
struct Desktop {
  PeerScope peer;
};

// The position is the variant number: read_processing_target takes 0 as "local", so the order
// matters.
constexpr std::string_view kTargetKinds[] = {"local", "desktop"};
constexpr auto kDesktopTarget = record<Desktop>(
    {.shapes = Shapes::ObjectOnly}, field::required("peer", &Desktop::peer, account_trust::kPeerScopeObjectKind));

// The pair lets the preferences nest a target under the same rules as one read on its own.
Decoded<ProcessingTarget> read_target_member(const Value& value) { return read_processing_target(value); }
Value write_target_member(const ProcessingTarget& target) { return processing_target_to_value(target); }

constexpr auto kBool = kind::boolean;
// Unlike the desktop target above, this record passes over members it does not know.
constexpr auto kPreferences = record<Preferences>(
    {.shapes = Shapes::ObjectOnly, .unknown = Unknown::Ignore},
    field::defaulted("sync_enabled", &Preferences::sync_enabled, kBool),
    field::defaulted("keep_on_device", &Preferences::keep_on_device, kBool),
    field::defaulted("foreground", &Preferences::foreground, kBool),
    field::defaulted("capturing", &Preferences::capturing, kBool),
    field::defaulted("processing_target", &Preferences::processing_target,
                     kind::custom<ProcessingTarget>(read_target_member, write_target_member)),
    field::defaulted("desktop_available", &Preferences::desktop_available, kBool));

// Byte-exact equality that gives up on the first byte before comparing the
// rest: ids and keys of different devices mostly differ there, and these
// comparisons run for every pair of desktops and approvals.
bool same_text(std::string_view a, std::string_view b) {
  // The empty check must come before front(), which is undefined on an empty view; the sizes are
  // equal by then, so b is empty too.
  return a.size() == b.size() && (a.empty() || a.front() == b.front()) && a == b;
}

// All three ids must match within one scope: an approval for d1 at e1 does not cover d1 at e2.
bool approved(const DecisionContext& context, const PeerScope& peer) {
  for (const PeerScope& scope : context.approved_peers) {
    if (same_text(scope.device_id, peer.device_id) && same_text(scope.endpoint_id, peer.endpoint_id) &&
        same_text(scope.account_id, peer.account_id)) {
      return true;
    }
  }
  return false;
}

bool is_this_device(const DecisionContext& context, std::string_view id) {
  // With no device id in the context nothing counts as this device.
  return context.device_id && *context.device_id == id;
}

}  // namespace

Decoded<ProcessingTarget> read_processing_target(const Value& value) {
  ZV_TRY_ASSIGN(const Tagged tagged, split_variant(value, "kind", kTargetKinds, false, Shapes::ObjectOnly));
  // Returns before the other members are looked at, so {"kind":"local","peer":7} still reads as
  // local.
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
  // Indexed by the enumerator, so both lists must change together: Unpaired is 11 and "unpaired"
  // stands at 11. This is not the order in which the reasons are tested; desktop_rules sets that.
  static constexpr std::string_view kTexts[] = {
      "on_device",       "sign_in_required", "different_account", "account_inactive", "keep_on_device",
      "capturing",       "background",       "not_listed",        "identity_changed", "not_desktop",
      "revoked",         "unpaired",         "offline",           "not_sharing",      "needs_connection"};
  return kTexts[static_cast<std::size_t>(availability)];
}

bool is_desktop_platform(std::string_view platform) {
  return platform == "windows" || platform == "linux" || platform == "macos";
}

namespace {

// Both rules for a desktop target, with one look at the approvals and one
// at the roster: the first device listed under the id decides the
// availability, any qualifying one the selection.
struct DesktopRules {
  Availability availability;
  bool selectable;
};
DesktopRules desktop_rules(const DecisionContext& context, const PeerScope& peer) {
  const bool same_account = context.account_id && *context.account_id == peer.account_id;
  // The approvals are searched only for the signed-in account; without one, same_account is
  // already false.
  const bool is_approved = same_account && approved(context, peer);
  const AccountDevice* listed = nullptr;
  bool qualifies = false;
  for (const AccountDevice& device : context.roster) {
    if (!same_text(device.id, peer.device_id)) continue;
    if (listed == nullptr) listed = &device;
    // Qualifying is judged on each entry by itself. With a revoked d1/e1 followed by a valid
    // d1/e1, listed stays on the first and qualifies turns true, so the target is Revoked yet
    // selectable.
    qualifies = qualifies || (same_text(device.endpoint_id, peer.endpoint_id) &&
                              is_desktop_platform(device.platform) && !device.revoked);
    // Stopping here loses nothing: listed was set by this entry or an earlier one.
    if (qualifies) break;
  }
  // Passing states such as offline, capturing or background are left out, so a choice stays valid
  // while the desktop cannot be used.
  const bool selectable = same_account && !is_this_device(context, peer.device_id) && is_approved && qualifies;
  // The order of these tests is the rule: the first that holds is the one reported, so moving a
  // line changes what the host is told. The null test on listed must stay ahead of the lines that
  // read through it.
  const auto availability = [&] {
    if (context.keep_on_device) return Availability::KeepOnDevice;
    if (!context.account_id) return Availability::SignInRequired;
    if (!same_account) return Availability::DifferentAccount;
    if (!context.active) return Availability::AccountInactive;
    if (context.capturing) return Availability::Capturing;
    if (!context.foreground) return Availability::Background;
    if (listed == nullptr) return Availability::NotListed;
    if (listed->endpoint_id != peer.endpoint_id) return Availability::IdentityChanged;
    if (!is_desktop_platform(listed->platform) || is_this_device(context, listed->id)) return Availability::NotDesktop;
    if (listed->revoked) return Availability::Revoked;
    // The account is known to match by now, so false can only mean that no approval fits.
    if (!is_approved) return Availability::Unpaired;
    if (!listed->online) return Availability::Offline;
    // The furthest a desktop gets here is NeedsConnection; no value says that it is connected.
    return listed->desktop_ai ? Availability::NeedsConnection : Availability::NotSharing;
  };
  return {availability(), selectable};
}

}  // namespace

bool is_selectable(const DecisionContext& context, const ProcessingTarget& target) {
  return !target || desktop_rules(context, *target).selectable;
}

Availability target_availability(const DecisionContext& context, const ProcessingTarget& target) {
  if (!target) return Availability::OnDevice;
  return desktop_rules(context, *target).availability;
}

Value processing_status(const DecisionContext& context, const ProcessingTarget& target) {
  Value desktops = Value::array();
  // Signed out, the list stays empty; the check also guards the account id read in the loop.
  if (context.account_id) {
    for (const AccountDevice& device : context.roster) {
      if (!is_desktop_platform(device.platform) || is_this_device(context, device.id)) continue;
      // Built from the entry's own endpoint, yet desktop_rules goes by the first entry with that
      // id. With d1/e-old ahead of d1/e1, the second is reported as identity_changed.
      const PeerScope listed{*context.account_id, device.id, device.endpoint_id};
      const DesktopRules rules = desktop_rules(context, listed);
      Value entry = Value::object();
      entry.as_object().reserve(5);
      // Members are written in the order they are appended, and the status test compares the whole
      // text.
      entry.append("availability", Value(availability_text(rules.availability)));
      entry.append("name", Value(device.name));
      entry.append("platform", Value(device.platform));
      entry.append("selectable", Value(rules.selectable));
      entry.append("target", processing_target_to_value(listed));
      desktops.push(std::move(entry));
    }
  }
  Value out = Value::object();
  out.as_object().reserve(3);
  // The target is judged on its own and need not be among the desktops listed above.
  out.append("availability", Value(availability_text(target_availability(context, target))));
  out.append("desktops", std::move(desktops));
  out.append("target", processing_target_to_value(target));
  return out;
}

}  // namespace core::processing_devices
