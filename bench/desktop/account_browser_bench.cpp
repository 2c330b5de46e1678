// One sign-in return over the loopback listener: a fresh account browser
// listens, opens its authorize address (a launcher that answers at once),
// a client sends the website's redirect and the browser answers and hands
// back the callback address. Beside it a bare program listens with a plain
// QTcpServer, reads the request to its blank line and writes the same
// answer: the work any return listener must do.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <memory>
#include <optional>

#include "account/account_browser.h"
#include "channel/src/clock.h"

namespace {

using zelvan::ui::SystemAccountBrowser;

const QByteArray kAnswer =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Pragma: no-cache\r\nReferrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\nContent-Length: 63\r\n\r\n"
    "Return to quadrel to finish signing in. You can close this tab.";

QByteArray requestFor(quint16 port) {
  return "GET /auth/callback?state=S0&code=abc HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
         "\r\nUser-Agent: bench\r\nAccept: text/html\r\n\r\n";
}

// Sends the request and runs the loop until the server has closed.
bool exchangeOnce(quint16 port, const std::function<bool()>& finished) {
  QTcpSocket client;
  client.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
  client.write(requestFor(port));
  QByteArray answer;
  while (client.state() != QAbstractSocket::UnconnectedState || !finished()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    answer += client.readAll();
  }
  answer += client.readAll();
  return answer == kAnswer;
}

QCoro::Task<bool> launchAtOnce(QUrl) { co_return true; }

QCoro::Task<> awaitCallback(QCoro::Task<QUrl> task, std::shared_ptr<std::optional<QUrl>> into) {
  try {
    into->emplace(co_await task);
  } catch (...) {
    into->emplace();
  }
}

void AccountBrowserReturn(benchmark::State& state) {
  channel::SystemClock clock;
  for (auto _ : state) {
    SystemAccountBrowser::Options options;
    options.launch = &launchAtOnce;
    std::shared_ptr<SystemAccountBrowser> browser = SystemAccountBrowser::create(clock, options);
    auto ready = std::make_shared<std::optional<QUrl>>();
    awaitCallback(browser->prepare(), ready);
    const QString returnText = ready->value_or(QUrl()).toString(QUrl::FullyEncoded);
    const QUrl authorize(QStringLiteral("https://acct.test/authorize?state=S0&redirect_uri=") +
                         QString::fromLatin1(QUrl::toPercentEncoding(returnText)));
    auto callback = std::make_shared<std::optional<QUrl>>();
    awaitCallback(browser->open(authorize), callback);
    const bool answered = exchangeOnce(browser->port(), [&callback]() { return callback->has_value(); });
    if (!answered || !callback->has_value() || (*callback)->isEmpty()) {
      state.SkipWithError("the callback was not accepted");
      break;
    }
  }
}
BENCHMARK(AccountBrowserReturn);

void BareLoopbackAnswer(benchmark::State& state) {
  for (auto _ : state) {
    QTcpServer server;
    server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    bool done = false;
    QByteArray held;
    QObject::connect(&server, &QTcpServer::newConnection, [&server, &held, &done]() {
      QTcpSocket* socket = server.nextPendingConnection();
      QObject::connect(socket, &QTcpSocket::readyRead, [socket, &held, &done]() {
        held += socket->readAll();
        if (held.indexOf("\r\n\r\n") < 0) return;
        socket->write(kAnswer);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        done = true;
      });
    });
    if (!exchangeOnce(server.serverPort(), [&done]() { return done; })) {
      state.SkipWithError("the bare answer differs");
      break;
    }
  }
}
BENCHMARK(BareLoopbackAnswer);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
