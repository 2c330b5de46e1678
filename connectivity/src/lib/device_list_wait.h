// The wait of a record exchange step for either a change of the transport's
// session or the end of the connectivity client's device check. Biased: a
// session change that is ready wins over a finished check, every time.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "lib/branch_race.h"
#include "lib/connection_end.h"
#include "lib/one_shot.h"

namespace quadrel::lib {

template <class R>
struct DeviceListOutcome {
  enum class Kind : std::uint8_t { SessionChanged, Checked, Pending, Exhausted };
  Kind kind = Kind::Pending;
  std::optional<R> checked;  // Checked: the device check's result as it came
};

// The two branches, kept by the exchange from one poll to the next: the
// session change (0) and the device check's result (1), which the check
// sends when it ends.
template <class R>
struct DeviceListRace {
  DeviceListRace(std::shared_ptr<SessionWatch> session, OneShotReceiver<R> check)
      : session_change(std::move(session)), device_check(std::move(check)) {}

  ChangeWait<std::uint64_t> session_change;
  OneShotReceiver<R> device_check;
  BranchRace<2> marks{RaceOrder::Fixed};
};

template <class R>
DeviceListOutcome<R> poll_device_list(DeviceListRace<R>& race, RaceContext& context) {
  using Kind = typename DeviceListOutcome<R>::Kind;
  const RacePoll poll = race.marks.poll(context, [&](std::size_t branch) {
    return branch == 0 ? race.session_change.ready() : race.device_check.ready();
  });
  if (poll.state == RaceState::Pending) return {Kind::Pending, std::nullopt};
  if (poll.state == RaceState::Exhausted) return {Kind::Exhausted, std::nullopt};
  if (poll.branch == 0) return {Kind::SessionChanged, std::nullopt};
  return {Kind::Checked, race.device_check.take()};
}

template <class R>
asio::awaitable<DeviceListOutcome<R>> wait_device_list(DeviceListRace<R>& race) {
  using namespace asio::experimental::awaitable_operators;
  RaceBudget budget;
  for (;;) {
    RaceContext context = budget.next();
    DeviceListOutcome<R> outcome = poll_device_list(race, context);
    if (outcome.kind != DeviceListOutcome<R>::Kind::Pending) co_return outcome;
    if (context.poll_again_soon) {
      co_await yield_turn();
      budget.refill();
      continue;
    }
    static_cast<void>(co_await (race.session_change.wake() || race.device_check.wake()));
  }
}

}  // namespace quadrel::lib
