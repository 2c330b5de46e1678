// 1,000 engine round trips from the user interface's main thread: through
// NotebookBackend (scheduler, storage worker, real engine), beside a bare
// program that calls zelvan_call for the same text on a QThread worker and
// posts each reply back to the main thread, where it is parsed.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/bench_desktop_engine.h"
#include "engine/backend.h"
#include "json/parse.h"

namespace {

using core::json::Value;
using zelvan::ui::NotebookBackend;

constexpr int kRoundTrips = 1000;
constexpr const char* kCommand = R"({"op":"settings"})";


QCoro::Task<> backendRoundTrips(NotebookBackend& notebook, const Value& command) {
  for (int i = 0; i < kRoundTrips; ++i) {
    Value data = co_await notebook.call(command);
    benchmark::DoNotOptimize(data);
  }
}

void BM_BackendRoundTrips(benchmark::State& state) {
  const Value command = *core::json::parse(kCommand);
  for (auto _ : state) QCoro::waitFor(backendRoundTrips(*bench_desktop::engine.backend, command));
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

// The bare program: the engine's text in, its reply copied and freed on the
// worker and parsed, then the next request sent from the main thread. The
// issue's bare program parses on the main thread; the storage worker must
// decode the reply itself and hand the value over, which is the floor of
// the required work (the value's memory is then freed on another thread).
enum class ParsedOn { Main, Worker };

class BareWorker {
 public:

  void roundTrips(int count, ParsedOn parsedOn) {
    QEventLoop loop;
    int left = count;
    std::function<void()> send = [&] {
      QMetaObject::invokeMethod(
          &worker_.port,
          [&] {
            char* reply = bench_desktop::engine.call(kCommand);
            std::string copy(reply);
            bench_desktop::engine.free(reply);
            std::optional<Value> value;
            if (parsedOn == ParsedOn::Worker) value = std::move(*core::json::parse(copy));
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [&, copy = std::move(copy), value = std::move(value)] {
                  if (value) {
                    benchmark::DoNotOptimize(*value);
                  } else {
                    auto parsed = core::json::parse(copy);
                    benchmark::DoNotOptimize(parsed);
                  }
                  if (--left == 0) {
                    loop.quit();
                  } else {
                    send();
                  }
                },
                Qt::QueuedConnection);
          },
          Qt::QueuedConnection);
    };
    send();
    loop.exec();
  }

 private:
  bench_desktop::WorkerThread worker_;
};

void BM_BareRoundTrips(benchmark::State& state) {
  BareWorker worker;
  for (auto _ : state) worker.roundTrips(kRoundTrips, ParsedOn::Main);
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

void BM_BareDecodedOnWorker(benchmark::State& state) {
  BareWorker worker;
  for (auto _ : state) worker.roundTrips(kRoundTrips, ParsedOn::Worker);
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

BENCHMARK(BM_BareRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareDecodedOnWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackendRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench_desktop::runBenchmarks(argc, argv); }
