#include "engine/http_exchange.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <algorithm>
#include <cstring>

#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "platform/openssl.h"

namespace zelvan::ui {

QByteArray HttpHead::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

// Named, not file-local: the exchange's state holds it.
namespace exchange_parts {

// The body of a streamed request: what the caller wrote and the
// connection has not taken yet. Sequential; it has no more for now until
// it ends.
class StreamedBody final : public QIODevice {
 public:
  explicit StreamedBody(QObject* parent) : QIODevice(parent) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override { return pending_.size() + QIODevice::bytesAvailable(); }
  bool atEnd() const override { return ended_ && pending_.isEmpty(); }
  void append(const QByteArray& bytes) {
    pending_.append(bytes);
    emit readyRead();
  }
  void end() {
    ended_ = true;
    emit readyRead();
    emit readChannelFinished();
  }
  bool empty() const { return pending_.isEmpty(); }
  // Opened once the connection has taken everything.
  Latch taken() {
    if (pending_.isEmpty()) {
      Latch open;
      open.open();
      return open;
    }
    if (!taken_) taken_.emplace();
    return *taken_;
  }
  // Wakes a waiting writer on a later turn, never inside the reading.
  void releaseLater() {
    if (!taken_) return;
    nextTurn([body = QPointer<StreamedBody>(this)]() {
      if (body && body->taken_) std::exchange(body->taken_, std::nullopt)->open();
    });
  }

 protected:
  qint64 readData(char* data, qint64 most) override {
    if (pending_.isEmpty()) return ended_ ? -1 : 0;
    const qint64 count = std::min<qint64>(most, pending_.size());
    std::memcpy(data, pending_.constData(), static_cast<std::size_t>(count));
    pending_.remove(0, count);
    if (pending_.isEmpty()) releaseLater();
    return count;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray pending_;
  bool ended_ = false;
  std::optional<Latch> taken_;
};

}  // namespace exchange_parts

using exchange_parts::StreamedBody;

struct HttpExchange::State : std::enable_shared_from_this<State> {
  explicit State(channel::Clock& clock) : clock(clock) {}

  channel::Clock& clock;
  // The exchange's own manager, or the session whose manager it uses.
  std::unique_ptr<QNetworkAccessManager> manager;
  std::shared_ptr<HttpSession> session;
  // A streamed body, owned by the manager.
  QPointer<StreamedBody> upload;
  QPointer<QNetworkReply> reply;
  std::optional<channel::Clock::TimerId> connectTimer;
  bool written = false;
  bool headArrived = false;
  bool finished = false;
  bool aborted = false;
  bool replyFailed = false;  // the reply has reported an error
  bool connectTimedOut = false;
  bool followsRedirects = false;
  qint64 readBufferBytes = 0;
  std::optional<QString> error;
  HttpHead head;
  QByteArray body;
  // The step waiting for news; woken on a later turn, never inside a
  // signal of the reply.
  std::optional<Latch> waiting;
  bool wakeQueued = false;

  void wake() {
    if (upload) upload->releaseLater();
    if (!waiting || wakeQueued) return;
    wakeQueued = true;
    nextTurn([weak = weak_from_this()]() {
      const std::shared_ptr<State> state = weak.lock();
      if (!state) return;
      state->wakeQueued = false;
      if (!state->waiting) return;
      Latch latch = *state->waiting;
      state->waiting.reset();
      latch.open();
    });
  }

  Latch change() {
    if (!waiting) waiting.emplace();
    return *waiting;
  }

  void stopConnectTimer() {
    if (connectTimer) clock.stop(*std::exchange(connectTimer, std::nullopt));
  }

  void readHead() {
    if (headArrived || !reply) return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return;
    // A redirect being followed is not the answer; one refused as less
    // safe is, once the reply has finished.
    const int code = status.toInt();
    if (followsRedirects && !replyFailed && !finished &&
        (code == 301 || code == 302 || code == 303 || code == 307 || code == 308)) {
      return;
    }
    headArrived = true;
    stopConnectTimer();
    head.status = code;
    head.headers.clear();
    for (const auto& [name, value] : reply->rawHeaderPairs()) head.headers.emplace_back(name, value);
    QByteArray type = head.header("content-type");
    const qsizetype parameters = type.indexOf(';');
    if (parameters >= 0) type.truncate(parameters);
    head.mediaType = type.trimmed().toLower();
  }

  // Moves what the reply holds into `body`, up to the read buffer.
  void take() {
    if (!reply || aborted || !reply->isOpen()) return;
    if (readBufferBytes <= 0) {
      body.append(reply->readAll());
    } else if (body.size() < readBufferBytes) {
      body.append(reply->read(readBufferBytes - body.size()));
    }
  }

  void fail(const QString& message) {
    if (!error) error = message;
  }

  void close(const QString& message) {
    fail(message);
    stopConnectTimer();
    if (reply && !finished) {
      if (replyFailed) {
        // Qt reports one error per reply: after the first, letting the
        // reply go is what closes its connection.
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        reply->deleteLater();
        reply = nullptr;
        finished = true;
      } else {
        reply->abort();
      }
    }
    wake();
  }
};

namespace {

// A network access manager's thread does its TLS there; when the manager
// goes, Qt waits for the thread only until it reports itself finished, and
// the thread then runs its exit handlers, OpenSSL's freeing of its state
// among them, on its own time. Were OpenSSL to tear itself down at exit, a
// thread still ending as the program exits would find its records gone and
// leave its state behind (or free it under the tear-down). OpenSSL stays up
// until the process ends instead; set as the program loads, before a first
// use of OpenSSL would register the tear-down.
[[maybe_unused]] const bool kOpenSslKeptAtExit = core::platform::openssl_ready();

std::unique_ptr<QNetworkAccessManager> directManager() {
  auto manager = std::make_unique<QNetworkAccessManager>();
  manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  return manager;
}

// Errors that Qt derives from an answer's status rather than from the
// transport; the status itself tells the caller.
bool statusError(QNetworkReply::NetworkError code) {
  return code >= QNetworkReply::ContentAccessDenied && code != QNetworkReply::ProtocolUnknownError &&
         code != QNetworkReply::ProtocolFailure;
}

}  // namespace

HttpExchange::HttpExchange(channel::Clock& clock, HttpRequest request, channel::Clock::Duration connectLimit)
    : state_(std::make_shared<State>(clock)) {
  State& state = *state_;
  state.session = request.session;
  if (!state.session) state.manager = directManager();
  QNetworkAccessManager* manager = state.session ? state.session->manager() : state.manager.get();
  QNetworkRequest outgoing(request.url);
  const QNetworkRequest::RedirectPolicy redirects =
      request.followRedirects ? QNetworkRequest::NoLessSafeRedirectPolicy : QNetworkRequest::ManualRedirectPolicy;
  outgoing.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QVariant::fromValue(redirects));
  outgoing.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  outgoing.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  for (const auto& [name, value] : request.headers) outgoing.setRawHeader(name, value);
  if (request.tls) outgoing.setSslConfiguration(*request.tls);
  state.readBufferBytes = request.readBufferBytes;
  state.followsRedirects = request.followRedirects;
  QNetworkReply* reply = nullptr;
  if (request.streamedBody) {
    outgoing.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    state.upload = new StreamedBody(manager);
    reply = manager->sendCustomRequest(outgoing, request.method, state.upload.data());
  } else {
    reply = manager->sendCustomRequest(outgoing, request.method, request.body);
  }
  state.reply = reply;
  if (request.readBufferBytes > 0) reply->setReadBufferSize(request.readBufferBytes);

  const std::weak_ptr<State> weak = state_;
  state.connectTimer = clock.oneShot(connectLimit, [weak]() {
    if (const auto current = weak.lock()) {
      current->connectTimer.reset();
      current->connectTimedOut = true;
      current->close(QStringLiteral("The connection timed out."));
    }
  });
  if (request.pinnedPeer) {
    QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                     [reply, pinned = *request.pinnedPeer](const QList<QSslError>& errors) {
                       for (const QSslError& error : errors) {
                         if (error.error() != QSslError::HostNameMismatch || error.certificate() != pinned) return;
                       }
                       reply->ignoreSslErrors(errors);
                     });
  }
  // Qt 6.4 does not report a request sent over TLS; its connection is up
  // once the handshake is done, which ends the connection limit.
  QObject::connect(reply, &QNetworkReply::encrypted, reply, [weak]() {
    if (const auto current = weak.lock()) current->stopConnectTimer();
  });
  QObject::connect(reply, &QNetworkReply::requestSent, reply, [weak]() {
    if (const auto current = weak.lock()) {
      current->written = true;
      current->stopConnectTimer();
      current->wake();
    }
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [weak]() {
    if (const auto current = weak.lock()) {
      current->readHead();
      current->wake();
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak]() {
    if (const auto current = weak.lock(); current && current->reply && !current->aborted) {
      current->take();
      current->wake();
    }
  });
  QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [weak](QNetworkReply::NetworkError code) {
    const auto current = weak.lock();
    if (!current || !current->reply) return;
    current->replyFailed = true;
    current->readHead();
    if (current->headArrived && current->head.status >= 300 && statusError(code)) return;
    current->fail(current->reply->errorString());
    current->wake();
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [weak]() {
    const auto current = weak.lock();
    if (!current || !current->reply) return;
    current->readHead();
    current->take();
    current->finished = true;
    current->stopConnectTimer();
    current->wake();
  });
}

HttpExchange::~HttpExchange() {
  State& state = *state_;
  state.aborted = true;
  state.stopConnectTimer();
  state.waiting.reset();
  if (state.reply) {
    QObject::disconnect(state.reply, nullptr, nullptr, nullptr);
    state.reply->abort();
  }
  // The reply may be inside one of its own signals further up the stack.
  if (state.manager) {
    state.manager.release()->deleteLater();
  } else {
    if (state.reply) state.reply->deleteLater();
    if (state.upload) state.upload->deleteLater();
  }
}

HttpSession::HttpSession() = default;

HttpSession::~HttpSession() { close(); }

QNetworkAccessManager* HttpSession::manager() {
  if (!manager_) manager_ = directManager();
  return manager_.get();
}

void HttpSession::close() {
  if (manager_) manager_.release()->deleteLater();
}

QCoro::Task<> HttpExchange::sent() {
  const std::shared_ptr<State> state = state_;
  for (;;) {
    // An answer that came, and went wrong, before this step looked is
    // read first.
    if (state->written || state->headArrived) co_return;
    if (state->error) throw HttpFailure(*state->error);
    if (state->finished) co_return;
    co_await state->change();
  }
}

QCoro::Task<HttpHead> HttpExchange::head() {
  const std::shared_ptr<State> state = state_;
  for (;;) {
    if (state->aborted) throw HttpFailure(*state->error);
    if (state->headArrived) co_return HttpHead(state->head);
    if (state->error) throw HttpFailure(*state->error);
    if (state->finished) throw HttpFailure(QStringLiteral("The server sent no answer."));
    co_await state->change();
  }
}

QCoro::Task<std::optional<QByteArray>> HttpExchange::nextPiece() {
  const std::shared_ptr<State> state = state_;
  for (;;) {
    if (state->aborted) throw HttpFailure(*state->error);
    if (state->body.isEmpty()) state->take();
    if (!state->body.isEmpty()) {
      std::optional<QByteArray> piece(std::exchange(state->body, QByteArray()));
      co_return piece;
    }
    if (state->error) throw HttpFailure(*state->error);
    if (state->finished) co_return std::nullopt;
    co_await state->change();
  }
}

void HttpExchange::writeBody(const QByteArray& bytes) {
  State& state = *state_;
  if (state.upload && !state.aborted && !bytes.isEmpty()) state.upload->append(bytes);
}

QCoro::Task<> HttpExchange::bodyTaken() {
  const std::shared_ptr<State> state = state_;
  for (;;) {
    if (state->aborted) throw HttpFailure(*state->error);
    if (state->error) throw HttpFailure(*state->error);
    if (!state->upload || state->upload->empty()) co_return;
    if (state->finished) throw HttpFailure(QStringLiteral("The server answered before taking the request."));
    co_await state->upload->taken();
  }
}

void HttpExchange::endBody() {
  State& state = *state_;
  if (state.upload && !state.aborted) state.upload->end();
}

bool HttpExchange::connectTimedOut() const { return state_->connectTimedOut; }

HttpStepLimit::HttpStepLimit(channel::Clock& clock, HttpExchange& exchange, channel::Clock::Duration limit)
    : clock_(clock), expired_(std::make_shared<bool>(false)) {
  timer_ = clock.oneShot(limit, [&exchange, expired = expired_]() {
    *expired = true;
    exchange.abort();
  });
}

HttpStepLimit::~HttpStepLimit() { clock_.stop(timer_); }

void HttpExchange::abort() {
  State& state = *state_;
  if (state.aborted) return;
  state.aborted = true;
  state.close(QStringLiteral("The request was closed."));
}

}  // namespace zelvan::ui
