// The wait of a peer connection's watch for the first of three events: the
// transport's session changed, the connection closed, the watch's timer
// expired. Polled fairly: each poll starts at a random branch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "lib/branch_race.h"
#include "lib/quic_endpoint.h"

namespace quadrel::lib {

// The transport's session watch: its value moves on with every change of
// the session.
using SessionWatch = Watch<std::uint64_t>;

struct ConnectionEnd {
  enum class Kind : std::uint8_t { SessionChanged, Closed, TimerExpired, Pending, Exhausted };
  Kind kind = Kind::Pending;
  std::optional<quic::CloseInfo> reason;  // Closed: the connection's own
};

// The three waits, kept by the watching task from one poll to the next,
// with their finished marks.
struct ConnectionEndRace {
  ConnectionEndRace(std::shared_ptr<SessionWatch> session, std::shared_ptr<quic::Connection> peer,
                    DeadlineWait expiry)
      : session_change(std::move(session)), connection(std::move(peer)), timer(expiry) {}

  ChangeWait<std::uint64_t> session_change;  // branch 0
  std::shared_ptr<quic::Connection> connection;  // branch 1
  DeadlineWait timer;  // branch 2
  BranchRace<3> marks{RaceOrder::RandomStart};
};

// One poll.
ConnectionEnd race_connection_end(ConnectionEndRace& race, RaceContext& context);
// Polls until the race ends (Exhausted included), sleeping between polls
// until one of the three waits may be ready.
asio::awaitable<ConnectionEnd> wait_connection_end(ConnectionEndRace& race);

}  // namespace quadrel::lib
