// One admission and two boundary checks of a Whisper job: the guard reads
// the device through the host's resources channel in this process and
// sends each budget through the notebook backend (scheduler, storage
// worker, real engine); beside it a bare program makes the same channel
// call and sends the same three command texts through zelvan_call on one
// queued QThread.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QLibrary>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "channel/src/clock.h"
#include "channel/src/registry.h"
#include "engine/backend.h"
#include "generation/device_resources.h"
#include "json/parse.h"
#include "json/write.h"
#include "resources/resources_channel.h"
#include "text/base64.h"

namespace {

using core::json::Value;
using zelvan::ui::InferenceGuard;
using zelvan::ui::NativeBindings;
using zelvan::ui::NotebookBackend;

// The guard and the bare commands both send this size, so the two sides ask the engine for the
// same budget.
constexpr std::int64_t kModelBytes = 147'951'465;
constexpr std::int64_t kAudioSamples = 960'000;

// Benchmark functions receive only their state, so they reach these objects through globals. The
// two raw pointers refer to locals of main and hold only while main is running.
channel::SystemClock* programClock = nullptr;
channel::Registry* channels = nullptr;
std::shared_ptr<NotebookBackend> backend;
char* (*bareCall)(const char*) = nullptr;
void (*bareFree)(char*) = nullptr;

// A new guard is made on every call, so each measured round pays for one start and two boundary
// checks, never for a boundary on a guard left over from an earlier round.
QCoro::Task<> admitAndCheckTwice() {
  InferenceGuard::Options options;
  options.audioSamples = kAudioSamples;
  InferenceGuard guard(*backend, "whisper", kModelBytes, {}, zelvan::ui::deviceResourceReader(*channels), *programClock,
                       options);
  Value budget = co_await guard.start();
  benchmark::DoNotOptimize(budget);
  // Gives 480,000 remaining samples and then 0, the same counts that bareRun sends with its second
  // and third commands.
  for (std::int64_t remaining : {kAudioSamples - 480'000, std::int64_t{0}}) {
    InferenceGuard::BoundaryOptions boundary;
    boundary.remainingAudioSamples = remaining;
    Value next = co_await guard.boundary(boundary);
    benchmark::DoNotOptimize(next);
  }
  guard.close();
}

void BM_GuardStartAndTwoBoundaries(benchmark::State& state) {
  // waitFor runs an event loop until the coroutine has ended, so one iteration covers the whole
  // admission and both checks.
  for (auto _ : state) QCoro::waitFor(admitAndCheckTwice());
}

// The command text of one budget, as the guard writes it.
std::string budgetText(const Value& reading, std::int64_t samples, bool running) {
  Value command = Value::object();
  command.append("op", "inference_budget");
  command.append("resources", reading);
  command.append("model_bytes", kModelBytes);
  command.append("kind", "whisper");
  command.append("audio_samples", samples);
  command.append("running", running);
  return *core::json::write(command);
}

// Calls posted to port_ run on thread_, because a queued call runs in the thread its receiver
// object lives in.
class BareWorker {
 public:
  BareWorker() {
    port_.moveToThread(&thread_);
    thread_.start();
  }
  // A QThread must not be destroyed while it runs, so the destructor ends its event loop and waits
  // before the members go.
  ~BareWorker() {
    thread_.quit();
    thread_.wait();
  }

  // One text through zelvan_call on the worker; the reply parsed back on the main thread.
  Value call(const std::string& text) {
    // The lambdas below capture loop and parsed by reference. Both outlive the lambdas' use of
    // them, because call does not return until the reply lambda has quit the loop.
    QEventLoop loop;
    Value parsed;
    QMetaObject::invokeMethod(
        &port_,
        [&] {
          char* reply = bareCall(text.c_str());
          // The text is copied before bareFree releases the engine's buffer, as the copy is what
          // travels to the main thread.
          std::string copy(reply);
          bareFree(reply);
          // The application object lives on the main thread, so parsed is written there and not on
          // the worker. As the call is queued, it can only run once loop.exec is processing
          // events, so quit cannot come too early and be lost.
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [&, copy = std::move(copy)] {
                parsed = std::move(*core::json::parse(copy));
                loop.quit();
              },
              Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    loop.exec();
    return parsed;
  }

 private:
  QThread thread_;
  QObject port_;
};

// `readings` channel calls: one for all three commands, or one before each.
void bareRun(BareWorker& worker, int readings) {
  Value reading;
  for (int i = 0; i < 3; ++i) {
    // With readings at 1 only the first pass reads the device and the later commands reuse that
    // value; with 3 every pass reads it again.
    if (i == 0 || readings == 3) {
      reading = zelvan::ui::resourceReadingFrom(
          QCoro::waitFor(channels->invoke(zelvan::ui::kResourcesChannelName, "snapshot", channel::Value())));
    }
    // The three passes send 960,000, 480,000 and 0 samples, and only the first is marked as not
    // running.
    const std::int64_t samples = i == 0 ? kAudioSamples : i == 1 ? kAudioSamples - 480'000 : 0;
    Value answer = worker.call(budgetText(reading, samples, i != 0));
    benchmark::DoNotOptimize(answer);
  }
}

void BM_BareOneReadingThreeCommands(benchmark::State& state) {
  // Built outside the loop, so starting the thread is not part of the measured time.
  BareWorker worker;
  for (auto _ : state) bareRun(worker, 1);
}

void BM_BareThreeReadingsThreeCommands(benchmark::State& state) {
  BareWorker worker;
  for (auto _ : state) bareRun(worker, 3);
}

// Real time is used because the main thread mostly waits while other threads work; its CPU time
// would miss that work.
BENCHMARK(BM_BareOneReadingThreeCommands)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareThreeReadingsThreeCommands)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GuardStartAndTwoBoundaries)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The application object must exist first: the event loops here need it, and BareWorker posts
  // its replies to it.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);

  channel::SystemClock systemClock;
  programClock = &systemClock;
  channel::LocalRegistry registry(systemClock);
  channels = &registry;
  host::resources::ThermalMonitor& monitor = host::resources::ThermalMonitor::instance();
  host::resources::ResourcesChannel resources(registry, monitor);

  QTemporaryDir root;
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  NativeBindings bindings({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QString()});
  backend = QCoro::waitFor(NotebookBackend::open(root.path(), core::text::encode_base64(key), bindings));

  // The same library path as the bindings above, so both sides call the same engine.
  QLibrary engine(QStringLiteral(ZELVAN_REAL_NOTEBOOK));
  bareCall = reinterpret_cast<char* (*)(const char*)>(engine.resolve("zelvan_call"));
  bareFree = reinterpret_cast<void (*)(char*)>(engine.resolve("zelvan_free"));
  if (bareCall == nullptr || bareFree == nullptr) {
    std::fprintf(stderr, "engine exports not found\n");
    return 1;
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The notebook is closed while the application, the bindings and its folder still exist; root
  // deletes the folder only when main returns.
  QCoro::waitFor(backend->close());
  backend.reset();
  return 0;
}
