// The task board's readings over 10,000 tasks: the query (a first page of
// 50, and one whose text matches nothing) and the whole board's list.
// Beside them, the bare cost of selecting, opening and decoding the same
// 10,000 task rows, without the board's rules.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "schema/open.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "tasks/task_query.h"
#include "tasks/task_store.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;
using core::tasks::TaskRecord;

// Fills one notebook on disk with generated tasks and times several ways of reading it back.
// open_bench() creates that notebook on its first call and gives each benchmark its own store on
// it, before the timed loop, so neither filling nor opening is counted. The query benchmarks share
// run_query(), while the bare one goes straight to SQL, the vault and the task decoder. Counters
// report what a single pass read.
constexpr int kTasks = 10000;

// A fixed key, because notebook() writes under it and open_bench() later reopens the same folder
// with a separate call; a key drawn per call would not match.
NotebookKey bench_key() {
  NotebookKey key;
  key.fill(7);
  return key;
}

// Every field but the id follows from the index, so runs read alike. Index 12 gives owner "Ana
// 12", due date 2024-03-22 (10 + 12 % 18), status 0, position 13312 and not archived. Owner and
// status both hang on index % 3, so just the tasks of status 0 have an owner.
TaskRecord task_at(int index) {
  TaskRecord task;
  task.id = *core::domain::parse_uuid(*core::new_id());
  task.title = "Follow up on the release plan with the design team, item " + std::to_string(index);
  if (index % 3 == 0) task.owner = "Ana " + std::to_string(index % 17);
  if (index % 4 == 0) task.due_date = "2024-03-" + std::to_string(10 + index % 18);
  task.status = static_cast<core::tasks::TaskStatus>(index % 3);
  task.position = 1024 * static_cast<std::int64_t>(index + 1);
  task.archived = index % 10 == 0;
  task.created_at_unix_ms = task.updated_at_unix_ms = 1700000000000 + index;
  return task;
}

// Deletes a folder left by an earlier run first, so the table holds exactly kTasks rows. The store
// closes on return, and open_bench() opens it afresh.
fs::path notebook() {
  const fs::path root = fs::temp_directory_path() / "zelvan-bench-tasks";
  fs::remove_all(root);
  auto store = schema::open_notebook(root.string(), bench_key(), NotebookConfig{});
  if (!store) throw std::runtime_error("cannot create the notebook");
  std::vector<TaskRecord> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(task_at(i));
  // The vector is also called tasks, but a name before :: is looked up only among namespaces,
  // types and templates, so this still reaches the namespace.
  if (!tasks::save_tasks(**store, tasks, std::nullopt, *CaptureGate::begin(false))) {
    throw std::runtime_error("cannot save the tasks");
  }
  return root;
}

std::unique_ptr<NotebookStore> open_bench() {
  static const fs::path root = notebook();
  auto store = schema::open_notebook(root.string(), bench_key(), NotebookConfig{});
  if (!store) throw std::runtime_error("cannot open the notebook");
  return std::move(*store);
}

void BM_BareRowsOpenedAndDecoded(benchmark::State& state) {
  auto store = open_bench();
  std::size_t rows = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter shows 10000 and not the sum over five passes.
    rows = 0;
    auto statement = sql::prepare(store->db, sql::Sql("SELECT id,document_id,payload FROM tasks"));
    (void)sql::bind_parameters(*statement, {});
    while (*sql::step(*statement)) {
      const sql::Row row(statement->handle());
      auto payload = *row.bytes(2);
      auto plain = vault::open_payload(*store->vault, "task:" + *row.text(0), payload);
      // The view borrows plain's buffer, so plain has to outlive this call.
      auto task = core::tasks::read_task_text(
          std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
      benchmark::DoNotOptimize(task);
      ++rows;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_BareRowsOpenedAndDecoded)->Unit(benchmark::kMillisecond)->Iterations(5);

void run_query(benchmark::State& state, const tasks::TaskQuery& query) {
  auto store = open_bench();
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto answer = tasks::run_query(*store, query);
    if (!answer) state.SkipWithError("query failed");
    // SkipWithError does not leave the loop body, so a failed answer still gets here and must not
    // be dereferenced.
    total = answer ? *answer->find("total")->to_u64() : 0;
    benchmark::DoNotOptimize(answer);
  }
  state.counters["total"] = static_cast<double>(total);
}

void BM_QueryFirstPage(benchmark::State& state) { run_query(state, tasks::TaskQuery{}); }
BENCHMARK(BM_QueryFirstPage)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_QueryMatchingNothing(benchmark::State& state) {
  tasks::TaskQuery query;
  query.text = "no such words anywhere";
  run_query(state, query);
}
BENCHMARK(BM_QueryMatchingNothing)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ListWholeBoard(benchmark::State& state) {
  auto store = open_bench();
  std::size_t listed = 0;
  for (auto _ : state) {
    auto answer = tasks::list_board(*store, std::nullopt);
    if (!answer) state.SkipWithError("list failed");
    listed = answer ? answer->find("tasks")->as_array().size() : 0;
    benchmark::DoNotOptimize(answer);
  }
  state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListWholeBoard)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
