// A scripted HTTP/1.1 server on the loopback interface for the HTTP
// clients' tests: plain or TLS, one request per connection, each answered
// by the next queued reply (a status, headers and body pieces written with
// delays or held until the test releases them), then closed or kept open
// for the connection's next request.
// Every request is recorded: method, path, headers and body.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTcpSocket;

namespace zelvan::testing {

using HeaderList = std::vector<std::pair<QByteArray, QByteArray>>;

struct ChatPiece {
  QByteArray bytes;
  // Real time waited before the piece is written.
  std::chrono::milliseconds delay{0};
  // Written only after the test's next `release`.
  bool held = false;
};

struct ChatReply {
  enum class End { close, keepOpen };
  int status = 200;
  HeaderList headers;
  bool headHeld = false;
  std::vector<ChatPiece> pieces;
  End end = End::close;

  // An event stream: "data: EVENT" and an empty line per event, one piece
  // each.
  static ChatReply events(const std::vector<QByteArray>& events, End end = End::close);
  // One JSON body.
  static ChatReply json(const QByteArray& body, int status = 200);
};

struct RecordedRequest {
  QByteArray method;
  QByteArray path;
  HeaderList headers;  // names in lower case
  QByteArray body;
  QByteArray header(const QByteArray& name) const;
};

// A streamed chat chunk whose first choice's delta holds `content`, with
// the finish reason when one is given; and that chunk as one event.
QByteArray chatChunk(const QString& content, const QString& finish = {});
QByteArray chatEvent(const QString& content, const QString& finish = {});

// Runs the event loop until the condition holds (the network is real);
// false after 20 s.
bool runUntil(const std::function<bool()>& condition);

// A certificate authority made for one test run, and a server certificate
// for 127.0.0.1 that it signed.
struct TestCertificates {
  QSslCertificate authority;
  QSslCertificate server;
  QSslKey serverKey;
};
TestCertificates makeTestCertificates();

class FakeChatServer : public QObject {
  Q_OBJECT

 public:
  // Plain HTTP.
  FakeChatServer();
  // HTTPS with this certificate.
  FakeChatServer(const QSslCertificate& certificate, const QSslKey& key);
  ~FakeChatServer() override;

  quint16 port() const;
  // "http://127.0.0.1:PORT" (or https) followed by the path.
  QString url(const QString& path = QStringLiteral("/v1/chat/completions")) const;
  // Answers the next request without a reply of its own.
  void enqueue(ChatReply reply);
  // Answers every request for exactly this path (query included) with a
  // copy of this reply, before any queued one.
  void route(const QByteArray& path, ChatReply reply);
  // Lets go the next held head or piece of every request read so far,
  // also of one whose answer has not reached its hold yet.
  void release();
  const std::vector<RecordedRequest>& requests() const { return requests_; }
  int connections() const { return connections_; }

 signals:
  void requestReceived();

 private:
  struct Connection;
  void listen();
  void accept(QTcpSocket* socket);
  void readRequest(Connection& connection);
  void writeNext(const std::shared_ptr<Connection>& connection);

  std::unique_ptr<QTcpServer> server_;
  std::deque<ChatReply> replies_;
  std::vector<std::pair<QByteArray, ChatReply>> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> open_;
  int connections_ = 0;
};

}  // namespace zelvan::testing
