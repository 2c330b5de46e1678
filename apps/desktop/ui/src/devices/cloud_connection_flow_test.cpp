// The drive connections flow over a scripted device connection and the
// program's fake clock: what is listed and offered, which sign-in pages a
// link may open, the automatic claims and unlinking.
#include <QTest>

#include "devices/cloud_connection_failure.h"
#include "devices/cloud_connection_flow.h"
#include "qt_test.h"
#include "testing/device_sync_rig.h"

using namespace device_sync_fixture;
using zelvan::ui::CloudConnectionFailure;
using zelvan::ui::CloudConnectionFlow;
using zelvan::ui::CloudConnectionRecord;

namespace cloud_flow_fixture {

// A flow over an online connection whose every opened page is recorded.
struct FlowRig {
  // Declared before `flow`, so it is destroyed after it: the flow holds references to this rig's
  // sync and clock for its whole life.
  Rig rig;
  QList<QUrl> opened;
  bool openAnswer = true;
  bool shown = true;
  int redraws = 0;
  // `finish` hands this status along with each cloud answer. A test that changes the account must
  // store the new status here too, or a later answer would carry the old one.
  Value status;
  std::unique_ptr<CloudConnectionFlow> flow;

  // `direct` is JSON text and `polled` a status document, and both are in place before the flow
  // exists. A test that wants an inactive account or `keep_on_device` therefore passes it here
  // instead of changing it afterwards.
  explicit FlowRig(std::string_view direct = "{}", const Value& polled = onlineStatus()) : status(polled) {
    goOnline(rig, status, direct);
    CloudConnectionFlow::Hooks hooks;
    // `currentRoute` stays unset, which the flow takes as the page always being the current one.
    // The hooks capture `this`, so the rig must stay where it was built.
    hooks.mounted = [this]() { return shown; };
    hooks.redraw = [this]() { redraws += 1; };
    hooks.openUrl = [this](const QUrl& address) {
      opened.push_back(address);
      return openAnswer;
    };
    flow = std::make_unique<CloudConnectionFlow>(*rig.sync, rig.clock, std::move(hooks));
  }

  std::vector<Value> cloudSent() const { return rig.script->sent("cloud"); }
  // Needs at least one cloud request sent, since `back` on an empty vector is undefined. The
  // vector is a temporary that lives until the end of this expression, so the text has to be taken
  // within it.
  std::string lastRequest() const { return text(*cloudSent().back().find("request")); }

  // The next poll finishes the waiting cloud request with `operation`
  // members ("phase" and "value" or "error").
  void finish(std::string_view operation) { finishCloud(rig, status, operation); }
  // `value` is pasted in as it stands, so it must be JSON text already. For example
  // `{"disabled":true}` becomes `{"phase":"done","value":{"disabled":true}}`.
  void answer(std::string_view value) { finish(R"({"phase":"done","value":)" + std::string(value) + "}"); }
  void fail(std::string_view code) {
    Value operation = json(R"({"phase":"failed"})");
    // The code goes in through `set`, which makes it a JSON string; callers pass the bare code
    // without quotes.
    operation.set("error", std::string(code));
    finish(text(operation));
  }

  // Listed with the given providers available, then a link begun for
  // "google_drive".
  void linkStarted() {
    // Loading takes two answers in a fixed order, first the list and then the providers. `start`
    // leaves the work waiting between them, and `done` turns true only after the second.
    auto loading = start(flow->load());
    answer(R"({"integrations":[]})");
    answer(R"({"providers":[{"provider":"google_drive","available":true},{"provider":"icloud","available":true}]})");
    QVERIFY(loading->done);
    auto beginning = start(flow->begin("google_drive"));
    Value link = json(R"({"link_id":"L1"})");
    // A plain https page, one that `beginChecksTheSignInPage` shows to be accepted. The helper
    // therefore ends with link "L1" held, no claim made yet and the first automatic claim
    // scheduled.
    link.set("authorization_url", "https://accounts.example/consent");
    answer(text(link));
    QVERIFY(beginning->done);
    QCOMPARE(flow->linkId(), std::optional<QString>("L1"));
  }
};

}  // namespace cloud_flow_fixture

using namespace cloud_flow_fixture;

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus `_data`, where there is one. The class has no members, so tests share nothing through it.
// As `Q_OBJECT` stands in a .cpp file, the generated .moc file has to be included at the end.
class CloudConnectionFlowTest : public QObject {
  Q_OBJECT

 private slots:
  void failureSentences_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("consent") << "consent_denied" << "Drive access was not approved. You can try again.";
    QTest::newRow("full") << "drive_full" << "The connected drive is full. Pending changes remain here.";
    QTest::newRow("invalid") << "invalid_cloud_data"
                             << "A drive item could not be verified. Your local notes are unchanged.";
    // A code without a sentence of its own falls back to the general one, so a code this program
    // does not know still gives a readable message.
    QTest::newRow("unknown") << "weird" << "Drive connection is unavailable. Local notes remain available.";
  }
  void failureSentences() {
    QFETCH(QString, code);
    QFETCH(QString, sentence);
    const CloudConnectionFailure failure(code);
    QCOMPARE(failure.message(), sentence);
    // `what` carries the same sentence as UTF-8. That matters to callers which see just a
    // `std::exception`, such as the failure texts compared in `requestsAreOneAtATimeAndTimeOut`.
    QCOMPARE(QString::fromUtf8(failure.what()), sentence);
    QCOMPARE(CloudConnectionFlow::safeError(std::make_exception_ptr(failure)), sentence);
    // An exception of another type must not show its own text: "x" is replaced by the fixed
    // sentence.
    QCOMPARE(CloudConnectionFlow::safeError(std::make_exception_ptr(std::runtime_error("x"))),
             CloudConnectionFlow::kCheckFailed);
  }

  void transferSentences_data() {
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("sentence");
    QTest::newRow("checking") << "checking" << QString::fromUtf8("Checking encrypted changes\u2026");
    QTest::newRow("synced") << "synced" << "Encrypted changes transferred.";
    QTest::newRow("waiting") << "waiting" << "Waiting for changes or a reachable peer.";
    // A phase may also be a failure code, and it then reads the same as that failure does in
    // `failureSentences`.
    QTest::newRow("a failure code") << "drive_full" << "The connected drive is full. Pending changes remain here.";
    QTest::newRow("not a text") << "" << "Waiting for a connection.";
  }
  void transferSentences() {
    QFETCH(QString, phase);
    QFETCH(QString, sentence);
    // The empty row stands for a phase that is not a string. It is sent as the number 7 and must
    // read the same as a missing phase, which the null pointer below covers.
    const Value value = phase.isEmpty() ? Value(7) : Value(phase.toStdString());
    QCOMPARE(CloudConnectionFlow::transferStatus(&value), sentence);
    QCOMPARE(CloudConnectionFlow::transferStatus(nullptr), QStringLiteral("Waiting for a connection."));
  }

  void pauseReasonFollowsTheConnection_data() {
    QTest::addColumn<QString>("direct");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("start");
    QTest::newRow("ready") << "{}" << "" << "Direct device sync is preferred.";
    QTest::newRow("recording") << "{}" << "capture" << "Recording comes first.";
    QTest::newRow("kept on the device") << R"({"keep_on_device":true})" << "" << "Keep notes on this device is on.";
    QTest::newRow("inactive") << "{}" << "inactive" << "An active account connection is required.";
    QTest::newRow("sync off") << R"({"sync_enabled":false})" << "" << "Device sync is off.";
    QTest::newRow("background") << "{}" << "background" << "Drive work is paused while this app is in the background.";
    // Only the opening words are given, which is why the test compares with `startsWith`. The
    // background row above holds the longer sentence.
    QTest::newRow("work unavailable") << "{}" << "unavailable" << "Drive work is paused while this app";
  }
  void pauseReasonFollowsTheConnection() {
    QFETCH(QString, direct);
    QFETCH(QString, change);
    QFETCH(QString, start);
    Value status = onlineStatus();
    // Set before the rig is built, because the constructor brings the connection online with this
    // status.
    if (change == "inactive") status.set("active", false);
    FlowRig rig(direct.toStdString(), status);
    // Capturing and foreground are states of the device sync, while work availability belongs to
    // the flow. None of the three is followed by `changed`, so `pauseReason` has to read the state
    // at the moment it is called.
    if (change == "capture") rig.rig.sync->setCapturing(true);
    if (change == "background") rig.rig.sync->setForeground(false);
    if (change == "unavailable") rig.flow->setWorkAvailable(false);
    QVERIFY2(rig.flow->pauseReason().startsWith(start), qPrintable(rig.flow->pauseReason()));
  }

  void signedOutPauseReason() {
    Rig plain(false);
    plain.initialize();
    CloudConnectionFlow flow(*plain.sync, plain.clock, {});
    QCOMPARE(flow.pauseReason(), QStringLiteral("Sign in from Devices & privacy to connect a drive."));
  }

  void listingKeepsKnownRecordsAndAsksForProviders() {
    FlowRig rig;
    auto loading = start(rig.flow->load());
    QVERIFY(rig.flow->busy());
    // The sync wraps the flow's request in an envelope with an id of its own, counted from 1.
    // `lastRequest` looks only at the inner `request`.
    QCOMPARE(text(rig.cloudSent()[0]), std::string(R"({"action":"cloud","id":1,"request":{"action":"list"}})"));
    // Of these five entries two survive. "c2" has a provider that is not offered, the third has a
    // number as its id, and "x" is no object. "c4" stays, but its `enabled` is a string and not a
    // boolean, so it counts as disabled.
    rig.answer(R"({"integrations":[{"id":"c1","provider":"google_drive","enabled":true},)"
               R"({"id":"c2","provider":"dropbox","enabled":true},{"id":3,"provider":"icloud"},"x",)"
               R"({"id":"c4","provider":"icloud","enabled":"yes"}]})");
    QCOMPARE(rig.lastRequest(), std::string(R"({"action":"providers"})"));
    // An unavailable provider is kept as false and not left out, while the unknown "dropbox" is
    // dropped even though it is marked available.
    rig.answer(R"({"providers":[{"provider":"google_drive","available":false},{"provider":"icloud","available":true},)"
               R"({"provider":"dropbox","available":true}]})");
    QVERIFY(loading->done);
    QCOMPARE(rig.flow->connections(), (std::vector<CloudConnectionRecord>{{"c1", "google_drive", true},
                                                                          {"c4", "icloud", false}}));
    QCOMPARE(rig.flow->availability(), (std::map<QString, bool>{{"google_drive", false}, {"icloud", true}}));
    QVERIFY(rig.flow->loaded() && rig.flow->providersChecked() && !rig.flow->busy());
    QVERIFY(!rig.flow->error());
  }

  // In both rows the list may be read but no drive may be linked: one account is inactive, the
  // other keeps its notes on the device.
  void whatIsSentFollowsTheAccount_data() {
    QTest::addColumn<QString>("direct");
    QTest::addColumn<bool>("inactive");
    QTest::newRow("signed in but inactive") << "{}" << true;
    QTest::newRow("keep notes on this device") << R"({"keep_on_device":true})" << false;
  }
  void whatIsSentFollowsTheAccount() {
    QFETCH(QString, direct);
    QFETCH(bool, inactive);
    Value status = onlineStatus();
    if (inactive) status.set("active", false);
    FlowRig rig(direct.toStdString(), status);
    auto loading = start(rig.flow->load());
    rig.answer(R"({"integrations":[{"id":"c1","provider":"google_drive","enabled":true}]})");
    // One answer is enough here. The load ends without asking for the providers, so
    // `providersChecked` stays false although the list was read.
    QVERIFY(loading->done);
    QCOMPARE(rig.cloudSent().size(), std::size_t(1));
    QVERIFY(!rig.flow->providersChecked());
    // Unlinking stays possible; linking does not.
    auto unlinking = start(rig.flow->disconnect(rig.flow->connections()[0]));
    QCOMPARE(rig.lastRequest(), std::string(R"({"action":"disable","integration_id":"c1"})"));
    rig.answer(R"({"disabled":true})");
    QVERIFY(unlinking->done);
    // Unlinking leaves the record in the list and only clears its `enabled`.
    QCOMPARE(rig.flow->connections()[0].enabled, false);
    QCOMPARE(rig.flow->notice(), std::optional<QString>(CloudConnectionFlow::kDisconnected));
    // These requests go past the flow straight to the device sync, which must refuse them itself.
    // The count below stays at two, the list and the disable, so none of the three was sent.
    for (const char* action : {"providers", "begin", "claim"}) {
      Value request = Value::object();
      request.set("action", action);
      auto refused = start(rig.rig.sync->requestCloud(request));
      QVERIFY(refused->failure);
    }
    QCOMPARE(rig.cloudSent().size(), std::size_t(2));
  }

  void signedOutSendsNothing() {
    Rig plain(false);
    plain.initialize();
    CloudConnectionFlow flow(*plain.sync, plain.clock, {});
    // Finishes without an answer being scripted, because nothing is asked when the account cannot
    // be read.
    wait(flow.load());
    QVERIFY(plain.script->sent("cloud").empty());
    QVERIFY(!flow.canRead());
  }

  // Rows with an empty `origin` send no `service_origin` at all, and an empty `link` is sent as an
  // empty id.
  void beginChecksTheSignInPage_data() {
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<bool>("accepted");
    const QString drive = QStringLiteral("google_drive");
    const QString cloud = QStringLiteral("icloud");
    const QString none;
    QTest::newRow("https page") << drive << "L" << "https://a.example/x" << none << true;
    QTest::newRow("http page") << drive << "L" << "http://a.example/x" << none << false;
    QTest::newRow("port 8443") << drive << "L" << "https://a.example:8443/x" << none << false;
    // Naming port 443 changes nothing, since it is the default port of https; 8443 in the row
    // above is refused.
    QTest::newRow("port 443 named") << drive << "L" << "https://a.example:443/x" << none << true;
    QTest::newRow("fragment") << drive << "L" << "https://a.example/x#f" << none << false;
    QTest::newRow("user information") << drive << "L" << "https://u:p@a.example/x" << none << false;
    QTest::newRow("no link id") << drive << "" << "https://a.example/x" << none << false;
    QTest::newRow("icloud off the service origin")
        << cloud << "L" << "https://a.example/x" << "https://acct.test" << false;
    // For "icloud" the page is measured against the service origin, port included. Port 8443
    // passes here because the origin names it too, and fails in the next row where the origin has
    // none.
    QTest::newRow("icloud on the service origin with its port")
        << cloud << "L" << "https://acct.test:8443/x" << "https://acct.test:8443" << true;
    QTest::newRow("icloud on another port")
        << cloud << "L" << "https://acct.test:8443/x" << "https://acct.test" << false;
  }
  void beginChecksTheSignInPage() {
    QFETCH(QString, provider);
    QFETCH(QString, link);
    QFETCH(QString, page);
    QFETCH(QString, origin);
    QFETCH(bool, accepted);
    Value answer = Value::object();
    answer.set("link_id", link.toStdString());
    answer.set("authorization_url", page.toStdString());
    if (!origin.isEmpty()) answer.set("service_origin", origin.toStdString());
    FlowRig rig;
    auto loading = start(rig.flow->load());
    rig.answer(R"({"integrations":[]})");
    // Both providers are marked available, so a row can fail only through the page or the link id.
    rig.answer(R"({"providers":[{"provider":"google_drive","available":true},{"provider":"icloud","available":true}]})");
    QVERIFY(loading->done);
    auto beginning = start(rig.flow->begin(provider));
    Value begun = json(R"({"action":"begin"})");
    begun.set("provider", provider.toStdString());
    QCOMPARE(rig.lastRequest(), text(begun));
    rig.answer(text(answer));
    // `begin` finishes normally for a refused page as well; the refusal shows in `error`, not as
    // an exception.
    QVERIFY(beginning->done);
    // A refused answer leaves no trace of the link: no id is kept and the browser is not asked to
    // open the page.
    QCOMPARE(rig.flow->linkId().has_value(), accepted);
    QCOMPARE(rig.opened.size(), accepted ? 1 : 0);
    if (accepted) {
      QVERIFY(!rig.flow->error());
      QVERIFY(rig.flow->claimArmed());
    } else {
      QCOMPARE(rig.flow->error(), std::optional<QString>(CloudConnectionFailure::messageFor("invalid_cloud_data")));
    }
  }

  void pendingClaimsRepeatUntilTheCap() {
    FlowRig rig;
    rig.linkStarted();
    // Each round advances the fake clock by 3,000 ms, which fires one claim, and answers it as
    // pending, which arms the next. Forty rounds make 120 seconds of fake time, and after the
    // fortieth answer nothing is armed any more.
    for (int attempt = 1; attempt <= CloudConnectionFlow::kAutomaticClaims; ++attempt) {
      QVERIFY(rig.flow->claimArmed());
      rig.rig.advanceMs(CloudConnectionFlow::kClaimDelayMs);
      QCOMPARE(rig.lastRequest(), std::string(R"({"action":"claim","link_id":"L1"})"));
      rig.answer(R"({"pending":true})");
      QCOMPARE(rig.flow->claimAttempts(), std::int64_t(attempt));
    }
    QVERIFY(!rig.flow->claimArmed());
    const std::size_t sent = rig.cloudSent().size();
    // Two full delays, so a claim that was still scheduled would have been sent by now.
    rig.rig.advanceMs(CloudConnectionFlow::kClaimDelayMs * 2);
    QCOMPARE(rig.cloudSent().size(), sent);
    // Checking by hand still claims, and a claimed integration replaces an
    // older record of its id at the end of the list.
    auto manual = start(rig.flow->claim(true));
    rig.answer(R"({"pending":false,"integration":{"id":"L1","provider":"google_drive","enabled":true}})");
    QVERIFY(manual->done);
    // The list was empty when the link began, so the claimed record is its only entry.
    QCOMPARE(rig.flow->connections(), (std::vector<CloudConnectionRecord>{{"L1", "google_drive", true}}));
    QVERIFY(!rig.flow->linkId());
    QCOMPARE(rig.flow->notice(), std::optional<QString>(CloudConnectionFlow::kConnected));
  }

  void aCaptureStopsTheClaimsUntilTheNextChange() {
    FlowRig rig;
    rig.linkStarted();
    rig.rig.sync->setCapturing(true);
    // Called by hand because this rig registers no listener on the sync; the screen calls it from
    // its listener.
    rig.flow->changed();
    QVERIFY(!rig.flow->claimArmed());
    const std::size_t sent = rig.cloudSent().size();
    rig.rig.advanceMs(CloudConnectionFlow::kClaimDelayMs);
    QCOMPARE(rig.cloudSent().size(), sent);
    rig.rig.sync->setCapturing(false);
    rig.flow->changed();
    // Once the recording ends the flow reads everything again before claiming, so the next request
    // is a list and not a claim.
    QCOMPARE(rig.lastRequest(), std::string(R"({"action":"list"})"));
    rig.answer(R"({"integrations":[]})");
    rig.answer(R"({"providers":[]})");
    // The link outlives the reload, and its automatic claim is armed again even though this answer
    // names no providers.
    QVERIFY(rig.flow->claimArmed());
    QCOMPARE(rig.flow->linkId(), std::optional<QString>("L1"));
  }

  void anotherAccountResetsTheFlow() {
    FlowRig rig;
    rig.linkStarted();
    Value status = onlineStatus();
    status.set("account_id", "B");
    // Kept in the rig as well as queued, so that the poll below and later answers agree on account
    // "B".
    rig.status = status;
    rig.rig.queueStatus(text(status));
    wait(rig.rig.sync->poll());
    rig.flow->changed();
    QVERIFY(!rig.flow->linkId());
    QVERIFY(!rig.flow->claimArmed());
    // The reset is followed at once by a list request for the new account. The test ends with that
    // request still waiting.
    QCOMPARE(rig.lastRequest(), std::string(R"({"action":"list"})"));
  }

  void claimFailures_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("keepsLink");
    // A denied consent or an expired link cannot succeed later, so the link is dropped. With
    // "retry_later" it stays, to be checked by hand.
    QTest::newRow("consent denied") << "consent_denied" << false;
    QTest::newRow("link expired") << "link_expired" << false;
    QTest::newRow("retry later") << "retry_later" << true;
  }
  void claimFailures() {
    QFETCH(QString, code);
    QFETCH(bool, keepsLink);
    FlowRig rig;
    rig.linkStarted();
    rig.rig.advanceMs(CloudConnectionFlow::kClaimDelayMs);
    rig.fail(code.toStdString());
    QCOMPARE(rig.flow->error(), std::optional<QString>(CloudConnectionFailure::messageFor(code)));
    QCOMPARE(rig.flow->linkId().has_value(), keepsLink);
    QVERIFY(!rig.flow->claimArmed());
    // One failed claim moves the counter straight to 40, the cap. That is what ends the automatic
    // claims even where the link is kept.
    QCOMPARE(rig.flow->claimAttempts(), CloudConnectionFlow::kAutomaticClaims);
  }

  void aDisableWithoutConfirmationKeepsTheConnection() {
    FlowRig rig;
    auto loading = start(rig.flow->load());
    rig.answer(R"({"integrations":[{"id":"c1","provider":"google_drive","enabled":true}]})");
    rig.answer(R"({"providers":[]})");
    QVERIFY(loading->done);
    auto unlinking = start(rig.flow->disconnect(rig.flow->connections()[0]));
    // The request itself succeeded, but without `disabled` being true the flow reports a failure
    // and leaves the record enabled.
    rig.answer(R"({"disabled":false})");
    QVERIFY(unlinking->done);
    QCOMPARE(rig.flow->error(), std::optional<QString>(CloudConnectionFailure::messageFor("unavailable")));
    QVERIFY(rig.flow->connections()[0].enabled);
  }

  void requestsAreOneAtATimeAndTimeOut() {
    FlowRig rig;
    auto first = start(rig.rig.sync->requestCloud(json(R"({"action":"list"})")));
    auto second = start(rig.rig.sync->requestCloud(json(R"({"action":"list"})")));
    // Refused at once while the first is still waiting, without disturbing it: the first ends
    // later by its own timeout.
    QCOMPARE(second->failure, std::optional<std::string>(CloudConnectionFailure::messageFor("unavailable").toStdString()));
    rig.rig.advanceMs(zelvan::ui::DeviceSync::kCloudRequestTimeoutMs);
    QCOMPARE(first->failure, std::optional<std::string>(zelvan::ui::DeviceSync::kCloudRequestTimedOut.toStdString()));
    // An answer to an older id completes nothing.
    auto third = start(rig.rig.sync->requestCloud(json(R"({"action":"list"})")));
    // Id 1 belonged to the first request, which has already timed out. Its late answer must not be
    // taken for the third one's.
    Value document = json(R"({"requests":[],"cloud":{"operation":{"id":1,"phase":"done","value":{}}}})");
    document.set("status", onlineStatus());
    rig.rig.script->polls.push_back(document);
    wait(rig.rig.sync->poll());
    QVERIFY(!third->done);
    // Signing out ends a waiting request with a failure, so its caller is not left hanging.
    wait(rig.rig.sync->signOut());
    QCOMPARE(third->failure, std::optional<std::string>(CloudConnectionFailure::messageFor("unavailable").toStdString()));
  }

  void resultsAfterAResetAreDropped() {
    FlowRig rig;
    auto loading = start(rig.flow->load());
    rig.flow->resetAccount();
    rig.answer(R"({"integrations":[{"id":"c1","provider":"google_drive","enabled":true}]})");
    // The load still runs to its end after a single answer. It drops the list and does not go on
    // to ask for the providers.
    QVERIFY(loading->done);
    QVERIFY(rig.flow->connections().empty());
    QVERIFY(!rig.flow->loaded());
    // Nor does a flow that went away take any.
    auto again = start(rig.flow->load());
    // The flow is destroyed while its list request is in flight. The answer below goes through the
    // rig, which needs no flow, and the waiting work ends by noticing that its owner is gone.
    rig.flow.reset();
    rig.answer(R"({"integrations":[]})");
    QVERIFY(again->done);
    QVERIFY(again->ownerGone);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(CloudConnectionFlowTest)
#include "cloud_connection_flow_test.moc"
