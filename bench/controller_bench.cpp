// A notebook of 10,000 recordings opened by the notebook controller: its
// initialize, up to the note list loaded as Notes, beside a bare program
// that sends the same {"op":"settings"} and {"op":"list","query":""} to
// the engine with zelvan_call and parses both replies with the project's
// JSON layer. Both reach the one open notebook of the backend.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QLibrary>
#include <QRandomGenerator>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "channel/src/clock.h"
#include "bench_idle_session.h"
#include "controller.h"
#include "json/parse.h"
#include "json/write.h"
#include "text/base64.h"

namespace {

using core::json::Value;
using zelvan::ui::NativeBindings;
using zelvan::ui::NotebookBackend;
using zelvan::ui::NotebookController;

// Both the number of recordings main creates and the list length the benchmarks require, so a
// change here keeps the two in step.
constexpr int kRecordings = 10'000;

// Set in main before the benchmarks run and reset before it returns: the controllers share this
// handle, so the object does not outlive the application or the temporary folder.
std::shared_ptr<NotebookBackend> backend;
QString rootPath;
// Raw entry points, resolved in main from the same library path the backend's bindings are given.
char* (*bareCall)(const char*) = nullptr;
void (*bareFree)(char*) = nullptr;

// Copies the reply before handing it back to the engine's own free function, so the parsed value
// never refers to released memory. The reply must be a JSON text, as the parse result is
// dereferenced at once.
Value bareSend(const char* command) {
  char* reply = bareCall(command);
  std::string copy(reply);
  bareFree(reply);
  return std::move(*core::json::parse(copy));
}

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
  // An object moved to the thread makes queued calls run in that thread's event loop, which stands
  // in for the storage worker.
  QThread thread;
  QObject port;
  port.moveToThread(&thread);
  thread.start();
  for (auto _ : state) {
    // The lambdas hold this loop by reference, which is valid because exec returns only after the
    // final one has called quit. That one is queued to the main thread, so it cannot run before
    // exec starts and the quit cannot be lost.
    QEventLoop loop;
    QMetaObject::invokeMethod(
        &port,
        [&loop]() {
          // Both commands are sent and parsed on the worker; C++ leaves the order of these two
          // arguments open, so either may be sent first.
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
  // The thread has to be finished before it goes out of scope, since destroying a running QThread
  // aborts the program.
  thread.quit();
  thread.wait();
}

void BM_ControllerInitialize(benchmark::State& state) {
  // The platform takes plain pointers, so the clock and both sessions live outside the loop and
  // outlast each controller.
  channel::SystemClock clock;
  bench::IdleSession microphone;
  bench::IdleSession desktop;
  zelvan::ui::ControllerPlatform platform;
  platform.clock = &clock;
  platform.microphoneSession = &microphone;
  platform.desktopSession = &desktop;
  platform.deviceLanguage = QStringLiteral("en-US");
  for (auto _ : state) {
    NotebookController controller(backend, rootPath, QStringLiteral("bench."), rootPath, platform);
    QCoro::waitFor(controller.initialize(true));
    if (controller.notes().size() != kRecordings) state.SkipWithError("wrong list");
    // Events still queued after initialize are delivered off the clock. The controller's
    // destruction follows ResumeTiming, so it is counted.
    state.PauseTiming();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}

// Wall time is used because part of the work runs on other threads, which the main thread's CPU
// time would miss.
BENCHMARK(BM_BareSettingsAndList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareDecodedOnWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ControllerInitialize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);

  QTemporaryDir root;
  rootPath = root.path();
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  NativeBindings bindings({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QString()});
  // The notebook must be open before the first bareSend, as the bare commands name no notebook
  // themselves.
  backend = QCoro::waitFor(NotebookBackend::open(root.path(), core::text::encode_base64(key), bindings));

  QLibrary engine(QStringLiteral(ZELVAN_REAL_NOTEBOOK));
  bareCall = reinterpret_cast<char* (*)(const char*)>(engine.resolve("zelvan_call"));
  bareFree = reinterpret_cast<void (*)(char*)>(engine.resolve("zelvan_free"));
  if (bareCall == nullptr || bareFree == nullptr) return 1;
  // Titles and times differ per recording: i = 0 gives "Meeting 0" at 1700000000000, i = 9999
  // gives "Meeting 9999" at 1700000009999.
  for (int i = 0; i < kRecordings; ++i) {
    const std::string command =
        R"({"op":"create","title":"Meeting )" + std::to_string(i) + R"(","now_ms":)" +
        std::to_string(1'700'000'000'000LL + i) + "}";
    const Value reply = bareSend(command.c_str());
    const Value* data = reply.find("data");
    // A missing or non-object "data" becomes null here, so each form of failed create ends in the
    // one check below.
    const Value* capture = data != nullptr && data->is_object() ? data->find("capture") : nullptr;
    if (capture == nullptr || !capture->is_object()) {
      std::fprintf(stderr, "create failed: %s\n", core::json::write(reply)->c_str());
      return 1;
    }
    // One recording at a time: each is finished before the next.
    const std::string finish = R"({"op":"finish","id":")" + capture->find("recording_id")->as_string() + "\"}";
    const Value finished = bareSend(finish.c_str());
    if (!finished.find("ok")->as_bool()) return 1;
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Closing comes while the application can still run the coroutine and before root's destructor
  // removes the folder.
  QCoro::waitFor(backend->close());
  backend.reset();
  return 0;
}
