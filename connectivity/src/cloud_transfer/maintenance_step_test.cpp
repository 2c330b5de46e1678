// One maintenance step against a client held in the test, a pinned
// monotonic clock, the host answered from the test and a scripted run.
#include "cloud_transfer/maintenance_step.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "cloud_sync/cloud_links.h"
#include "json/parse.h"
#include "json/write.h"
#include "lib/clock_wait.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/transfer_sign_in.h"
#include "testing/host_script.h"
#include "testing/wait.h"

namespace quadrel::cloud_maintenance {
// A named namespace: coroutine frames hold some of the helpers' types.
namespace maintenance_step_tests {

using cloud_transfer::CloudIntegration;
using cloud_transfer::CloudLinkView;
using cloud_transfer::Done;
using cloud_transfer::PairKey;
using cloud_transfer::TransferRun;

// Plays both sides of a maintenance step: the step runs as a coroutine on the runtime's executor
// while the test thread takes its links question from the client's queue and answers it. The
// transfer itself is a scripted coroutine that notes which integration it was given and returns a
// preset outcome. Time stands still unless a test moves it, so waits are compared as exact
// instants. The series test calls the recording function directly on a local state, and the last
// test goes through the real task start to see the time budget at work.
constexpr std::int64_t kStepStartMs = 5'000'000;
// Nanoseconds in a millisecond: the pinned clock counts milliseconds, the transfer state
// nanoseconds. The start is thus 5,000,000 ms, or 5,000,000,000,000 ns.
constexpr std::int64_t kNanos = 1'000'000;
constexpr const char* kFirst = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
constexpr const char* kSecond = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr const char* kGrant = "0f8fad5b-d9cb-469f-a165-70867728950e";

CloudLinkView step_link(const char* integration_id) {
  CloudLinkView link;
  link.integration = CloudIntegration{integration_id, core::cloud_sync::CloudProvider::OneDrive, kGrant, true};
  // The grant string doubles as the key id, so it has to parse as a UUID for value() to succeed.
  link.key_id = core::domain::parse_uuid(kGrant).value();
  link.outgoing = true;
  link.active = true;
  link.data_namespace = std::string(64, '1');
  link.receipt_namespace = std::string(64, '2');
  return link;
}

// Wraps the links in two layers, as the host does: an outer record with result "cloud" whose reply
// has result "links" and the list. The order of the links is kept, which matters where a test
// expects the first one to be chosen.
client::HostAnswer links_answer(const std::vector<CloudLinkView>& links) {
  core::json::Value listed = core::json::Value::array();
  for (const CloudLinkView& link : links) listed.push(core::cloud_sync::link_view_to_value(link));
  core::json::Value reply = core::json::Value::object();
  reply.append("result", core::json::Value("links"));
  reply.append("links", std::move(listed));
  core::json::Value record = core::json::Value::object();
  record.append("result", core::json::Value("cloud"));
  record.append("reply", std::move(reply));
  return client::HostAnswer(client::HostAnswer::Kind::Answered, std::move(record));
}

// What the scripted run saw, and what it answers.
struct RunScript {
  // Guards the list below, which the run fills on the runtime's side while the test thread reads
  // it through ran().
  std::mutex mutex;
  std::vector<std::string> integrations;
  TransferOutcome outcome = Done{};
  // Atomic because the running coroutine reads it on each turn of its loop while the test may
  // change it.
  std::atomic<bool> endless{false};
};

// The script comes in by value, so the coroutine's frame keeps it alive after the lambda that
// started it is gone.
asio::awaitable<TransferOutcome> scripted_run(std::shared_ptr<RunScript> script, TransferRun run) {
  {
    // The block ends the lock before the loop below can suspend.
    const std::lock_guard lock(script->mutex);
    // Noted before the loop, so a test can see that an endless run has begun.
    script->integrations.push_back(run.integration.id);
  }
  while (script->endless) co_await lib::sleep_one_slice(2);
  co_return script->outcome;
}

// Signed in, active, in front, sync on; peer a approved and listed.
class MaintenanceSteps : public ::testing::Test {
 protected:
  // Works from the current members alone, because the table test replaces client and session and
  // then calls it again for each case.
  void SetUp() override {
    testing::sign_in_for_cloud(*client, session, "acc", {peer},
                                               testing::listed_devices({{"a", "ea"}}));
  }
  std::future<TransferOutcome> step() {
    // The lambda is no coroutine itself: it only returns one that holds its own script pointer, so
    // no frame depends on the captures.
    cloud_transfer::RunTransfer run = [script = script](TransferRun transfer) {
      return scripted_run(script, std::move(transfer));
    };
    // The cloud generation is read at the moment of the start, so the step counts as current.
    StepStart start{client, session, peer, client->cloud_generation.load()};
    return asio::co_spawn(asio::make_strand(runtime.executor()), run_step(std::move(start), std::move(run)),
                          asio::use_future);
  }
  // The step's links question, answered with `answer`.
  void answer_links(client::HostAnswer answer) {
    // Needs a step already started, since the request is the one that step puts in the queue.
    const auto request = testing::take_record_request(*client);
    ASSERT_TRUE(request);
    EXPECT_EQ(core::json::write(request->command).value(), R"({"action":"cloud","command":{"action":"links"}})");
    EXPECT_EQ(request->peer, peer);
    EXPECT_TRUE(client::handle_reply(*client, request->id, std::move(answer)));
  }
  // The step has to start first and the answer follows, because the step stays suspended on its
  // question until the reply comes.
  TransferOutcome step_with(client::HostAnswer answer) {
    auto running = step();
    answer_links(std::move(answer));
    // This bound runs on real time, not on the pinned clock, so a step that hangs is reported even
    // though the test's time stands still.
    EXPECT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return running.get();
  }
  std::optional<cloud_transfer::Backoff> backoff_of(const char* integration) {
    const std::lock_guard lock(client->cloud_state.lock);
    // Looked up with find, because indexing would create the very entry whose absence the tests
    // check. None means that no run was recorded for the pair.
    const auto& table = client->cloud_state.state.maintenance_backoff;
    const auto found = table.find(PairKey{"a", integration});
    if (found == table.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> ran() {
    // Returns a copy made under the lock, so the caller can compare it while a run may still add
    // to the list.
    const std::lock_guard lock(script->mutex);
    return script->integrations;
  }

  // Declared before the pin that reads it. Members are destroyed in reverse order, so the runtime
  // goes first, then the pin, then this value.
  std::atomic<std::int64_t> now_ms{kStepStartMs};
  core::platform::testing::ScopedMonotonicClock pinned{[this] { return now_ms.load(); }};
  testing::Runtime runtime;
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  // The device and endpoint ids match the one device that SetUp lists; the roster lookup in the
  // last test depends on that.
  PeerScope peer{"acc", "a", "ea"};
  std::shared_ptr<RunScript> script = std::make_shared<RunScript>();
};

TEST_F(MaintenanceSteps, TheLinksAnswerDecidesWhetherARunHappensAndOnlyARunMovesTheBackOff) {
  // The same link repeated up to the limit: the count is what is tested, and the duplicates still
  // lead to a single run.
  const std::vector<CloudLinkView> full(cloud_transfer::kMaxLinks, step_link(kFirst));
  std::vector<CloudLinkView> over = full;
  over.push_back(step_link(kFirst));
  const struct {
    const char* label;
    client::HostAnswer answer;
    std::optional<cloud::TransferFailure> failure;  // none: done
    bool runs;
  } cases[] = {
      {"128 links", links_answer(full), std::nullopt, true},
      {"129 links", links_answer(over), cloud::failure(cloud::kind::kProtocol), false},
      {"no links", links_answer({}), std::nullopt, false},
      {"refused by the host", client::HostAnswer(client::HostAnswer::Kind::Rejected, core::json::Value()),
       cloud::host_failure(true), false},
      {"another cloud reply",
       client::HostAnswer(client::HostAnswer::Kind::Answered,
                          core::json::parse(R"({"result":"cloud","reply":{"result":"ack"}})").value()),
       cloud::failure(cloud::kind::kProtocol), false},
  };
  for (const auto& c : cases) {
    // Fresh objects for each case: the first case records a back-off for the integration, which
    // would otherwise be found again in the cases that expect none.
    client = std::make_shared<client::ClientState>();
    session = std::make_shared<client::SessionContext>();
    script = std::make_shared<RunScript>();
    SetUp();
    // Rebuilt from its parts because the case is const and the helper wants an answer it can move
    // from.
    client::HostAnswer answer(c.answer.kind, c.answer.reply);
    const TransferOutcome outcome = step_with(std::move(answer));
    if (c.failure) {
      EXPECT_EQ(outcome, TransferOutcome(*c.failure)) << c.label;
    } else {
      EXPECT_EQ(outcome, TransferOutcome(Done{})) << c.label;
    }
    EXPECT_EQ(ran().size(), c.runs ? 1u : 0u) << c.label;
    // The entry exists exactly when the run happened, so a refusal, a bad reply or an empty list
    // leaves the pair without a wait.
    EXPECT_EQ(backoff_of(kFirst).has_value(), c.runs) << c.label;
  }
}

TEST_F(MaintenanceSteps, AStepThePeerMayNotHaveAsksNothing) {
  {
    const std::lock_guard lock(client->main);
    // This preference alone makes the check at the start of the step refuse the peer; the sign-in
    // from SetUp is otherwise complete.
    client->state.preferences.keep_on_device = true;
  }
  auto running = step();
  // Asserted before get(), which would block for good on a step that waits for an answer nobody
  // gives.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(running.get(), TransferOutcome(cloud::failure(cloud::kind::kNotWanted)));
  const std::lock_guard lock(client->records.mutex);
  // An empty queue shows that the step ended before its links question was asked.
  EXPECT_TRUE(client->records.queue.empty());
}

TEST_F(MaintenanceSteps, TheRunsOutcomeIsThePairsBackOffAndAReauthorizationDropsOneToken) {
  for (const char* id : {kFirst, kSecond}) {
    cloud_transfer::AccessToken token;
    token.token = "token";
    // One hour ahead of a clock that does not move in this test, so a token missing later was
    // dropped and did not expire.
    token.expires = (now_ms.load() + 3'600'000) * kNanos;
    const std::lock_guard lock(client->cloud_state.lock);
    cloud_transfer::put_access_token(client->cloud_state.state, id, std::move(token), 0);
  }
  script->outcome = cloud::failure(cloud::kind::kReauthorization);
  // Neither integration has a wait yet, and the one listed first is taken.
  const TransferOutcome outcome = step_with(links_answer({step_link(kFirst), step_link(kSecond)}));
  EXPECT_EQ(outcome, TransferOutcome(cloud::failure(cloud::kind::kReauthorization)));
  EXPECT_EQ(ran(), std::vector<std::string>{kFirst});
  const auto backoff = backoff_of(kFirst);
  ASSERT_TRUE(backoff);
  EXPECT_EQ(backoff->failures, 1u);
  // A first failure waits 10 s: 5,000,000 + 10,000 gives 5,010,000 ms, then scaled to nanoseconds.
  EXPECT_EQ(backoff->not_before, (now_ms.load() + 10'000) * kNanos);
  {
    const std::lock_guard lock(client->cloud_state.lock);
    // The reauthorization failure drops the cached token of the integration that ran and leaves
    // the other's in place.
    EXPECT_EQ(client->cloud_state.state.access_tokens.count(kFirst), 0u);
    EXPECT_EQ(client->cloud_state.state.access_tokens.count(kSecond), 1u);
  }
  // The first integration waits: the next step maintains the second.
  script->outcome = Done{false, true};
  // The clock has not moved, so the first pair's 10 s are still running and the choice falls to
  // the second.
  EXPECT_EQ(step_with(links_answer({step_link(kFirst), step_link(kSecond)})), TransferOutcome(Done{false, true}));
  // The script is the same object in both steps, so the list holds both runs in order.
  EXPECT_EQ(ran(), (std::vector<std::string>{kFirst, kSecond}));
  // A success with more to do comes back after 8 s, here at 5,008,000 ms.
  EXPECT_EQ(backoff_of(kSecond)->not_before, (now_ms.load() + 8'000) * kNanos);
}

cloud::TransferFailure retry_failure(std::uint16_t kind, std::uint32_t seconds) {
  cloud::TransferFailure failure = cloud::failure(kind);
  failure.retry_after_s = seconds;
  return failure;
}

TEST_F(MaintenanceSteps, FailuresBackOffInASeriesThatRetryAfterStretchesAndASuccessResets) {
  const PairKey pair{"a", kFirst};
  cloud_transfer::CloudTransferState state;
  const cloud_transfer::Instant now = kStepStartMs * kNanos;
  // Records an outcome and reads the new wait back in whole seconds. Each call uses the same
  // instant, so the delays are not added to one another.
  const auto delay_after = [&](const TransferOutcome& outcome) {
    record_maintenance_outcome(state, pair, outcome, now);
    return (*state.maintenance_backoff.at(pair).not_before - now) / cloud_transfer::kNanosPerSecond;
  };
  const cloud::TransferFailure plain = cloud::failure(cloud::kind::kProviderUnavailable);
  // The wait doubles from 10 s; the sixth would be 320 s and is held at 300 s.
  for (const std::int64_t expected : {10, 20, 40, 80, 160, 300, 300}) EXPECT_EQ(delay_after(plain), expected);
  // Seven failures were recorded but the count stops at 6, where the wait has reached its limit.
  EXPECT_EQ(state.maintenance_backoff.at(pair).failures, 6u);
  // One success clears the count, so a later failure would begin at 10 s again.
  EXPECT_EQ(delay_after(Done{}), 60);
  EXPECT_EQ(state.maintenance_backoff.at(pair).failures, 0u);
  EXPECT_EQ(delay_after(Done{false, true}), 8);

  // The wait is the larger of the series' 10 s and the time asked for, with 3600 s as the upper
  // limit: 3 s gives 10, 120 gives 120 and 5000 gives 3600.
  const struct {
    const char* label;
    cloud::TransferFailure failure;
    std::int64_t delay;
  } stretched[] = {
      {"provider retry after 900 s", retry_failure(cloud::kind::kProviderRetry, 900), 900},
      {"provider retry after 5000 s", retry_failure(cloud::kind::kProviderRetry, 5000), 3600},
      {"busy drive after 3 s", retry_failure(cloud::kind::kDriveBusy, 3), 10},
      {"account service retry after 120 s", cloud::account_failure(cloud::retry_after(120)), 120},
  };
  for (const auto& c : stretched) {
    // A new state makes each failure the first of its series, so the 10 s base applies in every
    // case.
    state = cloud_transfer::CloudTransferState();
    EXPECT_EQ(delay_after(c.failure), c.delay) << c.label;
    EXPECT_EQ(state.sync_backoff.size(), 0u) << c.label << ": the sync path's table is not the maintenance one";
  }
}

// A run still going 8 s after its task began is cut off: the pair's
// back-off stays as it was and the peer is due 30 s later.
TEST_F(MaintenanceSteps, ATimeBudgetCutLeavesTheBackOffAlone) {
  {
    const std::lock_guard lock(client->cloud_state.lock);
    // A direct sync at the current instant is 0 s old, which meets the condition of less than 20 s
    // for the start.
    client->cloud_state.state.sync_peers["a"].last_direct_sync = now_ms.load() * kNanos;
  }
  script->endless = true;
  // Three nested callables build the real task around the scripted run. Each captures its own
  // script pointer and returns a coroutine without being one.
  const MaintenanceTask task = [script = script](MaintenanceStart start) {
    RunStep step = [script](StepStart input) {
      cloud_transfer::RunTransfer run = [script](TransferRun transfer) {
        return scripted_run(script, std::move(transfer));
      };
      return run_step(std::move(input), std::move(run));
    };
    return run_task(std::move(start), std::move(step));
  };
  ASSERT_TRUE(start_after_direct_sync(*client, session, "a", runtime.executor(), task));
  answer_links(links_answer({step_link(kFirst)}));
  // The clock may move only once the run has begun; moved earlier, the deadline could cut the step
  // while it still waits for the links.
  ASSERT_TRUE(quadrel::testing::wait_until([&] { return !ran().empty(); }));
  ASSERT_EQ(ran().size(), 1u);
  // Puts the clock exactly on the deadline that run_task worked out: 5,000,000 + 8,000 = 5,008,000
  // ms.
  now_ms += kStepBudgetMs;
  // The task gives its unit back after writing the next maintenance, so a free permit means the
  // value checked below is final.
  ASSERT_TRUE(quadrel::testing::wait_until([&] { return !session->cloud_permit.taken(); }));
  EXPECT_FALSE(backoff_of(kFirst));
  const std::lock_guard lock(client->cloud_state.lock);
  // 5,008,000 + 30,000 = 5,038,000 ms. The start itself had written 5,030,000, so this value shows
  // that the task replaced it after the cut.
  EXPECT_EQ(client->cloud_state.state.next_maintenance.at("a"), (now_ms.load() + 30'000) * kNanos);
  script->endless = false;
}

}  // namespace maintenance_step_tests
}  // namespace quadrel::cloud_maintenance
