// The checks that let a cloud transfer go on, against a client held in the
// test with a pinned monotonic clock.
#include "cloud_transfer/transfer_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "json/parse.h"
#include "platform/clock.h"

namespace quadrel::cloud_transfer {
namespace {

constexpr std::int64_t kContextNowMs = 5'000'000;
// The same moment in nanoseconds, the unit the checks compare in: 5,000,000 ms is 5,000 s, or
// 5,000,000,000,000 ns. The two constants must stay in step.
constexpr Instant kContextNow = kContextNowMs * 1'000'000;

// Signed in, active, in front, sync on, one approved peer listed in the
// roster; the run started under the current cloud generation.
class TransferChecks : public ::testing::Test {
 protected:
  // Also called again before each row of the case table, so it has to put back whatever a row may
  // change: the session, the preferences, the background window and the approved peers.
  void SetUp() override {
    session->account_id = "acc";
    session->generation = client->generation.load();
    const std::lock_guard lock(client->main);
    auto& state = client->state;
    state.session = session;
    // Both devices are approved below, so for the second one it is the revoked mark in this roster
    // that decides.
    state.status = core::json::parse(
                       R"({"phase":"online","devices":[{"id":"desk","endpoint_id":"e1","revoked":false},)"
                       R"({"id":"old","endpoint_id":"e2","revoked":true}]})")
                       .value();
    state.session_active = true;
    state.background_until_ms.reset();
    state.preferences = core::processing_devices::Preferences{};
    state.preferences.sync_enabled = true;
    state.preferences.foreground = true;
    state.approved_peers = {PeerScope{"acc", "desk", "e1"}, PeerScope{"acc", "old", "e2"}};
  }
  // By default the lease ends one second after the pinned time. The cloud generation is copied at
  // the call, so a context made after a change starts out under the new value.
  TransferContext context(Instant lease_expiry = kContextNow + kNanosPerSecond) {
    return TransferContext{PeerScope{"acc", "desk", "e1"}, client, session,
                           std::make_shared<LeaseExpiry>(lease_expiry), lease.watch(),
                           client->cloud_generation.load()};
  }
  // Takes the same main lock under which may_run reads the state, and so must not be called with
  // it held.
  void change(const std::function<void(client::ClientState::State&)>& step) {
    const std::lock_guard lock(client->main);
    step(client->state);
  }

  // Declared before the pinned clock, whose callback reads it; members are destroyed in reverse
  // order, so the value outlives the clock.
  std::atomic<std::int64_t> now_ms{kContextNowMs};
  core::platform::testing::ScopedMonotonicClock pinned{[this] { return now_ms.load(); }};
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  cloud_provider::CancelSender lease;
};

TEST_F(TransferChecks, APeerMayRunOnlyWhileTheSessionSettingsAndRosterAllowIt) {
  using State = client::ClientState::State;
  // A row without a change function tests the state as SetUp leaves it, with only the peer varied.
  // The other rows alter the state first.
  const struct {
    const char* name;
    std::function<void(State&)> change;
    PeerScope peer;
    bool allowed;
  } cases[] = {
      {"approved and listed", nullptr, {"acc", "desk", "e1"}, true},
      {"revoked device", nullptr, {"acc", "old", "e2"}, false},
      {"device under another endpoint", nullptr, {"acc", "desk", "e9"}, false},
      {"not approved", [](State& s) { s.approved_peers.resize(1); }, {"acc", "old", "e2"}, false},
      {"approved under another account", [](State& s) { s.approved_peers.push_back({"other", "desk", "e1"}); },
       {"other", "desk", "e1"}, false},
      {"keep on device", [](State& s) { s.preferences.keep_on_device = true; }, {"acc", "desk", "e1"}, false},
      {"sync off", [](State& s) { s.preferences.sync_enabled = false; }, {"acc", "desk", "e1"}, false},
      {"capturing", [](State& s) { s.preferences.capturing = true; }, {"acc", "desk", "e1"}, false},
      {"account inactive", [](State& s) { s.session_active = false; }, {"acc", "desk", "e1"}, false},
      {"background without a window", [](State& s) { s.preferences.foreground = false; }, {"acc", "desk", "e1"},
       false},
      {"background window one second ahead",
       [](State& s) {
         s.preferences.foreground = false;
         s.background_until_ms = kContextNowMs + 1000;
       },
       {"acc", "desk", "e1"}, true},
      {"background window ending now",
       [](State& s) {
         s.preferences.foreground = false;
         // A window that ends exactly now is already over, while the row above, ending 1,000 ms
         // later, still allows the run.
         s.background_until_ms = kContextNowMs;
       },
       {"acc", "desk", "e1"}, false},
      {"another session installed",
       [](State& s) {
         // Only the session in the locked state is replaced. The client's atomic generation still
         // matches the run's, so the refusal comes from the comparison made under the lock.
         s.session = std::make_shared<client::SessionContext>();
         s.session->generation = 99;
       },
       {"acc", "desk", "e1"}, false},
  };
  for (const auto& c : cases) {
    // Undoes the row before, so that no change carries over into the next one.
    SetUp();
    if (c.change) change(c.change);
    EXPECT_EQ(may_run(*client, *session, c.peer, client->cloud_generation.load()), c.allowed) << c.name;
  }
}

TEST_F(TransferChecks, AMovedGenerationStopsTheRunAndItsProviderOperations) {
  const TransferContext run = context();
  const cloud_provider::StopCheck guard = provider_guard(run, kContextNow + kNanosPerSecond);
  EXPECT_TRUE(still_current(run));
  EXPECT_TRUE((*guard.may_go_on)());
  // The run keeps the generation it copied at its start, and the guard copied that from the run,
  // so both now differ from the client's.
  client->cloud_generation.fetch_add(1);
  EXPECT_FALSE(still_current(run));
  EXPECT_FALSE((*guard.may_go_on)());
  // A new session, under the same cloud generation, stops them too.
  const TransferContext later = context();
  // The later context already carries the raised cloud generation, which leaves the session's
  // generation as the sole mismatch.
  client->generation.fetch_add(1);
  EXPECT_FALSE(still_current(later));
  EXPECT_FALSE((*provider_guard(later, kContextNow + kNanosPerSecond).may_go_on)());
}

TEST_F(TransferChecks, TheLeaseEndsBothChecksWhenItsExpiryIsReachedOrItIsLost) {
  const TransferContext run = context();
  // With the deadline ten seconds ahead and the lease only one, it is the lease that ends the
  // callback's consent below.
  const cloud_provider::StopCheck guard = provider_guard(run, kContextNow + 10 * kNanosPerSecond);
  EXPECT_EQ(guard.cancel, run.lease_loss);
  // A renewal moves the expiry for the callback too.
  now_ms = kContextNowMs + 1000;
  // Now equals the lease's expiry, both at 5,001 s, and an expiry that is reached counts as
  // passed.
  EXPECT_FALSE(still_current(run));
  EXPECT_FALSE((*guard.may_go_on)());
  // Moves the expiry to 5,005 s in the object that the run and the guard share, so the guard built
  // earlier goes on again.
  run.lease_expiry->set(kContextNow + 5 * kNanosPerSecond);
  EXPECT_TRUE(still_current(run));
  EXPECT_TRUE((*guard.may_go_on)());
  // A lost lease stops the run while its expiry lies ahead; the callback
  // leaves the loss to the operation's cancel watch.
  lease.cancel();
  EXPECT_FALSE(still_current(run));
  EXPECT_TRUE((*guard.may_go_on)());
  // may_continue asks the cancel watch too, so it reports the loss although the callback alone
  // still answers true.
  EXPECT_EQ(cloud_provider::may_continue(guard).error().kind, cloud_provider::ProviderErrorKind::Cancelled);
}

TEST_F(TransferChecks, AKeeperThatWentCountsAsALostLease) {
  // A sender of the test's own, so that it can be destroyed without being cancelled first.
  auto keeper = std::make_unique<cloud_provider::CancelSender>();
  TransferContext run = context();
  run.lease_loss = keeper->watch();
  EXPECT_TRUE(still_current(run));
  keeper.reset();
  EXPECT_FALSE(still_current(run));
}

TEST_F(TransferChecks, TheCallbackStopsAtItsDeadlineAndWhenTheClientIsGone) {
  {
    const TransferContext run = context(kContextNow + 60 * kNanosPerSecond);
    // The deadline equals now while the lease has 60 seconds left, so the deadline alone stops the
    // operation, and the kind is Stopped instead of Cancelled.
    const cloud_provider::StopCheck at_deadline = provider_guard(run, kContextNow);
    EXPECT_FALSE((*at_deadline.may_go_on)());
    EXPECT_EQ(cloud_provider::may_continue(at_deadline).error().kind, cloud_provider::ProviderErrorKind::Stopped);
  }

  cloud_provider::StopCheck outliving;
  {
    // The context holds the client strongly and goes at the end of this block; the guard copied
    // out of it stays.
    TransferContext held = context(kContextNow + 60 * kNanosPerSecond);
    outliving = provider_guard(held, kContextNow + 60 * kNanosPerSecond);
    EXPECT_TRUE((*outliving.may_go_on)());
  }
  // The callback does not keep the client alive.
  const std::weak_ptr<client::ClientState> watched = client;
  // Drops the fixture's own reference, the last strong one. If the guard held another, the expiry
  // check below would fail.
  client.reset();
  EXPECT_TRUE(watched.expired());
  // Deadline and lease are still 60 seconds ahead, so the refusal comes from the client that can
  // no longer be locked.
  EXPECT_FALSE((*outliving.may_go_on)());
}

}  // namespace
}  // namespace quadrel::cloud_transfer
