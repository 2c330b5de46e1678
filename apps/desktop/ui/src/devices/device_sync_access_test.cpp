// Sharing approvals and device access of the device connection over a
// scripted transport and engine: which devices may be approved, the grant
// and its guards, the withdrawal, and revoking or restoring access.
#include <QTest>

#include "qt_test.h"
#include "testing/device_sync_rig.h"

using namespace device_sync_fixture;
using zelvan::ui::Latch;
using zelvan::ui::SharingContext;

namespace device_access_fixture {

// The engine's approval list once D3 has joined D2. Tests that use it as the peers/list answer set
// it after goOnline, so D3 still starts out unapproved and the list only changes when the grant
// reloads it.
constexpr const char* kApprovedAfterGrant =
    R"([{"account_id":"A","device_id":"D2","endpoint_id":"e2","approved":true,"name":"Laptop"},)"
    R"({"account_id":"A","device_id":"D3","endpoint_id":"e3","approved":true,"name":"Phone"}])";

}  // namespace device_access_fixture

using namespace device_access_fixture;

// Each slot builds its own Rig, so no approvals, logs or scripted answers carry over between
// tests. QtTest calls the slot ending in _data first and then runs the slot of the same name once
// for each row, again with a new Rig. The class is declared in a .cpp file with Q_OBJECT, which is
// why the generated moc file is included at the end.
class DeviceSyncAccessTest : public QObject {
  Q_OBJECT

 private slots:
  // Two different questions are asked here: approved takes a device entry as listed in the status,
  // while peerAllowed takes the identity a peer presents and checks it against both the approvals
  // and the device list.
  void approvalReadings() {
    Rig rig;
    goOnline(rig, onlineStatus());
    QVERIFY(rig.sync->approved(device(rig, "D2")));
    QVERIFY(!rig.sync->approved(device(rig, "D3")));
    QVERIFY(rig.sync->peerAllowed(json(R"({"account_id":"A","device_id":"D2","endpoint_id":"e2"})")));
    QVERIFY(!rig.sync->peerAllowed(json(R"({"account_id":"A","device_id":"D3","endpoint_id":"e3"})")));
    // The account, device and endpoint must match together. D2 under e9 is refused although D2 is
    // approved, and so is D2 with e2 when it names account B.
    QVERIFY(!rig.sync->peerAllowed(json(R"({"account_id":"A","device_id":"D2","endpoint_id":"e9"})")));
    QVERIFY(!rig.sync->peerAllowed(json(R"({"account_id":"B","device_id":"D2","endpoint_id":"e2"})")));
    // Approved, but revoked in the device list.
    Value revoked = onlineStatus();
    // The approvals are left as they were and only the device list changes, so the refusal below
    // comes from the revoked flag and not from a lost approval.
    revoked.set("devices", json(R"([{"id":"D2","endpoint_id":"e2","revoked":true}])"));
    rig.online(text(revoked));
    QVERIFY(!rig.sync->peerAllowed(json(R"({"account_id":"A","device_id":"D2","endpoint_id":"e2"})")));
  }

  // A status patch changes what the connection reports, and a device patch changes the copy of D3
  // that the caller holds. A row with a device patch therefore asks about a device that no longer
  // agrees with the reported list, as when a dialog was opened on older data.
  void sharingContextOnlyWhileEverythingHolds_data() {
    QTest::addColumn<QString>("statusPatch");
    QTest::addColumn<QString>("devicePatch");
    QTest::addColumn<bool>("context");
    QTest::newRow("another device") << "{}" << "{}" << true;
    QTest::newRow("this device") << "{}" << R"({"id":"D1","endpoint_id":"e1"})" << false;
    QTest::newRow("revoked device") << "{}" << R"({"revoked":true})" << false;
    QTest::newRow("revoked missing") << "{}" << R"({"revoked":null})" << false;
    QTest::newRow("name changed") << "{}" << R"({"name":"Old phone"})" << false;
    QTest::newRow("platform changed") << "{}" << R"({"platform":"ios"})" << false;
    // The list holds generation 0 for D3 while the caller's copy says 1. The id, endpoint and name
    // all agree, so this row shows that the generation is compared too.
    QTest::newRow("revocation generation changed") << "{}" << R"({"revocation_generation":1})" << false;
    QTest::newRow("trust pending absent") << R"({"trust_pending":null})" << "{}" << false;
    QTest::newRow("trust pending") << R"({"trust_pending":true})" << "{}" << false;
    QTest::newRow("not active") << R"({"active":false})" << "{}" << false;
    // An unfinished access change for D2 also blocks sharing with D3. The next row has the same
    // change with phase done and yields a context again, so it is the phase that blocks and not
    // the presence of device_access.
    QTest::newRow("access change pending")
        << R"({"device_access":{"peer":{"device_id":"D2"},"revoked":true,"phase":"pending"}})" << "{}" << false;
    QTest::newRow("access change done")
        << R"({"device_access":{"peer":{"device_id":"D2"},"revoked":true,"phase":"done"}})" << "{}" << true;
    // The list still holds a valid D3 but no D1. A context needs this device's own entry as well,
    // since a grant sends the own device's generation along with the peer's.
    QTest::newRow("own entry missing")
        << R"({"devices":[{"id":"D3","endpoint_id":"e3","name":"Phone","platform":"android","revoked":false,"revocation_generation":0}]})"
        << "{}" << false;
    // D1 is listed here, but with generation -1. A generation below zero counts as unusable, so
    // the result is the same as for a missing entry.
    QTest::newRow("negative generation")
        << R"({"devices":[{"id":"D1","endpoint_id":"e1","revoked":false,"revocation_generation":-1},{"id":"D3","endpoint_id":"e3","name":"Phone","platform":"android","revoked":false,"revocation_generation":0}]})"
        << "{}" << false;
  }
  void sharingContextOnlyWhileEverythingHolds() {
    QFETCH(QString, statusPatch);
    QFETCH(QString, devicePatch);
    QFETCH(bool, context);
    Rig rig;
    goOnline(rig, patched(onlineStatus(), statusPatch.toStdString()));
    // The phone is written out here and not read from the rig, so that devicePatch changes the
    // caller's copy alone. Unpatched, it has to equal the D3 entry of onlineStatus, or the rows
    // that expect a context would fail.
    const Value phone = patched(json(R"({"id":"D3","endpoint_id":"e3","name":"Phone","platform":"android",)"
                                     R"("revoked":false,"revocation_generation":0})"),
                                devicePatch.toStdString());
    QCOMPARE(rig.sync->sharingContext(phone).has_value(), context);
    // canApprove has to agree with sharingContext in each row; otherwise the interface could offer
    // an approval that the grant then drops.
    QCOMPARE(rig.sync->canApprove(phone), context);
  }

  // A context stands for the moment at which the user confirmed. It must not become valid again
  // just because the visible state has returned to what it was.
  void aSharingContextEndsWithTheForegroundCaptureAndConnection() {
    Rig rig;
    goOnline(rig, onlineStatus());
    const Value phone = device(rig, "D3");
    const std::optional<SharingContext> before = rig.sync->sharingContext(phone);
    QVERIFY(before);
    // Capture is switched on and straight off again, so foreground, capture state and device list
    // are the same as before. Only something remembered about the interruption can make the two
    // contexts differ.
    rig.sync->setCapturing(true);
    rig.sync->setCapturing(false);
    // Consent changed meanwhile: a new context, unequal to the old one.
    const std::optional<SharingContext> after = rig.sync->sharingContext(phone);
    QVERIFY(after);
    QVERIFY(!(*after == *before));
    rig.sync->setForeground(false);
    QVERIFY(!rig.sync->sharingContext(phone));
  }

  // This is the full path of a successful grant: load the account session, let the engine store
  // the decision, read the approval list back, send the approved set to the connection and ask it
  // for a refresh.
  void aGrantStoresTheDecisionAndSendsTheApprovedSet() {
    Rig rig;
    goOnline(rig, onlineStatus());
    // The answers are scripted after goOnline, so the rig came online with D3 unapproved. The
    // approved(phone) check further down can therefore pass only through the list that the grant
    // reloads.
    rig.engine.answers["peers/list"].data = json(kApprovedAfterGrant);
    rig.engine.answers["peers/decide_from_roster"].data = json(R"({"saved":true})");
    const Value phone = device(rig, "D3");
    const int notifiedBefore = rig.notified;
    wait(rig.sync->approve(phone, true, rig.sync->sharingContext(phone)));
    QCOMPARE(rig.engine.routes(), strings({"account_session/load", "peers/decide_from_roster", "peers/list"}));
    // The stored decision carries both sides of the approval: the peer with its name and
    // peer_generation, and this device as own with its endpoint and generation. Both generations
    // are 0 here, as in the device list.
    QCOMPARE(text(rig.engine.calls[1]),
             std::string(R"({"op":"peers","command":{"op":"decide_from_roster",)"
                         R"("peer":{"account_id":"A","device_id":"D3","endpoint_id":"e3","name":"Phone","approved":true},)"
                         R"("service":"https:/)" "/" R"(acct.test/","own":{"device_id":"D1","endpoint_id":"e1","generation":0},)"
                         R"("peer_generation":0}})"));
    QCOMPARE(rig.script->actions(), strings({"approvals", "refresh"}));
    // The connection receives the whole approved set and not just the addition, so D2 is sent
    // again next to the new D3. The entries hold the three identity members, without the name or
    // the approved flag.
    QCOMPARE(text(rig.script->sent("approvals")[0]),
             std::string(R"({"action":"approvals","peers":[{"account_id":"A","device_id":"D2","endpoint_id":"e2"},)"
                         R"({"account_id":"A","device_id":"D3","endpoint_id":"e3"}]})"));
    QVERIFY(rig.sync->approved(phone));
    QVERIFY(!rig.sync->approvingDevice());
    QVERIFY(!rig.sync->message());
    // The bound is a minimum because further notifications are harmless. With one before the call,
    // for example, three or more must have been counted by now.
    QVERIFY(rig.notified >= notifiedBefore + 2);
  }

  // A grant confirmed before something changed does nothing and shows
  // nothing; one that loses its context while the session loads stops
  // before the decision is stored.
  void aGrantThatLostItsContextDoesNothing_data() {
    // The change column picks a branch of the apply lambda in the test. duringLoad decides whether
    // it runs before approve is called or while the session load is held open.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("duringLoad");
    QTest::newRow("backgrounded before") << "background" << false;
    QTest::newRow("recording before") << "capture" << false;
    QTest::newRow("caller no longer wants it") << "unwanted" << false;
    QTest::newRow("signed out before") << "sign out" << false;
    QTest::newRow("backgrounded while loading") << "background" << true;
    QTest::newRow("name changed while loading") << "rename" << true;
    QTest::newRow("caller gave up while loading") << "unwanted" << true;
  }
  // The context is taken first and the change comes afterwards, so approve is handed a
  // confirmation that is out of date either on entry or by the time the session has loaded.
  void aGrantThatLostItsContextDoesNothing() {
    QFETCH(QString, change);
    QFETCH(bool, duringLoad);
    Rig rig;
    goOnline(rig, onlineStatus());
    Latch load;
    // The latch holds back the engine's answer to the session load. That stops the grant at a
    // known point, so the change can be made there without any timing.
    if (duringLoad) rig.engine.answers["account_session/load"].hold = load;
    const Value phone = device(rig, "D3");
    const std::optional<SharingContext> confirmed = rig.sync->sharingContext(phone);
    // The callback passed to approve reads this variable by reference, so it must outlive the
    // grant. Setting it to false is how the caller's change of mind reaches a grant that is
    // already running.
    bool wanted = true;
    const auto apply = [&]() {
      if (change == "background") rig.sync->setForeground(false);
      if (change == "capture") rig.sync->setCapturing(true);
      if (change == "unwanted") wanted = false;
      if (change == "sign out") wait(rig.sync->signOut());
      if (change == "rename") {
        Value renamed = onlineStatus();
        // The third entry of the fixture's list is D3. Its new name arrives through an ordinary
        // poll, which makes the confirmed context disagree with the list.
        renamed.find("devices")->as_array()[2].set("name", "Other phone");
        rig.queueStatus(text(renamed));
        wait(rig.sync->poll());
      }
    };
    if (!duringLoad) apply();
    // Changes made before the call, such as signing out, may send messages of their own. Both
    // records are emptied so that whatever appears from here on belongs to the grant.
    rig.script->log.clear();
    rig.engine.calls.clear();
    auto granting = start(rig.sync->approve(phone, true, confirmed, [&wanted]() { return std::optional<bool>(wanted); }));
    if (duringLoad) {
      // Were the grant already finished, the change would come too late and the row would prove
      // nothing.
      QVERIFY(!granting->done);
      apply();
      // Only the transport log is emptied this time. The engine calls are kept because the session
      // load made before the change is part of the expected routes.
      rig.script->log.clear();
      load.open();
    }
    QVERIFY(granting->done);
    // A lost context is a quiet end and not an error: the task completes without an exception and
    // no message is set, unlike the failures in the next test.
    QVERIFY(!granting->failure);
    const std::vector<std::string> reached =
        duringLoad ? strings({"account_session/load"}) : std::vector<std::string>{};
    QCOMPARE(rig.engine.routes(), reached);
    QVERIFY(rig.script->sent("approvals").empty());
    QVERIFY(!rig.sync->message());
    QVERIFY(!rig.sync->approvingDevice());
  }

  // The reached column lists the engine calls made up to the failure, so each row also fixes the
  // step at which the grant stops. No later step may run.
  void aFailedGrantAsksForARefresh_data() {
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QString>("devices");
    QTest::addColumn<QStringList>("reached");
    const QString listed = QString::fromUtf8(kDevices);
    QTest::newRow("session of another device")
        << "session" << listed << QStringList{"account_session/load"};
    QTest::newRow("no session") << "no session" << listed << QStringList{"account_session/load"};
    // D1 appears twice, so its own generation cannot be read from a single entry. The failing
    // column is empty, which leaves the engine's answers as they are; the device list alone makes
    // this grant fail.
    QTest::newRow("own entry repeated")
        << ""
        << R"([{"id":"D1","endpoint_id":"e1","revoked":false,"revocation_generation":0},)"
           R"({"id":"D1","endpoint_id":"e1","revoked":false,"revocation_generation":0},)"
           R"({"id":"D3","endpoint_id":"e3","name":"Phone","platform":"android","revoked":false,"revocation_generation":0}])"
        << QStringList{"account_session/load"};
    QTest::newRow("engine refuses the decision")
        << "peers/decide_from_roster" << listed << QStringList{"account_session/load", "peers/decide_from_roster"};
    // The decision has been stored by then, but the answer is an object with a peers member where
    // an array is expected. The approvals in memory must stay as they were instead of becoming
    // empty.
    QTest::newRow("list is not a list")
        << "list" << listed << QStringList{"account_session/load", "peers/decide_from_roster", "peers/list"};
    QTest::newRow("connection refuses the approved set")
        << "approvals" << listed << QStringList{"account_session/load", "peers/decide_from_roster", "peers/list"};
  }
  void aFailedGrantAsksForARefresh() {
    QFETCH(QString, failing);
    QFETCH(QString, devices);
    QFETCH(QStringList, reached);
    Rig rig;
    Value status = onlineStatus();
    status.set("devices", json(devices.toStdString()));
    goOnline(rig, status);
    if (failing == "session") {
      rig.engine.answers["account_session/load"].data = patched(json(kSession), R"({"device_id":"D9"})");
    } else if (failing == "no session") {
      rig.engine.answers["account_session/load"].data = Value();
    } else if (failing == "list") {
      rig.engine.answers["peers/list"].data = json(R"({"peers":[]})");
    } else if (failing == "approvals") {
      rig.engine.answers["peers/list"].data = json(kApprovedAfterGrant);
      rig.script->refused.insert("approvals");
    } else if (!failing.isEmpty()) {
      // The remaining non-empty values are engine routes themselves, so the row's text serves
      // directly as the key of the answer that fails.
      rig.engine.answers[failing.toStdString()].failure = StorageFailure("native_failure", "failed");
    }
    const Value phone = device(rig, "D3");
    const Value approvalsBefore = rig.sync->approvals();
    wait(rig.sync->approve(phone, true, rig.sync->sharingContext(phone)));
    std::vector<std::string> expected;
    for (const QString& route : reached) expected.push_back(route.toStdString());
    QCOMPARE(rig.engine.routes(), expected);
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kSharingFailed));
    // A failure may leave this device and the connection with different views, so each failing row
    // must ask for a refresh, and do so exactly once.
    QCOMPARE(rig.script->sent("refresh").size(), std::size_t(1));
    QVERIFY(!rig.sync->approvingDevice());
    // Only a refusal of the connection leaves the engine's new list in place.
    const Value approvalsAfter = failing == "approvals" ? json(kApprovedAfterGrant) : approvalsBefore;
    QCOMPARE(text(rig.sync->approvals()), text(approvalsAfter));
  }

  // Withdrawing works in the opposite order to granting: the connection is told first and the
  // engine stores the decision afterwards, so a slow engine cannot keep the device approved.
  void aWithdrawalDropsEveryRecordOfTheEndpointFirst() {
    Rig rig;
    // Two records share endpoint e2, one under account A and one under account B. Withdrawing D2
    // must remove both, or the endpoint would stay approved through the other record. D3 is not
    // approved, so the set that is sent ends up empty.
    rig.engine.answers["peers/list"].data =
        json(R"([{"account_id":"A","device_id":"D2","endpoint_id":"e2","approved":true,"name":"Laptop"},)"
             R"({"account_id":"B","device_id":"X","endpoint_id":"e2","approved":true,"name":"Shared"},)"
             R"({"account_id":"A","device_id":"D3","endpoint_id":"e3","approved":false,"name":"Phone"}])");
    goOnline(rig, onlineStatus());
    Latch decide;
    // With the decision held open, the checks that follow see the state between telling the
    // connection and storing the withdrawal.
    rig.engine.answers["peers/decide"].hold = decide;
    const std::int64_t consent = rig.sync->consentGeneration();
    auto withdrawing = start(rig.sync->approve(device(rig, "D2"), false));
    // Before the engine answers, the connection no longer treats it as approved.
    QCOMPARE(text(rig.script->sent("approvals")[0]), std::string(R"({"action":"approvals","peers":[]})"));
    QVERIFY(!rig.sync->peerAllowed(json(R"({"account_id":"A","device_id":"D2","endpoint_id":"e2"})")));
    // The generation goes up at once, before the engine has answered, so anything tied to the
    // earlier consent can already tell that it is out of date.
    QCOMPARE(rig.sync->consentGeneration(), consent + 1);
    QCOMPARE(text(rig.engine.calls[0]),
             std::string(R"({"op":"peers","command":{"op":"decide","peer":{"account_id":"A","device_id":"D2",)"
                         R"("endpoint_id":"e2","name":"Laptop","approved":false}}})"));
    // The new list is scripted while the decision is still held, so it can only be picked up by
    // the read that follows the decision.
    rig.engine.answers["peers/list"].data =
        json(R"([{"account_id":"A","device_id":"D2","endpoint_id":"e2","approved":false,"name":"Laptop"}])");
    decide.open();
    QVERIFY(withdrawing->done && !withdrawing->failure);
    QCOMPARE(rig.engine.routes(), strings({"peers/decide", "peers/list"}));
    // The first approvals message is the early withdrawal. The second follows the reloaded list,
    // and the refresh comes last.
    QCOMPARE(rig.script->actions(), strings({"approvals", "approvals", "refresh"}));
    // The reloaded list replaces the one in memory: three records at the start, one now.
    QCOMPARE(rig.sync->approvals().as_array().size(), std::size_t(1));
    QVERIFY(!rig.sync->message());
  }

  void aWithdrawalThatIsNotStored_data() {
    QTest::addColumn<QString>("failing");
    QTest::newRow("connection refuses the set") << "approvals";
    QTest::newRow("engine refuses the decision") << "peers/decide";
    QTest::newRow("engine cannot list") << "peers/list";
  }
  void aWithdrawalThatIsNotStored() {
    QFETCH(QString, failing);
    Rig rig;
    goOnline(rig, onlineStatus());
    if (failing == "approvals") {
      rig.script->refused.insert("approvals");
    } else {
      rig.engine.answers[failing.toStdString()].failure = StorageFailure("native_failure", "failed");
    }
    // The task is started and inspected instead of waited for, because in the first row it ends
    // with an exception that the test wants to look at.
    auto withdrawing = start(rig.sync->approve(device(rig, "D2"), false));
    QVERIFY(withdrawing->done);
    if (failing == "approvals") {
      // Ends with the refusal, before the engine is asked.
      QVERIFY(withdrawing->failure);
      QVERIFY(rig.engine.calls.empty());
      QVERIFY(!rig.sync->message());
    } else {
      QVERIFY(!withdrawing->failure);
      QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kPermissionNotSaved));
    }
    // The withdrawal stays in force in memory either way.
    QVERIFY(!rig.sync->approved(device(rig, "D2")));
  }

  // Revoking is a withdrawal followed by the access request. Sharing has to end first, so that the
  // device is no longer approved while the connection works on the revocation.
  void revokingWithdrawsSharingThenAsksTheConnection() {
    Rig rig;
    goOnline(rig, onlineStatus());
    rig.engine.answers["peers/list"].data =
        json(R"([{"account_id":"A","device_id":"D2","endpoint_id":"e2","approved":false,"name":"Laptop"}])");
    // The second argument is the revoked state to reach: true takes access away and false gives it
    // back.
    wait(rig.sync->setDeviceAccess(device(rig, "D2"), true));
    QCOMPARE(rig.script->actions(), strings({"approvals", "approvals", "refresh", "device_access"}));
    QCOMPARE(text(rig.script->sent("approvals")[0]), std::string(R"({"action":"approvals","peers":[]})"));
    QCOMPARE(rig.engine.routes(), strings({"peers/decide", "peers/list"}));
    QVERIFY(!rig.engine.calls[0].find("command")->find("peer")->find("approved")->as_bool());
    const std::string peer = R"({"account_id":"A","device_id":"D2","endpoint_id":"e2"})";
    QCOMPARE(text(rig.script->sent("device_access")[0]),
             R"({"action":"device_access","peer":)" + peer + R"(,"revoked":true})");
    // The change is recorded as pending as soon as the request is sent, without waiting for a poll
    // to report it.
    QCOMPARE(text(*rig.sync->accessChange()), R"({"peer":)" + peer + R"(,"revoked":true,"phase":"pending"})");
    QVERIFY(rig.sync->changingAccess());
    QVERIFY(rig.sync->changingDevice("D2"));
    QVERIFY(!rig.sync->changingDevice("D3"));
    // D3 is not the device being changed, yet it gets no context either: one pending change holds
    // up sharing for the other devices as well.
    QVERIFY(!rig.sync->sharingContext(device(rig, "D3")));
    QVERIFY(!rig.sync->message());

    // Pending: a further change does nothing.
    rig.script->log.clear();
    rig.engine.calls.clear();
    wait(rig.sync->setDeviceAccess(device(rig, "D3"), true));
    QVERIFY(rig.script->log.empty());
    QVERIFY(rig.engine.calls.empty());
  }

  // Giving access back sends the access request alone. The device stays unapproved until the user
  // grants sharing separately, hence no approvals message and no engine call.
  void restoringNeverGrantsSharing() {
    Rig rig;
    Value status = onlineStatus();
    status.find("devices")->as_array()[2].set("revoked", true);
    goOnline(rig, status);
    wait(rig.sync->setDeviceAccess(device(rig, "D3"), false));
    QCOMPARE(rig.script->actions(), strings({"device_access"}));
    QVERIFY(rig.engine.calls.empty());
  }

  void anAccessChangeThatCannotStart_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("signedIn");
    QTest::newRow("this device") << R"({"id":"D1","endpoint_id":"e1"})" << true;
    QTest::newRow("not listed") << R"({"id":"D9","endpoint_id":"e9"})" << true;
    // D2 is listed with e2, so an entry naming D2 with e9 is not the listed device. The id alone
    // is not enough to start a change.
    QTest::newRow("listed under another endpoint") << R"({"id":"D2","endpoint_id":"e9"})" << true;
    QTest::newRow("signed out") << R"({"id":"D2","endpoint_id":"e2"})" << false;
  }
  void anAccessChangeThatCannotStart() {
    QFETCH(QString, device);
    QFETCH(bool, signedIn);
    Rig rig;
    Value status = onlineStatus();
    if (!signedIn) status = patched(status, R"({"account_id":null})");
    goOnline(rig, status);
    wait(rig.sync->setDeviceAccess(json(device.toStdString()), true));
    // The call ends quietly, with nothing sent and nothing stored. The empty log also relies on
    // goOnline leaving no messages of its own behind.
    QVERIFY(rig.script->log.empty());
    QVERIFY(rig.engine.calls.empty());
    QVERIFY(!rig.sync->changingAccess());
  }

  void aRefusedAccessChangeShowsItsMessage_data() {
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("revoked");
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("access change refused") << "device_access" << "D3" << false << QStringList{"device_access"};
    // Revoking stops when the connection keeps the device approved.
    QTest::newRow("withdrawal refused") << "approvals" << "D2" << true << QStringList{"approvals"};
  }
  void aRefusedAccessChangeShowsItsMessage() {
    QFETCH(QString, refused);
    QFETCH(QString, device);
    QFETCH(bool, revoked);
    QFETCH(QStringList, sent);
    Rig rig;
    goOnline(rig, onlineStatus());
    rig.script->refused.insert(refused.toStdString());
    // The fetched column named device hides the fixture function of that name, so the call has to
    // be qualified.
    wait(rig.sync->setDeviceAccess(device_sync_fixture::device(rig, device.toStdString()), revoked));
    std::vector<std::string> expected;
    for (const QString& action : sent) expected.push_back(action.toStdString());
    QCOMPARE(rig.script->actions(), expected);
    QVERIFY(rig.engine.calls.empty());
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kAccessFailed));
    QVERIFY(!rig.sync->changingAccess());
    // No pending change may remain after a refusal, since a leftover would block later access
    // changes and sharing.
    QVERIFY(!rig.sync->accessChange());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(DeviceSyncAccessTest)
#include "device_sync_access_test.moc"
