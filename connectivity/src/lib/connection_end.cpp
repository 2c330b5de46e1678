/*
 * Settles which of session change, close or timer ended a peer connection's watch, and sleeps
 * while none has. One poll asks the branches through the race's marks and turns the winning index
 * into a kind, moving out the close reason that the ready test stored. The loop repeats this after
 * each wake or yielded turn until the kind is no longer pending.
 */
#include "lib/connection_end.h"

#include <asio/experimental/awaitable_operators.hpp>

namespace quadrel::lib {

using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> wait_closed(std::shared_ptr<quic::Connection> connection) {
  static_cast<void>(co_await connection->closed());
}

}  // namespace

ConnectionEnd race_connection_end(ConnectionEndRace& race, RaceContext& context) {
  ConnectionEnd end;
  const RacePoll poll = race.marks.poll(context, [&](std::size_t branch) {
    switch (branch) {
      case 0: return race.session_change.ready();
      case 1:
        end.reason = race.connection->close_info();
        return end.reason.has_value();
      default: return race.timer.ready();
    }
  });
  if (poll.state == RaceState::Pending) return ConnectionEnd{ConnectionEnd::Kind::Pending, std::nullopt};
  if (poll.state == RaceState::Exhausted) return ConnectionEnd{ConnectionEnd::Kind::Exhausted, std::nullopt};
  switch (poll.branch) {
    case 0: return ConnectionEnd{ConnectionEnd::Kind::SessionChanged, std::nullopt};
    case 1: return ConnectionEnd{ConnectionEnd::Kind::Closed, std::move(end.reason)};
    default: return ConnectionEnd{ConnectionEnd::Kind::TimerExpired, std::nullopt};
  }
}

asio::awaitable<ConnectionEnd> wait_connection_end(ConnectionEndRace& race) {
  RaceBudget budget;
  for (;;) {
    RaceContext context = budget.next();
    ConnectionEnd end = race_connection_end(race, context);
    if (end.kind != ConnectionEnd::Kind::Pending) co_return end;
    if (context.poll_again_soon) {
      co_await yield_turn();
      budget.refill();
      continue;
    }
    // The winner of this wait is dropped: a wake only says that another poll may pay off, and that
    // poll names the branch.
    static_cast<void>(co_await (race.session_change.wake() || wait_closed(race.connection) || race.timer.wake()));
  }
}

}  // namespace quadrel::lib
