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

}  // namespace
}  // namespace quadrel::cloud_transfer
