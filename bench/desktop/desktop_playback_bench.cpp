// Playing a 60-minute recording through the notebook controller: `play()`
// renders it, loads it into the host's player and resumes, up to the
// player's first position report. Beside it, a bare program sends the same
// "render" with zelvan_call, checks the WAV header and starts a QAudioSink
// on the file; its "first report" is the same 100 ms cadence after the
// output started, and its start alone is measured too. Both run in one
// process on the sound server of apps/desktop/testing/session.py:
//
//   python3 apps/desktop/testing/session.py -- build-rel/bench/desktop_playback_bench
#include <benchmark/benchmark.h>

#include <QAudioSink>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMediaDevices>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "audio/wav_player.h"
#include "common/bench_desktop_engine.h"
#include "common/bench_idle_session.h"
#include "channel/src/clock.h"
#include "app/controller.h"
#include "engine/waits.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

using core::json::Value;
using zelvan::ui::NotebookController;

constexpr int kRate = 16'000;
constexpr std::int64_t kSeconds = 60 * 60;

using bench_desktop::engine;

std::string recordingId;
std::optional<Value> importedNote;

// An hour of a quiet 440 Hz tone, 16 kHz mono 16-bit PCM, written a second
// at a time.
bool writeHour(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(kSeconds * kRate * 2);
  const auto le = [](std::uint32_t value, int bytes) {
    QByteArray out(bytes, 0);
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  file.write("RIFF" + le(36 + dataBytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(kRate, 4) +
             le(kRate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(dataBytes, 4));
  QByteArray second(kRate * 2, 0);
  for (int i = 0; i < kRate; ++i) {
    const auto sample = static_cast<std::int16_t>(2000 * std::sin(2 * 3.14159265358979 * 440 * i / kRate));
    second[2 * i] = static_cast<char>(sample & 0xff);
    second[2 * i + 1] = static_cast<char>((sample >> 8) & 0xff);
  }
  for (std::int64_t s = 0; s < kSeconds; ++s) {
    if (file.write(second) != second.size()) return false;
  }
  return file.flush();
}

std::string renderCommand() {
  return R"({"op":"audio","command":{"action":"render","id":")" + recordingId + R"("}})";
}

// The host's player, with a listener of the benchmark's own beside the
// controller's: it counts position reports.
class ObservedPlayback final : public channel::AudioPlayback {
 public:
  explicit ObservedPlayback(channel::Clock& clock) : real_(clock) {}
  std::unique_ptr<channel::AudioPlayer> createPlayer() override {
    auto player = real_.createPlayer();
    player->listen({[this](std::int64_t) { ++positions; }, nullptr});
    return player;
  }
  int positions = 0;

 private:
  host::audio::WavPlayback real_;
};

QCoro::Task<> playThenMark(NotebookController& controller, bool* done) {
  co_await controller.play();
  *done = true;
}

// Runs the event loop until `done` holds, at most a minute; whether it holds.
bool spinUntil(const std::function<bool()>& done) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < 60'000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return done();
}

void BM_ControllerPlay(benchmark::State& state) {
  channel::SystemClock clock;
  ObservedPlayback playback(clock);
  bench::IdleSession microphone;
  bench::IdleSession desktop;
  zelvan::ui::ControllerPlatform platform;
  platform.clock = &clock;
  platform.playback = &playback;
  platform.microphoneSession = &microphone;
  platform.desktopSession = &desktop;
  platform.deviceLanguage = QStringLiteral("en-US");
  NotebookController controller(engine.backend, engine.root, QStringLiteral("bench."), engine.root, platform);
  QCoro::waitFor(controller.initialize(true));
  controller.select(zelvan::ui::Note(*importedNote));
  const QString id = QString::fromStdString(recordingId);
  for (auto _ : state) {
    state.PauseTiming();
    // Stops the player and forgets the loaded audio: the next play renders.
    QCoro::waitFor(controller.chooseAudio(id, std::nullopt));
    playback.positions = 0;
    state.ResumeTiming();
    bool played = false;
    zelvan::ui::runDetached(playThenMark(controller, &played));
    const bool reported = spinUntil([&] { return playback.positions > 0; });
    state.PauseTiming();
    spinUntil([&] { return played; });
    if (!reported || controller.message()) {
      state.SkipWithError(controller.message().value_or(QStringLiteral("no position report")).toStdString().c_str());
      break;
    }
    state.ResumeTiming();
  }
  // The backend stays open for the next run: no shutdown, which would close it.
  QCoro::waitFor(controller.pause());
}

// The bare program: render, header, output started and first written;
// with `report`, then the player's report cadence.
void bareStart(benchmark::State& state, bool report) {
  for (auto _ : state) {
    const Value reply = engine.send(renderCommand());
    const std::string path = reply.find("data")->find("path")->as_string();
    const host::audio::WavData data = host::audio::readWavHeader(path);
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(data.offset)) {
      state.SkipWithError("the rendered file could not be read");
      break;
    }
    QAudioFormat format;
    format.setSampleRate(kRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    QAudioSink sink(QMediaDevices::defaultAudioOutput(), format);
    sink.setBufferSize(kRate);
    QIODevice* output = sink.start();
    if (output == nullptr) {
      state.SkipWithError("no audio output");
      break;
    }
    output->write(file.read(std::min<qint64>(sink.bytesFree(), 64 * 1024)));
    if (report) {
      bool ticked = false;
      QTimer::singleShot(100, [&] { ticked = true; });
      spinUntil([&] { return ticked; });
    }
    state.PauseTiming();
    sink.stop();
    state.ResumeTiming();
  }
}

void BM_BareRenderAndSinkToReport(benchmark::State& state) { bareStart(state, true); }
void BM_BareRenderAndSinkStarted(benchmark::State& state) { bareStart(state, false); }

BENCHMARK(BM_BareRenderAndSinkStarted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_BareRenderAndSinkToReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_ControllerPlay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// An hour of audio imported as a recording.
int importHour() {
  QTemporaryDir source;
  const QString wav = source.filePath(QStringLiteral("hour.wav"));
  if (!writeHour(wav)) return 1;
  Value import = Value::object();
  import.set("op", "import_wav");
  import.set("path", wav.toStdString());
  import.set("title", "hour.wav");
  import.set("now_ms", std::int64_t{1'700'000'000'000});
  const Value imported = engine.send(*core::json::write(import));
  const Value* data = imported.find("data");
  const Value* capture = data != nullptr && data->is_object() ? data->find("capture") : nullptr;
  if (capture == nullptr || !capture->is_object()) {
    std::fprintf(stderr, "import failed: %s\n", core::json::write(imported)->c_str());
    return 1;
  }
  recordingId = capture->find("recording_id")->as_string();
  importedNote = *data;
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench_desktop::runBenchmarks(argc, argv, importHour); }
