// The records in which the account service tells a device about the
// devices it may meet: introductions with their peers and addresses, the
// leases that keep a connection going, the pages of the two introduction
// inboxes with the bindings they name. The readers check forms only; the
// checks on content are the named ones below and `validate_introduction`
// of the account client.
//
// Every record reads from an object (members in any order, undeclared ones
// passed over, a declared one given twice refused, optional ones absent or
// null meaning none) or from an array of exactly its members in declared
// order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "account_trust/peer_scope.h"
#include "account_trust/trust_snapshot.h"
#include "failure.h"
#include "json/fields.h"
#include "json/value.h"
#include "sharing/shared_scope.h"
#include "text/secure.h"

namespace quadrel::account {
struct AccountClient;
}  // namespace quadrel::account

namespace quadrel::account_rendezvous {

using core::account_trust::AccountTrustSnapshot;
using core::account_trust::PeerScope;

inline constexpr std::size_t kMaxCandidates = 8;
inline constexpr std::size_t kMaxPageItems = 8;
inline constexpr std::uint64_t kMaxConnectWithinMs = 15000;
inline constexpr std::uint64_t kCheckedGenerationLimit = std::uint64_t{1} << 53;

// Why two devices meet: "enrollment", "sync", "desktop_ai", "shared_sync".
enum class Purpose : std::uint8_t { Enrollment, Sync, DesktopAi, SharedSync };

// The purpose's name on the wire.
std::string_view purpose_name(Purpose purpose);

// One direct address of a peer: an IPv4 or IPv6 address text and a port.
struct Candidate {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const Candidate&) const = default;
};
struct Peer {
  std::optional<std::uint64_t> revocation_generation;
  std::string device_id;
  std::string endpoint_id;
  std::vector<Candidate> candidates;
  bool operator==(const Peer&) const = default;
};
struct Introduction {
  std::optional<core::sharing::SharedScope> shared_scope;
  std::optional<std::uint64_t> local_revocation_generation;
  std::string id;
  std::string account_id;
  Purpose purpose = Purpose::Sync;
  std::uint64_t connect_within_ms = 0;
  Peer peer;
  bool operator==(const Introduction&) const = default;
};
struct Lease {
  bool ready = false;
  std::uint64_t valid_for_ms = 0;
  std::string account_id;
  std::string introduction_id;
  Purpose purpose = Purpose::Sync;
  std::string local_device_id;
  std::string peer_device_id;
  bool operator==(const Lease&) const = default;
};
// A lease with the token that renews it; the token is wiped when it goes.
struct LeaseGrant {
  Lease lease;
  std::string lease_token;
  LeaseGrant() = default;
  LeaseGrant(const LeaseGrant&) = default;
  LeaseGrant(LeaseGrant&&) noexcept = default;
  ~LeaseGrant() { core::wipe_text(lease_token); }
};
// The answer to a shared lease request: a lease and its scope.
struct SharedLease {
  core::sharing::SharedScope shared_scope;
  Lease lease;
};

// A device bound to its endpoint at a revocation generation.
struct Binding {
  std::string device_id;
  std::string endpoint_id;
  std::uint64_t revocation_generation = 0;
  bool operator==(const Binding&) const = default;
};
// One entry of this device's own introduction inbox.
struct WireItem {
  std::string id;
  Purpose purpose = Purpose::Sync;
  Binding initiator;
  std::uint64_t connect_within_ms = 0;
  bool operator==(const WireItem&) const = default;
};
// One page of the own inbox; "version" 0 to 255.
struct WirePage {
  std::uint8_t version = 0;
  std::string account_id;
  Binding recipient;
  std::vector<WireItem> items;
  std::optional<std::string> next;
  bool operator==(const WirePage&) const = default;
};
// One page of the shared inbox.
struct Page {
  std::vector<Introduction> items;
  std::optional<std::string> next;
  bool operator==(const Page&) const = default;
};

// One introduction an inbox announced, as the page checks hand it on: the
// other device, this device at the generation the service addressed it,
// the account and service of the session that read it, the scope of a
// shared one, and the moment (monotonic milliseconds) by which the two
// devices must have met.
struct InboxItem {
  std::string id;  // as the page wrote it, either case kept
  Binding peer;
  Binding local;
  std::string account_id;
  std::string service;
  std::optional<core::sharing::SharedScope> shared_scope;
  std::int64_t deadline_ms = 0;
  Purpose purpose = Purpose::Sync;
  bool operator==(const InboxItem&) const = default;
};

// A candidate's "ip" must be an address text, its "port" 0 to 65535.
core::json::Decoded<Introduction> read_introduction(const core::json::Value& value);
// "purpose" also as an object of that one name with the value null.
core::json::Decoded<Lease> read_lease(const core::json::Value& value);
// An object with "lease_token" exactly once, a string, beside the lease's
// members.
core::json::Decoded<LeaseGrant> read_lease_grant(const core::json::Value& value);
// An object with "shared_scope" exactly once beside the lease's members.
core::json::Decoded<SharedLease> read_shared_lease(const core::json::Value& value);
core::json::Decoded<Binding> read_binding(const core::json::Value& value);
core::json::Decoded<WireItem> read_wire_item(const core::json::Value& value);
core::json::Decoded<WirePage> read_wire_page(const core::json::Value& value);
core::json::Decoded<Page> read_page(const core::json::Value& value);

// {"ip": the address in its standard text (RFC 5952 for IPv6), "port"}
core::json::Value candidate_json(const Candidate& candidate);
// A port other than 0 and an address neither unspecified nor multicast.
bool usable_candidate(const Candidate& candidate);

// The binding against the session's trust roster (none when the session
// holds no roster), in order: the device id's form (`protocol`), the
// endpoint key (`identity`), the generation below 2^53 (`protocol`), then
// an unrevoked roster device with all three equal (`authorization`).
Outcome check_binding(const AccountTrustSnapshot* snapshot, const Binding& binding);

// A shared introduction for this device (`own`: its account, device and
// endpoint ids): a valid scope, purpose "shared_sync", this account, the
// time allowed, both generations given and below 2^53, and the scope's
// owner and recipient sides naming this device and the peer. Any failure
// is `identity`.
Outcome validate_shared_introduction(const PeerScope& own, const Introduction& introduction);

// ---- The introduction inboxes ---------------------------------------------------

inline constexpr std::string_view kOwnInboxPath = "v1/introduction-inbox";
inline constexpr std::string_view kSharedInboxPath = "v1/shared-introduction-inbox";

// One page request: the page's JSON value, none when the service does not
// offer the inbox (404, 405, 501), or the kind. A cursor must be in UUID
// form (`protocol`, nothing sent); the query is "limit=8", then
// "after=<cursor>". A 401 or 403 forgets the session's clock sample
// (`authorization`); 429, 500 and 502 to 599 are `account_unavailable`; any
// other status, a body over 65536 bytes or one that is not a JSON text is
// `protocol`.
using InboxAnswer = core::Expected<std::optional<core::json::Value>, FailureKind>;
asio::awaitable<InboxAnswer> fetch_inbox_page(account::AccountClient client, std::string path,
                                              std::optional<std::string> cursor);

// The items a page announced, in page order, and the cursor of the next page.
struct InboxBatch {
  std::vector<InboxItem> items;
  std::optional<std::string> next;
};
// None: the service does not offer the inbox.
using InboxFetch = core::Expected<std::optional<InboxBatch>, FailureKind>;

// An own inbox page against the session and its roster: version 1, this
// account and device as recipient, at most 8 items (`protocol`), the
// recipient's binding; every item with a UUID id not repeated and after the
// cursor, purpose "sync" or "desktop_ai", an initiator other than this
// device, 1 to 15000 ms allowed (`protocol`) and an initiator's binding
// that passes. An item whose deadline (the request's start plus its time)
// is not after `now_ms` is left out. The next cursor, when given, in UUID
// form, after the cursor and not before any id of the page (`protocol`).
// Any failure fails the whole page.
core::Expected<InboxBatch, FailureKind> check_inbox_page(const account::AccountClient& client,
                                                         const AccountTrustSnapshot& snapshot, const WirePage& page,
                                                         const std::optional<std::string>& cursor,
                                                         std::int64_t started_ms, std::int64_t now_ms);
// A shared inbox page: at most 8 (`protocol`); this device unrevoked in the
// roster (`authorization`); every introduction passing the shared check,
// with a UUID id (`protocol`), a peer endpoint key, a scope naming this
// account, this device's generation as the local one and an id not
// repeated and after the cursor (`identity`); each item must pass the item
// check. The next cursor as for the own inbox.
core::Expected<InboxBatch, FailureKind> check_shared_inbox_page(const account::AccountClient& client,
                                                                const AccountTrustSnapshot& snapshot,
                                                                const Page& page,
                                                                const std::optional<std::string>& cursor,
                                                                std::int64_t started_ms);
// One page of either inbox: the session's roster taken (its kind), the
// request's start noted, the page fetched, read and checked.
asio::awaitable<InboxFetch> fetch_introduction_inbox(account::AccountClient client, std::optional<std::string> cursor);
asio::awaitable<InboxFetch> fetch_shared_introduction_inbox(account::AccountClient client,
                                                            std::optional<std::string> cursor);

}  // namespace quadrel::account_rendezvous
