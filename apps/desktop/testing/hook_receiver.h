// A web-hook receiver on 127.0.0.1 for the automation tests: it reads each
// connection's request and, once the request's head and the body its
// content-length announces (none: no body) have come, counts it and writes
// `answer` (an empty `answer` keeps it silent). `received` is the latest
// connection's bytes so far.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace desktop_testing {

class HookReceiver : public QObject {
 public:
  HookReceiver() {
    server.listen(QHostAddress::LocalHost);
    connect(&server, &QTcpServer::newConnection, this, [this]() {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        ++connections;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { take(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this]() { ++closed; });
      }
    });
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/hook").arg(server.serverPort()); }
  QByteArray head() const { return received.left(received.indexOf("\r\n\r\n") + 2); }
  QByteArray body() const { return received.mid(received.indexOf("\r\n\r\n") + 4); }

  QTcpServer server;
  QByteArray answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";
  QByteArray received;
  // A whole request came.
  bool complete = false;
  int requests = 0;
  int connections = 0;
  int closed = 0;

 private:
  void take(QTcpSocket* socket) {
    QByteArray& buffer = buffers_[socket];
    buffer.append(socket->readAll());
    received = buffer;
    if (answered_.contains(socket)) return;
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    const QByteArray lower = buffer.left(end + 2).toLower();
    const qsizetype at = lower.indexOf("\r\ncontent-length: ");
    qint64 length = 0;
    if (at >= 0) {
      const qsizetype lineEnd = lower.indexOf("\r\n", at + 2);
      length = lower.mid(at + 18, lineEnd - at - 18).toLongLong();
    }
    if (buffer.size() - end - 4 < length) return;
    answered_.insert(socket);
    complete = true;
    ++requests;
    if (!answer.isEmpty()) socket->write(answer);
  }

  QHash<QTcpSocket*, QByteArray> buffers_;
  QSet<QTcpSocket*> answered_;
};

}  // namespace desktop_testing
