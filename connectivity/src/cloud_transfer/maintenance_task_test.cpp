// The sync permit claim, the maintenance start after a direct sync and the
// maintenance task, against a client held in the test, a pinned monotonic
// clock and scripted steps.
#include "cloud_transfer/maintenance_task.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/clock_wait.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/transfer_sign_in.h"
#include "testing/wait.h"

namespace quadrel::cloud_maintenance {
// A named namespace: coroutine frames hold some of the helpers' types.
namespace maintenance_task_tests {

using cloud_transfer::CloudTaskSlot;
using cloud_transfer::Done;
using cloud_transfer::TaskRegistration;
using quadrel::testing::wait_until;

constexpr std::int64_t kStartMs = 7'000'000;
constexpr std::int64_t kNanosPerMs = 1'000'000;

// Holds `unit` until it is aborted.
asio::awaitable<void> hold_until_aborted([[maybe_unused]] client::PermitHold unit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> does_nothing() { co_return; }

class SyncClaims : public ::testing::Test {
 protected:
  bool holds_task() {
    const std::lock_guard lock(slot->lock);
    return slot->task.has_value();
  }
  SyncClaim claim(bool force) { return runtime.run(claim_sync_permit(slot, pool, force)); }

  testing::Runtime runtime;
  std::shared_ptr<CloudTaskSlot> slot = std::make_shared<CloudTaskSlot>();
  client::Permit pool;
};

// On a clock that only the test moves, so that a wait can only end by the
// unit coming back.
TEST_F(SyncClaims, AClaimGetsTheUnitAPushedAsideTaskGivesBack) {
  std::atomic<std::int64_t> now_ms{kStartMs};
  const core::platform::testing::ScopedMonotonicClock pinned([&] { return now_ms.load(); });
  const struct {
    const char* label;
    bool task;
    bool is_check;
    bool forced;
    bool unit;
    bool still_running;
  } cases[] = {
      {"free pool, empty slot", false, false, false, true, false},
      {"maintenance, unforced", true, false, false, true, false},
      {"cloud check, forced", true, true, true, true, false},
      {"cloud check, unforced: left running, no unit", true, true, false, false, true},
  };
  for (const auto& c : cases) {
    slot = std::make_shared<CloudTaskSlot>();
    pool = client::Permit();
    std::optional<TaskRegistration> running;
    if (c.task) {
      auto unit = pool.try_take();
      ASSERT_TRUE(unit);
      running.emplace(cloud_transfer::register_task(
          slot, cloud_transfer::spawn_abortable(runtime.executor(), hold_until_aborted(std::move(*unit))), c.is_check));
    }
    {
      SyncClaim got = claim(c.forced);
      EXPECT_EQ(got.permit.has_value(), c.unit) << c.label;
      EXPECT_EQ(holds_task(), c.still_running) << c.label;
      EXPECT_EQ(slot->foreground, 1U) << c.label;
      EXPECT_EQ(now_ms.load(), kStartMs) << c.label;
    }
    EXPECT_EQ(slot->foreground, 0U) << c.label << ": the claim leaves with its holder";
    if (c.still_running) {
      cloud_transfer::request_run(*slot, true);
      EXPECT_TRUE(wait_until([&] { return !pool.taken(); })) << c.label;
    }
    EXPECT_FALSE(pool.taken()) << c.label << ": the unit goes back with the claim";
  }
}

// On a clock that moves 100 ms at every reading: a task that never gives
// its unit back is waited for 500 ms; nothing is waited for when nothing
// was pushed aside or the pool is closed.
TEST_F(SyncClaims, AClaimWaitsHalfASecondAtMostAndOnlyForAPushedAsideTask) {
  std::atomic<std::int64_t> now_ms{kStartMs};
  const core::platform::testing::ScopedMonotonicClock moving([&] { return now_ms.fetch_add(100); });
  const struct {
    const char* label;
    bool task;
    bool closed;
    bool waits;
  } cases[] = {
      {"unit held elsewhere, nothing to push aside", false, false, false},
      {"pushed-aside task that keeps the unit", true, false, true},
      {"closed pool", true, true, false},
  };
  for (const auto& c : cases) {
    slot = std::make_shared<CloudTaskSlot>();
    pool = client::Permit();
    auto elsewhere = pool.try_take();
    if (c.closed) {
      elsewhere.reset();
      pool.close();
    }
    std::optional<TaskRegistration> running;
    if (c.task) {
      running.emplace(cloud_transfer::register_task(
          slot, cloud_transfer::spawn_abortable(runtime.executor(), does_nothing()), false));
    }
    const std::int64_t started = now_ms.load();
    const SyncClaim got = claim(false);
    const std::int64_t waited = now_ms.load() - started;
    EXPECT_FALSE(got.permit) << c.label;
    if (c.waits) {
      EXPECT_GE(waited, cloud_transfer::kAbortWaitMs) << c.label;
      EXPECT_LE(waited, cloud_transfer::kAbortWaitMs + 300) << c.label;
    } else {
      EXPECT_LE(waited, 300) << c.label;
    }
  }
}

// ---- Starts and the task -------------------------------------------------------------

// The step a test scripts: it notes its start, then waits until the test
// gives its outcome (or forever), and may move the cloud generation first.
struct ScriptedStep {
  std::mutex mutex;
  std::vector<std::string> started;
  std::optional<cloud_transfer::TransferOutcome> outcome;
  bool moves_generation = false;

  void give(cloud_transfer::TransferOutcome given) {
    const std::lock_guard lock(mutex);
    outcome = std::move(given);
  }
  std::size_t starts() {
    const std::lock_guard lock(mutex);
    return started.size();
  }
};

std::optional<cloud_transfer::TransferOutcome> given_outcome(ScriptedStep& script) {
  const std::lock_guard lock(script.mutex);
  return script.outcome;
}

asio::awaitable<cloud_transfer::TransferOutcome> scripted_step(std::shared_ptr<ScriptedStep> script, StepStart start) {
  {
    const std::lock_guard lock(script->mutex);
    script->started.push_back(start.peer.device_id);
  }
  while (true) {
    std::optional<cloud_transfer::TransferOutcome> outcome = given_outcome(*script);
    if (outcome) {
      if (script->moves_generation) start.client->cloud_generation.fetch_add(1);
      co_return *outcome;
    }
    co_await lib::sleep_one_slice(2);
  }
}

// Signed in, active, in front, sync on; peers a and b approved and listed.
class MaintenanceStarts : public ::testing::Test {
 public:
  void SetUp() override {
    testing::sign_in_for_cloud(
        *client, session, "acc", {PeerScope{"acc", "a", "ea"}, PeerScope{"acc", "b", "eb"}},
        testing::listed_devices({{"a", "ea"}, {"b", "eb"}, {"x", "ex"}}));
  }
  void synced_seconds_ago(const char* device, std::int64_t seconds) {
    with_state([&](cloud_transfer::CloudTransferState& s) {
      s.sync_peers[device].last_direct_sync = (now_ms.load() - seconds * 1000) * kNanosPerMs;
    });
  }
  void with_state(const std::function<void(cloud_transfer::CloudTransferState&)>& step) {
    const std::lock_guard lock(client->cloud_state.lock);
    step(client->cloud_state.state);
  }
  std::optional<std::int64_t> next_maintenance_ms(const char* device) {
    const std::lock_guard lock(client->cloud_state.lock);
    const auto& next = client->cloud_state.state.next_maintenance;
    const auto found = next.find(device);
    if (found == next.end()) return std::nullopt;
    return found->second / kNanosPerMs;
  }
  bool start(const char* device) {
    const MaintenanceTask task = [script = script](MaintenanceStart start) {
      RunStep step = [script](StepStart input) { return scripted_step(script, std::move(input)); };
      return run_task(std::move(start), std::move(step));
    };
    return start_after_direct_sync(*client, session, device, runtime.executor(), task);
  }
  bool slot_empty() {
    const std::lock_guard lock(client->cloud_tasks->lock);
    return !client->cloud_tasks->task;
  }
  // The task has ended once its unit is back.
  bool task_ended() {
    return wait_until([&] { return !session->cloud_permit.taken(); });
  }

  std::atomic<std::int64_t> now_ms{kStartMs};
  core::platform::testing::ScopedMonotonicClock pinned{[this] { return now_ms.load(); }};
  testing::Runtime runtime;
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  std::shared_ptr<ScriptedStep> script = std::make_shared<ScriptedStep>();
};

TEST_F(MaintenanceStarts, OnlyARecentDirectSyncWithADueListedPeerStartsAStep) {
  using State = client::ClientState::State;
  const struct {
    const char* label;
    const char* device;
    std::int64_t synced_ago;  // seconds; -1: never
    std::optional<std::int64_t> next_in;  // seconds from now
    std::function<void(State&)> change;
    bool started;
  } cases[] = {
      {"synced 5 s ago", "a", 5, std::nullopt, nullptr, true},
      {"synced 19 s ago", "a", 19, std::nullopt, nullptr, true},
      {"synced 20 s ago", "a", 20, std::nullopt, nullptr, false},
      {"never synced directly", "a", -1, std::nullopt, nullptr, false},
      {"next maintenance one second ahead", "a", 5, 1, nullptr, false},
      {"next maintenance reached now", "a", 5, 0, nullptr, true},
      {"not among the account devices", "z", 5, std::nullopt, nullptr, false},
      {"listed but not approved", "x", 5, std::nullopt, nullptr, false},
      {"sync kept on the device", "a", 5, std::nullopt, [](State& s) { s.preferences.keep_on_device = true; }, false},
  };
  for (const auto& c : cases) {
    client = std::make_shared<client::ClientState>();
    session = std::make_shared<client::SessionContext>();
    SetUp();
    if (c.change) {
      const std::lock_guard lock(client->main);
      c.change(client->state);
    }
    if (c.synced_ago >= 0) synced_seconds_ago(c.device, c.synced_ago);
    if (c.next_in) {
      with_state([&](cloud_transfer::CloudTransferState& s) {
        s.next_maintenance[c.device] = (now_ms.load() + *c.next_in * 1000) * kNanosPerMs;
      });
    }
    ASSERT_EQ(start(c.device), c.started) << c.label;
    if (!c.started) {
      EXPECT_TRUE(slot_empty()) << c.label;
      EXPECT_FALSE(session->cloud_permit.taken()) << c.label;
      continue;
    }
    EXPECT_EQ(next_maintenance_ms(c.device), now_ms.load() + 30000) << c.label;
    {
      const std::lock_guard lock(client->cloud_tasks->lock);
      EXPECT_TRUE(client->cloud_tasks->task) << c.label;
      EXPECT_FALSE(client->cloud_tasks->is_check) << c.label;
      EXPECT_EQ(client->cloud_tasks->generation, 1U) << c.label;
    }
    EXPECT_TRUE(session->cloud_permit.taken()) << c.label;
    script->give(Done{});
    ASSERT_TRUE(task_ended()) << c.label;
    script = std::make_shared<ScriptedStep>();
  }
}

TEST_F(MaintenanceStarts, ABusySlotAForegroundSyncOrATakenUnitStartsNothing) {
  synced_seconds_ago("a", 1);
  {
    const std::lock_guard lock(client->cloud_tasks->lock);
    client->cloud_tasks->foreground = 1;
  }
  EXPECT_FALSE(start("a"));
  {
    const std::lock_guard lock(client->cloud_tasks->lock);
    client->cloud_tasks->foreground = 0;
  }
  {
    auto unit = session->cloud_permit.try_take();
    EXPECT_FALSE(start("a"));
  }
  // A check in the slot: no step, and the check is left alone.
  TaskRegistration check = cloud_transfer::register_task(
      client->cloud_tasks, cloud_transfer::spawn_abortable(runtime.executor(), does_nothing()), true);
  EXPECT_FALSE(start("a"));
  EXPECT_FALSE(slot_empty());
  check.release();
  EXPECT_EQ(next_maintenance_ms("a"), std::nullopt);
  EXPECT_TRUE(start("a"));
  // While the step runs, nothing else starts; the peer waits 30 s.
  synced_seconds_ago("b", 1);
  EXPECT_FALSE(start("b"));
  script->give(Done{false, true});
  ASSERT_TRUE(task_ended());
  EXPECT_TRUE(wait_until([&] { return slot_empty(); }));
  now_ms += 9000;
  synced_seconds_ago("a", 1);
  EXPECT_TRUE(start("a")) << "more left: due again 8 s later";
  script->give(Done{});
  ASSERT_TRUE(task_ended());
}

TEST_F(MaintenanceStarts, TheStepsOutcomeSetsWhenThePeerIsDueAgain) {
  const struct {
    const char* label;
    std::optional<cloud_transfer::TransferOutcome> outcome;  // none: the step never ends
    bool moves_generation;
    std::int64_t due_in_ms;
  } cases[] = {
      {"done with more", Done{false, true}, false, 8000},
      {"done", Done{true, false}, false, 60000},
      {"failed", cloud::failure(cloud::kind::kProtocol), false, 30000},
      {"cut short at 8 s", std::nullopt, false, 30000},
      {"cloud generation moved meanwhile", Done{false, true}, true, 30000},
  };
  for (const auto& c : cases) {
    client = std::make_shared<client::ClientState>();
    session = std::make_shared<client::SessionContext>();
    script = std::make_shared<ScriptedStep>();
    script->moves_generation = c.moves_generation;
    SetUp();
    synced_seconds_ago("a", 1);
    ASSERT_TRUE(start("a")) << c.label;
    ASSERT_TRUE(wait_until([&] { return script->starts() == 1; })) << c.label;
    if (c.outcome) {
      script->give(*c.outcome);
    } else {
      now_ms += 7999;
      EXPECT_TRUE(session->cloud_permit.taken()) << c.label;
      now_ms += 1;
    }
    ASSERT_TRUE(task_ended()) << c.label;
    EXPECT_TRUE(wait_until([&] { return slot_empty(); })) << c.label;
    EXPECT_EQ(next_maintenance_ms("a"), now_ms.load() + c.due_in_ms) << c.label;
  }
}

TEST_F(MaintenanceStarts, AClaimOrARunRequestStopsTheStepWhichRecordsNothing) {
  const struct {
    const char* label;
    std::function<void(MaintenanceStarts&)> push_aside;
  } cases[] = {
      {"unforced run request", [](MaintenanceStarts& t) { client::request_maintenance_run(*t.client, false); }},
      {"unforced claim",
       [](MaintenanceStarts& t) {
         const SyncClaim claim = t.runtime.run(claim_sync_permit(t.client->cloud_tasks, t.session->sync_permit, false));
         EXPECT_TRUE(claim.permit);
       }},
      {"connection to a peer being set up",
       [](MaintenanceStarts& t) { client::set_peer_state(*t.client, t.session->generation, "b", "connecting"); }},
  };
  for (const auto& c : cases) {
    client = std::make_shared<client::ClientState>();
    session = std::make_shared<client::SessionContext>();
    script = std::make_shared<ScriptedStep>();
    SetUp();
    synced_seconds_ago("a", 1);
    ASSERT_TRUE(start("a")) << c.label;
    ASSERT_TRUE(wait_until([&] { return script->starts() == 1; })) << c.label;
    c.push_aside(*this);
    ASSERT_TRUE(task_ended()) << c.label;
    EXPECT_TRUE(slot_empty()) << c.label;
    EXPECT_EQ(next_maintenance_ms("a"), now_ms.load() + 30000) << c.label << ": the start's entry stays";
  }
}

TEST_F(MaintenanceStarts, ADirectSyncReportedSyncedIsWhatAStartLooksAt) {
  client::set_peer_state(*client, session->generation + 1, "a", "synced");
  with_state([](cloud_transfer::CloudTransferState& s) { EXPECT_EQ(s.sync_peers.count("a"), 0u) << "a stale report"; });
  // Every report makes the peer's entry; only "waiting" and "synced" change it.
  client::set_peer_state(*client, session->generation, "a", "paused");
  with_state([](cloud_transfer::CloudTransferState& s) {
    ASSERT_EQ(s.sync_peers.count("a"), 1u);
    EXPECT_FALSE(s.sync_peers["a"].waiting);
    EXPECT_FALSE(s.sync_peers["a"].last_direct_sync);
  });
  client::set_peer_state(*client, session->generation, "a", "waiting");
  client::set_peer_state(*client, session->generation, "a", "paused");
  with_state([](cloud_transfer::CloudTransferState& s) { EXPECT_TRUE(s.sync_peers["a"].waiting); });
  EXPECT_FALSE(start("a"));
  client::set_peer_state(*client, session->generation, "a", "synced");
  with_state([&](cloud_transfer::CloudTransferState& s) {
    EXPECT_FALSE(s.sync_peers["a"].waiting);
    EXPECT_EQ(s.sync_peers["a"].last_direct_sync, now_ms.load() * kNanosPerMs);
  });
  now_ms += 19999;
  EXPECT_TRUE(start("a"));
  script->give(Done{});
  ASSERT_TRUE(task_ended());
}

}  // namespace maintenance_task_tests
}  // namespace quadrel::cloud_maintenance
