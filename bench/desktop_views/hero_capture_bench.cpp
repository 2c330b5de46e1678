// The recording panel on a capture notification while a live transcript of
// 2,000 segments and 50 markers is shown: new inputs (the elapsed and saved
// times moved on, the lists handed over again) to the next painted frame,
// at full height and in the desktop card. Beside it, a bare QListView
// showing the same 2,050 rows after a dataChanged of all of them: its rows
// wrapped or each on one line, in the themed window or a plain one.
#include <benchmark/benchmark.h>

#include <QAbstractListModel>
#include <QApplication>
#include <QListView>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "bench_offscreen_main.h"
#include "capture/recording_panel.h"
#include "records/note.h"
#include "widgets/theme.h"

namespace {

using core::json::Value;

constexpr int kSegments = 2000;
constexpr int kMarkers = 50;
const QSize kWindow(1280, 720);

std::string segmentText(int i) {
  return "Segment " + std::to_string(i) + ": we should move the launch review to Thursday afternoon.";
}

std::vector<Value> segments() {
  std::vector<Value> made;
  for (int i = 0; i < kSegments; ++i) {
    Value segment = Value::object();
    segment.set("speaker_label", i % 3 == 0 ? std::string() : "Speaker " + std::to_string(i % 3));
    segment.set("start_ms", i * 1500);
    segment.set("text", segmentText(i));
    segment.set("complete", true);
    made.push_back(std::move(segment));
  }
  return made;
}

std::vector<Value> markers() {
  std::vector<Value> made;
  for (int i = 0; i < kMarkers; ++i) {
    Value marker = Value::object();
    marker.set("label", i % 5 == 0 ? std::string() : "Point " + std::to_string(i));
    marker.set("at_ns", static_cast<std::int64_t>(i) * 60'000'000'000);
    marker.set("removed", false);
    made.push_back(std::move(marker));
  }
  return made;
}

// Lets the views lay out (a list view does so on a timer of no delay),
// then paints the frame.
void paint(QWidget& window) {
  QCoreApplication::processEvents();
  benchmark::DoNotOptimize(window.grab());
}

void panelOnNotification(benchmark::State& state, bool desktop) {
  QWidget window;
  zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
  window.resize(kWindow);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  const std::vector<Value> liveSegments = segments();
  const std::vector<Value> liveMarkers = markers();
  zelvan::ui::HeroCaptureInputs inputs;
  inputs.desktop = desktop;
  inputs.active = true;
  inputs.sourceLabel = QStringLiteral("Microphone");
  inputs.liveStatus = QStringLiteral("Microphone \u00b7 Provisional preview \u00b7 may change in the final transcript");
  inputs.onTurnOffPreview = [] {};
  inputs.liveSegments = liveSegments;
  inputs.markers = liveMarkers;
  auto* panel = new zelvan::ui::HeroCapturePanel(inputs, &window);
  layout->addWidget(panel);
  window.show();
  paint(window);
  if (panel->transcript()->rows().rowCount() != 1 + kSegments + kMarkers)
    state.SkipWithError("the transcript does not hold every row");
  for (auto _ : state) {
    // What the home screen hands over on each notification of the capture.
    inputs.elapsedMs += 20;
    inputs.savedDurationMs += 20;
    inputs.liveSegments = liveSegments;
    inputs.markers = liveMarkers;
    panel->setInputs(inputs);
    paint(window);
  }
}

void BM_PanelFullHeight(benchmark::State& state) { panelOnNotification(state, false); }
BENCHMARK(BM_PanelFullHeight)->Unit(benchmark::kMicrosecond);

void BM_PanelDesktopCard(benchmark::State& state) { panelOnNotification(state, true); }
BENCHMARK(BM_PanelDesktopCard)->Unit(benchmark::kMicrosecond);

// The same rows as plain texts.
class Rows final : public QAbstractListModel {
 public:
  Rows() {
    texts_ << QStringLiteral("TRANSCRIPT");
    for (int i = 0; i < kSegments; ++i) texts_ << QString::fromStdString(segmentText(i));
    for (int i = 0; i < kMarkers; ++i) texts_ << QStringLiteral("Point %1 \u00b7 %2").arg(i).arg(i, 2, 10, QChar('0'));
  }
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(texts_.size()); }
  QVariant data(const QModelIndex& index, int role) const override {
    return role == Qt::DisplayRole ? QVariant(texts_[index.row()]) : QVariant();
  }
  void changeAll() { emit dataChanged(index(0), index(rowCount() - 1)); }

 private:
  QStringList texts_;
};

void BM_BareListView(benchmark::State& state) {
  QWidget window;
  if (state.range(1) != 0)
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
  window.resize(kWindow);
  auto* layout = new QVBoxLayout(&window);
  Rows rows;
  auto* list = new QListView(&window);
  list->setModel(&rows);
  // Wrapped as the transcript's rows are, or each on one line.
  list->setWordWrap(state.range(0) != 0);
  layout->addWidget(list);
  window.show();
  paint(window);
  for (auto _ : state) {
    rows.changeAll();
    paint(window);
  }
}
BENCHMARK(BM_BareListView)
    ->ArgNames({"wrapped", "themed"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN()
