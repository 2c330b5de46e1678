// The periodic cloud check against a client held in the test, a pinned
// monotonic clock and a task that only notes that it ran.
#include "cloud_transfer/cloud_check.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account_trust/account_device.h"
#include "cloud_sync/sync_reply.h"
#include "domain/ids.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/host_script.h"
#include "testing/wait.h"

namespace quadrel::cloud_transfer {
// A named namespace: coroutine frames hold some of the helpers' types.
namespace check_tests {

// In milliseconds, while Instant counts nanoseconds, hence the factor of 1'000'000 in the expected
// times. It is a whole number of seconds, 9000, so dividing by 1000 loses nothing.
constexpr std::int64_t kCheckStartMs = 9'000'000;

// A stand-in that leaves the start's "checking" showing, as a check still
// under way would.
asio::awaitable<void> note_check(std::vector<std::string>* ran, CloudCheckStart start) {
  // Runs inside io.run() on the test's own thread, so the list needs no lock.
  ran->push_back(start.peer.device_id);
  start.mark.settle();
  co_return;
}

// Signed in, active, in front, sync on; peers A, B, C approved and listed,
// all offline unless a case says otherwise.
class CloudChecks : public ::testing::Test {
 protected:
  // Tests also call this by hand after replacing the client and the session, to begin a case
  // afresh. It leaves the clock, the io context and the list of runs as they are.
  void SetUp() override {
    session->account_id = "acc";
    // The session must carry the client's generation, or the code under test takes it for an ended
    // one and neither records a status nor takes a mark back.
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
  // Takes no lock itself, because SetUp calls it with the main lock held. The whole status object
  // is replaced, so a second call leaves no devices from the first.
  void roster(bool online) {
    core::json::Value devices = core::json::Value::array();
    for (const char* id : {"a", "b", "c"}) {
      core::account_trust::AccountDevice device;
      device.id = id;
      // Gives "ea", "eb" and "ec", the endpoint ids that SetUp puts in the approved peers.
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
    // The task is only posted here; it runs in io.run() below. The result therefore says whether a
    // task started, not whether it finished.
    const bool started = start_cloud_check(*client, session, io.get_executor(),
                                           [this](CloudCheckStart start) { return note_check(&ran, std::move(start)); });
    // An io_context that ran out of work stays stopped, and run() would return at once without
    // this. It is needed from the second check of a test on.
    io.restart();
    io.run();
    const std::lock_guard lock(client->cloud_tasks->lock);
    // start_cloud_check refuses while the slot holds a task, so without this reset one started
    // check would block all later ones in the test.
    client->cloud_tasks->task.reset();
    return started;
  }
  void advance_seconds(std::int64_t seconds) { now_ms += seconds * 1000; }

  // Atomic because the tasks of CheckTasks read the clock from the runtime while the test holds
  // it. Declared before the pinned clock, whose function reads it, and so destroyed after it.
  std::atomic<std::int64_t> now_ms{kCheckStartMs};
  core::platform::testing::ScopedMonotonicClock pinned{[this] { return now_ms.load(); }};
  asio::io_context io;
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  std::vector<std::string> ran;
};

TEST_F(CloudChecks, SettingsThatForbidSyncStartNoCheck) {
  using State = client::ClientState::State;
  // Each case changes one thing in a setup that would otherwise start a check, so a refusal can be
  // put down to that one change.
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
         // The clock stands still at kCheckStartMs in this test, so the window is open for one
         // more second and the check may start.
         s.background_until_ms = kCheckStartMs + 1000;
       },
       true},
      {"no approved peer", [](State& s) { s.approved_peers.clear(); }, false},
  };
  for (const auto& c : cases) {
    // A started check leaves spacing times and a changed preference behind; on a shared client, a
    // later case could be refused for the wrong reason.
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
  // Past the end of three peers on purpose: 4 modulo 3 is 1, so the turn falls to b and the cursor
  // moves on to 2.
  with_state([](CloudTransferState& s) { s.check_cursor = 4; });
  ASSERT_TRUE(check());
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
  with_state([&](CloudTransferState& s) {
    EXPECT_EQ(s.check_cursor, 2u);
    EXPECT_EQ(s.check_not_before, (kCheckStartMs + 8000) * 1'000'000);
    EXPECT_EQ(s.sync_peers["b"].not_before, (kCheckStartMs + 30000) * 1'000'000);
  });
  // The status still reads checking after the task has ended because note_check settles the mark
  // without recording anything.
  EXPECT_EQ(core::json::write(transfer_status_value(client->cloud_state)).value(), R"({"b":{"phase":"checking"}})");
  // Within 8 seconds nothing starts; then the next peer, and b waits its
  // 30 seconds while a and c take their turns.
  advance_seconds(7);
  EXPECT_FALSE(check());
  // At 8 s the general spacing is over, and the cursor at 2 gives the turn to c.
  advance_seconds(1);
  EXPECT_TRUE(check());
  // At 16 s the cursor stands at 3, which wraps round to a.
  advance_seconds(8);
  EXPECT_TRUE(check());
  // At 24 s the general spacing is over, but every peer still waits: b until 30 s, c until 38 s
  // and a until 46 s.
  advance_seconds(8);
  EXPECT_FALSE(check());
  // At 30 s b's own wait ends exactly, and a wait that has just ended no longer holds a peer back.
  advance_seconds(6);
  EXPECT_TRUE(check());
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "c", "a", "b"}));
}

TEST_F(CloudChecks, AnOnlinePeerLeavesTheDirectSyncItsGraceTime) {
  roster(true);
  // This refused check is needed for the rest of the test: it stamps first_seen on all three
  // peers. It sets no spacing and moves no cursor, so the next check may follow at the same clock
  // time.
  EXPECT_FALSE(check());  // all three first seen now
  with_state([](CloudTransferState& s) {
    s.sync_peers["a"].waiting = true;
    // One second after the start, so that 20 s later b's direct sync is 19 s old and falls just
    // short of the grace time.
    s.sync_peers["b"].last_direct_sync = (kCheckStartMs + 1000) * 1'000'000;
  });
  // A waiting direct sync lets the cloud help at once.
  EXPECT_TRUE(check());
  EXPECT_EQ(ran, std::vector<std::string>{"a"});
  // The cursor is at 1, so b is looked at first and passed over, and c is taken.
  advance_seconds(20);
  // b synced directly 19 s ago; c was first seen 20 s ago.
  EXPECT_TRUE(check());
  EXPECT_EQ(ran.back(), "c");
  // At 29 s the cursor wraps to a, which waits until 30 s after its check at the start. The turn
  // goes to b, whose direct sync is now 28 s old.
  advance_seconds(9);
  EXPECT_TRUE(check());
  EXPECT_EQ(ran.back(), "b");
}

TEST_F(CloudChecks, ABusySlotOrPermitStartsNothingButThePeersArePruned) {
  // The peer "gone" is not among the approved ones, so it is no candidate and its sync entry
  // should be pruned.
  with_state([](CloudTransferState& s) {
    s.sync_peers["gone"] = PeerSync{};
    s.transfer_status["gone"] = core::json::Value::object();
  });
  {
    const std::lock_guard lock(client->cloud_tasks->lock);
    // Foreground work makes start_cloud_check stop at the slot, after pruning and choosing but
    // before it writes any spacing.
    client->cloud_tasks->foreground = 1;
  }
  EXPECT_FALSE(check());
  with_state([](CloudTransferState& s) {
    EXPECT_EQ(s.sync_peers.count("gone"), 0u);
    EXPECT_EQ(s.transfer_status.count("gone"), 1u);  // the status stays
    // Peer a was chosen and lost its turn, although no task started for it.
    EXPECT_EQ(s.check_cursor, 1u);
    EXPECT_FALSE(s.check_not_before);
  });
  {
    const std::lock_guard lock(client->cloud_tasks->lock);
    client->cloud_tasks->foreground = 0;
  }
  {
    // Holding the permit lets the next check get past the slot and stop at the permit. The hold
    // ends with this block, which frees the permit for the last check.
    const auto held = session->cloud_permit.try_take();
    ASSERT_TRUE(held);
    EXPECT_FALSE(check());
  }
  EXPECT_TRUE(check());
  // The two refused checks used up the turns of a and b, so the first one to start is for c. It
  // may start at the same clock time because the refusals set no spacing.
  EXPECT_EQ(ran, std::vector<std::string>{"c"});
}

cloud::TransferFailure failure_of(std::uint16_t kind, std::optional<std::uint32_t> retry_after = std::nullopt) {
  cloud::TransferFailure failure = cloud::failure(kind);
  // Set for whatever kind is given, so that a case can attach a delay to a kind whose delay must
  // be ignored.
  failure.retry_after_s = retry_after;
  return failure;
}

TEST(CloudCheckOutcomes, APairWaitsItsBackOffOrTheLongerDelayAskedForAtMostAnHour) {
  constexpr Instant kNow = 1000 * kNanosPerSecond;
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The back-off expected without a hint is 10 s at the first failure, 40 s at the third, 160 s at
  // the fifth and 300 s at the sixth. The cases with a hint lie on either side of these values.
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
    // Seeded with a failure count and no time, so the time checked below can come from this one
    // call alone.
    state.sync_backoff[{"peer", id}] = Backoff{std::nullopt, c.failures_before};
    record_pair_outcome(state, {"peer", id}, c.outcome, kNow);
    const Backoff& after = state.sync_backoff[{"peer", id}];
    EXPECT_EQ(after.failures, c.failures_after) << c.name;
    EXPECT_EQ(after.not_before, kNow + c.wait_seconds * kNanosPerSecond) << c.name;
  }
  // A refused authorization drops the cached token; other failures keep it.
  CloudTransferState state;
  // The busy drive comes first, to show that a failure as such keeps the token; after the
  // reauthorization failure there would be none left to keep.
  put_access_token(state, id, AccessToken{}, kNow);
  record_pair_outcome(state, {"peer", id}, failure_of(cloud::kind::kDriveBusy), kNow);
  EXPECT_EQ(state.access_tokens.count(id), 1u);
  record_pair_outcome(state, {"peer", id}, failure_of(cloud::kind::kReauthorization), kNow);
  EXPECT_EQ(state.access_tokens.count(id), 0u);
}

TEST(CloudCheckOutcomes, APeersStatusSaysWhatHappenedAndWhenItIsLookedAtAgain) {
  constexpr Instant kNow = 1000 * kNanosPerSecond;
  const cloud::TransferFailure refused = cloud::host_failure(true);
  // The expected seconds are base plus jitter: 101 modulo 5 is 1, which gives 9 and 31, while 100
  // modulo 5 is 0, which gives 8 and 30. The service's 700 s does not show in the status, since it
  // is the pair that waits it out.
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
    // The general spacing is the same for every outcome and takes no jitter.
    EXPECT_EQ(state.check_not_before, kNow + 8 * kNanosPerSecond) << c.name;
  }
  // The peer's first garbage phase is its clean-up; another peer's is not.
  CloudTransferState state;
  // Sorts ahead of the peer's own entries, so simply taking the first entry of the map would
  // report "deleting".
  state.garbage_phases[{"other", "1"}] = "deleting";
  state.garbage_phases[{"peer", "2"}] = "waiting";
  state.garbage_phases[{"peer", "3"}] = "listing";
  // Already at the maximum, so the failure below must leave the count at 6.
  state.sync_peers["peer"].count = 6;
  record_peer_status(state, PeerScope{"acc", "peer", "d"}, failure_of(cloud::kind::kProtocol), kNow);
  EXPECT_EQ(core::json::write(state.transfer_status["peer"]).value(),
            R"({"cleanup":"waiting","phase":"invalid_cloud_data","retry_after_seconds":8})");
  EXPECT_EQ(state.sync_peers["peer"].count, 6u);
  EXPECT_EQ(state.sync_peers["peer"].not_before, kNow + 8 * kNanosPerSecond);
}

// The check task against a scripted host: the test takes the links request
// off the client's queue and answers it; the run is a stand-in that notes
// what it was given and answers what the case says.
constexpr const char* kLinkedId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// In the links answers of these tests this id appears inactive or disabled, so it never becomes a
// candidate. A back-off kept under it for peer a is therefore one that pruning has to drop.
constexpr const char* kOtherId = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// A link needs both flags to be a candidate: active sits on the link itself, enabled on its
// integration. The other fields are the same for every link, so these flags and the id are what
// tell two links apart.
CloudLinkView linked(const char* id, bool active, bool enabled) {
  CloudLinkView link;
  link.integration = CloudIntegration{id, core::cloud_sync::CloudProvider::GoogleDrive, kLinkedId, enabled};
  link.key_id = *core::domain::parse_uuid(kLinkedId);
  link.outgoing = true;
  link.active = active;
  link.data_namespace = std::string(64, '1');
  link.receipt_namespace = std::string(64, '2');
  return link;
}

client::HostAnswer links_answer(std::vector<CloudLinkView> links) {
  core::json::Value reply = core::json::Value::object();
  reply.append("result", core::json::Value("cloud"));
  // The reply goes through the real encoder, so the check task has to decode the links from JSON
  // as it would a host's answer.
  reply.append("reply", core::cloud_sync::cloud_reply_to_value(core::cloud_sync::cloud_results::Links{std::move(links)}));
  return client::HostAnswer(client::HostAnswer::Kind::Answered, std::move(reply));
}

// The default reply suits the kinds that carry none; the cases with an actual answer pass their
// own JSON.
client::HostAnswer answer_of(client::HostAnswer::Kind kind, const char* reply = "null") {
  return client::HostAnswer(kind, *core::json::parse(reply));
}

struct RunLog {
  // The run is logged on the runtime's side while the test reads the list, so both take this lock.
  std::mutex mutex;
  std::vector<TransferRun> runs;
};

// Every parameter is taken by value and so lives in the coroutine frame. The lambda that calls
// this is no coroutine itself, so nothing depends on its captures once it has returned.
asio::awaitable<TransferOutcome> scripted_run(std::shared_ptr<RunLog> log, TransferOutcome outcome,
                                              bool moves_generation, TransferRun run) {
  // Moved before the run returns, so record_status finds a cloud generation other than the one the
  // check started with.
  if (moves_generation) run.client->cloud_generation.fetch_add(1);
  {
    const std::lock_guard lock(log->mutex);
    log->runs.push_back(std::move(run));
  }
  co_return outcome;
}

class CheckTasks : public CloudChecks {
 protected:
  void start(TransferOutcome outcome = Done{}, bool moves_generation = false) {
    RunTransfer run = [log = log, outcome, moves_generation](TransferRun transfer) {
      return scripted_run(log, outcome, moves_generation, std::move(transfer));
    };
    const auto task = [run](CloudCheckStart start) { return run_check_task(std::move(start), run); };
    // A failed ASSERT leaves this helper, not the test that called it; the test would go on to
    // wait for a request that was never made.
    ASSERT_TRUE(start_cloud_check(*client, session, runtime.executor(), task));
  }
  std::optional<client::RecordHostRequest> host_request() { return testing::take_record_request(*client); }
  void answer(client::HostAnswer given) {
    const auto request = host_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(core::json::write(request->command).value(), R"({"action":"cloud","command":{"action":"links"}})");
    // With a fresh client the cursor is 0, so the first check falls to a; the tests rely on this
    // throughout.
    EXPECT_EQ(request->peer, (PeerScope{"acc", "a", "ea"}));
    EXPECT_TRUE(client::handle_reply(*client, request->id, std::move(given)));
  }
  // Waits (real time, bounded) until the task gave its permit back.
  bool finished() {
    // The permit is a safe sign that the status is final. The mark is the last member of
    // CloudCheckStart and is destroyed first, so whatever it takes back is done before the permit
    // is free.
    return quadrel::testing::wait_until([this] { return !session->cloud_permit.taken(); });
  }
  std::string status_of_a() {
    const std::lock_guard lock(client->cloud_state.lock);
    const auto& statuses = client->cloud_state.state.transfer_status;
    const auto found = statuses.find("a");
    return found == statuses.end() ? "none" : core::json::write(found->second).value();
  }
  // Gives none both for a pair without an entry and for an entry without a time.
  std::optional<Instant> backoff_of(const char* device, const char* integration) {
    const std::lock_guard lock(client->cloud_state.lock);
    const auto found = client->cloud_state.state.sync_backoff.find(PairKey{device, integration});
    if (found == client->cloud_state.state.sync_backoff.end()) return std::nullopt;
    return found->second.not_before;
  }
  std::size_t runs() {
    const std::lock_guard lock(log->mutex);
    return log->runs.size();
  }

  // A member of the derived class, so it is destroyed before the client, the session and the
  // pinned clock of the base class, which its tasks use.
  testing::Runtime runtime;
  std::shared_ptr<RunLog> log = std::make_shared<RunLog>();
};

// The seconds include the jitter, so for peer a they are 33 or 11. The clean-up is null because
// the tests that use this set no garbage phase.
std::string peer_status(const char* phase, int seconds) {
  return std::string(R"({"cleanup":null,"phase":")") + phase + R"(","retry_after_seconds":)" + std::to_string(seconds) +
         "}";
}

// Peer a's endpoint "ea" sums to 198: its jitter is 3 s.
TEST_F(CheckTasks, TheLinksAnswerDecidesWhetherARunHappensAndWhatTheStatusSays) {
  // One link above the limit. Each is active and enabled, so the count is the one reason to refuse
  // them.
  std::vector<CloudLinkView> too_many(kMaxLinks + 1, linked(kLinkedId, true, true));
  const struct {
    const char* label;
    std::function<client::HostAnswer()> answer;
    std::string status;
    bool pruned;  // the entries of an unlinked integration of peer a
  } cases[] = {
      {"no links", [] { return links_answer({}); }, peer_status("waiting", 33), true},
      {"only inactive or disabled links",
       [] { return links_answer({linked(kLinkedId, false, true), linked(kOtherId, true, false)}); },
       peer_status("waiting", 33), true},
      {"deferred by the host", [] { return answer_of(client::HostAnswer::Kind::Deferred); },
       peer_status("paused", 11), false},
      {"refused by the host", [] { return answer_of(client::HostAnswer::Kind::Rejected); },
       peer_status("invalid_cloud_data", 11), false},
      {"129 links", [&] { return links_answer(too_many); }, peer_status("invalid_cloud_data", 11), false},
      {"another reply", [] { return answer_of(client::HostAnswer::Kind::Answered, R"({"result":"cloud","reply":{"result":"ack"}})"); },
       peer_status("invalid_cloud_data", 11), false},
      {"another record reply", [] { return answer_of(client::HostAnswer::Kind::Answered, R"({"result":"ack"})"); },
       peer_status("invalid_cloud_data", 11), false},
  };
  for (const auto& c : cases) {
    client = std::make_shared<client::ClientState>();
    session = std::make_shared<client::SessionContext>();
    log = std::make_shared<RunLog>();
    SetUp();
    with_state([](CloudTransferState& s) {
      // The same integration is seeded for two peers: a's entry shows whether pruning happened,
      // b's that it stays within the checked peer.
      s.sync_backoff[{"a", kOtherId}] = Backoff{};
      s.sync_backoff[{"b", kOtherId}] = Backoff{};
    });
    start();
    answer(c.answer());
    ASSERT_TRUE(finished()) << c.label;
    EXPECT_EQ(status_of_a(), c.status) << c.label;
    EXPECT_EQ(runs(), 0u) << c.label;
    with_state([&](CloudTransferState& s) {
      EXPECT_EQ(s.sync_backoff.count({"a", kOtherId}), c.pruned ? 0u : 1u) << c.label;
      EXPECT_EQ(s.sync_backoff.count({"b", kOtherId}), 1u) << c.label;
      // An accepted answer both prunes and earns the long wait, so one flag serves for both: 9000
      // + 33 s when pruned, 9000 + 11 s after a failure.
      EXPECT_EQ(s.sync_peers["a"].not_before, ((kCheckStartMs / 1000) + (c.pruned ? 33 : 11)) * kNanosPerSecond)
          << c.label;
    });
  }
}

TEST_F(CheckTasks, ARunsOutcomeSetsThePairsBackOffAndThePeersStatus) {
  const Instant now = kCheckStartMs * 1'000'000;
  // The pair and the peer wait separately: under a two-minute rate limit the pair is held for 120
  // s while the peer comes up again after 11 s. When the cloud generation moved, the pair's 10 s
  // are still recorded, but the peer's status goes back to none.
  const struct {
    const char* label;
    TransferOutcome outcome;
    bool moves_generation;
    std::string status;
    std::int64_t pair_wait_seconds;
  } cases[] = {
      {"more to do", Done{true, true}, false, peer_status("transferring", 11), 8},
      {"synced", Done{true, false}, false, peer_status("synced", 33), 30},
      {"rate limited for two minutes", failure_of(cloud::kind::kProviderRetry, 120), false,
       peer_status("retry_later", 11), 120},
      {"the cloud generation moved meanwhile", failure_of(cloud::kind::kProtocol), true, "none", 10},
  };
  for (const auto& c : cases) {
    client = std::make_shared<client::ClientState>();
    session = std::make_shared<client::SessionContext>();
    log = std::make_shared<RunLog>();
    SetUp();
    start(c.outcome, c.moves_generation);
    // The first link is inactive, so the second must be the one chosen, though the run is still
    // handed both.
    answer(links_answer({linked(kOtherId, false, true), linked(kLinkedId, true, true)}));
    ASSERT_TRUE(finished()) << c.label;
    ASSERT_EQ(runs(), 1u) << c.label;
    {
      const std::lock_guard lock(log->mutex);
      const TransferRun& run = log->runs.front();
      EXPECT_EQ(run.integration.id, kLinkedId) << c.label;
      EXPECT_EQ(run.links.size(), 2u) << c.label;
      EXPECT_EQ(run.peer.device_id, "a") << c.label;
    }
    EXPECT_EQ(status_of_a(), c.status) << c.label;
    EXPECT_EQ(backoff_of("a", kLinkedId), now + c.pair_wait_seconds * kNanosPerSecond) << c.label;
  }
}

// Aborted, the check records nothing and takes its "checking" back: the
// peer shows what it showed before the check began.
TEST_F(CheckTasks, AnAbortedCheckRecordsNothingAndWithdrawsItsRequest) {
  const struct {
    const char* label;
    std::optional<std::string> before;  // the peer's status before the check
  } cases[] = {
      {"never checked", std::nullopt},
      {"checked before", peer_status("synced", 33)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    client = std::make_shared<client::ClientState>();
    session = std::make_shared<client::SessionContext>();
    SetUp();
    // Put in place before the start, because start_cloud_check moves the status it finds into the
    // mark.
    if (c.before) with_state([&](CloudTransferState& s) { s.transfer_status["a"] = *core::json::parse(*c.before); });
    start();
    // Taking the request proves that the task got as far as waiting for the host. It is never
    // answered, so the abort meets the task in that wait.
    ASSERT_TRUE(host_request());
    EXPECT_EQ(status_of_a(), R"({"phase":"checking"})");
    ForegroundEntry forced = enter_foreground(client->cloud_tasks, true);
    EXPECT_TRUE(forced.aborted);
    ASSERT_TRUE(finished());
    EXPECT_EQ(status_of_a(), c.before.value_or("none"));
    // An abort is not a failure: record_peer_status was not reached, so the count stays at zero.
    with_state([](CloudTransferState& s) { EXPECT_EQ(s.sync_peers["a"].count, 0u); });
    const std::lock_guard lock(client->records.mutex);
    // The request was already off the queue, so this looks at the requests still awaiting a reply:
    // the abort has to remove its entry there too.
    EXPECT_TRUE(client->records.pending.empty());
  }
}

TEST_F(CheckTasks, ACheckNoLongerAllowedEndsPausedWithoutAskingTheHost) {
  // Started on the test's own context, which runs the task only once the
  // peer's approval has gone; the session is still the task's, so the
  // status says why nothing moved.
  const RunTransfer run = [log = log](TransferRun transfer) {
    return scripted_run(log, Done{}, false, std::move(transfer));
  };
  const auto task = [run](CloudCheckStart start) { return run_check_task(std::move(start), run); };
  // The executor belongs to the fixture's io context, which nobody is running yet. The task
  // therefore stays posted while the approval is withdrawn on the next line.
  ASSERT_TRUE(start_cloud_check(*client, session, io.get_executor(), task));
  change([](client::ClientState::State& s) { s.approved_peers.clear(); });
  io.restart();
  io.run();
  EXPECT_FALSE(session->cloud_permit.taken());
  // The refusal counts as a failure, so the wait is the short base of 8 s plus a's jitter of 3 s.
  EXPECT_EQ(status_of_a(), peer_status("paused", 11));
  EXPECT_EQ(runs(), 0u);
  const std::lock_guard lock(client->records.mutex);
  // The task ended at its first test, before a links request was queued.
  EXPECT_TRUE(client->records.queue.empty());
}

}  // namespace check_tests
}  // namespace quadrel::cloud_transfer
