// A notebook of 200 notes whose overview has four sections of 50 items
// citing 400 sources, from the "get" reply to the first painted "Overview"
// tab, with the request interface answering at once; beside it, from the
// same reply, a bare widget laying out the labels and link buttons that tab
// shows (the controls card, the heading, each item's text and its chips).
#include <benchmark/benchmark.h>

#include <QCheckBox>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <string>

#include "bench_offscreen_main.h"
#include "engine/waits.h"
#include "fake_notebook_api.h"
#include "notes/notebook_overview_screen.h"
#include "translation/translation_widgets.h"

namespace {

using core::json::Value;
using zelvan::testing::FakeNotebookApi;

// Together these set the size of the reply: 200 notes with two passages each give 400 sources, and
// four sections of 50 items with two citations each give 400 citations.
constexpr int kNotes = 200;
constexpr int kItems = 50;
const QSize kWindow(1280, 720);
// Keys under which the draft stores its item arrays; the bare benchmark looks up "summary" by the
// same name.
const char* const kSections[] = {"summary", "decisions", "questions", "actions"};

// Builds the reply from the inside out. The draft refers to sources by key alone, so both can be
// finished separately and then moved into the output.
Value overviewReply() {
  Value notes = Value::array();
  Value sources = Value::object();
  for (int i = 0; i < kNotes; ++i) {
    Value note = Value::object();
    note.set("document_id", "N" + std::to_string(i));
    note.set("title", "Weekly planning meeting " + std::to_string(i));
    note.set("created_at_unix_ms", 1'800'000'000'000 + i);
    notes.push(note);
    // The passages of a note start five seconds apart and last four, and the notes start a minute
    // apart. For note 3 and part 1 that gives 185,000 to 189,000 ms, stored under the key "s3-1".
    for (int part = 0; part < 2; ++part) {
      Value passage = Value::object();
      passage.set("start_ms", 60'000 * i + 5'000 * part);
      passage.set("end_ms", 60'000 * i + 5'000 * part + 4'000);
      Value passages = Value::array();
      passages.push(std::move(passage));
      Value source = Value::object();
      source.set("document_id", "N" + std::to_string(i));
      source.set("title", "Weekly planning meeting " + std::to_string(i));
      source.set("created_at_unix_ms", 1'800'000'000'000 + i);
      source.set("passages", std::move(passages));
      sources.set("s" + std::to_string(i) + "-" + std::to_string(part), std::move(source));
    }
  }
  // Each item cites the first passage of two notes: 400 chips in all.
  Value draft = Value::object();
  // Runs on across the sections instead of starting again in each. "summary" uses citations 0 to
  // 99 and "decisions" 100 to 199; at 200 the remainder brings "questions" back to s0-0, so the
  // keys stay within the 200 notes and each note is cited twice.
  int cited = 0;
  for (const char* section : kSections) {
    Value items = Value::array();
    for (int i = 0; i < kItems; ++i) {
      Value item = Value::object();
      item.set("text", "The team agreed to move the budget review to Thursday and to share the draft, item " +
                           std::to_string(i));
      Value evidence = Value::array();
      for (int k = 0; k < 2; ++k) evidence.push("s" + std::to_string(cited++ % kNotes) + "-0");
      item.set("evidence", std::move(evidence));
      // The std::string makes this compare characters; == on two char pointers would compare
      // addresses.
      if (std::string(section) == "actions") item.set("owner", "Ana");
      items.push(std::move(item));
    }
    draft.set(section, std::move(items));
  }
  Value output = Value::object();
  output.set("id", "V");
  output.set("after_title", "Weekly planning meeting 199");
  output.set("parent_revision_id", "P");
  output.set("changes", FakeNotebookApi::json(R"({"topics_added":3,"tasks_added":2})"));
  output.set("sources", std::move(sources));
  output.set("draft", std::move(draft));
  Value reply = Value::object();
  reply.set("notebook", FakeNotebookApi::json(R"({"name":"Planning"})"));
  reply.set("notes", std::move(notes));
  reply.set("omissions", Value::array());
  reply.set("stale", false);
  reply.set("auto_update", true);
  reply.set("selected_revision_id", Value());
  reply.set("output", std::move(output));
  return reply;
}

// Whole minutes and seconds, each padded to two digits, with the rest of a second cut off: 185,000
// ms gives "03:05". Hours are not split off, so 3,900,000 ms gives "65:00".
QString chipTime(std::int64_t ms) {
  return QStringLiteral("%1:%2").arg(ms / 60000, 2, 10, QLatin1Char('0')).arg((ms / 1000) % 60, 2, 10,
                                                                              QLatin1Char('0'));
}

void BM_OverviewTabShowsReply(benchmark::State& state) {
  auto api = std::make_shared<FakeNotebookApi>();
  api->answer("notebook_overview", "get", overviewReply());
  // The screen is handed a plain pointer to this clock, so it is declared before the view and
  // outlives it.
  channel::FakeClock clock;
  zelvan::ui::NotebookOverviewScreenInputs inputs;
  inputs.backend = api;
  inputs.clock = &clock;
  inputs.notebookId = "F";
  inputs.onGenerate = [](QString) { return zelvan::ui::afterOneTurn(); };
  inputs.exportAllowed = [] { return true; };
  zelvan::ui::NotebookOverviewScreen view(inputs);
  view.resize(kWindow);
  view.show();
  // Painted once before the loop, so that making and first showing the screen stay out of the
  // timing; the rounds refresh this same view.
  paintNextFrame(view);
  for (auto _ : state) {
    zelvan::ui::runDetached(view.refresh());
    paintNextFrame(view);
  }
}
BENCHMARK(BM_OverviewTabShowsReply)->Unit(benchmark::kMillisecond);

void BM_BareOverviewTab(benchmark::State& state) {
  // Built once, outside the timing. The loop keeps references into it and follows the find()
  // results unchecked, which holds because overviewReply() sets each key read here.
  const Value reply = overviewReply();
  QWidget window;
  window.resize(kWindow);
  auto* layout = new QVBoxLayout(&window);
  window.show();
  // Declared after the window so that it is destroyed first: the layout makes the area a child of
  // the window, and a window going first would delete the area this pointer still owns.
  std::unique_ptr<QScrollArea> area;
  for (auto _ : state) {
    // The new area is made before the assignment deletes the previous one, and a deleted widget
    // leaves its layout by itself. From the second round on, that deletion falls within the
    // timing.
    area = std::make_unique<QScrollArea>();
    area->setWidgetResizable(true);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    auto* card = new QFrame(body);
    auto* controls = new QVBoxLayout(card);
    controls->addWidget(new QPushButton(QStringLiteral("Update overview"), card));
    controls->addWidget(new QLabel(QStringLiteral("Process on: This device · installed model"), card));
    controls->addWidget(new QLabel(QStringLiteral("Since last version: +3 topics"), card));
    controls->addWidget(new QCheckBox(QStringLiteral("Automatically update when a note is generated"), card));
    column->addWidget(card);
    column->addWidget(new QLabel(QStringLiteral("Overview"), body));
    // The reading face the section items are drawn in.
    QFont reading = window.font();
    reading.setFamily(QStringLiteral("IBMPlexSerif"));
    reading.setPixelSize(17);
    const Value& output = *reply.find("output");
    const Value& sources = *output.find("sources");
    // One section is laid out: 50 labels and 100 chips. The first item cites s0-0 and s1-0, so its
    // chips read "Weekly planning meeting 0 · 00:00" and "Weekly planning meeting 1 · 01:00".
    for (const Value& item : output.find("draft")->find("summary")->as_array()) {
      auto* text = new QLabel(QString::fromStdString(item.find("text")->as_string()), body);
      text->setWordWrap(true);
      text->setFont(reading);
      // The items' text is selectable.
      text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      column->addWidget(text);
      // The chips wrap, as the section's row does.
      auto* chips = new zelvan::ui::FlowLayout(nullptr, 8);
      for (const Value& key : item.find("evidence")->as_array()) {
        const Value& source = *sources.find(key.as_string());
        const std::int64_t start = *source.find("passages")->as_array()[0].find("start_ms")->to_i64();
        // The button is given its parent here because the flow layout is not attached to a widget
        // yet. It is then read back as the layout's last item; the cast holds since nothing but
        // tool buttons goes in.
        chips->addWidget(new QToolButton(body));
        static_cast<QToolButton*>(chips->itemAt(chips->count() - 1)->widget())
            ->setText(QString::fromStdString(source.find("title")->as_string()) + QStringLiteral(" · ") +
                      chipTime(start));
      }
      column->addLayout(chips);
    }
    area->resize(kWindow);
    // The scroll area takes ownership of the body. Qt wants the body's layout in place before this
    // call, so the column is filled first.
    area->setWidget(body);
    layout->addWidget(area.get());
    paintNextFrame(window);
  }
}
BENCHMARK(BM_BareOverviewTab)->Unit(benchmark::kMillisecond);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN()
