// The main of the desktop's engine benchmarks: a notebook of the real
// engine opened in a temporary folder through the desktop's backend, and
// the engine's own zelvan_call and zelvan_free for the bare programs that
// run beside it. ZELVAN_REAL_NOTEBOOK names the engine library.
#pragma once

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QLibrary>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/backend.h"
#include "json/parse.h"
#include "text/base64.h"

namespace bench_desktop {

struct Engine {
  std::shared_ptr<zelvan::ui::NotebookBackend> backend;
  QString root;
  char* (*call)(const char*) = nullptr;
  void (*free)(char*) = nullptr;

  // A command sent straight to the engine; its parsed reply.
  core::json::Value send(const std::string& command) const {
    char* reply = call(command.c_str());
    std::string copy(reply);
    free(reply);
    return std::move(*core::json::parse(copy));
  }
  // The "data" of a command's reply; none when it failed.
  std::optional<core::json::Value> data(const std::string& command) const {
    char* reply = call(command.c_str());
    auto envelope = core::json::parse(std::string_view(reply));
    free(reply);
    if (!envelope || !envelope->find("ok") || !envelope->find("ok")->as_bool()) return std::nullopt;
    const core::json::Value* data = envelope->find("data");
    return data ? *data : core::json::Value();
  }
};
inline Engine engine;

// A thread with an event loop of its own, for a bare program's engine
// calls; work posted to `port` runs there.
class WorkerThread {
 public:
  WorkerThread() {
    port.moveToThread(&thread_);
    thread_.start();
  }
  ~WorkerThread() {
    thread_.quit();
    thread_.wait();
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `work` on the thread, then waits in the calling thread's event
  // loop for its result, handed back there.
  template <class Work>
  auto run(Work work) -> decltype(work()) {
    std::optional<decltype(work())> answer;
    QMetaObject::invokeMethod(
        &port,
        [&] {
          auto result = work();
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [&answer, result = std::move(result)]() mutable { answer = std::move(result); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    while (!answer) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return std::move(*answer);
  }

  QObject port;

 private:
  QThread thread_;
};

// Adds `count` finished recordings to the notebook, one at a time: each is
// finished before the next is created. Non-zero when one fails.
inline int makeFinishedRecordings(int count) {
  for (int i = 0; i < count; ++i) {
    const std::string command = R"({"op":"create","title":"Meeting )" + std::to_string(i) + R"(","now_ms":)" +
                                std::to_string(1'700'000'000'000LL + i) + "}";
    const core::json::Value reply = engine.send(command);
    const core::json::Value* data = reply.find("data");
    const core::json::Value* capture = data != nullptr && data->is_object() ? data->find("capture") : nullptr;
    if (capture == nullptr || !capture->is_object()) {
      std::fprintf(stderr, "create failed: %s\n", command.c_str());
      return 1;
    }
    const std::string finish = R"({"op":"finish","id":")" + capture->find("recording_id")->as_string() + "\"}";
    if (!engine.send(finish).find("ok")->as_bool()) return 1;
  }
  return 0;
}

// Opens the notebook, runs `prepare` (a failure of it, non-zero, ends the
// program), then the registered benchmarks, in an `Application`.
template <class Application = QCoreApplication>
inline int runBenchmarks(int argc, char** argv, const std::function<int()>& prepare = {}) {
  Application app(argc, argv);
  benchmark::Initialize(&argc, argv);

  QTemporaryDir root;
  engine.root = root.path();
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  zelvan::ui::NativeBindings bindings({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QString()});
  engine.backend =
      QCoro::waitFor(zelvan::ui::NotebookBackend::open(root.path(), core::text::encode_base64(key), bindings));

  QLibrary library(QStringLiteral(ZELVAN_REAL_NOTEBOOK));
  engine.call = reinterpret_cast<char* (*)(const char*)>(library.resolve("zelvan_call"));
  engine.free = reinterpret_cast<void (*)(char*)>(library.resolve("zelvan_free"));
  if (engine.call == nullptr || engine.free == nullptr) {
    std::fprintf(stderr, "engine exports not found\n");
    return 1;
  }
  if (prepare) {
    if (const int failed = prepare()) return failed;
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  QCoro::waitFor(engine.backend->close());
  engine.backend.reset();
  return 0;
}

}  // namespace bench_desktop
