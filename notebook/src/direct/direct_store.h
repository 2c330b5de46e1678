// The direct store's tables in the notebook database: the revision log and
// its sealed parts, heads and selected revisions, the queue of locally
// changed rows, walk positions, peer inboxes and cursors, and the change
// token. SQL triggers capture every local change of a synced row into the
// queue; the token changes whenever something a peer may care about does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::direct {

// Creates and migrates the direct tables, stores a new change token and
// (re)creates the capture triggers of every synced table that exists; runs
// once per open, after the synced tables and device_peers exist.
EngineResult<void> ensure_tables(NotebookStore& store);

struct ChangeHint {
  std::string token;
  bool pending = false;  // dirty rows, pending entries or an unfinished scan
};
// capture_priority while a capture holds priority, before or after the read.
EngineResult<ChangeHint> read_change_hint(NotebookStore& store);
EngineResult<void> renew_change_token(NotebookStore& store);

// Whether the record has a local change not yet recorded in the log.
EngineResult<bool> is_dirty(NotebookStore& store, std::string_view kind, std::string_view key);

// The head ids of a record in ascending order; more than 256 is object_too_large.
EngineResult<std::vector<std::string>> list_heads(NotebookStore& store, std::string_view kind, std::string_view key);

// "direct-cursor:" account ":" device ":" endpoint.
std::string peer_cursor_scope(const peers::PeerScope& peer);
// How far the peer has taken the log: 0 without a cursor or when the entry
// it names has left the log.
EngineResult<std::uint64_t> read_peer_cursor(NotebookStore& store, const peers::PeerScope& peer);
// Moves the peer's cursor to (sequence, id), never backwards. invalid_config
// for a sequence of 2^63 or more, a malformed id or one the log lacks.
EngineResult<void> advance_peer_cursor(NotebookStore& store, const peers::PeerScope& peer, std::uint64_t sequence,
                                       std::string_view id);

}  // namespace zelvan::direct
