// The work a poll document asks of the notebook, over a scripted transport
// and engine: the order of the duties, each duty's gate, how engine
// failures are answered, and what fails a whole pass.
#include <QTest>

#include <stdexcept>

#include "qt_test.h"
#include "testing/device_sync_rig.h"

using namespace device_sync_fixture;
using zelvan::ui::Latch;

namespace device_duties_fixture {

// Peers are kept as JSON text because the row tables carry them in string columns; recordRequest
// parses them. The gate rows expect this one to be an approved device of account A.
constexpr const char* kLaptop = R"({"account_id":"A","device_id":"D2","endpoint_id":"e2"})";
// Same account as the laptop but not approved, so a record request from it closes the gate on the
// peer alone.
constexpr const char* kPhone = R"({"account_id":"A","device_id":"D3","endpoint_id":"e3"})";
constexpr const char* kOtherAccountPeer = R"({"account_id":"B","device_id":"X","endpoint_id":"ex"})";
// A note this account shares with account B's device X.
constexpr const char* kSharedScope =
    R"({"share_id":"s1","generation":1,"resource_kind":"note","resource_id":"n1",)"
    R"("owner_account":"A","owner_device":"D1","owner_endpoint":"e1",)"
    R"("recipient_account":"B","recipient_device":"X","recipient_endpoint":"ex"})";
// This device's own triple. It equals the owner side of the shared scope above, which is why an
// unpatched shared scope names us as owner.
constexpr const char* kThisScope = R"({"account_id":"A","device_id":"D1","endpoint_id":"e1"})";

// Adds incoming channel 3, bound to D2, to the online status. The processing tests rely on it: a
// request on channel 3 from that peer is known, one on channel 4 is not.
Value dutyStatus() {
  Value status = onlineStatus();
  status.set("processing_channels",
             json(R"([{"id":3,"incoming":true,"peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}}])"));
  return status;
}

// A poll document of the online status with the given members.
Value document(std::string_view members) {
  // Starting from an empty request list lets callers push into it at once. The status is set after
  // the patch, so a status among the members would be overwritten; a test that needs another one
  // has to set it on the result.
  Value poll = patched(json(R"({"requests":[]})"), members);
  poll.set("status", dutyStatus());
  return poll;
}

// The id is fixed to r1, which the expected replies spell out. A test with two requests must give
// the second its own id.
Value recordRequest(std::string_view peer, const Value& command) {
  Value request = json(R"({"id":"r1"})");
  request.set("peer", json(peer));
  request.set("command", command);
  return request;
}

// The scope starts as this device's own, so the patch "{}" gives a request addressed to us, and
// {"endpoint_id":"e2"} one addressed elsewhere. The id is fixed to c1.
Value cloudRequest(std::string_view action, std::string_view scopePatch) {
  Value command = json(R"({"provider":"drive"})");
  command.set("action", Value(action));
  command.set("scope", patched(json(kThisScope), scopePatch));
  Value request = json(R"({"id":"c1"})");
  request.set("command", std::move(command));
  return request;
}

// Puts the rig into a state: "capture", "background" or nothing.
void enter(Rig& rig, const QString& state) {
  if (state == "capture") rig.sync->setCapturing(true);
  if (state == "background") rig.sync->setForeground(false);
  // Drops what was logged up to here, so the assertions see just what the poll causes. It must
  // therefore run after goOnline and before the poll.
  rig.script->log.clear();
}

class FakeJobs final : public zelvan::ui::IncomingProcessing {
 public:
  Value reply = json(R"({"result":"ack"})");
  std::optional<StorageFailure> failure;
  bool crashes = false;
  std::vector<Value> requests;
  std::vector<bool> gates;

  QCoro::Task<Value> answer(Value request, std::function<bool()> allowed) override {
    // Recorded before the throws, so a request that ends in a failure still counts as having
    // reached the handler.
    requests.push_back(request);
    gates.push_back(allowed());
    if (failure) throw *failure;
    if (crashes) throw std::runtime_error("worker stopped");
    // This makes the function a coroutine, so the exceptions above are stored in the task and
    // surface where it is awaited, not at the call.
    co_return Value(reply);
  }
};

}  // namespace device_duties_fixture

using namespace device_duties_fixture;

class DeviceSyncDutiesTest : public QObject {
  Q_OBJECT

 private slots:
  // Trust, processing and records, in that order, each refused by its gate
  // without the engine or the jobs handler being asked.
  void dutiesRunInOrderAndClosedGatesDefer() {
    Rig rig;
    // Turning model sharing off is what closes the processing gate here; the channel and the peer
    // of the request below are both valid.
    goOnline(rig, dutyStatus(), R"({"share_models":false})");
    FakeJobs jobs;
    // With a handler installed, the "unavailable" reply cannot be put down to a missing one, and
    // the empty jobs.requests at the end means something.
    rig.sync->incomingProcessing = &jobs;
    // The snapshot's account and endpoint are ours and just the device id differs, which is enough
    // to have it deferred.
    Value poll = document(R"({"trust":{"id":"t1","snapshot":{"account_id":"A","own":{"device_id":"other","endpoint_id":"e1"}}},)"
                          R"("jobs":{"requests":[{"id":"j1","channel":3,"peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"},"command":{"action":"capabilities"}}]}})");
    poll.find("requests")->push(recordRequest(kPhone, json(R"({"action":"push"})")));
    rig.script->polls.push_back(poll);
    wait(rig.sync->poll());
    // Compares the whole list of sent actions, so it checks the order and also that nothing else
    // went out.
    QCOMPARE(rig.script->actions(), strings({"trust_reply", "processing_reply", "reply"}));
    QCOMPARE(text(rig.script->sent("trust_reply")[0]), std::string(R"({"action":"trust_reply","id":"t1","error":"deferred"})"));
    // A refused processing request gets an ordinary reply with a rejected result and a code,
    // unlike trust and records, which get an error member.
    QCOMPARE(text(rig.script->sent("processing_reply")[0]),
             std::string(R"({"action":"processing_reply","id":"j1","reply":{"result":"rejected","code":"unavailable"}})"));
    QCOMPARE(text(rig.script->sent("reply")[0]), std::string(R"({"action":"reply","id":"r1","error":"deferred"})"));
    QVERIFY(rig.engine.calls.empty());
    QVERIFY(jobs.requests.empty());
    // Deferring is a normal answer: the pass completes and the user sees no message.
    QVERIFY(!rig.sync->message());
  }

  // An empty scopePatch and "{}" mean different things: empty sends a plain push between devices
  // of one account, while "{}" sends a shared command with the valid scope unpatched. Each refused
  // row departs from an accepted one in one respect, so its name tells which condition closed the
  // gate.
  void recordGate_data() {
    QTest::addColumn<QString>("configuration");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("statusPatch");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("scopePatch");  // empty: a record of the own account
    QTest::addColumn<bool>("runs");
    const QString laptop = QString::fromUtf8(kLaptop);
    const QString other = QString::fromUtf8(kOtherAccountPeer);
    QTest::newRow("approved own device") << "{}" << "" << "{}" << laptop << "" << true;
    QTest::newRow("unapproved own device") << "{}" << "" << "{}" << QString::fromUtf8(kPhone) << "" << false;
    QTest::newRow("revoked own device")
        << "{}" << "" << R"({"devices":[{"id":"D2","endpoint_id":"e2","revoked":true}]})" << laptop << "" << false;
    // Device and endpoint match the approved laptop; the account alone differs, so matching ids
    // are not enough without the account.
    QTest::newRow("own record from another account") << "{}" << "" << "{}"
                                                     << R"({"account_id":"B","device_id":"D2","endpoint_id":"e2"})"
                                                     << "" << false;
    QTest::newRow("peer not a map") << "{}" << "" << "{}" << R"("D2")" << "" << false;
    QTest::newRow("sync off") << R"({"sync_enabled":false})" << "" << "{}" << laptop << "" << false;
    QTest::newRow("keep on device") << R"({"keep_on_device":true})" << "" << "{}" << laptop << "" << false;
    QTest::newRow("during a capture") << "{}" << "capture" << "{}" << laptop << "" << false;
    QTest::newRow("in the background") << "{}" << "background" << "{}" << laptop << "" << false;
    QTest::newRow("shared as owner") << "{}" << "" << "{}" << other << "{}" << true;
    // Swaps both sides: the peer X is now the owner and D1 the recipient. The gate has to accept
    // us in either role.
    QTest::newRow("shared as recipient")
        << "{}" << "" << "{}" << other
        << R"({"owner_account":"B","owner_device":"X","owner_endpoint":"ex","recipient_account":"A","recipient_device":"D1","recipient_endpoint":"e1"})"
        << true;
    // With owner C and recipient B, account A appears on neither side, so the scope does not
    // concern this device.
    QTest::newRow("shared naming neither side") << "{}" << "" << "{}" << other << R"({"owner_account":"C"})" << false;
    // Both sides become account A, so the scope no longer describes a share between two accounts.
    QTest::newRow("shared owner is recipient") << "{}" << "" << "{}" << other << R"({"recipient_account":"A"})" << false;
    // The base scope has the number 1 and passes. Zero is refused here, and the next row shows
    // that the text "1" is refused too, so the type counts as well as the value.
    QTest::newRow("shared generation 0") << "{}" << "" << "{}" << other << R"({"generation":0})" << false;
    QTest::newRow("shared generation text") << "{}" << "" << "{}" << other << R"({"generation":"1"})" << false;
    QTest::newRow("shared task") << "{}" << "" << "{}" << other << R"({"resource_kind":"task"})" << false;
    QTest::newRow("shared notebook") << "{}" << "" << "{}" << other << R"({"resource_kind":"notebook"})" << true;
    QTest::newRow("shared without share id") << "{}" << "" << "{}" << other << R"({"share_id":""})" << false;
    QTest::newRow("shared without resource id") << "{}" << "" << "{}" << other << R"({"resource_id":null})" << false;
    // The account is ours, but the owner device is D2 while we are D1: a share is tied to one
    // device, not to the whole account.
    QTest::newRow("shared with another device of ours") << "{}" << "" << "{}" << other << R"({"owner_device":"D2"})"
                                                        << false;
    // The scope names endpoint ey while the request comes from ex, so the remote side must match
    // the actual peer down to its endpoint.
    QTest::newRow("shared with another remote endpoint") << "{}" << "" << "{}" << other
                                                         << R"({"recipient_endpoint":"ey"})" << false;
    QTest::newRow("shared in the background") << "{}" << "background" << "{}" << other << "{}" << false;
    QTest::newRow("shared during a capture") << "{}" << "capture" << "{}" << other << "{}" << false;
  }
  void recordGate() {
    // QFETCH finds a column by the variable's name and type, so both must stay in step with the
    // addColumn calls.
    QFETCH(QString, configuration);
    QFETCH(QString, state);
    QFETCH(QString, statusPatch);
    QFETCH(QString, peer);
    QFETCH(QString, scopePatch);
    QFETCH(bool, runs);
    Rig rig;
    // One patched status serves both going online and the poll. For the revoked row, both then
    // carry the revoked D2.
    const Value status = patched(dutyStatus(), statusPatch.toStdString());
    goOnline(rig, status, configuration.toStdString());
    enter(rig, state);
    // Both routes are scripted in every row with different data, so the reply shows which one was
    // taken. A route is the op and the action joined by a slash.
    rig.engine.answers["direct/push"].data = json(R"({"records":[1]})");
    rig.engine.answers["direct/shared"].data = json(R"({"records":[2]})");
    // The extra member "after" would expose a command that was rebuilt from known fields instead
    // of being passed on whole.
    Value command = json(R"({"action":"push","after":4})");
    if (!scopePatch.isEmpty()) {
      command = json(R"({"action":"shared"})");
      command.set("scope", patched(json(kSharedScope), scopePatch.toStdString()));
    }
    Value poll = document("{}");
    // Replaces the plain status that document() put in; otherwise the poll would bring back the
    // unrevoked device list.
    poll.set("status", status);
    poll.find("requests")->push(recordRequest(peer.toStdString(), command));
    rig.script->polls.push_back(poll);
    wait(rig.sync->poll());
    // QCOMPARE leaves the test function on a mismatch, so this also guards the index on the next
    // line.
    QCOMPARE(rig.script->sent("reply").size(), std::size_t(1));
    const Value reply = rig.script->sent("reply")[0];
    if (runs) {
      QCOMPARE(rig.engine.calls.size(), std::size_t(1));
      // The peer and the command reach the engine unchanged.
      Value expected = json(R"({"op":"direct"})");
      expected.set("peer", json(peer.toStdString()));
      expected.set("command", command);
      QCOMPARE(text(rig.engine.calls[0]), text(expected));
      QCOMPARE(text(*reply.find("reply")), text(rig.engine.answers[scopePatch.isEmpty() ? "direct/push" : "direct/shared"].data));
    } else {
      QVERIFY(rig.engine.calls.empty());
      QCOMPARE(text(reply), std::string(R"({"action":"reply","id":"r1","error":"deferred"})"));
    }
  }

  // The rows show three degrees of strictness. Settle and reject run in the background or during a
  // capture, even with sync off, but need a scope that names this device. List, cleanup and
  // disable ignore the sync settings where these are tried, yet wait for the foreground and for
  // the end of a capture. Configure and credentials are also held back by sync off or keep on
  // device.
  void cloudGate_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("configuration");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("scopePatch");
    QTest::addColumn<bool>("runs");
    const QString offAndKept = R"({"sync_enabled":false,"keep_on_device":true})";
    QTest::newRow("settle during a capture with sync off") << "cloudkit_settle" << offAndKept << "capture" << "{}" << true;
    QTest::newRow("reject in the background") << "cloudkit_reject" << "{}" << "background" << "{}" << true;
    QTest::newRow("settle for another endpoint") << "cloudkit_settle" << "{}" << "" << R"({"endpoint_id":"e2"})" << false;
    QTest::newRow("settle for another account") << "cloudkit_settle" << "{}" << "" << R"({"account_id":"B"})" << false;
    QTest::newRow("list with keep on device") << "list" << R"({"keep_on_device":true})" << "" << "{}" << true;
    QTest::newRow("disable with sync off") << "disable" << R"({"sync_enabled":false})" << "" << "{}" << true;
    QTest::newRow("cleanup during a capture") << "cleanup_revoked" << "{}" << "capture" << "{}" << false;
    QTest::newRow("list in the background") << "list" << "{}" << "background" << "{}" << false;
    QTest::newRow("configure") << "configure" << "{}" << "" << "{}" << true;
    QTest::newRow("configure with sync off") << "configure" << R"({"sync_enabled":false})" << "" << "{}" << false;
    QTest::newRow("credentials with keep on device") << "credentials" << R"({"keep_on_device":true})" << "" << "{}"
                                                     << false;
  }
  void cloudGate() {
    QFETCH(QString, action);
    QFETCH(QString, configuration);
    QFETCH(QString, state);
    QFETCH(QString, scopePatch);
    QFETCH(bool, runs);
    Rig rig;
    goOnline(rig, dutyStatus(), configuration.toStdString());
    enter(rig, state);
    const std::string route = "cloud_integrations/" + action.toStdString();
    rig.engine.answers[route].data = json(R"({"done":true})");
    const Value request = cloudRequest(action.toStdString(), scopePatch.toStdString());
    Value poll = document("{}");
    // The list has to exist before the push below, since find returns a pointer into the poll that
    // is then changed in place.
    poll.set("cloud", json(R"({"requests":[]})"));
    poll.find("cloud")->find("requests")->push(request);
    rig.script->polls.push_back(poll);
    wait(rig.sync->poll());
    QCOMPARE(rig.script->sent("cloud_reply").size(), std::size_t(1));
    if (runs) {
      QCOMPARE(rig.engine.routes(), std::vector<std::string>{route});
      // The command, scope included, has to reach the engine as it came.
      QCOMPARE(text(*rig.engine.calls[0].find("command")), text(*request.find("command")));
      QCOMPARE(text(rig.script->sent("cloud_reply")[0]), std::string(R"({"action":"cloud_reply","id":"c1","reply":{"done":true}})"));
    } else {
      QVERIFY(rig.engine.calls.empty());
      QCOMPARE(text(rig.script->sent("cloud_reply")[0]), std::string(R"({"action":"cloud_reply","id":"c1","error":"deferred"})"));
    }
  }

  // Capture priority and cancellation are passing conditions and are answered "deferred"; another
  // engine failure is answered "rejected". Both duties have to translate the codes alike, hence
  // the same three rows for each, six in all.
  void engineFailuresAreAnswered_data() {
    QTest::addColumn<QString>("duty");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("answer");
    for (const char* duty : {"reply", "cloud_reply"}) {
      QTest::addRow("%s capture priority", duty) << duty << "capture_priority" << "deferred";
      QTest::addRow("%s cancelled", duty) << duty << "cancelled" << "deferred";
      QTest::addRow("%s engine failure", duty) << duty << "native_failure" << "rejected";
    }
  }
  void engineFailuresAreAnswered() {
    QFETCH(QString, duty);
    QFETCH(QString, code);
    QFETCH(QString, answer);
    Rig rig;
    goOnline(rig, dutyStatus());
    // The text "refused" must not turn up in what is sent: the expected reply holds just the
    // action, the id and the mapped word.
    const StorageFailure failure(code, QStringLiteral("refused"));
    // Both routes fail in every row, but the poll carries a single request, so one of them is
    // reached.
    rig.engine.answers["direct/push"].failure = failure;
    rig.engine.answers["cloud_integrations/configure"].failure = failure;
    Value poll = document(R"({"cloud":{"requests":[]}})");
    if (duty == "reply") {
      poll.find("requests")->push(recordRequest(kLaptop, json(R"({"action":"push"})")));
    } else {
      poll.find("cloud")->find("requests")->push(cloudRequest("configure", "{}"));
    }
    rig.script->polls.push_back(poll);
    wait(rig.sync->poll());
    const std::string id = duty == "reply" ? "r1" : "c1";
    QCOMPARE(rig.script->actions(), std::vector<std::string>{duty.toStdString()});
    // For the first row this comes to {"action":"reply","id":"r1","error":"deferred"}.
    QCOMPARE(text(rig.script->sent(duty.toStdString())[0]),
             R"({"action":")" + duty.toStdString() + R"(","id":")" + id + R"(","error":")" + answer.toStdString() + R"("})");
    // An engine failure that could be answered does not fail the pass, so no message appears.
    QVERIFY(!rig.sync->message());
  }

  // The first push is held in the engine while the account signs out and a new transport is set
  // up. When the push returns, its result belongs to the old transport: r1 must not be answered
  // through the new one, and r2 must not be started.
  void aReplacedTransportLeavesItsRequestsUnanswered() {
    Rig rig;
    goOnline(rig, dutyStatus());
    Latch engine;
    rig.engine.answers["direct/push"].hold = engine;
    Value poll = document("{}");
    poll.find("requests")->push(recordRequest(kLaptop, json(R"({"action":"push"})")));
    Value second = recordRequest(kLaptop, json(R"({"action":"push"})"));
    second.set("id", "r2");
    poll.find("requests")->push(second);
    rig.script->polls.push_back(poll);
    auto polling = start(rig.sync->poll());
    // Confirms that the pass is really suspended inside the first push; without that the sign-out
    // would come too late to test anything.
    QVERIFY(!polling->done);
    wait(rig.sync->signOut());
    wait(rig.sync->ensureTransport());
    engine.open();
    // Checked straight after opening the latch, with no wait: the pass has to run to its end as
    // soon as the engine call is released.
    QVERIFY(polling->done);
    QVERIFY(rig.script->sent("reply").empty());
    // One push although two were requested, which shows the pass stopped before r2. The session
    // clear comes second because it happened while the push was held.
    QCOMPARE(rig.engine.routes(), strings({"direct/push", "account_session/clear"}));
    QVERIFY(!rig.sync->message());
  }

  // The answers column holds the tail of each expected trust_reply, after action and id. Success
  // takes two engine calls, reconcile and then list, and the reply carries what reconcile
  // returned.
  void theTrustSnapshot_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("snapshotPatch");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("routes");
    QTest::addColumn<QStringList>("answers");
    const QStringList reconciled{"peers/reconcile", "peers/list"};
    const QString replied = R"("reply":{"peers":2})";
    const QString deferred = R"("error":"deferred")";
    QTest::newRow("this device's snapshot") << "" << "{}" << "" << reconciled << QStringList{replied};
    QTest::newRow("another account") << "" << R"({"account_id":"B"})" << "" << QStringList{} << QStringList{deferred};
    QTest::newRow("another endpoint") << "" << R"({"own":{"device_id":"D1","endpoint_id":"e2"}})" << ""
                                      << QStringList{} << QStringList{deferred};
    QTest::newRow("during a capture") << "capture" << "{}" << "" << QStringList{} << QStringList{deferred};
    // When reconcile fails, the list is not asked for, so a single route is expected.
    QTest::newRow("engine refuses") << "" << "{}" << "peers/reconcile" << QStringList{"peers/reconcile"}
                                    << QStringList{deferred};
    // Reconcile has succeeded here, yet the answer is a deferral: the success reply goes out only
    // once the approvals have been read again.
    QTest::newRow("approvals cannot be read") << "" << "{}" << "peers/list" << reconciled << QStringList{deferred};
    // A refused reply is followed by a deferral, and fails the pass.
    QTest::newRow("reply refused") << "" << "{}" << "trust_reply" << reconciled << QStringList{replied, deferred};
  }
  void theTrustSnapshot() {
    QFETCH(QString, state);
    QFETCH(QString, snapshotPatch);
    QFETCH(QString, failing);
    QFETCH(QStringList, routes);
    QFETCH(QStringList, answers);
    Rig rig;
    goOnline(rig, dutyStatus());
    enter(rig, state);
    rig.engine.answers["peers/reconcile"].data = json(R"({"peers":2})");
    // The failing column names either a transport action or an engine route. The first makes the
    // send itself fail, the second makes the engine call throw.
    if (failing == "trust_reply") {
      rig.script->refused.insert("trust_reply");
    } else if (!failing.isEmpty()) {
      rig.engine.answers[failing.toStdString()].failure = StorageFailure("native_failure", "failed");
    }
    const Value snapshot = patched(
        json(R"({"account_id":"A","own":{"device_id":"D1","endpoint_id":"e1"},"trusted":[{"device_id":"D2"}]})"),
        snapshotPatch.toStdString());
    Value trust = json(R"({"id":"t1"})");
    trust.set("snapshot", snapshot);
    Value poll = document("{}");
    poll.set("trust", trust);
    rig.script->polls.push_back(poll);
    wait(rig.sync->poll());
    std::vector<std::string> expectedRoutes;
    for (const QString& route : routes) expectedRoutes.push_back(route.toStdString());
    QCOMPARE(rig.engine.routes(), expectedRoutes);
    // The snapshot, with its trusted list, is handed to the engine unchanged.
    if (!routes.isEmpty()) QCOMPARE(text(*rig.engine.calls[0].find("command")->find("snapshot")), text(snapshot));
    std::vector<std::string> sent;
    for (const Value& reply : rig.script->sent("trust_reply")) sent.push_back(text(reply));
    std::vector<std::string> expected;
    for (const QString& answer : answers) expected.push_back(R"({"action":"trust_reply","id":"t1",)" + answer.toStdString() + "}");
    // Comparing the full list catches a second reply as well as a wrong one. Refused sends are in
    // it too, so the last row expects two entries.
    QCOMPARE(sent, expected);
    // Engine failures end in a deferral and leave no message; a reply that could not be sent
    // pauses the sync.
    const std::optional<QString> message =
        failing == "trust_reply" ? std::optional<QString>(DeviceSync::kPaused) : std::nullopt;
    QCOMPARE(rig.sync->message(), message);
  }

  // A storage failure passes its own code on to the peer, another exception becomes
  // "generation_failed", and a request that does not get as far as the handler is answered
  // "unavailable".
  void processingRequestsOfPairedDevices_data() {
    QTest::addColumn<QString>("configuration");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QString>("reply");
    QTest::newRow("answered by the jobs") << "{}" << 3 << "answers" << R"({"result":"ack"})";
    QTest::newRow("jobs refuse") << "{}" << 3 << "storage" << R"({"result":"rejected","code":"capture_priority"})";
    QTest::newRow("jobs fail") << "{}" << 3 << "crash" << R"({"result":"rejected","code":"generation_failed"})";
    QTest::newRow("no handler") << "{}" << 3 << "" << R"({"result":"rejected","code":"unavailable"})";
    QTest::newRow("unknown channel") << "{}" << 4 << "answers" << R"({"result":"rejected","code":"unavailable"})";
    QTest::newRow("models not shared") << R"({"share_models":false})" << 3 << "answers"
                                       << R"({"result":"rejected","code":"unavailable"})";
  }
  void processingRequestsOfPairedDevices() {
    QFETCH(QString, configuration);
    QFETCH(int, channel);
    QFETCH(QString, handler);
    QFETCH(QString, reply);
    Rig rig;
    goOnline(rig, dutyStatus(), configuration.toStdString());
    FakeJobs jobs;
    if (handler == "storage") jobs.failure = StorageFailure("capture_priority", "busy");
    if (handler == "crash") jobs.crashes = true;
    if (!handler.isEmpty()) rig.sync->incomingProcessing = &jobs;
    // The peer is the one bound to channel 3 in the status, so the channel number decides whether
    // the request is recognised.
    Value request = json(R"({"id":"j1","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"},"command":{"action":"capabilities"}})");
    request.set("channel", channel);
    Value poll = document(R"({"jobs":{"requests":[]}})");
    poll.find("jobs")->find("requests")->push(request);
    rig.script->polls.push_back(poll);
    wait(rig.sync->poll());
    QCOMPARE(text(rig.script->sent("processing_reply")[0]),
             R"({"action":"processing_reply","id":"j1","reply":)" + reply.toStdString() + "}");
    // The handler is reached just when it is installed, the channel is known and the configuration
    // is the default. The two failing handlers count as reached, because the request is recorded
    // before they throw.
    const bool reached = !handler.isEmpty() && channel == 3 && configuration == "{}";
    QCOMPARE(jobs.requests.size(), std::size_t(reached ? 1 : 0));
    if (reached) {
      // The handler gets the whole request, with id, channel and peer, not just the command. The
      // gate it was given must still be open when it asks.
      QCOMPARE(text(jobs.requests[0]), text(request));
      QCOMPARE(jobs.gates, std::vector<bool>{true});
    }
  }

  // Unlike a closed gate or an engine refusal, these cases end the pass: a malformed document, a
  // session that cannot be stored, or an answer that cannot be sent.
  void whatFailsAPass_data() {
    QTest::addColumn<QString>("members");
    QTest::addColumn<QString>("refused");
    QTest::newRow("session not stored") << R"({"session":{"id":3,"value":{"token":"t"}}})" << "";
    QTest::newRow("snapshot not a map") << R"({"trust":{"id":"t1","snapshot":[]}})" << "";
    QTest::newRow("processing request not a map") << R"({"jobs":{"requests":[7]}})" << "";
    QTest::newRow("record request not a map") << R"({"requests":["r1"]})" << "";
    QTest::newRow("no request list") << R"({"requests":null})" << "";
    QTest::newRow("cloud command not a map") << R"({"cloud":{"requests":[{"id":"c0","command":"list"}]}})" << "";
    // An empty peer and command would not fail the pass by themselves; the refused send of the
    // reply does.
    QTest::newRow("answer refused") << R"({"requests":[{"id":"r1","peer":{},"command":{}}]})" << "reply";
  }
  void whatFailsAPass() {
    QFETCH(QString, members);
    QFETCH(QString, refused);
    Rig rig;
    goOnline(rig, dutyStatus());
    if (!refused.isEmpty()) rig.script->refused.insert(refused.toStdString());
    // Set in every row, but it matters just for the one whose poll brings a session to store.
    rig.engine.answers["account_session/save"].failure = StorageFailure("native_failure", "disk full");
    Value poll = document(members.toStdString());
    // The row with a bad cloud command brings its own list, which must be kept so that c0 comes
    // before the valid c1.
    if (!poll.find("cloud")) poll.set("cloud", json(R"({"requests":[]})"));
    // A valid cloud request last: the duties after the failure do not run.
    poll.find("cloud")->find("requests")->push(cloudRequest("configure", "{}"));
    rig.script->polls.push_back(poll);
    wait(rig.sync->poll());
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kPaused));
    // A session that failed to save must not be confirmed as saved.
    QVERIFY(rig.script->sent("session_saved").empty());
    // Covers the cloud row too: neither the malformed c0 nor the valid c1 behind it is answered.
    QVERIFY(rig.script->sent("cloud_reply").empty());
  }
};

// The class with Q_OBJECT is declared in this source and not in a header, so its moc output has to
// be included below for the test to link.
ZELVAN_QT_TEST_GUILESS_MAIN(DeviceSyncDutiesTest)
#include "device_sync_duties_test.moc"
