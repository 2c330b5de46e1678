// A stand-in for the local model server in the model job's tests: it takes
// the server's command line, records it (one argument a line) and each
// chat request's body in the files that ZELVAN_FAKE_LLM_RECORD names (its
// process id too, every request's method and path, and that it listens,
// in the name followed by ".pid", ".requests" and ".listening"), and
// behaves as ZELVAN_FAKE_LLM_MODE says: "exit" ends at once with code 1,
// "unlisted" lists another model, "hang" reads requests and never
// answers; otherwise it lists the alias and streams ZELVAN_FAKE_LLM_ANSWER
// (default "ok") to every chat request that names it.
#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <map>
#include <memory>

#include "fake_chat_server.h"

namespace {

struct Request {
  QByteArray buffer;
  bool headRead = false;
  QByteArray method;
  QByteArray path;
  QByteArray authorization;
  qint64 length = 0;
};

QByteArray argument(const QStringList& arguments, const QString& flag) {
  const qsizetype at = arguments.indexOf(flag);
  return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1].toUtf8() : QByteArray();
}

void append(const QString& path, const QByteArray& text) {
  QFile file(path);
  if (file.open(QIODevice::Append)) file.write(text);
}

QByteArray reply(int status, const QByteArray& type, const QByteArray& body) {
  return "HTTP/1.1 " + QByteArray::number(status) + " X\r\ncontent-type: " + type +
         "\r\nconnection: close\r\ncontent-length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList arguments = app.arguments().mid(1);
  const QString record = qEnvironmentVariable("ZELVAN_FAKE_LLM_RECORD");
  const QString mode = qEnvironmentVariable("ZELVAN_FAKE_LLM_MODE");
  if (!record.isEmpty()) {
    append(record + ".pid", QByteArray::number(QCoreApplication::applicationPid()) + '\n');
    append(record, arguments.join('\n').toUtf8() + '\n');
  }
  if (mode == QLatin1String("exit")) return 1;

  QFile keyFile(QString::fromUtf8(argument(arguments, "--api-key-file")));
  if (!keyFile.open(QIODevice::ReadOnly)) return 1;
  const QByteArray bearer = "Bearer " + keyFile.readAll();
  const QByteArray alias = argument(arguments, "--alias");
  const QByteArray listed = mode == QLatin1String("unlisted") ? "another-model" : alias;
  const QString answer = qEnvironmentVariable("ZELVAN_FAKE_LLM_ANSWER", QStringLiteral("ok"));

  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, static_cast<quint16>(argument(arguments, "--port").toUInt()))) return 1;
  if (!record.isEmpty()) append(record + ".listening", "yes");
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      auto request = std::make_shared<Request>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket, request] {
        request->buffer += socket->readAll();
        if (!request->headRead) {
          const qsizetype end = request->buffer.indexOf("\r\n\r\n");
          if (end < 0) return;
          const QList<QByteArray> lines = request->buffer.left(end).split('\n');
          request->buffer.remove(0, end + 4);
          const QList<QByteArray> first = lines.first().split(' ');
          request->method = first.value(0);
          request->path = first.value(1);
          for (const QByteArray& line : lines.mid(1)) {
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.left(colon).trimmed().toLower();
            if (name == "authorization") request->authorization = line.mid(colon + 1).trimmed();
            if (name == "content-length") request->length = line.mid(colon + 1).trimmed().toLongLong();
          }
          request->headRead = true;
          if (!record.isEmpty()) append(record + ".requests", request->method + ' ' + request->path + '\n');
        }
        if (mode == QLatin1String("hang")) return;
        if (request->buffer.size() < request->length) return;
        if (request->authorization != bearer) {
          socket->write(reply(401, "application/json", "{}"));
        } else if (request->method == "GET" && request->path == "/v1/models") {
          socket->write(reply(200, "application/json", R"({"object":"list","data":[{"id":")" + listed + R"("}]})"));
        } else if (request->method == "POST" && request->path == "/v1/chat/completions") {
          if (!record.isEmpty()) append(record + ".bodies", request->buffer + '\n');
          const QByteArray events = zelvan::testing::chatEvent(answer) + zelvan::testing::chatEvent({}, "stop") +
                                    "data: [DONE]\n\n";
          socket->write("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n" + events);
        } else {
          socket->write(reply(404, "application/json", "{}"));
        }
        socket->disconnectFromHost();
      });
    }
  });
  return QCoreApplication::exec();
}
