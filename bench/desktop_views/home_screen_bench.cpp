// One controller notification during a recording (a saved chunk moved the
// saved and elapsed times) with 10,000 recordings loaded: through the home
// screen's change listener and the capture surface bridge's refresh to the
// next painted frame of the home. Beside it, the frame of the home drawn
// with nothing changed (the floor that its widgets set), and a bare window
// with as many widgets whose one label changes its text before the frame
// is painted.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include <functional>
#include <vector>

#include "common/bench_desktop_engine.h"
#include "channel/src/clock.h"
#include "channel/src/plugins.h"
#include "channel/src/registry.h"
#include "app/controller.h"
#include "home/home_screen.h"
#include "instant_playback.h"
#include "widgets/theme.h"

namespace {

using zelvan::ui::NotebookController;
using zelvan::ui::NotebookHome;

constexpr int kRecordings = 10'000;
const QSize kWindow(1280, 800);

// A microphone session that records once started and announces every
// saved chunk.
class ChunkSession final : public zelvan::ui::RecordingSession {
 public:
  QCoro::Task<zelvan::ui::Note> start(QString, zelvan::ui::CaptureSource, std::optional<QString>) override {
    id = QStringLiteral("bench-recording");
    changed();
    core::json::Value capture = core::json::Value::object();
    capture.set("recording_id", "bench-recording");
    capture.set("state", "recording");
    core::json::Value note = core::json::Value::object();
    note.set("title", "Bench");
    note.set("version", 1);
    note.set("capture", std::move(capture));
    co_return zelvan::ui::Note(std::move(note));
  }
  QCoro::Task<> stop() override {
    id.reset();
    changed();
    co_return;
  }
  QCoro::Task<> pause() override { co_return; }
  QCoro::Task<> resume() override { co_return; }
  QCoro::Task<core::json::Value> addMarker() override { co_return core::json::Value::object(); }
  QCoro::Task<> shutdown() override { co_return; }
  bool active() const override { return id.has_value(); }
  bool starting() const override { return false; }
  bool stopping() const override { return false; }
  bool changingState() const override { return false; }
  bool paused() const override { return false; }
  std::int64_t pendingBytes() const override { return 0; }
  std::int64_t savedDurationMs() const override { return savedMs; }
  std::int64_t elapsedMs() const override { return savedMs + 37; }
  std::vector<core::json::Value> markers() const override { return {}; }
  std::vector<zelvan::ui::CaptureSourceStatus> sources() const override { return {}; }
  std::optional<QString> failureCode() const override { return std::nullopt; }
  std::optional<QString> recordingId() const override { return id; }
  void addListener(std::function<void()> listener) override { listeners.push_back(std::move(listener)); }

  void saveChunk() {
    savedMs += 100;
    changed();
  }
  void changed() {
    for (const auto& listener : listeners) listener();
  }

  std::optional<QString> id;
  std::int64_t savedMs = 0;
  std::vector<std::function<void()>> listeners;
};

using zelvan::testing::InstantPlayback;

void paint(QWidget& window) {
  QCoreApplication::processEvents();
  benchmark::DoNotOptimize(window.grab());
}

QWidget* themedWindow() {
  auto* window = new QWidget;
  zelvan::ui::applyTheme(window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
  window->resize(kWindow);
  return window;
}

// The widget count of the home, read by the bare program.
int homeWidgets = 0;
QWidget* homeWindow = nullptr;

// The controller with the home over it, recording, made once: the home
// shuts the controller down when it goes, and that closes the notebook.
struct RecordingHome {
  channel::SystemClock clock;
  ChunkSession microphone;
  ChunkSession desktop;
  InstantPlayback playback;
  std::unique_ptr<NotebookController> controller;
  std::unique_ptr<QWidget> window;
  std::string failure;

  RecordingHome() {
    zelvan::ui::ControllerPlatform platform;
    platform.clock = &clock;
    platform.playback = &playback;
    platform.microphoneSession = &microphone;
    platform.desktopSession = &desktop;
    platform.deviceLanguage = QStringLiteral("en-US");
    controller = std::make_unique<NotebookController>(bench_desktop::engine.backend, bench_desktop::engine.root,
                                                      QStringLiteral("bench."), bench_desktop::engine.root, platform);
    QCoro::waitFor(controller->initialize(true));
    if (controller->notes().size() != kRecordings) failure = "wrong list";
    window.reset(themedWindow());
    auto* home = new NotebookHome(*controller, nullptr, {}, {}, window.get());
    (new QVBoxLayout(window.get()))->addWidget(home);
    window->show();
    QCoro::waitFor(controller->startRecording());
    if (!controller->capture().active()) failure = controller->message().value_or("no recording").toStdString();
    paint(*window);
  }
};

void BM_HomeOnSavedChunk(benchmark::State& state) {
  static RecordingHome* rig = new RecordingHome;
  if (!rig->failure.empty()) state.SkipWithError(rig->failure.c_str());
  homeWidgets = static_cast<int>(rig->window->findChildren<QWidget*>().size());
  homeWindow = rig->window.get();
  for (auto _ : state) {
    rig->microphone.saveChunk();
    paint(*rig->window);
  }
  state.counters["widgets"] = homeWidgets;
}

// The floor: the frame of the same home drawn with nothing changed.
void BM_HomeRepaintOnly(benchmark::State& state) {
  QWidget* window = homeWindow;
  if (!window) {
    state.SkipWithError("no home");
    return;
  }
  for (auto _ : state) paint(*window);
}

void BM_BareLabelChange(benchmark::State& state) {
  std::unique_ptr<QWidget> window(themedWindow());
  auto* layout = new QVBoxLayout(window.get());
  auto* label = new QLabel(QStringLiteral("Saved audio 00:00"), window.get());
  layout->addWidget(label);
  // As many widgets as the home, in one column.
  for (int i = 1; i < std::max(homeWidgets, 1); ++i) {
    auto* filler = new QWidget(window.get());
    filler->setMinimumHeight(1);
    layout->addWidget(filler);
  }
  window->show();
  paint(*window);
  std::int64_t savedMs = 0;
  for (auto _ : state) {
    savedMs += 100;
    label->setText(QStringLiteral("Saved audio %1").arg(savedMs));
    paint(*window);
  }
  state.counters["widgets"] = static_cast<double>(window->findChildren<QWidget*>().size());
}

// The home first: the bare window takes its widget count.
BENCHMARK(BM_HomeOnSavedChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HomeRepaintOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareLabelChange)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  return bench_desktop::runBenchmarks<QApplication>(
      argc, argv, [] { return bench_desktop::makeFinishedRecordings(kRecordings); });
}
