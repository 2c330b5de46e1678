// The HTTP layer's streamed request bodies, against a receiver on the
// loopback address: the pieces arrive as written, each taken before the
// next is given, and a force-close mid-body ends the connection.
#include "engine/http_exchange.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

#include "channel/src/clock.h"
#include "qt_test.h"
#include "task_wait.h"

using zelvan::testing::wait;
using zelvan::ui::HttpExchange;
using zelvan::ui::HttpFailure;
using zelvan::ui::HttpHead;
using zelvan::ui::HttpRequest;

namespace streamed_body_fixture {

// Takes one request at a time and answers 204 once its whole body came.
class BodyReceiver : public QObject {
 public:
  BodyReceiver() {
    server.listen(QHostAddress::LocalHost);
    connect(&server, &QTcpServer::newConnection, this, [this]() {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        ++connections;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { take(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this]() { ++closed; });
      }
    });
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/hook").arg(server.serverPort())); }

  QTcpServer server;
  QByteArray received;
  int connections = 0;
  int closed = 0;

 private:
  void take(QTcpSocket* socket) {
    received.append(socket->readAll());
    const qsizetype headEnd = received.indexOf("\r\n\r\n");
    if (headEnd < 0) return;
    const qsizetype lengthAt = received.indexOf("content-length: ");
    if (lengthAt < 0 || lengthAt > headEnd) return;
    const qsizetype lineEnd = received.indexOf("\r\n", lengthAt);
    const qint64 length = received.mid(lengthAt + 16, lineEnd - lengthAt - 16).toLongLong();
    if (received.size() - headEnd - 4 < length) return;
    socket->write("HTTP/1.1 204 No Content\r\n\r\n");
  }
};

HttpRequest streamedPost(const QUrl& url, qint64 length) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.streamedBody = true;
  request.headers = {{"content-length", QByteArray::number(length)}, {"idempotency-key", "d-1"}};
  return request;
}

QCoro::Task<HttpHead> sendPieces(HttpExchange& exchange, QList<QByteArray> pieces) {
  for (const QByteArray& piece : pieces) {
    exchange.writeBody(piece);
    co_await exchange.bodyTaken();
  }
  exchange.endBody();
  HttpHead head = co_await exchange.head();
  co_return head;
}

}  // namespace streamed_body_fixture

using namespace streamed_body_fixture;

class HttpExchangeTest : public QObject {
  Q_OBJECT

 private slots:
  void aStreamedBodyArrivesPieceByPiece() {
    BodyReceiver receiver;
    channel::FakeClock clock;
    const QList<QByteArray> pieces{QByteArray("{\"id\":"), QByteArray(40000, 'x'), QByteArray("}")};
    qint64 length = 0;
    for (const QByteArray& piece : pieces) length += piece.size();
    HttpExchange exchange(clock, streamedPost(receiver.url(), length));
    const HttpHead head = wait(sendPieces(exchange, pieces));
    QCOMPARE(head.status, 204);
    QCOMPARE(receiver.connections, 1);
    QVERIFY(receiver.received.startsWith("POST /hook HTTP/1.1\r\n"));
    QVERIFY2(receiver.received.contains("\r\ncontent-length: " + QByteArray::number(length) + "\r\n"),
             receiver.received.left(400).constData());
    QVERIFY(receiver.received.contains("\r\nidempotency-key: d-1\r\n"));
    QCOMPARE(receiver.received.mid(receiver.received.indexOf("\r\n\r\n") + 4), pieces.join());
  }

  // The connection limit ends once the request head is written: a body
  // that is slow to come is no failure to connect.
  void aSlowStreamedBodyOutlastsTheConnectionLimit() {
    BodyReceiver receiver;
    channel::FakeClock clock;
    HttpExchange exchange(clock, streamedPost(receiver.url(), 20), std::chrono::seconds(10));
    exchange.writeBody(QByteArray(10, 'a'));
    wait(exchange.bodyTaken());
    QTRY_VERIFY(receiver.received.endsWith("aaaaaaaaaa"));
    // The network thread tells the exchange that the request went out on its
    // own time, which the receiver's bytes may come before.
    wait(exchange.sent());
    clock.advance(std::chrono::seconds(11));
    QCoreApplication::processEvents();
    const HttpHead head = wait(sendPieces(exchange, {QByteArray(10, 'b')}));
    QCOMPARE(head.status, 204);
    QCOMPARE(receiver.closed, 0);
  }

  void closingMidBodyEndsTheConnection() {
    BodyReceiver receiver;
    channel::FakeClock clock;
    HttpExchange exchange(clock, streamedPost(receiver.url(), 100));
    exchange.writeBody(QByteArray(10, 'a'));
    wait(exchange.bodyTaken());
    QTRY_VERIFY(receiver.received.endsWith("aaaaaaaaaa"));
    exchange.abort();
    QVERIFY_THROWS_EXCEPTION(HttpFailure, wait(exchange.bodyTaken()));
    QVERIFY_THROWS_EXCEPTION(HttpFailure, wait(exchange.head()));
    QTRY_COMPARE(receiver.closed, 1);
    QCOMPARE(receiver.connections, 1);
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(HttpExchangeTest)
#include "http_exchange_test.moc"
