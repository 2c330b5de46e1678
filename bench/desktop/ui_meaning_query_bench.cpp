// One meaning query through the search service (the exact-words page, the
// admission, the model file checked and read, tokenizing and embedding on a
// worker, the engine's meaning page), on the real engine and speaker
// library, beside a bare program that tokenizes, reads the model file,
// embeds and sends the same "semantic_query" itself; and beside the floor
// of what the service must do besides: the model file's digest while it is
// read, the exact-words command and the budget command.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFile>
#include <QLibrary>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "channel/src/clock.h"
#include "embedding_model_fixture.h"
#include "engine/backend.h"
#include "engine/waits.h"
#include "json/parse.h"
#include "json/write.h"
#include "search/local_search.h"
#include "text/base64.h"
#include "text/digest.h"
#include "zelvan_notebook.h"

namespace {

using core::json::Value;
using zelvan::ui::LocalSearch;
using zelvan::ui::NativeBindings;
using zelvan::ui::NativeTextEmbeddingEngine;
using zelvan::ui::NotebookBackend;

// The floor run of bareQuery spells this text out again inside its exact-words command, so both
// must change together. One of the documents made in main has it as its title.
constexpr const char* kQuery = "budget review";

// Awaits the given step once, then digests the whole file in one go without suspending again. Path
// and step are taken by value, because a coroutine that has suspended can't count on its caller's
// arguments still being there.
QCoro::Task<QString> hashOnMain(QString path, std::function<QCoro::Task<>()> step) {
  co_await step();
  co_return zelvan::testing::fileDigest(path);
}

// Gives the same machine reading to the service and to the bare commands, so neither side is
// admitted on other figures: 17179869184 bytes is 16 GiB in all, 8589934592 is 8 GiB available.
// The optional is dereferenced unchecked because the text is a fixed, valid literal.
Value reading() {
  return *core::json::parse(R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
                            R"("low_memory_threshold_bytes":0,"low_memory":false,"thermal_pressure":"nominal",)"
                            R"("processor_count":8})");
}

// Filled by main before the benchmarks run and only read by them. The search service is borrowed
// from main's stack, while the backend is owned here and dropped by main at the end.
struct Setup {
  channel::SystemClock* clock = nullptr;
  std::shared_ptr<NotebookBackend> backend;
  NativeTextEmbeddingEngine* embedder = nullptr;
  LocalSearch* search = nullptr;
  QString model, tokenizer;
  // The bare program's functions.
  decltype(&zelvan_text_tokenize) tokenize = nullptr;
  decltype(&zelvan_call) call = nullptr;
  // Frees the strings that tokenize and call return; those from process go to embeddingFree
  // instead. The two come from different libraries and must not be swapped.
  decltype(&zelvan_free) release = nullptr;
  std::uint64_t (*begin)() = nullptr;
  // Never called directly here: tokenize receives it together with the job number, so a function
  // of the embedding library is handed to the engine library.
  std::int32_t (*cancelled)(std::uint64_t) = nullptr;
  char* (*process)(std::uint64_t, const std::uint8_t*, std::size_t, const std::int64_t*, const std::uint32_t*,
                   const std::uint32_t*, const std::uint32_t*, std::size_t, std::int32_t, bool) = nullptr;
  void (*finish)(std::uint64_t) = nullptr;
  void (*preparedDone)(std::uint64_t) = nullptr;
  void (*embeddingFree)(char*) = nullptr;
} setup;

// waitFor blocks until the whole query task is done, so the time includes the work done on other
// threads. A page without "snapshot" ends the run with an error, the same mark that bareQuery
// looks for in its reply.
void BM_ServiceMeaningQuery(benchmark::State& state) {
  for (auto _ : state) {
    Value page = QCoro::waitFor(setup.search->query(kQuery, Value::object(), 0, std::nullopt));
    if (page.find("snapshot") == nullptr) state.SkipWithError("no meaning page");
    benchmark::DoNotOptimize(page);
  }
}

// The reply is copied into a string before it goes back to the library, so callers never hold
// memory they would have to release.
std::string engineCall(const Value& command) {
  const std::string text = *core::json::write(command);
  char* reply = setup.call(text.c_str());
  std::string copy(reply);
  setup.release(reply);
  return copy;
}

// The bare query: tokenize, read (and, for the floor, hash) the model,
// embed, and the engine's meaning page; the floor also sends the exact-words
// and budget commands.
void bareQuery(benchmark::State& state, bool floor) {
  const std::string text = kQuery;
  // These two commands run ahead of the query and only add their cost: their replies are kept from
  // being optimized away but not examined.
  if (floor) {
    Value exact = *core::json::parse(R"({"op":"search","command":{"action":"query","text":"budget review",)"
                                     R"("filter":{},"limit":40,"offset":0}})");
    // The reading belongs inside the inner command here, while the budget command below carries it
    // at its top level.
    exact.find("command")->set("resources", reading());
    benchmark::DoNotOptimize(engineCall(exact));
    Value budget = Value::object();
    budget.append("op", "inference_budget");
    budget.append("resources", reading());
    budget.append("model_bytes", 23492300);
    budget.append("kind", "search_embedding");
    budget.append("running", false);
    benchmark::DoNotOptimize(engineCall(budget));
  }
  // One job number ties tokenizing and embedding together, and stays open until finish is called
  // on it below.
  const std::uint64_t job = setup.begin();
  // Held in a variable so that the pointer passed to tokenize stays valid for the whole call.
  const QByteArray tokenizer = setup.tokenizer.toUtf8();
  char* tokens = setup.tokenize(job, tokenizer.constData(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                text.size(), true, setup.cancelled);
  const auto parsed = core::json::parse(tokens);
  setup.release(tokens);
  const auto& windows = parsed->find("windows")->as_array();
  // A flat table with one row of 256 ids for each window, filled up with zeros. The third id of
  // the second window lands at 1 * 256 + 2 = 258. A window may hold at most 256 ids, or it would
  // run into the next row.
  std::vector<std::int64_t> ids(windows.size() * 256, 0);
  // Kept parallel to the rows: entry i of each list describes window i, so process needs just one
  // length for all three. The counts tell real ids from the zeros behind them.
  std::vector<std::uint32_t> counts, starts, ends;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto& list = windows[i].find("ids")->as_array();
    for (std::size_t k = 0; k < list.size(); ++k) ids[i * 256 + k] = *list[k].to_i64();
    counts.push_back(static_cast<std::uint32_t>(list.size()));
    starts.push_back(static_cast<std::uint32_t>(*windows[i].find("start_byte")->to_u64()));
    ends.push_back(static_cast<std::uint32_t>(*windows[i].find("end_byte")->to_u64()));
  }
  // Allocated and filled anew for each query, so every iteration pays for reading the model file.
  std::vector<std::uint8_t> model(NativeTextEmbeddingEngine::kModelBytes);
  {
    QFile file(setup.model);
    file.open(QIODevice::ReadOnly);
    core::text::Sha256Stream hash;
    // Reads in steps of 64 KiB with a shorter last one: 150000 bytes would come as 65536, 65536
    // and 18928. The floor hashes each step straight after reading it, so the file is passed over
    // once.
    for (std::size_t at = 0; at < model.size(); at += 65536) {
      const qint64 got = file.read(reinterpret_cast<char*>(model.data() + at),
                                   static_cast<qint64>(std::min<std::size_t>(65536, model.size() - at)));
      if (floor) hash.update(std::span<const std::uint8_t>(model.data() + at, static_cast<std::size_t>(got)));
    }
    if (floor) benchmark::DoNotOptimize(hash.finish());
  }
  char* embedded = setup.process(job, model.data(), model.size(), ids.data(), counts.data(), starts.data(), ends.data(),
                                 counts.size(), 2, true);
  const auto answer = core::json::parse(embedded);
  setup.embeddingFree(embedded);
  // Called only after process has returned and its answer has been parsed; finish then ends the
  // job opened by begin.
  setup.preparedDone(job);
  setup.finish(job);
  Value command = *core::json::parse(R"({"op":"search","command":{"action":"semantic_query"}})");
  // A reference into the command, so everything set below ends up in what is sent.
  Value& inner = *command.find("command");
  // Must be the model id the index was built under: main also starts from the built-in spec and
  // replaces only its digests.
  inner.set("model_id", zelvan::ui::SearchEmbeddingSpec::builtIn().modelId.toStdString());
  inner.set("text", text);
  // Only the first chunk's vector is sent, which is enough for a query of two words.
  inner.set("vector", *answer->find("chunks")->as_array()[0].find("vector"));
  inner.set("filter", Value::object());
  inner.set("limit", 40);
  inner.set("offset", 0);
  inner.set("resources", reading());
  const std::string page = engineCall(command);
  // A plain text search, so the bare time doesn't include parsing the page.
  if (page.find("\"snapshot\"") == std::string::npos) state.SkipWithError("no meaning page");
}

void BM_BareMeaningQuery(benchmark::State& state) {
  for (auto _ : state) bareQuery(state, false);
}

void BM_FloorMeaningQuery(benchmark::State& state) {
  for (auto _ : state) bareQuery(state, true);
}

// Wall-clock time, because the service embeds on a worker and the main thread's CPU time would
// leave that out.
BENCHMARK(BM_BareMeaningQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloorMeaningQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ServiceMeaningQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

// Looks at the status up to 600 times, 50 ms apart, so it waits about 30 seconds at most. The 4 is
// the number of documents main creates and must follow it. A missing field counts as not ready,
// and running out of time prints a message but lets main go on.
QCoro::Task<> indexed(LocalSearch& search, channel::Clock& clock) {
  for (int i = 0; i < 600; ++i) {
    const Value* semantic = search.status().find("semantic");
    const Value* ready = semantic != nullptr ? semantic->find("ready_entries") : nullptr;
    if (ready != nullptr && ready->to_i64().value_or(0) >= 4) co_return;
    co_await zelvan::ui::afterDelay(clock, std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "the meaning index was not built\n");
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);

  QTemporaryDir dir;
  setup.model = dir.filePath("embedding.onnx");
  {
    const std::string model = zelvan::testing::embeddingModel();
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before its digest is taken below.
    std::ofstream(setup.model.toStdString(), std::ios::binary) << model;
  }
  setup.tokenizer = QStringLiteral(ZELVAN_TEST_TOKENIZER);
  qputenv("QUADREL_TEXT_EMBEDDING_LIBRARY", ZELVAN_TEXT_EMBEDDING_LIBRARY);

  channel::SystemClock clock;
  std::array<std::uint8_t, 32> key{};
  // A new key for each run is enough, since the notebook lives in a temporary folder and is not
  // opened again.
  QRandomGenerator::system()->generate(key.begin(), key.end());
  NativeBindings bindings({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QString()});
  QTemporaryDir root;
  setup.backend = QCoro::waitFor(NotebookBackend::open(root.path(), core::text::encode_base64(key), bindings));
  for (const char* title : {"budget review", "harbour meeting", "notes on the budget", "review of the week"}) {
    Value create = *core::json::parse(R"({"op":"documents","command":{"op":"create","now_ms":100}})");
    create.find("command")->set("title", title);
    QCoro::waitFor(setup.backend->call(create));
  }

  zelvan::ui::SearchEmbeddingSpec spec = zelvan::ui::SearchEmbeddingSpec::builtIn();
  // The digests are taken from the files actually used, and the same values go into the spec, the
  // settings and the embedder, so the three agree.
  spec.modelSha256 = zelvan::testing::fileDigest(setup.model);
  spec.tokenizerSha256 = zelvan::testing::fileDigest(setup.tokenizer);
  Value settings = Value::object();
  settings.set("search_embedding_path", setup.model.toStdString());
  settings.set("search_embedding_sha256", spec.modelSha256.toStdString());
  settings.set("search_tokenizer_path", setup.tokenizer.toStdString());
  settings.set("search_tokenizer_sha256", spec.tokenizerSha256.toStdString());
  NativeTextEmbeddingEngine embedder(bindings, spec.modelSha256);
  auto reader = []() -> QCoro::Task<Value> { co_return reading(); };
  auto saver = [](bool) -> QCoro::Task<> { co_return; };
  LocalSearch search(
      *setup.backend, embedder, saver, [] { return true; }, [settings] { return settings; },
      LocalSearch::Services{reader, hashOnMain, clock, spec});
  // The index is built and waited for before any benchmark starts, so no timing includes indexing
  // the documents.
  search.start();
  QCoro::waitFor(indexed(search, clock));
  setup.search = &search;

  // The bare program calls the same two libraries directly. The casts state each function's
  // signature by hand and nothing checks them against the library, so a changed export must be
  // changed here and in Setup too.
  QLibrary engine(QStringLiteral(ZELVAN_REAL_NOTEBOOK));
  QLibrary library(QStringLiteral(ZELVAN_TEXT_EMBEDDING_LIBRARY));
  setup.tokenize = reinterpret_cast<decltype(&zelvan_text_tokenize)>(engine.resolve("zelvan_text_tokenize"));
  setup.call = reinterpret_cast<decltype(&zelvan_call)>(engine.resolve("zelvan_call"));
  setup.release = reinterpret_cast<decltype(&zelvan_free)>(engine.resolve("zelvan_free"));
  setup.begin = reinterpret_cast<std::uint64_t (*)()>(library.resolve("quadrel_text_embedding_begin"));
  setup.cancelled =
      reinterpret_cast<std::int32_t (*)(std::uint64_t)>(library.resolve("quadrel_text_embedding_cancelled"));
  setup.process = reinterpret_cast<decltype(setup.process)>(library.resolve("quadrel_text_embedding_process"));
  setup.finish = reinterpret_cast<void (*)(std::uint64_t)>(library.resolve("quadrel_text_embedding_finish"));
  setup.preparedDone =
      reinterpret_cast<void (*)(std::uint64_t)>(library.resolve("quadrel_text_embedding_prepared_done"));
  setup.embeddingFree = reinterpret_cast<void (*)(char*)>(library.resolve("quadrel_text_embedding_free"));
  if (!setup.tokenize || !setup.call || !setup.begin || !setup.process) {
    std::fprintf(stderr, "exports not found\n");
    return 1;
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The search service works on the backend by reference, so it is shut down and disposed of
  // before the backend is closed and released.
  QCoro::waitFor(search.shutdown());
  search.dispose();
  QCoro::waitFor(setup.backend->close());
  setup.backend.reset();
  return 0;
}
