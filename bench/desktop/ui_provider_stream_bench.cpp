// A streamed provider answer of 4 MiB in 40,000 events from the loopback
// chat server, read through ProviderModels._complete with throttled drafts
// to a writer that does nothing; beside it a bare QNetworkAccessManager
// read of the same stream that splits the lines and parses every event's
// JSON, the floor of the work a reader of the stream must do.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "fake_chat_server.h"
#include "generation/provider_models.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

using core::json::Value;
using zelvan::testing::ChatReply;
using zelvan::testing::FakeChatServer;
using zelvan::ui::ProviderConfig;
using zelvan::ui::ProviderModels;

// Both benchmarks queue the same cached body on a FakeChatServer before each request, then hold a
// nested QEventLoop open until the read ends. One side awaits ProviderModels in a detached
// coroutine, the other collects lines in a readyRead handler. Results come back through locals
// captured by reference, so those locals must outlive loop.exec(). A read that fails ends its
// benchmark with SkipWithError instead of a time.
constexpr int kEvents = 40'000;
constexpr qsizetype kBodyBytes = 4 * 1024 * 1024;

// Events shaped as providers send them, three characters of text each,
// padded to 4 MiB in all; the last one ends the answer.
QByteArray streamBody() {
  QByteArray body;
  const qsizetype perEvent = kBodyBytes / kEvents;
  for (int i = 0; i < kEvents; ++i) {
    const bool last = i + 1 == kEvents;
    QByteArray event = R"(data: {"id":"chatcmpl-)";
    // The tail closes the id string opened above. The stop value carries its own quotes, so it
    // becomes a JSON string, while null stays bare. The two line feeds give the blank line that
    // ends a server-sent event.
    const QByteArray tail = QByteArray(R"(","object":"chat.completion.chunk","created":1700000000,"model":"m1",)") +
                            R"("choices":[{"index":0,"delta":{"content":"abc"},"finish_reason":)" +
                            (last ? R"("stop")" : "null") + "}]}\n\n";
    // The filler sits inside the id string, so the JSON stays valid and the text stays at three
    // characters.
    event += QByteArray(std::max<qsizetype>(1, perEvent - event.size() - tail.size()), 'x');
    event += tail;
    body += event;
  }
  return body;
}

const QByteArray& body() {
  // Built on the first call and kept until exit, so both benchmarks read identical bytes.
  static const QByteArray made = streamBody();
  return made;
}

ChatReply streamReply() {
  ChatReply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.pieces.push_back({body()});
  return reply;
}

// Answers each call at once with an empty object, so no engine is needed behind ProviderModels.
class NoRequests final : public zelvan::ui::NotebookApi {
 public:
  QCoro::Task<Value> call(Value) override { co_return Value::object(); }
};

class NoKeys final : public zelvan::ui::ProviderKeys {
 public:
  QCoro::Task<std::optional<QString>> read(const ProviderConfig&) override { co_return std::nullopt; }
  QCoro::Task<> write(const ProviderConfig&, std::optional<QString>) override { co_return; }
};

QCoro::Task<> ignoreDraft(QString, bool) { co_return; }

// The caller drops the returned task, so nobody could receive an exception from it. It is stored
// in `failure` instead, and the loop is quit on both paths.
QCoro::Task<> readThroughClient(ProviderModels& models, const ProviderConfig& config, std::exception_ptr& failure,
                                QEventLoop& loop) {
  try {
    Value part = *core::json::parse(R"({"segments":[{"text":"Hello"}]})");
    QString prompt = QStringLiteral("Write notes.");
    ProviderModels::Checkpoint draft = ignoreDraft;
    co_await models._complete(config, std::nullopt, prompt, std::move(part), std::move(draft));
  } catch (...) {
    failure = std::current_exception();
  }
  loop.quit();
}

void BM_ProviderCompleteStream(benchmark::State& state) {
  FakeChatServer server;
  channel::SystemClock clock;
  NoRequests api;
  NoKeys keys;
  ProviderModels models(api, Value::object(), []() { return true; }, keys, {}, clock);
  Value map = *core::json::parse(R"({"model":"m1","context_tokens":8192,"stream":true})");
  // The address is known only once the server runs, so it is added to the parsed map before the
  // config is made.
  map.set("base_url", server.url().toStdString());
  const ProviderConfig config = ProviderConfig::fromJson(map);
  for (auto _ : state) {
    server.enqueue(streamReply());
    std::exception_ptr failure;
    QEventLoop loop;
    readThroughClient(models, config, failure, loop);
    loop.exec();
    if (failure) {
      state.SkipWithError("the stream was not read");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * body().size());
}

// The bare read: lines split at LF, each "data: " line parsed as JSON.
void BM_BareStreamRead(benchmark::State& state) {
  FakeChatServer server;
  const QUrl url(server.url());
  for (auto _ : state) {
    server.enqueue(streamReply());
    // A new manager for each iteration means no connection is carried over from the one before.
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest request(url);
    request.setRawHeader("content-type", "application/json; charset=utf-8");
    QNetworkReply* reply = manager.post(request, QByteArray(R"({"model":"m1","stream":true})"));
    QByteArray pending;
    std::size_t events = 0;
    bool broken = false;
    QEventLoop loop;
    // Network chunks can end in the middle of a line. After a chunk such as "data: {}\ndata: {",
    // the first line is parsed and "data: {" stays in `pending` for the next call.
    QObject::connect(reply, &QNetworkReply::readyRead, [&]() {
      pending += reply->readAll();
      qsizetype start = 0;
      for (qsizetype end = pending.indexOf('\n', start); end >= 0; end = pending.indexOf('\n', start)) {
        // The view points into `pending`, so the buffer must not change until the line is parsed.
        const std::string_view line(pending.constData() + start, std::size_t(end - start));
        if (line.starts_with("data: ")) {
          const auto parsed = core::json::parse(line.substr(6));
          if (!parsed) broken = true;
          ++events;
        }
        start = end + 1;
      }
      // Consumed lines are cut off once per chunk, not once per line, which saves moving the rest
      // each time.
      pending.remove(0, start);
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    reply->deleteLater();
    // An early end of the connection also emits finished, so the count must reach 40,000 for the
    // read to be whole.
    if (broken || events != std::size_t(kEvents)) {
      state.SkipWithError("the bare read went wrong");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * body().size());
}

}  // namespace

// Wall time is reported because much of a read is waiting, which CPU time would leave out.
BENCHMARK(BM_ProviderCompleteStream)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareStreamRead)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
