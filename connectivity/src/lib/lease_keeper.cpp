/*
 * Runs a loop that holds one peer session open for as long as its lease and its authorization
 * last. A turn checks both, sleeps until the next check is due, then races a renewal against the
 * session's end and the lease's expiry. An accepted answer or an unavailable service leads to
 * another turn. Any other outcome returns, through end_session unless the session has already
 * ended.
 */
#include "lib/lease_keeper.h"

#include <algorithm>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "lib/clock_wait.h"
#include "lib/peer_frames.h"

namespace quadrel::lib {

namespace {

using namespace asio::experimental::awaitable_operators;
using Renewed = core::Expected<Lease, FailureKind>;

// The comparison comes before the subtraction because both values are unsigned: a deadline of 1500
// read at 1600 would wrap to a huge wait instead of giving 0.
std::uint64_t time_left(PeerSession& session) {
  const std::lock_guard lock(session.mutex);
  const std::uint64_t now = session.clock_ms();
  const std::uint64_t deadline = session.tracker.deadline_ms();
  return deadline > now ? deadline - now : 0;
}

asio::awaitable<void> connection_closed(std::shared_ptr<PeerSession> session) {
  static_cast<void>(co_await session->connection()->closed());
}

asio::awaitable<void> run_renewal(LeaseRenewal renew, std::shared_ptr<std::optional<Renewed>> out) {
  *out = co_await renew();
}

// The wait between checks; an absent connection never closes.
asio::awaitable<std::size_t> wait_for_check(std::shared_ptr<PeerSession> session, std::uint64_t wait_ms) {
  const auto wait = static_cast<std::int64_t>(wait_ms);
  if (!session->connection()) {
    auto race = co_await (sleep_for_ms(wait) || wait_session_change(session));
    co_return race.index();
  }
  // The index tells keep_lease who won: 0 the sleep, 1 the session's change, 2 the connection's
  // close. The shorter race above keeps the same numbering and never gives 2.
  auto race = co_await (sleep_for_ms(wait) || wait_session_change(session) || connection_closed(session));
  co_return race.index();
}

}  // namespace

asio::awaitable<void> keep_lease(std::shared_ptr<PeerSession> session, LeaseRenewal renew) {
  for (;;) {
    std::uint64_t left = time_left(*session);
    if (!session_authorized(*session)) {
      end_session(*session, kEndedUnauthorized);
      co_return;
    }
    if (left == 0) {
      end_session(*session, kEndedClosed);
      co_return;
    }
    const std::size_t woken = co_await wait_for_check(session, std::min(left, kLeaseCheckMs));
    if (woken == 1) co_return;  // ended by someone else
    if (woken == 2) {
      end_session(*session, kEndedClosed);
      co_return;
    }
    // Read before the renewal is asked for, so that the tracker gets the time of asking as well as
    // the time of the answer.
    const std::uint64_t start = session->clock_ms();
    left = time_left(*session);
    if (left == 0) {
      end_session(*session, kEndedClosed);
      co_return;
    }

    // Whichever finishes first, what is looked at after is fixed: a change
    // of the session first, then the lease's expiry, then the answer.
    auto out = std::make_shared<std::optional<Renewed>>();
    static_cast<void>(co_await (wait_session_change(session) || run_renewal(renew, out) ||
                                sleep_for_ms(static_cast<std::int64_t>(left))));
    if (peer_session_ended(*session)) co_return;
    if (time_left(*session) == 0 || !*out) {
      end_session(*session, kEndedClosed);
      co_return;
    }
    const Renewed& renewed = **out;
    if (!renewed) {
      // The old deadline stands, so the retries stop by themselves: with 600 ms left the next wait
      // is 600 ms, not 1500, and the session then ends.
      if (renewed.error() == FailureKind::AccountUnavailable) continue;
      end_session(*session, renewed.error() == FailureKind::Closed ? kEndedClosed : kEndedUnauthorized);
      co_return;
    }
    bool accepted = false;
    {
      const std::lock_guard lock(session->mutex);
      accepted = session->tracker.accept(*renewed, start, session->clock_ms());
      if (accepted) session->readiness.set(session->tracker.ready() ? kReady : kNotReady);
    }
    if (!accepted || !session_authorized(*session)) {
      end_session(*session, kEndedUnauthorized);
      co_return;
    }
  }
}

}  // namespace quadrel::lib
