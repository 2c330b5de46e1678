// The "Summary" section of an output of 200 items with three sources each,
// inside a translation surface that shows 400 entries: from the output
// reply to the first painted frame. Beside it, from the same reply, a bare
// page of 200 labels with the same translated texts and 600 tool buttons.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <string>

#include "bench_offscreen_main.h"
#include "fake_notebook_api.h"
#include "notes/documents_workspace.h"
#include "notes/note_output_view.h"
#include "translation/translation_widgets.h"

namespace {

using core::json::Value;

constexpr int kItems = 200;
// Must stay at or above kItems: the first kItems entries translate the items, and the remaining
// 200 match no item.
constexpr int kEntries = 400;
const QSize kWindow(1280, 720);

// Gives both the reply's item texts and the saved entries' source texts, so the two stay equal
// character for character.
std::string itemText(int i) { return "Item " + std::to_string(i) + ": the team agreed to ship the draft on Friday."; }
std::string translatedItem(int i) { return "Punto " + std::to_string(i) + ": el equipo acordó publicar el viernes."; }

// Builds two parallel arrays under the same "summary" key: position i of the sources holds the
// three sources of item i, so both must grow together in one pass.
Value outputReply() {
  Value items = Value::array();
  Value sources = Value::array();
  for (int i = 0; i < kItems; ++i) {
    Value item = Value::object();
    item.set("text", itemText(i));
    items.push(std::move(item));
    Value own = Value::array();
    for (int k = 0; k < 2; ++k) {
      Value source = Value::object();
      source.set("recording_id", "R");
      // Three seconds per item with two used keeps each start distinct: item 0 gets 0 and 1000,
      // item 1 gets 3000 and 4000, item 199 gets 597000 and 598000.
      source.set("start_ms", (i * 3 + k) * 1000);
      own.push(std::move(source));
    }
    // The third source names a block instead of a recording and carries no start time, so both
    // kinds of source occur in every item.
    Value block = Value::object();
    block.set("block_id", "B" + std::to_string(i));
    own.push(std::move(block));
    sources.push(std::move(own));
  }
  Value draft = Value::object();
  draft.set("summary", std::move(items));
  Value resolved = Value::object();
  resolved.set("summary", std::move(sources));
  Value output = Value::object();
  output.set("id", "R1");
  output.set("draft", std::move(draft));
  output.set("resolved_sources", std::move(resolved));
  return output;
}

// A translations service whose saved view holds 400 entries, 200 of them
// the items' texts.
class SavedTranslations final : public zelvan::ui::DocumentTranslations {
 public:
  SavedTranslations() {
    Value entries = Value::array();
    for (int i = 0; i < kEntries; ++i) {
      Value entry = Value::object();
      entry.set("id", "E" + std::to_string(i));
      // Entry 5 pairs "Item 5: ..." with "Punto 5: ...", while entry 200 is already "Other passage
      // 200" with "Otro pasaje 200".
      entry.set("source", i < kItems ? itemText(i) : "Other passage " + std::to_string(i));
      entry.set("text", i < kItems ? translatedItem(i) : "Otro pasaje " + std::to_string(i));
      entry.set("target_language", "es");
      entries.push(std::move(entry));
    }
    view_.set("entries", std::move(entries));
    view_.set("total", kEntries);
  }
  bool ready() const override { return true; }
  bool automatic() const override { return true; }
  QString target() const override { return QStringLiteral("es"); }
  std::optional<QString> failure(const QString&) const override { return std::nullopt; }
  std::optional<QString> keyInWork() const override { return std::nullopt; }
  int changeCount() const override { return 0; }
  // Ignores its arguments and returns a copy, so view_ stays whole for later calls. Nothing is
  // awaited, so the answer is ready as soon as the call returns.
  QCoro::Task<Value> view(QString, QString) override { co_return Value(view_); }
  void request(QString, QString) override {}
  QCoro::Task<> retry(QString, QString) override { co_return; }
  QCoro::Task<> correct(QString, Value, QString) override { co_return; }

 private:
  // Made an object here because the constructor's body already sets keys on it.
  Value view_ = Value::object();
};

// Takes a page whose layout and children are already in place, as setWidget needs. The area then
// owns the page, but has no parent itself, so the caller must hand it to an owner.
QScrollArea* scrolled(QWidget* page) {
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  // Sized before the page goes in, so that the page is not laid out first at a default width.
  area->resize(kWindow);
  area->setWidget(page);
  return area;
}

void BM_SummarySection(benchmark::State& state) {
  zelvan::testing::FakeNotebookApi api;
  channel::FakeClock clock;
  zelvan::ui::Documents documents(api, clock);
  SavedTranslations translations;
  auto* surface = new zelvan::ui::TranslationSurface({"document", "N", Value(0), std::nullopt}, nullptr, clock);
  // Declared after the service, clock and documents, so it is destroyed before them.
  zelvan::ui::TranslationHost host(&translations, surface);
  host.resize(kWindow);
  host.show();
  paintNextFrame(host);
  // Without this check the loop could time untranslated text. An error set before the loop keeps
  // its body from running.
  if (!surface->showing()) state.SkipWithError("the translations are not shown");
  const Value reply = outputReply();
  for (auto _ : state) {
    // Filled anew on each pass because the view takes them by move; the reply itself is kept for
    // the next pass.
    zelvan::ui::NoteOutputView::Inputs inputs;
    inputs.documents = &documents;
    inputs.documentId = "N";
    inputs.output = reply;
    inputs.section = "summary";
    auto* view = new zelvan::ui::NoteOutputView(std::move(inputs), zelvan::ui::WorkspaceShell::plain());
    surface->setContent(scrolled(view));
    paintNextFrame(host);
  }
}
BENCHMARK(BM_SummarySection)->Unit(benchmark::kMillisecond);

void BM_BareLabelsAndButtons(benchmark::State& state) {
  const Value reply = outputReply();
  QWidget window;
  window.resize(kWindow);
  auto* layout = new QVBoxLayout(&window);
  window.show();
  // Declared after the window so that it is destroyed first. The layout makes the window the
  // area's parent, and a window destroyed first would delete the area a second time.
  std::unique_ptr<QScrollArea> area;
  for (auto _ : state) {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    // Only the number of items is taken from the reply; the label texts come from translatedItem.
    const auto& items = reply.find("draft")->find("summary")->as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      column->addWidget(new QLabel(QString::fromStdString(translatedItem(static_cast<int>(i))), page));
      for (int k = 0; k < 3; ++k) column->addWidget(new QToolButton(page));
    }
    // The new area is complete before reset deletes the old one with its page, which also takes it
    // out of the layout. That deletion is part of the measured time.
    area.reset(scrolled(page));
    layout->addWidget(area.get());
    paintNextFrame(window);
  }
}
BENCHMARK(BM_BareLabelsAndButtons)->Unit(benchmark::kMillisecond);

// The floor of what the section must draw: per item a card holding its
// translated text wrapped, selectable and in the reading style, and a row
// of three chips with an icon and a label in the monospaced face.
void BM_FloorCards(benchmark::State& state) {
  const Value reply = outputReply();
  QWidget window;
  window.resize(kWindow);
  auto* layout = new QVBoxLayout(&window);
  window.show();
  // The fonts and the icon are prepared once outside the loop, so looking them up is not timed.
  const QFont reading = zelvan::ui::WorkspaceShell::plain().readingFont(window);
  const QIcon play = QIcon::fromTheme(QStringLiteral("media-playback-start"));
  QFont mono(QStringLiteral("IBMPlexMono"));
  mono.setPixelSize(12);
  mono.setWeight(QFont::Medium);
  std::unique_ptr<QScrollArea> area;
  for (auto _ : state) {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    const auto& items = reply.find("draft")->find("summary")->as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto* card = new QFrame(page);
      auto* inner = new QVBoxLayout(card);
      auto* label = new QLabel(QString::fromStdString(translatedItem(static_cast<int>(i))), card);
      label->setWordWrap(true);
      label->setFont(reading);
      label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      inner->addWidget(label);
      auto* row = new QHBoxLayout;
      for (int k = 0; k < 3; ++k) {
        auto* chip = new QToolButton(card);
        chip->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        chip->setIcon(play);
        // The chips read 00:00, 00:01 and 00:02 on every card; the pattern has room for one digit
        // only.
        chip->setText(QStringLiteral("00:0%1").arg(k));
        chip->setFont(mono);
        row->addWidget(chip);
      }
      // The stretch takes the spare width, so the chips keep their own size at the left.
      row->addStretch(1);
      inner->addLayout(row);
      column->addWidget(card);
    }
    area.reset(scrolled(page));
    layout->addWidget(area.get());
    paintNextFrame(window);
  }
}
BENCHMARK(BM_FloorCards)->Unit(benchmark::kMillisecond);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN()
