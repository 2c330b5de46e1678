// What the cloud runs remember between runs, in memory only: per peer and
// integration how long to wait after a failure, per integration how long
// the other side asked everybody to wait, per peer which integration comes
// next, and the tables the runs keep (listing states, item ids, cached
// access tokens, garbage waits...). Every table is an ordered map whose
// entries are pruned so that they never outlive the links, integrations
// and peers they describe. Guarded by the client's cloud state lock: every
// operation here runs inside one short section of it and never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "account_trust/account_device.h"
#include "account_trust/peer_scope.h"
#include "cloud_failure.h"
#include "cloud_provider/provider.h"
#include "cloud_sync/cloud_links.h"
#include "cloud_sync/credential.h"
#include "json/value.h"
#include "text/secure.h"

namespace quadrel::cloud_transfer {

using core::account_trust::PeerScope;
using core::cloud_sync::CloudIntegration;
using core::cloud_sync::CloudLinkView;

// An instant of the monotonic clock in nanoseconds (core::platform::
// monotonic_ns); an instant equal to the current one counts as reached.
using Instant = std::int64_t;
inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The result of a run and of each of its steps: done, or the first failure.
struct Done {
  bool changed = false;
  bool more = false;
  bool operator==(const Done&) const = default;
};
using TransferOutcome = std::variant<Done, cloud::TransferFailure>;

// Integration ids are the integrations' lower-case hyphenated texts: their
// byte order is that of the 16 bytes.
using IntegrationId = std::string;

struct PairKey {
  std::string device_id;
  IntegrationId integration_id;
  auto operator<=>(const PairKey&) const = default;
};

// How long a pair waits after its runs: the instant before which the next
// run should not start (none until a run recorded an outcome) and the
// consecutive failures, never above 6.
struct Backoff {
  std::optional<Instant> not_before;
  std::uint32_t failures = 0;
};
inline constexpr std::uint32_t kMaxCountedFailures = 6;

struct PeerSync {
  std::optional<Instant> first_seen;
  std::optional<Instant> last_direct_sync;
  std::optional<Instant> not_before;
  std::uint64_t cursor = 0;  // the sync choice's next start
  std::uint32_t count = 0;
  bool waiting = false;
};

struct ListingKey {
  std::string device_id;
  std::string name_space;
  IntegrationId integration_id;
  bool incoming = false;
  auto operator<=>(const ListingKey&) const = default;
};
struct ListingState {
  std::vector<cloud_provider::StoredObject> queued;
  std::optional<std::string> next_page;  // the provider's cursor text
  Instant last_used = 0;
};

struct ItemKey {
  std::string device_id;
  IntegrationId integration_id;
  std::string object_id;
  auto operator<=>(const ItemKey&) const = default;
};
struct ItemId {
  std::string item_id;  // the provider's id of the stored object
  Instant learnt = 0;
  Instant last_used = 0;
};

// A cached provider access token of one integration; wiped on release.
struct AccessToken {
  std::string grant_id;
  std::string registration_id;
  std::uint64_t credential_version = 0;
  core::cloud_sync::CloudProvider provider = core::cloud_sync::CloudProvider::GoogleDrive;
  core::text::SecureString token;
  Instant expires = 0;
};

inline constexpr std::size_t kMaxListingStates = 256;
inline constexpr std::size_t kMaxItemIds = 256;
inline constexpr std::size_t kMaxAccessTokens = 128;

struct CloudTransferState {
  std::map<std::string, core::json::Value> transfer_status;
  std::map<std::string, PeerSync> sync_peers;
  std::map<ListingKey, ListingState> listing_states;
  std::map<IntegrationId, AccessToken> access_tokens;
  std::map<PairKey, Backoff> sync_backoff;
  std::map<IntegrationId, Instant> retry_not_before;
  std::map<PairKey, std::optional<std::uint64_t>> garbage_positions;
  std::map<PairKey, Instant> garbage_waits;
  std::map<PairKey, std::string> garbage_phases;
  std::map<ItemKey, ItemId> item_ids;
  std::map<std::string, Instant> next_maintenance;
  std::map<PairKey, Backoff> maintenance_backoff;
  std::map<std::string, std::uint64_t> maintenance_cursors;
  std::map<PairKey, std::optional<std::uint64_t>> receipt_positions;
  // The periodic cloud check's.
  std::uint64_t check_cursor = 0;
  std::optional<Instant> check_not_before;
};

// The state with its lock, as the client holds it.
struct GuardedTransferState {
  std::mutex lock;
  CloudTransferState state;
};

// Bounded insertions: a new key at the limit first drops the least
// recently used entry (ties: the smaller key); an existing key is updated
// and drops nothing. The entry's last use is `now`.
void put_listing_state(CloudTransferState& state, ListingKey key, ListingState value, Instant now);
void put_item_id(CloudTransferState& state, ItemKey key, ItemId value, Instant now);
// Drops the expired tokens first; then, still full, a new integration
// drops the entry with the smallest id.
void put_access_token(CloudTransferState& state, IntegrationId id, AccessToken token, Instant now);

// The integrations of the active links whose integration is enabled, equal
// ones (all four fields) once, in order of first appearance.
std::vector<CloudIntegration> candidate_integrations(std::span<const CloudLinkView> links);

// By links: the peer's listing states stay only for an active link of an
// enabled integration with that id, under the namespace the link lists
// (receipts of an outgoing link, data of an incoming one).
void prune_listings_by_links(CloudTransferState& state, std::string_view device_id,
                             std::span<const CloudLinkView> links);
// By candidates, on the sync path's tables (`sync_backoff`, `garbage_positions`,
// `item_ids`, `garbage_waits`, `garbage_phases`): the peer's entries of an
// integration that is no candidate go.
void prune_sync_by_candidates(CloudTransferState& state, std::string_view device_id,
                              std::span<const CloudIntegration> candidates);
// By peers: entries of peers that are no candidate peer go, from every table
// keyed by a peer but `transfer_status` and `access_tokens`.
void prune_by_peers(CloudTransferState& state, std::span<const PeerScope> peers);
// Forgetting an integration: every entry of it goes, whatever its peer.
void forget_integration(CloudTransferState& state, std::string_view integration_id);
// Expiry of the integration-wide waits: the ones reached by `now` go.
void prune_retry_not_before(CloudTransferState& state, Instant now);
// Expiry of the token cache: the tokens expired by `now` go.
void prune_access_tokens(CloudTransferState& state, Instant now);

// The sync path's choice for the peer among `candidates` at `now`: the
// reached integration-wide waits dropped first; then round the list once
// from the peer's cursor modulo its length, passing over an integration
// held back by its retry-not-before or the pair's sync back-off; the first
// other one is chosen and the cursor set past it. None when all wait (the
// cursor kept) or the list is empty (nothing else touched).
std::optional<CloudIntegration> choose_integration(CloudTransferState& state, std::string_view device_id,
                                                   std::span<const CloudIntegration> candidates, Instant now);

// The integration-wide wait a failure asks for, after the pair's
// `failures`-th consecutive failure: a provider's retry-after (kinds 4 and
// 13, honoured up to one day) or the account service's (kind 16): the
// later of the stored instant and now + max(min(max(back-off, R), 3600 s),
// W). Other failures record nothing.
void note_retry_not_before(CloudTransferState& state, std::string_view integration_id,
                           const cloud::TransferFailure& failure, std::uint32_t failures, Instant now);

// min(5 x 2^min(n, 6), 300) seconds: the back-off after the n-th
// consecutive failure.
std::int64_t backoff_seconds(std::uint32_t failures);

struct CandidatePeer {
  PeerScope scope;
  bool online = false;
  bool operator==(const CandidatePeer&) const = default;
};
// The account's devices that cloud work may serve, in the list's order: not
// revoked, not online with sync switched off, and among the allowed peers
// (all three texts of the scope equal).
std::vector<CandidatePeer> cloud_candidates(std::string_view account_id,
                                            std::span<const core::account_trust::AccountDevice> devices,
                                            std::span<const PeerScope> allowed);

}  // namespace quadrel::cloud_transfer

namespace quadrel::cloud_maintenance {

// The maintenance path's choice for the peer: the candidates from the
// links; `maintenance_backoff` and `receipt_positions` pruned by them,
// `listing_states` by the links; none without a candidate; else the sync choice's walk
// from the peer's `maintenance_cursors` entry, with `maintenance_backoff`.
std::optional<cloud_transfer::CloudIntegration> choose_integration(cloud_transfer::CloudTransferState& state,
                                                                   std::string_view device_id,
                                                                   std::span<const cloud_transfer::CloudLinkView> links,
                                                                   cloud_transfer::Instant now);

}  // namespace quadrel::cloud_maintenance
