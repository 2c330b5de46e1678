// Sixty seconds of the microphone and the computer's audio recorded from a
// scripted host through the desktop capture session into the real engine
// (polls of 32,768 bytes on the host channel, the two capture lanes, the
// capture path, the scheduler and the storage worker), beside a bare
// program that creates the same two recordings and appends the same chunks,
// 32,000 bytes each, with zelvan_call on one thread, and beside the same
// bare program calling the engine on a worker thread one command at a
// time, the floor of the work the storage worker requires. The session's clock is
// a fake one moved ahead whenever nothing is in flight, so that the figure
// is the work and not the 40 ms between polls.
#include <benchmark/benchmark.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/bench_desktop_engine.h"
#include "capture/desktop_capture.h"
#include "engine/backend.h"
#include "json/parse.h"
#include "scripted_desktop_audio.h"
#include "text/base64.h"

namespace {

using core::json::Value;
using zelvan::ui::CaptureSource;
using zelvan::ui::DesktopCaptureSession;
using zelvan::ui::NativeDesktopAudio;
using zelvan::ui::NotebookApi;

constexpr int kSeconds = 60;
constexpr std::size_t kChunkBytes = 32'000;
constexpr std::size_t kLaneBytes = kSeconds * kChunkBytes;
// The audio the lanes may hold before the host is left to wait.
constexpr std::int64_t kBackloggedBytes = 4 * kChunkBytes;


// Counts the commands on their way to the engine.
struct InFlight {
  explicit InFlight(int& count) : count(count) { ++count; }
  ~InFlight() { --count; }
  int& count;
};

class CountedPath final : public NotebookApi {
 public:
  explicit CountedPath(NotebookApi& path) : path_(path) {}
  QCoro::Task<Value> call(Value command) override {
    const InFlight counted(inFlight);
    co_return co_await path_.call(std::move(command));
  }
  int inFlight = 0;

 private:
  NotebookApi& path_;
};

QCoro::Task<> settle(QCoro::Task<> task, bool& done, std::exception_ptr& failure) {
  try {
    co_await task;
  } catch (...) {
    failure = std::current_exception();
  }
  done = true;
}

QCoro::Task<> started(DesktopCaptureSession& session) {
  co_await session.start("Bench", CaptureSource::microphoneAndComputer);
}

struct Rig {
  channel::FakeClock clock;
  channel::LocalRegistry registry{clock};
  desktop_testing::ScriptedDesktopAudio host{registry, clock};
  NativeDesktopAudio native{registry};
  CountedPath path{bench_desktop::engine.backend->captureBackend()};
  std::unique_ptr<DesktopCaptureSession> session =
      DesktopCaptureSession::fromOpenConfig(native, path, bench_desktop::engine.backend->openConfig(), clock);

  // Turns the event loop until `done`. When it has nothing to do the clock
  // moves on, so that the host is polled while the engine appends, unless
  // the lanes already hold a few chunks or only the engine can go on: then
  // it waits for the engine.
  template <class Done>
  void pump(Done done) {
    QAbstractEventDispatcher* events = QAbstractEventDispatcher::instance();
    while (!done()) {
      if (events->processEvents(QEventLoop::AllEvents) || done()) continue;
      if (path.inFlight > 0 && (session->pendingBytes() >= kBackloggedBytes || !host.hasLane("microphone") ||
                                !pollWanted())) {
        events->processEvents(QEventLoop::WaitForMoreEvents);
      } else {
        clock.advance(std::chrono::milliseconds(20));
      }
    }
  }
  // Audio is left on the host, or a stop waits for the host's states.
  bool pollWanted() {
    return !host.lane("microphone").packets.empty() || !host.lane("system_audio").packets.empty() ||
           session->stopping();
  }
  void drive(QCoro::Task<> task) {
    bool done = false;
    std::exception_ptr failure;
    settle(std::move(task), done, failure);
    pump([&] { return done; });
    if (failure) std::rethrow_exception(failure);
  }
  bool delivered() {
    return host.lane("microphone").packets.empty() && host.lane("system_audio").packets.empty() &&
           session->pendingBytes() == 0 && path.inFlight == 0;
  }
};

void BM_SessionSixtySecondsBothLanes(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.drive(started(*rig.session));
    state.PauseTiming();
    rig.host.play("microphone", kLaneBytes, 0, 0x21);
    rig.host.play("system_audio", kLaneBytes, 0, 0x43);
    state.ResumeTiming();
    rig.pump([&] { return rig.delivered(); });
    rig.drive(rig.session->stop());
    if (rig.session->failureCode() || rig.session->savedDurationMs() != kSeconds * 1000) {
      state.SkipWithError("the recording was not saved whole");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * std::int64_t(kLaneBytes));
}

// The engine's data of one reply; none when it failed.
std::optional<Value> bareData(const std::string& command) { return bench_desktop::engine.data(command); }

// The commands of two recordings of 60 s, made as the bare program needs
// them; `send` runs each and answers its data, none when it failed.
template <class Send>
bool bareRecordings(Send send) {
  static const std::vector<std::uint8_t> chunk = [] {
    std::vector<std::uint8_t> pcm(kChunkBytes);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::uint8_t(i * 7);
    return pcm;
  }();
  const auto created = send(
      R"({"op":"capture_sources","command":{"action":"create","title":"Bare","now_ms":1700000000000,)"
      R"("sources":["microphone","system_audio"]}})");
  if (!created) return false;
  std::vector<std::string> ids;
  for (const Value& note : created->find("recordings")->as_array()) {
    ids.push_back(note.find("capture")->find("recording_id")->as_string());
  }
  for (int second = 0; second < kSeconds; ++second) {
    for (const std::string& id : ids) {
      const std::string append = R"({"op":"append","id":")" + id + R"(","sequence":)" + std::to_string(second) +
                                 R"(,"start_ns":)" + std::to_string(std::int64_t(second) * 1'000'000'000) +
                                 R"(,"pcm_base64":")" + core::text::encode_base64(chunk) + R"("})";
      if (!send(append)) return false;
    }
  }
  for (const std::string& id : ids) {
    if (!send(R"({"op":"finish","id":")" + id + R"("})")) return false;
  }
  return true;
}

void BM_BareAppendsOnOneThread(benchmark::State& state) {
  for (auto _ : state) {
    if (!bareRecordings(bareData)) {
      state.SkipWithError("a command failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * std::int64_t(kLaneBytes));
}

// The floor of the required work: the engine is called on a worker thread
// of its own, one command at a time, each sent from the main thread and
// its reply parsed and handed back there, as the storage worker does.
void BM_BareAppendsThroughAWorker(benchmark::State& state) {
  bench_desktop::WorkerThread worker;
  for (auto _ : state) {
    if (!bareRecordings([&](const std::string& command) { return worker.run([&] { return bareData(command); }); })) {
      state.SkipWithError("a command failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * std::int64_t(kLaneBytes));
}

BENCHMARK(BM_BareAppendsOnOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareAppendsThroughAWorker)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SessionSixtySecondsBothLanes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench_desktop::runBenchmarks(argc, argv); }
