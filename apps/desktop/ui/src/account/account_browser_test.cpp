// The sign-in return listener with real loopback sockets and the program's
// fake clock: one sign-in per process, the authorize address checks, the
// strict request head, the exact answer, the connection limits and every
// way the sign-in ends.
#include "account/account_browser.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <optional>

#include "event_pump.h"
#include "qt_test.h"
#include "test_json.h"

using zelvan::ui::AccountBrowserException;
using zelvan::ui::AccountLinkSource;
using zelvan::ui::AuthSessionChannel;
using zelvan::ui::AuthSessionError;
using zelvan::ui::Latch;
using zelvan::ui::OneShot;
using zelvan::ui::SystemAccountBrowser;

namespace account_browser_fixture {

const QString kSlashes = QString(2, QLatin1Char('/'));

// The scheme has to be https: an authorize address with plain http is refused as
// "invalid_authorization", as the "plain http" row shows. The launchers here just record the
// address, so nothing is looked up under this name.
QString website() { return QStringLiteral("https:") + kSlashes + QStringLiteral("acct.test"); }

using desktop_testing::pumpUntil;

// Handles events for a bounded number of turns of at most 10 ms and checks no condition. It suits
// giving the browser, which runs on this same thread, a chance to react; a test that needs a
// certain state must use `pumpUntil`.
void pumpTurns(int turns) {
  for (int i = 0; i < turns; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
}

// How a result of the browser ended.
struct Outcome {
  // Stays false while the watched task is suspended, so a test can tell "still waiting" from
  // "ended". Once it is true, either `address` is set or `reason` is filled.
  bool done = false;
  std::optional<QUrl> address;
  QString reason;
};

// Takes the task and the outcome by value so that both live in this coroutine's frame after
// `watch` has returned. Only AccountBrowserException is turned into a reason; another exception
// skips the last line and leaves `done` false, which the tests see as a sign-in that did not end.
QCoro::Task<> settleAddress(QCoro::Task<QUrl> task, std::shared_ptr<Outcome> outcome) {
  try {
    outcome->address = co_await task;
  } catch (const AccountBrowserException& failure) {
    outcome->reason = failure.reason();
  }
  outcome->done = true;
}

// QCoro tasks start at once and run on the caller's stack until their first real wait. A refusal
// made without waiting is therefore already in the outcome on return, which is why tests may write
// `watch(...)->reason` directly. The dropped task does not stop the coroutine; it goes on when its
// awaited result arrives.
std::shared_ptr<Outcome> watch(QCoro::Task<QUrl> task) {
  auto outcome = std::make_shared<Outcome>();
  settleAddress(std::move(task), outcome);
  return outcome;
}

// Sets the flag after the task has completed; a task that throws leaves it as it was. Callers that
// reuse a flag must remember that it may already be true from an earlier call.
QCoro::Task<> settleVoid(QCoro::Task<> task, std::shared_ptr<bool> done) {
  co_await task;
  *done = true;
}

// `answer` is a copy taken when the launch happens, so changing the run's setting later affects
// later launches and not one already waiting. Without an answer it waits for the latch and then
// reports false, as if the page had not been opened.
QCoro::Task<bool> answerLaunch(std::optional<bool> answer, Latch held) {
  if (!answer) co_await held;
  co_return answer.value_or(false);
}

// A browser on the fake clock whose launcher records each address and
// answers `answer` (none: holds the answer until the test ends).
struct BrowserRun {
  // Declared before `browser`, which keeps a reference to it: members are destroyed in reverse
  // order, so this struct lets go of the browser before the clock.
  channel::FakeClock clock;
  QList<QUrl> launched;
  // The pointer itself is set for the whole run; the optional inside carries the meaning.
  // `*run.answer = false` makes launches fail, `run.answer->reset()` makes them hang, and the
  // initial true lets `open` reach the waiting state.
  std::shared_ptr<std::optional<bool>> answer = std::make_shared<std::optional<bool>>(true);
  Latch held;
  std::shared_ptr<SystemAccountBrowser> browser;
  QUrl returnAddress;
  std::shared_ptr<Outcome> callback;

  BrowserRun() {
    SystemAccountBrowser::Options options;
    // Captures `this` and reads `*answer` at each launch, so a test can change the launcher's
    // behaviour between `open` and `resume`. The run must stay where it was built, because the
    // browser keeps this function.
    options.launch = [this](QUrl address) {
      launched.push_back(address);
      return answerLaunch(*answer, held);
    };
    browser = SystemAccountBrowser::create(clock, std::move(options));
  }
  // Lets go of a held launch first and then closes. Closing matters beyond this object: one
  // browser per process may be under way, so a run left open would make the next `prepare` report
  // "busy".
  ~BrowserRun() {
    held.open();
    auto closed = std::make_shared<bool>(false);
    settleVoid(browser->close(), closed);
  }

  // Looks at the outcome without running the event loop, so it succeeds when the browser finishes
  // preparing without a wait. The address is kept because `authorize` needs it even after the
  // listener is gone.
  bool prepare() {
    std::shared_ptr<Outcome> ready = watch(browser->prepare());
    if (!ready->done || !ready->address) return false;
    returnAddress = *ready->address;
    return true;
  }

  // Needs `returnAddress`, so call it after `prepare`. The return address is percent-encoded, for
  // instance ":" to "%3A" and "/" to "%2F", to travel as one query value; `state` goes in as given
  // and must hold no characters with a meaning in a query.
  QUrl authorize(const QString& state = QStringLiteral("S0")) const {
    return QUrl(website() + QStringLiteral("/authorize?client_id=desk&state=") + state +
                QStringLiteral("&redirect_uri=") +
                QString::fromLatin1(QUrl::toPercentEncoding(returnAddress.toString(QUrl::FullyEncoded))));
  }

  // True means the sign-in is waiting for its callback. One that has already ended counts as a
  // failure, so tests that expect an immediate refusal call `browser->open` themselves.
  bool open() {
    if (!prepare()) return false;
    callback = watch(browser->open(authorize()));
    return !callback->done;
  }

  // Reads the port at the moment of the call. Once the sign-in has ended the port is 0, so a test
  // that compares the host afterwards has to save it beforehand.
  QByteArray host() const { return "127.0.0.1:" + QByteArray::number(browser->port()); }

  // Builds a head that passes every check with the default target: GET, one space on each side of
  // the target, HTTP/1.1, the listener's own host and port, and a closing blank line.
  QByteArray request(const QByteArray& target = "/auth/callback?state=S0&code=abc") const {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nUser-Agent: test\r\n\r\n";
  }

  // Sends the pieces one delivery at a time and reads the answer to its end.
  QByteArray exchange(const QList<QByteArray>& pieces) const {
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), browser->port());
    // The system completes the connection from the listen queue, so this blocking wait can return
    // before the browser has accepted anything. The text returned on failure keeps that case apart
    // from an empty answer, which stands for a connection closed without a reply.
    if (!client.waitForConnected(5000)) return "no connection";
    for (const QByteArray& piece : pieces) {
      client.write(piece);
      client.flush();
      // Client and browser share one thread. Without these turns the pieces would pile up in the
      // socket and reach the browser as one read, and a split head would not be tested.
      pumpTurns(3);
    }
    QByteArray answer;
    // The browser closes after its answer, so the end of the connection marks the end of the
    // answer. If it does not come in time, what has been read so far is returned and the caller's
    // comparison fails.
    pumpUntil([&client, &answer]() {
      answer += client.readAll();
      return client.state() == QAbstractSocket::UnconnectedState;
    });
    return answer + client.readAll();
  }
  QByteArray exchange(const QByteArray& bytes) const { return exchange(QList<QByteArray>{bytes}); }
};

// Compared byte for byte, so header order and spelling count as well. Refused and accepted
// requests get the same body and differ in the status alone. The 63 is the length of the sentence
// below; changing `kBody` means changing both here.
QByteArray expectedAnswer(const QByteArray& status) {
  return "HTTP/1.1 " + status +
         "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
         "Pragma: no-cache\r\nReferrer-Policy: no-referrer\r\n"
         "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\nContent-Length: 63\r\n\r\n"
         "Return to quadrel to finish signing in. You can close this tab.";
}

// App links that the test delivers by hand.
class HandLinks final : public AccountLinkSource {
 public:
  // Counts itself in on construction and out on destruction, so `listening` shows whether the
  // browser still holds its subscription. It refers back to the source, which therefore has to
  // outlive it.
  class Held final : public Subscription {
   public:
    explicit Held(HandLinks& links) : links_(links) { links_.listening += 1; }
    ~Held() override { links_.listening -= 1; }

   private:
    HandLinks& links_;
  };
  // A later call replaces the callbacks of an earlier one, which is enough for one sign-in per
  // source.
  std::unique_ptr<Subscription> listen(std::function<void(QString)> link, std::function<void()> ended) override {
    link_ = std::move(link);
    ended_ = std::move(ended);
    return std::make_unique<Held>(*this);
  }
  // Delivered only while someone listens, as the source does.
  void deliver(const QString& link) const {
    // Runs the callback on the caller's stack, so a test can check the result right after
    // `deliver`.
    if (listening > 0) link_(link);
  }
  void end() const {
    if (listening > 0) ended_();
  }
  int listening = 0;

 private:
  // Kept in the source and not in the subscription: a matching link makes the browser drop its
  // subscription while this function is still running, and the function must survive that.
  std::function<void(QString)> link_;
  std::function<void()> ended_;
};

// The platform's authentication session: every "open" waits for the
// answer the test gives; "close" answers at once.
class HandSession final : public AuthSessionChannel {
 public:
  // One recorded request. The test completes or fails `answer` to play the platform's part; for
  // "close" nobody waits on it.
  struct Call {
    QString method;
    core::json::Value arguments;
    OneShot<std::optional<QString>> answer;
  };
  QCoro::Task<std::optional<QString>> invoke(QString method, core::json::Value arguments) override {
    // The coroutine waits on its own copy and not on the element in `calls`. The vector may grow
    // while an "open" is pending, for instance through a resume, and a reference into it would
    // then dangle.
    OneShot<std::optional<QString>> answer;
    calls.push_back(Call{method, std::move(arguments), answer});
    if (method == QLatin1String("close")) co_return std::nullopt;
    co_return co_await answer;
  }
  // The arguments the session was asked: {"id"} to close it, with "url" to
  // open that address.
  static QString sessionArguments(const core::json::Value& id, const std::optional<QUrl>& url) {
    // Expected and recorded arguments are compared as JSON text. The address is written fully
    // encoded, so a percent-encoded `redirect_uri` has to reach the session unchanged.
    core::json::Value arguments = core::json::Value::object();
    arguments.set("id", id);
    if (url) arguments.set("url", url->toString(QUrl::FullyEncoded).toStdString());
    return desktop_testing::text(arguments);
  }
  QString asked(std::size_t call) const { return desktop_testing::text(calls.at(call).arguments); }
  // Expects the call to carry an "id", as both methods do. The reference points into `calls` and
  // does not outlast the vector's next growth; copy the value to keep it.
  const core::json::Value& idOf(std::size_t call) const { return *calls.at(call).arguments.find("id"); }
  std::vector<Call> calls;
};

// A browser in one of the other return modes: app links or the platform's
// session.
struct ModeRun {
  channel::FakeClock clock;
  // `links` and `session` are handed to the browser as plain pointers, so they are declared ahead
  // of it and destroyed after it.
  HandLinks links;
  HandSession session;
  QList<QUrl> launched;
  std::shared_ptr<SystemAccountBrowser> browser;
  std::shared_ptr<Outcome> callback;

  // Leaving out the link source gives a mobile sign-in with no way back. The launcher is set even
  // when a session is used, so that a test can check that it is passed over.
  ModeRun(bool mobile, bool withLinks, bool withSession) {
    SystemAccountBrowser::Options options;
    options.mobile = mobile;
    if (withLinks) options.links = &links;
    if (withSession) options.authSession = &session;
    options.launch = [this](QUrl address) {
      launched.push_back(address);
      return answerLaunch(true, Latch());
    };
    browser = SystemAccountBrowser::create(clock, std::move(options));
  }
  // Closes before answering the open sessions; in the other order an answer could still count as
  // the callback.
  ~ModeRun() {
    auto closed = std::make_shared<bool>(false);
    settleVoid(browser->close(), closed);
    // Sessions still open hear of their end now, and their answers are
    // dropped.
    const std::vector<HandSession::Call> calls = session.calls;
    // Walks over a copy, because completing an answer resumes a waiting coroutine, and anything
    // that then calls `invoke` would change `session.calls` under the loop.
    for (const HandSession::Call& call : calls) {
      OneShot<std::optional<QString>> answer = call.answer;
      answer.complete(std::nullopt);
    }
  }
  QString returnAddress() const { return mobile() ? QString::fromLatin1(SystemAccountBrowser::kAppLink) : loopback; }
  // Derived from what `prepare` returned and not from the constructor's argument. Before `open`
  // has stored a loopback address, this is true for a desktop run too.
  bool mobile() const { return loopback.isEmpty(); }
  QUrl authorize() const {
    return QUrl(website() + QStringLiteral("/authorize?state=S0&redirect_uri=") +
                QString::fromLatin1(QUrl::toPercentEncoding(returnAddress())));
  }
  // Prepares and opens; false when either did not go as a sign-in should.
  bool open() {
    std::shared_ptr<Outcome> ready = watch(browser->prepare());
    if (!ready->done || !ready->address) return false;
    // Has to happen before `authorize`, which puts this address into `redirect_uri`. An app link
    // has another scheme and leaves `loopback` empty, which selects `kAppLink`.
    if (ready->address->scheme() == QLatin1String("http")) loopback = ready->address->toString();
    callback = watch(browser->open(authorize()));
    return !callback->done;
  }
  QString loopback;
};

}  // namespace account_browser_fixture

using namespace account_browser_fixture;

// Sockets are real but time is not: timers fire when a test calls `advance`, so limits of minutes
// are checked without waiting. The browser under way is a process-wide static, so each test has to
// leave none behind; the destructors of the two run types see to that.
class AccountBrowserTest : public QObject {
  Q_OBJECT

 private slots:
  void refusesTimeoutsOutOfRange_data() {
    QTest::addColumn<int>("lifetimeMs");
    QTest::addColumn<int>("requestMs");
    // Each row breaks one limit and keeps the other value valid. The upper rows are one
    // millisecond over: 600001 against 600000, and 3001 against 3000.
    QTest::newRow("no lifetime") << 0 << 3000;
    QTest::newRow("lifetime above ten minutes") << 600'001 << 3000;
    QTest::newRow("no request time") << 600'000 << 0;
    QTest::newRow("request time above three seconds") << 600'000 << 3001;
  }
  void refusesTimeoutsOutOfRange() {
    QFETCH(int, lifetimeMs);
    QFETCH(int, requestMs);
    channel::FakeClock clock;
    SystemAccountBrowser::Options options;
    options.lifetime = std::chrono::milliseconds(lifetimeMs);
    options.requestTimeout = std::chrono::milliseconds(requestMs);
    try {
      SystemAccountBrowser::create(clock, options);
      QFAIL("accepted");
    } catch (const std::invalid_argument& refused) {
      QCOMPARE(QString::fromUtf8(refused.what()), QStringLiteral("Invalid sign-in timeout"));
    }
  }

  void preparesOneSignInAtATime() {
    BrowserRun first;
    // Creating a second browser is allowed at any time; the single place is taken by `prepare`.
    BrowserRun second;
    // Opening before the return address is ready is refused and ends nothing.
    std::shared_ptr<Outcome> early = watch(first.browser->open(QUrl(website())));
    QCOMPARE(early->reason, QStringLiteral("busy"));
    QVERIFY(first.prepare());
    QCOMPARE(first.returnAddress.scheme(), QStringLiteral("http"));
    QCOMPARE(first.returnAddress.host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(first.returnAddress.path(), QStringLiteral("/auth/callback"));
    QVERIFY(!first.returnAddress.hasQuery());
    // The port is chosen when the listener is bound, so the address can be compared with the
    // listener but not with a fixed number.
    QCOMPARE(first.returnAddress.port(), int(first.browser->port()));
    QVERIFY(first.browser->port() != 0);

    std::shared_ptr<Outcome> other = watch(second.browser->prepare());
    QCOMPARE(other->reason, QStringLiteral("busy"));
    std::shared_ptr<Outcome> again = watch(first.browser->prepare());
    QCOMPARE(again->reason, QStringLiteral("busy"));
    // Neither refusal took the place away from the first browser or ended it.
    QCOMPARE(SystemAccountBrowser::active(), first.browser.get());

    first.callback = watch(first.browser->open(first.authorize()));
    QVERIFY(!first.callback->done);
    std::shared_ptr<Outcome> reopened = watch(first.browser->open(first.authorize()));
    QCOMPARE(reopened->reason, QStringLiteral("busy"));
    QVERIFY(!first.callback->done);
    QCOMPARE(first.exchange(first.request()), expectedAnswer("200 OK"));
    QVERIFY(first.callback->address.has_value());
    // The place is free as soon as the callback has arrived, although `first` still exists. That
    // is why `third` can prepare further down.
    QCOMPARE(SystemAccountBrowser::active(), nullptr);

    // A closed browser is never used again; a new one may start.
    QCOMPARE(watch(first.browser->prepare())->reason, QStringLiteral("busy"));
    BrowserRun third;
    QVERIFY(third.prepare());
  }

  void refusesInvalidAuthorizeAddresses_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("two states") << QStringLiteral("two states");
    QTest::newRow("empty state") << QStringLiteral("empty state");
    QTest::newRow("state of 1025 characters") << QStringLiteral("long state");
    QTest::newRow("other redirect") << QStringLiteral("other redirect");
    QTest::newRow("two redirects") << QStringLiteral("two redirects");
    QTest::newRow("fragment") << QStringLiteral("fragment");
    QTest::newRow("user information") << QStringLiteral("user");
    QTest::newRow("plain http") << QStringLiteral("http");
  }
  void refusesInvalidAuthorizeAddresses() {
    QFETCH(QString, change);
    BrowserRun run;
    QVERIFY(run.prepare());
    QUrl address = run.authorize();
    QUrlQuery query(address);
    // Every branch changes one property of an otherwise valid address, so a refusal can be traced
    // to that property. Here the query ends up with both S0 and S1.
    if (change == QLatin1String("two states")) query.addQueryItem(QStringLiteral("state"), QStringLiteral("S1"));
    if (change == QLatin1String("two redirects")) {
      query.addQueryItem(QStringLiteral("redirect_uri"), run.returnAddress.toString());
    }
    if (change == QLatin1String("empty state") || change == QLatin1String("long state")) {
      query.removeAllQueryItems(QStringLiteral("state"));
      // 1025 is one character over `kStateLimit`. The empty case keeps the parameter and removes
      // its value, which differs from having no state at all.
      query.addQueryItem(QStringLiteral("state"), change == QLatin1String("empty state") ? QString() : QString(1025, 'a'));
    }
    if (change == QLatin1String("other redirect")) {
      query.removeAllQueryItems(QStringLiteral("redirect_uri"));
      // Host and path are those of the real return address; the port alone differs, so the match
      // has to include it.
      query.addQueryItem(QStringLiteral("redirect_uri"), QStringLiteral("http:") + kSlashes + QStringLiteral("127.0.0.1:1/auth/callback"));
    }
    address.setQuery(query);
    if (change == QLatin1String("fragment")) address.setFragment(QStringLiteral("x"));
    if (change == QLatin1String("user")) address.setUserInfo(QStringLiteral("someone"));
    if (change == QLatin1String("http")) address.setScheme(QStringLiteral("http"));

    std::shared_ptr<Outcome> callback = watch(run.browser->open(address));
    QCOMPARE(callback->reason, QStringLiteral("invalid_authorization"));
    // An invalid address is refused before anything is opened, and it ends the sign-in: listener
    // and place are released. A "busy" refusal, by contrast, changes nothing.
    QVERIFY(run.launched.isEmpty());
    QCOMPARE(run.browser->port(), quint16(0));
    QCOMPARE(SystemAccountBrowser::active(), nullptr);
  }

  void completesWithTheMatchingCallback_data() {
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("code") << QByteArray("/auth/callback?state=S0&code=abc");
    // A refusal by the website is a valid return as well. It gets the 200 answer and its address
    // is handed on with the error in it; the row also puts `state` last, since the order of
    // parameters is free.
    QTest::newRow("error") << QByteArray("/auth/callback?error=access_denied&state=S0");
  }
  void completesWithTheMatchingCallback() {
    QFETCH(QByteArray, target);
    BrowserRun run;
    QVERIFY(run.open());
    // Taken now because the port reads 0 once the exchange has completed the sign-in.
    const QByteArray host = run.host();
    QCOMPARE(run.launched, QList<QUrl>{run.authorize()});
    QCOMPARE(run.exchange(run.request(target)), expectedAnswer("200 OK"));
    QVERIFY(run.callback->done);
    QCOMPARE(run.callback->address->toString(QUrl::FullyEncoded),
             QStringLiteral("http:") + kSlashes + QString::fromLatin1(host) + QString::fromLatin1(target));
    // The listener is gone with the sign-in.
    QCOMPARE(run.browser->port(), quint16(0));
  }

  void answersBadRequestsAndKeepsWaiting_data() {
    QTest::addColumn<QByteArray>("head");
    // Rows are built before a listener exists, so "@" stands for its host and port and "%PORT%"
    // for the port alone. The test fills in both.
    const QByteArray host = "Host: @\r\n";
    QTest::newRow("wrong state") << QByteArray("GET /auth/callback?state=WRONG&code=abc HTTP/1.1\r\n" + host + "\r\n");
    QTest::newRow("code and error") << QByteArray("GET /auth/callback?state=S0&code=abc&error=x HTTP/1.1\r\n" + host + "\r\n");
    QTest::newRow("empty code") << QByteArray("GET /auth/callback?state=S0&code= HTTP/1.1\r\n" + host + "\r\n");
    QTest::newRow("two codes") << QByteArray("GET /auth/callback?state=S0&code=a&code=b HTTP/1.1\r\n" + host + "\r\n");
    QTest::newRow("fragment") << QByteArray("GET /auth/callback?state=S0&code=abc#top HTTP/1.1\r\n" + host + "\r\n");
    QTest::newRow("bytes after the head") << QByteArray("GET /auth/callback?state=S0&code=abc HTTP/1.1\r\n" + host + "\r\nx");
    QTest::newRow("transfer-encoding")
        << QByteArray("GET /auth/callback?state=S0&code=abc HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n");
    QTest::newRow("content-length 5")
        << QByteArray("GET /auth/callback?state=S0&code=abc HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\n");
    QTest::newRow("continued header line")
        << QByteArray("GET /auth/callback?state=S0&code=abc HTTP/1.1\r\n" + host + "Accept: a\r\n b\r\n\r\n");
    // Header names are compared without regard to case, so "Accept" and "accept" are one name
    // given twice.
    QTest::newRow("one name twice") << QByteArray("GET /auth/callback?state=S0&code=abc HTTP/1.1\r\n" + host +
                                                  "Accept: a\r\naccept: b\r\n\r\n");
    // The port is right and the name would lead to the same machine, yet the host has to be the
    // literal one from the return address.
    QTest::newRow("localhost") << QByteArray("GET /auth/callback?state=S0&code=abc HTTP/1.1\r\nHost: localhost:%PORT%\r\n\r\n");
    QTest::newRow("no host") << QByteArray("GET /auth/callback?state=S0&code=abc HTTP/1.1\r\n\r\n");
    QTest::newRow("post") << QByteArray("POST /auth/callback?state=S0&code=abc HTTP/1.1\r\n" + host + "\r\n");
    QTest::newRow("http 1.0") << QByteArray("GET /auth/callback?state=S0&code=abc HTTP/1.0\r\n" + host + "\r\n");
    QTest::newRow("double space") << QByteArray("GET  /auth/callback?state=S0&code=abc HTTP/1.1\r\n" + host + "\r\n");
    QTest::newRow("other target") << QByteArray("GET /auth/callbackx?state=S0&code=abc HTTP/1.1\r\n" + host + "\r\n");
    QTest::newRow("no query") << QByteArray("GET /auth/callback HTTP/1.1\r\n" + host + "\r\n");
    QTest::newRow("bare line feed") << QByteArray("GET /auth/callback?state=S0&code=abc HTTP/1.1\n" + host + "\r\n");
    // The line begins with the colon, which leaves an empty header name.
    QTest::newRow("colon first") << QByteArray("GET /auth/callback?state=S0&code=abc HTTP/1.1\r\n" + host + ": x\r\n\r\n");
    QTest::newRow("name with a space") << QByteArray("GET /auth/callback?state=S0&code=abc HTTP/1.1\r\n" + host +
                                                     "Bad Name: x\r\n\r\n");
    QTest::newRow("byte above 127") << QByteArray("GET /auth/callback?state=S0&code=abc HTTP/1.1\r\n" + host +
                                                  "X-Name: \xc3\xa9\r\n\r\n");
  }
  void answersBadRequestsAndKeepsWaiting() {
    QFETCH(QByteArray, head);
    BrowserRun run;
    QVERIFY(run.open());
    head.replace("@", run.host());
    head.replace("%PORT%", QByteArray::number(run.browser->port()));
    QCOMPARE(run.exchange(head), expectedAnswer("400 Bad Request"));
    // A refused request costs its own connection and not the sign-in, so a stray local request
    // cannot end it.
    QVERIFY(!run.callback->done);
    // A content length of "0" is allowed, and a good request still ends it.
    const QByteArray good = "GET /auth/callback?state=S0&code=abc HTTP/1.1\r\nhost:  " + run.host() +
                            " \r\nContent-Length: 0\r\n\r\n";
    QCOMPARE(run.exchange(good), expectedAnswer("200 OK"));
    QVERIFY(run.callback->address.has_value());
  }

  void parsesAHeadSplitAcrossDeliveries() {
    BrowserRun run;
    QVERIFY(run.open());
    const QByteArray whole = run.request();
    // For a head of n bytes the pieces hold 10, n - 13, 1 and 2 bytes. The head ends in CR LF CR
    // LF, so the second piece stops after the first CR, the third is the LF and the last is the
    // final CR LF. The end must be found across deliveries.
    const QList<QByteArray> pieces{whole.left(10), whole.mid(10, whole.size() - 13), whole.right(3).left(1),
                                   whole.right(2)};
    QCOMPARE(run.exchange(pieces), expectedAnswer("200 OK"));
    QVERIFY(run.callback->address.has_value());
  }

  void boundsConnections() {
    BrowserRun run;
    QVERIFY(run.open());
    // A head over 16384 bytes is dropped without an answer.
    QCOMPARE(run.exchange(QByteArray(16385, 'a')), QByteArray());
    // Four silent clients are held; the fifth is closed at once.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 4; ++i) {
      silent.push_back(std::make_unique<QTcpSocket>());
      silent.back()->connectToHost(QStringLiteral("127.0.0.1"), run.browser->port());
      QVERIFY(silent.back()->waitForConnected(5000));
    }
    // A connected client shows the system's side alone; the browser counts a connection after its
    // event loop has accepted it.
    QVERIFY(pumpUntil([&run]() { return run.browser->openConnections() == 4; }));
    // The request is a good one, so the empty answer and the pending callback show that a
    // connection over the limit is closed without being read.
    QCOMPARE(run.exchange(run.request()), QByteArray());
    QVERIFY(!run.callback->done);
    // After three seconds without a head they are dropped unanswered.
    run.clock.advance(std::chrono::seconds(3));
    // The timers run inside `advance`, so the browser's count drops at once. The clients below
    // learn of it through real sockets and need the event loop.
    QCOMPARE(run.browser->openConnections(), std::size_t(0));
    for (auto& client : silent) {
      QVERIFY(pumpUntil([&client]() { return client->state() == QAbstractSocket::UnconnectedState; }));
      QCOMPARE(client->readAll(), QByteArray());
    }
    QVERIFY(!run.callback->done);
    // Six connections so far; the 32nd is still served.
    for (int i = 7; i < 32; ++i) QCOMPARE(run.exchange(run.request("/auth/callback?state=X&code=1")), expectedAnswer("400 Bad Request"));
    // The count covers every accepted connection, dropped ones too: 1 oversized, 4 silent and 1
    // turned away make 6, the 25 rounds of the loop make 31, and this one is number 32.
    QCOMPARE(run.exchange(run.request()), expectedAnswer("200 OK"));
    QVERIFY(run.callback->address.has_value());
  }

  void endsAfterThirtyTwoConnections() {
    BrowserRun run;
    QVERIFY(run.open());
    for (int i = 0; i < 32; ++i) QCOMPARE(run.exchange(run.request("/auth/callback?state=X&code=1")), expectedAnswer("400 Bad Request"));
    QVERIFY(!run.callback->done);
    // The 33rd connection ends the sign-in even though its request would have matched. The 32nd
    // did not, as the check above shows.
    QCOMPARE(run.exchange(run.request()), QByteArray());
    QCOMPARE(run.callback->reason, QStringLiteral("request_limit"));
  }

  void endsOnTimeLimitsAndLaunchFailures() {
    {
      BrowserRun run;
      QVERIFY(run.prepare());
      run.clock.advance(std::chrono::seconds(600));
      QCOMPARE(run.browser->port(), quint16(0));
      // The sign-in expired with nobody waiting for a callback, so no one was told "expired". A
      // later `open` finds a browser past its use and reports "busy".
      QCOMPARE(watch(run.browser->open(run.authorize()))->reason, QStringLiteral("busy"));
    }
    {
      BrowserRun run;
      QVERIFY(run.open());
      run.clock.advance(std::chrono::seconds(599));
      QVERIFY(!run.callback->done);
      run.clock.advance(std::chrono::seconds(1));
      QCOMPARE(run.callback->reason, QStringLiteral("expired"));
    }
    {
      BrowserRun run;
      *run.answer = false;
      QVERIFY(run.prepare());
      // The launcher answers false without a wait, so `open` has already ended on return.
      std::shared_ptr<Outcome> callback = watch(run.browser->open(run.authorize()));
      QCOMPARE(callback->reason, QStringLiteral("launch_failed"));
    }
    {
      BrowserRun run;
      run.answer->reset();
      QVERIFY(run.open());
      // One millisecond short of `kLaunchTimeout`; the next step reaches 10000 exactly. A launcher
      // that hangs is reported like one that fails.
      run.clock.advance(std::chrono::milliseconds(9999));
      QVERIFY(!run.callback->done);
      run.clock.advance(std::chrono::milliseconds(1));
      QCOMPARE(run.callback->reason, QStringLiteral("launch_failed"));
    }
  }

  void resumesAndCloses() {
    BrowserRun run;
    auto resumed = std::make_shared<bool>(false);
    // Resuming before there is a page to show completes at once and opens nothing, which the count
    // of two launches below confirms.
    settleVoid(run.browser->resume(), resumed);
    QVERIFY(*resumed);
    QVERIFY(run.open());
    // Cleared after `open`, so the first launch got its true and the one made by the next `resume`
    // hangs.
    run.answer->reset();
    settleVoid(run.browser->resume(), resumed);
    // A second resume while the first still waits does nothing.
    auto second = std::make_shared<bool>(false);
    settleVoid(run.browser->resume(), second);
    QVERIFY(*second);
    QCOMPARE(run.launched.size(), 2);
    // The resume address adds "/resume" to the authorize path and keeps only the state;
    // `client_id` and `redirect_uri` are gone.
    QCOMPARE(run.launched.back().toString(),
             website() + QStringLiteral("/authorize/resume?state=S0"));
    QVERIFY(!run.callback->done);

    auto closed = std::make_shared<bool>(false);
    settleVoid(run.browser->close(), closed);
    // Closing completes although a launch is still held; it does not wait for the launcher.
    QVERIFY(*closed);
    QCOMPARE(run.callback->reason, QStringLiteral("cancelled"));
    QCOMPARE(AccountBrowserException(run.callback->reason).what(), std::string("Sign-in was cancelled."));
    auto again = std::make_shared<bool>(false);
    settleVoid(run.browser->close(), again);
    QVERIFY(*again);
    auto after = std::make_shared<bool>(false);
    settleVoid(run.browser->resume(), after);
    QVERIFY(*after);
    QCOMPARE(run.launched.size(), 2);
  }

  void appLinksReturnAMobileSignIn() {
    ModeRun run(true, true, false);
    QVERIFY(run.open());
    QCOMPARE(run.browser->port(), quint16(0));
    QCOMPARE(run.links.listening, 1);
    QCOMPARE(run.launched, QList<QUrl>{run.authorize()});
    const QString back = QString::fromLatin1(SystemAccountBrowser::kAppLink);
    // Links that are not this sign-in's return are passed over.
    for (const QString& other : {back + QStringLiteral("?state=S1&code=abc"),
                                 back + QStringLiteral("?state=S0&code=abc&error=denied"),
                                 back + QStringLiteral("?state=S0&code="),
                                 QStringLiteral("quadrel:") + kSlashes + QStringLiteral("auth/other?state=S0&code=abc"),
                                 QStringLiteral("not a link")}) {
      run.links.deliver(other);
      QVERIFY2(!run.callback->done, qPrintable(other));
    }
    // The resume link shows the page again and leaves the sign-in waiting, so the launch count
    // rises from 1 to 2.
    run.links.deliver(QString::fromLatin1(SystemAccountBrowser::kResumeLink));
    QCOMPARE(run.launched.size(), 2);
    QCOMPARE(run.launched.back().toString(), website() + QStringLiteral("/authorize/resume?state=S0"));
    run.links.deliver(back + QStringLiteral("?state=S0&error=access_denied"));
    QVERIFY(run.callback->done);
    QCOMPARE(run.callback->address, std::optional<QUrl>(QUrl(back + QStringLiteral("?state=S0&error=access_denied"))));
    QCOMPARE(run.links.listening, 0);
    QVERIFY(!SystemAccountBrowser::active());
  }

  void appLinksThatCannotArriveEndTheSignIn() {
    {
      ModeRun run(true, false, false);
      // Without a link source the refusal comes from `prepare`, before a page could be opened that
      // has no way back.
      QCOMPARE(watch(run.browser->prepare())->reason, QStringLiteral("callback_unavailable"));
      QVERIFY(!SystemAccountBrowser::active());
    }
    {
      ModeRun run(true, true, false);
      QVERIFY(run.open());
      run.links.end();
      QCOMPARE(run.callback->reason, QStringLiteral("callback_unavailable"));
      QCOMPARE(run.links.listening, 0);
    }
  }

  void thePlatformSessionAnswersTheCallback_data() {
    QTest::addColumn<bool>("mobile");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("reason");
    // An answer starting with "?" is appended to the return address, whose port is unknown while
    // the rows are built. "(none)" and "(exception)" are markers that the test turns into an
    // absent answer and a general exception.
    const QString code = QStringLiteral("?state=S0&code=abc");
    QTest::newRow("loopback callback") << false << code << QString() << QString();
    QTest::newRow("app link callback") << true << code << QString() << QString();
    QTest::newRow("no answer") << false << QStringLiteral("(none)") << QString() << QStringLiteral("callback_unavailable");
    QTest::newRow("not an address") << false << QStringLiteral("not an address") << QString()
                                    << QStringLiteral("callback_unavailable");
    // A stray link or request is passed over, but a session answers once. A wrong answer leaves
    // nothing to wait for and ends the sign-in.
    QTest::newRow("another state") << true << QStringLiteral("?state=S1&code=abc") << QString()
                                   << QStringLiteral("callback_unavailable");
    // The code "cancelled" keeps its meaning; other codes and other exceptions become
    // "launch_failed".
    QTest::newRow("cancelled by the user") << false << QString() << QStringLiteral("cancelled")
                                           << QStringLiteral("cancelled");
    QTest::newRow("platform failure") << false << QString() << QStringLiteral("unavailable")
                                      << QStringLiteral("launch_failed");
    QTest::newRow("other failure") << true << QString() << QStringLiteral("(exception)")
                                   << QStringLiteral("launch_failed");
  }
  void thePlatformSessionAnswersTheCallback() {
    QFETCH(bool, mobile);
    QFETCH(QString, answer);
    QFETCH(QString, error);
    QFETCH(QString, reason);
    ModeRun run(mobile, true, true);
    QVERIFY(run.open());
    QVERIFY(run.launched.isEmpty());
    QCOMPARE(run.session.calls.size(), std::size_t(1));
    const core::json::Value id = run.session.idOf(0);
    QCOMPARE(run.session.asked(0), HandSession::sessionArguments(id, run.authorize()));
    // Copied out of the vector: the answer ends the sign-in, which records a "close" call and may
    // move the elements.
    OneShot<std::optional<QString>> reply = run.session.calls.front().answer;
    if (error == QLatin1String("(exception)")) {
      reply.fail(std::runtime_error("channel gone"));
    } else if (!error.isEmpty()) {
      reply.fail(AuthSessionError(error));
    } else if (answer == QLatin1String("(none)")) {
      reply.complete(std::nullopt);
    } else if (answer.startsWith(QLatin1Char('?'))) {
      reply.complete(run.returnAddress() + answer);
    } else {
      reply.complete(answer);
    }
    QVERIFY(run.callback->done);
    QCOMPARE(run.callback->reason, reason);
    if (reason.isEmpty()) QCOMPARE(run.callback->address, std::optional<QUrl>(QUrl(run.returnAddress() + answer)));
    // Every end closes the session that was asked.
    QCOMPARE(run.session.calls.back().method, QStringLiteral("close"));
    QCOMPARE(run.session.asked(run.session.calls.size() - 1), HandSession::sessionArguments(id, std::nullopt));
  }

  void onlyTheLatestPlatformSessionCounts() {
    ModeRun run(false, false, true);
    QVERIFY(run.open());
    OneShot<std::optional<QString>> first = run.session.calls.front().answer;
    auto resumed = std::make_shared<bool>(false);
    settleVoid(run.browser->resume(), resumed);
    QVERIFY(*resumed);
    // The resume opened a second session without closing the first, so the first one's answer can
    // still arrive and has to be told apart by its id.
    QCOMPARE(run.session.calls.size(), std::size_t(2));
    const QUrl resume(website() + QStringLiteral("/authorize/resume?state=S0"));
    QVERIFY(run.session.idOf(1) != run.session.idOf(0));
    QCOMPARE(run.session.asked(1), HandSession::sessionArguments(run.session.idOf(1), resume));
    // The first session's answer comes too late.
    first.complete(run.returnAddress() + QStringLiteral("?state=S0&code=old"));
    QVERIFY(!run.callback->done);
    // The resume link as the session's answer opens the page once more.
    OneShot<std::optional<QString>> second = run.session.calls[1].answer;
    second.complete(QString::fromLatin1(SystemAccountBrowser::kResumeLink));
    QCOMPARE(run.session.calls.size(), std::size_t(3));
    OneShot<std::optional<QString>> third = run.session.calls[2].answer;
    third.complete(run.returnAddress() + QStringLiteral("?state=S0&code=new"));
    QCOMPARE(run.callback->address, std::optional<QUrl>(QUrl(run.returnAddress() + QStringLiteral("?state=S0&code=new"))));
    // Three times "open" and one "close". The close names the third session, the one that counted
    // at the end.
    QCOMPARE(run.session.calls.size(), std::size_t(4));
    QCOMPARE(run.session.calls.back().method, QStringLiteral("close"));
    QCOMPARE(run.session.asked(3), HandSession::sessionArguments(run.session.idOf(2), std::nullopt));
  }
};

// Runs without a graphical application; sockets and the event loop need no more. The generated
// include has to follow the class, since a Q_OBJECT class defined in a source file gets its
// meta-object code that way.
ZELVAN_QT_TEST_GUILESS_MAIN(AccountBrowserTest)
#include "account_browser_test.moc"
