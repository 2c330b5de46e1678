// One "poll" of the desktop audio channel with 32,768 bytes queued over its
// two lanes, from the call to its answer on the UI thread, beside a bare
// queued call to a QThread worker that copies 32,768 bytes and posts them
// back. Between iterations (untimed) each lane is fed 16,384 bytes and the
// session clock moves past them, so that every poll hands out all of it.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QThread>
#include <cstdlib>
#include <optional>

#include "audio/desktop_audio_channel.h"
#include "audio/testing/scripted_backend.h"

namespace {

using host::audio::Source;
using host::audio::testing::ScriptedBackend;
using host::audio::testing::ScriptedRead;

// Each benchmark sends a request from the UI thread and pumps its events in `processUntil` until
// an optional holds the answer. The channel benchmark runs on a fake clock and a scripted backend,
// so session time and audio move only when the loop moves them. The two bare ones hop to a QThread
// and back with queued calls, and fill the optional on the UI thread, so it needs no lock.
constexpr std::int64_t kStart = 1'000'000'000;
constexpr std::uint64_t kFramesPerLane = 8'192;  // 16,384 bytes, 512 ms
// Must agree with `kFramesPerLane`: 8,192 frames at 16,000 a second last 0.512 s.
constexpr std::int64_t kBufferNs = 512'000'000;

// QApplication keeps references to argc and argv, so these are static like the application itself.
// The platform variable must be set before the application is built, or Qt would look for a
// display.
QApplication& application() {
  static int argc = 1;
  static char name[] = "desktop_poll_bench";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(argc, argv);
  return app;
}

// Each pass sleeps until an event arrives, so whatever makes `done` true must come with an event
// on this thread.
template <class Done>
void processUntil(Done done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

QCoro::Task<> awaitInto(QCoro::Task<channel::CallResult> call, std::optional<channel::CallResult>& out) {
  out = co_await call;
}

void BM_ChannelPoll(benchmark::State& state) {
  application();
  channel::FakeClock clock(1'700'000'000'000, kStart);
  channel::LocalRegistry registry(clock);
  auto backend = std::make_shared<ScriptedBackend>();
  host::HostWindow window;
  window.setDesktopAudioChannel(std::make_unique<host::audio::DesktopAudioChannel>(registry, window, backend, clock));

  // `result` is written by reference from the coroutine. That holds because the lambda does not
  // return until the value is there.
  auto call = [&](const std::string& method, channel::Map arguments) {
    std::optional<channel::CallResult> result;
    awaitInto(registry.invoke(host::audio::kDesktopAudioChannel, method, std::move(arguments)), result);
    processUntil([&] { return result.has_value(); });
    return std::move(*result);
  };
  const channel::CallResult started = call("start", {{"sources", channel::List{"microphone", "system_audio"}}});
  const std::string id = *started.value.find("session_id")->get<std::string>();
  backend->waitIdle(Source::microphone);
  backend->waitIdle(Source::systemAudio);

  std::int64_t fed = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (Source source : host::audio::kSources) {
      // Audio is stamped with the clock's present value: 1,000,000,000 ns in the first iteration,
      // 1,512,000,000 ns in the second. `fed` and the clock must therefore grow by the same step.
      backend->feed(source, {ScriptedRead::audio(kFramesPerLane, static_cast<std::uint64_t>(kStart + fed))});
    }
    // Both lanes must have taken in their audio before timing resumes, otherwise the poll could
    // find less than the full 32,768 bytes.
    backend->waitIdle(Source::microphone);
    backend->waitIdle(Source::systemAudio);
    fed += kBufferNs;
    clock.advance(std::chrono::nanoseconds(kBufferNs));
    state.ResumeTiming();

    const channel::CallResult poll = call("poll", {{"session_id", id}, {"max_bytes", std::int64_t{32'768}}});
    const channel::List& frames = *poll.value.find("frames")->get<channel::List>();
    bytes = 0;
    for (const channel::Value& frame : frames) bytes += frame.find("pcm")->get<channel::Bytes>()->size();
    if (bytes != 32'768) {
      state.SkipWithError("the poll did not hand out the 32,768 bytes queued");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  window.release();
}

void BM_BareQueuedCopy(benchmark::State& state) {
  application();
  QThread thread;
  QObject worker;
  worker.moveToThread(&thread);
  thread.start();
  QObject ui;
  const std::vector<std::uint8_t> source(32'768, 7);
  for (auto _ : state) {
    std::optional<std::vector<std::uint8_t>> answer;
    // The outer call runs on the worker's thread and the inner one on the thread of `ui`, which is
    // this one. Both are queued, so the time covers two passes through an event loop.
    QMetaObject::invokeMethod(
        &worker,
        [&] {
          std::vector<std::uint8_t> copy(source.begin(), source.end());
          QMetaObject::invokeMethod(
              &ui, [&answer, copy = std::move(copy)]() mutable { answer = std::move(copy); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    processUntil([&] { return answer.has_value(); });
    benchmark::DoNotOptimize(answer->data());
  }
  // The thread has to be stopped before the locals are destroyed, since destroying a running
  // QThread is fatal.
  thread.quit();
  thread.wait();
}

// The floor of the reply's own work: the bare queued call whose worker
// builds the 52 frames of a poll's answer (four members each, the audio
// copied into its byte array) and posts them back.
void BM_BareQueuedFrames(benchmark::State& state) {
  application();
  QThread thread;
  QObject worker;
  worker.moveToThread(&thread);
  thread.start();
  QObject ui;
  const std::vector<std::uint8_t> source(32'768, 7);
  for (auto _ : state) {
    std::optional<channel::Value> answer;
    QMetaObject::invokeMethod(
        &worker,
        [&] {
          channel::List frames;
          for (std::size_t at = 0, sequence = 0; at < source.size(); ++sequence) {
            // 51 frames of 640 bytes make 32,640, and the 52nd carries the last 128.
            const std::size_t length = std::min<std::size_t>(640, source.size() - at);
            channel::Map frame;
            frame.emplace("source", "microphone");
            frame.emplace("sequence", static_cast<std::int64_t>(sequence));
            // Two bytes are one sample of 62,500 ns, so a byte counts 31,250 ns: the second frame,
            // at byte 640, starts at 20 ms.
            frame.emplace("start_ns", static_cast<std::int64_t>(at) * 31'250);
            frame.emplace("pcm", channel::Bytes(source.begin() + at, source.begin() + at + length));
            frames.emplace_back(std::move(frame));
            at += length;
          }
          // The shared pointer lets the queued lambda be copied without copying the frames, which
          // are then moved out on the UI thread.
          auto built = std::make_shared<channel::List>(std::move(frames));
          QMetaObject::invokeMethod(
              &ui, [&answer, built] { answer.emplace(std::move(*built)); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    processUntil([&] { return answer.has_value(); });
    benchmark::DoNotOptimize(answer->kind());
  }
  thread.quit();
  thread.wait();
}

}  // namespace

BENCHMARK(BM_BareQueuedCopy)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_BareQueuedFrames)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_ChannelPoll)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK_MAIN();
