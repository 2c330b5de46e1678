#include "assistants/loopback_http.h"

#include <QHostAddress>
#include <QTcpServer>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "engine/storage_scheduler.h"

namespace zelvan::ui {

namespace {

constexpr qint64 kReadSlice = 64 * 1024;
constexpr int kChunkLineLimit = 1024;
// The connections the system queues for the server before it takes them
// (the system caps it at its own limit): opened faster than the server
// takes them, they wait there rather than have their opening dropped
// before any credential can be seen.
constexpr int kListenQueue = 4096;

QByteArray reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool isToken(const QByteArray& text) {
  if (text.isEmpty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           QByteArray("!#$%&'*+-.^_`|~").contains(c);
  });
}

// A header value as the standard's safe form allows it: visible
// characters, spaces and tabs, and bytes of 0x80 and above; no control
// character (a carriage return or NUL among them).
bool isFieldValue(const QByteArray& value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

bool isVisible(const QByteArray& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

std::optional<std::uint64_t> decimalOf(const QByteArray& text) {
  if (text.isEmpty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::optional<std::uint64_t> hexOf(const QByteArray& text) {
  if (text.isEmpty() || text.size() > 15) return std::nullopt;
  bool ok = false;
  const qulonglong value = text.toULongLong(&ok, 16);
  if (!ok || !std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return value;
}

// Whether bytes of the peer's wait on the connection.
bool bytesWaiting(const QTcpSocket& socket) {
  char byte = 0;
  return ::recv(static_cast<int>(socket.socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Opens `latch` when the socket has written bytes, is disconnected or gone.
std::vector<QMetaObject::Connection> openOnProgress(QTcpSocket* socket, Latch latch) {
  auto open = [latch]() mutable { latch.open(); };
  return {QObject::connect(socket, &QTcpSocket::bytesWritten, socket, open),
          QObject::connect(socket, &QTcpSocket::disconnected, socket, open),
          QObject::connect(socket, &QObject::destroyed, open)};
}

}  // namespace

std::size_t LoopbackHttpLimits::connectionsForThisProcess() {
  rlimit limit{};
  const bool known = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
  const std::uint64_t openFiles = known ? limit.rlim_cur : 1024;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(openFiles / 8, 16, 128));
}

LoopbackHttpRequest::LoopbackHttpRequest(LoopbackHttpServer& server, QTcpSocket* socket)
    : server_(&server), socket_(socket) {}

std::optional<QByteArray> LoopbackHttpRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : requestHeaders_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

bool LoopbackHttpRequest::connected() const {
  return socket_ && socket_->state() == QAbstractSocket::ConnectedState && phase_ != Phase::Done;
}

void LoopbackHttpRequest::readable() {
  switch (phase_) {
    case Phase::Head: readHead(); break;
    case Phase::Body: wake(); break;
    case Phase::Draining:
      if (socket_) socket_->readAll();
      break;
    default: break;
  }
}

void LoopbackHttpRequest::readHead() {
  if (!socket_) return;
  raw_ += socket_->read(static_cast<qint64>(kHeadLimit) + 4 - raw_.size());
  const qsizetype end = raw_.indexOf("\r\n\r\n");
  if (end < 0) {
    if (static_cast<std::size_t>(raw_.size()) >= kHeadLimit) {
      status_ = 431;
      close();
      return;
    }
    // The head's time runs from the acceptance and is not renewed by bytes.
    if (!timer_) timer_ = startTimer(server_->limits_.head, &LoopbackHttpRequest::stall);
    return;
  }
  stopTimer(timer_);
  const QByteArray head = raw_.left(end + 2);
  raw_.remove(0, end + 4);
  if (static_cast<std::size_t>(end) > kHeadLimit) {
    status_ = 431;
    close();
    return;
  }
  if (!parseHead(head)) {
    status_ = 400;
    close();
    return;
  }
  phase_ = Phase::Body;
  if (!bodyEnded_) deadline_ = startTimer(server_->limits_.body, &LoopbackHttpRequest::expire);
  if (bodyEnded_) hold();
  if (auto self = self_.lock()) server_->dispatch(self);
}

bool LoopbackHttpRequest::parseHead(const QByteArray& head) {
  QList<QByteArray> lines = head.split('\n');
  lines.removeLast();
  if (!lines.front().endsWith('\r')) return false;
  const QList<QByteArray> parts = lines.front().chopped(1).split(' ');
  if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty() || !isVisible(parts[1]) ||
      (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) {
    return false;
  }
  method_ = parts[0];
  target_ = parts[1];
  for (qsizetype i = 1; i < lines.size(); ++i) {
    QByteArray line = lines[i];
    if (!line.endsWith('\r')) return false;
    line.chop(1);
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || !isToken(line.left(colon))) return false;
    const QByteArray value = line.mid(colon + 1);
    if (!isFieldValue(value)) return false;
    requestHeaders_.emplace_back(line.left(colon).toLower(), value.trimmed());
  }
  // A second host or framing header makes the request mean two things.
  for (const char* single : {"host", "transfer-encoding"}) {
    if (std::count_if(requestHeaders_.begin(), requestHeaders_.end(),
                      [single](const auto& held) { return held.first == single; }) > 1) {
      return false;
    }
  }
  const std::optional<QByteArray> encoding = header("transfer-encoding");
  std::optional<QByteArray> length;
  for (const auto& [name, value] : requestHeaders_) {
    if (name != "content-length") continue;
    if (length && *length != value) return false;
    length = value;
  }
  if (encoding) {
    if (length || encoding->toLower() != "chunked") return false;
    chunked_ = true;
    return true;
  }
  if (length) {
    const std::optional<std::uint64_t> bytes = decimalOf(*length);
    if (!bytes) return false;
    remaining_ = *bytes;
    declaredLength_ = *bytes;
  }
  bodyEnded_ = remaining_ == 0;
  return true;
}

// Moves what the socket holds through the body's framing into `decoded_`;
// false when the framing is broken.
bool LoopbackHttpRequest::decodeBody() {
  if (socket_ && !watch_) raw_ += socket_->read(kReadSlice);
  while (!bodyEnded_ && !raw_.isEmpty()) {
    if (!chunked_) {
      const qsizetype take = static_cast<qsizetype>(std::min<std::uint64_t>(remaining_, raw_.size()));
      decoded_ += raw_.left(take);
      raw_.remove(0, take);
      remaining_ -= static_cast<std::uint64_t>(take);
      bodyEnded_ = remaining_ == 0;
      continue;
    }
    if (chunkLeft_ > 0) {
      const qsizetype take = static_cast<qsizetype>(std::min<std::uint64_t>(chunkLeft_, raw_.size()));
      decoded_ += raw_.left(take);
      raw_.remove(0, take);
      chunkLeft_ -= static_cast<std::uint64_t>(take);
      continue;
    }
    const qsizetype lineEnd = raw_.indexOf("\r\n");
    if (lineEnd < 0) return raw_.size() <= kChunkLineLimit;
    const QByteArray line = raw_.left(lineEnd);
    raw_.remove(0, lineEnd + 2);
    if (chunkDataEnd_) {
      // The line after a chunk's data is empty.
      if (!line.isEmpty()) return false;
      chunkDataEnd_ = false;
      continue;
    }
    const qsizetype extension = line.indexOf(';');
    const std::optional<std::uint64_t> size = hexOf((extension < 0 ? line : line.left(extension)).trimmed());
    if (!size) return false;
    if (*size == 0) {
      // Trailer lines are skipped up to the empty line that ends them.
      chunkLeft_ = 0;
      while (true) {
        const qsizetype trailerEnd = raw_.indexOf("\r\n");
        if (trailerEnd < 0) {
          raw_.prepend("0\r\n");
          return raw_.size() <= static_cast<qsizetype>(kHeadLimit);
        }
        const bool last = trailerEnd == 0;
        raw_.remove(0, trailerEnd + 2);
        if (last) break;
      }
      bodyEnded_ = true;
      break;
    }
    if (*size > server_->limits_.bodyBytes - bodyTaken_) {
      broken_ = true;
      throw LoopbackHttpTooLarge("the body is too large");
    }
    bodyTaken_ += *size;
    chunkLeft_ = *size;
    chunkDataEnd_ = true;
  }
  if (bodyEnded_) hold();
  return true;
}

// The whole request has come: the connection is read no further until its
// reply is written, so that the end of its input (a client that ends its
// sending side once its request is out) does not end it before then. One
// byte left in the socket's buffer of one byte stops the socket's own
// reading; a watch of its own drops what comes after the request, notes
// the end of the input, and ends the connection when the client resets it.
void LoopbackHttpRequest::hold() {
  if (!socket_ || watch_ || phase_ == Phase::Done) return;
  socket_->ungetChar('\0');
  socket_->setReadBufferSize(1);
  watch_ = new QSocketNotifier(socket_->socketDescriptor(), QSocketNotifier::Read, socket_);
  std::weak_ptr<LoopbackHttpRequest> weak = self_;
  QObject::connect(watch_, &QSocketNotifier::activated, socket_, [weak]() {
    auto request = weak.lock();
    if (!request || !request->socket_) return;
    char bytes[4096];
    const ssize_t n = ::recv(static_cast<int>(request->socket_->socketDescriptor()), bytes, sizeof bytes, MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
    if (n == 0) {
      request->watch_->setEnabled(false);
      return;
    }
    request->abort();
  });
}

// The reply is out: the socket reads the connection again, without the
// byte it held.
void LoopbackHttpRequest::release() {
  if (!watch_ || !socket_) return;
  unwatch();
  socket_->setReadBufferSize(kReadSlice);
  socket_->read(1);
}

// The watch may be what reports: it goes once the report has run.
void LoopbackHttpRequest::unwatch() {
  if (!watch_) return;
  watch_->setEnabled(false);
  watch_->deleteLater();
  watch_.clear();
}

std::optional<channel::Clock::TimerId> LoopbackHttpRequest::startTimer(std::chrono::milliseconds delay,
                                                                      void (LoopbackHttpRequest::*fire)()) {
  std::weak_ptr<LoopbackHttpRequest> weak = self_;
  return server_->clock_.oneShot(delay, [weak, fire]() {
    if (auto request = weak.lock()) ((*request).*fire)();
  });
}

void LoopbackHttpRequest::stopTimer(std::optional<channel::Clock::TimerId>& timer) {
  if (timer) server_->clock_.stop(*std::exchange(timer, std::nullopt));
}

void LoopbackHttpRequest::wake() {
  stopTimer(timer_);
  if (auto waiter = std::exchange(waiter_, nullptr)) waiter();
}

void LoopbackHttpRequest::expire() {
  deadline_.reset();
  expired_ = true;
  wake();
}

void LoopbackHttpRequest::stall() {
  timer_.reset();
  stalled_ = true;
  if (phase_ == Phase::Head) {
    status_ = 400;
    close();
    return;
  }
  if (phase_ == Phase::Draining) {
    abort();
    return;
  }
  wake();
}

QCoro::Task<std::optional<QByteArray>> LoopbackHttpRequest::nextChunk() {
  auto self = self_.lock();
  while (true) {
    if (expired_) throw LoopbackHttpFailure("the body took too long");
    if (!broken_ && !decodeBody()) broken_ = true;
    if (bodyEnded_) stopTimer(deadline_);
    if (!decoded_.isEmpty()) co_return std::optional<QByteArray>(std::exchange(decoded_, {}));
    if (bodyEnded_) co_return std::optional<QByteArray>();
    if (broken_) throw LoopbackHttpFailure("malformed body");
    if (stalled_) throw LoopbackHttpFailure("the body stalled");
    if (!connected()) throw LoopbackHttpFailure("the connection is gone");
    if (socket_->bytesAvailable() > 0) continue;
    Latch woken;
    waiter_ = [woken]() mutable { woken.open(); };
    timer_ = startTimer(server_->limits_.stall, &LoopbackHttpRequest::stall);
    co_await woken;
  }
}

void LoopbackHttpRequest::sendHead() {
  if (headSent_ || !socket_) return;
  headSent_ = true;
  phase_ = Phase::Reply;
  stopTimer(deadline_);
  const int status = status_.value_or(200);
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonOf(status) + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : headers_) {
    head += name + ": " + value + "\r\n";
    hasLength = hasLength || name.toLower() == "content-length";
  }
  if (!hasLength) head += "content-length: 0\r\n";
  head += "connection: close\r\n\r\n";
  socket_->write(head);
}

QCoro::Task<> LoopbackHttpRequest::write(QByteArray slice) {
  auto self = self_.lock();
  if (!connected()) throw LoopbackHttpFailure("the connection is gone");
  sendHead();
  socket_->write(slice);
  while (connected() && socket_->bytesToWrite() > 0) {
    Latch flushed;
    const std::vector<QMetaObject::Connection> watched = openOnProgress(socket_, flushed);
    co_await flushed;
    for (const QMetaObject::Connection& connection : watched) QObject::disconnect(connection);
  }
  if (!connected()) throw LoopbackHttpFailure("the connection is gone");
}

void LoopbackHttpRequest::close() {
  if (phase_ == Phase::Done || phase_ == Phase::Draining) return;
  if (!socket_ || (!status_ && !headSent_)) {
    abort();
    return;
  }
  sendHead();
  phase_ = Phase::Draining;
  drain();
}

// Sends what is left, ends the sending side and reads on until the client
// closes, so that unread request bytes do not reset the connection before
// the client has read the reply.
void LoopbackHttpRequest::drain() {
  if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return finish();
  // A flush that finds the connection reset reports it at once, and the
  // report ends the connection.
  socket_->flush();
  if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) return finish();
  if (socket_->bytesToWrite() > 0) {
    std::weak_ptr<LoopbackHttpRequest> weak = self_;
    QObject::connect(socket_, &QTcpSocket::bytesWritten, socket_, [weak]() {
      auto request = weak.lock();
      if (request && request->socket_ && request->socket_->bytesToWrite() == 0) {
        QObject::disconnect(request->socket_, &QTcpSocket::bytesWritten, request->socket_, nullptr);
        request->drain();
      }
    });
    return;
  }
  release();
  // With the whole request read, nothing unread can reset the connection.
  if (bodyEnded_ && raw_.isEmpty() && socket_->bytesAvailable() == 0 && !bytesWaiting(*socket_)) return finish();
  ::shutdown(static_cast<int>(socket_->socketDescriptor()), SHUT_WR);
  socket_->readAll();
  stopTimer(timer_);
  timer_ = startTimer(server_->limits_.stall, &LoopbackHttpRequest::stall);
}

void LoopbackHttpRequest::abort() {
  if (phase_ == Phase::Done) return;
  unwatch();
  if (socket_) socket_->abort();
  finish();
}

void LoopbackHttpRequest::finish() {
  if (phase_ == Phase::Done) return;
  phase_ = Phase::Done;
  stopTimer(timer_);
  stopTimer(deadline_);
  unwatch();
  if (socket_) {
    socket_->disconnect();
    socket_->abort();
    socket_->deleteLater();
  }
  socket_.clear();
  if (auto waiter = std::exchange(waiter_, nullptr)) waiter();
  server_->release(this);
}

LoopbackHttpServer::LoopbackHttpServer(channel::Clock& clock, LoopbackHttpLimits limits)
    : clock_(clock), limits_(limits), server_(new QTcpServer(this)) {
  QObject::connect(server_, &QTcpServer::newConnection, this, [this]() { acceptLater(); });
  QObject::connect(server_, &QTcpServer::acceptError, this, [this]() {
    if (failed_) failed_();
  });
}

LoopbackHttpServer::~LoopbackHttpServer() { close(); }

bool LoopbackHttpServer::listen() {
  server_->setListenBacklogSize(kListenQueue);
  return server_->listen(QHostAddress::LocalHost, 0);
}

quint16 LoopbackHttpServer::port() const { return server_->serverPort(); }

// The server accepts connections for as long as the system has any
// waiting: taken as each is announced, a program that keeps opening them
// would hold the event loop, and with it every request in flight. Left
// waiting, they stop the server at its count of pending connections until
// they are taken on a turn of their own.
void LoopbackHttpServer::acceptLater() {
  if (std::exchange(acceptQueued_, true)) return;
  QMetaObject::invokeMethod(
      this,
      [this]() {
        acceptQueued_ = false;
        accept();
      },
      Qt::QueuedConnection);
}

void LoopbackHttpServer::accept() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    if (connections_.size() >= limits_.connections && !evictUntrusted()) {
      // Beyond the cap a connection costs nothing but its moment here, so
      // that held connections cannot use up the program's open files.
      socket->abort();
      delete socket;
      continue;
    }
    socket->setReadBufferSize(kReadSlice);
    std::shared_ptr<LoopbackHttpRequest> request(new LoopbackHttpRequest(*this, socket));
    request->self_ = request;
    connections_.push_back(request);
    std::weak_ptr<LoopbackHttpRequest> weak = request;
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [weak]() {
      if (auto held = weak.lock()) held->readable();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [weak]() {
      auto held = weak.lock();
      if (!held) return;
      if (held->phase_ == LoopbackHttpRequest::Phase::Head || held->phase_ == LoopbackHttpRequest::Phase::Draining) {
        held->finish();
      } else {
        held->wake();
      }
    });
    request->timer_ = request->startTimer(limits_.head, &LoopbackHttpRequest::stall);
    // A client sends its head with its connection: what has come is read
    // now, so that the handler may trust the request before a later
    // connection may take this one's place.
    if (bytesWaiting(*socket)) socket->waitForReadyRead(0);
  }
}

bool LoopbackHttpServer::evictUntrusted() {
  const auto oldest = std::find_if(connections_.begin(), connections_.end(),
                                   [](const auto& request) { return !request->trusted_; });
  if (oldest == connections_.end()) return false;
  const std::shared_ptr<LoopbackHttpRequest> evicted = *oldest;
  evicted->abort();
  return true;
}

void LoopbackHttpServer::dispatch(const std::shared_ptr<LoopbackHttpRequest>& request) {
  if (handler_) {
    handler_(request);
  } else {
    request->setStatus(503);
    request->close();
  }
}

void LoopbackHttpServer::release(LoopbackHttpRequest* request) {
  std::erase_if(connections_, [request](const auto& held) { return held.get() == request; });
}

void LoopbackHttpServer::close() {
  server_->close();
  for (const auto& request : std::vector(connections_)) request->abort();
  connections_.clear();
}

}  // namespace zelvan::ui
