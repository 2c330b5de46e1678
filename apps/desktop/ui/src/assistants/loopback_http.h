// A small HTTP/1.1 server on the IPv4 loopback address, for callers on the
// same machine: one request per connection ("connection: close"), the raw
// request headers, the body handed on chunk by chunk as it arrives
// (Content-Length or chunked), replies written slice by slice with a wait
// for each flush, and a connection that can be destroyed at any time.
// Every wait is bounded on the program's clock: the whole head, the whole
// body, each pause of the body and the client's close after the reply; and
// the connections open at once are capped well under the open-file limit.
// A connection whose request the handler trusts keeps its place: with the
// cap reached, a new connection takes the place of the oldest one not
// trusted, so that connections held open by any local program cannot keep
// out a client that presents its credential with its head. A client may
// end its sending side once its request is out and still reads the whole
// reply.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "channel/src/clock.h"

class QTcpServer;

namespace zelvan::ui {

// The body could not be read (stalled, malformed or cut off), or the
// connection is gone.
class LoopbackHttpFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A body larger than the server takes.
class LoopbackHttpTooLarge : public LoopbackHttpFailure {
 public:
  using LoopbackHttpFailure::LoopbackHttpFailure;
};

class LoopbackHttpServer;

struct LoopbackHttpLimits {
  // The connections open at once for the process's open-file limit: an
  // eighth of it, between 16 and 128.
  static std::size_t connectionsForThisProcess();

  // A pause of the body, or of the client's close after the reply.
  std::chrono::milliseconds stall{5000};
  // The whole head, from the connection's acceptance (answered 400).
  std::chrono::milliseconds head{5000};
  // The whole body, from the end of the head.
  std::chrono::milliseconds body{10000};
  // The most body bytes of a chunked body: a chunk that would go beyond
  // them fails the body as soon as its size is read. (A declared length is
  // the handler's to refuse from the head.)
  std::uint64_t bodyBytes = UINT64_MAX;
  // Connections open at once; beyond them the oldest untrusted one is
  // closed, or the new one when every one is trusted.
  std::size_t connections = connectionsForThisProcess();
};

class LoopbackHttpRequest {
 public:
  static constexpr std::size_t kHeadLimit = 16 * 1024;

  const QByteArray& method() const { return method_; }
  // The request target as sent: the path, and the query after "?".
  const QByteArray& target() const { return target_; }
  // A header's value by its lower-case name (the first of that name).
  std::optional<QByteArray> header(const QByteArray& name) const;
  // The body's length as the head declares it; none for a chunked body.
  std::optional<std::uint64_t> declaredLength() const { return declaredLength_; }

  // The body bytes that arrived since the last call, waiting for some;
  // none at the end of the body. Fails with LoopbackHttpFailure, also once
  // the body's time is up.
  QCoro::Task<std::optional<QByteArray>> nextChunk();

  void setStatus(int status) { status_ = status; }
  void setHeader(QByteArray name, QByteArray value) { headers_.emplace_back(std::move(name), std::move(value)); }
  bool headSent() const { return headSent_; }
  // Writes a slice of the reply (the head first) and waits until it has
  // left the program. Fails with LoopbackHttpFailure when the connection
  // is gone.
  QCoro::Task<> write(QByteArray slice);
  // Ends the reply: a status set and no head sent yet gives that head with
  // an empty body; no status at all drops the connection without a byte.
  void close();
  // Destroys the connection at once, writing nothing more.
  void abort();
  // The request presented a credential that the handler knows: its
  // connection is not closed to make room for another.
  void trust() { trusted_ = true; }
  bool connected() const;

 private:
  friend class LoopbackHttpServer;
  LoopbackHttpRequest(LoopbackHttpServer& server, QTcpSocket* socket);

  void readable();
  void readHead();
  bool parseHead(const QByteArray& head);
  bool decodeBody();
  void wake();
  void stall();
  void expire();
  std::optional<channel::Clock::TimerId> startTimer(std::chrono::milliseconds delay,
                                                    void (LoopbackHttpRequest::*fire)());
  void stopTimer(std::optional<channel::Clock::TimerId>& timer);
  void sendHead();
  void finish();
  void drain();
  // The whole request has come: the connection is read no further until
  // its reply is written (see the source).
  void hold();
  void release();
  void unwatch();

  LoopbackHttpServer* server_;
  QPointer<QTcpSocket> socket_;
  std::weak_ptr<LoopbackHttpRequest> self_;
  QByteArray raw_;
  QByteArray method_;
  QByteArray target_;
  std::vector<std::pair<QByteArray, QByteArray>> requestHeaders_;
  enum class Phase { Head, Body, Reply, Draining, Done } phase_ = Phase::Head;
  // The body: bytes still due (Content-Length), or chunked framing.
  bool chunked_ = false;
  std::uint64_t remaining_ = 0;
  std::optional<std::uint64_t> declaredLength_;
  std::uint64_t chunkLeft_ = 0;
  bool chunkDataEnd_ = false;
  bool bodyEnded_ = false;
  bool broken_ = false;
  bool stalled_ = false;
  bool expired_ = false;
  QByteArray decoded_;
  std::function<void()> waiter_;
  // The head's time, then each wait of the body or of the close.
  std::optional<channel::Clock::TimerId> timer_;
  // The body's time.
  std::optional<channel::Clock::TimerId> deadline_;
  std::optional<int> status_;
  std::vector<std::pair<QByteArray, QByteArray>> headers_;
  bool headSent_ = false;
  bool trusted_ = false;
  std::uint64_t bodyTaken_ = 0;
  // Watches the connection while it is held.
  QPointer<QSocketNotifier> watch_;
};

class LoopbackHttpServer final : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<void(std::shared_ptr<LoopbackHttpRequest>)>;

  LoopbackHttpServer(channel::Clock& clock, LoopbackHttpLimits limits);
  ~LoopbackHttpServer() override;

  // Binds 127.0.0.1 on a port the system chooses; false when it cannot.
  bool listen();
  quint16 port() const;
  // Every request whose head has arrived.
  void onRequest(Handler handler) { handler_ = std::move(handler); }
  // A failure of accepting connections.
  void onError(std::function<void()> failed) { failed_ = std::move(failed); }
  // Stops listening and destroys every connection.
  void close();

 private:
  friend class LoopbackHttpRequest;
  void accept();
  // Takes the waiting connections on a turn of the event loop of their own.
  void acceptLater();
  // Closes the oldest connection that is not trusted; false when all are.
  bool evictUntrusted();
  void dispatch(const std::shared_ptr<LoopbackHttpRequest>& request);
  void release(LoopbackHttpRequest* request);

  channel::Clock& clock_;
  LoopbackHttpLimits limits_;
  QTcpServer* server_;
  Handler handler_;
  std::function<void()> failed_;
  std::vector<std::shared_ptr<LoopbackHttpRequest>> connections_;
  bool acceptQueued_ = false;
};

}  // namespace zelvan::ui
