// The maintenance run's phases and its garbage step under a lease held in
// the test, against a host answered from a thread of the test and steps
// that note what they were asked.
#include "cloud_transfer/maintenance_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.h"
#include "domain/ids.h"
#include "json/write.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/host_script.h"
#include "testing/transfer_sign_in.h"
#include "text/base64.h"

namespace quadrel::cloud_maintenance {
// A named namespace: coroutine frames hold some of the helpers' types.
namespace maintenance_run_tests {

using cloud_transfer::CloudIntegration;
using cloud_transfer::CloudLinkView;
using cloud_transfer::CloudTransferState;
using cloud_transfer::Done;
using cloud_transfer::PairKey;
using core::cloud_sync::CloudObject;

// Both ids must be well-formed UUIDs: the run parses the integration id for its commands, and
// keyed_link calls value() on the parsed key id.
constexpr const char* kUpkeepIntegration = "6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff";
constexpr const char* kUpkeepKey = "0f8fad5b-d9cb-469f-a165-70867728950e";

using testing::ScriptedCloudHost;

// The host: each cloud command answered by the next scripted reply for its
// action, or by a quiet default that takes every part it is handed and
// knows every object it is named.
std::string quiet_upkeep_reply(const std::string& action, const core::json::Value& command) {
  if (action == "maintenance_receipts") return R"({"result":"objects_page","objects":[],"next":null})";
  if (action == "garbage_list") return R"({"result":"garbage","objects":[],"next":null})";
  if (action == "garbage_deleted" || action == "receive_cancel") return R"({"result":"ack"})";
  if (action == "receive_begin") return R"({"result":"offset","bytes":0})";
  if (action == "receive_part") {
    // The answer is where the engine stands after the part: offset 32768 with 32768 decoded bytes
    // gives 65536. Data that does not decode adds 0, so the position then stays at the offset.
    const std::uint64_t held = *command.find("offset")->to_u64() +
                               core::text::base64_decoded_size(command.find("data")->as_string()).value_or(0);
    return R"({"result":"offset","bytes":)" + std::to_string(held) + "}";
  }
  if (action == "receive_finish") return R"({"result":"received","duplicate":false,"more":false})";
  if (action == "replay_known_delta") return R"({"result":"known","known":true,"receipt_queued":false})";
  // Any action not named above lands here, reconcile_direct and collect_ready among them. So does
  // garbage_authorize, for which a step is no permit: a test that lists garbage must script its
  // own permits.
  return R"({"result":"step","more":false})";
}

// `on_command` hears each action before it is answered.
testing::CloudHostOptions upkeep_host(std::function<void(const std::string&)> on_command = {}) {
  // Since the hook runs before the answer goes out, a test can take away the right to run while a
  // request is still open.
  return testing::replying_with(quiet_upkeep_reply, std::move(on_command));
}

// `digit` is repeated 64 times to make the object id, so 'b' gives an id of 64 b's that a test can
// compare easily.
std::string upkeep_object(const char* channel, char digit) {
  return R"({"integration_id":")" + std::string(kUpkeepIntegration) + R"(","key_id":")" + kUpkeepKey +
         R"(","namespace":")" + std::string(64, '2') + R"(","channel":")" + channel + R"(","object_id":")" +
         std::string(64, digit) + R"(","bytes":44,"uploaded":false})";
}
// `next` is pasted in as raw JSON, so it is the text of a number or null, as in "5" or "null",
// without quotes of its own.
std::string receipts_page(const std::vector<std::string>& objects, const char* next) {
  std::string out = R"({"result":"objects_page","objects":[)";
  for (std::size_t i = 0; i < objects.size(); ++i) out += (i == 0 ? "" : ",") + objects[i];
  return out + R"(],"next":)" + next + "}";
}
std::string upkeep_gc(char digit, char key = '0') {
  std::string key_id = kUpkeepKey;
  // The default '0' is already the first character of kUpkeepKey and leaves it unchanged. Passing
  // '1' gives another well-formed key id, used to script a permit for an object that was not
  // listed.
  key_id[0] = key;
  return R"({"integration_id":")" + std::string(kUpkeepIntegration) + R"(","key_id":")" + key_id +
         R"(","namespace":")" + std::string(64, '2') + R"(","channel":"delta","object_id":")" +
         std::string(64, digit) + R"(","bytes":44})";
}
std::string garbage_page(const std::vector<std::string>& objects, const char* next) {
  std::string out = R"({"result":"garbage","objects":[)";
  for (std::size_t i = 0; i < objects.size(); ++i) out += (i == 0 ? "" : ",") + objects[i];
  return out + R"(],"next":)" + next + "}";
}
// The object's text goes in unchanged, so a permit matches the listed object exactly when both are
// built from the same string.
std::string permit_of(const std::string& object) { return R"({"result":"garbage_permit","object":)" + object + "}"; }

// What the steps were asked and what they answer.
struct UpkeepLog {
  // The noted steps lock this while they write. The tests fill in the answers before a run and
  // read the notes after it has returned, both without the lock.
  std::mutex mutex;
  std::vector<std::string> swept;  // namespaces, in order
  std::vector<std::size_t> uploads;  // objects per upload
  int garbage = 0;
  std::deque<TransferOutcome> sweeps;  // in turn; done when none is left
  // Tests that expect garbage's failure to be hidden by an earlier one set this before the run.
  TransferOutcome garbage_outcome = Done{};
  // Called in every sweep once its namespace is noted; tests use it to change the client's state
  // in the middle of a run.
  std::function<void()> during_sweep;
};

// The log comes by value, so the coroutine frame holds its own share and stays valid when a test
// replaces the fixture's `log`.
asio::awaitable<TransferOutcome> noted_sweep(std::shared_ptr<UpkeepLog> log, std::string name_space) {
  TransferOutcome outcome = Done{};
  {
    const std::lock_guard lock(log->mutex);
    log->swept.push_back(std::move(name_space));
    if (!log->sweeps.empty()) {
      outcome = log->sweeps.front();
      log->sweeps.pop_front();
    }
  }
  // Called after the block above has released the mutex, so the hook may use the log itself.
  if (log->during_sweep) log->during_sweep();
  co_return outcome;
}
asio::awaitable<TransferOutcome> noted_upload(std::shared_ptr<UpkeepLog> log, std::vector<CloudObject> objects) {
  // The body has no co_await, so the lock is taken and released in one stretch without a
  // suspension in between.
  const std::lock_guard lock(log->mutex);
  log->uploads.push_back(objects.size());
  // Done says changed here, yet the run is expected to report no change: this shows that the
  // upload's own Done does not reach the outcome.
  co_return Done{true, false};
}
asio::awaitable<TransferOutcome> noted_garbage(std::shared_ptr<UpkeepLog> log) {
  const std::lock_guard lock(log->mutex);
  ++log->garbage;
  co_return log->garbage_outcome;
}

cloud_transfer::RunSteps noted_steps(const std::shared_ptr<UpkeepLog>& log) {
  cloud_transfer::RunSteps steps;
  // The lambda is no coroutine itself; it passes its capture by value to one. A coroutine lambda
  // would reach its captures through the lambda object and dangle if that went away before the
  // coroutine had ended.
  steps.receive_link = [log](const RunScope&, const CloudLinkView&, std::string name_space) {
    return noted_sweep(log, std::move(name_space));
  };
  steps.collect_garbage = [log](const RunScope&) { return noted_garbage(log); };
  steps.upload_objects = [log](const RunScope&, std::vector<CloudObject> objects) {
    return noted_upload(log, std::move(objects));
  };
  return steps;
}

CloudLinkView upkeep_link(bool outgoing, char data, const char* integration_id = kUpkeepIntegration) {
  CloudLinkView link;
  // For the default id this equals the fixture's `integration`, which is what lets
  // maintenance_links choose the link; another id makes it a foreign link.
  link.integration =
      CloudIntegration{integration_id, core::cloud_sync::CloudProvider::GoogleDrive, kUpkeepKey, true};
  link.outgoing = outgoing;
  link.active = true;
  link.data_namespace = std::string(64, data);
  // The receipt namespace uses the letter after the data one, so the letter swept shows which was
  // chosen: link 'c' has data under c and receipts under d.
  link.receipt_namespace = std::string(64, static_cast<char>(data + 1));
  return link;
}

// The deletion a test scripts: deleted unless told otherwise.
struct Deletions {
  std::mutex mutex;
  // Taken from the front, one per deletion, so a test scripts them in the order of the page's
  // objects.
  std::deque<std::variant<cloud_transfer::GarbageDeletion, cloud::TransferFailure>> answers;
  int asked = 0;
};

asio::awaitable<std::variant<cloud_transfer::GarbageDeletion, cloud::TransferFailure>> scripted_deletion(
    std::shared_ptr<Deletions> deletions) {
  const std::lock_guard lock(deletions->mutex);
  // Counted before an answer is chosen, so failed deletions count as well.
  ++deletions->asked;
  // The fields are the item's id, whether it was deleted and whether the provider objected, as the
  // labelled cases further down use them.
  if (deletions->answers.empty()) co_return cloud_transfer::GarbageDeletion{std::string("item"), true, false};
  auto answer = deletions->answers.front();
  deletions->answers.pop_front();
  co_return answer;
}

// Signed in, in front, sync on, the peer approved and listed; a lease held
// without the account service.
class UpkeepRuns : public ::testing::Test {
 public:
  void SetUp() override {
    testing::sign_in_for_cloud(*client, session, "acc", {peer},
                                               testing::listed_devices({{"a", "ea"}}));
  }
  template <class Step>
  TransferOutcome in_scope(Step step) {
    // The expiry is 600000 ms after the pinned clock, turned into nanoseconds: from 9000000 ms it
    // is 9600000 ms, or 9.6e12 ns. It is computed anew for each call, so a test that moves the
    // clock between steps does not run into an expired lease.
    const cloud_transfer::Instant expiry = (core::platform::monotonic_ms() + 600000) * 1'000'000;
    cloud_transfer::TransferContext context{peer, client, session,
                                            std::make_shared<cloud_transfer::LeaseExpiry>(expiry), loss.watch(),
                                            client->cloud_generation.load()};
    // The context carries the cloud generation as it is at this moment; a test that raises the
    // client's counter later makes the lease no longer current. The task handed to the lease ends
    // at once, so nothing works on the lease in the background.
    const cloud_transfer::TransferLease lease(std::move(context),
                                              cloud_transfer::spawn_abortable(runtime.executor(), idle()));
    cloud_transfer::ProviderAccess access;
    const RunScope scope{lease, access, integration};
    // The lease, the access and the scope are locals here. That holds because run() returns the
    // step's outcome, and so comes back after the coroutine has finished with them.
    return runtime.run(step(scope));
  }
  TransferOutcome phases(std::vector<CloudLinkView> links) {
    // The member `log` is read when this is called, so a test that puts in a fresh log gets a
    // count of its own for the next run.
    return in_scope([&](const RunScope& scope) { return maintenance_phases(scope, links, noted_steps(log)); });
  }
  TransferOutcome garbage() {
    // The object and the remembered item id are ignored: the answers depend on order alone.
    // `deletions` is captured at this call, so replacing the member beforehand starts a new
    // script.
    cloud_transfer::DeleteGarbage remove = [d = deletions](const RunScope&, const core::cloud_sync::CloudGcObject&,
                                                           std::optional<std::string>) {
      return scripted_deletion(d);
    };
    return in_scope([&](const RunScope& scope) { return maintenance_garbage(scope, remove); });
  }
  void with_state(const std::function<void(CloudTransferState&, const PairKey&)>& step) {
    // The lock is held while the step runs, so a step must not call queued() or with_state()
    // again. The key is the one the run uses: peer device "a" and the scope's integration.
    const std::lock_guard lock(client->cloud_state.lock);
    step(client->cloud_state.state, PairKey{"a", kUpkeepIntegration});
  }
  static asio::awaitable<void> idle() { co_return; }

  // The monotonic clock, moved only by the tests.
  std::atomic<std::int64_t> now_ms{9'000'000};
  // Declared after now_ms, which its callback reads, and before the runtime. Members are destroyed
  // in reverse, so the runtime goes first, then the pinned clock, then the value behind it.
  core::platform::testing::ScopedMonotonicClock pinned{[this] { return now_ms.load(); }};
  testing::Runtime runtime;
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  // Must name the same account, device and endpoint as the sign-in in SetUp, or the peer would not
  // be the approved and listed one.
  PeerScope peer{"acc", "a", "ea"};
  CloudIntegration integration{kUpkeepIntegration, core::cloud_sync::CloudProvider::GoogleDrive, kUpkeepKey, true};
  cloud_provider::CancelSender loss;
  std::shared_ptr<UpkeepLog> log = std::make_shared<UpkeepLog>();
  std::shared_ptr<Deletions> deletions = std::make_shared<Deletions>();
};

TEST_F(UpkeepRuns, TheRunReconcilesSweepsOutgoingThenIncomingThenReceiptsCollectionAndGarbage) {
  ScriptedCloudHost host(client, upkeep_host());
  // The later phases answer that there is no more, so the `more` in the outcome below can come
  // only from this reply.
  host.script("reconcile_direct", R"({"result":"step","more":true})");
  // Its namespaces would be made of x and y; neither shows up in the sweeps, which proves that
  // links of another integration are left out.
  const CloudLinkView foreign = upkeep_link(true, 'x', "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  std::vector<CloudLinkView> links = maintenance_links(
      std::vector<CloudLinkView>{upkeep_link(false, 'a'), foreign, upkeep_link(true, 'c'), upkeep_link(false, 'e')},
      integration);
  EXPECT_EQ(phases(std::move(links)), TransferOutcome(Done{false, true}));
  // Outgoing c is swept under its receipt namespace d and comes first although it was given third;
  // the incoming a and e follow under their data namespaces in the order given.
  EXPECT_EQ(log->swept, (std::vector<std::string>{std::string(64, 'd'), std::string(64, 'a'), std::string(64, 'e')}));
  EXPECT_EQ(log->garbage, 1);
  EXPECT_TRUE(log->uploads.empty());
  const std::string id = kUpkeepIntegration;
  // The garbage step is one of the noted steps here, so it asks the host nothing and collect_ready
  // is the last command. The texts are compared whole, limits included.
  EXPECT_EQ(host.commands(),
            (std::vector<std::string>{
                R"({"action":"reconcile_direct","integration_id":")" + id + R"(","limit":32})",
                R"({"action":"maintenance_receipts","integration_id":")" + id + R"(","after":null,"limit":2})",
                R"({"action":"collect_ready","integration_id":")" + id + R"("})"}));
  with_state([](CloudTransferState& s, const PairKey& key) {
    // at() throws when there is no entry, so this also checks that the position was written and
    // not just left out.
    EXPECT_EQ(s.receipt_positions.at(key), std::nullopt);  // an empty last page stores none
  });
}

TEST_F(UpkeepRuns, AFailedReconciliationEndsTheRunAndLaterFailuresNeverHideTheFirst) {
  {
    ScriptedCloudHost host(client, upkeep_host());
    // An acknowledgement is a valid reply but not a step, so it counts as kind 20 just as a failed
    // reconciliation would end the run.
    host.script("reconcile_direct", R"({"result":"ack"})");
    EXPECT_EQ(phases({upkeep_link(true, 'c')}), TransferOutcome(cloud::failure(cloud::kind::kProtocol)));
    EXPECT_EQ(host.actions(), std::vector<std::string>{"reconcile_direct"});
    EXPECT_TRUE(log->swept.empty());
  }
  ScriptedCloudHost host(client, upkeep_host());
  log = std::make_shared<UpkeepLog>();
  // The first sweep fails with 6 and the second asks for more; garbage then fails with another
  // kind. The outcome must still be 6, without a trace of `more`.
  log->sweeps = {cloud::failure(6), Done{false, true}};
  log->garbage_outcome = cloud::failure(cloud::kind::kProtocol);
  host.script("collect_ready", R"({"result":"step","more":true})");
  EXPECT_EQ(phases({upkeep_link(true, 'c'), upkeep_link(false, 'a')}), TransferOutcome(cloud::failure(6)));
  // The second link is swept although the first failed, and the receipts, collection and garbage
  // phases follow as well.
  EXPECT_EQ(log->swept.size(), 2u);
  EXPECT_EQ(log->garbage, 1);
  EXPECT_EQ(host.actions(), (std::vector<std::string>{"reconcile_direct", "maintenance_receipts", "collect_ready"}));
}

TEST_F(UpkeepRuns, AReceiptsPageThatBreaksItsRulesEndsTheRunWithNothingStoredOrUploaded) {
  const std::string receipt = upkeep_object("receipt", 'b');
  const struct {
    const char* label;
    std::string page;
    // The position in place before the run; without one the test also checks that the broken page
    // creates no entry.
    std::optional<std::uint64_t> stored;
  } broken[] = {
      {"three objects", receipts_page({receipt, receipt, receipt}, "null"), std::nullopt},
      {"a delta object", receipts_page({upkeep_object("delta", 'c')}, "null"), std::nullopt},
      {"next equal to the stored position", receipts_page({receipt}, "4"), 4},
  };
  for (const auto& c : broken) {
    log = std::make_shared<UpkeepLog>();
    with_state([&](CloudTransferState& s, const PairKey& key) {
      // Erased for each case, so a position stored for an earlier one cannot decide whether this
      // page moves on.
      s.receipt_positions.erase(key);
      if (c.stored) s.receipt_positions[key] = c.stored;
    });
    ScriptedCloudHost host(client, upkeep_host());
    host.script("maintenance_receipts", c.page);
    EXPECT_EQ(phases({}), TransferOutcome(cloud::failure(cloud::kind::kProtocol))) << c.label;
    // collect_ready is missing from the list: a broken page ends the run before the collection,
    // where a failed request would let it go on.
    EXPECT_EQ(host.actions(), (std::vector<std::string>{"reconcile_direct", "maintenance_receipts"})) << c.label;
    EXPECT_TRUE(log->uploads.empty()) << c.label;
    EXPECT_EQ(log->garbage, 0) << c.label;
    with_state([&](CloudTransferState& s, const PairKey& key) {
      if (c.stored) {
        EXPECT_EQ(s.receipt_positions.at(key), c.stored) << c.label;
      } else {
        EXPECT_EQ(s.receipt_positions.count(key), 0u) << c.label;
      }
    });
  }
  // A good page moves the position on, is uploaded whole and asks for more.
  log = std::make_shared<UpkeepLog>();
  ScriptedCloudHost host(client, upkeep_host());
  // The last case above left position 4 stored, so a next of 5 passes. Both receipts go up in one
  // call, and the next position alone makes the run ask for another.
  host.script("maintenance_receipts", receipts_page({receipt, upkeep_object("receipt", 'd')}, "5"));
  EXPECT_EQ(phases({}), TransferOutcome(Done{false, true}));
  EXPECT_EQ(log->uploads, std::vector<std::size_t>{2});
  with_state([](CloudTransferState& s, const PairKey& key) { EXPECT_EQ(s.receipt_positions.at(key), 5u); });
}

TEST_F(UpkeepRuns, LosingTheRightToRunDuringALinkEndsTheRunThere) {
  ScriptedCloudHost host(client, upkeep_host());
  // The lease was made with the generation before this change, so the check after the first link
  // finds it out of date. The sweep itself still ends as done, which shows that its result does
  // not matter once the right is lost.
  log->during_sweep = [this] { client->cloud_generation.fetch_add(1); };
  EXPECT_EQ(phases({upkeep_link(true, 'c'), upkeep_link(false, 'a')}),
            TransferOutcome(cloud::failure(cloud::kind::kNotWanted)));
  EXPECT_EQ(log->swept.size(), 1u);
  // The receipts are not asked for either, as the loop over the links returns at once.
  EXPECT_EQ(host.actions(), std::vector<std::string>{"reconcile_direct"});
}

TEST_F(UpkeepRuns, ARunThePeerMayNotHaveTakesNoLeaseAndAsksNothing) {
  ScriptedCloudHost host(client, upkeep_host());
  {
    const std::lock_guard lock(client->main);
    // This preference alone forbids the run. The generation passed below is read after it, so the
    // refusal does not come from an old generation.
    client->state.preferences.capturing = true;
  }
  cloud_transfer::TransferRun run{peer, client, session, client->cloud_generation.load(), integration,
                                  {upkeep_link(true, 'c')}};
  EXPECT_EQ(runtime.run(maintenance_run(std::move(run), noted_steps(log))),
            TransferOutcome(cloud::failure(cloud::kind::kNotWanted)));
  EXPECT_TRUE(log->swept.empty());
  // Even the reconciliation is missing, so the refusal came before the phases.
  EXPECT_TRUE(host.actions().empty());
}

TEST_F(UpkeepRuns, GarbageIsDeletedUnderItsPermitAndWhatTheDataDoesNotBearMakesItWait) {
  const std::string first = upkeep_gc('a');
  const std::string second = upkeep_gc('b');
  {
    ScriptedCloudHost host(client, upkeep_host());
    host.script("garbage_list", garbage_page({first, second}, "7"));
    // The permit differs from the listed object in its key id, so no deletion is tried for the
    // first object; the second permit matches and its deletion goes through. That gives two
    // authorizations, one deletion and one report.
    host.script("garbage_authorize", permit_of(upkeep_gc('a', '1')));  // another key id
    host.script("garbage_authorize", permit_of(second));
    // The mismatch is kept as the step's outcome although the second object was deleted
    // afterwards.
    EXPECT_EQ(garbage(), TransferOutcome(cloud::failure(cloud::kind::kProtocol)));
    EXPECT_EQ(deletions->asked, 1);
    EXPECT_EQ(host.actions(),
              (std::vector<std::string>{"garbage_list", "garbage_authorize", "garbage_authorize", "garbage_deleted"}));
    with_state([](CloudTransferState& s, const PairKey& key) {
      // The page was accepted, so its position is stored even though one of its objects failed.
      EXPECT_EQ(s.garbage_positions.at(key), 7u);
      EXPECT_EQ(s.garbage_phases.at(key), "waiting");
      const cloud_transfer::Instant now = core::platform::monotonic_ns();
      // The wait must end more than 59 s and at most 60 s from now. With the pinned clock, time
      // does not pass between the step and this check.
      EXPECT_GT(s.garbage_waits.at(key), now + 59 * cloud_transfer::kNanosPerSecond);
      EXPECT_LE(s.garbage_waits.at(key), now + 60 * cloud_transfer::kNanosPerSecond);
    });
  }
  // Within the wait, the step is skipped without a question; the instant
  // it ends, garbage is listed again.
  for (const std::int64_t step_ms : {0, 59999}) {
    now_ms += step_ms;
    ScriptedCloudHost host(client, upkeep_host());
    EXPECT_EQ(garbage(), TransferOutcome(Done{})) << step_ms;
    EXPECT_TRUE(host.actions().empty()) << step_ms;
  }
  // Exactly 60000 ms have now passed, so a wait that ends at the current instant counts as over.
  now_ms += 1;
  {
    ScriptedCloudHost host(client, upkeep_host());
    EXPECT_EQ(garbage(), TransferOutcome(Done{}));
    EXPECT_EQ(host.actions(), std::vector<std::string>{"garbage_list"});
  }
  // An object the provider did not delete leaves more; an objection is kind
  // 8, which makes garbage wait again.
  const struct {
    const char* label;
    cloud_transfer::GarbageDeletion deletion;
    TransferOutcome outcome;
    // Whether the engine is told of the deletion. An objection is reported as deleted and still
    // fails the step, while an object not deleted yet is not reported.
    bool reported;
    bool waits;
  } answers[] = {
      {"deleted", {std::string("item"), true, false}, Done{false, false}, true, false},
      {"not deleted yet", {std::string("item"), false, false}, Done{false, true}, false, false},
      {"objection", {std::nullopt, true, true}, cloud::failure(8), true, true},
  };
  for (const auto& c : answers) {
    ScriptedCloudHost host(client, upkeep_host());
    deletions->answers = {c.deletion};
    host.script("garbage_list", garbage_page({second}, "null"));
    host.script("garbage_authorize", permit_of(second));
    EXPECT_EQ(garbage(), c.outcome) << c.label;
    const auto actions = host.actions();
    // With one object on the page, there is at most one report to count.
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "garbage_deleted"), c.reported ? 1 : 0) << c.label;
    with_state([&](CloudTransferState& s, const PairKey& key) {
      EXPECT_EQ(s.garbage_phases.count(key), c.waits ? 1u : 0u) << c.label;
      // An objection has just set a wait of 60 s; left in place, it would make the next case skip
      // its step and pass or fail for the wrong reason.
      s.garbage_waits.erase(key);
      s.garbage_phases.erase(key);
    });
  }
}

TEST_F(UpkeepRuns, ABrokenGarbagePageOrALostRightFailsTheStepWithoutMakingItWait) {
  // Makes 7 the stored position, so the page below, whose next is 7 as well, does not move on and
  // is broken.
  with_state([](CloudTransferState& s, const PairKey& key) { s.garbage_positions[key] = 7; });
  {
    ScriptedCloudHost host(client, upkeep_host());
    host.script("garbage_list", garbage_page({upkeep_gc('a')}, "7"));
    EXPECT_EQ(garbage(), TransferOutcome(cloud::failure(cloud::kind::kProtocol)));
    // The page is judged before its objects are touched, so not one deletion is asked for.
    EXPECT_EQ(deletions->asked, 0);
  }
  {
    ScriptedCloudHost host(client, upkeep_host([this](const std::string& action) {
      // The right to run is lost while the first permit is being asked for. The check after that
      // object then ends the step, and the second object is not authorized.
      if (action == "garbage_authorize") client->cloud_generation.fetch_add(1);
    }));
    host.script("garbage_list", garbage_page({upkeep_gc('a'), upkeep_gc('b')}, "9"));
    host.script("garbage_authorize", permit_of(upkeep_gc('a', '1')));  // kind 20, replaced below
    EXPECT_EQ(garbage(), TransferOutcome(cloud::failure(cloud::kind::kNotWanted)));
    EXPECT_EQ(host.actions(), (std::vector<std::string>{"garbage_list", "garbage_authorize"}));
  }
  with_state([](CloudTransferState& s, const PairKey& key) {
    // The second page was accepted with a next of 9 before the right was lost, so its position
    // stays. Neither the broken page nor the lost right left a wait or a status behind.
    EXPECT_EQ(s.garbage_positions.at(key), 9u);
    EXPECT_EQ(s.garbage_waits.count(key), 0u);
    EXPECT_EQ(s.garbage_phases.count(key), 0u);
  });
}

// ---- The link sweep on the provider operations -------------------------------------

using PageAnswer = std::variant<cloud_transfer::ListedPage, cloud::TransferFailure>;
using DownloadAnswer = std::variant<std::string, cloud::TransferFailure>;

// The provider a sweep lists and downloads from: each namespace's pages in
// turn (an empty last page once none is left); each object whole, or
// `short_by` bytes short, or the download's failure.
struct SweptProvider {
  std::mutex mutex;
  // Keyed by namespace, so a sweep of the wrong one finds an empty page and not the objects meant
  // for another link.
  std::map<std::string, std::deque<PageAnswer>> pages;
  std::vector<std::string> listed;      // namespaces, in order
  std::vector<std::string> downloaded;  // object ids, in order
  // Taken off the end of what a download returns, to play a provider whose object is shorter than
  // the size it listed.
  std::uint64_t short_by = 0;
  std::optional<cloud::TransferFailure> download_failure;
};

std::string swept_bytes(std::uint64_t size) {
  std::string bytes(size, '\0');
  // Byte i depends on i alone: the run starts 7, 138, 13, since 269 wraps to 13. A shorter run is
  // therefore a prefix of a longer one, and a short download has the right bytes up to where it
  // ends.
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return bytes;
}

cloud_provider::StoredObject swept_object(const std::string& name_space, char digit, std::uint64_t size) {
  cloud_provider::StoredObject object;
  object.name_space = name_space;
  // The digest is what the engine gets as the object id, while `id` is the provider's name for the
  // item; giving them different forms keeps a mix-up from passing.
  object.digest = std::string(64, digit);
  object.id = std::string("item-") + digit;
  object.size = size;
  return object;
}

asio::awaitable<PageAnswer> swept_page(std::shared_ptr<SweptProvider> provider, std::string name_space) {
  const std::lock_guard lock(provider->mutex);
  // Noted before the page is looked up, so a listing that finds nothing is counted as well.
  provider->listed.push_back(name_space);
  std::deque<PageAnswer>& pages = provider->pages[name_space];
  // A default page has no objects and no next position, so it ends the listing.
  if (pages.empty()) co_return PageAnswer(cloud_transfer::ListedPage{});
  PageAnswer page = std::move(pages.front());
  pages.pop_front();
  co_return page;
}
asio::awaitable<DownloadAnswer> swept_download(std::shared_ptr<SweptProvider> provider,
                                               cloud_provider::StoredObject object) {
  const std::lock_guard lock(provider->mutex);
  // Noted before the failure check, so `downloaded` counts attempts: a failed download appears in
  // it too.
  provider->downloaded.push_back(object.digest);
  if (provider->download_failure) co_return *provider->download_failure;
  // The subtraction is capped at the object's size, as the sizes are unsigned and would wrap: 0
  // bytes with short_by 1 gives 0.
  co_return swept_bytes(object.size - std::min(object.size, provider->short_by));
}

// The link with its key id, as the host lists it.
CloudLinkView keyed_link(bool outgoing, char data) {
  CloudLinkView link = upkeep_link(outgoing, data);
  // upkeep_link leaves this field at its default; the sweeps need it because their commands carry
  // the link's key id.
  link.key_id = core::domain::parse_uuid(kUpkeepKey).value();
  return link;
}

class UpkeepSweeps : public UpkeepRuns {
 protected:
  // The run's phases with the steps the maintenance builds on the provider
  // operations; nothing is uploaded and garbage is quiet.
  TransferOutcome sweep(std::vector<CloudLinkView> links) {
    // The upload operation is left unset, so these tests depend on the quiet host answering the
    // receipts request with an empty page.
    cloud_transfer::ProviderOperations operations;
    operations.receive.list_page = [p = provider](const RunScope&, std::string name_space,
                                                  std::optional<std::string>) {
      return swept_page(p, std::move(name_space));
    };
    operations.receive.download = [p = provider](const RunScope&, cloud_provider::StoredObject object) {
      return swept_download(p, std::move(object));
    };
    operations.remove = [d = deletions](const RunScope&, const core::cloud_sync::CloudGcObject&,
                                        std::optional<std::string>) { return scripted_deletion(d); };
    return in_scope([&](const RunScope& scope) {
      // The operations are moved from, which works because in_scope calls the step just once.
      return maintenance_phases(scope, links, maintenance_steps(std::move(operations)));
    });
  }
  void list(const std::string& name_space, std::vector<cloud_provider::StoredObject> objects,
            std::optional<std::string> next = std::nullopt) {
    // Each call adds one page to the namespace's queue; further calls supply the pages that follow
    // it.
    provider->pages[name_space].push_back(cloud_transfer::ListedPage{std::move(objects), std::move(next)});
  }
  std::size_t queued() {
    const std::lock_guard lock(client->cloud_state.lock);
    std::size_t count = 0;
    // Sums over all listings of the client, so a case that reads it must start from cleared
    // listing states.
    for (const auto& entry : client->cloud_state.state.listing_states) count += entry.second.queued.size();
    return count;
  }
  // The host's commands of the sweep, parsed, in order.
  static std::vector<core::json::Value> swept_commands(ScriptedCloudHost& host) {
    std::vector<core::json::Value> out;
    for (const std::string& text : host.commands()) {
      core::json::Value command = *core::json::parse(text);
      const std::string action = command.find("action")->as_string();
      // rfind with position 0 looks at the start of the text alone, so it tests the prefix.
      // Reconciliation, receipts, collection and garbage commands are dropped here.
      if (action.rfind("receive_", 0) == 0 || action == "replay_known_delta") out.push_back(std::move(command));
    }
    return out;
  }

  std::shared_ptr<SweptProvider> provider = std::make_shared<SweptProvider>();
};

std::vector<std::uint64_t> part_starts(std::uint64_t from, std::uint64_t size) {
  std::vector<std::uint64_t> starts;
  // For an object of 1048576 bytes from 0 this gives 32 starts, the last at 1015808; from the
  // object's own end it gives none.
  for (std::uint64_t at = from; at < size; at += cloud_transfer::kReceivePartBytes) starts.push_back(at);
  return starts;
}

// An outgoing link's receipts go to the engine from where the engine
// stands, in parts of 32768 bytes of the object downloaded whole; one the
// data shows unusable leaves the queue and is cancelled, one that failed
// for a passing reason stays in front.
TEST_F(UpkeepSweeps, AReceiptGoesToTheEngineInPartsFromWhereItStandsOrIsCancelled) {
  const std::uint64_t kMax = cloud_provider::kMaxObjectBytes;
  const struct {
    const char* label;
    std::uint64_t size;
    std::optional<std::uint64_t> held;  // the engine's answer to "receive_begin"; none: refused
    std::uint64_t short_by;
    std::optional<cloud::TransferFailure> download_failure;
    TransferOutcome outcome;
    // Compared only when `parts` is empty; a case with parts expects receive_begin and
    // receive_finish, so it can leave this out.
    std::vector<std::string> actions;
    std::vector<std::uint64_t> parts;
    // Counts attempts, so a download that fails or comes back short is 1. The cases with 0 show
    // what is settled before the provider is asked: the size, and the engine's answer to
    // receive_begin.
    std::size_t downloads;
    // Just the provider out of reach leaves the object queued for another run. The position cases
    // differ in their reason: 1000 is no multiple of the part size, while 131072 is one but lies
    // beyond the 100000 bytes of the object.
    std::size_t queued_after;
  } cases[] = {
      {"a receipt of 0 bytes", 0, 0, 0, std::nullopt, cloud::failure(cloud::kind::kProtocol), {"receive_cancel"}, {},
       0, 0},
      {"a receipt of 1048577 bytes", kMax + 1, 0, 0, std::nullopt, cloud::failure(cloud::kind::kProtocol),
       {"receive_cancel"}, {}, 0, 0},
      {"a receipt of 1048576 bytes", kMax, 0, 0, std::nullopt, Done{false, false}, {}, part_starts(0, kMax), 1, 0},
      {"all held already", 100000, 100000, 0, std::nullopt, Done{false, false}, {"receive_begin", "receive_finish"},
       {}, 0, 0},
      {"from 32768", 100000, 32768, 0, std::nullopt, Done{false, false}, {}, {32768, 65536, 98304}, 1, 0},
      {"from 1000", 100000, 1000, 0, std::nullopt, cloud::failure(cloud::kind::kProtocol),
       {"receive_begin", "receive_cancel"}, {}, 0, 0},
      {"from beyond its end", 100000, 131072, 0, std::nullopt, cloud::failure(cloud::kind::kProtocol),
       {"receive_begin", "receive_cancel"}, {}, 0, 0},
      {"downloaded a byte short", 100000, 0, 1, std::nullopt, cloud::failure(cloud::kind::kProtocol),
       {"receive_begin", "receive_cancel"}, {}, 1, 0},
      {"refused by the engine", 100000, std::nullopt, 0, std::nullopt, cloud::host_failure(true),
       {"receive_begin", "receive_cancel"}, {}, 0, 0},
      {"gone at the provider", 100000, 0, 0, cloud::failure(7), cloud::failure(7),
       {"receive_begin", "receive_cancel"}, {}, 1, 0},
      {"unreadable at the provider", 100000, 0, 0, cloud::failure(cloud::kind::kMalformed),
       cloud::failure(cloud::kind::kMalformed), {"receive_begin", "receive_cancel"}, {}, 1, 0},
      {"the provider out of reach", 100000, 0, 0, cloud::failure(cloud::kind::kClientUnavailable),
       cloud::failure(cloud::kind::kClientUnavailable), {"receive_begin"}, {}, 1, 1},
  };
  const CloudLinkView link = keyed_link(true, 'c');
  for (const auto& c : cases) {
    provider = std::make_shared<SweptProvider>();
    provider->short_by = c.short_by;
    provider->download_failure = c.download_failure;
    list(link.receipt_namespace, {swept_object(link.receipt_namespace, 'b', c.size)});
    // Objects left queued by an earlier case would be swept before this one's page, so the listing
    // states are cleared.
    with_state([](CloudTransferState& s, const PairKey&) { s.listing_states.clear(); });
    ScriptedCloudHost host(client, upkeep_host());
    if (c.held) {
      // The scripted position replaces the quiet default of 0; the parts that follow are still
      // answered by the default, which advances with what it is sent.
      host.script("receive_begin", R"({"result":"offset","bytes":)" + std::to_string(*c.held) + "}");
    } else {
      host.refuse("receive_begin");
    }
    EXPECT_EQ(sweep({link}), c.outcome) << c.label;
    // One listing of the receipt namespace is enough: an outgoing link's data namespace is not
    // listed by the maintenance.
    EXPECT_EQ(provider->listed, std::vector<std::string>{link.receipt_namespace}) << c.label;
    EXPECT_EQ(provider->downloaded.size(), c.downloads) << c.label;
    EXPECT_EQ(queued(), c.queued_after) << c.label;

    const std::vector<core::json::Value> commands = swept_commands(host);
    std::vector<std::string> actions;
    std::vector<std::uint64_t> parts;
    // Capped because the object one byte over the limit is cancelled without a download, so its
    // bytes are not needed.
    const std::string bytes = swept_bytes(std::min(c.size, kMax));
    for (const core::json::Value& command : commands) {
      const std::string action = command.find("action")->as_string();
      // Holds for cancels as well as parts: whatever is sent names the one object listed.
      EXPECT_EQ(command.find("object_id")->as_string(), std::string(64, 'b')) << c.label;
      if (action == "receive_begin") {
        // A receipt, under the link's key, of the listed size.
        EXPECT_EQ(command.find("channel")->as_string(), "receipt") << c.label;
        EXPECT_EQ(command.find("key_id")->as_string(), kUpkeepKey) << c.label;
        EXPECT_EQ(*command.find("bytes")->to_u64(), c.size) << c.label;
      }
      // Parts are kept apart from the other actions, so the 32 parts of the largest object need
      // not be spelled out as actions.
      if (action != "receive_part") {
        actions.push_back(action);
        continue;
      }
      const std::uint64_t at = *command.find("offset")->to_u64();
      parts.push_back(at);
      // The last part is cut at the object's end: for 100000 bytes the one at 98304 carries 1696
      // bytes.
      const std::uint64_t end = std::min<std::uint64_t>(at + cloud_transfer::kReceivePartBytes, c.size);
      EXPECT_EQ(command.find("data")->as_string(),
                core::text::encode_base64({reinterpret_cast<const std::uint8_t*>(bytes.data()) + at,
                                           static_cast<std::size_t>(end - at)}))
          << c.label << " at " << at;
    }
    EXPECT_EQ(parts, c.parts) << c.label;
    // Parts, when any, come between the start and the finish.
    const std::vector<std::string> expected =
        c.parts.empty() ? c.actions : std::vector<std::string>{"receive_begin", "receive_finish"};
    EXPECT_EQ(actions, expected) << c.label;
  }
}

// An incoming link's data objects are only named to the engine, whatever
// it answers: the maintenance downloads nothing from the peer's data and
// cancels nothing there. The receipts of the outgoing link are swept
// first, from their own namespace.
TEST_F(UpkeepSweeps, AnIncomingLinksObjectsAreNamedToTheEngineAndNeverDownloaded) {
  const std::string known_true = R"({"result":"known","known":true,"receipt_queued":false})";
  const std::string known_false = R"({"result":"known","known":false,"receipt_queued":true})";
  const struct {
    const char* label;
    std::vector<std::string> answers;
    TransferOutcome outcome;
    // In the last case the first answer stops the sweep of the link: one object was named, and one
    // of the two listed stays queued.
    std::size_t named;
    std::size_t queued_after;  // of the incoming link
  } cases[] = {
      {"known", {known_true, known_true}, Done{false, false}, 2, 0},
      {"not known", {known_false, known_false}, Done{false, false}, 2, 0},
      {"an answer of another kind", {R"({"result":"ack"})"}, cloud::failure(cloud::kind::kProtocol), 1, 1},
  };
  const CloudLinkView outgoing = keyed_link(true, 'c');
  const CloudLinkView incoming = keyed_link(false, 'a');
  for (const auto& c : cases) {
    provider = std::make_shared<SweptProvider>();
    with_state([](CloudTransferState& s, const PairKey&) { s.listing_states.clear(); });
    // The listed size of 3 bytes equals the position the host answers below, so the receipt is
    // finished without a download and any download seen would come from the data objects.
    list(outgoing.receipt_namespace, {swept_object(outgoing.receipt_namespace, 'b', 3)});
    list(incoming.data_namespace,
         {swept_object(incoming.data_namespace, 'e', 44), swept_object(incoming.data_namespace, 'f', 45)});
    ScriptedCloudHost host(client, upkeep_host());
    host.script("receive_begin", R"({"result":"offset","bytes":3})");
    // One answer per object expected to be named; the case with a single answer also checks that
    // the second object is not asked about.
    for (const std::string& answer : c.answers) host.script("replay_known_delta", answer);
    // Given incoming first: the outgoing link still goes first.
    EXPECT_EQ(sweep(maintenance_links(std::vector<CloudLinkView>{incoming, outgoing}, integration)), c.outcome)
        << c.label;
    EXPECT_EQ(provider->listed, (std::vector<std::string>{outgoing.receipt_namespace, incoming.data_namespace}))
        << c.label;
    EXPECT_TRUE(provider->downloaded.empty()) << c.label;  // the receipt was held whole already
    std::vector<std::string> named;
    for (const core::json::Value& command : swept_commands(host)) {
      const std::string action = command.find("action")->as_string();
      const std::string object = command.find("object_id")->as_string();
      // Commands for the receipt carry this id. They belong to the outgoing link, which must not
      // use the replay command, and are left out of the count.
      if (object == std::string(64, 'b')) {
        EXPECT_NE(action, "replay_known_delta") << c.label;
        continue;
      }
      // Anything but a replay for a data object, such as a receive or a cancel, would mean that
      // the maintenance takes part in the transfer itself.
      if (action != "replay_known_delta") {
        ADD_FAILURE() << c.label << ": " << action << " for a data object";
        continue;
      }
      EXPECT_EQ(command.find("key_id")->as_string(), kUpkeepKey) << c.label;
      // The two sizes differ, so a command that pairs one object's id with the other's size is
      // caught.
      EXPECT_EQ(*command.find("bytes")->to_u64(), object == std::string(64, 'e') ? 44u : 45u) << c.label;
      named.push_back(object);
    }
    EXPECT_EQ(named.size(), c.named) << c.label;
    with_state([&](CloudTransferState& s, const PairKey&) {
      const auto entry = s.listing_states.find(
          cloud_transfer::ListingKey{"a", incoming.data_namespace, kUpkeepIntegration, true});
      // Guards the use of `entry` below: a failed ASSERT leaves this lambda, though not the test
      // around it.
      ASSERT_NE(entry, s.listing_states.end()) << c.label;
      EXPECT_EQ(entry->second.queued.size(), c.queued_after) << c.label;
    });
  }
}

// Two objects per link and run: five queued data objects take three runs,
// the first two asking for more.
TEST_F(UpkeepSweeps, FiveQueuedObjectsTakeThreeRunsOfTwo) {
  const CloudLinkView incoming = keyed_link(false, 'a');
  std::vector<cloud_provider::StoredObject> objects;
  for (const char digit : {'1', '2', '3', '4', '5'}) objects.push_back(swept_object(incoming.data_namespace, digit, 9));
  // All five come in one page, listed once for the three runs.
  list(incoming.data_namespace, std::move(objects));
  const struct {
    bool more;
    std::size_t named;
  } runs[] = {{true, 2}, {true, 2}, {false, 1}};
  // The listing state is not cleared between the runs, because the queue it holds is what is
  // tested: five objects become three, then one, then none. Each run has a host of its own, so its
  // commands are counted alone.
  for (const auto& run : runs) {
    ScriptedCloudHost host(client, upkeep_host());
    EXPECT_EQ(sweep({incoming}), TransferOutcome(Done{false, run.more}));
    EXPECT_EQ(swept_commands(host).size(), run.named);
  }
  // The second and third runs worked from the queue left by the first and did not list again.
  EXPECT_EQ(provider->listed.size(), 1u);
}

// ---- Garbage permits and waits ------------------------------------------------------

// A garbage object's fields as the host writes them.
struct GcFields {
  std::string integration_id = kUpkeepIntegration;
  std::string key_id = kUpkeepKey;
  std::string name_space = std::string(64, '2');
  std::string channel = "delta";
  std::string object_id = std::string(64, 'a');
  std::uint64_t bytes = 44;
  std::string text() const {
    // Every field is written out, so two of these objects are the same object exactly when their
    // texts are equal; the permit test decides its expectation that way.
    return R"({"integration_id":")" + integration_id + R"(","key_id":")" + key_id + R"(","namespace":")" +
           name_space + R"(","channel":")" + channel + R"(","object_id":")" + object_id + R"(","bytes":)" +
           std::to_string(bytes) + "}";
  }
};

// The permit must name the listed object in every field; one that differs
// in any is not acted on, and the page's next object is still tried.
TEST_F(UpkeepRuns, AGarbagePermitMustMatchTheListedObjectInEveryField) {
  const GcFields listed;
  GcFields second;
  // Differs from the first object in its id alone, so a permit for one cannot pass for the other.
  second.object_id = std::string(64, 'b');
  const struct {
    const char* label;
    // Changes one field of a copy of the listed object. The values put in keep the field's form,
    // so it is the mismatch that fails and not the reading of the reply.
    std::function<void(GcFields&)> differ;
  } cases[] = {
      {"the same object", [](GcFields&) {}},
      {"another namespace", [](GcFields& f) { f.name_space = std::string(64, '3'); }},
      {"another integration", [](GcFields& f) { f.integration_id = "6f9619ff-8b86-d011-b42d-00c04fc964ff"; }},
      {"another key", [](GcFields& f) { f.key_id[0] = '1'; }},
      {"another channel", [](GcFields& f) { f.channel = "receipt"; }},
      {"another object", [](GcFields& f) { f.object_id = std::string(64, 'c'); }},
      {"another size", [](GcFields& f) { f.bytes = 45; }},
  };
  for (const auto& c : cases) {
    deletions = std::make_shared<Deletions>();
    // A mismatch sets a wait of 60 s and the clock stands still, so without this the next case
    // would skip its step.
    with_state([](CloudTransferState& s, const PairKey& key) {
      s.garbage_positions.erase(key);
      s.garbage_waits.erase(key);
      s.garbage_phases.erase(key);
    });
    GcFields permitted = listed;
    c.differ(permitted);
    const bool matches = permitted.text() == listed.text();
    ScriptedCloudHost host(client, upkeep_host());
    host.script("garbage_list", garbage_page({listed.text(), second.text()}, "null"));
    // The two permits are scripted in the page's order: the first may differ, the second matches
    // in every case.
    host.script("garbage_authorize", permit_of(permitted.text()));
    host.script("garbage_authorize", permit_of(second.text()));
    EXPECT_EQ(garbage(), matches ? TransferOutcome(Done{false, false}) : cloud::failure(cloud::kind::kProtocol))
        << c.label;
    // With a mismatch the one deletion left is the second object's, which shows that the first
    // failure did not stop the page.
    EXPECT_EQ(deletions->asked, matches ? 2 : 1) << c.label;
    const auto actions = host.actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "garbage_authorize"), 2) << c.label;
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "garbage_deleted"), matches ? 2 : 1) << c.label;
    with_state([&](CloudTransferState& s, const PairKey& key) {
      EXPECT_EQ(s.garbage_phases.count(key), matches ? 0u : 1u) << c.label;
    });
  }
}

// Only failures that show the data or the provider's objects not as
// expected hold garbage back for 60 s, shown "waiting"; any other failure
// leaves the wait and the status as they were, and a clean step lifts
// both. A deletion that finds the item gone forgets its remembered id.
TEST_F(UpkeepRuns, OnlyFailuresOfTheDataMakeGarbageWaitAndAGoneItemIsForgotten) {
  using Deletion = std::variant<cloud_transfer::GarbageDeletion, cloud::TransferFailure>;
  const cloud_transfer::GarbageDeletion deleted{std::string("item-a"), true, false};
  const struct {
    const char* label;
    Deletion deletion;
    // A refusal by the host itself, where the scripted deletion is not reached; its kind makes
    // garbage wait, and the remembered item id stays.
    bool authorize_refused;
    std::optional<std::string> deleted_answer;  // none: "ack"
    TransferOutcome outcome;
    bool waits;
    // The item id remembered after the step. A deletion that succeeds replaces "remembered" with
    // its own "item-a", even when the engine then answers the report with something unexpected;
    // failure 6 removes the entry, and the other failures leave it.
    std::optional<std::string> item_after;
  } cases[] = {
      {"clean", deleted, false, std::nullopt, Done{false, false}, false, "item-a"},
      {"the item gone", cloud::failure(6), false, std::nullopt, cloud::failure(6), false, std::nullopt},
      {"not found", cloud::failure(7), false, std::nullopt, cloud::failure(7), true, "remembered"},
      {"failure 9", cloud::failure(9), false, std::nullopt, cloud::failure(9), true, "remembered"},
      {"failure 12", cloud::failure(12), false, std::nullopt, cloud::failure(12), true, "remembered"},
      {"failure 15", cloud::failure(15), false, std::nullopt, cloud::failure(15), true, "remembered"},
      {"the drive busy", cloud::failure(cloud::kind::kDriveBusy), false, std::nullopt,
       cloud::failure(cloud::kind::kDriveBusy), false, "remembered"},
      {"out of reach", cloud::failure(cloud::kind::kClientUnavailable), false, std::nullopt,
       cloud::failure(cloud::kind::kClientUnavailable), false, "remembered"},
      {"the permit refused", deleted, true, std::nullopt, cloud::host_failure(true), true, "remembered"},
      {"the deletion answered otherwise", deleted, false, R"({"result":"step","more":false})",
       cloud::failure(cloud::kind::kProtocol), true, "item-a"},
  };
  const GcFields object;
  // Must be built like the step's own key, from the peer's device id, the integration and the
  // object id, or the checks would look at an entry the step does not touch.
  const cloud_transfer::ItemKey item{"a", kUpkeepIntegration, object.object_id};
  for (const auto& c : cases) {
    deletions = std::make_shared<Deletions>();
    deletions->answers = {c.deletion};
    // An earlier wait that has just ended, its status still shown.
    const cloud_transfer::Instant now = core::platform::monotonic_ns();
    with_state([&](CloudTransferState& s, const PairKey& key) {
      s.garbage_positions.erase(key);
      // A wait that ends at the current instant is over, so the step runs, but the entry is still
      // there: afterwards it shows whether the step removed it, renewed it or left it.
      s.garbage_waits[key] = now;
      s.garbage_phases[key] = "waiting";
      // Put in again for each case, as the clean case replaces the id and the case of the gone
      // item removes it.
      s.item_ids[item] = cloud_transfer::ItemId{"remembered", now, now};
    });
    ScriptedCloudHost host(client, upkeep_host());
    host.script("garbage_list", garbage_page({object.text()}, "null"));
    if (c.authorize_refused) {
      host.refuse("garbage_authorize");
    } else {
      host.script("garbage_authorize", permit_of(object.text()));
    }
    if (c.deleted_answer) host.script("garbage_deleted", *c.deleted_answer);
    EXPECT_EQ(garbage(), c.outcome) << c.label;
    with_state([&](CloudTransferState& s, const PairKey& key) {
      const bool clean = std::holds_alternative<Done>(c.outcome);
      if (clean) {
        EXPECT_EQ(s.garbage_waits.count(key), 0u) << c.label;
        EXPECT_EQ(s.garbage_phases.count(key), 0u) << c.label;
      } else {
        // The status reads "waiting" either way, so the instant has to tell the two apart: a
        // renewed wait ends 60 s from now, an untouched one still holds `now`.
        EXPECT_EQ(s.garbage_waits.at(key), c.waits ? now + 60 * cloud_transfer::kNanosPerSecond : now) << c.label;
        EXPECT_EQ(s.garbage_phases.at(key), "waiting") << c.label;
      }
      const auto found = s.item_ids.find(item);
      // A missing entry is turned into an empty optional, so a forgotten id and a changed one can
      // be compared with the same column.
      EXPECT_EQ(found == s.item_ids.end() ? std::nullopt : std::optional<std::string>(found->second.item_id),
                c.item_after)
          << c.label;
    });
  }
}

}  // namespace maintenance_run_tests
}  // namespace quadrel::cloud_maintenance
