/*
 * Turns a host's JSON request into one call to the account service. The records in the first half
 * give the JSON shapes, and the checks in the second half compare decoded values with the
 * signed-in session and its roster. A pairing view or a fleet inbox is decoded, then checked, then
 * written afresh from the typed record, so the host gets declared members only. pairing_request is
 * the way in; it hands fleet steps to fleet_request before it looks for a pairing id, because the
 * two take different kinds of id.
 */
#include "account_pairing.h"

#include <utility>

#include "account_trust/pair_grant.h"
#include "json/record.h"
#include "text/digest.h"

namespace quadrel::account_pairing {

namespace {

namespace json = core::json;
namespace kind = json::kind;
using json::field::optional;
using json::field::required;

// Shared by the four records below. A member added by the service makes the whole read fail until
// the matching record declares it.
constexpr json::Form kClosedObject{.shapes = json::Shapes::ObjectOnly, .unknown = json::Unknown::Refuse};

constexpr auto kOfferRecord = json::record<PairingOffer>(
    kClosedObject, required("id", &PairingOffer::id, kind::text),
    required("issuer", &PairingOffer::issuer, core::account_trust::kPeerScopeObjectKind),
    required("expires_at_ms", &PairingOffer::expires_at_ms, kind::u64),
    required("proof", &PairingOffer::proof, kind::text));

constexpr auto kClaimRecord = json::record<PairingClaim>(
    kClosedObject, required("peer", &PairingClaim::peer, core::account_trust::kPeerScopeObjectKind),
    required("proof", &PairingClaim::proof, kind::text));

json::Decoded<PairingClaim> read_claim(const json::Value& value) { return kClaimRecord.read(value); }
json::Value claim_value(const PairingClaim& claim) { return kClaimRecord.write(claim); }
json::Value offer_value(const PairingOffer& offer) { return kOfferRecord.write(offer); }

json::Decoded<core::account_trust::SignedPairGrant> read_strict_signed_grant(const json::Value& value) {
  return core::account_trust::read_signed_grant(value);
}

// The offer and the claim are nested through their own read and write functions, so their closed
// forms hold inside the view as well. An empty generations list passes this read and is refused
// later by the size test in check_pairing_view.
constexpr auto kViewRecord = json::record<PairingView>(
    kClosedObject, required("offer", &PairingView::offer, kind::custom<PairingOffer>(&read_pairing_offer, &offer_value)),
    optional("claim", &PairingView::claim, kind::custom<PairingClaim>(&read_claim, &claim_value)),
    optional("accepted", &PairingView::accepted, kind::text),
    optional("generations", &PairingView::generations,
             kind::list(kind::custom<TrustBinding>(&core::account_trust::read_trust_binding,
                                                   &core::account_trust::trust_binding_value)),
             json::Write::OmitWhenNone));

// The number of approvals is not tested while reading, so check_fleet_inbox has to run before the
// list is used.
constexpr auto kInboxRecord = json::record<FleetInbox>(
    kClosedObject, required("approvals", &FleetInbox::approvals,
                            kind::list(kind::custom<core::account_trust::SignedPairGrant>(
                                &read_strict_signed_grant, &core::account_trust::signed_grant_to_value))));

}  // namespace

json::Decoded<FleetInbox> read_fleet_inbox(const json::Value& value) { return kInboxRecord.read(value); }
json::Value fleet_inbox_value(const FleetInbox& inbox) { return kInboxRecord.write(inbox); }

json::Decoded<PairingOffer> read_pairing_offer(const json::Value& value) { return kOfferRecord.read(value); }
json::Decoded<PairingView> read_pairing_view(const json::Value& value) { return kViewRecord.read(value); }
json::Value pairing_view_value(const PairingView& view) { return kViewRecord.write(view); }

}  // namespace quadrel::account_pairing

namespace quadrel::account {

using account_pairing::PairingView;
using account_pairing::PeerScope;
using core::json::Value;
using core::text::is_lower_hex_digest;

namespace {

// A text member of a request the command already read; empty when it is
// missing, which no id or proof check lets through.
std::string text_member(const Value& value, std::string_view key) {
  // Testing for an object here also serves the callers: once an op has matched a name, the request
  // is known to be an object and they call find on it directly.
  const Value* found = value.is_object() ? value.find(key) : nullptr;
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

// An answer that does not decode is a Protocol failure, while a failed check keeps its own kind.
// The caller passes the id it asked for, which ties the answer to the request.
core::Expected<Value, FailureKind> read_checked_view(const AccountClient& client, std::string_view id,
                                                     const Value& answer) {
  auto view = account_pairing::read_pairing_view(answer);
  if (!view) return refuse(FailureKind::Protocol);
  const Outcome checked = check_pairing_view(client, id, *view);
  if (!checked) return refuse(checked.error());
  return account_pairing::pairing_view_value(*view);
}

core::Expected<Value, FailureKind> read_cancelled(const Value& answer) {
  const Value* cancelled = answer.is_object() ? answer.find("cancelled") : nullptr;
  // Only a literal true counts as cancelled; false, a missing member or another type is a Protocol
  // failure. The result is built anew, so other members of the answer are dropped.
  if (cancelled == nullptr || !cancelled->is_bool() || !cancelled->as_bool()) return refuse(FailureKind::Protocol);
  Value out = Value::object();
  out.append("cancelled", Value(true));
  return out;
}

}  // namespace

Outcome check_peer_scope(const AccountClient& client, const PeerScope& peer) {
  // The device id is tested first, so a malformed one gives Protocol even when the account or the
  // endpoint is wrong too.
  if (!is_uuid_text(peer.device_id)) return refuse(FailureKind::Protocol);
  if (peer.account_id != client.account_id || !is_endpoint_key_text(peer.endpoint_id)) {
    return refuse(FailureKind::Identity);
  }
  return {};
}

Outcome check_pairing_view(const AccountClient& client, std::string_view id, const PairingView& view) {
  if (view.offer.id != id || view.offer.issuer.account_id != client.account_id) return refuse(FailureKind::Protocol);
  if (!is_lower_hex_digest(view.offer.proof)) return refuse(FailureKind::Protocol);
  // An acceptance follows a claim, so one without the other cannot be a valid state. The digest
  // form of the accepted text is tested further down, after both scopes.
  if (view.accepted && !view.claim) return refuse(FailureKind::Protocol);
  if (Outcome issuer = check_peer_scope(client, view.offer.issuer); !issuer) return issuer;
  // The order matters: issuer first, then the claimer if there is one. The generations list is
  // matched against this vector by position. The pointers refer into the view, which outlives
  // them.
  std::vector<const PeerScope*> devices{&view.offer.issuer};
  if (view.claim) {
    if (Outcome claimer = check_peer_scope(client, view.claim->peer); !claimer) return claimer;
    if (!is_lower_hex_digest(view.claim->proof)) return refuse(FailureKind::Protocol);
    devices.push_back(&view.claim->peer);
  }
  if (view.accepted && !is_lower_hex_digest(*view.accepted)) return refuse(FailureKind::Protocol);
  // Without generations each device still has to pass the roster check; 0 is handed over because
  // the view gives no number to compare.
  if (!view.generations) {
    for (const PeerScope* device : devices) {
      if (Outcome listed = check_roster_entry(client, device->device_id, device->endpoint_id, 0); !listed) {
        return listed;
      }
    }
    return {};
  }
  // With a claim there must be exactly two bindings, without one exactly one. Entry 0 must name
  // the issuer and entry 1 the claimer, so the right pair in swapped order is refused as Identity.
  if (view.generations->size() != devices.size()) return refuse(FailureKind::Protocol);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& binding = (*view.generations)[i];
    if (binding.device_id != devices[i]->device_id || binding.endpoint_id != devices[i]->endpoint_id) {
      return refuse(FailureKind::Identity);
    }
    if (Outcome listed = check_roster_entry(client, binding.device_id, binding.endpoint_id, binding.generation);
        !listed) {
      return listed;
    }
  }
  return {};
}

Outcome check_fleet_inbox(const AccountClient& client, const account_pairing::FleetInbox& inbox) {
  if (inbox.approvals.size() > account_pairing::kMaxInboxApprovals) return refuse(FailureKind::Protocol);
  const PeerScope self{client.account_id, client.device_id, client.endpoint_id};
  for (const auto& approval : inbox.approvals) {
    const auto& grant = approval.grant;
    // The issuer may be another device of this account, but this device must be one of the two
    // sides. One approval that fails refuses the whole inbox.
    if (grant.issuer.account_id != client.account_id || (grant.left != self && grant.right != self)) {
      return refuse(FailureKind::Identity);
    }
  }
  return {};
}

// Inbox and publish are handled first because they carry no id. The other steps put the id into
// the path, so it must pass the UUID check before the path is built.
asio::awaitable<core::Expected<Value, FailureKind>> fleet_request(AccountClient client, Value request) {
  const std::string op = text_member(request, "op");
  if (op == "inbox") {
    auto answer = co_await request_json(client, "v1/pair-grants", std::nullopt);
    if (!answer) co_return refuse(answer.error());
    auto inbox = account_pairing::read_fleet_inbox(*answer);
    if (!inbox) co_return refuse(FailureKind::Protocol);
    if (Outcome checked = check_fleet_inbox(client, *inbox); !checked) co_return refuse(checked.error());
    co_return account_pairing::fleet_inbox_value(*inbox);
  }
  if (op == "publish") {
    const Value* carried = request.find("approval");
    if (carried == nullptr) co_return refuse(FailureKind::Protocol);
    auto approval = core::account_trust::read_signed_grant(*carried);
    if (!approval) co_return refuse(FailureKind::Protocol);
    const PeerScope self{client.account_id, client.device_id, client.endpoint_id};
    // Stricter than the inbox check: a device publishes only grants it issued itself, with
    // account, device and endpoint all equal to the session's. The body is written from the
    // decoded grant, not copied from the request.
    if (approval->grant.issuer != self) co_return refuse(FailureKind::Identity);
    Value body = core::account_trust::signed_grant_to_value(*approval);
    co_return co_await request_json(client, "v1/pair-grants", std::move(body));
  }
  const std::string id = text_member(request, "id");
  if (!is_uuid_text(id)) co_return refuse(FailureKind::Protocol);
  const std::string path = "v1/pair-grants/" + id;
  if (op == "acknowledge") {
    const std::string ack = path + "/ack";
    co_return co_await request_json(client, ack, Value::object());
  }
  // The op is tested after the id, so an unknown op never reaches the DELETE below.
  if (op != "cancel") co_return refuse(FailureKind::Protocol);
  co_return co_await send_request(client, http::Method::Delete, path, std::nullopt);
}

asio::awaitable<core::Expected<Value, FailureKind>> pairing_request(AccountClient client, Value request) {
  const std::string op = text_member(request, "op");
  if (op == "fleet") {
    const Value* carried = request.find("request");
    if (carried == nullptr) co_return refuse(FailureKind::Protocol);
    Value fleet = *carried;
    co_return co_await fleet_request(std::move(client), std::move(fleet));
  }
  const std::string id = text_member(request, "id");
  // The id is a lowercase hex digest here, unlike the UUID of a fleet step, and a malformed one is
  // Configuration rather than Protocol. The path is built only after this test.
  if (!is_lower_hex_digest(id)) co_return refuse(FailureKind::Configuration);
  const std::string path = "v1/pairings/" + id;
  // Starts as a failure so that an op matching none of the branches falls through to the test
  // after them and returns Protocol with nothing sent.
  core::Expected<Value, FailureKind> answer = refuse(FailureKind::Protocol);
  if (op == "cancel") {
    answer = co_await send_request(client, http::Method::Delete, path, std::nullopt);
    if (!answer) co_return refuse(answer.error());
    co_return read_cancelled(*answer);
  }
  if (op == "create") {
    Value body = Value::object();
    body.append("id", Value(id));
    const Value* expires = request.find("expires_at_ms");
    // Expiry is the one member of a create request tested for presence before sending. A missing
    // proof goes out as an empty text.
    if (expires == nullptr) co_return refuse(FailureKind::Protocol);
    body.append("expires_at_ms", *expires);
    body.append("proof", Value(text_member(request, "proof")));
    answer = co_await request_json(client, "v1/pairings", std::move(body));
  } else if (op == "get") {
    answer = co_await request_json(client, path, std::nullopt);
  } else if (op == "claim" || op == "accept") {
    Value body = Value::object();
    body.append("proof", Value(text_member(request, "proof")));
    const std::string step = path + "/" + op;
    answer = co_await request_json(client, step, std::move(body));
  }
  if (!answer) co_return refuse(answer.error());
  co_return read_checked_view(client, id, *answer);
}

}  // namespace quadrel::account
