// "get" of a 10,000-topic mind map in the legacy and horizontal layouts,
// beside the bare cost of selecting, opening and decoding the same sealed
// topic rows, and each layout alone.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "documents/documents.h"
#include "domain/ids.h"
#include "mind_maps/map_actions.h"
#include "mind_maps/map_store.h"
#include "mindmap/layout.h"
#include "schema/open.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;
using core::mindmap::MapNode;

// With ten children to a topic, 10,000 topics fill levels of 1, 10, 100 and 1,000, and the
// remaining 8,889 sit on a fifth level.
constexpr int kTopics = 10000;

// The notebook is created and later reopened with this key, so it has to stay the same on every
// call.
NotebookKey bench_key() {
  NotebookKey key;
  key.fill(7);
  return key;
}

// A tree ten wide at each level: topic i hangs under topic (i - 1) / 10.
std::vector<MapNode> topics_of(const core::domain::Uuid& document_id) {
  std::vector<MapNode> topics;
  for (int i = 0; i < kTopics; ++i) {
    MapNode node;
    node.id = *core::domain::parse_uuid(*core::new_id());
    node.document_id = document_id;
    // The parent's index is always below i, so its id already exists when it is read here. Topic 0
    // is the only root; topics 1 to 10 go under topic 0, and topic 11 under topic 1.
    if (i > 0) node.parent_id = topics[static_cast<std::size_t>((i - 1) / 10)].id;
    node.text = "Follow up on the release plan, topic " + std::to_string(i);
    // Order rises by 1024 across the whole map, so siblings keep the order of their indexes. The
    // last topic gets 10,240,000.
    node.order = 1024 * static_cast<std::int64_t>(i + 1);
    node.created_at_unix_ms = node.updated_at_unix_ms = 1700000000000 + i;
    topics.push_back(std::move(node));
  }
  return topics;
}

struct Bench {
  fs::path root;
  core::domain::Uuid document_id{};
};

// Starts from an empty directory, so rows left by an earlier run cannot add to the count. The
// store closes on return; only the path and the document id are kept, and each user opens the
// notebook again.
Bench notebook() {
  Bench out{fs::temp_directory_path() / "zelvan-bench-mind-map", {}};
  fs::remove_all(out.root);
  auto store = schema::open_notebook(out.root.string(), bench_key(), NotebookConfig{});
  if (!store) throw std::runtime_error("cannot create the notebook");
  out.document_id = documents::create_document(**store, "Map", 1, std::nullopt).value().id;
  if (!mindmap::save_records(**store, topics_of(out.document_id), {}, *CaptureGate::begin(false))) {
    throw std::runtime_error("cannot save the topics");
  }
  return out;
}

// The first caller builds the notebook and later callers share it. If building throws, the static
// stays unset and the next call tries again.
const Bench& bench() {
  static const Bench made = notebook();
  return made;
}

// Called ahead of the timed loops, so neither building nor opening the notebook is counted in
// them.
std::unique_ptr<NotebookStore> open_bench() {
  auto store = schema::open_notebook(bench().root.string(), bench_key(), NotebookConfig{});
  if (!store) throw std::runtime_error("cannot open the notebook");
  return std::move(*store);
}

void BM_BareRowsOpenedAndDecoded(benchmark::State& state) {
  auto store = open_bench();
  const std::string document = core::domain::format_uuid(bench().document_id);
  for (auto _ : state) {
    // Prepared inside the loop, so each pass pays for preparing, binding and stepping through the
    // whole result.
    auto statement =
        sql::prepare(store->db, sql::Sql("SELECT id,payload FROM map_nodes WHERE document_id=?1 ORDER BY id"));
    (void)sql::bind_parameters(*statement, {document});
    while (*sql::step(*statement)) {
      const sql::Row row(statement->handle());
      auto payload = *row.bytes(1);
      // The label joins the document id and the row's own id, which is why the query selects id
      // beside payload.
      auto plain = vault::open_payload(*store->vault, "map-node:" + document + ":" + *row.text(0), payload);
      auto node = core::mindmap::read_map_node_text(
          std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
      benchmark::DoNotOptimize(node);
    }
  }
}
BENCHMARK(BM_BareRowsOpenedAndDecoded)->Unit(benchmark::kMillisecond)->Iterations(5);

// The mode is the only thing that differs between the two "get" benchmarks, so their times compare
// directly. One command is built up front and reused for each pass.
void run_get(benchmark::State& state, core::mindmap::MapLayoutMode mode) {
  auto store = open_bench();
  mindmap::MapCommand command{mindmap::map_action::Get{bench().document_id, {}, {}, mode, {}, {}, {}}};
  for (auto _ : state) {
    auto answer = mindmap::run_command(*store, command);
    if (!answer) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_GetLegacy(benchmark::State& state) { run_get(state, core::mindmap::MapLayoutMode::Legacy); }
BENCHMARK(BM_GetLegacy)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_GetHorizontalScroll(benchmark::State& state) {
  run_get(state, core::mindmap::MapLayoutMode::HorizontalScroll);
}
BENCHMARK(BM_GetHorizontalScroll)->Unit(benchmark::kMillisecond)->Iterations(5);

// The topics are built in memory before timing starts, so the loop holds no database, vault or
// decoding work. Both layout benchmarks pass the same 160 and 44 and the same tree shape.
void BM_HorizontalLayoutAlone(benchmark::State& state) {
  const std::vector<MapNode> topics = topics_of(bench().document_id);
  core::mindmap::LayoutOptions options{{}, 1180, 640, core::mindmap::MapLayoutMode::HorizontalScroll};
  for (auto _ : state) {
    auto layout = core::mindmap::layout_map(topics, 160, 44, options);
    benchmark::DoNotOptimize(layout);
  }
}
BENCHMARK(BM_HorizontalLayoutAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LegacyLayoutAlone(benchmark::State& state) {
  const std::vector<MapNode> topics = topics_of(bench().document_id);
  for (auto _ : state) {
    auto layout = core::mindmap::place_subtrees(topics, 160, 44);
    benchmark::DoNotOptimize(layout);
  }
}
BENCHMARK(BM_LegacyLayoutAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
