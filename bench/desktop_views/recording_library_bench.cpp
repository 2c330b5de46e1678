// The recording library listing 10,000 recordings, from the controller's
// list to the first painted frame: each round makes the library (its rows
// read from the notes: title, duration, transcript and notes state) and
// paints it. Beside it, a bare QListView fed the same 10,000 titles and
// subtitles, ready made, made and painted the same way.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListView>
#include <QStringListModel>
#include <QVBoxLayout>

#include <memory>

#include "common/bench_desktop_engine.h"
#include "channel/src/clock.h"
#include "channel/src/registry.h"
#include "app/controller.h"
#include "fake_recorder.h"
#include "home/recording_view.h"
#include "instant_playback.h"
#include "widgets/theme.h"

namespace {

using zelvan::ui::NotebookController;
using zelvan::ui::RecordingLibrary;
using zelvan::ui::RecordingListModel;

// Used twice: main() makes this many recordings, and Listed checks that the controller lists
// exactly as many.
constexpr int kRecordings = 10'000;
const QSize kLibrary(280, 800);

void paint(QWidget& window) {
  // Qt queues the showing of a widget added to the layout of a visible window, so this turn has to
  // come before the grab, which leaves hidden children out.
  QCoreApplication::processEvents();
  benchmark::DoNotOptimize(window.grab());
}

// Gives both benchmarks the same size, theme and zero margins. The window is shown while empty, so
// its own showing is not timed.
std::unique_ptr<QWidget> themedWindow() {
  auto window = std::make_unique<QWidget>();
  zelvan::ui::applyTheme(window.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
  window->resize(kLibrary);
  (new QVBoxLayout(window.get()))->setContentsMargins(0, 0, 0, 0);
  window->show();
  return window;
}

// The controller over the notebook of 10,000 recordings, made once.
struct Listed {
  // The order counts: channels is constructed from clock, and the controller, which is handed
  // pointers to the members above it, comes after them.
  channel::SystemClock clock;
  channel::LocalRegistry channels{clock};
  zelvan::testing::FakeRecorder recorder;
  zelvan::testing::InstantPlayback playback;
  std::unique_ptr<NotebookController> controller;
  std::string failure;

  Listed() {
    zelvan::ui::ControllerPlatform platform;
    platform.clock = &clock;
    platform.playback = &playback;
    platform.channels = &channels;
    platform.recorder = &recorder;
    platform.deviceLanguage = QStringLiteral("en-US");
    controller = std::make_unique<NotebookController>(bench_desktop::engine.backend, bench_desktop::engine.root,
                                                      QStringLiteral("bench."), bench_desktop::engine.root, platform);
    QCoro::waitFor(controller->initialize(true));
    // waitFor has run initialize() to its end, so the list can be counted. A mismatch is kept as
    // text for the benchmarks to report.
    if (controller->notes().size() != kRecordings) failure = "wrong list";
  }
};

Listed& listed() {
  // Made on the first call, ahead of that benchmark's loop, and never deleted, so its destructor
  // does not run at exit.
  static Listed* made = new Listed;
  return *made;
}

void BM_RecordingLibraryFirstPaint(benchmark::State& state) {
  Listed& rig = listed();
  // No return is needed: after SkipWithError the loop over state runs zero times.
  if (!rig.failure.empty()) state.SkipWithError(rig.failure.c_str());
  std::unique_ptr<QWidget> window = themedWindow();
  zelvan::ui::RecordingViewState viewState(*rig.controller);
  for (auto _ : state) {
    auto* library = new RecordingLibrary(viewState, {}, {}, window.get());
    window->layout()->addWidget(library);
    paint(*window);
    // Deleting the library also takes it out of the layout, so the next round starts from an empty
    // window; the pause keeps this out of the timing.
    state.PauseTiming();
    delete library;
    state.ResumeTiming();
  }
}

void BM_BareListViewFirstPaint(benchmark::State& state) {
  Listed& rig = listed();
  if (!rig.failure.empty()) state.SkipWithError(rig.failure.c_str());
  // Each row is one string of two lines, joined before the loop so that reading the notes is not
  // timed here.
  QStringList rows;
  for (const zelvan::ui::Note& note : rig.controller->notes())
    rows << RecordingListModel::title(note) + QLatin1Char('\n') + RecordingListModel::subtitle(note);
  std::unique_ptr<QWidget> window = themedWindow();
  for (auto _ : state) {
    auto* list = new QListView(window.get());
    // The list is the model's parent, so deleting the list deletes both.
    auto* model = new QStringListModel(rows, list);
    list->setModel(model);
    window->layout()->addWidget(list);
    paint(*window);
    state.PauseTiming();
    delete list;
    state.ResumeTiming();
  }
}

BENCHMARK(BM_RecordingLibraryFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareListViewFirstPaint)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin when the application object is constructed, so this has to be set
  // before that.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  return bench_desktop::runBenchmarks<QApplication>(
      argc, argv, [] { return bench_desktop::makeFinishedRecordings(kRecordings); });
}
