/*
 * Decodes what the account service says about introductions and leases, and turns inbox pages into
 * batches of items with local deadlines. Each inbox fetch takes the trusted snapshot first, notes
 * the clock, requests a page, decodes it and checks it against the session, the snapshot and the
 * cursor. Deadlines count from before the request, so time on the network shortens them. A failed
 * check refuses the whole page. A successful fetch without a batch means that the service does not
 * offer that inbox, which differs from an empty page.
 */
#include "account_rendezvous.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "account.h"
#include "domain/share_descriptor.h"
#include "json/parse.h"
#include "json/record.h"
#include "platform/clock.h"

namespace quadrel::account_rendezvous {

using core::json::Decoded;
using core::json::Value;
namespace json = core::json;

namespace {

// Reads an object whose member `name` is taken out, exactly once, by
// `take`; the other members are read by `rest` as one object.
template <class Take, class Rest>
bool split_member(const Value& value, std::string_view name, Take&& take, Rest&& rest) {
  // Arrays are refused here even though the record behind `rest` may accept them, because a member
  // can only be taken out by name.
  if (!value.is_object()) return false;
  Value others = Value::object();
  bool found = false;
  for (const json::Member& member : value.as_object()) {
    if (member.name != name) {
      others.as_object().push_back(member);
      continue;
    }
    // A second member of the same name fails even when its value is equal to the first.
    if (found || !take(member.value)) return false;
    found = true;
  }
  // `rest` runs after the full scan, while `take` has already stored its value by then. A caller
  // must therefore discard its output when this returns false, as both callers do.
  return found && rest(others);
}

using json::field::optional;
using json::field::required;
namespace kind = json::kind;

// The order is tied to the values of Purpose, since purpose_name uses the value as an index: value
// 1 gives "sync" and value 2 gives "desktop_ai". Reordering either side alone would change the
// meaning of names on the wire.
constexpr std::string_view kPurposeNames[] = {"enrollment", "sync", "desktop_ai", "shared_sync"};

// The address of a candidate's text: 4 or 16 bytes.
struct Address {
  // For AF_INET only the first 4 bytes carry the address and the rest are unused; for AF_INET6 all
  // 16 do.
  int family = AF_INET;
  std::uint8_t bytes[16] = {};
};
std::optional<Address> address_of(const std::string& text) {
  Address address;
  // inet_pton takes numeric text only and does no name lookup. A dotted text succeeds here;
  // "fe80::1" fails here and is then parsed as IPv6.
  if (inet_pton(AF_INET, text.c_str(), address.bytes) == 1) return address;
  address.family = AF_INET6;
  if (inet_pton(AF_INET6, text.c_str(), address.bytes) == 1) return address;
  return std::nullopt;
}

// Checks that the text parses but keeps it exactly as it came. Whether the address can be used is
// left to usable_candidate, and the normal spelling to candidate_json.
Decoded<std::string> read_address_text(const Value& value) {
  auto text = json::read_text(value);
  if (!text) return text;
  if (!address_of(*text)) return json::decode_failure("not an address");
  return text;
}
Value address_text_value(const std::string& text) { return Value(text); }

// Unlike the pairing records, these also come as arrays and ignore unknown members. The count
// includes optional fields: Peer has one optional and three required ones, hence 4. Adding a field
// to a record means raising its number too.
constexpr json::Form exact_array(std::size_t members) {
  return {.shapes = json::Shapes::ObjectOrArray, .unknown = json::Unknown::Ignore, .min_elements = members};
}

constexpr auto kCandidateRecord = json::record<Candidate>(
    exact_array(2), required("ip", &Candidate::ip, kind::custom<std::string>(&read_address_text, &address_text_value)),
    required("port", &Candidate::port, kind::unsigned_int<std::uint16_t>));
Decoded<Candidate> read_candidate(const Value& value) { return kCandidateRecord.read(value); }
Value candidate_value(const Candidate& candidate) { return kCandidateRecord.write(candidate); }

// The generation may be absent when a peer is read; validate_shared_introduction later insists on
// it for a shared introduction.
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

// The account service writes a scope as an object.
Decoded<core::sharing::SharedScope> read_service_scope(const Value& value) {
  return core::sharing::read_shared_scope(value, core::sharing::ScopeForm::ObjectOnly);
}

// The scope and the local generation are optional here because introductions for other purposes
// can do without them. Code that needs them must call validate_shared_introduction before it
// dereferences either.
constexpr auto kIntroductionRecord = json::record<Introduction>(
    exact_array(7),
    optional("shared_scope", &Introduction::shared_scope,
             kind::custom<core::sharing::SharedScope>(&read_service_scope,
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
// One kind for both the recipient of a page and the initiator of an item. It reads the shape only;
// check_binding decides whether the device is in the roster.
constexpr auto kBinding = kind::custom<Binding>(&read_binding, &binding_value);

constexpr auto kWireItemRecord = json::record<WireItem>(
    exact_array(4), required("id", &WireItem::id, kind::text), required("purpose", &WireItem::purpose, kPurpose),
    required("initiator", &WireItem::initiator, kBinding),
    required("connect_within_ms", &WireItem::connect_within_ms, kind::u64));
Value wire_item_value(const WireItem& item) { return kWireItemRecord.write(item); }

// Any version that fits in 8 bits is read; check_inbox_page then accepts version 1 alone.
constexpr auto kWirePageRecord = json::record<WirePage>(
    exact_array(5), required("version", &WirePage::version, kind::unsigned_int<std::uint8_t>),
    required("account_id", &WirePage::account_id, kind::text), required("recipient", &WirePage::recipient, kBinding),
    required("items", &WirePage::items, kind::list(kind::custom<WireItem>(&read_wire_item, &wire_item_value))),
    optional("next", &WirePage::next, kind::text));

// Declared ahead of its body because the page record needs the function's address.
Value introduction_value(const Introduction& introduction);
constexpr auto kPageRecord = json::record<Page>(
    exact_array(2),
    required("items", &Page::items, kind::list(kind::custom<Introduction>(&read_introduction, &introduction_value))),
    optional("next", &Page::next, kind::text));

}  // namespace

// Parses the text again, so it also works for a candidate that was not built by the reader. Port 0
// cannot be connected to and is refused for both families.
bool usable_candidate(const Candidate& candidate) {
  const auto address = address_of(candidate.ip);
  if (!address || candidate.port == 0) return false;
  const std::uint8_t* b = address->bytes;
  if (address->family == AF_INET) {
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    // Refuses the all-zero address and multicast, whose first byte runs from 224 to 239.
    return !unspecified && !(b[0] >= 224 && b[0] <= 239);
  }
  static constexpr std::uint8_t kZero[16] = {};
  // The same two rules for IPv6: all 16 bytes zero, or a first byte of 0xff, which marks
  // multicast.
  return std::memcmp(b, kZero, 16) != 0 && b[0] != 0xff;
}

namespace {
Value introduction_value(const Introduction& introduction) { return kIntroductionRecord.write(introduction); }
}  // namespace

Decoded<Introduction> read_introduction(const Value& value) { return kIntroductionRecord.read(value); }
Decoded<Lease> read_lease(const Value& value) { return kLeaseRecord.read(value); }

// Splits a flat object into the token and the lease around it. The remaining members form one
// object that read_lease reads, so a missing or repeated token fails the grant even when the lease
// is complete.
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

// Works like read_lease_grant, with the scope in place of the token. The lease's own purpose is
// not compared with the scope here.
Decoded<SharedLease> read_shared_lease(const Value& value) {
  SharedLease out;
  const auto take_scope = [&](const Value& scope) {
    auto read = read_service_scope(scope);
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

// Writes the address in the normal spelling of inet_ntop, so "FE80:0:0:0:0:0:0:1" becomes
// "fe80::1". A text that does not parse is written unchanged instead of failing.
Value candidate_json(const Candidate& candidate) {
  Value out = Value::object();
  std::string text = candidate.ip;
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

// Tests the form of the binding before the roster, so malformed input gives Protocol or Identity
// even when there is no snapshot. Only a roster match succeeds.
Outcome check_binding(const AccountTrustSnapshot* snapshot, const Binding& binding) {
  if (!account::is_uuid_text(binding.device_id)) return refuse(FailureKind::Protocol);
  if (!account::is_endpoint_key_text(binding.endpoint_id)) return refuse(FailureKind::Identity);
  // The limit itself is already out of range.
  if (binding.revocation_generation >= kCheckedGenerationLimit) return refuse(FailureKind::Protocol);
  if (snapshot == nullptr || snapshot->devices.empty()) return refuse(FailureKind::Authorization);
  for (const auto& device : snapshot->devices) {
    const auto& bound = device.binding;
    // All three values must match one entry that is not revoked. If the roster holds generation 4,
    // a binding with 3 is refused, and so is one with 5.
    if (!device.revoked && bound.device_id == binding.device_id && bound.endpoint_id == binding.endpoint_id &&
        bound.generation == binding.revocation_generation) {
      return {};
    }
  }
  return refuse(FailureKind::Authorization);
}

// Checks that a shared introduction is complete and that its scope joins exactly this device and
// the given peer. Every failure is Identity. Once it passes, the scope and both generations are
// present and may be dereferenced.
Outcome validate_shared_introduction(const PeerScope& own, const Introduction& introduction) {
  const auto checked = [](const std::optional<std::uint64_t>& generation) {
    return generation && *generation < kCheckedGenerationLimit;
  };
  const Peer& peer = introduction.peer;
  const auto& scope = introduction.shared_scope;
  // The presence of the scope is tested first because the tests after it dereference it. The
  // connect time must lie between 1 and kMaxConnectWithinMs, both included, which keeps later
  // deadline sums small.
  if (!scope || !core::domain::validate_share_descriptor(*scope) || introduction.purpose != Purpose::SharedSync ||
      introduction.account_id != own.account_id || introduction.connect_within_ms < 1 ||
      introduction.connect_within_ms > kMaxConnectWithinMs || !checked(introduction.local_revocation_generation) ||
      !checked(peer.revocation_generation)) {
    return refuse(FailureKind::Identity);
  }
  // The owner account decides which side this device must be on. If it is our own, we must be the
  // owner device and the peer the recipient; otherwise the roles swap and the recipient account
  // must also be ours. Device and endpoint have to match together on both sides.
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

std::string_view purpose_name(Purpose purpose) { return kPurposeNames[static_cast<std::size_t>(purpose)]; }

// ---- The introduction inboxes ---------------------------------------------------

namespace {

constexpr std::size_t kUuidTextBytes = 36;
constexpr const char* kInboxPageLimit = "8";

// 501 is left out on purpose: fetch_inbox_page reads it as an inbox the service does not have, not
// as a passing fault.
bool is_inbox_status_unavailable(long status) { return status == 429 || status == 500 || (status >= 502 && status <= 599); }

// After the request's cursor, when there is one: byte by byte over the
// first 36 bytes, then by length.
bool after_cursor(std::string_view id, const std::optional<std::string>& cursor) {
  if (!cursor) return true;
  const std::string_view head = id.substr(0, kUuidTextBytes);
  const std::string_view bound = std::string_view(*cursor).substr(0, kUuidTextBytes);
  // An id equal to the cursor has the same head and the same length, so it does not count as after
  // it. That keeps the last entry of one page from being accepted again on the next.
  if (head != bound) return head > bound;
  return id.size() > cursor->size();
}

// The next cursor of a page whose ids are `ids`.
Outcome check_page_next(const std::optional<std::string>& next, const std::optional<std::string>& cursor,
                        const std::vector<std::string_view>& ids) {
  if (!next) return {};
  // The next cursor must lie beyond the current one, otherwise a caller following it could circle
  // over the same pages.
  if (!account::is_uuid_text(*next) || !after_cursor(*next, cursor)) return refuse(FailureKind::Protocol);
  for (const std::string_view id : ids) {
    // Equal is allowed, so next may be the greatest id on the page. With ids A and C, C or
    // anything later passes, while B would deliver C twice and is refused.
    if (*next < id) return refuse(FailureKind::Protocol);
  }
  return {};
}

using Fetched = core::Expected<std::optional<Value>, FailureKind>;

}  // namespace

asio::awaitable<InboxAnswer> fetch_inbox_page(account::AccountClient client, std::string path,
                                              std::optional<std::string> cursor) {
  // The cursor goes into the query string unescaped, so it is checked before anything is sent.
  if (cursor && !account::is_uuid_text(*cursor)) co_return refuse(FailureKind::Protocol);
  std::string target = path + "?limit=" + kInboxPageLimit;
  if (cursor) target += "&after=" + *cursor;  // a UUID text needs no escaping
  auto answer = co_await account::send_plain_get(client, std::move(target));
  if (!answer) co_return refuse(answer.error());
  const long status = answer->status;
  // The service no longer accepts the session, so it is cleared before the failure is returned.
  if (status == 401 || status == 403) {
    account::clear_session(client);
    co_return refuse(FailureKind::Authorization);
  }
  // These statuses mean that the service has no such inbox. This is a success without a value,
  // which callers must tell apart from a page with no items.
  if (status == 404 || status == 405 || status == 501) co_return std::optional<Value>();
  if (is_inbox_status_unavailable(status)) co_return refuse(FailureKind::AccountUnavailable);
  // A body over the limit will not shrink on another try, so it counts as Protocol. A body that
  // broke off counts as AccountUnavailable, like the busy statuses above.
  if (status != 200 || answer->end == http::BodyEnd::OverLimit) co_return refuse(FailureKind::Protocol);
  if (answer->end == http::BodyEnd::Failed) co_return refuse(FailureKind::AccountUnavailable);
  auto parsed = json::parse(answer->body);
  if (!parsed) co_return refuse(FailureKind::Protocol);
  co_return std::optional<Value>(std::move(*parsed));
}

// Checks the page header first, then each item in order, and the next cursor last. Any bad item
// refuses the whole page; an expired item is the one kind that is merely left out.
core::Expected<InboxBatch, FailureKind> check_inbox_page(const account::AccountClient& client,
                                                         const AccountTrustSnapshot& snapshot, const WirePage& page,
                                                         const std::optional<std::string>& cursor,
                                                         std::int64_t started_ms, std::int64_t now_ms) {
  const Binding& recipient = page.recipient;
  if (page.version != 1 || page.account_id != client.account_id || recipient.device_id != client.device_id ||
      recipient.endpoint_id != client.endpoint_id || page.items.size() > kMaxPageItems) {
    return refuse(FailureKind::Protocol);
  }
  // The header test compared ids only; this one also requires the generation the service holds for
  // this device to equal the one in the snapshot.
  if (Outcome bound = check_binding(&snapshot, recipient); !bound) return refuse(bound.error());
  InboxBatch batch;
  // Views of the page's own ids, which outlive the check.
  std::vector<std::string_view> ids;
  ids.reserve(page.items.size());
  const std::string service = client.url_text();
  for (const WireItem& item : page.items) {
    const Binding& initiator = item.initiator;
    // Shared introductions do not belong in this inbox, so only two purposes pass. A repeated id,
    // one not after the cursor, or an initiator that shares this device's id or endpoint is
    // refused. The range test on the connect time must come before the cast and sum below.
    if (!account::is_uuid_text(item.id) || (item.purpose != Purpose::Sync && item.purpose != Purpose::DesktopAi) ||
        std::find(ids.begin(), ids.end(), item.id) != ids.end() || !after_cursor(item.id, cursor) ||
        initiator.device_id == client.device_id || initiator.endpoint_id == client.endpoint_id ||
        item.connect_within_ms < 1 || item.connect_within_ms > kMaxConnectWithinMs) {
      return refuse(FailureKind::Protocol);
    }
    if (Outcome bound = check_binding(&snapshot, initiator); !bound) return refuse(bound.error());
    // Recorded before the expiry test, so an expired item still counts for duplicates and for the
    // next cursor.
    ids.push_back(item.id);
    const std::int64_t deadline = started_ms + static_cast<std::int64_t>(item.connect_within_ms);
    // An item started at 10000 with 5000 ms has the deadline 15000. It is kept while now is 14999
    // and dropped at 15000.
    if (deadline <= now_ms) continue;
    InboxItem taken;
    taken.id = item.id;
    taken.peer = initiator;
    taken.local = recipient;
    taken.account_id = page.account_id;
    taken.service = service;
    taken.deadline_ms = deadline;
    taken.purpose = item.purpose;
    batch.items.push_back(std::move(taken));
  }
  if (Outcome next = check_page_next(page.next, cursor, ids); !next) return refuse(next.error());
  // Kept even when every item had expired, so an empty batch can still lead to a further page.
  batch.next = page.next;
  return batch;
}

core::Expected<InboxBatch, FailureKind> check_shared_inbox_page(const account::AccountClient& client,
                                                                const AccountTrustSnapshot& snapshot,
                                                                const Page& page,
                                                                const std::optional<std::string>& cursor,
                                                                std::int64_t started_ms) {
  if (page.items.size() > kMaxPageItems) return refuse(FailureKind::Protocol);
  // This kind of page names no recipient, so the device's own generation comes from its entry in
  // the snapshot. A revoked or absent entry stops the check before any item is looked at.
  const auto own_entry = std::find_if(snapshot.devices.begin(), snapshot.devices.end(), [&](const auto& device) {
    return !device.revoked && device.binding.device_id == client.device_id &&
           device.binding.endpoint_id == client.endpoint_id;
  });
  if (own_entry == snapshot.devices.end()) return refuse(FailureKind::Authorization);
  const std::uint64_t own_generation = own_entry->binding.generation;
  const PeerScope own{client.account_id, client.device_id, client.endpoint_id};
  InboxBatch batch;
  std::vector<std::string_view> ids;
  ids.reserve(page.items.size());
  const std::string service = client.url_text();
  for (const Introduction& introduction : page.items) {
    // Must come before the dereference of the scope below, which relies on it being present.
    if (Outcome valid = validate_shared_introduction(own, introduction); !valid) return refuse(valid.error());
    if (!account::is_uuid_text(introduction.id)) return refuse(FailureKind::Protocol);
    const auto& scope = *introduction.shared_scope;
    // Only a share this account owns is answered from the inbox.
    if (!account::is_endpoint_key_text(introduction.peer.endpoint_id) || scope.owner_account != client.account_id ||
        introduction.local_revocation_generation != own_generation || std::find(ids.begin(), ids.end(), introduction.id) != ids.end() ||
        !after_cursor(introduction.id, cursor)) {
      return refuse(FailureKind::Identity);
    }
    InboxItem item;
    item.id = introduction.id;
    item.peer = {introduction.peer.device_id, introduction.peer.endpoint_id,
                 introduction.peer.revocation_generation.value_or(0)};
    item.local = {client.device_id, client.endpoint_id, own_generation};
    item.account_id = client.account_id;
    item.service = service;
    item.shared_scope = introduction.shared_scope;
    // The cast and the sum rely on the range checked during validation. No item is skipped for its
    // age here, as this function takes no current time; a user of the batch has to look at the
    // deadline.
    item.deadline_ms = started_ms + static_cast<std::int64_t>(introduction.connect_within_ms);
    item.purpose = Purpose::SharedSync;
    if (Outcome valid = account::check_item(client, item); !valid) return refuse(valid.error());
    ids.push_back(introduction.id);
    batch.items.push_back(std::move(item));
  }
  if (Outcome next = check_page_next(page.next, cursor, ids); !next) return refuse(next.error());
  batch.next = page.next;
  return batch;
}

asio::awaitable<InboxFetch> fetch_introduction_inbox(account::AccountClient client, std::optional<std::string> cursor) {
  // Without a trusted snapshot nothing is sent, since the answer could not be checked.
  auto snapshot = account::trusted_snapshot(client);
  if (!snapshot) co_return refuse(snapshot.error());
  // Read before the request on purpose. Taken afterwards, it would stretch each deadline by the
  // time the answer needed to arrive.
  const std::int64_t started_ms = core::platform::monotonic_ms();
  Fetched value = co_await fetch_inbox_page(client, std::string(kOwnInboxPath), cursor);
  if (!value) co_return refuse(value.error());
  if (!*value) co_return std::optional<InboxBatch>();
  auto page = read_wire_page(**value);
  if (!page) co_return refuse(FailureKind::Protocol);
  // The clock is read a second time here, so items that ran out while the request was under way
  // are dropped.
  auto batch = check_inbox_page(client, *snapshot, *page, cursor, started_ms, core::platform::monotonic_ms());
  if (!batch) co_return refuse(batch.error());
  co_return std::optional<InboxBatch>(std::move(*batch));
}

// Follows the same steps as fetch_introduction_inbox on the shared path, but decodes a Page of
// full introductions and passes only the start time to its check.
asio::awaitable<InboxFetch> fetch_shared_introduction_inbox(account::AccountClient client,
                                                            std::optional<std::string> cursor) {
  auto snapshot = account::trusted_snapshot(client);
  if (!snapshot) co_return refuse(snapshot.error());
  const std::int64_t started_ms = core::platform::monotonic_ms();
  Fetched value = co_await fetch_inbox_page(client, std::string(kSharedInboxPath), cursor);
  if (!value) co_return refuse(value.error());
  if (!*value) co_return std::optional<InboxBatch>();
  auto page = read_page(**value);
  if (!page) co_return refuse(FailureKind::Protocol);
  auto batch = check_shared_inbox_page(client, *snapshot, *page, cursor, started_ms);
  if (!batch) co_return refuse(batch.error());
  co_return std::optional<InboxBatch>(std::move(*batch));
}

}  // namespace quadrel::account_rendezvous
