// A page of 50 tasks over three columns on the task board, from the query
// reply to the first painted board, with the request interface answering at
// once; beside it, from the same reply, a bare widget laying out the same 50
// cards (check box, title, detail labels, menu button) in three columns.
#include <benchmark/benchmark.h>

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>
#include <memory>
#include <string>

#include "bench_offscreen_main.h"
#include "engine/waits.h"
#include "fake_notebook_api.h"
#include "tasks/tasks_board.h"

namespace {

using core::json::Value;
using zelvan::testing::FakeNotebookApi;

// The hand-written column counts in the page depend on this number and must change with it.
constexpr int kTasks = 50;
const QSize kWindow(1280, 720);
// The order matters: task i goes to entry i % 3, and the bare widget fills its three columns by
// the same rule. The ids must match those in the column reply.
const std::array<const char*, 3> kColumnIds{"todo", "in_progress", "done"};

Value columns() {
  return FakeNotebookApi::json(
      R"({"columns":[{"id":"todo","title":"To do","archived":false,"builtin":true},)"
      R"({"id":"in_progress","title":"In progress","archived":false,"builtin":true},)"
      R"({"id":"done","title":"Done","archived":false,"builtin":true}]})");
}

Value pageOfTasks() {
  Value tasks = Value::array();
  for (int i = 0; i < kTasks; ++i) {
    const char* column = kColumnIds[std::size_t(i % 3)];
    Value task = Value::object();
    task.set("id", "t" + std::to_string(i));
    task.set("title", "Send the revised budget to the team, item " + std::to_string(i));
    task.set("status", column);
    task.set("owner", "Ana");
    task.set("due_date", "2027-03-09");
    task.set("document_id", Value());
    task.set("column_id", Value());
    task.set("effective_column_id", column);
    task.set("position", i);
    task.set("archived", false);
    task.set("source", Value());
    tasks.push(std::move(task));
  }
  Value page = Value::object();
  page.set("tasks", std::move(tasks));
  page.set("next", Value());
  page.set("total", kTasks);
  // Tasks 0, 3, ... 48 make 17 in the first column, 1, 4, ... 49 make 17 in the second, and 2, 5,
  // ... 47 make 16 in the third: 50 in all.
  page.set("column_counts", FakeNotebookApi::json(R"({"todo":17,"in_progress":17,"done":16})"));
  page.set("unreadable", 0);
  page.set("pending", 0);
  return page;
}

void BM_BoardShowsPage(benchmark::State& state) {
  auto api = std::make_shared<FakeNotebookApi>();
  api->answer("task_columns", "list", columns());
  api->answer("tasks", "query", pageOfTasks());
  api->answer("tasks", "process_next", FakeNotebookApi::json(R"({"processed":false})"));
  channel::FakeClock clock;
  zelvan::ui::TasksBoardInputs inputs;
  inputs.backend = api;
  inputs.clock = &clock;
  zelvan::ui::TasksBoard view(inputs);
  view.resize(kWindow);
  view.show();
  // Showing the window and painting its first frame happen before the loop, so the rounds measure
  // a refresh of an open board.
  paintNextFrame(view);
  for (auto _ : state) {
    zelvan::ui::runDetached(view.state().refresh(false, false));
    paintNextFrame(view);
  }
}
BENCHMARK(BM_BoardShowsPage)->Unit(benchmark::kMillisecond);

void BM_BareColumnsOfCards(benchmark::State& state) {
  // Made once outside the loop, so building the reply is not timed; reading the texts out of it
  // is.
  const Value page = pageOfTasks();
  QWidget window;
  window.resize(kWindow);
  auto* layout = new QVBoxLayout(&window);
  window.show();
  std::unique_ptr<QScrollArea> area;
  for (auto _ : state) {
    // The new area is made before the old one is deleted with its cards, and both are timed.
    // Deleting the old one also takes it out of the window's layout, so one area remains.
    area = std::make_unique<QScrollArea>();
    area->setWidgetResizable(true);
    auto* strip = new QWidget;
    auto* row = new QHBoxLayout(strip);
    std::array<QVBoxLayout*, 3> lists{};
    for (std::size_t c = 0; c < kColumnIds.size(); ++c) {
      auto* panel = new QFrame(strip);
      panel->setFixedWidth(290);
      lists[c] = new QVBoxLayout(panel);
      row->addWidget(panel);
    }
    int i = 0;
    for (const Value& task : page.find("tasks")->as_array()) {
      // Task 4 gives 4 % 3 = 1 and lands in the second column, matching its "in_progress" status.
      QVBoxLayout* list = lists[std::size_t(i++ % 3)];
      auto* card = new QFrame;
      auto* inner = new QVBoxLayout(card);
      auto* first = new QHBoxLayout;
      first->addWidget(new QCheckBox(card));
      auto* title = new QLabel(QString::fromStdString(task.find("title")->as_string()), card);
      title->setWordWrap(true);
      first->addWidget(title, 1);
      first->addWidget(new QToolButton(card));
      inner->addLayout(first);
      auto* details = new QHBoxLayout;
      details->addWidget(new QLabel(QString::fromStdString(task.find("status")->as_string()), card));
      details->addWidget(new QLabel(QStringLiteral("Owner: ") + QString::fromStdString(task.find("owner")->as_string()), card));
      details->addWidget(new QLabel(QStringLiteral("Due ") + QString::fromStdString(task.find("due_date")->as_string()), card));
      inner->addLayout(details);
      // The card was made without a parent; adding it to the panel's layout gives it to the panel,
      // and so to the strip.
      list->addWidget(card);
    }
    area->resize(kWindow);
    // The strip is handed over once its layout is filled, as QScrollArea expects the layout to be
    // in place by then. The area owns the strip from here on, so deleting the area frees every
    // card.
    area->setWidget(strip);
    layout->addWidget(area.get());
    paintNextFrame(window);
  }
}
BENCHMARK(BM_BareColumnsOfCards)->Unit(benchmark::kMillisecond);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN()
