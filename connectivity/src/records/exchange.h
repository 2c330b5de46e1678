// One record exchange between two devices of one account: each side in
// turn pulls the records the other holds and it lacks, through its own
// host, while the other serves; the side that pulls second then hands cloud
// links over when both agreed on cloud control, and ends the exchange.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

#include "common/expected.h"
#include "failure.h"
#include "lib/peer_session.h"
#include "records/channel.h"

namespace quadrel::records {

// A record travels in parts of this size; a page lists at most 32 records.
inline constexpr std::uint64_t kPartBytes = 32768;
inline constexpr std::size_t kMaxInventoryRevisions = 32;
// The highest sequence a peer may list.
inline constexpr std::uint64_t kMaxSequence = 9223372036854775807ULL;
// The longest part text a peer may send: 43692 base64 characters carry a
// whole part.
inline constexpr std::size_t kMaxPartCharacters = 43692;
// "project" calls after each committed record.
inline constexpr std::uint32_t kMaxProjectCalls = 4;
// `CloudControl` requests served in one exchange.
inline constexpr std::uint64_t kMaxCloudControlRequests = 256;

// Pulls until the peer's inventory is empty: the host's cursor, pages of
// the peer's revisions after it, each record's missing parts handed to the
// host, stored, committed and projected. Every number the peer or the host
// reports is checked; the first that does not fit is "protocol". Records
// committed before a failure stay committed.
asio::awaitable<Outcome> pull_records(ExchangeContext& context);

// Answers the peer's requests through the host until its `Turn` (not
// final) or its `Done` (final, answered with `Ack`).
asio::awaitable<Outcome> serve_records(ExchangeContext& context, bool is_final);

// One whole exchange on this side: the side that opened the connection
// pulls first. Any failure after the start check ends the peer session
// with code 2.
asio::awaitable<core::Expected<ExchangeProgress, FailureKind>> run_sync_exchange(
    std::shared_ptr<lib::PeerSession> session, RecordHost host, bool pulls_first);

}  // namespace quadrel::records
