/*
 * Runs one browser sign-in, from preparing a return address to receiving the answer on it.
 * prepare() sets up the way back, a loopback HTTP listener or app links; open() checks the
 * authorization address, launches it and waits. An answer has to pass matches() before complete()
 * hands it to that waiter. Success, failure, expiry and close() all lead to end(), which leaves
 * the phase Closed, so an instance serves a single sign-in. Coroutines that touch the instance
 * after a wait first check a weak reference, because a resumed waiter may have dropped it.
 */
#include "account/account_browser.h"

#include <QDesktopServices>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <algorithm>
#include <utility>

#include "engine/waits.h"

namespace zelvan::ui {

namespace {

// parseHead() spells out the same path with its question mark, so the two must change together.
const QString kCallbackPath = QStringLiteral("/auth/callback");

// The values of one query parameter, decoded.
QStringList browserQueryValues(const QUrl& address, const QString& name) {
  // Returns every occurrence, so that callers can refuse a parameter given twice.
  return QUrlQuery(address).allQueryItemValues(name, QUrl::FullyDecoded);
}

QString browserAddressText(const QUrl& address) { return address.toString(QUrl::FullyEncoded); }

// Both outcomes send the same body and differ only in the status line. The length is counted in
// bytes from that body.
QByteArray browserAnswer(bool accepted) {
  const QByteArray body(SystemAccountBrowser::kBody);
  QByteArray answer = accepted ? QByteArray("HTTP/1.1 200 OK\r\n") : QByteArray("HTTP/1.1 400 Bad Request\r\n");
  answer += "Connection: close\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n"
            "Pragma: no-cache\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
            "Content-Length: ";
  answer += QByteArray::number(body.size());
  answer += "\r\n\r\n";
  answer += body;
  return answer;
}

// Opens `flushed` when everything written to the socket has left it, the
// socket has failed, or the clock says the flush took too long.
channel::Clock::TimerId browserAwaitFlush(channel::Clock& clock, QTcpSocket* socket, Latch flushed) {
  QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [flushed, socket]() mutable {
    if (socket->bytesToWrite() == 0) flushed.open();
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [flushed]() mutable { flushed.open(); });
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [flushed]() mutable { flushed.open(); });
  const channel::Clock::TimerId timer =
      clock.oneShot(SystemAccountBrowser::kFlushTimeout, [flushed]() mutable { flushed.open(); });
  // The bytes may have left before the handlers were connected, and then no further signal would
  // come; without this check the wait would last until the timeout.
  if (socket->bytesToWrite() == 0) flushed.open();
  return timer;
}

// The launch's answer, or none when the clock ran out first.
QCoro::Task<> browserRunLaunch(SystemAccountBrowser::Launch launch, QUrl address, OneShot<bool> answer) {
  // This coroutine runs detached, so an exception has to travel through `answer` to reach
  // launchPage().
  try {
    answer.complete(co_await launch(std::move(address)));
  } catch (...) {
    answer.fail(std::current_exception());
  }
}

// The handlers are disconnected first because abort() can emit disconnected, which would lead back
// into discard(). Deletion is deferred since this can run inside one of the socket's own signals.
void destroySocket(QTcpSocket* socket) {
  if (!socket) return;
  QObject::disconnect(socket, nullptr, nullptr, nullptr);
  socket->abort();
  socket->deleteLater();
}

}  // namespace

// The base class is built first, so `reason` is still whole when textOf() reads it; only then is
// it moved into the member.
AccountBrowserException::AccountBrowserException(QString reason)
    : std::runtime_error(textOf(reason).toStdString()), reason_(std::move(reason)) {}

QString AccountBrowserException::textOf(const QString& reason) {
  if (reason == QLatin1String("cancelled")) return QStringLiteral("Sign-in was cancelled.");
  if (reason == QLatin1String("expired")) return QStringLiteral("Sign-in expired. Please start again.");
  if (reason == QLatin1String("busy")) return QStringLiteral("Another sign-in is already in progress.");
  if (reason == QLatin1String("launch_failed")) return QStringLiteral("The system browser could not open.");
  // Shared by callback_unavailable, invalid_authorization, request_limit and any reason not listed
  // above.
  return QStringLiteral("The sign-in return connection is unavailable. Please try again.");
}

// Instances have to be owned by a shared_ptr, since the timers and coroutines rely on
// weak_from_this(). Both timeouts must be above zero and no longer than their limits; zero throws
// and does not mean "no timeout".
std::shared_ptr<SystemAccountBrowser> SystemAccountBrowser::create(channel::Clock& clock, Options options) {
  const auto valid = [](std::chrono::milliseconds value, std::chrono::milliseconds longest) {
    return value.count() > 0 && value <= longest;
  };
  if (!valid(options.lifetime, kLongestLifetime) || !valid(options.requestTimeout, kLongestRequestTimeout)) {
    throw std::invalid_argument("Invalid sign-in timeout");
  }
  if (!options.launch) options.launch = &SystemAccountBrowser::launchExternal;
  return std::shared_ptr<SystemAccountBrowser>(new SystemAccountBrowser(clock, std::move(options)));
}

SystemAccountBrowser::SystemAccountBrowser(channel::Clock& clock, Options options)
    : clock_(clock), options_(std::move(options)) {}

SystemAccountBrowser::~SystemAccountBrowser() {
  if (active_ == this) active_ = nullptr;
  if (lifetimeTimer_) clock_.stop(*lifetimeTimer_);
  for (auto& [socket, connection] : connections_) {
    if (connection.timer) clock_.stop(*connection.timer);
    destroySocket(socket);
  }
  // By now the weak references have expired, so a respond() that resumes on its latch returns
  // without touching the members.
  std::map<QTcpSocket*, Connection> open = std::exchange(connections_, {});
  for (auto& entry : open) entry.second.flushed.open();
  releaseListener();
}

QCoro::Task<bool> SystemAccountBrowser::launchExternal(QUrl address) {
  co_return QDesktopServices::openUrl(address);
}

// Zero means that nothing is listening: before bind(), after the end, or when app links are used.
quint16 SystemAccountBrowser::port() const { return server_ && server_->isListening() ? server_->serverPort() : 0; }

// Works only on an Idle instance, and only while no other sign-in holds active_. The lifetime
// timer starts here and so also covers the time the user spends in the browser.
QCoro::Task<QUrl> SystemAccountBrowser::prepare() {
  if (phase_ != Phase::Idle || active_) throw AccountBrowserException(QStringLiteral("busy"));
  active_ = this;
  phase_ = Phase::Preparing;
  const std::weak_ptr<SystemAccountBrowser> life = weak_from_this();
  lifetimeTimer_ = clock_.oneShot(options_.lifetime, [life]() {
    if (auto self = life.lock()) {
      // The timer has fired, so its id is forgotten before fail() reaches end(), which would
      // otherwise stop it again.
      self->lifetimeTimer_.reset();
      self->fail(QStringLiteral("expired"));
    }
  });
  // The wait uses a local copy because the instance may be gone when it resumes. The setup below
  // may already have settled the result, as when the listener cannot bind.
  OneShot<QUrl> ready = ready_;
  if (options_.mobile) {
    listenForLinks();
  } else {
    bind();
  }
  co_return co_await ready;
}

void SystemAccountBrowser::listenForLinks() {
  if (!options_.links) {
    fail(QStringLiteral("callback_unavailable"));
    return;
  }
  returnAddress_ = QUrl(QString::fromLatin1(kAppLink));
  const std::weak_ptr<SystemAccountBrowser> life = weak_from_this();
  linkSubscription_ = options_.links->listen(
      [life](QString link) {
        if (auto self = life.lock()) self->arrived(link);
      },
      [life]() {
        if (auto self = life.lock()) self->fail(QStringLiteral("callback_unavailable"));
      });
  // If listen() has reported a failure before returning, the phase is already Closed and must not
  // go back to Prepared.
  if (phase_ != Phase::Preparing) return;
  phase_ = Phase::Prepared;
  ready_.complete(returnAddress_);
}

void SystemAccountBrowser::arrived(const QString& link) {
  if (link == QLatin1String(kResumeLink)) {
    runDetached(resume());
    return;
  }
  const QUrl address(link, QUrl::StrictMode);
  // A link that does not match is dropped and the sign-in goes on waiting, so a stray link cannot
  // end it.
  if (matches(address)) complete(address);
}

void SystemAccountBrowser::bind() {
  server_ = new QTcpServer();
  server_->setListenBacklogSize(kBacklog);
  // Port 0 lets the system pick a free port, which is read back below for the return address.
  if (!server_->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
    fail(QStringLiteral("callback_unavailable"));
    return;
  }
  if (phase_ != Phase::Preparing) {
    releaseListener();
    return;
  }
  QObject::connect(server_, &QTcpServer::newConnection, server_, [this]() { accept(); });
  QObject::connect(server_, &QTcpServer::acceptError, server_,
                   [this]() { fail(QStringLiteral("callback_unavailable")); });
  // This exact text is what open() requires as redirect_uri and what parseHead() compares the Host
  // header with; a request that names localhost instead of the numeric address is refused.
  returnAddress_ = QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_->serverPort()).arg(kCallbackPath));
  phase_ = Phase::Prepared;
  ready_.complete(returnAddress_);
}

// Needs a completed prepare(). The address must be https, without user info or fragment, and carry
// exactly one non-empty state and one redirect_uri equal to the prepared return address. A bad
// address ends the whole sign-in, so a corrected one needs a new instance.
QCoro::Task<QUrl> SystemAccountBrowser::open(QUrl authorize) {
  if (phase_ != Phase::Prepared) throw AccountBrowserException(QStringLiteral("busy"));
  const QStringList states = browserQueryValues(authorize, QStringLiteral("state"));
  const QStringList redirects = browserQueryValues(authorize, QStringLiteral("redirect_uri"));
  const bool valid = authorize.isValid() && authorize.scheme() == QLatin1String("https") &&
                     !authorize.host().isEmpty() && authorize.userInfo().isEmpty() && !authorize.hasFragment() &&
                     browserAddressText(authorize).size() <= kAddressLimit && states.size() == 1 &&
                     !states.front().isEmpty() && states.front().size() <= kStateLimit && redirects.size() == 1 &&
                     redirects.front() == browserAddressText(returnAddress_);
  if (!valid) {
    fail(QStringLiteral("invalid_authorization"));
    throw AccountBrowserException(QStringLiteral("invalid_authorization"));
  }
  expectedState_ = states.front();
  // Keeps the scheme and host but replaces path and query: a state of a&b gives
  // /authorize/resume?state=a%26b. Without the encoding, the & would split it into two parameters.
  QUrl resumeAddress = authorize;
  resumeAddress.setPath(QStringLiteral("/authorize/resume"));
  resumeAddress.setQuery(QStringLiteral("state=") + QString::fromLatin1(QUrl::toPercentEncoding(*expectedState_)),
                         QUrl::StrictMode);
  resumeAddress_ = resumeAddress;
  // Set before the launch, because matches() accepts answers only in this phase and one may arrive
  // before the launch has reported back.
  phase_ = Phase::Opening;
  callback_.emplace();
  OneShot<QUrl> callback = *callback_;
  runDetached(launchPage(authorize));
  co_return co_await callback;
}

QCoro::Task<> SystemAccountBrowser::launchPage(QUrl address) {
  const std::weak_ptr<SystemAccountBrowser> life = weak_from_this();
  if (options_.authSession) {
    // Each launch gets a new id, also when resume() opens the page again: the first session is 1,
    // the next 2, and a late answer to 1 is then ignored.
    authSessions_ += 1;
    authSessionId_ = authSessions_;
    runDetached(authenticate(*authSessionId_, std::move(address)));
    co_return;
  }
  OneShot<bool> answer;
  // A launch that never reports back is failed by this timer and treated below like one that
  // returned false.
  const channel::Clock::TimerId timer = clock_.oneShot(kLaunchTimeout, [answer]() mutable {
    answer.fail(AccountBrowserException(QStringLiteral("launch_failed")));
  });
  runDetached(browserRunLaunch(options_.launch, std::move(address), answer));
  bool opened = false;
  try {
    opened = co_await answer;
  } catch (...) {
    opened = false;
  }
  // This check comes first because stopping the timer and fail() both go through the instance.
  if (life.expired()) co_return;
  clock_.stop(timer);
  // The sign-in's waiter is told; nobody awaits the launch itself.
  if (!opened) fail(QStringLiteral("launch_failed"));
}

QCoro::Task<> SystemAccountBrowser::authenticate(std::int64_t id, QUrl address) {
  const std::weak_ptr<SystemAccountBrowser> life = weak_from_this();
  core::json::Value arguments = core::json::Value::object();
  arguments.set("id", id);
  arguments.set("url", browserAddressText(address).toStdString());
  std::optional<QString> answer;
  std::optional<QString> failure;
  try {
    answer = co_await options_.authSession->invoke(QStringLiteral("open"), std::move(arguments));
  } catch (const AuthSessionError& error) {
    // Every failure of the session counts as a failed launch, except the code that says the user
    // cancelled.
    failure = QStringLiteral("launch_failed");
    if (error.code() == QLatin1String("cancelled")) failure = QStringLiteral("cancelled");
  } catch (...) {
    failure = QStringLiteral("launch_failed");
  }
  const std::shared_ptr<SystemAccountBrowser> self = life.lock();
  // An answer of an earlier session, or of one that has ended, is dropped.
  if (!self || authSessionId_ != id) co_return;
  if (failure) {
    fail(*failure);
    co_return;
  }
  if (answer && *answer == QLatin1String(kResumeLink)) {
    runDetached(resume());
    co_return;
  }
  QUrl callback;
  if (answer) callback = QUrl(*answer, QUrl::StrictMode);
  // A missing answer leaves `callback` invalid and ends up here too. Unlike a stray app link, a
  // wrong answer ends the sign-in, as this call of the session gives no second one.
  if (!callback.isValid() || callback.scheme().isEmpty() || !matches(callback)) {
    fail(QStringLiteral("callback_unavailable"));
    co_return;
  }
  complete(callback);
}

// Opens the page again while an answer is still awaited; in other phases, or while a reopening is
// under way, it does nothing. The callback and expected state stay as they were, so the original
// waiter still gets the answer.
QCoro::Task<> SystemAccountBrowser::resume() {
  if (phase_ != Phase::Opening || !resumeAddress_ || reopening_) co_return;
  reopening_ = true;
  const std::weak_ptr<SystemAccountBrowser> life = weak_from_this();
  const QUrl address = *resumeAddress_;
  std::exception_ptr failure;
  try {
    co_await launchPage(address);
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before a failure is rethrown, so that a later resume link can try again.
  if (!life.expired()) reopening_ = false;
  if (failure) std::rethrow_exception(failure);
}

// Can be called in any phase, also repeatedly: fail() does nothing once the phase is Closed, and
// the wait ends when release() has let go of the session and the links. The latch is copied since
// the instance may be dropped meanwhile.
QCoro::Task<> SystemAccountBrowser::close() {
  fail(QStringLiteral("cancelled"));
  Latch released = released_;
  co_await released;
}

void SystemAccountBrowser::accept() {
  // A failure resumes the sign-in's waiter, which may drop this browser.
  const std::shared_ptr<SystemAccountBrowser> keep = shared_from_this();
  while (server_ && server_->hasPendingConnections()) {
    QTcpSocket* socket = server_->nextPendingConnection();
    if (!socket) return;
    if (phase_ == Phase::Closed) {
      destroySocket(socket);
      continue;
    }
    accepted_ += 1;
    // accepted_ counts all connections of the listener's life, connections_ just those open now.
    // Too many at once turns away only the newcomer, while too many in total ends the sign-in;
    // end() then clears server_, which stops the loop.
    if (accepted_ > kConnections || connections_.size() >= kOpenConnections) {
      destroySocket(socket);
      if (accepted_ > kConnections) fail(QStringLiteral("request_limit"));
      continue;
    }
    Connection& connection = connections_[socket];
    connection.socket = socket;
    const std::weak_ptr<SystemAccountBrowser> life = weak_from_this();
    // Limits the time a client may take to deliver its complete head; read() stops the timer when
    // the head is there.
    connection.timer = clock_.oneShot(options_.requestTimeout, [life, socket]() {
      if (auto self = life.lock()) self->discard(socket);
    });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket]() { read(socket); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket]() { discard(socket); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [this, socket]() { discard(socket); });
    // Bytes that came before readyRead was connected would raise no signal. read() may erase the
    // map entry, so `connection` must not be used after this.
    if (socket->bytesAvailable() > 0) read(socket);
  }
}

void SystemAccountBrowser::read(QTcpSocket* socket) {
  auto found = connections_.find(socket);
  if (found == connections_.end()) return;
  Connection& connection = found->second;
  if (connection.done) return;
  const QByteArray delivered = socket->readAll();
  // Checked before appending, so the buffer never grows beyond kHeadLimit.
  if (connection.bytes.size() + delivered.size() > kHeadLimit) {
    discard(socket);
    return;
  }
  // The end mark can be split between deliveries. With 100 bytes held, the search starts at 97 and
  // finds a mark whose first three bytes came earlier, without scanning the rest again.
  const qsizetype from = std::max<qsizetype>(0, connection.bytes.size() - 3);
  connection.bytes += delivered;
  const qsizetype end = connection.bytes.indexOf("\r\n\r\n", from);
  if (end < 0) return;
  // Later deliveries on this connection are ignored, so one connection gets one answer.
  connection.done = true;
  if (connection.timer) clock_.stop(*std::exchange(connection.timer, std::nullopt));
  std::optional<QUrl> callback;
  // Nothing may follow the head: a request with a body is refused.
  if (end + 4 == connection.bytes.size()) callback = parseHead(connection.bytes.left(end));
  runDetached(respond(socket, std::move(callback)));
}

// Takes the head without its closing blank line and returns the absolute callback address, or none
// for any deviation, which respond() answers with status 400.
std::optional<QUrl> SystemAccountBrowser::parseHead(const QByteArray& head) const {
  for (char byte : head) {
    if (static_cast<unsigned char>(byte) > 127) return std::nullopt;
  }
  const QList<QByteArray> lines = head.split('\n');
  QList<QByteArray> trimmed;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    QByteArray line = lines[i];
    // The last line lost its line ending together with the end mark; the others must still end in
    // a carriage return.
    if (i + 1 < lines.size()) {
      if (!line.endsWith('\r')) return std::nullopt;
      line.chop(1);
    }
    if (line.contains('\r')) return std::nullopt;
    trimmed.push_back(line);
  }
  const QList<QByteArray> request = trimmed.front().split(' ');
  // Splitting at single spaces makes a doubled space yield a fourth, empty part, which is refused
  // as well.
  if (request.size() != 3 || request[0] != "GET" || request[2] != "HTTP/1.1") return std::nullopt;
  const QByteArray& target = request[1];
  if (target.size() > kAddressLimit || !target.startsWith("/auth/callback?")) return std::nullopt;

  static const QRegularExpression kName(QStringLiteral("^[a-z0-9-]+\\z"));
  QSet<QByteArray> seen;
  std::optional<QByteArray> host;
  for (qsizetype i = 1; i < trimmed.size(); ++i) {
    const QByteArray& line = trimmed[i];
    const qsizetype colon = line.indexOf(':');
    if (colon < 1 || line.startsWith(' ') || line.startsWith('\t')) return std::nullopt;
    const QByteArray name = line.left(colon).toLower();
    // A repeated header is refused whatever its value, so there is no question which Host or
    // Content-Length counts.
    if (!kName.match(QString::fromLatin1(name)).hasMatch() || seen.contains(name)) return std::nullopt;
    seen.insert(name);
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "host") host = value;
    if (name == "transfer-encoding") return std::nullopt;
    if (name == "content-length" && value != "0") return std::nullopt;
  }
  const QString authority = returnAddress_.authority(QUrl::FullyEncoded);
  if (!host || QString::fromLatin1(*host) != authority) return std::nullopt;
  const QUrl relative(QString::fromLatin1(target), QUrl::StrictMode);
  if (!relative.isValid() || !relative.scheme().isEmpty() || !relative.authority().isEmpty()) return std::nullopt;
  // The target holds only path and query, so scheme and authority are put back for matches() to
  // compare with the return address.
  QUrl callback(QStringLiteral("http://") + authority + QString::fromLatin1(target), QUrl::StrictMode);
  if (!callback.isValid() || !matches(callback)) return std::nullopt;
  return callback;
}

QCoro::Task<> SystemAccountBrowser::respond(QTcpSocket* socket, std::optional<QUrl> callback) {
  const std::weak_ptr<SystemAccountBrowser> life = weak_from_this();
  auto found = connections_.find(socket);
  if (found == connections_.end()) co_return;
  Latch flushed = found->second.flushed;
  const bool accepted = callback.has_value();
  socket->write(browserAnswer(accepted));
  const channel::Clock::TimerId timer = browserAwaitFlush(clock_, socket, flushed);
  // The answer has to leave before complete() runs, because end() aborts the open sockets and
  // would cut the page off in the browser. The latch also opens when the connection is discarded
  // or the sign-in ends.
  co_await flushed;
  if (life.expired()) co_return;
  clock_.stop(timer);
  discard(socket);
  // Checked again, since the sign-in may have ended during the wait, for instance through another
  // connection's answer.
  if (callback && matches(*callback)) complete(*callback);
}

// Accepts an address only while an answer is awaited, and only if it equals the return address in
// all but its query and carries the expected state exactly once.
bool SystemAccountBrowser::matches(const QUrl& address) const {
  if (phase_ != Phase::Opening || !expectedState_ || !address.isValid()) return false;
  if (browserAddressText(address).size() > kAddressLimit) return false;
  if (address.scheme() != returnAddress_.scheme() ||
      address.authority(QUrl::FullyEncoded) != returnAddress_.authority(QUrl::FullyEncoded) ||
      address.path(QUrl::FullyEncoded) != returnAddress_.path(QUrl::FullyEncoded) || address.hasFragment()) {
    return false;
  }
  const QStringList states = browserQueryValues(address, QStringLiteral("state"));
  if (states.size() != 1 || states.front() != *expectedState_) return false;
  const QStringList codes = browserQueryValues(address, QStringLiteral("code"));
  const QStringList errors = browserQueryValues(address, QStringLiteral("error"));
  // Either one code or one error, not both: code=x or error=y passes, while code=x&error=y or two
  // codes do not. A refusal by the sign-in service is thus also a valid answer, returned through
  // open().
  const bool code = codes.size() == 1 && !codes.front().isEmpty() && errors.isEmpty();
  const bool error = errors.size() == 1 && !errors.front().isEmpty() && codes.isEmpty();
  return code || error;
}

// The callback is copied before end() and completed after it, so the waiter resumes with
// everything closed and may drop the instance. A second answer finds the phase Closed and is
// ignored.
void SystemAccountBrowser::complete(const QUrl& address) {
  if (phase_ != Phase::Opening) return;
  OneShot<QUrl> callback = *callback_;
  end();
  callback.complete(address);
}

void SystemAccountBrowser::fail(const QString& reason) {
  if (phase_ == Phase::Closed) return;
  const AccountBrowserException failure(reason);
  std::optional<OneShot<QUrl>> ready;
  // prepare() has a waiter only in this phase, and open() only once callback_ exists. Between the
  // two nobody waits, and a failure just closes the instance.
  if (phase_ == Phase::Preparing && !ready_.done()) ready = ready_;
  std::optional<OneShot<QUrl>> callback;
  if (callback_ && !callback_->done()) callback = callback_;
  // The waiters resume only once this instance has ended.
  end();
  if (ready) ready->fail(failure);
  if (callback) callback->fail(failure);
}

void SystemAccountBrowser::end() {
  // Set first, so that any call arriving during the teardown sees a closed sign-in.
  phase_ = Phase::Closed;
  expectedState_.reset();
  resumeAddress_.reset();
  if (lifetimeTimer_) clock_.stop(*std::exchange(lifetimeTimer_, std::nullopt));
  if (active_ == this) active_ = nullptr;
  // The map is emptied before the sockets are destroyed, so that discard() or a resumed respond()
  // finds no entry to handle twice.
  std::map<QTcpSocket*, Connection> open = std::exchange(connections_, {});
  for (auto& [socket, connection] : open) {
    connection.done = true;
    if (connection.timer) clock_.stop(*connection.timer);
    destroySocket(connection.socket);
    connection.flushed.open();
  }
  if (!releasing_) {
    releasing_ = true;
    releaseListener();
    // release() gets all it needs as arguments, as it may still be waiting for the session to
    // close when the instance is gone.
    runDetached(release(options_.authSession, std::exchange(authSessionId_, std::nullopt),
                        std::move(linkSubscription_), released_));
  }
}

QCoro::Task<> SystemAccountBrowser::release(AuthSessionChannel* channel, std::optional<std::int64_t> id,
                                            std::unique_ptr<AccountLinkSource::Subscription> links,
                                            Latch released) {
  if (channel && id) {
    core::json::Value arguments = core::json::Value::object();
    arguments.set("id", *id);
    try {
      // A failed close is only logged, so that `released` still opens and close() does not wait
      // forever.
      co_await channel->invoke(QStringLiteral("close"), std::move(arguments));
    } catch (...) {
      logCaught();
    }
  }
  links.reset();
  released.open();
}

// The request timer, a socket error, a disconnect and respond() can each call this for the same
// socket; the first call removes the entry and the others return at once.
void SystemAccountBrowser::discard(QTcpSocket* socket) {
  auto found = connections_.find(socket);
  if (found == connections_.end()) return;
  Connection connection = std::move(found->second);
  connections_.erase(found);
  if (connection.timer) clock_.stop(*connection.timer);
  destroySocket(connection.socket);
  // Ends the wait of a respond() whose answer was still being sent.
  connection.flushed.open();
}

// Can run inside the server's own newConnection signal, when accept() fails the sign-in, so the
// server is deleted later. Clearing server_ first makes a second call harmless.
void SystemAccountBrowser::releaseListener() {
  if (!server_) return;
  QTcpServer* server = std::exchange(server_, nullptr);
  QObject::disconnect(server, nullptr, nullptr, nullptr);
  server->close();
  server->deleteLater();
}

}  // namespace zelvan::ui
