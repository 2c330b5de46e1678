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
#include "json/write.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/host_script.h"
#include "testing/transfer_sign_in.h"

namespace quadrel::cloud_maintenance {
// A named namespace: coroutine frames hold some of the helpers' types.
namespace maintenance_run_tests {

using cloud_transfer::CloudIntegration;
using cloud_transfer::CloudLinkView;
using cloud_transfer::CloudTransferState;
using cloud_transfer::Done;
using cloud_transfer::PairKey;
using core::cloud_sync::CloudObject;

constexpr const char* kUpkeepIntegration = "6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff";
// upkeep_gc swaps the leading '0' of this id to get a second key id that differs in that one
// character.
constexpr const char* kUpkeepKey = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The host: each cloud command answered by the next scripted reply for its
// action, or by a quiet default.
std::string quiet_upkeep_reply(const std::string& action, const core::json::Value&) {
  if (action == "maintenance_receipts") return R"({"result":"objects_page","objects":[],"next":null})";
  if (action == "garbage_list") return R"({"result":"garbage","objects":[],"next":null})";
  if (action == "garbage_deleted") return R"({"result":"ack"})";
  // reconcile_direct and collect_ready are answered here, and so would garbage_authorize be. A
  // step is no permit, so a test that gets as far as authorizing scripts that reply itself.
  return R"({"result":"step","more":false})";
}

class UpkeepHost : public testing::ScriptedCloudHost {
 public:
  // `on_command` hears each action before it is answered.
  explicit UpkeepHost(std::shared_ptr<client::ClientState> client,
                      std::function<void(const std::string&)> on_command = {})
      : ScriptedCloudHost(std::move(client), testing::replying_with(quiet_upkeep_reply, std::move(on_command))) {}
};

// The 64-character ids are one character repeated: upkeep_object("receipt", 'b') has an object id
// of 64 b's, so two objects of a channel differ by their digit alone.
std::string upkeep_object(const char* channel, char digit) {
  return R"({"integration_id":")" + std::string(kUpkeepIntegration) + R"(","key_id":")" + kUpkeepKey +
         R"(","namespace":")" + std::string(64, '2') + R"(","channel":")" + channel + R"(","object_id":")" +
         std::string(64, digit) + R"(","bytes":44,"uploaded":false})";
}
// `next` is pasted in unquoted, so "null" gives a JSON null and "5" the number 5. The objects are
// raw JSON too, with a comma before each but the first.
std::string receipts_page(const std::vector<std::string>& objects, const char* next) {
  std::string out = R"({"result":"objects_page","objects":[)";
  for (std::size_t i = 0; i < objects.size(); ++i) out += (i == 0 ? "" : ",") + objects[i];
  return out + R"(],"next":)" + next + "}";
}
// With the default `key` the key id stays kUpkeepKey. upkeep_gc('a', '1') has the same object id
// as upkeep_gc('a') but a key id starting with "1f8f", so the two are different objects. There is
// no "uploaded" field here, unlike in upkeep_object.
std::string upkeep_gc(char digit, char key = '0') {
  std::string key_id = kUpkeepKey;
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
// The object is embedded as it stands, so a permit fits exactly when it is built from the string
// that was listed.
std::string permit_of(const std::string& object) { return R"({"result":"garbage_permit","object":)" + object + "}"; }

// What the steps were asked and what they answer.
struct UpkeepLog {
  // Held by a noted step while it writes. The tests read the fields without it, once the run has
  // returned.
  std::mutex mutex;
  std::vector<std::string> swept;  // namespaces, in order
  std::vector<std::size_t> uploads;  // objects per upload
  int garbage = 0;
  std::deque<TransferOutcome> sweeps;  // in turn; done when none is left
  // Given on every garbage call, whereas `sweeps` is used up one by one.
  TransferOutcome garbage_outcome = Done{};
  // Called by each sweep after it has let go of `mutex`; left empty, it is skipped.
  std::function<void()> during_sweep;
};

// The pointer and the string are taken by value, so the coroutine frame owns its copies and does
// not depend on the lambda in noted_steps that started it.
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
  // Runs after the sweep is noted and outside the lock, so a sweep during which the right to run
  // is lost still counts in `swept`.
  if (log->during_sweep) log->during_sweep();
  co_return outcome;
}
asio::awaitable<TransferOutcome> noted_upload(std::shared_ptr<UpkeepLog> log, std::vector<CloudObject> objects) {
  const std::lock_guard lock(log->mutex);
  log->uploads.push_back(objects.size());
  // The first flag is true here, yet a run that uploads is expected to end with Done{false, true}:
  // the run does not pass this flag on.
  co_return Done{true, false};
}
asio::awaitable<TransferOutcome> noted_garbage(std::shared_ptr<UpkeepLog> log) {
  const std::lock_guard lock(log->mutex);
  ++log->garbage;
  co_return log->garbage_outcome;
}

// The steps hold the log they are built with. A test may put a new UpkeepLog into `log` between
// runs; phases() builds the steps anew each time, so every run writes to the log that is current.
cloud_transfer::RunSteps noted_steps(const std::shared_ptr<UpkeepLog>& log) {
  cloud_transfer::RunSteps steps;
  steps.receive_link = [log](const RunScope&, const CloudLinkView&, std::string name_space) {
    return noted_sweep(log, std::move(name_space));
  };
  steps.collect_garbage = [log](const RunScope&) { return noted_garbage(log); };
  steps.upload_objects = [log](const RunScope&, std::vector<CloudObject> objects) {
    return noted_upload(log, std::move(objects));
  };
  return steps;
}

// The receipt namespace uses the character after `data`: upkeep_link(true, 'c') has 64 c's for its
// data and 64 d's for its receipts. `swept` therefore shows which of the two a sweep was given.
CloudLinkView upkeep_link(bool outgoing, char data, const char* integration_id = kUpkeepIntegration) {
  CloudLinkView link;
  link.integration =
      CloudIntegration{integration_id, core::cloud_sync::CloudProvider::GoogleDrive, kUpkeepKey, true};
  link.outgoing = outgoing;
  link.active = true;
  link.data_namespace = std::string(64, data);
  link.receipt_namespace = std::string(64, static_cast<char>(data + 1));
  return link;
}

// The deletion a test scripts: deleted unless told otherwise.
struct Deletions {
  std::mutex mutex;
  std::deque<std::variant<cloud_transfer::GarbageDeletion, cloud::TransferFailure>> answers;
  int asked = 0;
};

asio::awaitable<std::variant<cloud_transfer::GarbageDeletion, cloud::TransferFailure>> scripted_deletion(
    std::shared_ptr<Deletions> deletions) {
  const std::lock_guard lock(deletions->mutex);
  // Counts over a whole test, as the fixture's Deletions is not replaced between runs.
  ++deletions->asked;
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
    // Instants count nanoseconds: the clock's milliseconds plus 600000, which is ten minutes,
    // times 1,000,000. That is far longer than a test takes, so expiry plays no part in the
    // outcomes.
    const cloud_transfer::Instant expiry = (core::platform::monotonic_ms() + 600000) * 1'000'000;
    // The cloud generation is read anew for each run. Raising client->cloud_generation during a
    // step makes this lease stale, while the next in_scope call starts with the current value.
    cloud_transfer::TransferContext context{peer, client, session,
                                            std::make_shared<cloud_transfer::LeaseExpiry>(expiry), loss.watch(),
                                            client->cloud_generation.load()};
    // The lease takes a spawned task; idle() gives it one that does nothing.
    const cloud_transfer::TransferLease lease(std::move(context),
                                              cloud_transfer::spawn_abortable(runtime.executor(), idle()));
    cloud_transfer::ProviderAccess access;
    const RunScope scope{lease, access, integration};
    // The outcome comes back only when the step has ended, so the lease, the access and the scope
    // outlive the coroutine that refers to them.
    return runtime.run(step(scope));
  }
  TransferOutcome phases(std::vector<CloudLinkView> links) {
    return in_scope([&](const RunScope& scope) { return maintenance_phases(scope, links, noted_steps(log)); });
  }
  TransferOutcome garbage() {
    // The object and item id are ignored; the tests judge the deletions by `asked` and by what the
    // host was told.
    cloud_transfer::DeleteGarbage remove = [d = deletions](const RunScope&, const core::cloud_sync::CloudGcObject&,
                                                           std::optional<std::string>) {
      return scripted_deletion(d);
    };
    return in_scope([&](const RunScope& scope) { return maintenance_garbage(scope, remove); });
  }
  void with_state(const std::function<void(CloudTransferState&, const PairKey&)>& step) {
    // Held for the whole of `step`, so a step here only reads or sets the maps and leaves runs
    // outside.
    const std::lock_guard lock(client->cloud_state.lock);
    step(client->cloud_state.state, PairKey{"a", kUpkeepIntegration});
  }
  static asio::awaitable<void> idle() { co_return; }

  testing::Runtime runtime;
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  // Has to agree with SetUp, which signs in "acc" and lists device "a" with endpoint "ea", and
  // with the pair key in with_state, which uses the same "a".
  PeerScope peer{"acc", "a", "ea"};
  CloudIntegration integration{kUpkeepIntegration, core::cloud_sync::CloudProvider::GoogleDrive, kUpkeepKey, true};
  cloud_provider::CancelSender loss;
  std::shared_ptr<UpkeepLog> log = std::make_shared<UpkeepLog>();
  std::shared_ptr<Deletions> deletions = std::make_shared<Deletions>();
};

TEST_F(UpkeepRuns, TheRunReconcilesSweepsOutgoingThenIncomingThenReceiptsCollectionAndGarbage) {
  UpkeepHost host(client);
  // This early `more` has to survive the later phases, which report nothing further.
  host.script("reconcile_direct", R"({"result":"step","more":true})");
  const CloudLinkView foreign = upkeep_link(true, 'x', "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // The foreign link is dropped for its integration id, and the outgoing 'c' moves ahead of the
  // incoming links, which keep their order. An outgoing link is swept in its receipt namespace,
  // hence 'd', and an incoming one in its data namespace, hence 'a' and then 'e'.
  std::vector<CloudLinkView> links = maintenance_links(
      std::vector<CloudLinkView>{upkeep_link(false, 'a'), foreign, upkeep_link(true, 'c'), upkeep_link(false, 'e')},
      integration);
  EXPECT_EQ(phases(std::move(links)), TransferOutcome(Done{false, true}));
  EXPECT_EQ(log->swept, (std::vector<std::string>{std::string(64, 'd'), std::string(64, 'a'), std::string(64, 'e')}));
  EXPECT_EQ(log->garbage, 1);
  EXPECT_TRUE(log->uploads.empty());
  const std::string id = kUpkeepIntegration;
  // Compared as whole text, so the key order and the limits count too. Garbage does not appear
  // because noted_garbage answers without asking the host.
  EXPECT_EQ(host.commands(),
            (std::vector<std::string>{
                R"({"action":"reconcile_direct","integration_id":")" + id + R"(","limit":32})",
                R"({"action":"maintenance_receipts","integration_id":")" + id + R"(","after":null,"limit":2})",
                R"({"action":"collect_ready","integration_id":")" + id + R"("})"}));
  // at() throws for an absent key, so the pair must have an entry and that entry must hold
  // nullopt.
  with_state([](CloudTransferState& s, const PairKey& key) {
    EXPECT_EQ(s.receipt_positions.at(key), std::nullopt);  // an empty last page stores none
  });
}

TEST_F(UpkeepRuns, AFailedReconciliationEndsTheRunAndLaterFailuresNeverHideTheFirst) {
  {
    UpkeepHost host(client);
    // An "ack" is well formed but is not the "step" this action calls for, so the run ends before
    // its first sweep.
    host.script("reconcile_direct", R"({"result":"ack"})");
    EXPECT_EQ(phases({upkeep_link(true, 'c')}), TransferOutcome(cloud::failure(cloud::kind::kProtocol)));
    EXPECT_EQ(host.actions(), std::vector<std::string>{"reconcile_direct"});
    EXPECT_TRUE(log->swept.empty());
  }
  UpkeepHost host(client);
  log = std::make_shared<UpkeepLog>();
  // The outgoing sweep fails with kind 6, the incoming one reports more, and garbage fails with
  // another kind. All the phases still run, and the result stays kind 6: neither `more` nor the
  // later failure replaces it.
  log->sweeps = {cloud::failure(6), Done{false, true}};
  log->garbage_outcome = cloud::failure(cloud::kind::kProtocol);
  host.script("collect_ready", R"({"result":"step","more":true})");
  EXPECT_EQ(phases({upkeep_link(true, 'c'), upkeep_link(false, 'a')}), TransferOutcome(cloud::failure(6)));
  EXPECT_EQ(log->swept.size(), 2u);
  EXPECT_EQ(log->garbage, 1);
  EXPECT_EQ(host.actions(), (std::vector<std::string>{"reconcile_direct", "maintenance_receipts", "collect_ready"}));
}

TEST_F(UpkeepRuns, AReceiptsPageThatBreaksItsRulesEndsTheRunWithNothingStoredOrUploaded) {
  const std::string receipt = upkeep_object("receipt", 'b');
  // The run asks for at most 2 objects, so three break the limit. Only the receipt channel belongs
  // on this page. A `next` of 4 while 4 is stored would ask for the same page again without end.
  const struct {
    const char* label;
    std::string page;
    std::optional<std::uint64_t> stored;
  } broken[] = {
      {"three objects", receipts_page({receipt, receipt, receipt}, "null"), std::nullopt},
      {"a delta object", receipts_page({upkeep_object("delta", 'c')}, "null"), std::nullopt},
      {"next equal to the stored position", receipts_page({receipt}, "4"), 4},
  };
  for (const auto& c : broken) {
    log = std::make_shared<UpkeepLog>();
    with_state([&](CloudTransferState& s, const PairKey& key) {
      // Erased first, so that a case without `stored` can check that no entry appears at all, not
      // even one holding nullopt.
      s.receipt_positions.erase(key);
      if (c.stored) s.receipt_positions[key] = c.stored;
    });
    UpkeepHost host(client);
    host.script("maintenance_receipts", c.page);
    EXPECT_EQ(phases({}), TransferOutcome(cloud::failure(cloud::kind::kProtocol))) << c.label;
    EXPECT_EQ(host.actions(), (std::vector<std::string>{"reconcile_direct", "maintenance_receipts"})) << c.label;
    EXPECT_TRUE(log->uploads.empty()) << c.label;
    // A broken page stops the run before collect_ready and garbage, unlike a failed sweep, after
    // which both still run.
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
  UpkeepHost host(client);
  // The last broken case left 4 stored, so 5 is a step forward. Reconciling and collecting report
  // nothing more here; the expected `more` comes from `next` not being null.
  host.script("maintenance_receipts", receipts_page({receipt, upkeep_object("receipt", 'd')}, "5"));
  EXPECT_EQ(phases({}), TransferOutcome(Done{false, true}));
  EXPECT_EQ(log->uploads, std::vector<std::size_t>{2});
  with_state([](CloudTransferState& s, const PairKey& key) { EXPECT_EQ(s.receipt_positions.at(key), 5u); });
}

TEST_F(UpkeepRuns, LosingTheRightToRunDuringALinkEndsTheRunThere) {
  UpkeepHost host(client);
  // in_scope has already taken the generation for the lease, so it is out of date after the first
  // sweep. That sweep's own Done gives way to kNotWanted, the incoming link is not swept, and the
  // host hears nothing after reconcile_direct.
  log->during_sweep = [this] { client->cloud_generation.fetch_add(1); };
  EXPECT_EQ(phases({upkeep_link(true, 'c'), upkeep_link(false, 'a')}),
            TransferOutcome(cloud::failure(cloud::kind::kNotWanted)));
  EXPECT_EQ(log->swept.size(), 1u);
  EXPECT_EQ(host.actions(), std::vector<std::string>{"reconcile_direct"});
}

TEST_F(UpkeepRuns, ARunThePeerMayNotHaveTakesNoLeaseAndAsksNothing) {
  UpkeepHost host(client);
  {
    const std::lock_guard lock(client->main);
    // The one change from the signed-in state of SetUp, and enough by itself to refuse the run.
    client->state.preferences.capturing = true;
  }
  // Goes through maintenance_run rather than phases(), because in_scope would hand the run a ready
  // lease and pass over this check.
  cloud_transfer::TransferRun run{peer, client, session, client->cloud_generation.load(), integration,
                                  {upkeep_link(true, 'c')}};
  EXPECT_EQ(runtime.run(maintenance_run(std::move(run), noted_steps(log))),
            TransferOutcome(cloud::failure(cloud::kind::kNotWanted)));
  EXPECT_TRUE(log->swept.empty());
  EXPECT_TRUE(host.actions().empty());
}

TEST_F(UpkeepRuns, GarbageIsDeletedUnderItsPermitAndWhatTheDataDoesNotBearMakesItWait) {
  const std::string first = upkeep_gc('a');
  const std::string second = upkeep_gc('b');
  {
    UpkeepHost host(client);
    host.script("garbage_list", garbage_page({first, second}, "7"));
    // The object id is right but the key id is not, so the first object is not deleted. The pass
    // goes on to the second, deletes and reports it, and then ends with the first one's failure:
    // two authorizations, one deletion, one garbage_deleted.
    host.script("garbage_authorize", permit_of(upkeep_gc('a', '1')));  // another key id
    host.script("garbage_authorize", permit_of(second));
    EXPECT_EQ(garbage(), TransferOutcome(cloud::failure(cloud::kind::kProtocol)));
    EXPECT_EQ(deletions->asked, 1);
    EXPECT_EQ(host.actions(),
              (std::vector<std::string>{"garbage_list", "garbage_authorize", "garbage_authorize", "garbage_deleted"}));
    with_state([](CloudTransferState& s, const PairKey& key) {
      EXPECT_EQ(s.garbage_positions.at(key), 7u);
      EXPECT_EQ(s.garbage_phases.at(key), "waiting");
      const cloud_transfer::Instant now = core::platform::monotonic_ns();
      // `now` is read after the run set the wait, so at most 60 s can remain. The lower bound
      // leaves the test one second of slack.
      EXPECT_GT(s.garbage_waits.at(key), now + 59 * cloud_transfer::kNanosPerSecond);
      EXPECT_LE(s.garbage_waits.at(key), now + 60 * cloud_transfer::kNanosPerSecond);
    });
  }
  // Within the wait, the step is skipped without a question.
  {
    UpkeepHost host(client);
    EXPECT_EQ(garbage(), TransferOutcome(Done{}));
    EXPECT_TRUE(host.actions().empty());
  }
  // Puts the end of the wait in the past but leaves the phase at "waiting", so the first case
  // below also checks that a pass that succeeds clears it.
  with_state([](CloudTransferState& s, const PairKey& key) { s.garbage_waits[key] = 0; });
  // An object the provider did not delete leaves more; an objection is kind
  // 8, which makes garbage wait again.
  const struct {
    const char* label;
    cloud_transfer::GarbageDeletion deletion;
    TransferOutcome outcome;
    bool reported;
    bool waits;
  } answers[] = {
      {"deleted", {std::string("item"), true, false}, Done{false, false}, true, false},
      {"not deleted yet", {std::string("item"), false, false}, Done{false, true}, false, false},
      {"objection", {std::nullopt, true, true}, cloud::failure(8), true, true},
  };
  for (const auto& c : answers) {
    UpkeepHost host(client);
    deletions->answers = {c.deletion};
    host.script("garbage_list", garbage_page({second}, "null"));
    host.script("garbage_authorize", permit_of(second));
    EXPECT_EQ(garbage(), c.outcome) << c.label;
    const auto actions = host.actions();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "garbage_deleted"), c.reported ? 1 : 0) << c.label;
    with_state([&](CloudTransferState& s, const PairKey& key) {
      EXPECT_EQ(s.garbage_phases.count(key), c.waits ? 1u : 0u) << c.label;
      // A wait left behind by one case would make the next skip its pass without asking the host.
      s.garbage_waits.erase(key);
      s.garbage_phases.erase(key);
    });
  }
}

TEST_F(UpkeepRuns, ABrokenGarbagePageOrALostRightFailsTheStepWithoutMakingItWait) {
  with_state([](CloudTransferState& s, const PairKey& key) { s.garbage_positions[key] = 7; });
  {
    UpkeepHost host(client);
    // The stored position is 7 as well, so the page leads nowhere and is refused before any permit
    // is asked for.
    host.script("garbage_list", garbage_page({upkeep_gc('a')}, "7"));
    EXPECT_EQ(garbage(), TransferOutcome(cloud::failure(cloud::kind::kProtocol)));
    EXPECT_EQ(deletions->asked, 0);
  }
  {
    // The generation moves before the reply goes out, so the right is already lost when the wrong
    // permit arrives. The second object is then not asked about, and no wait is set, although a
    // wrong permit alone would set one.
    UpkeepHost host(client, [this](const std::string& action) {
      if (action == "garbage_authorize") client->cloud_generation.fetch_add(1);
    });
    host.script("garbage_list", garbage_page({upkeep_gc('a'), upkeep_gc('b')}, "9"));
    host.script("garbage_authorize", permit_of(upkeep_gc('a', '1')));  // kind 20, replaced below
    EXPECT_EQ(garbage(), TransferOutcome(cloud::failure(cloud::kind::kNotWanted)));
    EXPECT_EQ(host.actions(), (std::vector<std::string>{"garbage_list", "garbage_authorize"}));
  }
  with_state([](CloudTransferState& s, const PairKey& key) {
    // The position of the accepted page stays stored even though the step failed.
    EXPECT_EQ(s.garbage_positions.at(key), 9u);
    EXPECT_EQ(s.garbage_waits.count(key), 0u);
    EXPECT_EQ(s.garbage_phases.count(key), 0u);
  });
}

}  // namespace maintenance_run_tests
}  // namespace quadrel::cloud_maintenance
