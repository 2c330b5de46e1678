/*
 * Decodes what the account service says about meeting a peer (introductions, leases, bindings and
 * their pages) and checks that such data fits this device. Constant record tables pair JSON
 * members with struct fields; the small read and write functions beside them let one record nest
 * in another, and most public readers just apply a table. Decoding settles the shape and little
 * more: usable_candidate, check_binding and validate_shared_introduction judge the values and have
 * to be called separately.
 */
#include "account_rendezvous.h"

#include <arpa/inet.h>

#include <cstring>

#include "account.h"
#include "domain/share_descriptor.h"
#include "json/record.h"

namespace quadrel::account_rendezvous {

using core::json::Decoded;
using core::json::Value;
namespace json = core::json;

namespace {

// Reads an object whose member `name` is taken out, exactly once, by
// `take`; the other members are read by `rest` as one object.
template <class Take, class Rest>
bool split_member(const Value& value, std::string_view name, Take&& take, Rest&& rest) {
  // Given {"lease_token":"t","ready":true}, `take` sees "t" and `rest` an object holding only
  // "ready". A missing or repeated `name` fails, while repeats among the other members are passed
  // on for `rest` to judge. `take` may already have written its output when a later step fails, so
  // callers must discard that output on false.
  if (!value.is_object()) return false;
  Value others = Value::object();
  bool found = false;
  for (const json::Member& member : value.as_object()) {
    if (member.name != name) {
      others.as_object().push_back(member);
      continue;
    }
    if (found || !take(member.value)) return false;
    found = true;
  }
  return found && rest(others);
}

using json::field::optional;
using json::field::required;
namespace kind = json::kind;

// A name is tied to its Purpose value by position, so the order has to follow the enumerators.
constexpr std::string_view kPurposeNames[] = {"enrollment", "sync", "desktop_ai", "shared_sync"};

// The address of a candidate's text: 4 or 16 bytes.
struct Address {
  int family = AF_INET;
  std::uint8_t bytes[16] = {};
};
// IPv4 is tried first and fills just the first 4 bytes; the family tells how many count. Bytes are
// in network order, so bytes[0] is the leading octet, which usable_candidate relies on.
std::optional<Address> address_of(const std::string& text) {
  Address address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes) == 1) return address;
  address.family = AF_INET6;
  if (inet_pton(AF_INET6, text.c_str(), address.bytes) == 1) return address;
  return std::nullopt;
}

// Checks the address but keeps the text as it was written; candidate_json is where it is put in
// canonical form.
Decoded<std::string> read_address_text(const Value& value) {
  auto text = json::read_text(value);
  if (!text) return text;
  if (!address_of(*text)) return json::decode_failure("not an address");
  return text;
}
Value address_text_value(const std::string& text) { return Value(text); }

// `members` is handed over as the minimum length. Each record below passes the number of its
// fields, optional ones included, so adding a field means raising that number too.
constexpr json::Form exact_array(std::size_t members) {
  return {.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore, .min_elements = members};
}

constexpr auto kCandidateRecord = json::record<Candidate>(
    exact_array(2), required("ip", &Candidate::ip, kind::custom<std::string>(&read_address_text, &address_text_value)),
    required("port", &Candidate::port, kind::unsigned_int<std::uint16_t>));
Decoded<Candidate> read_candidate(const Value& value) { return kCandidateRecord.read(value); }
Value candidate_value(const Candidate& candidate) { return kCandidateRecord.write(candidate); }

constexpr auto kPeerOfIntroduction = json::record<Peer>(
    exact_array(4), optional("revocation_generation", &Peer::revocation_generation, kind::u64),
    required("device_id", &Peer::device_id, kind::text), required("endpoint_id", &Peer::endpoint_id, kind::text),
    required("candidates", &Peer::candidates, kind::list(kind::custom<Candidate>(&read_candidate, &candidate_value))));
Decoded<Peer> read_peer(const Value& value) { return kPeerOfIntroduction.read(value); }
Value peer_value(const Peer& peer) { return kPeerOfIntroduction.write(peer); }

// A purpose is a name; a lease's may also come as an object of that one
// name.
constexpr auto kPurpose = kind::enumeration_text<Purpose>(kPurposeNames);
constexpr auto kLeasePurpose = kind::enumeration<Purpose>(kPurposeNames);

constexpr auto kIntroductionRecord = json::record<Introduction>(
    exact_array(7),
    optional("shared_scope", &Introduction::shared_scope,
             kind::custom<core::sharing::SharedScope>(&core::sharing::read_shared_scope,
                                                      &core::sharing::shared_scope_value)),
    optional("local_revocation_generation", &Introduction::local_revocation_generation, kind::u64),
    required("id", &Introduction::id, kind::text), required("account_id", &Introduction::account_id, kind::text),
    required("purpose", &Introduction::purpose, kPurpose),
    required("connect_within_ms", &Introduction::connect_within_ms, kind::u64),
    required("peer", &Introduction::peer, kind::custom<Peer>(&read_peer, &peer_value)));

constexpr auto kLeaseRecord = json::record<Lease>(
    exact_array(7), required("ready", &Lease::ready, kind::boolean),
    required("valid_for_ms", &Lease::valid_for_ms, kind::u64), required("account_id", &Lease::account_id, kind::text),
    required("introduction_id", &Lease::introduction_id, kind::text), required("purpose", &Lease::purpose, kLeasePurpose),
    required("local_device_id", &Lease::local_device_id, kind::text),
    required("peer_device_id", &Lease::peer_device_id, kind::text));

constexpr auto kBindingRecord = json::record<Binding>(
    exact_array(3), required("device_id", &Binding::device_id, kind::text),
    required("endpoint_id", &Binding::endpoint_id, kind::text),
    required("revocation_generation", &Binding::revocation_generation, kind::u64));
Value binding_value(const Binding& binding) { return kBindingRecord.write(binding); }
constexpr auto kBinding = kind::custom<Binding>(&read_binding, &binding_value);

constexpr auto kWireItemRecord = json::record<WireItem>(
    exact_array(4), required("id", &WireItem::id, kind::text), required("purpose", &WireItem::purpose, kPurpose),
    required("initiator", &WireItem::initiator, kBinding),
    required("connect_within_ms", &WireItem::connect_within_ms, kind::u64));
Value wire_item_value(const WireItem& item) { return kWireItemRecord.write(item); }

constexpr auto kWirePageRecord = json::record<WirePage>(
    exact_array(5), required("version", &WirePage::version, kind::unsigned_int<std::uint8_t>),
    required("account_id", &WirePage::account_id, kind::text), required("recipient", &WirePage::recipient, kBinding),
    required("items", &WirePage::items, kind::list(kind::custom<WireItem>(&read_wire_item, &wire_item_value))),
    optional("next", &WirePage::next, kind::text));

// Declared early because kPageRecord takes its address; the definition is in the second unnamed
// namespace below, which is the same one within this source file.
Value introduction_value(const Introduction& introduction);
constexpr auto kPageRecord = json::record<Page>(
    exact_array(2),
    required("items", &Page::items, kind::list(kind::custom<Introduction>(&read_introduction, &introduction_value))),
    optional("next", &Page::next, kind::text));

}  // namespace

bool usable_candidate(const Candidate& candidate) {
  const auto address = address_of(candidate.ip);
  if (!address || candidate.port == 0) return false;
  const std::uint8_t* b = address->bytes;
  if (address->family == AF_INET) {
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    return !unspecified && !(b[0] >= 224 && b[0] <= 239);
  }
  static constexpr std::uint8_t kZero[16] = {};
  return std::memcmp(b, kZero, 16) != 0 && b[0] != 0xff;
}

namespace {
Value introduction_value(const Introduction& introduction) { return kIntroductionRecord.write(introduction); }
}  // namespace

Decoded<Introduction> read_introduction(const Value& value) { return kIntroductionRecord.read(value); }
Decoded<Lease> read_lease(const Value& value) { return kLeaseRecord.read(value); }

// The token is split off and the remaining members go through read_lease. split_member accepts
// objects only, so a grant cannot come as an array even though a bare lease can. A token that is
// missing, repeated or not a string ends in the same failure as a bad lease, and the partly filled
// grant is dropped.
Decoded<LeaseGrant> read_lease_grant(const Value& value) {
  LeaseGrant grant;
  const auto take_token = [&](const Value& token) {
    if (!token.is_string()) return false;
    grant.lease_token = token.as_string();
    return true;
  };
  const auto take_lease = [&](const Value& rest) {
    auto lease = read_lease(rest);
    if (lease) grant.lease = std::move(*lease);
    return bool(lease);
  };
  if (!split_member(value, "lease_token", take_token, take_lease)) return json::decode_failure("not a lease grant");
  return grant;
}

// Built like read_lease_grant, with the scope parsed as it is taken out; the error of whichever
// inner reader failed is replaced by one general message.
Decoded<SharedLease> read_shared_lease(const Value& value) {
  SharedLease out;
  const auto take_scope = [&](const Value& scope) {
    auto read = core::sharing::read_shared_scope(scope);
    if (read) out.shared_scope = std::move(*read);
    return bool(read);
  };
  const auto take_lease = [&](const Value& rest) {
    auto lease = read_lease(rest);
    if (lease) out.lease = std::move(*lease);
    return bool(lease);
  };
  if (!split_member(value, "shared_scope", take_scope, take_lease)) return json::decode_failure("not a shared lease");
  return out;
}

Value candidate_json(const Candidate& candidate) {
  Value out = Value::object();
  std::string text = candidate.ip;
  // Parsing and printing again gives one spelling per address, so "2001:DB8:0:0:0:0:0:1" becomes
  // "2001:db8::1". Text that does not parse is passed through as it stands.
  if (const auto address = address_of(candidate.ip)) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(address->family, address->bytes, buffer, sizeof buffer) != nullptr) text = buffer;
  }
  out.append("ip", Value(text));
  out.append("port", Value(candidate.port));
  return out;
}

Decoded<Binding> read_binding(const Value& value) { return kBindingRecord.read(value); }
Decoded<WireItem> read_wire_item(const Value& value) { return kWireItemRecord.read(value); }
Decoded<WirePage> read_wire_page(const Value& value) { return kWirePageRecord.read(value); }
Decoded<Page> read_page(const Value& value) { return kPageRecord.read(value); }

// The form checks come before the lookup, so malformed input is told apart from an unknown device:
// a bad device id or an out-of-range generation gives Protocol, a bad endpoint key Identity, and a
// binding the snapshot does not bear out Authorization.
Outcome check_binding(const AccountTrustSnapshot* snapshot, const Binding& binding) {
  if (!account::is_uuid_text(binding.device_id)) return refuse(FailureKind::Protocol);
  if (!account::is_endpoint_key_text(binding.endpoint_id)) return refuse(FailureKind::Identity);
  if (binding.revocation_generation >= kCheckedGenerationLimit) return refuse(FailureKind::Protocol);
  if (snapshot == nullptr || snapshot->devices.empty()) return refuse(FailureKind::Authorization);
  for (const auto& device : snapshot->devices) {
    const auto& bound = device.binding;
    // One unrevoked device must match in all three values. If the snapshot holds generation 4 for
    // a device, a binding with 3 or 5 is refused although device and endpoint agree.
    if (!device.revoked && bound.device_id == binding.device_id && bound.endpoint_id == binding.endpoint_id &&
        bound.generation == binding.revocation_generation) {
      return {};
    }
  }
  return refuse(FailureKind::Authorization);
}

Outcome validate_shared_introduction(const PeerScope& own, const Introduction& introduction) {
  // The record reads both generations as optional, but a shared introduction must carry them; an
  // absent one fails here like one at or over the limit.
  const auto checked = [](const std::optional<std::uint64_t>& generation) {
    return generation && *generation < kCheckedGenerationLimit;
  };
  const Peer& peer = introduction.peer;
  const auto& scope = introduction.shared_scope;
  // The test for a scope comes first because the later ones dereference it. The connect time may
  // be 1 to kMaxConnectWithinMs, both included, and every refusal in this function is Identity.
  if (!scope || !core::domain::validate_share_descriptor(*scope) || introduction.purpose != Purpose::SharedSync ||
      introduction.account_id != own.account_id || introduction.connect_within_ms < 1 ||
      introduction.connect_within_ms > kMaxConnectWithinMs || !checked(introduction.local_revocation_generation) ||
      !checked(peer.revocation_generation)) {
    return refuse(FailureKind::Identity);
  }
  // The owner account decides which side this device is on. As owner, its own device and endpoint
  // must be the scope's owner pair and the peer's the recipient pair. Otherwise the pairs swap,
  // and the recipient account must be this one as well, since that branch is reached merely
  // because the owner account is another.
  const bool sides_match =
      scope->owner_account == own.account_id
          ? scope->owner_device == own.device_id && scope->owner_endpoint == own.endpoint_id &&
                scope->recipient_device == peer.device_id && scope->recipient_endpoint == peer.endpoint_id
          : scope->recipient_device == own.device_id && scope->recipient_endpoint == own.endpoint_id &&
                scope->owner_device == peer.device_id && scope->owner_endpoint == peer.endpoint_id &&
                scope->recipient_account == own.account_id;
  if (!sides_match) return refuse(FailureKind::Identity);
  return {};
}

}  // namespace quadrel::account_rendezvous
