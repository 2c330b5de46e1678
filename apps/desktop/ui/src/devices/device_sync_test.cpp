// The device connection over a scripted transport and a scripted engine,
// with the program's fake clock: configuration and resume, the shared
// opening, the policy, the poll loop's cadence and notifications, forced
// sign-out, account requests, the account clock and the session chain.
#include "devices/device_sync.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "account/account_service_config.h"
#include "account_service_settings.h"
#include "devices/background_notebook.h"
#include "devices/background_sync.h"
#include "json/parse.h"
#include "json/write.h"
#include "memory_key_storage.h"
#include "qt_test.h"
#include "task_wait.h"
#include "testing/device_sync_rig.h"

using core::json::Value;
using zelvan::testing::ScriptedEngine;
using zelvan::testing::ScriptedTransport;
using zelvan::testing::TransportScript;
using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::AccountServiceSettings;
using zelvan::ui::DeviceSync;
using zelvan::ui::Latch;
using zelvan::ui::StorageFailure;

namespace device_sync_fixture {

// The text expected from the input in initializeKeepsThePublicConfigurationAndResumes: the unknown
// member "x" is gone, the service's url and certificate have been added, and sync_enabled comes
// before share_models although the input has them the other way round. It is compared as text, so
// member order counts.
constexpr const char* kKeptConfiguration =
    "{\"url\":\"https://acct.test/\",\"certificate\":\"\",\"sync_enabled\":null,\"share_models\":false}";

}  // namespace device_sync_fixture

using namespace device_sync_fixture;

// Qt Test runs the private slots as test functions, and a slot ending in _data fills the table for
// the slot of the same name. Tasks are either finished with wait or launched with start, which
// lets a test look at a result that is still pending. Fake time moves when a test advances it, so
// delays can be checked to the millisecond.
class DeviceSyncTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this once before the first test function, so the addresses are in the
  // environment before a Rig is built. The service address is the one that reappears in
  // kKeptConfiguration.
  void initTestCase() {
    qputenv("QUADREL_ACCOUNT_SERVICE_URL", "https://acct.test/");
    qputenv("QUADREL_ACCOUNT_WEBSITE_URL", "https://www.acct.test");
  }

  // The two outcome columns are separate because the service settings can pass while the
  // authorization fails. A bad service address or certificate fails both; a bad website fails the
  // authorization alone.
  void accountServiceSettings_data() {
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("website");
    QTest::addColumn<int>("certificateBytes");
    QTest::addColumn<bool>("servicePasses");
    QTest::addColumn<bool>("authorizationPasses");
    const QString good = QStringLiteral("https://acct.test/");
    QTest::newRow("trailing slash") << good << QStringLiteral("https://web.test") << 16384 << true << true;
    QTest::newRow("no path") << QStringLiteral("https://acct.test") << good << 0 << true << true;
    QTest::newRow("other path") << QStringLiteral("https://acct.test/account") << good << 0 << false << false;
    QTest::newRow("query") << QStringLiteral("https://acct.test/?a=1") << good << 0 << false << false;
    QTest::newRow("fragment") << QStringLiteral("https://acct.test/#top") << good << 0 << false << false;
    QTest::newRow("user information") << QStringLiteral("https://me@acct.test/") << good << 0 << false << false;
    QTest::newRow("http") << QStringLiteral("http://acct.test/") << good << 0 << false << false;
    QTest::newRow("empty") << QString() << good << 0 << false << false;
    QTest::newRow("2049 characters") << "https://" + QString(2049 - 9, 'a') + "/" << good << 0 << false << false;
    // One byte above the 16384 that pass in the first row, so the two rows together pin the limit.
    QTest::newRow("16385-byte certificate") << good << good << 16385 << false << false;
    QTest::newRow("website malformed") << good << QStringLiteral("https://web.test/login") << 0 << true << false;
  }
  void accountServiceSettings() {
    QFETCH(QString, service);
    QFETCH(QString, website);
    QFETCH(int, certificateBytes);
    QFETCH(bool, servicePasses);
    QFETCH(bool, authorizationPasses);
    // Multi-byte characters: the limit counts UTF-8 bytes.
    QString certificate(certificateBytes / 2, QChar(0x00e9));
    // Each é takes two bytes in UTF-8, so an odd size needs one ASCII letter more: 16385 gives
    // 8192 é (16384 bytes) plus "x". That is just 8193 characters, so a limit that counted
    // characters would let this row through.
    if (certificateBytes % 2 != 0) certificate += 'x';
    const AccountServiceSettings settings{service, website, certificate};
    const Value serviceMap = zelvan::ui::bundledAccountService(settings, std::nullopt);
    // Refused settings come back as an empty object, not as a failure, so emptiness is what tells
    // the two outcomes apart.
    QCOMPARE(!serviceMap.as_object().empty(), servicePasses);
    // An accepted address is handed on letter for letter: the row without a path does not gain a
    // slash.
    if (servicePasses) QCOMPARE(serviceMap.find("url")->as_string(), service.toStdString());
    const Value authorization = zelvan::ui::bundledAccountAuthorization(settings);
    // The authorization depends on the service settings as well as on the website: the rows with a
    // bad service address have a sound website and still give nothing.
    QCOMPARE(!authorization.as_object().empty(), authorizationPasses);
    if (authorizationPasses) QCOMPARE(authorization.find("website")->as_string(), website.toStdString());
  }

  void initializeKeepsThePublicConfigurationAndResumes() {
    if (!zelvan::ui::account_build::kTestSeams) QSKIP("the account service comes from the environment only with test seams");
    Rig rig;
    // The input mixes a known member, an unknown one and an explicit null, to show which of them
    // survive into the public configuration.
    rig.initialize(R"({"share_models":false,"x":1,"sync_enabled":null})");
    QCOMPARE(text(rig.sync->configuration()), std::string(kKeptConfiguration));
    // A null sync_enabled stays null in the configuration but reads as on, and the policy sent to
    // the transport below carries true.
    QVERIFY(rig.sync->syncEnabled());
    QVERIFY(!rig.sync->shareModels());
    QVERIFY(!rig.sync->keepOnDevice());
    QCOMPARE(rig.localPolicies, std::vector<bool>{false});
    // The engine is asked for the device's identity and the approved peers before the stored
    // session. A failure in any of the three ends in the same message, as
    // initializeFailuresBecomeTheMessage shows.
    QCOMPARE(rig.engine.routes(), strings({"peers/identity", "peers/list", "account_session/load"}));
    QCOMPARE(text(rig.engine.calls[0]), std::string(R"({"op":"peers","command":{"op":"identity"}})"));
    QCOMPARE(text(rig.engine.calls[2]), std::string(R"({"op":"account_session","command":{"action":"load"}})"));
    // The order matters: the policy and the approved peers reach the transport before the session
    // does, so a resumed session starts under both.
    QCOMPARE(rig.script->actions(), strings({"preferences", "approvals", "resume"}));
    QCOMPARE(text(rig.script->sent("preferences")[0]),
             std::string(R"({"action":"preferences","preferences":{"sync_enabled":true,"keep_on_device":false,)"
                         R"("foreground":true,"capturing":false,"processing_target":{"kind":"local"},)"
                         R"("desktop_available":false}})"));
    QCOMPARE(text(rig.script->sent("approvals")[0]),
             std::string(R"({"action":"approvals","peers":[{"account_id":"A","device_id":"D2","endpoint_id":"e2"}]})"));
    // The session goes over exactly as stored, token included.
    QCOMPARE(text(rig.script->sent("resume")[0]), R"({"action":"resume","session":)" + std::string(kSession) + "}");
    // The transport has not been polled yet, so this status is the connection's own. It lasts
    // until the first poll brings another one, which is why pollDelaysFollowTheTraffic sees a busy
    // first pass.
    QCOMPARE(text(rig.sync->status()), std::string(R"({"phase":"restoring","account_id":"A","active":false})"));
    QCOMPARE(rig.sync->endpointId(), QStringLiteral("e1"));
    QVERIFY(!rig.sync->message());
    QVERIFY(rig.notified > 0);
  }

  // Resuming needs both a stored session and the caller's request for it; each row takes one of
  // the two away.
  void initializeWithoutResumeOpensNothing_data() {
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("resume");
    QTest::newRow("no stored session") << false << true;
    QTest::newRow("resume not asked") << true << false;
  }
  void initializeWithoutResumeOpensNothing() {
    QFETCH(bool, stored);
    QFETCH(bool, resume);
    Rig rig(stored);
    rig.initialize("{}", resume);
    // Without a session to resume the transport is left unopened. Tests that need to watch the
    // first opening rely on this and begin with Rig(false).
    QCOMPARE(rig.script->opened, 0);
    QVERIFY(rig.script->log.empty());
    QCOMPARE(text(rig.sync->status()), std::string(R"({"phase":"signed_out"})"));
    QVERIFY(!rig.sync->message());
  }

  // No browser sign-in awaits a workspace here yet, so handing one over
  // between notebooks fails and leaves the connection as it was.
  void browserSignInHandOverFailsAsChanged() {
    Rig rig(false);
    rig.initialize("{}", true);
    // The log and the status are copied before the two calls, so that the comparison at the end
    // shows that neither call sent or changed anything.
    const auto log = rig.script->log;
    const std::string status = text(rig.sync->status());
    const StorageFailure adopted = failureOf(rig.sync->adoptBrowserLogin(nullptr, Value::object()));
    const StorageFailure detached = failureOf(rig.sync->detachBrowserLogin(Value::object()));
    // Taking over a sign-in and giving one up fail with the same code and text, so a caller needs
    // one way of handling both.
    for (const StorageFailure& failure : {adopted, detached}) {
      QCOMPARE(failure.code(), QStringLiteral("state"));
      QCOMPARE(failure.message(), QStringLiteral("Sign-in changed"));
    }
    QCOMPARE(rig.script->log, log);
    QCOMPARE(text(rig.sync->status()), status);
  }

  void initializeFailuresBecomeTheMessage_data() {
    QTest::addColumn<QString>("failing");
    QTest::newRow("identity") << "peers/identity";
    QTest::newRow("approvals") << "peers/list";
    QTest::newRow("session") << "account_session/load";
    QTest::newRow("transport") << "";
  }
  void initializeFailuresBecomeTheMessage() {
    QFETCH(QString, failing);
    Rig rig;
    if (failing.isEmpty()) {
      // A failure of the opening itself is set on the script, since it comes from no engine route.
      rig.script->openFailure = "Device identity could not be opened.";
    } else {
      rig.engine.answers[failing.toStdString()].failure = StorageFailure("native_failure", "failed");
    }
    rig.initialize(R"({"keep_on_device":true})");
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kRestoreFailed));
    // The configuration takes effect although the rest of initialize fails: the device stays kept
    // to itself, as the user chose, while the message reports the failed restore.
    QVERIFY(rig.sync->keepOnDevice());
    // A failed opening leaves no half-prepared transport behind, so a later operation starts from
    // a new one.
    QVERIFY(!rig.sync->holdsTransport());
  }

  void refusedResumeBecomesTheMessage() {
    Rig rig;
    // Here the opening succeeds and the transport then turns the session down. The user gets the
    // same message as for a failed opening.
    rig.script->refused.insert("resume");
    rig.initialize();
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kRestoreFailed));
  }

  void concurrentOpeningsShareOneTransport() {
    Rig rig(false);
    rig.initialize();
    Latch gate;
    // Copies of a Latch share one state: the script waits on its copy, and opening the test's own
    // copy releases it. The opening is therefore stuck until gate.open().
    rig.script->openGate = gate;
    auto first = start(rig.sync->ensureTransport());
    auto second = start(rig.sync->ensureTransport());
    QVERIFY(!first->done && !second->done);
    gate.open();
    QVERIFY(first->done && second->done);
    // The second caller joined the opening in progress. Two openings would show here as 2, and the
    // comparison of the pointers below would fail.
    QCOMPARE(rig.script->opened, 1);
    QVERIFY(first->value && second->value);
    QCOMPARE(first->value->get(), second->value->get());
    // The opening sequence ran once for both callers. It has no resume because this Rig holds no
    // stored session.
    QCOMPARE(rig.script->actions(), strings({"preferences", "approvals"}));
  }

  void closeDuringTheOpeningFailsEveryCaller() {
    Rig rig(false);
    rig.initialize();
    Latch gate;
    rig.script->openGate = gate;
    auto first = start(rig.sync->ensureTransport());
    auto second = start(rig.sync->ensureTransport());
    // Closing comes while the script is still held at the gate, so the transport arrives at a
    // connection that is already closed.
    rig.sync->close();
    gate.open();
    QCOMPARE(first->failure, std::optional<std::string>("Device connection closed"));
    QCOMPARE(second->failure, std::optional<std::string>("Device connection closed"));
    // The late transport is closed and not leaked: the list holds the number of the one that was
    // opened. The empty log below shows that it was sent nothing before that.
    QCOMPARE(rig.script->closed, std::vector<int>{1});
    QVERIFY(!rig.sync->holdsTransport());
    QVERIFY(rig.script->log.empty());
    auto later = start(rig.sync->ensureTransport());
    // Callers that were waiting when close ran and callers that come afterwards get different
    // texts, so the two cases can be told apart.
    QCOMPARE(later->failure, std::optional<std::string>("Notebook is closed"));
  }

  void foregroundSendsTheWindowEndThePolicyAndARefresh() {
    Rig rig;
    rig.initialize();
    // The opening has already sent a policy and more, so the log is emptied to leave the actions
    // of the call under test.
    rig.script->log.clear();
    const int before = rig.notified;
    // The foreground was already true in the policy sent by initialize, yet setting it again sends
    // the whole sequence. A repeated call is not skipped here.
    rig.sync->setForeground(true);
    QCOMPARE(rig.script->actions(), strings({"background_sync", "preferences", "refresh"}));
    // A duration of 0 ends a background window. It goes out before the new policy, and
    // refusedWindowEndDropsTheTransport shows that nothing follows when it is refused.
    QCOMPARE(text(rig.script->sent("background_sync")[0]), std::string(R"({"action":"background_sync","duration_ms":0})"));
    QCOMPARE(rig.notified, before + 1);

    rig.script->log.clear();
    // A capture begins with the same three actions as a foreground change; what differs is the
    // capturing flag inside the policy.
    rig.sync->setCapturing(true);
    QCOMPARE(rig.script->actions(), strings({"background_sync", "preferences", "refresh"}));
    QVERIFY(rig.script->sent("preferences")[0].find("preferences")->find("capturing")->as_bool());
  }

  void refusedWindowEndDropsTheTransport() {
    Rig rig;
    rig.initialize();
    const std::int64_t epoch = rig.sync->connectionEpoch();
    rig.script->refused.insert("background_sync");
    rig.script->log.clear();
    rig.sync->setForeground(true);
    // The policy and the refresh that normally follow are not sent, because the transport may
    // still have its window open and is given up instead.
    QCOMPARE(rig.script->actions(), strings({"background_sync"}));
    QVERIFY(!rig.sync->holdsTransport());
    QCOMPARE(rig.script->closed, std::vector<int>{1});
    // Dropping a transport is not a new connection epoch. Signing out does begin one, which
    // accountClockSamplesExpire uses to invalidate a clock sample.
    QCOMPARE(rig.sync->connectionEpoch(), epoch);
    // With no transport held, refresh neither sends anything nor opens a transport: the log still
    // has the one refused action.
    rig.sync->refresh();
    QCOMPARE(rig.script->actions(), strings({"background_sync"}));
    // The next operation that needs a transport opens a new one.
    wait(rig.sync->ensureTransport());
    QCOMPARE(rig.script->opened, 2);
  }

  void policyFollowsTheConfiguration_data() {
    QTest::addColumn<QString>("direct");
    QTest::addColumn<QString>("policy");
    QTest::newRow("defaults") << "{}"
                              << R"({"sync_enabled":true,"keep_on_device":false,"foreground":true,"capturing":false,"processing_target":{"kind":"local"},"desktop_available":false})";
    // A processing target that is not an object falls back to the local one instead of failing
    // initialize.
    QTest::newRow("off and kept, target not a map")
        << R"({"sync_enabled":false,"keep_on_device":true,"processing_target":"desktop"})"
        << R"({"sync_enabled":false,"keep_on_device":true,"foreground":true,"capturing":false,"processing_target":{"kind":"local"},"desktop_available":false})";
    // A desktop target goes into the policy whole, peer included, while desktop_available stays
    // false.
    QTest::newRow("a desktop target")
        << R"({"processing_target":{"kind":"desktop","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}}})"
        << R"({"sync_enabled":true,"keep_on_device":false,"foreground":true,"capturing":false,"processing_target":{"kind":"desktop","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}},"desktop_available":false})";
  }
  void policyFollowsTheConfiguration() {
    QFETCH(QString, direct);
    QFETCH(QString, policy);
    Rig rig;
    rig.initialize(direct.toStdString());
    const std::vector<Value> sent = rig.script->sent("preferences");
    QVERIFY(!sent.empty());
    // The last policy sent is the one in force. The comparison is by text, so the order of its
    // members is pinned as well.
    QCOMPARE(text(*sent.back().find("preferences")), policy.toStdString());
  }

  // Traces the delay after a busy pass: it falls to 2 ms and doubles with each idle pass up to 500
  // ms. The polls come at 100, 102, 106, 114, 130, 162, 226, 354, 610 and 1110 ms. During a
  // capture the delay is a steady 100 ms.
  void pollDelaysFollowTheTraffic() {
    Rig rig;
    rig.initialize();
    std::vector<std::int64_t> times;
    // The hook runs inside each poll and notes the fake time, so the list holds the moments at
    // which polls happened and not the delays that were asked for.
    rig.script->duringPoll = [&]() { times.push_back(rig.nowMs()); };
    // The first pass changes the visible status (restoring to signed out):
    // a busy pass; the rest are idle.
    rig.advanceMs(2000);
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    QCOMPARE(times.front(), std::int64_t(100));
    // After 256 the doubling would give 512, which the limit cuts to 500.
    const std::vector<std::int64_t> expected{2, 4, 8, 16, 32, 64, 128, 256, 500};
    QVERIFY(gaps.size() >= expected.size());
    // Just the leading gaps are compared; the 2000 ms leave room for a further gap of 500 after
    // them.
    QCOMPARE(std::vector<std::int64_t>(gaps.begin(), gaps.begin() + expected.size()), expected);

    times.clear();
    rig.sync->setCapturing(true);  // wakes the poll: 2 ms, then 100 each
    rig.queueStatus(R"({"phase":"online"})");  // busy, yet 100 while capturing
    rig.advanceMs(400);
    gaps.clear();
    for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    // The capture starts at 2000 ms and wakes the poll 2 ms later, at 2002, instead of leaving the
    // pending delay to run out. The remainder by 100 is 2 on both sides.
    QCOMPARE(times.front() % 100, std::int64_t(2 + 2000) % 100);
    // Polls at 2002, 2102, 2202 and 2302 ms give three gaps; the next one at 2402 falls outside
    // the 400 ms. The queued status would otherwise have brought the delay down to 2 ms.
    QCOMPARE(gaps, (std::vector<std::int64_t>{100, 100, 100}));
  }

  // Without a stored session the status is signed out from the beginning, so the first pass
  // changes nothing and counts as idle. The delay then doubles from its first 100 ms to 200 and
  // 400, and stops at 500 instead of 800.
  void idlePollsBackOffFromTheStart() {
    Rig rig(false);
    rig.initialize();
    wait(rig.sync->ensureTransport());
    std::vector<std::int64_t> times;
    rig.script->duringPoll = [&]() { times.push_back(rig.nowMs()); };
    rig.advanceMs(100 + 200 + 400 + 500 + 500);
    QCOMPARE(times, (std::vector<std::int64_t>{100, 300, 700, 1200, 1700}));
  }

  void onlyVisibleChangesNotify_data() {
    QTest::addColumn<QString>("next");
    QTest::addColumn<int>("notifications");
    // The clock's numbers are not part of the visible status, and a validity of 1 ms is too short
    // to give a reading. A report that does give one notifies, as accountClockAvailabilityNotifies
    // shows.
    QTest::newRow("account clock only")
        << R"({"phase":"online","connectivity":{"phase":"ready","relay":"b"},"account_clock":{"earliest_ms":5,"latest_ms":6,"valid_for_ms":1}})"
        << 0;
    QTest::newRow("connectivity details only")
        << R"({"phase":"online","connectivity":{"phase":"ready","relay":"c","retry_ms":9}})" << 0;
    // The same content in another order counts as a change, so the comparison is sensitive to
    // member order. The cost is one needless notification, not a missed one.
    QTest::newRow("members reordered") << R"({"connectivity":{"phase":"ready","relay":"a"},"phase":"online"})" << 1;
    QTest::newRow("connectivity phase") << R"({"phase":"online","connectivity":{"phase":"paused","relay":"a"}})" << 1;
  }
  void onlyVisibleChangesNotify() {
    QFETCH(QString, next);
    QFETCH(int, notifications);
    Rig rig;
    rig.initialize();
    rig.queueStatus(R"({"phase":"online","connectivity":{"phase":"ready","relay":"a"}})");
    wait(rig.sync->poll());
    // The first poll brings the status that the row is compared with, and its own notification
    // must not count. The number is therefore read after it.
    const int before = rig.notified;
    rig.queueStatus(next.toStdString());
    wait(rig.sync->poll());
    QCOMPARE(rig.notified - before, notifications);
  }

  // The connection phase of the status's "connectivity", in its text form.
  void connectionPhaseFollowsTheStatus_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("phase");
    QTest::newRow("checking") << R"({"phase":"online","connectivity":{"phase":"checking"}})"
                              << "DeviceConnectionPhase.checking";
    QTest::newRow("ready") << R"({"phase":"online","connectivity":{"phase":"ready"}})" << "DeviceConnectionPhase.ready";
    QTest::newRow("unavailable") << R"({"phase":"online","connectivity":{"phase":"unavailable"}})"
                                 << "DeviceConnectionPhase.unavailable";
    QTest::newRow("paused") << R"({"phase":"online","connectivity":{"phase":"paused"}})"
                            << "DeviceConnectionPhase.paused";
    // The phase is matched with its exact letter case: "Ready" is not "ready" and gives no phase
    // at all.
    QTest::newRow("another text") << R"({"phase":"online","connectivity":{"phase":"Ready"}})" << "";
    QTest::newRow("no connectivity") << R"({"phase":"online"})" << "";
  }
  void connectionPhaseFollowsTheStatus() {
    QFETCH(QString, status);
    QFETCH(QString, phase);
    Rig rig;
    rig.initialize();
    rig.queueStatus(status.toStdString());
    wait(rig.sync->poll());
    const std::optional<zelvan::ui::DeviceConnectionPhase> read = rig.sync->connectionPhase();
    QCOMPARE(read ? zelvan::ui::toString(*read) : QString(), phase);
  }

  // A change of records_revision leads to a call 150 ms later, and a further change within that
  // time starts the wait again. A change of sync_revision leads to a call at once and takes the
  // place of a waiting one.
  void recordChangesAreCoalesced() {
    Rig rig;
    rig.initialize();
    rig.queueStatus(R"({"phase":"online","records_revision":1,"sync_revision":1})");
    wait(rig.sync->poll());
    QCOMPARE(rig.synced, 1);  // the first revisions count as changes, the sync one at once
    rig.script->duringPoll = nullptr;
    rig.sync->close();

    Rig coalesced;
    coalesced.initialize();
    coalesced.queueStatus(R"({"phase":"online","records_revision":1})");
    wait(coalesced.sync->poll());
    coalesced.advanceMs(100);
    coalesced.queueStatus(R"({"phase":"online","records_revision":2})");
    wait(coalesced.sync->poll());
    // The first change comes at 0 ms and the second at 100, so the call is due at 250 and not at
    // 150. At 249 ms there has been none; one millisecond later there is exactly one for both
    // changes.
    coalesced.advanceMs(149);
    QCOMPARE(coalesced.synced, 0);
    coalesced.advanceMs(1);
    QCOMPARE(coalesced.synced, 1);
    coalesced.advanceMs(1000);
    QCOMPARE(coalesced.synced, 1);

    // A sync-revision change in between: one call at once, none later.
    Rig immediate;
    immediate.initialize();
    immediate.queueStatus(R"({"phase":"online","records_revision":1})");
    wait(immediate.sync->poll());
    // The records revision is unchanged here, so the immediate call is due to the sync revision
    // alone. The call still waiting from the first status is absorbed by it.
    immediate.queueStatus(R"({"phase":"online","records_revision":1,"sync_revision":4})");
    wait(immediate.sync->poll());
    QCOMPARE(immediate.synced, 1);
    immediate.advanceMs(1000);
    QCOMPARE(immediate.synced, 1);

    // A deferred call that falls in a capture is dropped; an immediate one
    // is made during the capture.
    Rig capturing;
    capturing.initialize();
    capturing.queueStatus(R"({"phase":"online","records_revision":1})");
    wait(capturing.sync->poll());
    // The capture starts before the 150 ms are over, so the waiting call comes due while it is
    // running.
    capturing.sync->setCapturing(true);
    capturing.advanceMs(1000);
    QCOMPARE(capturing.synced, 0);
    capturing.queueStatus(R"({"phase":"online","records_revision":1,"sync_revision":2})");
    wait(capturing.sync->poll());
    QCOMPARE(capturing.synced, 1);
  }

  // A status that is signed out with the error "not_authorized" means that the account no longer
  // accepts this session. The poll then signs out by itself: it ends the window, logs out, clears
  // the stored session and drops the transport.
  void revokedSessionSignsOut() {
    Rig rig;
    rig.initialize();
    rig.script->log.clear();
    rig.engine.calls.clear();
    // The document also brings a new session to store. It must not be written, or the revoked
    // account would be resumed at the next start; the engine's routes below hold a clear and no
    // save.
    rig.script->queuePoll(
        R"({"status":{"phase":"signed_out","error":"not_authorized"},"requests":[],"session":{"id":3,"value":{"token":"t-2"}}})");
    wait(rig.sync->poll());
    QCOMPARE(rig.script->actions(), strings({"background_sync", "logout"}));
    QCOMPARE(rig.engine.routes(), strings({"account_session/clear"}));
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kSessionRevoked));
    QVERIFY(!rig.sync->holdsTransport());
    // The status is the plain signed-out one without the transport's error; the reason is given by
    // the message instead.
    QCOMPARE(text(rig.sync->status()), std::string(R"({"phase":"signed_out"})"));
  }

  void aStoredSessionIsAcknowledged() {
    Rig rig;
    rig.initialize();
    rig.script->log.clear();
    rig.engine.calls.clear();
    rig.script->queuePoll(R"({"status":{"phase":"online"},"requests":[],"session":{"id":3,"value":{"token":"t-2"}}})");
    wait(rig.sync->poll());
    QCOMPARE(rig.engine.routes(), strings({"account_session/save"}));
    QCOMPARE(text(rig.engine.calls[0]),
             std::string(R"({"op":"account_session","command":{"action":"save","session":{"token":"t-2"}}})"));
    // The acknowledgement goes out when the engine has stored the session, so the transport does
    // not take a session for saved that would be lost at a restart.
    QCOMPARE(rig.script->actions(), strings({"session_saved"}));
    // A pass that brought a session counts as busy, so the next poll follows after the shortest
    // delay.
    QCOMPARE(rig.sync->pollDelayMs(), std::int64_t(2));

    // A failed write sends no acknowledgement and pauses the pass.
    rig.script->log.clear();
    rig.engine.answers["account_session/save"].failure = StorageFailure("native_failure", "failed");
    rig.script->queuePoll(R"({"status":{"phase":"online"},"requests":[],"session":{"id":4,"value":{}}})");
    wait(rig.sync->poll());
    // Without the acknowledgement the transport has no word that session 4 was stored. The failure
    // shows up in the message and does not escape from poll.
    QVERIFY(rig.script->log.empty());
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kPaused));
  }

  void malformedDocumentsPauseAndFinishedOperationsAreAcknowledged() {
    Rig rig;
    rig.initialize();
    rig.script->log.clear();
    // The document has a status but no list of requests. Its finished operations are acknowledged
    // all the same, so that a bad document does not leave them open in the transport; "failed"
    // counts as finished just as "done" does.
    rig.script->queuePoll(
        R"({"status":{"phase":"online","pairing_operation":{"id":4,"phase":"done","value":{}},)"
        R"("sharing_operation":{"id":9,"phase":"failed","error":"x"}},)"
        R"("cloud":{"operation":{"id":2,"phase":"done","value":{}}}})");
    wait(rig.sync->poll());
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kPaused));
    // The order is fixed by the connection and differs from the document, which names pairing
    // first. The ids checked below tie each acknowledgement to its own operation.
    QCOMPARE(rig.script->actions(), strings({"cloud_done", "sharing_done", "pairing_done"}));
    QCOMPARE(rig.script->sent("cloud_done")[0].find("id")->to_i64(), std::optional<std::int64_t>(2));
    QCOMPARE(rig.script->sent("sharing_done")[0].find("id")->to_i64(), std::optional<std::int64_t>(9));
    QCOMPARE(rig.script->sent("pairing_done")[0].find("id")->to_i64(), std::optional<std::int64_t>(4));
    // A failed pass counts as idle, and polling goes on.
    const int polls = rig.script->pollCount;
    // Advancing by exactly the announced delay gives one more poll, so the paused pass has neither
    // stopped the loop nor started a second one.
    rig.advanceMs(rig.sync->pollDelayMs());
    QCOMPARE(rig.script->pollCount, polls + 1);

    // One status of the wrong type and one that is absent: both pause the pass, and neither is
    // taken for a signed-out status.
    for (const char* broken : {R"({"status":[],"requests":[]})", R"({"requests":[]})"}) {
      Rig other;
      other.initialize();
      other.script->queuePoll(broken);
      wait(other.sync->poll());
      QCOMPARE(other.sync->message(), std::optional<QString>(DeviceSync::kPaused));
    }
    Rig silent;
    silent.initialize();
    // An empty optional stands for a poll that gives no document at all. It is handled like a
    // malformed one.
    silent.script->polls.push_back(std::nullopt);
    wait(silent.sync->poll());
    QCOMPARE(silent.sync->message(), std::optional<QString>(DeviceSync::kPaused));
  }

  // Follows one request slot through its possible ends: a result, a result for another account, a
  // failure, a timeout and the closing of the connection. While a request waits, a further one of
  // the same kind is refused.
  void accountRequestsWaitForTheirResult() {
    Rig rig;
    rig.online();
    rig.script->log.clear();
    auto first = start(rig.sync->socialRequest("sharing", json(R"({"op":"list"})")));
    auto second = start(rig.sync->socialRequest("sharing", std::nullopt));
    // The refused request sends nothing and uses up no id: the next one that is accepted has id 2.
    QCOMPARE(second->failure, std::optional<std::string>(DeviceSync::kAccountNotReady.toStdString()));
    QCOMPARE(rig.script->actions(), strings({"sharing"}));
    QCOMPARE(text(rig.script->sent("sharing")[0]),
             std::string(R"({"action":"sharing","id":1,"account_id":"A","request":{"op":"list"}})"));
    // Another id is acknowledged and completes nothing.
    rig.queueStatus(R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1",)"
                    R"("sharing_operation":{"id":7,"phase":"done","value":{}}})");
    wait(rig.sync->poll());
    QVERIFY(!first->done);
    rig.queueStatus(R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1",)"
                    R"("sharing_operation":{"id":1,"phase":"done","value":{"shares":[]}}})");
    wait(rig.sync->poll());
    QVERIFY(first->done);
    QCOMPARE(text(*first->value), std::string(R"({"shares":[]})"));

    auto changed = start(rig.sync->socialRequest("sharing", std::nullopt));
    // The result has the right id but names account B while A is connected, so it is refused
    // instead of being handed to a caller who asked on behalf of A.
    rig.queueStatus(R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1",)"
                    R"("sharing_operation":{"id":2,"phase":"done","value":{"account_id":"B"}}})");
    wait(rig.sync->poll());
    QCOMPARE(changed->failure, std::optional<std::string>(DeviceSync::kAccountChanged.toStdString()));

    auto failed = start(rig.sync->socialRequest("sharing", std::nullopt));
    rig.queueStatus(R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1",)"
                    R"("sharing_operation":{"id":3,"phase":"failed","error":"not_authorized"}})");
    wait(rig.sync->poll());
    // The transport's error text reaches the caller unchanged, unlike the cases above and below,
    // which use the connection's own texts.
    QCOMPARE(failed->failure, std::optional<std::string>("not_authorized"));

    auto late = start(rig.sync->socialRequest("sharing", std::nullopt));
    rig.advanceMs(DeviceSync::kAccountRequestTimeoutMs);
    QCOMPARE(late->failure, std::optional<std::string>(DeviceSync::kAccountRequestTimedOut.toStdString()));
    // The timed-out request's slot is free again.
    auto next = start(rig.sync->socialRequest("sharing", std::nullopt));
    QVERIFY(!next->done);
    // Closing answers the request that is still waiting, so its caller is not left suspended for
    // good.
    rig.sync->close();
    QCOMPARE(next->failure, std::optional<std::string>(DeviceSync::kAccountClosed.toStdString()));
  }

  void accountRequestsNeedAReadyConnection_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("capturing") << "capture";
    QTest::newRow("in the background") << "background";
    QTest::newRow("kept on this device") << "keep";
    QTest::newRow("signed out") << "sign out";
    QTest::newRow("account id not a text") << "numeric account";
  }
  void accountRequestsNeedAReadyConnection() {
    QFETCH(QString, change);
    Rig rig;
    // This choice is part of the configuration and has to be there from initialize on, so this
    // case brings its own status online instead of using the default of rig.online().
    if (change == "keep") {
      rig.initialize(R"({"keep_on_device":true})");
      rig.queueStatus(R"({"phase":"online","active":true,"account_id":"A","device_id":"D1"})");
      wait(rig.sync->poll());
    } else if (change == "numeric account") {
      // The account id is the number 7. An id that is not a text counts as no account, even though
      // the status is online and active.
      rig.online(R"({"phase":"online","active":true,"account_id":7,"device_id":"D1"})");
    } else {
      rig.online();
    }
    if (change == "capture") rig.sync->setCapturing(true);
    if (change == "background") rig.sync->setForeground(false);
    if (change == "sign out") wait(rig.sync->signOut());
    // The changes above send actions of their own, so the log is emptied before the request.
    rig.script->log.clear();
    auto early = start(rig.sync->socialRequest("sharing", std::nullopt));
    // The failure is there as soon as the task has started: a request that cannot be sent is
    // refused at once and does not wait for the connection to become ready.
    QCOMPARE(early->failure, std::optional<std::string>(DeviceSync::kAccountNotReady.toStdString()));
    QVERIFY(rig.script->sent("sharing").empty());
  }

  // A reading moves the reported bounds apart: 1000 and 1200 become 750 and 1452. The lower one
  // loses a margin of 250 ms; the upper one gains the same margin, the length of the poll and 2 ms
  // more. The validity is shortened by the poll's length and 251 ms.
  void accountClockReports_data() {
    QTest::addColumn<QString>("clock");
    QTest::addColumn<int>("pollMs");
    QTest::addColumn<int>("wallJumpMs");
    QTest::addColumn<bool>("bounds");
    QTest::addColumn<qint64>("earliest");
    QTest::addColumn<qint64>("latest");
    QTest::newRow("a sound report") << R"({"earliest_ms":1000,"latest_ms":1200,"valid_for_ms":30000})" << 0 << 0
                                    << true << qint64(750) << qint64(1452);
    QTest::newRow("validity above a minute")
        << R"({"earliest_ms":1000,"latest_ms":1200,"valid_for_ms":60001})" << 0 << 0 << false << qint64(0) << qint64(0);
    QTest::newRow("latest before earliest")
        << R"({"earliest_ms":1000,"latest_ms":999,"valid_for_ms":30000})" << 0 << 0 << false << qint64(0) << qint64(0);
    QTest::newRow("earliest zero") << R"({"earliest_ms":0,"latest_ms":5,"valid_for_ms":30000})" << 0 << 0 << false
                                   << qint64(0) << qint64(0);
    QTest::newRow("not integers") << R"({"earliest_ms":1.5,"latest_ms":5,"valid_for_ms":30000})" << 0 << 0 << false
                                  << qint64(0) << qint64(0);
    // 350 - 100 for the poll - 251 leaves -1 ms, so the report has run out before it can be used.
    QTest::newRow("slow poll eats the validity")
        << R"({"earliest_ms":1000,"latest_ms":1200,"valid_for_ms":350})" << 100 << 0 << false << qint64(0) << qint64(0);
    // 352 - 100 - 251 leaves 1 ms, just enough for a reading. The upper bound also takes in the
    // poll: 1200 + 100 + 252 = 1552.
    QTest::newRow("slow poll leaves one millisecond")
        << R"({"earliest_ms":1000,"latest_ms":1200,"valid_for_ms":352})" << 100 << 0 << true << qint64(750)
        << qint64(1552);
    // 200 - 250 would be -50, and the lower bound is raised to 1. The upper bound follows the
    // usual sum: 300 + 252 = 552.
    QTest::newRow("earliest clamped to one") << R"({"earliest_ms":200,"latest_ms":300,"valid_for_ms":30000})" << 0 << 0
                                             << true << qint64(1) << qint64(552);
    // A jump of 251 ms is one more than the margin covers, so the report is discarded; the next
    // row shows that 250 is still accepted.
    QTest::newRow("wall clock jumps during the poll")
        << R"({"earliest_ms":1000,"latest_ms":1200,"valid_for_ms":30000})" << 0 << 251 << false << qint64(0) << qint64(0);
    QTest::newRow("wall clock moves within the margin")
        << R"({"earliest_ms":1000,"latest_ms":1200,"valid_for_ms":30000})" << 0 << 250 << true << qint64(750)
        << qint64(1452);
  }
  void accountClockReports() {
    QFETCH(QString, clock);
    QFETCH(int, pollMs);
    QFETCH(int, wallJumpMs);
    QFETCH(bool, bounds);
    QFETCH(qint64, earliest);
    QFETCH(qint64, latest);
    Rig rig;
    rig.online();
    // Time passes inside the poll, between asking and getting the answer. The report's age is
    // unknown by that much, which is why the poll's length counts against it.
    rig.script->duringPoll = [&]() {
      rig.advanceMs(pollMs);
      rig.clock.jumpWall(wallJumpMs);
    };
    rig.queueStatus(R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1","account_clock":)" +
                    clock.toStdString() + "}");
    wait(rig.sync->poll());
    const auto reading = rig.sync->accountClock();
    QCOMPARE(reading.has_value(), bounds);
    if (bounds) {
      QCOMPARE(reading->earliest, std::int64_t(earliest));
      QCOMPARE(reading->latest, std::int64_t(latest));
    }
  }

  void accountClockSamplesExpire() {
    // With a poll of 100 ms this validity of 352 leaves a single millisecond, so the sample is on
    // the edge of running out.
    const std::string online =
        R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1","account_clock":{"earliest_ms":1000,"latest_ms":1200,"valid_for_ms":352}})";
    {
      // Valid for one millisecond after a 100 ms poll; the bounds widen.
      Rig rig;
      rig.online();
      rig.script->duringPoll = [&]() { rig.advanceMs(100); };
      rig.queueStatus(online);
      wait(rig.sync->poll());
      rig.script->duringPoll = nullptr;
      QVERIFY(rig.sync->accountClock());
      rig.sync->setForeground(false);
      // No time has passed since the reading above, so it is the move to the background that
      // withdraws it and not its age.
      QVERIFY(!rig.sync->accountClock());
    }
    {
      // The same report again does not renew the sample.
      const std::string steady =
          R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1","account_clock":{"earliest_ms":1000,"latest_ms":1200,"valid_for_ms":1000}})";
      Rig rig;
      rig.online();
      // The loop polls by itself while time advances. Having those polls answer with the same
      // report keeps them from replacing the sample under test.
      rig.script->idle = json(R"({"status":)" + steady + R"(,"requests":[]})");
      wait(rig.sync->poll());
      rig.advanceMs(300);
      rig.queueStatus(steady);
      wait(rig.sync->poll());
      const auto widened = rig.sync->accountClock();
      QVERIFY(widened);
      // The sample dates from 0 ms and the reading from 300, so the lower bound is 750 + 299 =
      // 1049 and the upper one 1451 + 301 = 1752. One millisecond is taken off the elapsed time on
      // one side and added on the other.
      QCOMPARE(widened->earliest, std::int64_t(750 + rig.nowMs() - 1));
      QCOMPARE(widened->latest, std::int64_t(1451 + rig.nowMs() + 1));
      // The sample lives for 1000 - 251 = 749 ms. After the 300 ms above this step of 448 brings
      // its age to 748, the last millisecond at which it still gives a reading.
      rig.advanceMs(1000 - 251 - 300 - 1);
      QVERIFY(rig.sync->accountClock());
      rig.queueStatus(steady);
      wait(rig.sync->poll());
      // At 749 ms the sample is gone although the same report has just come again. Had the
      // repetition at 300 ms renewed it, it would last until 1049.
      rig.advanceMs(1);
      QVERIFY(!rig.sync->accountClock());
    }
    {
      // A wall-clock jump after the sample drops it.
      Rig rig;
      rig.online();
      // Replaces the last five characters, "352}}", by a validity of 30000 ms, so that the loss of
      // the reading below cannot come from its running out.
      rig.queueStatus(online.substr(0, online.size() - 5) + "30000}}");
      wait(rig.sync->poll());
      QVERIFY(rig.sync->accountClock());
      // One millisecond beyond the margin, this time backwards: a jump counts in either direction,
      // and also after the poll has ended.
      rig.clock.jumpWall(-251);
      QVERIFY(!rig.sync->accountClock());
    }
    {
      // A new connection epoch: the old sample gives nothing.
      Rig rig;
      rig.online();
      rig.queueStatus(online.substr(0, online.size() - 5) + "30000}}");
      wait(rig.sync->poll());
      QVERIFY(rig.sync->accountClock());
      wait(rig.sync->signOut());
      QVERIFY(!rig.sync->accountClock());
    }
  }

  void accountClockAvailabilityNotifies() {
    Rig rig;
    rig.online();
    const int before = rig.notified;
    rig.queueStatus(
        R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1","account_clock":{"earliest_ms":1000,"latest_ms":1200,"valid_for_ms":30000}})");
    wait(rig.sync->poll());
    // The visible status is the same as before. The notification comes from a reading becoming
    // available, so that listeners waiting for the account's time can go on.
    QCOMPARE(rig.notified, before + 1);
  }

  void shutdownWaitsForTheSessionWrite() {
    // This connection was never initialized and has no session write in progress, so shutdown
    // finishes at once.
    Rig idle;
    auto quick = start(idle.sync->shutdown());
    QVERIFY(quick->done);

    Rig rig;
    rig.online();
    Latch hold;
    // The save is held and then fails, which puts shutdown in the middle of a write that ends
    // badly.
    rig.engine.answers["account_session/save"].hold = hold;
    rig.engine.answers["account_session/save"].failure = StorageFailure("native_failure", "failed");
    rig.script->queuePoll(R"({"status":{"phase":"online"},"requests":[],"session":{"id":3,"value":{}}})");
    auto pass = start(rig.sync->poll());
    QVERIFY(!pass->done);
    auto shutdown = start(rig.sync->shutdown());
    // Shutdown waits for the write in progress; finishing earlier could let the engine be taken
    // down while the session is half stored.
    QVERIFY(!shutdown->done);
    hold.open();
    QVERIFY(shutdown->done);
    // The failure of the write belongs to the poll that started it. Shutdown has merely waited for
    // its end and succeeds.
    QVERIFY(!shutdown->failure);
    QVERIFY(pass->done);
  }

  void sessionWritesRunOneAfterAnother() {
    Rig rig;
    rig.initialize();
    Latch firstHold;
    std::vector<std::string> order;
    auto writer = [&](std::string name, std::optional<Latch> hold, bool fail) {
      // The lambda is not a coroutine itself but calls write, whose name, hold and fail are taken
      // by value and so live in the coroutine's frame. The task can outlast the lambda; only the
      // order list is held by reference and must outlive both.
      return [&order, name, hold, fail]() -> QCoro::Task<> { return write(order, name, hold, fail); };
    };
    auto first = start(rig.sync->sessionStorage(writer("first", firstHold, true)));
    auto second = start(rig.sync->sessionStorage(writer("second", std::nullopt, false)));
    // The second write has been asked for but has not begun, so the two cannot interleave in the
    // engine's storage.
    QCOMPARE(order, strings({"first begins"}));
    firstHold.open();
    QCOMPARE(order, strings({"first begins", "first ends", "second begins", "second ends"}));
    // The first write's failure goes to its own caller and does not break the chain: the second
    // one still runs and succeeds.
    QCOMPARE(first->failure, std::optional<std::string>("written wrong"));
    QVERIFY(second->done && !second->failure);
  }

  void onlyTheNewestSaveIsApplied() {
    Rig rig(false);
    std::vector<std::string> saved;
    DeviceSync::Callbacks callbacks;
    callbacks.saved = [&saved](const Value& settings) { saved.push_back(text(settings)); };
    // The connection is built by hand here to receive the test's own saved callback; the Rig
    // supplies just the engine, the script and the clock. The saved list is declared first because
    // the callback refers to it.
    DeviceSync sync(rig.engine, ScriptedTransport::opener(rig.script), std::move(callbacks), rig.clock);
    wait(sync.initialize(json(R"({"sync_enabled":true})"), false));
    // Listeners (the desktop jobs' policy check among them) hear of the
    // stored configuration as it takes effect, once, and not of a
    // superseded one.
    std::vector<std::string> heard;
    // The listener reads the configuration from within the notification, so the text it records
    // shows that the new one is in place before listeners are told.
    sync.addListener([&] { heard.push_back(text(sync.configuration())); });
    Latch engineAnswers;
    // Holding the engine's answer lets the second save arrive while the first is still open, which
    // makes the first one superseded.
    rig.engine.answers["patch_settings"].hold = engineAnswers;
    rig.engine.answers["patch_settings"].data = json(R"({"direct":{"keep_on_device":true}})");
    auto first = start(sync.save(json(R"({"keep_on_device":false,"x":1})")));
    auto second = start(sync.save(json(R"({"keep_on_device":true,"share_models":false})")));
    QVERIFY(heard.empty());
    engineAnswers.open();
    QCOMPARE(heard, std::vector<std::string>{R"({"keep_on_device":true,"share_models":false})"});
    QVERIFY(!sync.shareModels());
    // False means that a newer save took over, which is not a failure: the engine stored the
    // patch, but the connection did not apply it.
    QCOMPARE(first->value, std::optional<bool>(false));
    QCOMPARE(second->value, std::optional<bool>(true));
    QCOMPARE(text(rig.engine.calls.back()),
             std::string(R"({"op":"patch_settings","patch":{"direct":{"keep_on_device":true,"share_models":false}}})"));
    // The unknown member "x" is removed before the patch goes to the engine, as it is from the
    // configuration in initialize.
    QCOMPARE(text(rig.engine.calls[rig.engine.calls.size() - 2]),
             std::string(R"({"op":"patch_settings","patch":{"direct":{"keep_on_device":false}}})"));
    // The configuration is replaced by the newest save as a whole: sync_enabled from initialize is
    // gone. It follows the request and not the engine's answer, which lacks share_models.
    QCOMPARE(text(sync.configuration()), std::string(R"({"keep_on_device":true,"share_models":false})"));
    // The saved callback gets the settings as the engine answered them, and gets them once, for
    // the save that was applied.
    QCOMPARE(saved, std::vector<std::string>{R"({"direct":{"keep_on_device":true}})"});

    // A refusal changes nothing.
    rig.engine.answers["patch_settings"] = ScriptedEngine::Answer{Value(), StorageFailure("invalid", "refused"), std::nullopt};
    auto refused = start(sync.save(json(R"({"sync_enabled":false})")));
    QCOMPARE(refused->failure, std::optional<std::string>("refused"));
    QCOMPARE(text(sync.configuration()), std::string(R"({"keep_on_device":true,"share_models":false})"));
    QCOMPARE(saved.size(), std::size_t(1));
    QCOMPARE(heard.size(), std::size_t(1));
  }

  void retryOnlyWhileTheConnectionIsUnavailable_data() {
    QTest::addColumn<QString>("connectivity");
    QTest::addColumn<bool>("capturing");
    QTest::addColumn<bool>("retried");
    QTest::newRow("unavailable") << "unavailable" << false << true;
    QTest::newRow("unavailable while capturing") << "unavailable" << true << false;
    QTest::newRow("ready") << "ready" << false << false;
  }
  void retryOnlyWhileTheConnectionIsUnavailable() {
    QFETCH(QString, connectivity);
    QFETCH(bool, capturing);
    QFETCH(bool, retried);
    Rig rig;
    rig.online(R"({"phase":"online","active":true,"trust_pending":false,"account_id":"A","device_id":"D1","connectivity":{"phase":")" +
               connectivity.toStdString() + R"("}})");
    if (capturing) rig.sync->setCapturing(true);
    // Starting a capture sends a refresh of its own, which would be counted as a retry if the log
    // were not emptied after it.
    rig.script->log.clear();
    rig.sync->retryConnection();
    QCOMPARE(rig.script->sent("refresh").size(), std::size_t(retried ? 1 : 0));
  }

  // No background task wakes the desktop: in the background no window is
  // open whatever the clock says, so transfers wait for the foreground.
  void theDesktopSyncsOnlyInTheForeground() {
    Rig rig;
    rig.online();
    rig.sync->setForeground(true);
    QVERIFY(rig.sync->canTransfer());
    rig.sync->setForeground(false);
    // The steps add up from nothing to more than an hour in the background, so a window of any
    // usual length would show itself at one of them.
    for (const std::int64_t ms : {0, 1, 60'000, 3'600'000}) {
      rig.advanceMs(ms);
      QVERIFY(!rig.sync->backgroundSyncActive());
      QVERIFY(!rig.sync->canTransfer());
    }
    rig.sync->setForeground(true);
    QVERIFY(rig.sync->canTransfer());
  }

  void theBackgroundBridgeEndsTheWindow() {
    Rig rig;
    rig.initialize();
    // The bridge works on the connection's window: cancelling it sends the window's end to the
    // transport and releases whoever waits on its task.
    zelvan::ui::BackgroundSyncBridge bridge(rig.sync.get(), nullptr, rig.sync.get());
    wait(bridge.attach());
    Latch task;
    bridge.waitingTask = task;
    rig.script->log.clear();
    bridge.cancel();
    QCOMPARE(rig.script->actions(), strings({"background_sync"}));
    auto waited = start(waitFor(task));
    // The latch is already open when the wait begins, so the task ends within start; a bridge that
    // left it closed would keep a background run waiting.
    QVERIFY(waited->done);
    QVERIFY(!rig.sync->backgroundSyncActive());

    Latch second;
    // This bridge is never attached, and disposing of it still has to release its waiting task.
    zelvan::ui::BackgroundSyncBridge other(rig.sync.get(), nullptr, nullptr);
    other.waitingTask = second;
    other.dispose();
    QVERIFY(other.disposed());
    QVERIFY(start(waitFor(second))->done);
    rig.sync->setForeground(false);  // notifies: the disposed bridge is no longer reached
  }

  void aBackgroundRunOpensOnlyAnExistingNotebook() {
    QTemporaryDir support;
    zelvan::testing::MemoryKeyStorage keys;
    // The library path leads to nothing that could be loaded and the folder is new, yet the call
    // below ends in a null notebook and not in a failure.
    zelvan::ui::NativeBindings bindings({QStringLiteral("/nonexistent/libnotebook.so"), QString()});
    const std::shared_ptr<zelvan::ui::NotebookBackend> opened =
        wait(zelvan::ui::openExistingNotebook(keys, bindings, support.path()));
    QVERIFY(!opened);
    // Neither a key nor a file may be left behind: a background run that created them would make a
    // notebook the user never asked for.
    QVERIFY(keys.entries.empty());
    QVERIFY(QDir(support.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
  }

 private:
  // Turns a latch into a task, so that start can tell whether it is open without blocking the test
  // on a closed one.
  static QCoro::Task<> waitFor(Latch latch) { co_await latch; }
  // Records its begin and end around an optional hold, which makes overlapping writes visible in
  // the list. The failure is thrown after the end is recorded, so a failed write still shows its
  // full span.
  static QCoro::Task<> write(std::vector<std::string>& order, std::string name, std::optional<Latch> hold, bool fail) {
    order.push_back(name + " begins");
    if (hold) co_await *hold;
    order.push_back(name + " ends");
    if (fail) throw std::runtime_error("written wrong");
  }
};

// The class with Q_OBJECT is declared in a source file and not in a header, so the moc output has
// to be included below it.
ZELVAN_QT_TEST_GUILESS_MAIN(DeviceSyncTest)
#include "device_sync_test.moc"
