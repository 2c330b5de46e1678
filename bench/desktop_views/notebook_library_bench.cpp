// A library of 10,000 notes: from the list reply to the first painted frame
// of the documents workspace's library pane, with the request interface
// answering at once; beside it, from the same reply, a bare QListView fed
// the 10,000 titles and painted in a window of the same size, once as it
// comes and once told that its rows are of one height.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListView>
#include <QStringListModel>
#include <QVBoxLayout>

#include <memory>
#include <string>

#include "bench_offscreen_main.h"
#include "fake_notebook_api.h"
#include "notes/documents_workspace.h"

namespace {

using core::json::Value;
using zelvan::testing::FakeNotebookApi;

constexpr int kNotes = 10'000;
const QSize kWindow(1280, 720);

Value libraryReply() {
  Value notes = Value::array();
  for (int i = 0; i < kNotes; ++i) {
    Value note = FakeNotebookApi::json(
        R"({"organization":{"pinned":false,"archived":false,"trashed":false,"notebook_id":null,"tags":[]}})");
    note.set("id", "n" + std::to_string(i));
    note.set("title", "Weekly planning notes " + std::to_string(i));
    note.set("updated_at_unix_ms", std::int64_t{1'700'000'000'000} + i);
    notes.push(std::move(note));
  }
  return notes;
}

void BM_LibraryPaneAfterListReply(benchmark::State& state) {
  auto api = std::make_shared<FakeNotebookApi>();
  api->answer("documents", "list", libraryReply());
  api->answer("notebooks", "list", Value::array());
  channel::FakeClock clock;
  zelvan::ui::DocumentsWorkspaceInputs inputs;
  inputs.backend = api;
  inputs.clock = &clock;
  zelvan::ui::DocumentsWorkspace view(inputs);
  view.resize(kWindow);
  view.show();
  paintNextFrame(view);
  for (auto _ : state) {
    view.state().refresh();
    paintNextFrame(view);
  }
}
BENCHMARK(BM_LibraryPaneAfterListReply)->Unit(benchmark::kMillisecond);

// `uniform`: every row as high as the first, as a list of one-line titles
// may be told.
template <bool uniform>
void BM_BareListView(benchmark::State& state) {
  const Value reply = libraryReply();
  QWidget window;
  window.resize(kWindow);
  auto* layout = new QVBoxLayout(&window);
  window.show();
  std::unique_ptr<QListView> list;
  for (auto _ : state) {
    QStringList titles;
    titles.reserve(kNotes);
    for (const Value& note : reply.as_array()) titles << QString::fromStdString(note.find("title")->as_string());
    list = std::make_unique<QListView>();
    list->setUniformItemSizes(uniform);
    list->setModel(new QStringListModel(titles, list.get()));
    layout->addWidget(list.get());
    paintNextFrame(window);
  }
}
BENCHMARK(BM_BareListView<false>)->Name("BM_BareListView")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareListView<true>)->Name("BM_BareListViewUniformRows")->Unit(benchmark::kMillisecond);

}  // namespace

ZELVAN_OFFSCREEN_BENCHMARK_MAIN()
