// The peer inbox: a device sends one stored revision at a time as pieces of
// at most 32768 bytes ("begin", "receive", "finish"). Each sending device
// has one inbox whose pieces are kept sealed across as many commands as it
// takes; an interrupted transfer resumes where it stopped, and the finished
// revision is verified, logged and queued for projection in one transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "direct/formats.h"
#include "store/notebook_store.h"
#include "trust/peer_scope.h"

namespace zelvan::direct {

// "direct-inbox:" peer ":" id ":" n.
std::string inbox_binding(std::string_view peer, std::string_view id, std::uint64_t piece);

// Starts (or resumes) the peer's transfer of `id`, announced as `bytes`
// long; answers the offset at which the sender goes on (the length when the
// log already holds the revision).
EngineResult<std::uint64_t> reset_inbox(NotebookStore& store, const peers::PeerScope& peer, std::string_view id,
                                        std::uint64_t bytes);
// Stores the piece at `offset` (or compares a piece sent again); answers the
// number of bytes now stored.
EngineResult<std::uint64_t> store_inbox_part(NotebookStore& store, const peers::PeerScope& peer, std::string_view id,
                                             std::uint64_t offset, std::span<const std::uint8_t> piece);
// Reassembles, verifies, logs and queues the complete transfer.
EngineResult<RevisionInfo> finish_inbox(NotebookStore& store, const peers::PeerScope& peer, std::string_view id);

}  // namespace zelvan::direct
