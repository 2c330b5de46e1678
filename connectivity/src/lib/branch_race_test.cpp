/*
 * Tests the race poll with scripted branches, then two waits that build on such races: the end of
 * a real peer connection and the reply of a host. Most cases poll by hand, with a chosen start and
 * a pinned clock, so that which events are ready at a poll is settled beforehand. The others spawn
 * the waiting coroutine on a runtime and cause the event from the test thread. Time passes for the
 * waits only when a test moves `now_`.
 */
#include "lib/branch_race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "host_reply_wait.h"
#include "lib/connection_end.h"
#include "lib/peer_test_support.h"
#include "platform/clock.h"

namespace quadrel::lib {
namespace {

// Ignores the number of branches it is offered; `poll` reduces the start modulo N. A fixed-order
// race never asks for it.
RaceContext starting_at(std::size_t start) {
  RaceContext context;
  context.draw_start = [start](std::size_t) { return start; };
  return context;
}

TEST(BranchRaceTest, VisitsFromItsStartAndMarksOnlyTheWinner) {
  // `branch` counts only for a won race. `polled` lists the branches in the order they were tried,
  // which also shows that the poll stops at the winner.
  struct Case {
    RaceOrder order;
    std::size_t start;
    std::vector<bool> ready;
    RaceState state;
    std::size_t branch;
    std::vector<std::size_t> polled;
  };
  // The first row gives a fixed race a start of 2 and still expects branch 0, so the draw has no
  // say there. In the third, a start of 1 tries 1, then 2, which wins, although branch 0 is ready
  // too.
  const std::vector<Case> cases = {
      {RaceOrder::Fixed, 2, {true, true, true}, RaceState::Won, 0, {0}},
      {RaceOrder::Fixed, 0, {false, false, true}, RaceState::Won, 2, {0, 1, 2}},
      {RaceOrder::RandomStart, 1, {true, false, true}, RaceState::Won, 2, {1, 2}},
      {RaceOrder::RandomStart, 2, {true, true, false}, RaceState::Won, 0, {2, 0}},
      {RaceOrder::RandomStart, 1, {false, false, false}, RaceState::Pending, 0, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    BranchRace<3> race(c.order);
    RaceContext context = starting_at(c.start);
    std::vector<std::size_t> polled;
    const RacePoll poll = race.poll(context, [&](std::size_t i) {
      polled.push_back(i);
      return static_cast<bool>(c.ready[i]);
    });
    EXPECT_EQ(poll.state, c.state);
    if (c.state == RaceState::Won) {
      EXPECT_EQ(poll.branch, c.branch);
      EXPECT_TRUE(race.finished(c.branch));
    }
    EXPECT_EQ(polled, c.polled);
  }
}

TEST(BranchRaceTest, ASpentBudgetPollsNothingAndAFinishedRaceIsExhausted) {
  BranchRace<2> race(RaceOrder::Fixed);
  int polls = 0;
  // Each branch is always ready, so `polls` counts exactly how often the race asked one.
  const auto always = [&](std::size_t) {
    ++polls;
    return true;
  };
  RaceContext spent;
  spent.budget_spent = true;
  EXPECT_EQ(race.poll(spent, always).state, RaceState::Pending);
  EXPECT_TRUE(spent.poll_again_soon);
  EXPECT_EQ(polls, 0);
  RaceContext context;
  EXPECT_EQ(race.poll(context, always).branch, 0u);
  EXPECT_EQ(race.poll(context, always).branch, 1u);
  // Both branches are marked by now, so none is tried and the count stays at 2.
  EXPECT_EQ(race.poll(context, always).state, RaceState::Exhausted);
  EXPECT_EQ(polls, 2);
  race.clear_marks();
  EXPECT_EQ(race.poll(context, always).branch, 0u);
}

TEST(BranchRaceTest, RandomStartsAreSpreadOverTheBranches) {
  std::array<int, 3> seen{};
  for (int i = 0; i < 3000; ++i) ++seen[fast_random_below(3)];
  // About 1000 draws are expected for each branch, with a standard deviation near 26, so a margin
  // of 150 is hardly ever missed by chance.
  for (const int count : seen) {
    EXPECT_GT(count, 850);
    EXPECT_LT(count, 1150);
  }
  EXPECT_EQ(fast_random_below(1), 0u);
}

// ---- the connection end race, on a real peer connection ----

class ConnectionEndTest : public ::testing::Test {
 protected:
  // The connection is looked at from its accepting end: `ours_` belongs to `b_`, so a close on
  // `theirs_` arrives as one made by the peer.
  void SetUp() override {
    a_ = runtime_.bind(0x31);
    b_ = runtime_.bind(0x32);
    ASSERT_TRUE(a_ && b_);
    authorize_endpoint(*a_, b_->endpoint->id());
    authorize_endpoint(*b_, a_->endpoint->id());
    auto [dialled, accepted] = runtime_.connect(*a_, *b_);
    ASSERT_TRUE(dialled && accepted);
    ours_ = accepted;
    theirs_ = dialled;
  }
  // The peer closes with its code and reason; the close has reached us.
  void peer_closes() {
    theirs_->close(42, "peer went home");
    runtime_.run(ours_->closed());
  }
  // The timer counts from `now_` at the time of the call. With the default it stays far off until
  // a test moves the clock.
  ConnectionEndRace race(std::int64_t timer_ms = 60000) {
    return ConnectionEndRace(session_, ours_, DeadlineWait(now_ + timer_ms));
  }

  // Declared ahead of the runtime and the connections, so the clock stays pinned, and its value
  // alive, until they are gone.
  std::atomic<std::int64_t> now_{50000};
  core::platform::testing::ScopedMonotonicClock clock_{[this] { return now_.load(); }};
  testing::PeerRuntime runtime_;
  std::shared_ptr<PeerTransport> a_, b_;
  std::shared_ptr<quic::Connection> ours_, theirs_;
  std::shared_ptr<SessionWatch> session_ = std::make_shared<SessionWatch>(0);
};

TEST_F(ConnectionEndTest, TheStartDecidesBetweenTwoReadyEvents) {
  peer_closes();
  session_->set(1);
  struct Case {
    std::size_t start;
    ConnectionEnd::Kind kind;
  };
  // The branches stand in the order session, close, timer. A start of 2 meets the timer, which is
  // not due, and wraps round to the session change.
  const std::vector<Case> cases = {{0, ConnectionEnd::Kind::SessionChanged},
                                   {1, ConnectionEnd::Kind::Closed},
                                   {2, ConnectionEnd::Kind::SessionChanged}};
  for (const Case& c : cases) {
    ConnectionEndRace r = race();
    // Set after the race is made: a `ChangeWait` counts only versions past the one it saw at its
    // making, so an earlier change would go unnoticed.
    session_->set(static_cast<std::uint64_t>(c.start) + 2);
    RaceContext context = starting_at(c.start);
    const ConnectionEnd end = race_connection_end(r, context);
    EXPECT_EQ(end.kind, c.kind) << c.start;
    if (c.kind == ConnectionEnd::Kind::Closed) {
      ASSERT_TRUE(end.reason);
      EXPECT_TRUE(end.reason->by_peer);
      EXPECT_EQ(end.reason->code, 42u);
      EXPECT_EQ(end.reason->reason, "peer went home");
    }
  }
  // Drawn at random: the session change about two times in three.
  int changed = 0;
  for (int i = 0; i < 3000; ++i) {
    ConnectionEndRace r = race();
    session_->set(static_cast<std::uint64_t>(i) + 10);
    RaceContext context;
    if (race_connection_end(r, context).kind == ConnectionEnd::Kind::SessionChanged) ++changed;
  }
  // Starts 0 and 2 both reach the session change before the close, so about 2000 of 3000 are
  // expected.
  EXPECT_GT(changed, 1850);
  EXPECT_LT(changed, 2150);
}

// Takes one race through all its ends. The close survives the poll without budget and is delivered
// by the next one; after that its branch is passed over, although the connection remains closed.
TEST_F(ConnectionEndTest, ASpentBudgetConsumesNothingAndAFinishedRaceIsExhausted) {
  ConnectionEndRace r = race(100);
  peer_closes();
  RaceContext spent;
  spent.budget_spent = true;
  EXPECT_EQ(race_connection_end(r, spent).kind, ConnectionEnd::Kind::Pending);
  EXPECT_TRUE(spent.poll_again_soon);
  RaceContext next = starting_at(0);
  const ConnectionEnd closed = race_connection_end(r, next);
  ASSERT_EQ(closed.kind, ConnectionEnd::Kind::Closed);
  EXPECT_EQ(closed.reason->reason, "peer went home");
  RaceContext again = starting_at(0);
  EXPECT_EQ(race_connection_end(r, again).kind, ConnectionEnd::Kind::Pending);
  // Lands exactly on the deadline, 50100, which already counts as due.
  now_ += 100;
  EXPECT_EQ(race_connection_end(r, again).kind, ConnectionEnd::Kind::TimerExpired);
  session_->set(9);
  EXPECT_EQ(race_connection_end(r, again).kind, ConnectionEnd::Kind::SessionChanged);
  EXPECT_EQ(race_connection_end(r, again).kind, ConnectionEnd::Kind::Exhausted);
}

// The shared pointer is a parameter, so the coroutine's frame keeps the race alive while it is
// suspended.
asio::awaitable<ConnectionEnd::Kind> await_end(std::shared_ptr<ConnectionEndRace> race) {
  const ConnectionEnd end = co_await wait_connection_end(*race);
  co_return end.kind;
}

TEST_F(ConnectionEndTest, AWaitEndsAtTheFirstEvent) {
  auto timed = std::make_shared<ConnectionEndRace>(race(1000));
  auto timing = runtime_.spawn(await_end(timed));
  // Real time passes here but the pinned clock does not, so the timer must not fire.
  EXPECT_EQ(timing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  now_ += 1000;
  EXPECT_EQ(timing.get(), ConnectionEnd::Kind::TimerExpired);

  // The race is made before the change, so the change counts even if the coroutine first runs
  // after `set`.
  auto changing = std::make_shared<ConnectionEndRace>(race());
  auto changed = runtime_.spawn(await_end(changing));
  session_->set(5);
  EXPECT_EQ(changed.get(), ConnectionEnd::Kind::SessionChanged);

  auto closing = std::make_shared<ConnectionEndRace>(race());
  auto closed = runtime_.spawn(await_end(closing));
  theirs_->close(1, "bye");
  EXPECT_EQ(closed.get(), ConnectionEnd::Kind::Closed);
}

// ---- the host reply wait ----

using Outcome = cloud_client::HostReplyOutcome<std::string>;

class HostReplyWaitTest : public ::testing::Test {
 protected:
  std::atomic<std::int64_t> now_{10000};
  core::platform::testing::ScopedMonotonicClock clock_{[this] { return now_.load(); }};
  // Declared after the clock, since `after` reads it: the deadline is 10000 plus the reply wait.
  DeadlineWait deadline_ = DeadlineWait::after(cloud_client::kHostReplyWaitMs);
};

// The reply was there first, but both are ready at the poll and the deadline is looked at before
// it.
TEST_F(HostReplyWaitTest, ADueDeadlineBeatsAnArrivedReply) {
  auto [sender, receiver] = one_shot<std::string>();
  sender.send("reserved");
  now_ += cloud_client::kHostReplyWaitMs;
  cloud_client::HostReplyRace<std::string> race(deadline_, receiver);
  RaceContext context;
  EXPECT_EQ(cloud_client::poll_host_reply(race, context).kind, Outcome::Kind::Deadline);
}

TEST_F(HostReplyWaitTest, ADueTickComesFirstAndTheReplyAtTheNextWait) {
  auto [sender, receiver] = one_shot<std::string>();
  cloud_client::HostReplyRace<std::string> first(deadline_, receiver);
  RaceContext context;
  EXPECT_EQ(cloud_client::poll_host_reply(first, context).kind, Outcome::Kind::Pending);
  sender.send("reserved");
  // Tick and reply are both ready now. The tick wins and ends the poll before the reply is taken,
  // so the reply stays in the receiver for the second race.
  now_ += cloud_client::kHostReplyTickMs;
  EXPECT_EQ(cloud_client::poll_host_reply(first, context).kind, Outcome::Kind::Tick);
  // The next wait keeps the deadline and makes a fresh tick.
  cloud_client::HostReplyRace<std::string> second(deadline_, receiver);
  const Outcome replied = cloud_client::poll_host_reply(second, context);
  ASSERT_EQ(replied.kind, Outcome::Kind::Reply);
  EXPECT_EQ(replied.reply, "reserved");
  EXPECT_EQ(second.deadline.deadline_ms(), deadline_.deadline_ms());
}

TEST_F(HostReplyWaitTest, AHostThatGoesWithoutReplyingClosesTheChannel) {
  auto channel = one_shot<std::string>();
  // Both halves are moved out of the pair, so that the sender can be destroyed at the end of the
  // block below while the receiver lives on.
  auto receiver = std::move(channel.second);
  {
    auto dropped = std::move(channel.first);
  }
  cloud_client::HostReplyRace<std::string> race(deadline_, receiver);
  RaceContext spent;
  spent.budget_spent = true;
  // The channel is closed already, yet a poll without budget does not look at it.
  EXPECT_EQ(cloud_client::poll_host_reply(race, spent).kind, Outcome::Kind::Pending);
  RaceContext context;
  EXPECT_EQ(cloud_client::poll_host_reply(race, context).kind, Outcome::Kind::Closed);
}


// The receiver is shared because the wait works on a reference to it across suspensions.
asio::awaitable<Outcome::Kind> await_reply(DeadlineWait deadline,
                                                             std::shared_ptr<OneShotReceiver<std::string>> reply) {
  const auto outcome = co_await cloud_client::wait_host_reply(deadline, *reply);
  co_return outcome.kind;
}

TEST_F(HostReplyWaitTest, AWaitEndsWithTheReplyOrTheDeadline) {
  testing::PeerRuntime runtime;
  auto channel = one_shot<std::string>();
  auto receiver = std::make_shared<OneShotReceiver<std::string>>(std::move(channel.second));
  auto waiting = runtime.spawn(await_reply(deadline_, receiver));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  channel.first.send("settled");
  EXPECT_EQ(waiting.get(), Outcome::Kind::Reply);

  // The sender stays in scope unused: were it destroyed, the wait would end as `Closed` instead of
  // at the deadline.
  auto silent = one_shot<std::string>();
  auto unanswered = std::make_shared<OneShotReceiver<std::string>>(std::move(silent.second));
  auto late = runtime.spawn(await_reply(deadline_, unanswered));
  now_ += cloud_client::kHostReplyWaitMs;
  EXPECT_EQ(late.get(), Outcome::Kind::Deadline);
  // A reply after the deadline is never taken.
  silent.first.send("too late");
  // The clock still stands at the deadline, so a new race with that deadline reports it again,
  // ahead of the reply.
  cloud_client::HostReplyRace<std::string> after(deadline_, *unanswered);
  RaceContext context;
  EXPECT_EQ(cloud_client::poll_host_reply(after, context).kind, Outcome::Kind::Deadline);
}

}  // namespace
}  // namespace quadrel::lib
