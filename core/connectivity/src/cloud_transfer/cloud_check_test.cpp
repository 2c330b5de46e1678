// The periodic cloud check against a client held in the test, a pinned
// monotonic clock and a task that only notes that it ran.
#include "cloud_transfer/cloud_check.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "account_trust/account_device.h"
#include "json/write.h"
#include "platform/clock.h"

namespace quadrel::cloud_transfer {
namespace {

constexpr std::int64_t kCheckStartMs = 9'000'000;

asio::awaitable<void> note_check(std::vector<std::string>* ran, CloudCheckStart start) {
  ran->push_back(start.peer.device_id);
  co_return;
}

// Signed in, active, in front, sync on; peers A, B, C approved and listed,
// all offline unless a case says otherwise.
class CloudChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    session->account_id = "acc";
    session->generation = client->generation.load();
    const std::lock_guard lock(client->main);
    auto& state = client->state;
    state.session = session;
    state.session_active = true;
    state.preferences.sync_enabled = true;
    state.preferences.foreground = true;
    state.approved_peers = {PeerScope{"acc", "a", "ea"}, PeerScope{"acc", "b", "eb"}, PeerScope{"acc", "c", "ec"}};
    roster(false);
  }
  void roster(bool online) {
    core::json::Value devices = core::json::Value::array();
    for (const char* id : {"a", "b", "c"}) {
      core::account_trust::AccountDevice device;
      device.id = id;
      device.endpoint_id = std::string("e") + id;
      device.online = online;
      device.sync_enabled = true;
      devices.push(core::account_trust::account_device_value(device));
    }
    client->state.status = core::json::Value::object();
    client->state.status.append("devices", std::move(devices));
  }
  void change(const std::function<void(client::ClientState::State&)>& step) {
    const std::lock_guard lock(client->main);
    step(client->state);
  }
  void with_state(const std::function<void(CloudTransferState&)>& step) {
    const std::lock_guard lock(client->cloud_state.lock);
    step(client->cloud_state.state);
  }
  // One check; the task, if started, runs to its end and empties nothing:
  // the slot is emptied here as a finished task would.
  bool check() {
    const bool started = start_cloud_check(*client, session, io.get_executor(),
                                           [this](CloudCheckStart start) { return note_check(&ran, std::move(start)); });
    io.restart();
    io.run();
    const std::lock_guard lock(client->cloud_tasks->lock);
    client->cloud_tasks->task.reset();
    return started;
  }
  void advance_seconds(std::int64_t seconds) { now_ms += seconds * 1000; }

  std::atomic<std::int64_t> now_ms{kCheckStartMs};
  core::platform::testing::ScopedMonotonicClock pinned{[this] { return now_ms.load(); }};
  asio::io_context io;
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  std::vector<std::string> ran;
};

TEST_F(CloudChecks, SettingsThatForbidSyncStartNoCheck) {
  using State = client::ClientState::State;
  const struct {
    const char* name;
    std::function<void(State&)> change;
    bool started;
  } cases[] = {
      {"keep on device", [](State& s) { s.preferences.keep_on_device = true; }, false},
      {"capturing", [](State& s) { s.preferences.capturing = true; }, false},
      {"background without a window", [](State& s) { s.preferences.foreground = false; }, false},
      {"background window one second ahead",
       [](State& s) {
         s.preferences.foreground = false;
         s.background_until_ms = kCheckStartMs + 1000;
       },
       true},
      {"no approved peer", [](State& s) { s.approved_peers.clear(); }, false},
  };
  for (const auto& c : cases) {
    client = std::make_shared<client::ClientState>();
    session = std::make_shared<client::SessionContext>();
    SetUp();
    change(c.change);
    ran.clear();
    EXPECT_EQ(check(), c.started) << c.name;
    EXPECT_EQ(ran.size(), c.started ? 1u : 0u) << c.name;
  }
}

TEST_F(CloudChecks, PeersTakeTurnsFromTheCursorAndAreSpacedOut) {
  with_state([](CloudTransferState& s) { s.check_cursor = 4; });
  ASSERT_TRUE(check());
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
  with_state([&](CloudTransferState& s) {
    EXPECT_EQ(s.check_cursor, 2u);
    EXPECT_EQ(s.check_not_before, (kCheckStartMs + 8000) * 1'000'000);
    EXPECT_EQ(s.sync_peers["b"].not_before, (kCheckStartMs + 30000) * 1'000'000);
  });
  EXPECT_EQ(core::json::write(transfer_status_value(client->cloud_state)).value(), R"({"b":{"phase":"checking"}})");
  // Within 8 seconds nothing starts; then the next peer, and b waits its
  // 30 seconds while a and c take their turns.
  advance_seconds(7);
  EXPECT_FALSE(check());
  advance_seconds(1);
  EXPECT_TRUE(check());
  advance_seconds(8);
  EXPECT_TRUE(check());
  advance_seconds(8);
  EXPECT_FALSE(check());
  advance_seconds(6);
  EXPECT_TRUE(check());
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "c", "a", "b"}));
}

TEST_F(CloudChecks, AnOnlinePeerLeavesTheDirectSyncItsGraceTime) {
  roster(true);
  EXPECT_FALSE(check());  // all three first seen now
  with_state([](CloudTransferState& s) {
    s.sync_peers["a"].waiting = true;
    s.sync_peers["b"].last_direct_sync = (kCheckStartMs + 1000) * 1'000'000;
  });
  // A waiting direct sync lets the cloud help at once.
  EXPECT_TRUE(check());
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
  advance_seconds(20);
  // b synced directly 19 s ago; c was first seen 20 s ago.
  EXPECT_TRUE(check());
  EXPECT_EQ(ran.back(), "c");
  advance_seconds(9);
  EXPECT_TRUE(check());
  EXPECT_EQ(ran.back(), "b");
}

TEST_F(CloudChecks, ABusySlotOrPermitStartsNothingButThePeersArePruned) {
  with_state([](CloudTransferState& s) {
    s.sync_peers["gone"] = PeerSync{};
    s.transfer_status["gone"] = core::json::Value::object();
  });
  {
    const std::lock_guard lock(client->cloud_tasks->lock);
    client->cloud_tasks->foreground = 1;
  }
  EXPECT_FALSE(check());
  with_state([](CloudTransferState& s) {
    EXPECT_EQ(s.sync_peers.count("gone"), 0u);
    EXPECT_EQ(s.transfer_status.count("gone"), 1u);  // the status stays
    EXPECT_EQ(s.check_cursor, 1u);
    EXPECT_FALSE(s.check_not_before);
  });
  {
    const std::lock_guard lock(client->cloud_tasks->lock);
    client->cloud_tasks->foreground = 0;
  }
  auto held = session->cloud_permit.try_take();
  ASSERT_TRUE(held);
  EXPECT_FALSE(check());
  held.reset();
  EXPECT_TRUE(check());
  EXPECT_EQ(ran, std::vector<std::string>{"c"});
}

cloud::TransferFailure failure_of(std::uint16_t kind, std::optional<std::uint32_t> retry_after = std::nullopt) {
  cloud::TransferFailure failure = cloud::failure(kind);
  failure.retry_after_s = retry_after;
  return failure;
}

TEST(CloudCheckOutcomes, APairWaitsItsBackOffOrTheLongerDelayAskedForAtMostAnHour) {
  constexpr Instant kNow = 1000 * kNanosPerSecond;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const struct {
    const char* name;
    std::uint32_t failures_before;
    TransferOutcome outcome;
    std::uint32_t failures_after;
    std::int64_t wait_seconds;
  } cases[] = {
      {"done with more to do", 3, Done{true, true}, 0, 8},
      {"done", 3, Done{true, false}, 0, 30},
      {"first failure", 0, failure_of(cloud::kind::kProtocol), 1, 10},
      {"fifth failure", 4, failure_of(cloud::kind::kProtocol), 5, 160},
      {"sixth failure and on", 6, failure_of(cloud::kind::kProtocol), 6, 300},
      {"provider's delay above the back-off", 0, failure_of(cloud::kind::kProviderRetry, 120), 1, 120},
      {"busy drive's delay below the back-off", 2, failure_of(cloud::kind::kDriveBusy, 5), 3, 40},
      {"a delay above an hour", 0, failure_of(cloud::kind::kProviderRetry, 5000), 1, 3600},
      {"the service's delay", 0, cloud::account_failure(cloud::retry_after(700)), 1, 700},
      {"a delay on another kind is not read", 0, failure_of(cloud::kind::kProtocol, 700), 1, 10},
  };
  for (const auto& c : cases) {
    CloudTransferState state;
    state.sync_backoff[{"peer", id}] = Backoff{std::nullopt, c.failures_before};
    record_pair_outcome(state, {"peer", id}, c.outcome, kNow);
    const Backoff& after = state.sync_backoff[{"peer", id}];
    EXPECT_EQ(after.failures, c.failures_after) << c.name;
    EXPECT_EQ(after.not_before, kNow + c.wait_seconds * kNanosPerSecond) << c.name;
  }
  // A refused authorization drops the cached token; other failures keep it.
  CloudTransferState state;
  put_access_token(state, id, AccessToken{}, kNow);
  record_pair_outcome(state, {"peer", id}, failure_of(cloud::kind::kDriveBusy), kNow);
  EXPECT_EQ(state.access_tokens.count(id), 1u);
  record_pair_outcome(state, {"peer", id}, failure_of(cloud::kind::kReauthorization), kNow);
  EXPECT_EQ(state.access_tokens.count(id), 0u);
}

TEST(CloudCheckOutcomes, APeersStatusSaysWhatHappenedAndWhenItIsLookedAtAgain) {
  constexpr Instant kNow = 1000 * kNanosPerSecond;
  const cloud::TransferFailure refused = cloud::host_failure(true);
  const struct {
    const char* name;
    TransferOutcome outcome;
    const char* endpoint;  // byte sums: "e" 101, "d" 100
    const char* status;
  } cases[] = {
      {"more to do", Done{true, true}, "e", R"({"cleanup":null,"phase":"transferring","retry_after_seconds":9})"},
      {"synced", Done{true, false}, "e", R"({"cleanup":null,"phase":"synced","retry_after_seconds":31})"},
      {"nothing to do, no jitter", Done{}, "d", R"({"cleanup":null,"phase":"waiting","retry_after_seconds":30})"},
      {"reauthorization", failure_of(cloud::kind::kReauthorization), "d",
       R"({"cleanup":null,"phase":"reauthorization_required","retry_after_seconds":8})"},
      {"refused by the host", refused, "d",
       R"({"cleanup":null,"phase":"invalid_cloud_data","retry_after_seconds":8})"},
      {"the service's delay", cloud::account_failure(cloud::retry_after(700)), "d",
       R"({"cleanup":null,"phase":"retry_later","retry_after_seconds":8})"},
  };
  for (const auto& c : cases) {
    CloudTransferState state;
    record_peer_status(state, PeerScope{"acc", "peer", c.endpoint}, c.outcome, kNow);
    EXPECT_EQ(core::json::write(state.transfer_status["peer"]).value(), c.status) << c.name;
    EXPECT_EQ(state.check_not_before, kNow + 8 * kNanosPerSecond) << c.name;
  }
  // The peer's first garbage phase is its clean-up; another peer's is not.
  CloudTransferState state;
  state.garbage_phases[{"other", "1"}] = "deleting";
  state.garbage_phases[{"peer", "2"}] = "waiting";
  state.garbage_phases[{"peer", "3"}] = "listing";
  state.sync_peers["peer"].count = 6;
  record_peer_status(state, PeerScope{"acc", "peer", "d"}, failure_of(cloud::kind::kProtocol), kNow);
  EXPECT_EQ(core::json::write(state.transfer_status["peer"]).value(),
            R"({"cleanup":"waiting","phase":"invalid_cloud_data","retry_after_seconds":8})");
  EXPECT_EQ(state.sync_peers["peer"].count, 6u);
  EXPECT_EQ(state.sync_peers["peer"].not_before, kNow + 8 * kNanosPerSecond);
}

}  // namespace
}  // namespace quadrel::cloud_transfer
