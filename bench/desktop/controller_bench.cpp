// A notebook of 10,000 recordings opened by the notebook controller: its
// initialize, up to the note list loaded as Notes, beside a bare program
// that sends the same {"op":"settings"} and {"op":"list","query":""} to
// the engine with zelvan_call and parses both replies with the project's
// JSON layer. Both reach the one open notebook of the backend.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <cstdio>
#include <string>

#include "common/bench_desktop_engine.h"
#include "common/bench_idle_session.h"
#include "channel/src/clock.h"
#include "app/controller.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

using core::json::Value;
using zelvan::ui::NotebookController;

constexpr int kRecordings = 10'000;

using bench_desktop::engine;

Value bareSend(const char* command) { return engine.send(command); }

void BM_BareSettingsAndList(benchmark::State& state) {
  for (auto _ : state) {
    Value settings = bareSend(R"({"op":"settings"})");
    Value list = bareSend(R"({"op":"list","query":""})");
    if (list.find("data")->as_array().size() != kRecordings) state.SkipWithError("wrong list");
    benchmark::DoNotOptimize(settings);
    benchmark::DoNotOptimize(list);
  }
}

// The floor of the required work: only the storage worker calls the
// engine, so the replies are decoded there and handed to the main thread,
// which frees them.
void BM_BareDecodedOnWorker(benchmark::State& state) {
  QThread thread;
  QObject port;
  port.moveToThread(&thread);
  thread.start();
  for (auto _ : state) {
    QEventLoop loop;
    QMetaObject::invokeMethod(
        &port,
        [&loop]() {
          auto replies = std::make_shared<std::pair<Value, Value>>(bareSend(R"({"op":"settings"})"),
                                                                   bareSend(R"({"op":"list","query":""})"));
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [&loop, replies]() mutable {
                benchmark::DoNotOptimize(replies->second);
                replies.reset();
                loop.quit();
              },
              Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    loop.exec();
  }
  thread.quit();
  thread.wait();
}

void BM_ControllerInitialize(benchmark::State& state) {
  channel::SystemClock clock;
  bench::IdleSession microphone;
  bench::IdleSession desktop;
  zelvan::ui::ControllerPlatform platform;
  platform.clock = &clock;
  platform.microphoneSession = &microphone;
  platform.desktopSession = &desktop;
  platform.deviceLanguage = QStringLiteral("en-US");
  for (auto _ : state) {
    NotebookController controller(engine.backend, engine.root, QStringLiteral("bench."), engine.root, platform);
    QCoro::waitFor(controller.initialize(true));
    if (controller.notes().size() != kRecordings) state.SkipWithError("wrong list");
    state.PauseTiming();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_BareSettingsAndList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareDecodedOnWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ControllerInitialize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench_desktop::runBenchmarks(argc, argv, [] { return bench_desktop::makeFinishedRecordings(kRecordings); });
}
