// One "poll" of the desktop audio channel with 32,768 bytes queued over its
// two lanes, from the call to its answer on the UI thread, beside a bare
// queued call to a QThread worker that copies 32,768 bytes and posts them
// back. Between iterations (untimed) each lane is fed 16,384 bytes and the
// session clock moves past them, so that every poll hands out all of it.
//
// Settling the scripted lanes after a feed leaves every thread asleep for
// about 5 ms (a lane's wait), and a thread woken after such a sleep is much
// slower to answer than one woken back to back. The bare calls are measured
// both ways: back to back, and after the same untimed settling of a scripted
// session (fed nothing), which is the bare floor the channel's poll meets.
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

constexpr std::int64_t kStart = 1'000'000'000;
constexpr std::uint64_t kFramesPerLane = 8'192;  // 16,384 bytes, 512 ms
constexpr std::int64_t kBufferNs = 512'000'000;

QApplication& application() {
  static int argc = 1;
  static char name[] = "desktop_poll_bench";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication app(argc, argv);
  return app;
}

template <class Done>
void processUntil(Done done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

QCoro::Task<> awaitInto(QCoro::Task<channel::CallResult> call, std::optional<channel::CallResult>& out) {
  out = co_await call;
}

// The channel in its window over scripted lanes, with a session of both
// sources started.
class ScriptedChannel {
 public:
  ScriptedChannel() : registry_(clock_), backend_(std::make_shared<ScriptedBackend>()) {
    window_.setDesktopAudioChannel(
        std::make_unique<host::audio::DesktopAudioChannel>(registry_, window_, backend_, clock_));
    const channel::CallResult started = call("start", {{"sources", channel::List{"microphone", "system_audio"}}});
    id_ = *started.value.find("session_id")->get<std::string>();
    settle();
  }
  ~ScriptedChannel() { window_.release(); }

  channel::CallResult call(const std::string& method, channel::Map arguments) {
    std::optional<channel::CallResult> result;
    awaitInto(registry_.invoke(host::audio::kDesktopAudioChannel, method, std::move(arguments)), result);
    processUntil([&] { return result.has_value(); });
    return std::move(*result);
  }

  // Untimed: each lane is given the next 512 ms of audio (or nothing) and
  // has taken it, and the session clock moves past it.
  void feed(bool audio) {
    if (audio) {
      for (Source source : host::audio::kSources) {
        backend_->feed(source, {ScriptedRead::audio(kFramesPerLane, static_cast<std::uint64_t>(kStart + fed_))});
      }
      fed_ += kBufferNs;
      clock_.advance(std::chrono::nanoseconds(kBufferNs));
    } else {
      for (Source source : host::audio::kSources) backend_->feed(source, {});
    }
    settle();
  }

  const std::string& id() const { return id_; }

 private:
  void settle() {
    backend_->waitIdle(Source::microphone);
    backend_->waitIdle(Source::systemAudio);
  }

  QApplication& application_ = application();  // before the window
  channel::FakeClock clock_{1'700'000'000'000, kStart};
  channel::LocalRegistry registry_;
  std::shared_ptr<ScriptedBackend> backend_;
  host::HostWindow window_;
  std::string id_;
  std::int64_t fed_ = 0;
};

void BM_ChannelPoll(benchmark::State& state) {
  ScriptedChannel channel;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    channel.feed(true);
    state.ResumeTiming();

    const channel::CallResult poll =
        channel.call("poll", {{"session_id", channel.id()}, {"max_bytes", std::int64_t{32'768}}});
    const channel::List& frames = *poll.value.find("frames")->get<channel::List>();
    bytes = 0;
    for (const channel::Value& frame : frames) bytes += frame.find("pcm")->get<channel::Bytes>()->size();
    if (bytes != 32'768) {
      state.SkipWithError("the poll did not hand out the 32,768 bytes queued");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The bare program's two ends: a QThread worker and an object of the UI
// thread that its answers are posted to.
class BareWorker {
 public:
  BareWorker() {
    application();
    worker_.moveToThread(&thread_);
    thread_.start();
  }
  ~BareWorker() {
    thread_.quit();
    thread_.wait();
  }

  // One queued call: `work` runs on the worker, and what it makes is posted
  // back and handed over on the UI thread.
  template <class Work>
  auto call(Work work) {
    using Answer = decltype(work());
    std::optional<Answer> answer;
    QMetaObject::invokeMethod(
        &worker_,
        [&] {
          QMetaObject::invokeMethod(
              &ui_, [&answer, made = work()]() mutable { answer.emplace(std::move(made)); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    processUntil([&] { return answer.has_value(); });
    return std::move(*answer);
  }

 private:
  QThread thread_;
  QObject worker_;
  QObject ui_;
};

const std::vector<std::uint8_t>& bareSource() {
  static const std::vector<std::uint8_t> source(32'768, 7);
  return source;
}

std::vector<std::uint8_t> bareCopy() { return bareSource(); }

// The floor of the reply's own work: the 52 frames of a poll's answer (four
// members each, the audio copied into its byte array).
channel::List bareFrames() {
  const std::vector<std::uint8_t>& source = bareSource();
  channel::List frames;
  for (std::size_t at = 0, sequence = 0; at < source.size(); ++sequence) {
    const std::size_t length = std::min<std::size_t>(640, source.size() - at);
    channel::Map frame;
    frame.emplace("source", "microphone");
    frame.emplace("sequence", static_cast<std::int64_t>(sequence));
    frame.emplace("start_ns", static_cast<std::int64_t>(at) * 31'250);
    frame.emplace("pcm", channel::Bytes(source.begin() + at, source.begin() + at + length));
    frames.emplace_back(std::move(frame));
    at += length;
  }
  return frames;
}

// A bare call per iteration; with `settled`, after the untimed settling of
// a scripted session that the channel's poll waits through.
template <class Work>
void bareCalls(benchmark::State& state, Work work) {
  std::optional<ScriptedChannel> lanes;
  if (state.range(0) != 0) lanes.emplace();
  BareWorker worker;
  for (auto _ : state) {
    if (lanes) {
      state.PauseTiming();
      lanes->feed(false);
      state.ResumeTiming();
    }
    const auto answer = worker.call(work);
    benchmark::DoNotOptimize(answer.data());
  }
}

void BM_BareQueuedCopy(benchmark::State& state) { bareCalls(state, bareCopy); }
void BM_BareQueuedFrames(benchmark::State& state) { bareCalls(state, bareFrames); }

}  // namespace

// Argument 0: back to back; 1: after the lanes have settled.
BENCHMARK(BM_BareQueuedCopy)->Unit(benchmark::kMicrosecond)->Iterations(300)->ArgName("settled")->Arg(0)->Arg(1);
BENCHMARK(BM_BareQueuedFrames)->Unit(benchmark::kMicrosecond)->Iterations(300)->ArgName("settled")->Arg(0)->Arg(1);
BENCHMARK(BM_ChannelPoll)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK_MAIN();
