// This device's sync switches and the sharing requests over a scripted
// transport and engine: restrictions apply before the save, a failed save
// keeps them for the run, and only requests that change sharing state move
// the sharing revision.
#include <QTest>

#include "qt_test.h"
#include "testing/device_sync_rig.h"

using namespace device_sync_fixture;
using zelvan::ui::Latch;

namespace device_preferences_fixture {

// A status document that finishes operation 1, the number of the first sharing request on a new
// rig. The other members repeat the online status, so the account stays active while the answer is
// delivered.
constexpr const char* kSharingDone =
    R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1",)"
    R"("sharing_operation":{"id":1,"phase":"done","value":{"ok":true}}})";
constexpr const char* kSharingFailed =
    R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1",)"
    R"("sharing_operation":{"id":1,"phase":"failed","error":"not_authorized"}})";

// Looks at the newest preferences command only. It is false when none was sent or when the switch
// is missing or not a boolean.
bool sentKeepOnDevice(const Rig& rig) {
  const std::vector<Value> sent = rig.script->sent("preferences");
  if (sent.empty()) return false;
  const Value* keep = sent.back().find("preferences")->find("keep_on_device");
  return keep != nullptr && keep->is_bool() && keep->as_bool();
}

}  // namespace device_preferences_fixture

using namespace device_preferences_fixture;

class DeviceSyncPreferencesTest : public QObject {
  Q_OBJECT

 private slots:
  void keepingNotesOnTheDeviceAppliesBeforeTheSave() {
    Rig rig;
    goOnline(rig, onlineStatus());
    // Going online may already have reported a policy; clearing the list leaves only the calls
    // caused by the change.
    rig.localPolicies.clear();
    // The latch holds the save open, which gives the test a moment where the restriction is in
    // force but not yet stored.
    Latch hold;
    rig.engine.answers["patch_settings"].hold = hold;
    auto change = start(rig.sync->setPreferences(true, std::nullopt));
    QVERIFY(!change->done);
    QVERIFY(rig.sync->keepOnDevice());
    QVERIFY(sentKeepOnDevice(rig));
    QCOMPARE(rig.localPolicies, std::vector<bool>{true});
    QCOMPARE(text(*rig.engine.calls.back().find("patch")->find("direct")->find("keep_on_device")),
             std::string("true"));
    hold.open();
    QVERIFY(change->done);
    // The policy is reported twice, once before the save and once after it succeeded.
    QCOMPARE(rig.localPolicies, (std::vector<bool>{true, true}));
    QVERIFY(!rig.script->sent("refresh").empty());
    QVERIFY(!rig.sync->message());
  }

  // The first two rows restrict, so they take effect before the save and survive its failure. The
  // last two loosen, so they would take effect only with a successful save and the starting value
  // remains: sync that began as false stays false.
  void aFailedSaveKeepsRestrictionsAndRefusesLooseningOnes_data() {
    QTest::addColumn<QString>("direct");
    QTest::addColumn<int>("keepLocal");  // -1 absent, else the value
    QTest::addColumn<int>("sync");
    QTest::addColumn<bool>("keepAfter");
    QTest::addColumn<bool>("syncAfter");
    QTest::newRow("keep on device switched on") << "{}" << 1 << -1 << true << true;
    QTest::newRow("sync switched off") << "{}" << -1 << 0 << false << false;
    QTest::newRow("sync switched on") << R"({"sync_enabled":false})" << -1 << 1 << false << false;
    QTest::newRow("keep on device switched off") << R"({"keep_on_device":true})" << 0 << -1 << true << true;
  }
  void aFailedSaveKeepsRestrictionsAndRefusesLooseningOnes() {
    QFETCH(QString, direct);
    QFETCH(int, keepLocal);
    QFETCH(int, sync);
    QFETCH(bool, keepAfter);
    QFETCH(bool, syncAfter);
    Rig rig;
    goOnline(rig, onlineStatus(), direct.toStdString());
    rig.engine.answers["patch_settings"].failure =
        zelvan::ui::StorageFailure(QStringLiteral("storage"), QStringLiteral("disk full"));
    // Turns the table's numbers into arguments: -1 becomes an absent switch, 0 false and 1 true.
    const std::optional<bool> keepArgument = keepLocal < 0 ? std::nullopt : std::optional<bool>(keepLocal == 1);
    const std::optional<bool> syncArgument = sync < 0 ? std::nullopt : std::optional<bool>(sync == 1);
    wait(rig.sync->setPreferences(keepArgument, syncArgument));
    QCOMPARE(rig.sync->keepOnDevice(), keepAfter);
    QCOMPARE(rig.sync->syncEnabled(), syncAfter);
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kPreferenceNotSaved));
    // A failed save returns before the refresh, so none may be sent.
    QVERIFY(rig.script->sent("refresh").empty());
  }

  // The earlier change switches sync off and hangs in its save while the later one switches it on.
  // When the earlier save finally returns, it must neither undo the later value nor send another
  // refresh.
  void aSupersededChangeLeavesTheReportToTheLaterOne() {
    Rig rig;
    goOnline(rig, onlineStatus());
    Latch first;
    rig.engine.answers["patch_settings"].hold = first;
    auto earlier = start(rig.sync->setPreferences(std::nullopt, false));
    // Only the first save is held. The hold is removed before the second change starts, so that
    // one can finish at once.
    rig.engine.answers["patch_settings"].hold.reset();
    auto later = start(rig.sync->setPreferences(std::nullopt, true));
    QVERIFY(later->done);
    QVERIFY(rig.sync->syncEnabled());
    const std::size_t refreshes = rig.script->sent("refresh").size();
    first.open();
    QVERIFY(earlier->done);
    QVERIFY(rig.sync->syncEnabled());
    QCOMPARE(rig.script->sent("refresh").size(), refreshes);
  }

  void sharingRevisionFollowsChangingRequests_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("revision");
    for (const char* action : {"list", "peers", "rules", "block", "report"}) {
      QTest::newRow(action) << action << true << 0;
    }
    QTest::newRow("revoke") << "revoke" << true << 1;
    // "preview" is not among the actions treated as reading only, so it moves the revision like a
    // change does.
    QTest::newRow("preview") << "preview" << true << 1;
    // A failed request throws before the revision is raised, so it stays at 0 even for a changing
    // action.
    QTest::newRow("failed revoke") << "revoke" << false << 0;
  }
  void sharingRevisionFollowsChangingRequests() {
    QFETCH(QString, action);
    QFETCH(bool, succeeds);
    QFETCH(int, revision);
    Rig rig;
    rig.online();
    Value request = Value::object();
    request.set("action", action.toStdString());
    auto sent = start(rig.sync->requestSharing(request));
    QCOMPARE(rig.script->sent("sharing").back().find("request")->find("action")->as_string(), action.toStdString());
    // The request stays open until a polled status reports its outcome, so the result is queued
    // first and then polled.
    rig.queueStatus(succeeds ? kSharingDone : kSharingFailed);
    wait(rig.sync->poll());
    QVERIFY(sent->done);
    QCOMPARE(sent->failure.has_value(), !succeeds);
    if (succeeds) QCOMPARE(text(*sent->value), std::string(R"({"ok":true})"));
    QCOMPARE(rig.sync->sharingRevision(), std::int64_t(revision));
  }

  void sharingIsRefusedWhileNotesStayOnTheDevice() {
    Rig rig;
    rig.online();
    wait(rig.sync->setPreferences(true, std::nullopt));
    // Drops the commands sent while going online and changing the switch, so the log shows only
    // what the refused request causes.
    rig.script->log.clear();
    auto refused = start(rig.sync->requestSharing(json(R"({"action":"revoke"})")));
    // The refusal happens on this device: no sharing command is sent and the revision does not
    // move.
    QCOMPARE(refused->failure, std::optional<std::string>(DeviceSync::kAccountNotReady.toStdString()));
    QVERIFY(rig.script->sent("sharing").empty());
    QCOMPARE(rig.sync->sharingRevision(), std::int64_t(0));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(DeviceSyncPreferencesTest)
#include "device_sync_preferences_test.moc"
