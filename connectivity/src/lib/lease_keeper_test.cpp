/*
 * Drives keep_lease with a script of renewal answers and a clock that moves only when a test moves
 * it. The keeper runs on a worker thread, while the test thread queues answers, calls start, steps
 * the clock with advance and then polls for the end reason or the number of renewals asked. The
 * script's contents are shared under its mutex and the clock value is atomic. A test that starts
 * several keepers gives each a fresh script before start.
 */
#include "lib/lease_keeper.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "lib/peer_transport.h"
#include "platform/clock.h"
#include "testing/wait.h"

namespace quadrel::lib {
namespace {

using namespace std::chrono_literals;
using Renewed = core::Expected<Lease, FailureKind>;

Lease lease_for(std::uint64_t valid_for_ms) {
  Lease l;
  l.ready = true;
  l.valid_for_ms = valid_for_ms;
  l.account_id = "account";
  l.introduction_id = "intro";
  l.purpose = Purpose::Sync;
  l.local_device_id = "here";
  l.peer_device_id = "there";
  return l;
}

// The account service's renewals as the keeper meets them: each call takes
// the next scripted answer; with none left it never answers.
struct ScriptedRenewals {
  std::mutex mutex;
  std::deque<Renewed> answers;
  std::vector<std::uint64_t> asked_at;  // on the session's clock
  std::shared_ptr<PeerSession> session;
  Watch<bool> never{false};
  std::function<void()> before_answer;  // run as a scripted answer is given
};

asio::awaitable<Renewed> scripted_renewal(std::shared_ptr<ScriptedRenewals> script) {
  std::optional<Renewed> answer;
  {
    const std::lock_guard lock(script->mutex);
    // Noted before an answer is looked for, so a call that is never answered counts as asked too.
    script->asked_at.push_back(script->session->clock_ms());
    if (!script->answers.empty()) {
      answer.emplace(std::move(script->answers.front()));
      script->answers.pop_front();
    }
  }
  if (answer) {
    if (script->before_answer) script->before_answer();
    co_return std::move(*answer);
  }
  // Nothing sets this watch, so the call stays suspended until the keeper's race cancels it.
  for (;;) co_await script->never.changed(script->never.version());
}

struct Renewal {
  std::shared_ptr<ScriptedRenewals> script;
  asio::awaitable<Renewed> operator()() const { return scripted_renewal(script); }
};

// A sync session of an authorized peer on a pinned clock that the test
// moves on in steps, and its keeper.
class LeaseKeeperTest : public ::testing::Test {
 protected:
  // The work guard keeps run() from returning while no task is queued. The worker starts before
  // the members declared after it exist, but has nothing to run until start.
  LeaseKeeperTest() : work_(asio::make_work_guard(io_)), worker_([this] { io_.run(); }) {
    EndpointId peer{};
    peer.fill(4);
    authorize_endpoint(transport_, peer);
    set_network_flags(transport_, 1U << 8);
    script_ = std::make_shared<ScriptedRenewals>();
  }
  ~LeaseKeeperTest() override {
    // The order matters: the end wakes a keeper that still waits, dropping the guard lets run()
    // return once no work is left, and only then can the join finish.
    if (session_) end_session(*session_, kEndedUnauthorized);
    work_.reset();
    worker_.join();
  }

  void start(std::uint64_t first_lease_ms) {
    LeaseTracker tracker(LeaseIdentity{"account", "intro", "here", "there", Purpose::Sync});
    ASSERT_TRUE(tracker.accept(lease_for(first_lease_ms), 0, 0));
    EndpointId peer{};
    peer.fill(4);
    // With no connection the keeper waits only on its sleep and the session's end. The session's
    // clock counts from the time given here, so the lease accepted at 0 begins with it.
    session_ = std::make_shared<PeerSession>(peer, nullptr, std::nullopt, now_.load(), transport_.authorization,
                                             std::move(tracker));
    register_session(transport_, session_);
    script_->session = session_;
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    asio::co_spawn(asio::make_strand(io_), keep_lease(session_, Renewal{script_}),
                   [done](std::exception_ptr) { done->set_value(); });
  }

  // Moves the clock on in steps of 50 ms, each seen by every waiter.
  void advance(std::int64_t by_ms) {
    // The real pause gives the worker time to see each step: advance(3300) makes 66 steps and
    // takes about two real seconds.
    for (std::int64_t moved = 0; moved < by_ms; moved += 50) {
      now_ += 50;
      std::this_thread::sleep_for(30ms);
    }
  }
  // Whether the keeper ended as `end`, or asked `count` times, within ten
  // real seconds while the clock stands: a keeper the machine's load held
  // back catches up with the time already shown.
  bool ends_with(std::uint8_t end) {
    // Readiness changes before the coroutine has returned, so both are waited for.
    return quadrel::testing::wait_until([&] { return readiness() == end && stopped(); });
  }
  bool asked_times(std::size_t count) {
    return quadrel::testing::wait_until([&] { return asked().size() >= count; });
  }
  void answer(Renewed renewed) {
    const std::lock_guard lock(script_->mutex);
    script_->answers.push_back(std::move(renewed));
  }
  std::vector<std::uint64_t> asked() {
    const std::lock_guard lock(script_->mutex);
    return script_->asked_at;
  }
  bool stopped() { return finished_.wait_for(0s) == std::future_status::ready; }
  std::uint8_t readiness() { return session_->readiness.value(); }

  std::atomic<std::int64_t> now_{9000000};
  // Declared after the value it reads and before the worker, so it is in place for the thread's
  // whole life.
  core::platform::testing::ScopedMonotonicClock clock_{[this] { return now_.load(); }};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread worker_;
  PeerTransport transport_;
  std::shared_ptr<ScriptedRenewals> script_;
  std::shared_ptr<PeerSession> session_;
  std::future<void> finished_;
};

TEST_F(LeaseKeeperTest, ALongLeaseIsRenewedEveryCheck) {
  answer(lease_for(5000));
  answer(lease_for(5000));
  start(5000);
  // The checks fall at 1500 and 3000; stopping at 3300 keeps clear of the third at 4500.
  advance(3300);
  ASSERT_TRUE(asked_times(2));
  const auto times = asked();
  EXPECT_NEAR(static_cast<double>(times[0]), 1500, 100);
  EXPECT_NEAR(static_cast<double>(times[1]), 3000, 150);
  EXPECT_EQ(readiness(), kReady);
  EXPECT_FALSE(stopped());
}

TEST_F(LeaseKeeperTest, AShortLeaseRunsOutUnrenewed) {
  // The first wait is min(800, 1500) = 800 ms, so the keeper wakes with nothing left and ends the
  // session before it would ask.
  start(800);
  advance(700);
  EXPECT_EQ(readiness(), kReady);
  advance(200);
  EXPECT_TRUE(ends_with(kEndedClosed));
  EXPECT_TRUE(asked().empty());
}

TEST_F(LeaseKeeperTest, ARenewalThatAnswersTooLateEndsTheSession) {
  // The check at 1500 leaves 100 ms for the answer: at 1550 the renewal is still open, at 1700 the
  // expiry has won.
  start(1600);  // nothing scripted: the renewal never answers
  advance(1550);
  EXPECT_TRUE(asked_times(1));
  EXPECT_EQ(readiness(), kReady);
  advance(150);
  EXPECT_TRUE(ends_with(kEndedClosed));
  EXPECT_EQ(asked().size(), 1U);
}

TEST_F(LeaseKeeperTest, AnUnavailableServiceIsAskedAgainUntilTheLeaseRunsOut) {
  // The keeper asks at 1500, 3000 and 4500. Its last wait is the 500 ms left until 5000, so the
  // fourth answer stays unused.
  for (int i = 0; i < 4; ++i) answer(core::Unexpected<FailureKind>{FailureKind::AccountUnavailable});
  start(5000);
  advance(5200);
  EXPECT_TRUE(ends_with(kEndedClosed));
  const auto times = asked();
  ASSERT_EQ(times.size(), 3U);
  EXPECT_NEAR(static_cast<double>(times[1] - times[0]), 1500, 150);
  EXPECT_NEAR(static_cast<double>(times[2] - times[1]), 1500, 150);
  EXPECT_EQ(readiness(), kEndedClosed);
  EXPECT_TRUE(stopped());
}

TEST_F(LeaseKeeperTest, TheFirstRenewalsAnswerDecidesTheEnd) {
  struct Case {
    Renewed answer;
    std::uint8_t end;
  };
  // This renewal succeeds but names another introduction, so it gets as far as the tracker, which
  // the failures never reach.
  Lease wrong = lease_for(5000);
  wrong.introduction_id = "other";
  Case cases[] = {
      {core::Unexpected<FailureKind>{FailureKind::Closed}, kEndedClosed},
      {core::Unexpected<FailureKind>{FailureKind::Authorization}, kEndedUnauthorized},
      {core::Unexpected<FailureKind>{FailureKind::Protocol}, kEndedUnauthorized},
      {wrong, kEndedUnauthorized},
  };
  for (auto& c : cases) {
    script_ = std::make_shared<ScriptedRenewals>();
    answer(std::move(c.answer));
    start(5000);
    advance(1600);
    EXPECT_TRUE(ends_with(c.end)) << int(readiness());
  }
}

// An answer that comes as the lease runs out loses to the expiry, whatever
// it says.
TEST_F(LeaseKeeperTest, AnAnswerAtTheExpiryLosesToIt) {
  const Renewed answers[] = {lease_for(5000), core::Unexpected<FailureKind>{FailureKind::Authorization}};
  for (const auto& given : answers) {
    script_ = std::make_shared<ScriptedRenewals>();
    // Asked at about 1500, the script moves the clock to about 6500, past the deadline at 2000, so
    // the expiry decides even when the answer is the authorization failure.
    script_->before_answer = [this] { now_ += 5000; };
    answer(given);
    start(2000);
    advance(1600);
    EXPECT_TRUE(ends_with(kEndedClosed)) << bool(given);
    EXPECT_EQ(asked().size(), 1U);
  }
}

TEST_F(LeaseKeeperTest, AnEndFromElsewhereStopsTheKeeperQuietly) {
  start(5000);
  end_session(*session_, kEndedUnauthorized);
  advance(100);
  EXPECT_TRUE(ends_with(kEndedUnauthorized));
  EXPECT_TRUE(asked().empty());
}

TEST_F(LeaseKeeperTest, APeerNoLongerPermittedEndsAtTheNextCheck) {
  // The good answer is needed: after the first turn the peer is looked up again only once a
  // renewal is accepted, and without an answer the keeper would still be waiting at 1600.
  answer(lease_for(5000));
  start(5000);
  // Taken out of the table behind the transport's back: only the keeper's
  // own check sees it.
  {
    const std::lock_guard lock(transport_.authorization->mutex);
    transport_.authorization->peers.clear();
  }
  advance(1600);
  EXPECT_TRUE(ends_with(kEndedUnauthorized));
}

}  // namespace
}  // namespace quadrel::lib
