/*
 * Tells whether a peer may be skipped because it synced cleanly a short while ago under the same
 * two tokens. The caller takes a key from sync_key when a sync starts and passes it to
 * record_synced at its clean end, so a reset in between shows as a different generation. is_idle
 * builds a fresh key and compares it with the recorded one, but an unsettled mark overrides the
 * entry.
 */
#include "client_idle.h"

#include <algorithm>
#include <limits>

namespace quadrel::client_idle {

bool is_valid_token(std::string_view token) {
  return token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<SyncKey> sync_key(const IdleTracker& store, const std::optional<LocalToken>& local,
                                const std::optional<std::string>& peer_token) {
  if (!local || !peer_token || !is_valid_token(local->token) || !is_valid_token(*peer_token)) return std::nullopt;
  return SyncKey{local->token, *peer_token, store.generation};
}

void record_synced(IdleTracker& store, const std::string& peer_key, const std::optional<SyncKey>& key,
                   std::int64_t now_ms) {
  if (!key || key->generation != store.generation) return;
  store.entries[peer_key] = IdleEntry{*key, now_ms};
}

void mark_unsettled(IdleTracker& store, const std::string& peer_key) { store.unsettled.insert(peer_key); }

void clear_unsettled(IdleTracker& store, const std::string& peer_key) { store.unsettled.erase(peer_key); }

bool is_idle(const IdleTracker& store, const std::string& peer_key, const std::optional<LocalToken>& local,
             const std::optional<std::string>& peer_token, std::int64_t now_ms) {
  if (store.unsettled.contains(peer_key)) return false;
  if (!local || local->pending) return false;
  const auto key = sync_key(store, local, peer_token);
  if (!key) return false;
  const auto found = store.entries.find(peer_key);
  if (found == store.entries.end()) return false;
  const IdleEntry& entry = found->second;
  // The comparison covers both tokens and the generation, so a change in one of them is enough to
  // make the peer due.
  if (entry.key != *key) return false;
  // Whole seconds from the clean sync to now; a clock behind it counts 0.
  const std::int64_t elapsed_ms = now_ms > entry.synced_at_ms ? now_ms - entry.synced_at_ms : 0;
  // 299,999 ms are 299 whole seconds and still idle; 300,000 ms are 300 and not.
  return elapsed_ms / 1000 < kIdleSeconds;
}

void retain_peers(IdleTracker& store, const std::vector<std::string>& peer_keys) {
  const auto listed = [&](const std::string& key) {
    return std::find(peer_keys.begin(), peer_keys.end(), key) != peer_keys.end();
  };
  std::erase_if(store.entries, [&](const auto& entry) { return !listed(entry.first); });
  std::erase_if(store.unsettled, [&](const std::string& key) { return !listed(key); });
}

void reset(IdleTracker& store) {
  // At its maximum the counter stays where it is; wrapping to 0 would let keys of long past
  // generations match again.
  if (store.generation != std::numeric_limits<std::uint64_t>::max()) ++store.generation;
  store.entries.clear();
}

}  // namespace quadrel::client_idle
