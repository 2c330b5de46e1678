// One poll of a race over a fixed set of branches, the way a task that
// keeps its waits from one wake-up to the next looks at them: a spent
// cooperative budget polls nothing; the branches are visited in a fixed
// order, or from a random start so that none is always served first;
// finished branches are passed over; the first ready branch ends the race.
// A race whose every branch has finished is exhausted: its callers treat
// that as an internal error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "lib/clock_wait.h"
#include "lib/watch.h"
#include "platform/clock.h"

namespace quadrel::lib {

enum class RaceOrder : std::uint8_t { Fixed, RandomStart };

enum class RaceState : std::uint8_t { Won, Pending, Exhausted };

struct RacePoll {
  RaceState state = RaceState::Pending;
  std::size_t branch = 0;  // Won: the branch that ended the race
};

// What the task that polls brings: its cooperative budget, and the start
// of a random-start race.
struct RaceContext {
  bool budget_spent = false;
  // Set by a poll that gave up for the budget: the task is to be polled
  // again soon.
  bool poll_again_soon = false;
  // Draws a start in 0..n-1; unset: the runtime's per-thread fast random
  // source.
  std::function<std::size_t(std::size_t)> draw_start;
};

// A uniform draw in 0..n-1 from a fast per-thread source (not for secrets),
// seeded from the system's random source once per thread.
std::size_t fast_random_below(std::size_t n);

template <std::size_t N>
class BranchRace {
 public:
  explicit BranchRace(RaceOrder order) : order_(order) {}

  // `try_branch(i)` polls branch i and answers whether it is ready (its
  // output then kept by the caller).
  template <class TryBranch>
  RacePoll poll(RaceContext& context, TryBranch&& try_branch) {
    if (context.budget_spent) {
      context.poll_again_soon = true;
      return RacePoll{RaceState::Pending, 0};
    }
    std::size_t start = 0;
    if (order_ == RaceOrder::RandomStart) {
      start = context.draw_start ? context.draw_start(N) % N : fast_random_below(N);
    }
    bool polled = false;
    for (std::size_t k = 0; k < N; ++k) {
      const std::size_t i = (start + k) % N;
      if (finished_[i]) continue;
      polled = true;
      if (try_branch(i)) {
        finished_[i] = true;
        return RacePoll{RaceState::Won, i};
      }
    }
    return RacePoll{polled ? RaceState::Pending : RaceState::Exhausted, 0};
  }

  // Before each new race of the same waits.
  void clear_marks() { finished_.fill(false); }
  bool finished(std::size_t branch) const { return finished_[branch]; }

 private:
  RaceOrder order_;
  std::array<bool, N> finished_{};
};

// A fresh receiver of a watch: ready once the watch moved past the version
// it saw when it was made. A watch whose owner goes advances it once more,
// so a sender gone reads as a change too.
template <class T>
class ChangeWait {
 public:
  explicit ChangeWait(std::shared_ptr<Watch<T>> watch) : watch_(std::move(watch)), seen_(watch_->version()) {}
  bool ready() const { return watch_->version() != seen_; }
  asio::awaitable<void> wake() { return watch_->changed(seen_); }

 private:
  std::shared_ptr<Watch<T>> watch_;
  std::uint64_t seen_;
};

// A timer on the library's monotonic clock.
class DeadlineWait {
 public:
  explicit DeadlineWait(std::int64_t deadline_ms) : deadline_ms_(deadline_ms) {}
  static DeadlineWait after(std::int64_t duration_ms) {
    return DeadlineWait(core::platform::monotonic_ms() + duration_ms);
  }
  bool ready() const { return core::platform::monotonic_ms() >= deadline_ms_; }
  asio::awaitable<void> wake() const { return sleep_until_ms(deadline_ms_); }
  std::int64_t deadline_ms() const { return deadline_ms_; }

 private:
  std::int64_t deadline_ms_;
};

// Polls a task's races: a budget of polls between two yields to the
// runtime.
class RaceBudget {
 public:
  static constexpr int kPollsPerTurn = 128;
  // The context of the next poll.
  RaceContext next() {
    RaceContext context;
    context.budget_spent = left_ == 0;
    if (left_ > 0) --left_;
    return context;
  }
  // After a yield to the runtime.
  void refill() { left_ = kPollsPerTurn; }

 private:
  int left_ = kPollsPerTurn;
};

// Gives the runtime a turn before the task goes on.
asio::awaitable<void> yield_turn();

}  // namespace quadrel::lib
