// The delivery history with ten pages of 50 deliveries from a stand-in
// automations service: from the reply of the last page to the first
// complete paint offscreen, beside a bare scroll area that builds and
// paints the same 500 cards as plain labels and buttons, in the same run.
#include <benchmark/benchmark.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "automations/automation_connections_view.h"
#include "automations/webhook_automations.h"
#include "bench_offscreen_main.h"
#include "engine/storage_scheduler.h"
#include "engine/waits.h"
#include "json/parse.h"

namespace {

using core::json::Value;
using zelvan::ui::AutomationFolder;

// `PagedAutomations` stands in for the service and serves prepared pages, holding the last one
// behind a latch. `historyRun` loads the earlier pages, asks for the last, then opens the latch
// and times the step to the painted frame. `bareRun` times the building and painting of plain
// widgets for as many cards. Both delete their windows outside the measured time, and the
// benchmarks at the end report the two alone and in turn.
constexpr int kPages = 10;
constexpr int kPageSize = 50;

// For JSON that is known to parse, as the result is dereferenced directly.
Value historyJson(const std::string& text) { return *core::json::parse(text); }

// One delivery of a mix of states and destinations.
Value benchDelivery(int index) {
  // The state repeats every five deliveries and the destination every two, so the mix repeats
  // every ten: delivery 1 needs attention at a folder, delivery 6 at a webhook.
  static const char* const kStates[] = {"delivered", "needs_attention", "retry", "queued", "delivered"};
  Value delivery = Value::object();
  delivery.set("id", "delivery-" + std::to_string(index));
  delivery.set("rule_id", index % 2 == 0 ? "hook" : "folder");
  delivery.set("rule_revision", 1);
  delivery.set("state", kStates[index % 5]);
  delivery.set("destination_kind", index % 2 == 0 ? "webhook" : "folder");
  delivery.set("destination_name", index % 2 == 0 ? "Team hook" : "Exports");
  // Only the deliveries that need attention carry an error; the others have null.
  delivery.set("error", index % 5 == 1 ? Value("http_retry") : Value());
  // One minute apart, so delivery 499 is 499 minutes later than delivery 0.
  delivery.set("updated_at_ms", std::int64_t{1700000000000} + index * 60000);
  delivery.set("event", historyJson(R"({"trigger":"summary_ready"})"));
  delivery.set("selection", historyJson(R"({"sections":["summary","actions"]})"));
  return delivery;
}

// The ids must match the "rule_id" values of `benchDelivery`, which names a rule for each
// delivery.
const char* const kBenchRules =
    R"({"rules":[{"config":{"id":"hook","name":"Hook","destination_kind":"webhook"},"revision":1,"enabled":true},)"
    R"({"config":{"id":"folder","name":"Export","destination_kind":"folder"},"revision":1,"enabled":false}]})";

// Answers the history a page at a time; the last page waits for `lastReply`.
class PagedAutomations final : public zelvan::ui::WebhookAutomations {
 public:
  // All pages are built up front, so a history call in the timed part only copies one.
  PagedAutomations() {
    for (int page = 0; page < kPages; ++page) {
      Value deliveries = Value::array();
      for (int i = 0; i < kPageSize; ++i) deliveries.push(benchDelivery(page * kPageSize + i));
      Value reply = Value::object();
      reply.set("deliveries", std::move(deliveries));
      // The cursor is the number of the next page: page 8 answers 9, and page 9 answers null,
      // which marks the end.
      reply.set("next", page + 1 < kPages ? Value(std::int64_t{page + 1}) : Value());
      pages_.push_back(std::move(reply));
    }
  }
  // While empty, the last page is answered like the others. Once set, a request for it waits until
  // the latch is opened.
  std::optional<zelvan::ui::Latch> lastReply;

  void start() override {}
  void policyChanged() override {}
  QCoro::Task<std::optional<QString>> chooseFolder() override { co_return std::nullopt; }
  QCoro::Task<std::optional<AutomationFolder>> chooseAutomationFolder() override { co_return std::nullopt; }
  QCoro::Task<Value> rules() override { co_return historyJson(kBenchRules); }
  QCoro::Task<Value> history(std::optional<std::int64_t> before) override {
    // A request without a cursor gets page 0. The value is used as an index, so it must be one
    // that an earlier "next" gave out.
    const std::size_t page = static_cast<std::size_t>(before.value_or(0));
    if (page + 1 == pages_.size() && lastReply) {
      // The coroutine keeps its own copy across the suspension, so it does not depend on the
      // member while it waits. Opening the member wakes it because copies of the latch share one
      // state.
      const zelvan::ui::Latch reply = *lastReply;
      co_await reply;
    }
    co_return Value(pages_[page]);
  }
  QCoro::Task<> enable(QString, bool, std::int64_t) override { co_return; }
  QCoro::Task<> remove(QString, std::int64_t) override { co_return; }
  QCoro::Task<Value> configure(Value, std::shared_ptr<const zelvan::ui::AutomationDestination>,
                               std::optional<std::int64_t>) override {
    co_return Value::object();
  }
  QCoro::Task<Value> configureFolder(Value, AutomationFolder, std::optional<std::int64_t>) override {
    co_return Value::object();
  }
  QCoro::Task<Value> updateConfiguredRule(Value, std::int64_t) override { co_return Value::object(); }
  QCoro::Task<> retry(QString) override { co_return; }
  QCoro::Task<> cancelDelivery(QString) override { co_return; }
  QCoro::Task<Value> cleanup(std::int64_t) override { co_return historyJson(R"({"more":false})"); }
  std::optional<QString> deliveryNotice() const override { return std::nullopt; }
  QCoro::Task<> shutdown() override { co_return; }
  void dispose() override {}

 private:
  std::vector<Value> pages_;
};

// Several passes, because handling one event can post others that a single pass may leave behind.
void settleHistory() {
  for (int turn = 0; turn < 3; ++turn) QCoreApplication::processEvents();
}

using BenchClock = std::chrono::steady_clock;

// One history run: nine pages loaded and painted, the last one held; the
// time from its reply to the painted frame.
BenchClock::duration historyRun(PagedAutomations& service, const zelvan::ui::AutomationScreenInputs& inputs,
                                const std::vector<Value>& rules) {
  // A latch from the run before is dropped first, so the pages loaded below are not tied to it.
  service.lastReply.reset();
  auto dialog = std::make_unique<zelvan::ui::AutomationHistory>(inputs, rules);
  dialog->show();
  settleHistory();
  // Runs for pages 1 to 8, eight loads; with the page from opening the dialog that makes nine.
  for (int page = 1; page + 1 < kPages; ++page) {
    zelvan::ui::runDetached(dialog->load(true));
    settleHistory();
  }
  // The latch has to exist before the load, because `history` looks for it when it is asked for
  // the last page.
  service.lastReply.emplace();
  zelvan::ui::runDetached(dialog->load(true));
  // Paints what the request itself changed, so that this work is not counted in the time that
  // starts next.
  paintNextFrame(*dialog);
  const BenchClock::time_point start = BenchClock::now();
  service.lastReply->open();
  paintNextFrame(*dialog);
  const BenchClock::duration spent = BenchClock::now() - start;
  dialog.reset();
  // Objects handed to deleteLater are destroyed here, after the time was taken, and do not burden
  // the next run.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return spent;
}

// The texts of one card, as the bare list shows them.
struct BareCard {
  QString title;
  QString state;
  QString when;
  QString fields;
  QString note;
  bool retry = false;
  bool cancel = false;
};

// Follows the same cycles as `benchDelivery`, so both sides have a like number of notes and
// buttons. Card 6 is kind 1 and a hook: it gets the review note and both buttons. Card 5 is kind 0
// and a folder: no note and no button.
std::vector<BareCard> bareCards() {
  std::vector<BareCard> cards;
  for (int i = 0; i < kPages * kPageSize; ++i) {
    const int kind = i % 5;
    const bool hook = i % 2 == 0;
    QString note;
    if (kind == 1) note = QStringLiteral("Review this automation before trying again.");
    if ((kind == 0 || kind == 4) && hook) {
      note = QStringLiteral("The destination received the content. This does not confirm that its later steps finished.");
    }
    cards.push_back(BareCard{hook ? QStringLiteral("Team hook") : QStringLiteral("Exports"),
                             QStringLiteral("Needs attention"), QStringLiteral("Summary ready · Nov 14, 2023 · 10:13 PM"),
                             QStringLiteral("Fields: Summary, Actions"), note, kind == 1 && hook, kind >= 1 && kind <= 3});
  }
  return cards;
}

// One bare run: the scroll area built with every card and painted.
BenchClock::duration bareRun(const std::vector<BareCard>& cards) {
  // The clock starts before the first widget is made, so building and layout count as well as
  // painting.
  const BenchClock::time_point start = BenchClock::now();
  auto window = std::make_unique<QWidget>();
  window->setMinimumSize(540, 510);
  auto* body = new QVBoxLayout(window.get());
  auto* scroll = new QScrollArea(window.get());
  scroll->setWidgetResizable(true);
  // Has no parent yet; `setWidget` below gives it to the scroll area, and so the window's deletion
  // frees it with all its cards.
  auto* list = new QWidget;
  auto* column = new QVBoxLayout(list);
  for (const BareCard& card : cards) {
    auto* frame = new QFrame(list);
    auto* lines = new QVBoxLayout(frame);
    for (const QString* line : {&card.title, &card.state, &card.when, &card.fields, &card.note}) {
      // A card without a note gets no label for it, not an empty one that would take up room.
      if (line->isEmpty()) continue;
      auto* label = new QLabel(*line, frame);
      label->setWordWrap(true);
      lines->addWidget(label);
    }
    auto* buttons = new QHBoxLayout;
    if (card.retry) buttons->addWidget(new QPushButton(QStringLiteral("Retry now"), frame));
    if (card.cancel) buttons->addWidget(new QPushButton(QStringLiteral("Cancel delivery"), frame));
    // Takes up the spare width, so the buttons keep their size at the leading edge.
    buttons->addStretch(1);
    lines->addLayout(buttons);
    column->addWidget(frame);
  }
  column->addStretch(1);
  scroll->setWidget(list);
  body->addWidget(scroll, 1);
  window->show();
  paintNextFrame(*window);
  const BenchClock::duration spent = BenchClock::now() - start;
  window.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return spent;
}

double inMs(BenchClock::duration spent) { return std::chrono::duration<double, std::milli>(spent).count(); }

// `inputs` points at the `service` beside it, so a scene must stay where it was made: the pointer
// in a copy would still lead to the first one.
struct HistoryScene {
  PagedAutomations service;
  zelvan::ui::AutomationScreenInputs inputs;
  // The array is copied into the member before the parsed temporary is gone.
  std::vector<Value> rules = historyJson(kBenchRules).find("rules")->as_array();
  HistoryScene() { inputs.service = &service; }
};

void HistoryLastPageToPaint(benchmark::State& state) {
  HistoryScene scene;
  // SetIterationTime wants seconds, hence the division: 25 ms is passed as 0.025.
  for (auto _ : state) state.SetIterationTime(inMs(historyRun(scene.service, scene.inputs, scene.rules)) / 1000.0);
  state.SetItemsProcessed(state.iterations() * kPages * kPageSize);
}
// With manual time the report uses what `historyRun` returns, and leaves out loading the earlier
// pages and deleting the dialog.
BENCHMARK(HistoryLastPageToPaint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BareScrollAreaToPaint(benchmark::State& state) {
  const std::vector<BareCard> cards = bareCards();
  for (auto _ : state) state.SetIterationTime(inMs(bareRun(cards)) / 1000.0);
  state.SetItemsProcessed(state.iterations() * kPages * kPageSize);
}
BENCHMARK(BareScrollAreaToPaint)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The two in turn, so that both meet the same load of a shared machine:
// their mean times and ratio.
void HistoryBesideBare(benchmark::State& state) {
  HistoryScene scene;
  const std::vector<BareCard> cards = bareCards();
  double historyMs = 0;
  double bareMs = 0;
  // One run of each per iteration, so a slow spell of the machine is likely to touch both sums.
  for (auto _ : state) {
    historyMs += inMs(historyRun(scene.service, scene.inputs, scene.rules));
    bareMs += inMs(bareRun(cards));
  }
  const double runs = double(state.iterations());
  state.counters["history_ms"] = historyMs / runs;
  state.counters["bare_ms"] = bareMs / runs;
  // Both sums cover the same number of runs, so their ratio is also that of the means.
  state.counters["ratio"] = historyMs / bareMs;
}
// No manual time here: the benchmark's own time covers both runs with their setup, and the
// counters hold the figures to compare.
BENCHMARK(HistoryBesideBare)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN()
