// The scripted chat server as a program, for the end-to-end runs that set
// the program's provider up against it:
//
//     fake_chat_program RECORD
//
// It listens on a free loopback port, which it writes on its standard
// output as one line; answers every request with a streamed chat reply
// ("ok", then the finish reason "stop" and "[DONE]"); and appends each
// request to RECORD as one line of JSON: {"method", "path" as sent, "headers"
// with their names in lower case}, written before its answer. It runs until
// it is ended by a signal.
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

#include "fake_chat_server.h"
#include "json/value.h"
#include "json/write.h"

namespace {

zelvan::testing::ChatReply streamedAnswer() {
  return zelvan::testing::ChatReply::events(
      {zelvan::testing::chatChunk(QStringLiteral("ok")), zelvan::testing::chatChunk({}, QStringLiteral("stop")),
       "[DONE]"});
}

QByteArray recordLine(const zelvan::testing::RecordedRequest& request) {
  using core::json::Value;
  Value headers = Value::object();
  for (const auto& [name, value] : request.headers) headers.set(name.toStdString(), value.toStdString());
  Value line = Value::object();
  line.set("method", request.method.toStdString());
  line.set("path", request.path.toStdString());
  line.set("headers", std::move(headers));
  return QByteArray::fromStdString(core::json::write(line).value_or("{}")) + '\n';
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (app.arguments().size() != 2) {
    std::fputs("usage: fake_chat_program RECORD\n", stderr);
    return 2;
  }
  QFile record(app.arguments()[1]);
  if (!record.open(QIODevice::WriteOnly | QIODevice::Append)) return 1;
  zelvan::testing::FakeChatServer server;
  // Each request takes the queued answer before it is reported: one more
  // is queued for the next.
  server.enqueue(streamedAnswer());
  QObject::connect(&server, &zelvan::testing::FakeChatServer::requestReceived, &server, [&]() {
    record.write(recordLine(server.requests().back()));
    record.flush();
    server.enqueue(streamedAnswer());
  });
  std::printf("%u\n", unsigned(server.port()));
  std::fflush(stdout);
  return QCoreApplication::exec();
}
