/*
 * Keeps the in-memory tables of the cloud runs within bounds and picks which integration a peer is
 * served by next. Insertions evict at a fixed limit, while the prune functions remove entries
 * whose link, candidate, peer or integration is gone. The sync and maintenance choices go through
 * the same round-robin walk, each with its own cursor and back-off table, but both obey the
 * integration-wide waits that note_retry_not_before records. Nothing here takes a lock, so callers
 * must hold the one guarding the state.
 */
#include "cloud_transfer/transfer_state.h"

#include <algorithm>

namespace quadrel::cloud_transfer {
namespace {

constexpr std::int64_t kMaxWaitSeconds = 3600;
constexpr std::int64_t kMaxProviderWaitSeconds = 86400;

// Drops the entry used least recently, the smaller key on a tie (the walk
// goes in key order and keeps the first of equal uses).
template <class Map>
void drop_least_recently_used(Map& map) {
  // On an empty map this is end(), so the loop is skipped and nothing is erased.
  auto oldest = map.begin();
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->second.last_used < oldest->second.last_used) oldest = it;
  }
  if (oldest != map.end()) map.erase(oldest);
}

template <class Map, class Key, class Value>
void put_bounded(Map& map, std::size_t limit, Key key, Value value, Instant now) {
  // Overwrites whatever last use the caller filled in; other fields, such as an item id's
  // `learnt`, are stored as given.
  value.last_used = now;
  // The lookup must come before the limit check: at the limit, evicting first could remove the
  // very entry being replaced.
  if (auto found = map.find(key); found != map.end()) {
    found->second = std::move(value);
    return;
  }
  if (map.size() >= limit) drop_least_recently_used(map);
  map.emplace(std::move(key), std::move(value));
}

template <class Map, class Keep>
void erase_unless(Map& map, Keep keep) {
  std::erase_if(map, [&](const auto& entry) { return !keep(entry.first); });
}

// Compares ids alone, unlike candidate_integrations, which tells entries apart by the whole value.
bool names_candidate(std::span<const CloudIntegration> candidates, std::string_view id) {
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const CloudIntegration& candidate) { return candidate.id == id; });
}

// Prunes one table keyed by peer and integration first by the candidates.
template <class Map>
void prune_pairs(Map& map, std::string_view device_id, std::span<const CloudIntegration> candidates) {
  // Keys of other peers are kept untouched. With no candidates, all of this peer's entries go.
  erase_unless(map, [&](const auto& key) {
    return key.device_id != device_id || names_candidate(candidates, key.integration_id);
  });
}

// The peer and the integration a table's key names.
std::string_view device_of(const std::string& device_id) { return device_id; }
// For a plain string key the non-template overload wins, so this one serves the structured keys.
// The view points into the key and is valid only while the key lives.
template <class Key>
std::string_view device_of(const Key& key) {
  return key.device_id;
}
// IntegrationId is just std::string, so the compiler cannot tell a table keyed by integration from
// one keyed by peer. device_of reads a string key as a peer, this function as an integration;
// prune_peers and forget_in must therefore be given only tables whose string keys mean the right
// thing.
std::string_view integration_of(const IntegrationId& id) { return id; }
template <class Key>
std::string_view integration_of(const Key& key) {
  return key.integration_id;
}

template <class Map>
void prune_peers(Map& map, std::span<const PeerScope> peers) {
  // Only the device id is compared, not the rest of the scope. An empty peer list empties the
  // table.
  erase_unless(map, [&](const auto& key) {
    return std::any_of(peers.begin(), peers.end(),
                       [&](const PeerScope& peer) { return peer.device_id == device_of(key); });
  });
}

template <class Map>
void forget_in(Map& map, std::string_view integration_id) {
  erase_unless(map, [&](const auto& key) { return integration_of(key) != integration_id; });
}

// Once round the candidates from `cursor` modulo their number: the first
// not held back by the integration-wide wait or the pair's back-off.
std::optional<CloudIntegration> walk_candidates(const CloudTransferState& state,
                                                const std::map<PairKey, Backoff>& backoff, std::string_view device_id,
                                                std::span<const CloudIntegration> candidates, std::uint64_t& cursor,
                                                Instant now) {
  const std::size_t n = candidates.size();
  // `candidates` must not be empty, or this divides by zero; both callers return early in that
  // case. The modulo also absorbs a list that shrank since the last call: cursor 5 with 3
  // candidates starts at 2 and visits 2, 0, 1.
  const std::size_t start = static_cast<std::size_t>(cursor % n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    const CloudIntegration& candidate = candidates[i];
    if (auto wait = state.retry_not_before.find(candidate.id);
        wait != state.retry_not_before.end() && now < wait->second) {
      continue;
    }
    // A back-off entry without `not_before` holds nothing back.
    if (auto held = backoff.find(PairKey{std::string(device_id), candidate.id});
        held != backoff.end() && held->second.not_before && now < *held->second.not_before) {
      continue;
    }
    // May equal n after the last candidate; the next call's modulo turns that into 0.
    cursor = i + 1;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace

void put_listing_state(CloudTransferState& state, ListingKey key, ListingState value, Instant now) {
  put_bounded(state.listing_states, kMaxListingStates, std::move(key), std::move(value), now);
}

void put_item_id(CloudTransferState& state, ItemKey key, ItemId value, Instant now) {
  put_bounded(state.item_ids, kMaxItemIds, std::move(key), std::move(value), now);
}

void put_access_token(CloudTransferState& state, IntegrationId id, AccessToken token, Instant now) {
  // What has run out leaves first, whether or not room is needed: no
  // token is kept past its use.
  prune_access_tokens(state, now);
  auto& tokens = state.access_tokens;
  // Asked after the pruning, so an expired token under the same id no longer counts as present.
  if (!tokens.contains(id) && tokens.size() >= kMaxAccessTokens) tokens.erase(tokens.begin());
  tokens.insert_or_assign(std::move(id), std::move(token));
}

std::vector<CloudIntegration> candidate_integrations(std::span<const CloudLinkView> links) {
  std::vector<CloudIntegration> out;
  for (const CloudLinkView& link : links) {
    if (!link.active || !link.integration.enabled) continue;
    // Order matters, because the cursors are positions in this list.
    if (std::find(out.begin(), out.end(), link.integration) == out.end()) out.push_back(link.integration);
  }
  return out;
}

void prune_listings_by_links(CloudTransferState& state, std::string_view device_id,
                             std::span<const CloudLinkView> links) {
  // The links are taken to be this peer's own. The key's `incoming` flag is not compared;
  // direction counts only through the namespace.
  erase_unless(state.listing_states, [&](const ListingKey& key) {
    if (key.device_id != device_id) return true;
    return std::any_of(links.begin(), links.end(), [&](const CloudLinkView& link) {
      return link.active && link.integration.enabled && link.integration.id == key.integration_id &&
             core::cloud_sync::listed_namespace(link) == key.name_space;
    });
  });
}

// Listing states are left out because their keys also carry a namespace, which candidates cannot
// vouch for; prune_listings_by_links handles them.
void prune_sync_by_candidates(CloudTransferState& state, std::string_view device_id,
                              std::span<const CloudIntegration> candidates) {
  prune_pairs(state.sync_backoff, device_id, candidates);
  prune_pairs(state.garbage_positions, device_id, candidates);
  prune_pairs(state.item_ids, device_id, candidates);
  prune_pairs(state.garbage_waits, device_id, candidates);
  prune_pairs(state.garbage_phases, device_id, candidates);
}

// A new table keyed by peer has to be added here, or its entries outlive the peer.
// `retry_not_before` is keyed by integration alone and is left to expiry and forget_integration.
void prune_by_peers(CloudTransferState& state, std::span<const PeerScope> peers) {
  prune_peers(state.sync_peers, peers);
  prune_peers(state.listing_states, peers);
  prune_peers(state.sync_backoff, peers);
  prune_peers(state.garbage_positions, peers);
  prune_peers(state.item_ids, peers);
  prune_peers(state.garbage_waits, peers);
  prune_peers(state.garbage_phases, peers);
  prune_peers(state.next_maintenance, peers);
  prune_peers(state.maintenance_backoff, peers);
  prune_peers(state.maintenance_cursors, peers);
  prune_peers(state.receipt_positions, peers);
}

// The cursors stay: they hold positions rather than ids, and the walk reduces them to the current
// list length.
void forget_integration(CloudTransferState& state, std::string_view integration_id) {
  forget_in(state.listing_states, integration_id);
  forget_in(state.access_tokens, integration_id);
  forget_in(state.sync_backoff, integration_id);
  forget_in(state.retry_not_before, integration_id);
  forget_in(state.garbage_positions, integration_id);
  forget_in(state.garbage_waits, integration_id);
  forget_in(state.garbage_phases, integration_id);
  forget_in(state.item_ids, integration_id);
  forget_in(state.maintenance_backoff, integration_id);
  forget_in(state.receipt_positions, integration_id);
}

void prune_retry_not_before(CloudTransferState& state, Instant now) {
  // `<=` matches the walk's `now < wait`: an instant equal to now no longer holds anything back.
  std::erase_if(state.retry_not_before, [&](const auto& entry) { return entry.second <= now; });
}

void prune_access_tokens(CloudTransferState& state, Instant now) {
  std::erase_if(state.access_tokens, [&](const auto& entry) { return entry.second.expires <= now; });
}

std::optional<CloudIntegration> choose_integration(CloudTransferState& state, std::string_view device_id,
                                                   std::span<const CloudIntegration> candidates, Instant now) {
  prune_retry_not_before(state, now);
  if (candidates.empty()) return std::nullopt;
  // Creates the peer's entry, with cursor 0, on first use; coming after the empty check, it adds
  // none for a peer without candidates.
  PeerSync& peer = state.sync_peers[std::string(device_id)];
  return walk_candidates(state, state.sync_backoff, device_id, candidates, peer.cursor, now);
}

std::int64_t backoff_seconds(std::uint32_t failures) {
  // Capped before the shift, which would be undefined for a large count. 0 failures give 5 s, 3
  // give 40 s, and 6 give 320 s, cut to 300.
  const std::uint32_t n = std::min(failures, kMaxCountedFailures);
  return std::min<std::int64_t>(std::int64_t{5} << n, 300);
}

void note_retry_not_before(CloudTransferState& state, std::string_view integration_id,
                           const cloud::TransferFailure& failure, std::uint32_t failures, Instant now) {
  std::int64_t asked = 0;  // R: what the other side asked for
  std::int64_t held = 0;   // W: what is honoured beyond the usual cap
  if (failure.kind == cloud::kind::kProviderRetry || failure.kind == cloud::kind::kDriveBusy) {
    // Without a stated time there is nothing to impose on every peer, so no wait is stored.
    if (!failure.retry_after_s) return;
    asked = *failure.retry_after_s;
    held = std::min<std::int64_t>(asked, kMaxProviderWaitSeconds);
  } else if (failure.kind == cloud::kind::kAccountCloud &&
             failure.account.kind == cloud::AccountCloudKind::RetryAfter) {
    asked = failure.account.retry_after_s;
    held = asked;
  } else {
    return;
  }
  // The hour caps the back-off and the request together, then `held` can lift the result again. A
  // provider asking 7200 s after 1 failure gives 3600 here but waits 7200; asking 200000 waits
  // 86400. Asking 30 s after 4 failures waits the 80 s back-off.
  const std::int64_t capped = std::min(std::max(backoff_seconds(failures), asked), kMaxWaitSeconds);
  const Instant until = now + std::max(capped, held) * kNanosPerSecond;
  auto [entry, inserted] = state.retry_not_before.try_emplace(std::string(integration_id), until);
  // A later, shorter request never shortens a wait already stored.
  if (!inserted) entry->second = std::max(entry->second, until);
}

std::vector<CandidatePeer> cloud_candidates(std::string_view account_id,
                                            std::span<const core::account_trust::AccountDevice> devices,
                                            std::span<const PeerScope> allowed) {
  std::vector<CandidatePeer> out;
  for (const core::account_trust::AccountDevice& device : devices) {
    // The sync switch counts only while the device is online; an offline device passes whatever it
    // says.
    if (device.revoked || (device.online && !device.sync_enabled)) continue;
    PeerScope scope{std::string(account_id), device.id, device.endpoint_id};
    // Built with the given account and the device's current endpoint, so an allowed peer with the
    // same device id but another endpoint does not match.
    if (std::find(allowed.begin(), allowed.end(), scope) == allowed.end()) continue;
    out.push_back({std::move(scope), device.online});
  }
  return out;
}

}  // namespace quadrel::cloud_transfer

namespace quadrel::cloud_maintenance {

std::optional<cloud_transfer::CloudIntegration> choose_integration(cloud_transfer::CloudTransferState& state,
                                                                   std::string_view device_id,
                                                                   std::span<const cloud_transfer::CloudLinkView> links,
                                                                   cloud_transfer::Instant now) {
  const std::vector<cloud_transfer::CloudIntegration> candidates = cloud_transfer::candidate_integrations(links);
  // Unlike the sync choice, this one prunes its own pair tables, and does so before the empty
  // check so that a peer left without candidates loses its stale entries too.
  cloud_transfer::prune_pairs(state.maintenance_backoff, device_id, candidates);
  cloud_transfer::prune_pairs(state.receipt_positions, device_id, candidates);
  cloud_transfer::prune_listings_by_links(state, device_id, links);
  if (candidates.empty()) return std::nullopt;
  // The reference stays valid through the next call, which erases only from another map.
  std::uint64_t& cursor = state.maintenance_cursors[std::string(device_id)];
  cloud_transfer::prune_retry_not_before(state, now);
  return cloud_transfer::walk_candidates(state, state.maintenance_backoff, device_id, candidates, cursor, now);
}

}  // namespace quadrel::cloud_maintenance
