// The idle peers of one signed-in session: which peers synced cleanly a
// short while ago under sync tokens that have not changed since, so the
// session loop may leave them alone, and which peers' last sync did not
// end cleanly. Every operation runs with the store's lock held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quadrel::client_idle {

// A clean sync keeps a peer idle for fewer than this many whole seconds.
inline constexpr std::int64_t kIdleSeconds = 300;

// This device's sync token, with the flag that holds every peer busy.
struct LocalToken {
  std::string token;
  bool pending = false;
};

// The tokens a sync started under, in the store's generation then.
struct SyncKey {
  std::string local_token;
  std::string peer_token;
  std::uint64_t generation = 0;
  bool operator==(const SyncKey&) const = default;
};

struct IdleEntry {
  SyncKey key;
  std::int64_t synced_at_ms = 0;  // monotonic
};

struct IdleTracker {
  std::uint64_t generation = 0;
  std::map<std::string, IdleEntry> entries;
  std::set<std::string> unsettled;
};

// 32 characters, each 0-9 or a-f.
bool is_valid_token(std::string_view token);

// The key of a sync starting now, when both tokens are there and valid
// (the hold flag is not looked at).
std::optional<SyncKey> sync_key(const IdleTracker& store, const std::optional<LocalToken>& local,
                                const std::optional<std::string>& peer_token);
// Records the peer's clean sync under a key of the current generation;
// a key of an older generation, or none, records nothing.
void record_synced(IdleTracker& store, const std::string& peer_key, const std::optional<SyncKey>& key,
                   std::int64_t now_ms);
void mark_unsettled(IdleTracker& store, const std::string& peer_key);
void clear_unsettled(IdleTracker& store, const std::string& peer_key);
bool is_idle(const IdleTracker& store, const std::string& peer_key, const std::optional<LocalToken>& local,
             const std::optional<std::string>& peer_token, std::int64_t now_ms);
// Forgets the entries and marks of every peer not in the list.
void retain_peers(IdleTracker& store, const std::vector<std::string>& peer_keys);
// A new generation without entries; the unsettled marks stay.
void reset(IdleTracker& store);

}  // namespace quadrel::client_idle
