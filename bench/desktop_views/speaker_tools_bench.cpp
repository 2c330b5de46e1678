// A speaker revision of 2,000 turns: from opening "2000 speaker turns" to
// the first painted frame of the panel, beside a bare list view of the same
// 2,000 rows (the turn's time and speaker) opened in the same window.
#include <benchmark/benchmark.h>

#include <QListView>
#include <QStringListModel>
#include <QVBoxLayout>

#include <memory>
#include <string>

#include "bench_offscreen_main.h"
#include "engine/waits.h"
#include "fake_notebook_api.h"
#include "records/note.h"
#include "speech/speaker_tools.h"
#include "widgets/controls.h"

namespace {

using core::json::Value;
using zelvan::testing::FakeNotebookApi;

// Both benchmarks of the file take their row count from here, so the panel and the bare list
// always show the same number of turns.
constexpr int kTurns = 2000;
const QSize kWindow(900, 900);

// Turns start 3,000 ms apart and last 2,500 ms, which leaves a gap of 500 ms, and the speakers
// alternate. Turn 3, for example, has the id "t3", belongs to S2 (Bo) and runs from 9,000 to
// 11,500 ms.
Value revision() {
  Value turns = Value::array();
  for (int i = 0; i < kTurns; ++i) {
    Value turn = Value::object();
    turn.set("id", "t" + std::to_string(i));
    turn.set("speaker_id", i % 2 ? "S2" : "S1");
    turn.set("start_ms", 3'000 * i);
    turn.set("end_ms", 3'000 * i + 2'500);
    turns.push(std::move(turn));
  }
  Value active = Value::object();
  active.set("speakers", FakeNotebookApi::json(R"({"S1":"Ana","S2":"Bo"})"));
  active.set("turns", std::move(turns));
  Value reply = Value::object();
  reply.set("selected", "V1");
  reply.set("active", std::move(active));
  reply.set("revisions", FakeNotebookApi::json(R"([{"id":"V1","source":"model","speakers":2}])"));
  return reply;
}

class BenchHost final : public zelvan::ui::SpeakerToolsHost {
 public:
  FakeNotebookApi api;
  channel::FakeClock fakeClock;
  zelvan::ui::NotebookApi& backend() override { return api; }
  channel::Clock& clock() override { return fakeClock; }
  bool busy() const override { return false; }
  bool processingRunning() const override { return false; }
  std::optional<QString> speakerModelPath() const override { return std::nullopt; }
  zelvan::ui::SpeakerIdentificationStatus identification() const override { return {}; }
  QCoro::Task<> perform(std::function<QCoro::Task<>()> change) override { co_await change(); }
  QCoro::Task<> identifySpeakers(QString, int) override { co_return; }
  void cancelIdentification() override {}
  void play(std::int64_t) override {}
  zelvan::ui::ChangeSignal* changes() override { return nullptr; }
};

// The host is declared before the window, so the window and the panel it owns are destroyed first,
// while the host still exists.
void BM_OpenTurns(benchmark::State& state) {
  BenchHost host;
  host.api.answer("speakers", "list", revision());
  QWidget window;
  window.resize(kWindow);
  auto* layout = new QVBoxLayout(&window);
  auto* tools = new zelvan::ui::SpeakerTools(host, "R", true, &window);
  layout->addWidget(tools);
  window.show();
  paintNextFrame(window);
  for (auto _ : state) {
    auto* group = tools->findChild<zelvan::ui::ExpandableGroup*>();
    // A round only counts if it starts from a closed group with no row built; otherwise the timed
    // part would measure showing rows that were already there. This also catches a reload that has
    // not come through by the next round.
    if (!group || group->expanded() || !tools->turnList() || tools->turnList()->builtRows() != 0) {
      state.SkipWithError("the turns are not a fresh, closed list");
      break;
    }
    group->setExpanded(true);
    paintNextFrame(window);
    state.PauseTiming();
    // The next round opens a fresh, closed list, as a new revision shows.
    group->setExpanded(false);
    // The load is started without waiting for its end, and the frame after it is painted with the
    // timer stopped, so neither is charged to the next opening.
    zelvan::ui::runDetached(tools->load());
    paintNextFrame(window);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenTurns)->Unit(benchmark::kMillisecond);

void BM_BareListOfTurns(benchmark::State& state) {
  QStringList rows;
  for (int i = 0; i < kTurns; ++i) {
    rows << zelvan::ui::formatTime(3'000 * i) + QStringLiteral("–") + zelvan::ui::formatTime(3'000 * i + 2'500) +
                QStringLiteral("  ") + (i % 2 ? QStringLiteral("Bo") : QStringLiteral("Ana"));
  }
  QWidget window;
  window.resize(kWindow);
  auto* layout = new QVBoxLayout(&window);
  window.show();
  // The layout makes the window the list's parent, yet this pointer owns it too. Declared after
  // the window, the list is deleted first and leaves its parent, so it is not deleted twice.
  std::unique_ptr<QListView> list;
  std::unique_ptr<QStringListModel> model;
  for (auto _ : state) {
    // From the second round on, these two assignments also destroy the previous model and view,
    // within the timed part.
    model = std::make_unique<QStringListModel>(rows);
    list = std::make_unique<QListView>();
    list->setFixedHeight(320);
    list->setModel(model.get());
    layout->addWidget(list.get());
    paintNextFrame(window);
  }
}
BENCHMARK(BM_BareListOfTurns)->Unit(benchmark::kMillisecond);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN()
