// Six steps of the desktop program (and the engine's part of one) on a notebook of two years beside the
// same steps on a notebook of ten notes, on the real engine, offscreen, from
// the key or click to the painted change:
//   FirstRows     the first start before the search index exists (the
//                 notebook opened, the controller started, the home made)
//                 until the Library's first rows show; `sidebar_ms` is the
//                 home's first frame;
//   FirstRowsWithMeaning  the same start with the meaning-search model
//                 installed (a model file of the model's inputs and output,
//                 the pinned tokenizer, the speaker library) and the
//                 window in front, so that meaning indexing may start
//                 beside the Library's first load;
//   ChooseTasks   "Tasks" chosen until the board's first card shows;
//   MoveToDone    "Move to Done" in the menu of the first card of "To do"
//                 until the card has left "To do" (it goes to the end of
//                 "Done", beyond the cards the board shows first);
//   ChooseNotebook  a notebook chosen in the Library's picker until its
//                 notes are listed;
//   ListNotebook  the engine alone: the notes of a notebook listed, as
//                 choosing it asks;
//   StartListings the engine alone: the three lists the first rows wait
//                 for, on a notebook just opened without a search index
//                 (the controller's recordings, the Library's notes, the
//                 notebooks), one after the other as the engine answers
//                 them;
//   TypeLetter    one letter typed in "Search note titles" until the field
//                 echoes it and the list is filtered;
//   SearchLetter  one letter typed in "Search your notes" on Search, which
//                 shows the hits of "budget" (a full page of 40 and "More
//                 results" on the large notebook, 10 on the small one), until
//                 the field echoes it (the search runs after the typing
//                 pause, outside the timed part).
// The large notebook: 5,000 notes (text, images, recordings, a map, tasks)
// in 100 notebooks, 1,000 tasks, 50 recordings with transcripts of 120
// segments and a map of 200 topics; the small one: 10 notes in 2 notebooks,
// 2 tasks, an image, one recording and a map of 5 topics. Each step runs five times on
// each notebook, the small one first; `median_ms` and `max_ms` are over the
// five, and the large notebook's `over_small` is its median over the small
// one's.
//
// The notebooks are made through the engine's commands before the steps
// (the large one in about a minute); ZELVAN_BENCH_NOTEBOOKS names a folder
// where they are kept and taken again by the next run. Every first start
// opens a copy of its notebook without a search index; the other steps run
// on a copy whose index was built before the benchmark.
//
//     build-rel/bin/notebook_of_two_years_bench
//
// ZELVAN_BENCH_RUNS (1 to 5) runs each step fewer times. Under callgrind
// the timed parts alone are collected (one command line):
//     ZELVAN_BENCH_RUNS=1 valgrind --tool=callgrind --collect-atstart=no
//       build-rel/bin/notebook_of_two_years_bench --benchmark_filter=ChooseTasks/large
#include <benchmark/benchmark.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroFuture>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/controller.h"
#include "common/bench_idle_session.h"
#include "app/platform_services.h"
#include "channel/src/clock.h"
#include "embedding_model_fixture.h"
#include "engine/backend.h"
#include "home/destination_pages.h"
#include "home/home_screen.h"
#include "instant_playback.h"
#include "json/parse.h"
#include "library/notebook_library.h"
#include "notes/documents_workspace.h"
#include "notes/library_pane.h"
#include "notes/workspace_chrome.h"
#include "search/search_screen.h"
#include "search/semantic_search.h"
#include "tasks/tasks_board.h"
#include "text/base64.h"
#include "widgets/theme.h"

namespace {

using core::json::Value;
using Clock = std::chrono::steady_clock;

const QSize kWindow(1280, 800);
constexpr int kRuns = 5;
constexpr std::int64_t kNowMs = 1'700'000'000'000;

struct Shape {
  const char* name;
  int notes;
  int notebooks;
  int tasks;
  int recordings;
  int segments;
  int topics;
  int images;
};
constexpr Shape kSmall{"small", 10, 2, 2, 1, 120, 5, 1};
constexpr Shape kLarge{"large", 5'000, 100, 1'000, 50, 120, 200, 100};

// The note titles: words a person types to find them, numbered.
const std::array<const char*, 5> kTitleWords{"Budget review", "Planning session", "Weekly sync", "Design notes",
                                             "Reading list"};
// The letters typed, one a run, into the empty field: each narrows the list.
const std::array<char, kRuns> kTyped{'b', 'u', 'g', 'y', 'k'};

Value parsed(const std::string& text) { return std::move(*core::json::parse(text)); }

// One engine command through the backend; its data.
Value ask(zelvan::ui::NotebookBackend& backend, Value command) { return QCoro::waitFor(backend.call(std::move(command))); }

Value documents(Value inner) {
  Value command = Value::object();
  command.set("op", "documents");
  command.set("command", std::move(inner));
  return command;
}

Value family(const char* op, Value inner) {
  Value command = Value::object();
  command.set("op", op);
  command.set("command", std::move(inner));
  return command;
}

std::string idOf(const Value& made) {
  if (const Value* id = made.find("id")) return id->as_string();
  return made.find("document")->find("id")->as_string();
}

// Fills the open notebook after `shape`.
void fill(zelvan::ui::NotebookBackend& backend, const Shape& shape) {
  std::vector<std::string> notebooks;
  for (int i = 0; i < shape.notebooks; ++i) {
    Value create = Value::object();
    create.set("action", "create");
    create.set("name", "Notebook " + std::to_string(i + 1));
    create.set("now_ms", kNowMs);
    notebooks.push_back(ask(backend, family("notebooks", std::move(create))).find("id")->as_string());
  }
  std::vector<std::string> notes;
  std::vector<Value> assigned(notebooks.size(), Value::array());
  for (int i = 0; i < shape.notes - shape.recordings; ++i) {
    Value create = Value::object();
    create.set("op", "create");
    create.set("title", std::string(kTitleWords[std::size_t(i) % kTitleWords.size()]) + " " + std::to_string(i));
    create.set("now_ms", kNowMs + i * 1000);
    const std::string note = idOf(ask(backend, documents(std::move(create))));
    notes.push_back(note);
    Value text = Value::object();
    text.set("op", "add_text");
    text.set("id", note);
    text.set("now_ms", kNowMs + i * 1000 + 1);
    text.set("text", "What we said in meeting " + std::to_string(i) +
                         ": the budget, the timeline, the hiring plan and who does what before the next review.");
    ask(backend, documents(std::move(text)));
    Value change = Value::object();
    change.set("document_id", note);
    change.set("before", Value());
    assigned[std::size_t(i) % notebooks.size()].push(std::move(change));
  }
  for (std::size_t n = 0; n < notebooks.size(); ++n) {
    Value assign = Value::object();
    assign.set("action", "assign");
    assign.set("notebook_id", notebooks[n]);
    assign.set("changes", std::move(assigned[n]));
    assign.set("now_ms", kNowMs + 1);
    ask(backend, family("notebooks", std::move(assign)));
  }
  // Images on some notes.
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  for (int i = 0; i < shape.images; ++i) {
    Value begin = parsed(R"({"op":"begin_attachment","media_type":"image/png","kind":"image","byte_length":70})");
    begin.set("id", notes[std::size_t(i * 7) % notes.size()]);
    begin.set("file_name", "photo-" + std::to_string(i) + ".png");
    const std::string asset = ask(backend, documents(std::move(begin))).find("id")->as_string();
    Value append = parsed(R"({"op":"append_attachment","sequence":0})");
    append.set("asset_id", asset);
    append.set("data", png);
    ask(backend, documents(std::move(append)));
    Value finish = parsed(R"({"op":"finish_attachment"})");
    finish.set("asset_id", asset);
    finish.set("now_ms", kNowMs + i);
    ask(backend, documents(std::move(finish)));
  }
  // Tasks of notes, in the three columns.
  for (int i = 0; i < shape.tasks; ++i) {
    Value create = Value::object();
    create.set("action", "create");
    create.set("title", "Follow up on item " + std::to_string(i) + " with the team");
    create.set("document_id", notes[std::size_t(i) % notes.size()]);
    create.set("now_ms", kNowMs + i);
    const std::string task = ask(backend, family("tasks", std::move(create))).find("id")->as_string();
    if (i % 3 == 0) continue;
    Value move = Value::object();
    move.set("action", "move");
    move.set("id", task);
    move.set("status", i % 3 == 1 ? "in_progress" : "done");
    move.set("before_id", Value());
    move.set("now_ms", kNowMs + i + 1);
    ask(backend, family("tasks", std::move(move)));
  }
  // The map on the first note.
  Value root = parsed(R"({"action":"add_node","text":"Roadmap"})");
  root.set("document_id", notes[0]);
  root.set("now_ms", kNowMs);
  std::vector<std::string> topics{ask(backend, family("mind_map", std::move(root))).find("id")->as_string()};
  for (int i = 1; i < shape.topics; ++i) {
    Value add = parsed(R"({"action":"add_node"})");
    add.set("document_id", notes[0]);
    add.set("parent_id", topics[std::size_t(i - 1) / 3]);
    add.set("text", "Topic " + std::to_string(i));
    add.set("now_ms", kNowMs + i);
    topics.push_back(ask(backend, family("mind_map", std::move(add))).find("id")->as_string());
  }
  // Recordings of ten minutes with their transcripts, changed last.
  for (int r = 0; r < shape.recordings; ++r) {
    Value create = Value::object();
    create.set("op", "create");
    create.set("title", "Weekly review recording " + std::to_string(r));
    create.set("now_ms", kNowMs + 10'000'000 + r);
    const std::string recording = ask(backend, std::move(create)).find("capture")->find("recording_id")->as_string();
    Value gap = parsed(R"({"op":"gap","start_ns":0,"duration_ns":600000000000})");
    gap.set("id", recording);
    ask(backend, std::move(gap));
    Value finish = parsed(R"({"op":"finish"})");
    finish.set("id", recording);
    ask(backend, std::move(finish));
    Value segments = Value::array();
    for (int s = 0; s < shape.segments; ++s) {
      Value segment = Value::object();
      segment.set("start_ms", s * 5000);
      segment.set("end_ms", s * 5000 + 4800);
      segment.set("text", "Segment " + std::to_string(s) + ": we went through the roadmap and the budget once more.");
      segments.push(std::move(segment));
    }
    Value transcript = parsed(R"({"op":"set_transcript","model_id":"asr","user_edit":false})");
    transcript.set("id", recording);
    transcript.set("segments", std::move(segments));
    transcript.set("now_ms", kNowMs + 10'000'000 + r);
    ask(backend, std::move(transcript));
  }
}

const Value kResources = parsed(
    R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,"low_memory_threshold_bytes":0,)"
    R"("low_memory":false,"thermal_pressure":"nominal","processor_count":8})");

// Builds the word index of the open notebook to its end.
void buildIndex(zelvan::ui::NotebookBackend& backend) {
  for (;;) {
    Value step = Value::object();
    step.set("action", "step");
    step.set("resources", kResources);
    const Value answer = ask(backend, family("search", std::move(step)));
    const Value* status = answer.find("status");
    const Value& shown = status != nullptr ? *status : answer;
    const Value* building = shown.find("building");
    if (building == nullptr || !building->as_bool()) return;
  }
}

zelvan::ui::NativeBindings& bindings() {
  static zelvan::ui::NativeBindings made({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QString()});
  return made;
}

std::string newKey() {
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  return core::text::encode_base64(key);
}

void copyFolder(const QString& from, const QString& to) {
  std::filesystem::remove_all(to.toStdString());
  std::filesystem::copy(from.toStdString(), to.toStdString(), std::filesystem::copy_options::recursive);
}

// A notebook made once: `bare` without a search index, `indexed` with it
// built, both under one key.
struct Made {
  QString bare;
  QString indexed;
  std::string key;
};

// Makes the notebook of `shape` under `folder`, or takes the one a former
// run made there.
Made made(const QString& folder, const Shape& shape) {
  Made notebook{folder + "/bare", folder + "/indexed", {}};
  QFile keyFile(folder + "/key");
  if (keyFile.open(QIODevice::ReadOnly) && QDir(notebook.indexed).exists()) {
    notebook.key = keyFile.readAll().toStdString();
    return notebook;
  }
  std::filesystem::remove_all(folder.toStdString());
  QDir().mkpath(notebook.bare);
  notebook.key = newKey();
  const auto started = Clock::now();
  auto backend = QCoro::waitFor(zelvan::ui::NotebookBackend::open(notebook.bare, notebook.key, bindings()));
  fill(*backend, shape);
  QCoro::waitFor(backend->close());
  copyFolder(notebook.bare, notebook.indexed);
  backend = QCoro::waitFor(zelvan::ui::NotebookBackend::open(notebook.indexed, notebook.key, bindings()));
  buildIndex(*backend);
  QCoro::waitFor(backend->close());
  backend.reset();
  QFile written(folder + "/key");
  written.open(QIODevice::WriteOnly);
  written.write(QByteArray::fromStdString(notebook.key));
  std::fprintf(stderr, "%s notebook made in %.0f s\n", shape.name,
               std::chrono::duration<double>(Clock::now() - started).count());
  return notebook;
}

// Runs the event loop until `done`, at most a minute; false when it did
// not come.
bool spinUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(60'000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
  return true;
}

void paint(QWidget& window) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::sendPostedEvents();
  benchmark::DoNotOptimize(window.grab());
}

// Outside the timed part: the turns of the event loop for 300 ms (the
// replies, redraws and deletions that a step left), then a frame.
void settle(QWidget& window) {
  QDeadlineTimer deadline(300);
  while (!deadline.hasExpired()) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  paint(window);
}

// The meaning-search model as a person has it installed: the model file,
// the pinned tokenizer, the digests the program checks them by and the
// settings that name them.
struct MeaningModel {
  QTemporaryDir folder;
  QString model = folder.filePath(QStringLiteral("embedding.onnx"));
  zelvan::ui::SearchEmbeddingSpec spec = zelvan::ui::SearchEmbeddingSpec::builtIn();

  MeaningModel() {
    std::ofstream(model.toStdString(), std::ios::binary) << zelvan::testing::embeddingModel();
    spec.modelSha256 = zelvan::testing::fileDigest(model);
    spec.tokenizerSha256 = zelvan::testing::fileDigest(QStringLiteral(ZELVAN_TEST_TOKENIZER));
    qputenv("QUADREL_TEXT_EMBEDDING_LIBRARY", ZELVAN_TEXT_EMBEDDING_LIBRARY);
  }

  Value settingsPatch() const {
    Value patch = Value::object();
    patch.set("search_embedding_path", model.toStdString());
    patch.set("search_embedding_sha256", spec.modelSha256.toStdString());
    patch.set("search_tokenizer_path", std::string(ZELVAN_TEST_TOKENIZER));
    patch.set("search_tokenizer_sha256", spec.tokenizerSha256.toStdString());
    Value command = Value::object();
    command.set("op", "patch_settings");
    command.set("patch", std::move(patch));
    return command;
  }
};

// The home over a notebook opened from a copy, in a window of its own, as
// the program shows it once the notebook is unlocked.
struct Program {
  QTemporaryDir root;
  channel::SystemClock clock;
  zelvan::testing::InstantPlayback playback;
  bench::IdleSession microphone;
  bench::IdleSession desktop;
  std::shared_ptr<zelvan::ui::NotebookBackend> backend;
  std::unique_ptr<zelvan::ui::NotebookController> controller;
  std::unique_ptr<QWidget> window;
  zelvan::ui::NotebookHome* home = nullptr;
  Clock::time_point firstFrame;

  // Copies the notebook outside the timed part; with `meaning` the copy
  // has the meaning-search model installed.
  Program(const QString& notebook, const std::string& key, const MeaningModel* meaning = nullptr)
      : meaning(meaning) {
    copyFolder(notebook, root.path() + "/notebook");
    if (meaning == nullptr) return;
    auto installing = QCoro::waitFor(zelvan::ui::NotebookBackend::open(root.path() + "/notebook", key, bindings()));
    ask(*installing, meaning->settingsPatch());
    QCoro::waitFor(installing->close());
  }
  const MeaningModel* meaning;

  // Opens the copy and shows the home on it.
  void start(const std::string& key) {
    backend = QCoro::waitFor(zelvan::ui::NotebookBackend::open(root.path() + "/notebook", key, bindings()));
    zelvan::ui::ControllerPlatform platform;
    platform.clock = &clock;
    platform.playback = &playback;
    platform.microphoneSession = &microphone;
    platform.desktopSession = &desktop;
    platform.deviceLanguage = QStringLiteral("en-US");
    zelvan::ui::setLocalSearch(platform, [] { return readResources(); },
                               meaning != nullptr ? meaning->spec : zelvan::ui::SearchEmbeddingSpec::builtIn());
    controller = std::make_unique<zelvan::ui::NotebookController>(backend, root.path() + "/notebook",
                                                                  QStringLiteral("bench."), root.path(), platform);
    // The window a person starts is in front: meaning indexing may run.
    if (meaning != nullptr) controller->devices().setForeground(true);
    QCoro::waitFor(controller->initialize(true));
    window = std::make_unique<QWidget>();
    zelvan::ui::applyTheme(window.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window->resize(kWindow);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    zelvan::ui::HomePages pages;
    zelvan::ui::addDestinationPages(pages);
    home = new zelvan::ui::NotebookHome(*controller, nullptr, {}, std::move(pages), window.get());
    layout->addWidget(home);
    window->show();
    paint(*window);
    firstFrame = Clock::now();
  }

  ~Program() {
    if (window) {
      delete home;
      QCoro::waitFor(finished(controller->shutdown()));
      window.reset();
    }
    controller.reset();
    if (backend) QCoro::waitFor(backend->close());
  }

  static QCoro::Task<Value> readResources() { co_return kResources; }
  static QCoro::Task<> finished(QFuture<void> future) { co_await future; }

  // The Library pane shown; the one found last while it shows, so that the
  // polls of a step cost little beside the step.
  zelvan::ui::LibraryPane* library() const {
    if (pane_ && pane_->isVisible()) return pane_;
    for (zelvan::ui::LibraryPane* pane : window->findChildren<zelvan::ui::LibraryPane*>()) {
      if (pane->isVisible()) return pane_ = pane;
    }
    return nullptr;
  }
  mutable QPointer<zelvan::ui::LibraryPane> pane_;
  // The rows of the Library's list; none while it shows no list.
  int listedRows() const {
    zelvan::ui::LibraryPane* pane = library();
    QListView* list = pane != nullptr ? pane->list() : nullptr;
    return list != nullptr && list->isVisible() && list->model() != nullptr ? list->model()->rowCount() : 0;
  }
  // A check box of a card shown on the board, named `name`.
  QCheckBox* cardCheck(const QString& name) const {
    zelvan::ui::TasksBoard* board = window->findChild<zelvan::ui::TasksBoard*>();
    if (board == nullptr || !board->isVisible()) return nullptr;
    for (QCheckBox* check : board->findChildren<QCheckBox*>()) {
      if (check->isVisible() && (name.isEmpty() || check->accessibleName() == name)) return check;
    }
    return nullptr;
  }
  QLineEdit* titleField() const {
    zelvan::ui::LibraryPane* pane = library();
    return pane != nullptr ? pane->findChild<QLineEdit*>(QStringLiteral("titleFilter")) : nullptr;
  }
  // The Search screen shown.
  zelvan::ui::SearchScreen* search() const {
    for (zelvan::ui::SearchScreen* screen : window->findChildren<zelvan::ui::SearchScreen*>()) {
      if (screen->isVisible()) return screen;
    }
    return nullptr;
  }
  QLineEdit* searchField() const {
    zelvan::ui::SearchScreen* screen = search();
    return screen != nullptr ? screen->findChild<QLineEdit*>() : nullptr;
  }
};

struct Figures {
  std::vector<double> seconds;
  double median() const {
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0 : sorted[sorted.size() / 2];
  }
};

// The notebooks, made by main before the benchmarks.
std::map<std::string, Made> notebooks;
// The figures of the small notebook, per step, for the large one's ratio.
std::map<std::string, double> smallMedians;

// The program of the indexed copy of a notebook, on the Library, kept for
// the steps after the first start while they run on that notebook (the
// engine opens one notebook at a time).
std::unique_ptr<Program> program;
std::string shown;

Program& openProgram(const Shape& shape) {
  if (!program || shown != shape.name) {
    program.reset();
    program = std::make_unique<Program>(notebooks.at(shape.name).indexed, notebooks.at(shape.name).key);
    shown = shape.name;
    program->start(notebooks.at(shape.name).key);
    spinUntil([&] { return program->listedRows() > 0; });
    settle(*program->window);
  }
  return *program;
}

// The median and the longest of a step's runs; on the large notebook, its
// median over the small one's.
void report(benchmark::State& state, const Shape& shape, const std::string& step, const Figures& figures) {
  const double median = figures.median();
  state.counters["median_ms"] = 1000 * median;
  state.counters["max_ms"] = 1000 * *std::max_element(figures.seconds.begin(), figures.seconds.end());
  if (shape.notes == kSmall.notes) {
    smallMedians[step] = median;
  } else if (smallMedians.count(step) != 0U) {
    state.counters["over_small"] = median / smallMedians[step];
  }
}

// Times each run of `act` until `done`, with `before` and `after` each
// run outside the timed part; reports the figures.
void timeSteps(benchmark::State& state, const Shape& shape, const std::string& step, QWidget* window,
               const std::function<void(int)>& before, const std::function<void(int)>& act,
               const std::function<bool()>& done, const std::function<void(int)>& after) {
  Figures figures;
  int run = 0;
  for (auto _ : state) {
    before(run);
    CALLGRIND_TOGGLE_COLLECT;
    const auto started = Clock::now();
    act(run);
    if (!spinUntil(done)) {
      state.SkipWithError("the change did not show");
      return;
    }
    paint(*window);
    CALLGRIND_TOGGLE_COLLECT;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    figures.seconds.push_back(seconds);
    after(run);
    ++run;
  }
  report(state, shape, step, figures);
}

void firstRows(benchmark::State& state, const Shape& shape, const std::string& step, const MeaningModel* meaning) {
  Figures figures;
  std::vector<double> sidebar;
  // The engine opens one notebook at a time: the kept one closes.
  program.reset();
  shown.clear();
  for (auto _ : state) {
    program = std::make_unique<Program>(notebooks.at(shape.name).bare, notebooks.at(shape.name).key, meaning);
    CALLGRIND_TOGGLE_COLLECT;
    const auto started = Clock::now();
    program->start(notebooks.at(shape.name).key);
    if (!spinUntil([&] { return program->listedRows() > 0; })) {
      state.SkipWithError("no rows");
      return;
    }
    paint(*program->window);
    CALLGRIND_TOGGLE_COLLECT;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    figures.seconds.push_back(seconds);
    sidebar.push_back(std::chrono::duration<double>(program->firstFrame - started).count());
    program.reset();
  }
  report(state, shape, step, figures);
  state.counters["sidebar_ms"] = 1000 * Figures{sidebar}.median();
}

void BM_FirstRows(benchmark::State& state, const Shape& shape) { firstRows(state, shape, "first", nullptr); }

void BM_FirstRowsWithMeaning(benchmark::State& state, const Shape& shape) {
  static const MeaningModel model;
  firstRows(state, shape, "first with meaning", &model);
}

void BM_ChooseTasks(benchmark::State& state, const Shape& shape) {
  Program& program = openProgram(shape);
  timeSteps(
      state, shape, "tasks", program.window.get(), [](int) {},
      [&](int) { program.home->navigate(zelvan::ui::kTasksSection); },
      [&] { return program.cardCheck({}) != nullptr; },
      [&](int) {
        program.home->navigate(zelvan::ui::kLibrarySection);
        spinUntil([&] { return program.listedRows() > 0; });
        settle(*program.window);
      });
}

// The action of the card menu of the task `title` named `text`; none when
// the board shows no such card.
QAction* cardAction(const Program& program, const QString& title, const QString& text) {
  zelvan::ui::TasksBoard* board = program.window->findChild<zelvan::ui::TasksBoard*>();
  for (QToolButton* options : board->findChildren<QToolButton*>()) {
    if (!options->isVisible() || options->toolTip() != QStringLiteral("Task options: ") + title || !options->menu())
      continue;
    emit options->menu()->aboutToShow();
    for (QAction* action : options->menu()->actions()) {
      if (action->text() == text && action->isEnabled()) return action;
    }
  }
  return nullptr;
}

void BM_MoveToDone(benchmark::State& state, const Shape& shape) {
  Program& program = openProgram(shape);
  QString title;
  QAction* move = nullptr;
  timeSteps(
      state, shape, "move", program.window.get(),
      [&](int) {
        program.home->navigate(zelvan::ui::kTasksSection);
        // The first card of "To do", whose check box completes it, once the
        // board has drawn its cards.
        move = nullptr;
        spinUntil([&] {
          settle(*program.window);
          zelvan::ui::TasksBoard* board = program.window->findChild<zelvan::ui::TasksBoard*>();
          for (QCheckBox* check : board->findChildren<QCheckBox*>()) {
            if (!check->isVisible() || !check->accessibleName().startsWith(QStringLiteral("Complete "))) continue;
            title = check->accessibleName().mid(9);
            move = cardAction(program, title, QStringLiteral("Move to Done"));
            if (move) return true;
          }
          return false;
        });
      },
      [&](int) {
        if (move) move->trigger();
      },
      // Put at the end of "Done", the card leaves "To do"; the board may
      // show its last cards only once scrolled to.
      [&] {
        return move != nullptr && program.cardCheck({}) != nullptr &&
               program.cardCheck(QStringLiteral("Complete ") + title) == nullptr;
      },
      // The task goes back to the end of "To do" through the engine, so
      // that every run moves a card of the same board.
      [&](int) {
        zelvan::ui::TasksBoard* board = program.window->findChild<zelvan::ui::TasksBoard*>();
        for (const zelvan::ui::NoteTask& task : board->state().tasks()) {
          if (task.title() != title) continue;
          Value back = parsed(R"({"action":"move","status":"todo","before_id":null})");
          back.set("id", task.id().toStdString());
          back.set("now_ms", kNowMs + 100'000'000);
          ask(*program.backend, family("tasks", std::move(back)));
          break;
        }
        QCoro::waitFor(board->state().refresh(false, false));
        settle(*program.window);
      });
}

void BM_ChooseNotebook(benchmark::State& state, const Shape& shape) {
  Program& program = openProgram(shape);
  // The notes of notebook `run`: the text notes were dealt out in turn.
  const int notes = shape.notes - shape.recordings;
  const auto listed = [&](int run) { return notes / shape.notebooks + (run % shape.notebooks < notes % shape.notebooks); };
  int chosen = 0;
  timeSteps(
      state, shape, "notebook", program.window.get(),
      [&](int) {
        program.home->navigate(zelvan::ui::kLibrarySection);
        spinUntil([&] { return program.listedRows() > 0; });
        settle(*program.window);
      },
      [&](int run) {
        chosen = run;
        zelvan::ui::NotebookPicker* picker = program.window->findChild<zelvan::ui::NotebookPicker*>();
        for (QAction* action : picker->menu()->actions()) {
          // Its entry reads its name and count.
          const QString name = QStringLiteral("Notebook %1").arg(run % shape.notebooks + 1);
          if (action->text() == name || action->text().startsWith(name + QChar(u' '))) {
            action->trigger();
            return;
          }
        }
      },
      [&] { return program.listedRows() == listed(chosen); },
      [&](int) {
        zelvan::ui::NotebookPicker* picker = program.window->findChild<zelvan::ui::NotebookPicker*>();
        picker->choose(QStringLiteral("@all"));
        spinUntil([&] { return program.listedRows() > listed(chosen); });
        settle(*program.window);
      });
}

// The engine alone: the notes of one notebook listed, as choosing it asks.
void BM_ListNotebook(benchmark::State& state, const Shape& shape) {
  Program& program = openProgram(shape);
  Value listed = ask(*program.backend, family("notebooks", parsed(R"({"action":"list"})")));
  const Value* folders = listed.is_array() ? &listed : listed.find("notebooks");
  const std::string notebook = folders->as_array().front().find("id")->as_string();
  Figures figures;
  for (auto _ : state) {
    Value list = parsed(R"({"op":"list","filter":{"scope":"library","pinned":null,"sort":"updated"}})");
    list.find("filter")->set("notebook_id", notebook);
    const auto started = Clock::now();
    const Value notes = ask(*program.backend, documents(std::move(list)));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    benchmark::DoNotOptimize(notes);
    state.SetIterationTime(seconds);
    figures.seconds.push_back(seconds);
  }
  report(state, shape, "list", figures);
}

void BM_StartListings(benchmark::State& state, const Shape& shape) {
  // The engine opens one notebook at a time: the kept one closes.
  program.reset();
  shown.clear();
  const std::array<std::pair<const char*, Value>, 3> lists{{
      {"recordings_ms", parsed(R"({"op":"list","query":""})")},
      {"notes_ms", documents(parsed(
                       R"({"op":"list","query":"","filter":{"scope":"library","pinned":null,"sort":"updated"}})"))},
      {"notebooks_ms", family("notebooks", parsed(R"({"action":"list"})"))},
  }};
  Figures figures;
  std::array<std::vector<double>, 3> each;
  for (auto _ : state) {
    Program opened(notebooks.at(shape.name).bare, notebooks.at(shape.name).key);
    opened.backend = QCoro::waitFor(zelvan::ui::NotebookBackend::open(opened.root.path() + "/notebook",
                                                                      notebooks.at(shape.name).key, bindings()));
    double seconds = 0;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      Value command = lists[i].second;
      const auto started = Clock::now();
      const Value answer = ask(*opened.backend, std::move(command));
      each[i].push_back(std::chrono::duration<double>(Clock::now() - started).count());
      benchmark::DoNotOptimize(answer);
      seconds += each[i].back();
    }
    state.SetIterationTime(seconds);
    figures.seconds.push_back(seconds);
  }
  report(state, shape, "start listings", figures);
  for (std::size_t i = 0; i < lists.size(); ++i) state.counters[lists[i].first] = 1000 * Figures{each[i]}.median();
}

void BM_TypeLetter(benchmark::State& state, const Shape& shape) {
  Program& program = openProgram(shape);
  int before = 0;
  QString typed;
  timeSteps(
      state, shape, "letter", program.window.get(),
      [&](int) {
        program.home->navigate(zelvan::ui::kLibrarySection);
        spinUntil([&] { return program.titleField() != nullptr; });
        program.titleField()->setFocus();
        settle(*program.window);
        before = program.listedRows();
      },
      [&](int run) {
        typed = QChar::fromLatin1(kTyped[std::size_t(run)]);
        QTest::keyClick(program.titleField(), kTyped[std::size_t(run)]);
      },
      [&] {
        QLineEdit* field = program.titleField();
        return field != nullptr && field->text() == typed &&
               program.listedRows() != before;
      },
      [&](int) {
        QTest::keyClick(program.titleField(), Qt::Key_Backspace);
        spinUntil([&] { return program.titleField() != nullptr && program.listedRows() == before; });
        settle(*program.window);
      });
}

void BM_SearchLetter(benchmark::State& state, const Shape& shape) {
  Program& program = openProgram(shape);
  const QString query = QStringLiteral("budget");
  // Outside the timed part: the search of the field's text has run, past
  // the typing pause.
  const auto searched = [&] {
    settle(*program.window);
    spinUntil([&] { return program.search() != nullptr && !program.search()->busy(); });
    settle(*program.window);
  };
  QString typed;
  timeSteps(
      state, shape, "search letter", program.window.get(),
      [&](int) {
        program.home->navigate(zelvan::ui::kSearchSection);
        spinUntil([&] { return program.searchField() != nullptr; });
        QLineEdit* field = program.searchField();
        field->setFocus();
        if (field->text() != query) {
          field->setText(query);
          emit field->returnPressed();
        }
        searched();
      },
      [&](int run) {
        typed = query + QChar::fromLatin1(kTyped[std::size_t(run)]);
        QTest::keyClick(program.searchField(), kTyped[std::size_t(run)]);
      },
      [&] {
        QLineEdit* field = program.searchField();
        return field != nullptr && field->text() == typed;
      },
      [&](int) {
        QTest::keyClick(program.searchField(), Qt::Key_Backspace);
        searched();
      });
  zelvan::ui::SearchScreen* screen = program.search();
  state.counters["hits"] = screen != nullptr ? double(screen->results().size()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  std::unique_ptr<QTemporaryDir> temporary;
  QString folder = qEnvironmentVariable("ZELVAN_BENCH_NOTEBOOKS");
  if (folder.isEmpty()) {
    temporary = std::make_unique<QTemporaryDir>();
    folder = temporary->path();
  }
  for (const Shape* shape : {&kSmall, &kLarge}) notebooks[shape->name] = made(folder + "/" + shape->name, *shape);

  const int runs = qEnvironmentVariableIsSet("ZELVAN_BENCH_RUNS")
                       ? std::clamp(qEnvironmentVariableIntValue("ZELVAN_BENCH_RUNS"), 1, kRuns)
                       : kRuns;
  using Step = void (*)(benchmark::State&, const Shape&);
  for (const auto& [name, step] : std::initializer_list<std::pair<const char*, Step>>{
           {"FirstRows", BM_FirstRows},
           {"FirstRowsWithMeaning", BM_FirstRowsWithMeaning},
           {"ChooseTasks", BM_ChooseTasks},
           {"MoveToDone", BM_MoveToDone},
           {"ChooseNotebook", BM_ChooseNotebook},
           {"ListNotebook", BM_ListNotebook},
           {"StartListings", BM_StartListings},
           {"TypeLetter", BM_TypeLetter},
           {"SearchLetter", BM_SearchLetter}}) {
    for (const Shape* shape : {&kSmall, &kLarge}) {
      benchmark::RegisterBenchmark((std::string("BM_") + name + "/" + shape->name).c_str(),
                                   [step, shape](benchmark::State& state) { step(state, *shape); })
          ->Iterations(runs)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  program.reset();
  benchmark::Shutdown();
  return 0;
}
