// The wait of a cloud-integration request for the host's "reply": the
// request's deadline (20 s from its start, kept across waits), a 50 ms tick
// made anew for every wait, and the one-shot channel on which the reply
// arrives. Biased: a due deadline wins over an arrived reply, and so does a
// due tick (the reply is then taken at the next wait).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "lib/branch_race.h"
#include "lib/one_shot.h"

namespace quadrel::cloud_client {

inline constexpr std::int64_t kHostReplyWaitMs = 20000;
inline constexpr std::int64_t kHostReplyTickMs = 50;

template <class R>
struct HostReplyOutcome {
  enum class Kind : std::uint8_t { Deadline, Tick, Reply, Closed, Pending, Exhausted };
  Kind kind = Kind::Pending;
  std::optional<R> reply;  // Reply
};

// One wait: the kept deadline and reply channel, a fresh tick.
template <class R>
struct HostReplyRace {
  HostReplyRace(lib::DeadlineWait request_deadline, lib::OneShotReceiver<R>& reply_channel)
      : deadline(request_deadline), tick(lib::DeadlineWait::after(kHostReplyTickMs)), reply(reply_channel) {}

  lib::DeadlineWait deadline;
  lib::DeadlineWait tick;
  lib::OneShotReceiver<R>& reply;
  lib::BranchRace<3> marks{lib::RaceOrder::Fixed};
};

template <class R>
HostReplyOutcome<R> poll_host_reply(HostReplyRace<R>& race, lib::RaceContext& context) {
  using Kind = typename HostReplyOutcome<R>::Kind;
  const lib::RacePoll poll = race.marks.poll(context, [&](std::size_t branch) {
    switch (branch) {
      case 0: return race.deadline.ready();
      case 1: return race.tick.ready();
      default: return race.reply.ready();
    }
  });
  if (poll.state == lib::RaceState::Pending) return {Kind::Pending, std::nullopt};
  if (poll.state == lib::RaceState::Exhausted) return {Kind::Exhausted, std::nullopt};
  if (poll.branch == 0) return {Kind::Deadline, std::nullopt};
  if (poll.branch == 1) return {Kind::Tick, std::nullopt};
  std::optional<R> reply = race.reply.take();
  if (!reply) return {Kind::Closed, std::nullopt};
  return {Kind::Reply, std::move(reply)};
}

template <class R>
asio::awaitable<HostReplyOutcome<R>> wait_host_reply(lib::DeadlineWait deadline,
                                                         lib::OneShotReceiver<R>& reply) {
  using namespace asio::experimental::awaitable_operators;
  HostReplyRace<R> race(deadline, reply);
  lib::RaceBudget budget;
  for (;;) {
    lib::RaceContext context = budget.next();
    HostReplyOutcome<R> outcome = poll_host_reply(race, context);
    if (outcome.kind != HostReplyOutcome<R>::Kind::Pending) co_return outcome;
    if (context.poll_again_soon) {
      co_await lib::yield_turn();
      budget.refill();
      continue;
    }
    static_cast<void>(co_await (race.deadline.wake() || race.tick.wake() || race.reply.wake()));
  }
}

}  // namespace quadrel::cloud_client
