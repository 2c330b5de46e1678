// The notebook overview of a notebook with 500 filed documents, each with
// its output in force: "get" beside the bare loading of those documents and
// their outputs in force (the overview's own share is what "get" adds), and
// the overview map of 10,000 topics.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "document_generation/document_generation.h"
#include "documents/documents.h"
#include "domain/ids.h"
#include "generation_store/overview_store.h"
#include "json/parse.h"
#include "notebook_overview/overview_handler.h"
#include "notebook_overview/overview_map.h"
#include "notebooks/notebook_command.h"
#include "schema/open.h"
#include "store/notebook_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;
using core::json::Value;

// Both the filing loop and the benchmark that loads the outputs depend on this count, since every
// document created gets exactly one output.
constexpr int kDocuments = 500;

// The key is fixed because the notebook is created under it once and then opened again under it by
// open_bench. Two different keys would not fit the same files.
NotebookKey bench_key() {
  NotebookKey key;
  key.fill(7);
  return key;
}

// Filled in by notebook() and read by the benchmarks, so it names the folder only after open_bench
// has run once in the process.
core::domain::Uuid g_notebook{};

// Builds the notebook on disk from nothing and returns only its path. The store made here is
// closed on return, so a benchmark works on a freshly opened one. Any failure throws, which keeps
// a half-filled notebook from being measured.
fs::path notebook() {
  const fs::path root = fs::temp_directory_path() / "zelvan-bench-overview";
  fs::remove_all(root);
  auto store = schema::open_notebook(root.string(), bench_key(), NotebookConfig{});
  if (!store) throw std::runtime_error("cannot create the notebook");
  NotebookStore& s = **store;
  auto folder = notebooks::run_command(s, {notebooks::notebook_action::Create{"Research", 1}});
  if (!folder) throw std::runtime_error("cannot create the folder");
  g_notebook = *core::domain::parse_uuid(folder->find("id")->as_string());
  for (int i = 0; i < kDocuments; ++i) {
    auto document = documents::create_document(s, "Meeting " + std::to_string(i), 1000 + i, g_notebook);
    if (!document) throw std::runtime_error("cannot create a document");
    document_generation::DocumentGeneration generation;
    generation.id = *core::domain::parse_uuid(*core::new_id());
    generation.document_id = document->id;
    // The output's own id doubles as its job id, as no job runs here. The overview below does the
    // same.
    generation.job_id = generation.id;
    // Documents are stamped 1000 + i and their outputs 2000 + i, so document 3 is created at 1003
    // and its output at 2003.
    generation.created_at_unix_ms = 2000 + i;
    generation.draft = *note_record::read_draft_notes(*core::json::parse(
        R"({"title":"Meeting","summary":[{"text":"The team agreed on the plan and its dates.","evidence":["s1"]}],)"
        R"("decisions":[{"text":"Ship in May","evidence":["s1"]}]})"));
    if (!document_generation::save_generation(s, generation)) throw std::runtime_error("cannot save an output");
  }
  notebook_overview::Overview version;
  version.id = *core::domain::parse_uuid(*core::new_id());
  version.notebook_id = g_notebook;
  version.job_id = version.id;
  version.version = 1;
  version.origin = "model";
  version.draft.title = "Research";
  // This has to follow the loop: the entries are taken from the notebook as it stands, with every
  // document and output already saved.
  version.inputs = *notebook_overview::current_note_entries(s, g_notebook);
  version.changes = Value::object();
  if (!notebook_overview::save_output(s, version)) throw std::runtime_error("cannot save the overview");
  return root;
}

// The static path makes the first call build the notebook; later calls skip that and just open it
// again, each with a store of its own.
std::unique_ptr<NotebookStore> open_bench() {
  static const fs::path root = notebook();
  auto store = schema::open_notebook(root.string(), bench_key(), NotebookConfig{});
  if (!store) throw std::runtime_error("cannot open the notebook");
  return std::move(*store);
}

void BM_DocumentsAndOutputsInForceAlone(benchmark::State& state) {
  auto store = open_bench();
  for (auto _ : state) {
    // The listing sits inside the timed loop, so its cost counts together with that of the
    // outputs.
    auto filed = notebook_overview::list_folder_documents(*store, g_notebook);
    for (const documents::Document& document : *filed) {
      benchmark::DoNotOptimize(document_generation::current_generation(*store, document.id));
    }
  }
}
BENCHMARK(BM_DocumentsAndOutputsInForceAlone)->Unit(benchmark::kMillisecond);

void BM_OverviewGet(benchmark::State& state) {
  auto store = open_bench();
  const notebook_overview::OverviewCommand get{notebook_overview::overview_action::Get{g_notebook}};
  for (auto _ : state) {
    auto answer = notebook_overview::run_command(*store, get);
    if (!answer) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_OverviewGet)->Unit(benchmark::kMillisecond);

void BM_OverviewMapOf10000Topics(benchmark::State& state) {
  notebook_overview::Overview version;
  version.id = *core::domain::parse_uuid(*core::new_id());
  version.notebook_id = version.id;
  version.draft.title = "Research";
  // Each theme adds itself and eight points: 1111 * 9 = 9,999, and the root makes 10,000.
  for (int topic = 0; topic < 1111; ++topic) {  // with the root, 10,000 topics
    note_record::OutlineTopic outline;
    outline.text = "Theme " + std::to_string(topic);
    for (int child = 0; child < 8; ++child) outline.children.push_back({"Point " + std::to_string(child), {}, {}});
    version.draft.outline.push_back(std::move(outline));
  }
  const Value command = *core::json::parse(R"({"action":"get"})");
  for (auto _ : state) {
    auto answer = notebook_overview::overview_map(version, command);
    if (!answer) state.SkipWithError("map failed");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_OverviewMapOf10000Topics)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
