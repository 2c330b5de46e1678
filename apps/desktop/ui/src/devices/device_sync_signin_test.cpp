// The browser sign-in of the device connection over a scripted transport
// and engine, with a recording launcher, a real loopback return and the
// fake clock: the login command, the authorization checks, the callback
// hand-back, every way the attempt ends, the workspace hand-over and the
// account pages.
#include "devices/device_sync.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include <memory>

#include "event_pump.h"
#include "qt_test.h"
#include "testing/device_sync_rig.h"

using namespace device_sync_fixture;
using zelvan::testing::failureOf;

namespace device_sync_signin_fixture {

// Written without a final slash so that tests can append paths directly. The service address has
// one, and the login command is expected to carry it unchanged.
const QString kWebsite = QStringLiteral("https://www.acct.test");
const QString kService = QStringLiteral("https://acct.test/");

using desktop_testing::pumpUntil;

// These are free coroutines that take their data as parameters, which live in the coroutine frame.
// The lambdas that call them merely return the task, so no capture is needed after a suspension.
QCoro::Task<bool> signInLaunchAnswer(bool answer) { co_return answer; }
QCoro::Task<> signInSelectNothing(zelvan::ui::DeviceSyncService*, Value) { co_return; }
QCoro::Task<bool> signInClaimAnswer() { co_return true; }

// What the vault gate's selector was asked, and whether it refuses.
struct SelectorCalls {
  std::vector<std::pair<const zelvan::ui::DeviceSyncService*, std::string>> asked;
  bool refuse = false;
};
QCoro::Task<> signInSelectRecorded(std::shared_ptr<SelectorCalls> calls, zelvan::ui::DeviceSyncService* asking,
                                   Value selection) {
  // Recorded before the refusal, so a selector that refuses still counts as having been asked.
  calls->asked.emplace_back(asking, text(selection));
  if (calls->refuse) throw zelvan::ui::StorageFailure(QStringLiteral("state"), DeviceSync::kSignInChanged);
  co_return;
}

// A poll document of a finished sign-in that awaits `workspace`.
Value signInAwaiting(const Value& workspace) {
  // Contains just what the hand-over needs: the phase that awaits a workspace and the workspace
  // itself.
  Value status = json(R"({"phase":"awaiting_workspace"})");
  status.set("workspace", workspace);
  Value document = json(R"({"requests":[]})");
  document.set("status", status);
  return document;
}

// A signed-out connection whose launcher records each address.
struct SignInRig : Rig {
  QList<QUrl> launched;
  bool launchAnswer = true;

  SignInRig() : Rig(false) {
    // The launcher holds a pointer to this rig, so the rig must stay where it was built. It is
    // installed before initialize(), and no real browser is started.
    sync->urlLauncher = [this](QUrl address) {
      launched.push_back(address);
      return signInLaunchAnswer(launchAnswer);
    };
    initialize();
    // What starting up sent or asked is dropped, so tests can compare against empty lists or exact
    // routes.
    script->log.clear();
    engine.calls.clear();
  }

  // The last command sent with this action, or null.
  Value sent(std::string_view action) const {
    // Searches from the newest command backwards. A null value means none was sent, which several
    // tests check for directly.
    for (auto it = script->log.rbegin(); it != script->log.rend(); ++it) {
      if (it->find("action")->as_string() == action) return *it;
    }
    return Value();
  }
  QString returnAddress() const {
    // The command's name depends on whether a selector is set, the same choice signInSteps()
    // makes. Before the login is sent there is no address, and the result is empty.
    const Value login = sent(sync->workspaceSelector() ? "browser_login_workspace" : "browser_login");
    if (login.is_null()) return QString();
    return QString::fromStdString(login.find("options")->find("redirect_uri")->as_string());
  }
  QString authorize(const QString& state = QStringLiteral("S0")) const {
    // Percent-encoding turns the slashes of the return address into "%2F", which is why the
    // "redirect" row further down replaces "auth%2Fcallback". A sign-in must already have sent its
    // login, otherwise redirect_uri is empty.
    return kWebsite + QStringLiteral("/authorize?client_id=desk&state=") + state + QStringLiteral("&redirect_uri=") +
           QString::fromLatin1(QUrl::toPercentEncoding(returnAddress()));
  }
  // The library reports the authorize address in a poll.
  void authorizationReady(const QString& url) {
    Value authorization = Value::object();
    // The same 7 has to come back in the browser_callback and browser_cancel commands.
    authorization.set("id", 7);
    authorization.set("url", url.toStdString());
    Value status = json(R"({"phase":"awaiting_browser"})");
    status.set("authorization", authorization);
    Value document = json(R"({"requests":[]})");
    document.set("status", status);
    script->polls.push_back(document);
    wait(sync->poll());
  }
  std::string phase() const {
    // Kept in a local because find() gives a pointer into it.
    const Value status = sync->status();
    const Value* phase = status.find("phase");
    return phase != nullptr && phase->is_string() ? phase->as_string() : std::string();
  }
  // The browser's side of the return: one request, its whole answer.
  QByteArray callBack(const QByteArray& target) const {
    const QUrl address(returnAddress());
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), quint16(address.port()));
    // An empty answer makes the caller's check on the status line fail, so a refused connection
    // shows up there.
    if (!client.waitForConnected(5000)) return QByteArray();
    client.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(address.port()) + "\r\n\r\n");
    QByteArray answer;
    // The listener runs in this same thread, so the event loop has to turn for it to answer; a
    // blocking read would leave it no chance. The answer is complete when the other side closes
    // the connection.
    pumpUntil([&client, &answer]() {
      answer += client.readAll();
      return client.state() == QAbstractSocket::UnconnectedState;
    });
    return answer + client.readAll();
  }
};

}  // namespace device_sync_signin_fixture

using namespace device_sync_signin_fixture;

class DeviceSyncSignInTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // Set before any rig exists, since the account addresses come from these variables.
    qputenv("QUADREL_ACCOUNT_SERVICE_URL", "https://acct.test/");
    qputenv("QUADREL_ACCOUNT_WEBSITE_URL", kWebsite.toUtf8());
  }

  void signsInThroughTheBrowser_data() {
    QTest::addColumn<bool>("createAccount");
    QTest::addColumn<bool>("workspace");
    QTest::addColumn<QString>("intent");
    QTest::newRow("sign in") << false << false << QStringLiteral("signin");
    QTest::newRow("create account") << true << false << QStringLiteral("signup");
    QTest::newRow("workspace sign in") << false << true << QStringLiteral("signin");
  }
  void signsInThroughTheBrowser() {
    QFETCH(bool, createAccount);
    QFETCH(bool, workspace);
    QFETCH(QString, intent);
    SignInRig rig;
    if (workspace) {
      // Setting the selector is what switches the command to browser_login_workspace; the claim
      // test then supplies claim_unbound as true.
      rig.sync->setWorkspaceSelector(&signInSelectNothing);
      rig.sync->setClaimTest(&signInClaimAnswer);
    }
    auto signIn = start(rig.sync->signInWithBrowser(createAccount));
    // The sign-in runs as soon as it is started and stops at the wait for the authorization, so
    // its first commands can be checked without a poll.
    QVERIFY(!signIn->done);
    QCOMPARE(rig.phase(), std::string("signing_in"));
    QVERIFY(rig.sync->authenticating());
    // The one engine call comes from the sign-out that precedes every attempt.
    QCOMPARE(rig.engine.routes(), strings({"account_session/clear"}));

    const QString ret = rig.returnAddress();
    QVERIFY(ret.startsWith(QStringLiteral("http://127.0.0.1:")));
    QVERIFY(ret.endsWith(QStringLiteral("/auth/callback")));
    const Value login = rig.sent(workspace ? "browser_login_workspace" : "browser_login");
    Value options = Value::object();
    options.set("url", kService.toStdString());
    options.set("certificate", "");
    options.set("website", kWebsite.toStdString());
    options.set("redirect_uri", ret.toStdString());
    options.set("name", "My Linux computer");
    options.set("platform", "linux");
    options.set("intent", intent.toStdString());
    Value expected = json(workspace ? R"({"action":"browser_login_workspace","claim_unbound":true})"
                                    : R"({"action":"browser_login"})");
    expected.set("options", options);
    // Copied from the command itself: the value belongs to the transport and is not under test,
    // but it must be there for the texts to match.
    expected.set("transport", *login.find("transport"));
    QCOMPARE(text(login), text(expected));

    const QString authorize = rig.authorize();
    rig.authorizationReady(authorize);
    // The address reaches the browser exactly as the library built it, and just once.
    QCOMPARE(rig.launched, QList<QUrl>{QUrl(authorize)});
    const QByteArray answer = rig.callBack("/auth/callback?state=S0&code=abc");
    QVERIFY(answer.startsWith("HTTP/1.1 200 OK\r\n"));
    // The browser gets its answer page first; the sign-in finishes in later turns of the event
    // loop.
    QVERIFY(pumpUntil([&signIn]() { return signIn->done; }));
    Value callback = json(R"({"action":"browser_callback","id":7})");
    // The library receives the full return address with its query, not the code by itself.
    callback.set("url", (ret + QStringLiteral("?state=S0&code=abc")).toStdString());
    callback.set("transport", *login.find("transport"));
    QCOMPARE(text(rig.sent("browser_callback")), text(callback));
    QCOMPARE(rig.phase(), std::string("exchanging"));
    QVERIFY(!rig.sync->message());
  }

  // Each row spoils one thing in an address that would otherwise be accepted, and all must end
  // alike: no page launched, signed out, one message.
  void refusedAuthorizationsEndSignedOut_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("other origin") << QStringLiteral("origin");
    QTest::newRow("other port") << QStringLiteral("port");
    QTest::newRow("other path") << QStringLiteral("path");
    QTest::newRow("other redirect") << QStringLiteral("redirect");
    // signInAuthorizeFits() does not look at the state, so this row and the next are refused
    // later, when the browser object is asked to open the address, but still before the launcher
    // runs.
    QTest::newRow("two states") << QStringLiteral("two states");
    QTest::newRow("state of 1025 characters") << QStringLiteral("long state");
    QTest::newRow("no id") << QStringLiteral("no id");
  }
  void refusedAuthorizationsEndSignedOut() {
    QFETCH(QString, change);
    SignInRig rig;
    auto signIn = start(rig.sync->signInWithBrowser());
    QString address = rig.authorize();
    if (change == QLatin1String("origin")) address.replace(QStringLiteral("www.acct.test"), QStringLiteral("evil.test"));
    // The website has no explicit port and counts as 443, so 8443 makes it a different origin.
    if (change == QLatin1String("port")) address.replace(QStringLiteral("www.acct.test"), QStringLiteral("www.acct.test:8443"));
    if (change == QLatin1String("path")) address.replace(QStringLiteral("/authorize"), QStringLiteral("/authorise"));
    if (change == QLatin1String("redirect")) address.replace(QStringLiteral("auth%2Fcallback"), QStringLiteral("auth%2Fother"));
    if (change == QLatin1String("two states")) address += QStringLiteral("&state=S1");
    if (change == QLatin1String("long state")) address = rig.authorize(QString(1025, 'a'));
    if (change == QLatin1String("no id")) {
      // Built by hand because authorizationReady() puts an id into every document. The address
      // itself is valid here, so the missing id is the sole reason to refuse.
      Value status = json(R"({"phase":"awaiting_browser","authorization":{}})");
      Value authorization = Value::object();
      authorization.set("url", address.toStdString());
      status.set("authorization", authorization);
      Value document = json(R"({"requests":[]})");
      document.set("status", status);
      rig.script->polls.push_back(document);
      wait(rig.sync->poll());
    } else {
      rig.authorizationReady(address);
    }
    QVERIFY(pumpUntil([&signIn]() { return signIn->done; }));
    // The sign-in task itself does not fail: signInWithBrowser() catches the exception and reports
    // through the message and the phase.
    QVERIFY(!signIn->failure);
    QVERIFY(rig.launched.isEmpty());
    QCOMPARE(rig.phase(), std::string("signed_out"));
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kSignInIncomplete));
    QVERIFY(!rig.sync->authenticating());
  }

  void timeLimitsEndSignedOut() {
    {
      // The library keeps preparing and never reports an authorization.
      SignInRig rig;
      // The idle document answers polls when nothing is queued, so the phase stays at signing in
      // however often the connection polls while the clock advances.
      rig.script->idle = json(R"({"status":{"phase":"signing_in"},"requests":[]})");
      auto signIn = start(rig.sync->signInWithBrowser());
      // Checks the exact limit: still waiting one millisecond before it, ended once it is reached.
      rig.advanceMs(DeviceSync::kAuthorizationTimeoutMs - 1);
      QVERIFY(!signIn->done);
      rig.advanceMs(1);
      QVERIFY(pumpUntil([&signIn]() { return signIn->done; }));
      QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kSignInIncomplete));
      QCOMPARE(rig.phase(), std::string("signed_out"));
    }
    {
      SignInRig rig;
      auto signIn = start(rig.sync->signInWithBrowser());
      rig.authorizationReady(rig.authorize());
      QCOMPARE(rig.launched.size(), 1);
      // The authorization arrived in time, so this is the separate limit for the browser's return:
      // 600,000 ms, or ten minutes.
      rig.advanceMs(600'000);
      QVERIFY(pumpUntil([&signIn]() { return signIn->done; }));
      QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kSignInIncomplete));
      QVERIFY(rig.sent("browser_callback").is_null());
    }
  }

  void startsOnlyWhenIdle() {
    {
      SignInRig rig;
      rig.sync->setCapturing(true);
      // Cleared after the capture starts, so that commands sent for the capture itself are not
      // counted against the sign-in.
      rig.script->log.clear();
      wait(rig.sync->signInWithBrowser());
      QVERIFY(rig.script->log.empty());
      QVERIFY(!rig.sync->authenticating());
    }
    {
      SignInRig rig;
      auto first = start(rig.sync->signInWithBrowser());
      const std::size_t sent = rig.script->log.size();
      // A second request, even one with another intent, must leave the running attempt alone:
      // nothing is sent and the first still waits.
      wait(rig.sync->signInWithBrowser(true));
      QCOMPARE(rig.script->log.size(), sent);
      QVERIFY(!first->done);
    }
    {
      // The plain rig is used because this case needs an account that is already online, while
      // SignInRig starts signed out.
      Rig rig;
      rig.online();
      rig.script->log.clear();
      wait(rig.sync->signInWithBrowser());
      QVERIFY(rig.script->log.empty());
      const Value status = rig.sync->status();
      QCOMPARE(status.find("phase")->as_string(), std::string("online"));
    }
    {
      qunsetenv("QUADREL_ACCOUNT_WEBSITE_URL");
      SignInRig rig;
      wait(rig.sync->signInWithBrowser());
      // Restored before the checks, because a failing QVERIFY returns from the function at once
      // and would leave the variable unset for the tests that follow.
      qputenv("QUADREL_ACCOUNT_WEBSITE_URL", kWebsite.toUtf8());
      QVERIFY(rig.script->log.empty());
      // No engine call means the sign-out did not run either: the missing setting is noticed
      // before anything changes.
      QVERIFY(rig.engine.calls.empty());
      QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kSignInNotAvailable));
    }
  }

  void cancellingEndsQuietly() {
    {
      // A capture after the authorization: the library is told, no message.
      SignInRig rig;
      auto signIn = start(rig.sync->signInWithBrowser());
      rig.authorizationReady(rig.authorize());
      // The authorization has arrived, so the library holds an open attempt under id 7 and has to
      // be told that it is over.
      rig.sync->setCapturing(true);
      QVERIFY(pumpUntil([&signIn]() { return signIn->done; }));
      Value cancel = json(R"({"action":"browser_cancel","id":7})");
      cancel.set("transport", *rig.sent("browser_login").find("transport"));
      QCOMPARE(text(rig.sent("browser_cancel")), text(cancel));
      QCOMPARE(rig.phase(), std::string("signed_out"));
      QVERIFY(!rig.sync->message());
      QVERIFY(!rig.sync->authenticating());
    }
    {
      // Before the authorization nothing is cancelled at the library.
      SignInRig rig;
      auto signIn = start(rig.sync->signInWithBrowser());
      // At this point no id has been reported, so there is nothing the library could be asked to
      // cancel.
      wait(rig.sync->cancelAccountSignIn());
      QVERIFY(pumpUntil([&signIn]() { return signIn->done; }));
      QVERIFY(rig.sent("browser_cancel").is_null());
      QCOMPARE(rig.phase(), std::string("signed_out"));
      QVERIFY(!rig.sync->message());
    }
  }

  void keepsTheDeviceIdentityError() {
    SignInRig rig;
    auto signIn = start(rig.sync->signInWithBrowser());
    // The error arrives while the sign-in still waits for its authorization, and ends it. The
    // failure path signs out as well, so the checks below show that the error outlives that
    // sign-out.
    rig.script->queuePoll(R"({"status":{"phase":"signed_out","error":"device_identity_unavailable"},"requests":[]})");
    wait(rig.sync->poll());
    QVERIFY(pumpUntil([&signIn]() { return signIn->done; }));
    QCOMPARE(rig.phase(), std::string("signed_out"));
    QVERIFY(rig.sync->deviceIdentityUnavailable());
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kDeviceAccessUnavailable));
  }

  void resumeReopensTheSignInPage() {
    SignInRig rig;
    auto signIn = start(rig.sync->signInWithBrowser());
    rig.authorizationReady(rig.authorize());
    wait(rig.sync->resumeAccountSignIn());
    QCOMPARE(rig.launched.size(), 2);
    // The resume address keeps the website's origin and the state but drops client_id and
    // redirect_uri.
    QCOMPARE(rig.launched.back().toString(), kWebsite + QStringLiteral("/authorize/resume?state=S0"));
    // Ends the attempt, which would otherwise still be waiting for the browser when the rig is
    // destroyed.
    wait(rig.sync->cancelAccountSignIn());
    QVERIFY(pumpUntil([&signIn]() { return signIn->done; }));
  }

  // Only a selector that accepts keeps the sign-in alive. Of the three rows that sign out, just
  // the refusing one leaves a message; a missing selector and a running capture end it quietly.
  void aFinishedSignInAsksTheWorkspaceSelector_data() {
    QTest::addColumn<QString>("selector");
    QTest::addColumn<bool>("signedOut");
    QTest::addColumn<QString>("message");
    QTest::newRow("selected") << QStringLiteral("records") << false << QString();
    QTest::newRow("refused") << QStringLiteral("refuses") << true << DeviceSync::kWorkspaceFailed;
    QTest::newRow("no selector") << QString() << true << QString();
    QTest::newRow("while recording") << QStringLiteral("capturing") << true << QString();
  }
  void aFinishedSignInAsksTheWorkspaceSelector() {
    QFETCH(QString, selector);
    QFETCH(bool, signedOut);
    QFETCH(QString, message);
    SignInRig rig;
    auto calls = std::make_shared<SelectorCalls>();
    calls->refuse = selector == QLatin1String("refuses");
    // The "capturing" row installs a selector too, so its expected count of 0 shows that the
    // selector is passed over during a capture.
    if (!selector.isEmpty()) {
      rig.sync->setWorkspaceSelector([calls](zelvan::ui::DeviceSyncService* asking, Value selection) {
        return signInSelectRecorded(calls, asking, std::move(selection));
      });
    }
    // Gives the connection a transport without a browser sign-in, so the finished sign-in can be
    // delivered by a single poll.
    wait(rig.sync->ensureTransport());
    if (selector == QLatin1String("capturing")) rig.sync->setCapturing(true);
    rig.engine.calls.clear();
    const Value workspace = json(R"({"id":"W1","account_id":"A","service":"svc"})");
    rig.script->polls.push_back(signInAwaiting(workspace));
    wait(rig.sync->poll());
    // The selector may still be running when poll() returns, so the test waits for the selection
    // to end before it looks at the outcome.
    QVERIFY(pumpUntil([&rig]() { return !rig.sync->selectingWorkspace(); }));
    const bool asked = selector == QLatin1String("records") || selector == QLatin1String("refuses");
    QCOMPARE(calls->asked.size(), std::size_t(asked ? 1 : 0));
    if (asked) {
      QCOMPARE(calls->asked.front().first, static_cast<const zelvan::ui::DeviceSyncService*>(rig.sync.get()));
      QCOMPARE(calls->asked.front().second, text(workspace));
    }
    QCOMPARE(rig.phase(), signedOut ? std::string("signed_out") : std::string("awaiting_workspace"));
    // Signing out shows up as the one account_session/clear call; an accepted workspace needs no
    // engine call.
    QCOMPARE(rig.engine.routes(), signedOut ? strings({"account_session/clear"}) : strings({}));
    QCOMPARE(rig.sync->message().value_or(QString()), message);
  }

  void handsOverOnlyTheAwaitedWorkspace() {
    SignInRig rig;
    rig.sync->setWorkspaceSelector(&signInSelectNothing);
    wait(rig.sync->ensureTransport());
    Value workspace = json(R"({"id":"W1","account_id":"A"})");
    workspace.set("service", kService.toStdString());
    rig.script->polls.push_back(signInAwaiting(workspace));
    wait(rig.sync->poll());
    QCOMPARE(rig.phase(), std::string("awaiting_workspace"));

    Value other = workspace;
    other.set("id", "W2");
    // A refused hand-over must change nothing: the connection keeps its transport and stays open,
    // so the right workspace can still be detached below.
    QCOMPARE(failureOf(rig.sync->detachBrowserLogin(other)).message(), DeviceSync::kSignInChanged);
    QVERIFY(rig.sync->holdsTransport());
    QVERIFY(!rig.sync->closed());
    // A scripted transport is not the library's: adopting it is refused.
    QCOMPARE(failureOf(rig.sync->adoptBrowserLogin(rig.sync.get(), workspace)).message(), DeviceSync::kSignInChanged);

    std::unique_ptr<zelvan::ui::AccountWorkspaceLogin> login = wait(rig.sync->detachBrowserLogin(workspace));
    QVERIFY(rig.sync->closed());
    // The connection is closed but its transport is not, because the returned login has taken it
    // over.
    QVERIFY(rig.script->closed.empty());
    login->close();
    // The second close must do nothing, so the transport is closed a single time.
    login->close();
    QCOMPARE(rig.script->closed.size(), std::size_t(1));

    SignInRig target;
    target.script->log.clear();
    // This login has already been closed, so it is refused before any adoption is sent.
    QCOMPARE(failureOf(target.sync->adoptWorkspaceLogin(*login)).message(), DeviceSync::kSignInChanged);
    QVERIFY(target.sent("adopt_browser_login").is_null());
  }

  void opensAccountPages() {
    SignInRig rig;
    wait(rig.sync->manageAccount());
    wait(rig.sync->openAccountDeletion());
    wait(rig.sync->openSharingRules());
    QCOMPARE(rig.launched, (QList<QUrl>{QUrl(kWebsite + QStringLiteral("/account")),
                                        QUrl(kWebsite + QStringLiteral("/account/delete")),
                                        QUrl(kWebsite + QStringLiteral("/account/sharing-rules"))}));
    QVERIFY(!rig.sync->message());
    // A launcher that answers false leads to the message; with true, as above, the pages open
    // without one.
    rig.launchAnswer = false;
    wait(rig.sync->manageAccount());
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kAccountPageFailed));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(DeviceSyncSignInTest)
#include "device_sync_signin_test.moc"
