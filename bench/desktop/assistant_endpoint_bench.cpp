// 1,000 tool listings, each on a new loopback connection, through the
// assistants' endpoint (head and header checks, the body, a guarded engine
// call answered at once with a 4 KiB tool list, the reply in flushed
// slices, the close), beside a bare QTcpServer that reads the same request
// and writes the same reply, in one run.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>
#include <string>

#include <QCoro/QCoroTask>

#include "assistants/assistants.h"
#include "json/write.h"

namespace {

using core::json::Value;

constexpr int kRequests = 1000;
const QByteArray kToken = "SeCrEt-ToKeN-0123456789abcdefghijklmnopqrst";

// An engine that answers every command at once with the same data.
class InstantEngine final : public zelvan::ui::NotebookApi {
 public:
  explicit InstantEngine(Value data) : data_(std::move(data)) {}
  QCoro::Task<Value> call(Value) override { co_return Value(data_); }

 private:
  Value data_;
};

// A tool list whose reply body is about 4 KiB.
Value toolList() {
  Value tools = Value::array();
  for (int i = 0; i < 16; ++i) {
    Value tool = Value::object();
    tool.set("name", "tool_" + std::to_string(i));
    tool.set("description", std::string(200, 'd'));
    tool.set("inputSchema", Value::object());
    tools.push(std::move(tool));
  }
  Value data = Value::object();
  data.set("tools", std::move(tools));
  return data;
}

QByteArray requestFor(quint16 port) {
  const QByteArray body = R"({"method":"tools/list"})";
  return "POST /assistant HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
         "\r\nAuthorization: Bearer " + kToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// One request on a new connection, read to the end of the connection.
qsizetype exchangeOnce(quint16 port, const QByteArray& request) {
  QTcpSocket socket;
  QEventLoop loop;
  qsizetype received = 0;
  QObject::connect(&socket, &QTcpSocket::connected, [&]() { socket.write(request); });
  QObject::connect(&socket, &QTcpSocket::readyRead, [&]() { received += socket.readAll().size(); });
  QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
  QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
  socket.connectToHost(QHostAddress::LocalHost, port);
  loop.exec();
  return received;
}

void runRequests(benchmark::State& state, quint16 port, qsizetype expected) {
  const QByteArray request = requestFor(port);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      if (exchangeOnce(port, request) != expected) {
        state.SkipWithError("a reply was not the expected one");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

QByteArray replyBytes() {
  Value reply = Value::object();
  reply.set("ok", true);
  reply.set("data", toolList());
  const QByteArray body = QByteArray::fromStdString(*core::json::write(reply));
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json; charset=utf-8\r\ncache-control: no-store\r\n"
         "content-length: " +
         QByteArray::number(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

void BM_Endpoint(benchmark::State& state) {
  QTemporaryDir root;
  InstantEngine engine(toolList());
  channel::SystemClock clock;
  zelvan::ui::AssistantService service(engine, []() { return true; }, root.filePath("assistant-profiles"), clock);
  QCoro::waitFor(service.listen());
  runRequests(state, QUrl(*service.endpoint()).port(), replyBytes().size());
  QCoro::waitFor(service.shutdown());
}
BENCHMARK(BM_Endpoint)->Unit(benchmark::kMillisecond);

// The floor: a bare server that reads the request head and its body, then
// writes the same reply and closes.
void BM_BareServer(benchmark::State& state) {
  const QByteArray reply = replyBytes();
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&server, &QTcpServer::newConnection, [&]() {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer, &reply]() {
        *buffer += socket->readAll();
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) return;
        const qsizetype length = buffer->indexOf("Content-Length: ");
        const qsizetype lengthEnd = buffer->indexOf("\r\n", length);
        const qsizetype body = buffer->mid(length + 16, lengthEnd - length - 16).toLongLong();
        if (buffer->size() < end + 4 + body) return;
        socket->write(reply);
        socket->disconnectFromHost();
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  runRequests(state, server.serverPort(), reply.size());
}
BENCHMARK(BM_BareServer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
