// Opening a note of 500 text blocks in the documents workspace, from the
// open request to the first painted frame, with the request interface
// answering at once; beside it, from the same reply, a bare scroll area of
// 500 labels, and a bare scroll area of 500 cards that each hold what a text
// block's card must hold (the text, selectable and 1.6 lines apart, and its
// "Edit text" button), the text in the reading style the blocks require.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>
#include <string>

#include "bench_offscreen_main.h"
#include "fake_notebook_api.h"
#include "notes/documents_workspace.h"

namespace {

using core::json::Value;
using zelvan::testing::FakeNotebookApi;

constexpr int kBlocks = 500;
const QSize kWindow(1280, 720);

Value noteOfBlocks() {
  Value blocks = Value::array();
  for (int i = 0; i < kBlocks; ++i) {
    Value block = Value::object();
    block.set("id", "b" + std::to_string(i));
    block.set("kind", "text");
    block.set("version", 1);
    block.set("removed", false);
    Value data = Value::object();
    data.set("text", "Paragraph " + std::to_string(i) + ": the team agreed to ship the draft on Friday and review it.");
    block.set("data", std::move(data));
    blocks.push(std::move(block));
  }
  Value document = Value::object();
  document.set("id", "N");
  document.set("title", "Five hundred paragraphs");
  Value record = Value::object();
  record.set("document", std::move(document));
  record.set("blocks", std::move(blocks));
  record.set("recordings", Value::object());
  record.set("recording", Value());
  return record;
}

void BM_WorkspaceOpensNote(benchmark::State& state) {
  auto api = std::make_shared<FakeNotebookApi>();
  api->answer("documents", "list", FakeNotebookApi::json(R"([{"id":"N","title":"Five hundred paragraphs"}])"));
  api->answer("notebooks", "list", Value::array());
  api->answer("documents", "get", noteOfBlocks());
  api->answer("output", "get", FakeNotebookApi::json(R"({"automatic":true})"));
  channel::FakeClock clock;
  zelvan::ui::DocumentsWorkspaceInputs inputs;
  inputs.backend = api;
  inputs.clock = &clock;
  zelvan::ui::DocumentsWorkspace view(inputs);
  view.resize(kWindow);
  view.show();
  paintNextFrame(view);
  for (auto _ : state) {
    view.state().select("N");
    paintNextFrame(view);
  }
}
BENCHMARK(BM_WorkspaceOpensNote)->Unit(benchmark::kMillisecond);

template <bool withButtons>
void BM_BareScrollArea(benchmark::State& state) {
  const Value record = noteOfBlocks();
  QWidget window;
  window.resize(kWindow);
  auto* layout = new QVBoxLayout(&window);
  window.show();
  // The text style the blocks require, as the workspace sets it.
  const QFont reading = zelvan::ui::WorkspaceShell::plain().readingFont(window);
  std::unique_ptr<QScrollArea> area;
  for (auto _ : state) {
    area = std::make_unique<QScrollArea>();
    area->setWidgetResizable(true);
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    for (const Value& block : record.find("blocks")->as_array()) {
      const QString text = QString::fromStdString(block.find("data")->find("text")->as_string());
      if (withButtons) {
        auto* card = new QFrame(page);
        auto* inner = new QVBoxLayout(card);
        auto* label = new QLabel(card);
        label->setWordWrap(true);
        label->setFont(reading);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        label->setTextFormat(Qt::RichText);
        label->setText(QStringLiteral("<div style=\"line-height: 160%; white-space: pre-wrap;\">%1</div>")
                           .arg(text.toHtmlEscaped()));
        inner->addWidget(label);
        inner->addWidget(new QPushButton(QStringLiteral("Edit text"), card), 0, Qt::AlignRight);
        column->addWidget(card);
      } else {
        auto* label = new QLabel(text, page);
        label->setWordWrap(true);
        label->setFont(reading);
        column->addWidget(label);
      }
    }
    // At its final size first, so that the page is laid out once.
    area->resize(kWindow);
    area->setWidget(page);
    layout->addWidget(area.get());
    paintNextFrame(window);
  }
}
BENCHMARK(BM_BareScrollArea<false>)->Name("BM_BareLabels")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareScrollArea<true>)->Name("BM_BareCardsWithButtons")->Unit(benchmark::kMillisecond);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN()
