// One position report of the playing audio (a tenth of a second further,
// as the host's player reports ten times a second) with the note of a
// recording of 200 transcript segments open on the home, the program's
// pages in place: through the controller's change listeners (the home, its
// player strips, the quick recording menu, the recording detail) to the
// next painted frame, and through the listeners alone. Beside it, the
// frame of the same home drawn with nothing changed: the floor that its
// widgets set.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QVBoxLayout>

#include <QCoro/QCoroTask>

#include <memory>
#include <string>

#include "common/bench_desktop_engine.h"
#include "common/bench_idle_session.h"
#include "channel/src/clock.h"
#include "app/controller.h"
#include "home/destination_pages.h"
#include "home/home_screen.h"
#include "home/recording_area.h"
#include "home/recording_view.h"
#include "json/write.h"
#include "scripted_playback.h"
#include "widgets/theme.h"

namespace {

using core::json::Value;
using zelvan::ui::NotebookController;
using zelvan::ui::NotebookHome;

constexpr int kSegments = 200;
const QSize kWindow(1280, 720);

std::string recordingId;

// A finished recording of ten minutes whose transcript has 200 segments.
int makeRecording() {
  const Value created = bench_desktop::engine.send(R"({"op":"create","title":"Weekly review","now_ms":1700000000000})");
  const Value* data = created.find("data");
  const Value* capture = data != nullptr && data->is_object() ? data->find("capture") : nullptr;
  if (capture == nullptr || !capture->is_object()) return 1;
  recordingId = capture->find("recording_id")->as_string();
  const std::string gap = R"({"op":"gap","start_ns":0,"duration_ns":600000000000,"id":")" + recordingId + "\"}";
  if (!bench_desktop::engine.send(gap).find("ok")->as_bool()) return 1;
  if (!bench_desktop::engine.send(R"({"op":"finish","id":")" + recordingId + "\"}").find("ok")->as_bool()) return 1;
  Value segments = Value::array();
  for (int s = 0; s < kSegments; ++s) {
    Value segment = Value::object();
    segment.set("start_ms", s * 3000);
    segment.set("end_ms", s * 3000 + 2800);
    segment.set("text", "Segment " + std::to_string(s) + ": we went through the roadmap and the budget once more.");
    segments.push(std::move(segment));
  }
  Value command = Value::object();
  command.set("op", "set_transcript");
  command.set("id", recordingId);
  command.set("segments", std::move(segments));
  command.set("model_id", "asr");
  command.set("user_edit", false);
  command.set("now_ms", 1'700'000'100'000LL);
  return bench_desktop::engine.send(core::json::write(command).value_or("")).find("ok")->as_bool() ? 0 : 1;
}

// The turn of the event loop that follows: what was deleted later goes
// (widgets a redraw replaced), then the frame is painted.
void paint(QWidget& window) {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  benchmark::DoNotOptimize(window.grab());
}

// The home with the recording's note open and its audio playing, made
// once: the home shuts the controller down when it goes.
struct PlayingHome {
  channel::SystemClock clock;
  zelvan::testing::ScriptedPlayback playback;
  bench::IdleSession microphone;
  bench::IdleSession desktop;
  std::unique_ptr<NotebookController> controller;
  std::unique_ptr<QWidget> window;
  NotebookHome* home = nullptr;
  std::string failure;
  std::int64_t positionMs = 0;

  PlayingHome() {
    zelvan::ui::ControllerPlatform platform;
    platform.clock = &clock;
    platform.playback = &playback;
    platform.microphoneSession = &microphone;
    platform.desktopSession = &desktop;
    platform.deviceLanguage = QStringLiteral("en-US");
    controller = std::make_unique<NotebookController>(bench_desktop::engine.backend, bench_desktop::engine.root,
                                                      QStringLiteral("bench."), bench_desktop::engine.root, platform);
    QCoro::waitFor(controller->initialize(true));
    window = std::make_unique<QWidget>();
    zelvan::ui::applyTheme(window.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window->resize(kWindow);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    zelvan::ui::HomePages pages;
    pages.recordingView = [](NotebookHome& home, QWidget* parent) {
      return zelvan::ui::homeRecordingView(home, parent);
    };
    zelvan::ui::addRecordingArea(pages);
    zelvan::ui::addDestinationPages(pages);
    home = new NotebookHome(*controller, nullptr, {}, std::move(pages), window.get());
    layout->addWidget(home);
    window->show();
    paint(*window);
    const zelvan::ui::Note* recording = nullptr;
    for (const zelvan::ui::Note& note : controller->notes()) {
      if (note.id().toStdString() == recordingId) recording = &note;
    }
    if (recording == nullptr || recording->segments().size() != kSegments) {
      failure = "no recording of 200 segments";
      return;
    }
    QCoro::waitFor(home->openRecordingNote(*recording));
    QCoro::waitFor(controller->play(0));
    if (!playback.made || !controller->loadedRecordingId()) {
      failure = controller->message().value_or("nothing plays").toStdString();
      return;
    }
    playback.made->report("playing", 0);
    paint(*window);
  }

  void report() {
    positionMs += 100;
    playback.made->report("playing", positionMs);
  }
};

PlayingHome* rig = nullptr;

void BM_PositionReport(benchmark::State& state) {
  if (!rig) rig = new PlayingHome;
  if (!rig->failure.empty()) {
    state.SkipWithError(rig->failure.c_str());
    return;
  }
  for (auto _ : state) {
    rig->report();
    paint(*rig->window);
  }
  state.counters["widgets"] = static_cast<double>(rig->window->findChildren<QWidget*>().size());
}

// The report through the change listeners alone, and what they replaced
// deleted, up to the frame.
void BM_PositionReportListeners(benchmark::State& state) {
  if (!rig || !rig->failure.empty()) {
    state.SkipWithError("no home");
    return;
  }
  for (auto _ : state) {
    rig->report();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  paint(*rig->window);
}

// The floor: the frame of the same home drawn with nothing changed.
void BM_RepaintOnly(benchmark::State& state) {
  if (!rig || !rig->failure.empty()) {
    state.SkipWithError("no home");
    return;
  }
  for (auto _ : state) paint(*rig->window);
}

BENCHMARK(BM_PositionReport)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PositionReportListeners)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RepaintOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  return bench_desktop::runBenchmarks<QApplication>(argc, argv, makeRecording);
}
