// The search cache's page-sealing layer side by side with a plain file,
// and indexing throughput of transcript-sized bodies into the sealed cache.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "capture_gate/capture_gate.h"
#include "schema/open.h"
#include "sealed_sqlite/sealed_vfs.h"
#include "search/cache.h"
#include "search/entries.h"
#include "sql/run.h"
#include "store/notebook_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan;

// The process id in the name keeps concurrent runs apart, and the removal clears what an earlier
// process with the same id may have left.
fs::path fresh_folder(const std::string& name) {
  const fs::path folder = fs::temp_directory_path() / ("zelvan-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

sql::Connection open_database(const fs::path& path, bool sealed) {
  auto db = sealed ? sealed_sqlite::open_sealed(path) : sql::open_connection(path.string(), {.create = true});
  if (!db) std::abort();
  // The key must be set before the first statement that touches the database pages, hence ahead of
  // the batch below.
  if (sealed) {
    // Inside an SQL string a doubled quote stands for one quote, so the value passed is x'cc...c',
    // whose 64 hex digits spell 32 bytes.
    const std::string key = "PRAGMA key='x''" + std::string(64, 'c') + "''';";
    if (!sql::execute_batch(*db, sql::Sql::assembled(key))) std::abort();
  }
  // A negative cache_size counts KiB, so -64 holds the page cache to 64 KiB.
  if (!sql::execute_batch(*db, "PRAGMA temp_store=MEMORY; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                               "PRAGMA cache_size=-64; CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, body "
                               "TEXT NOT NULL);")) {
    std::abort();
  }
  return std::move(*db);
}

const std::string kRow(1000, 'w');

// Writes 256 rows of 1000 bytes in one transaction per iteration.
void BM_PageWrites(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  const fs::path folder = fresh_folder(sealed ? "sealed-write" : "plain-write");
  {
    // The enclosing block closes the connection before the folder is removed.
    sql::Connection db = open_database(folder / "db.sqlite3", sealed);
    // Rows are not deleted between iterations, so the table keeps growing while it is timed.
    for (auto _ : state) {
      (void)sql::execute(db, "BEGIN");
      for (int i = 0; i < 256; ++i) (void)sql::execute(db, "INSERT INTO t(body) VALUES(?1)", {kRow});
      (void)sql::execute(db, "COMMIT");
    }
    // Only body bytes count: 256 * 1000 = 256,000 per iteration, without row or page overhead.
    state.SetBytesProcessed(state.iterations() * 256 * static_cast<std::int64_t>(kRow.size()));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_PageWrites)->ArgName("sealed")->Arg(0)->Arg(1);

// Reads 4096 rows through a 64 KiB page cache, so nearly every page is
// read through the file layer.
void BM_PageReads(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  const fs::path folder = fresh_folder(sealed ? "sealed-read" : "plain-read");
  {
    sql::Connection db = open_database(folder / "db.sqlite3", sealed);
    (void)sql::execute(db, "BEGIN");
    for (int i = 0; i < 4096; ++i) (void)sql::execute(db, "INSERT INTO t(body) VALUES(?1)", {kRow});
    (void)sql::execute(db, "COMMIT");
    (void)sql::execute_batch(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    // The checkpoint has moved the rows into the main file and emptied the log, so the loop reads
    // from the database file itself.
    for (auto _ : state) {
      // The length of a text value is counted in characters, so SQLite has to read each body.
      auto sum = sql::query_row<std::int64_t>(db, "SELECT sum(length(body)) FROM t", {});
      benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * 4096 * static_cast<std::int64_t>(kRow.size()));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_PageReads)->ArgName("sealed")->Arg(0)->Arg(1);

// One hour of speech as transcript segments of about 60 bytes.
std::string hour_of_segments() {
  std::string text;
  while (text.size() < 55'000) text += "so we agreed that the harbour budget moves to next quarter ";
  // The phrase is 59 bytes, so the loop stops after 933 copies, at 55,047 bytes.
  return text;
}

// Indexing throughput: transcripts written as entries into the sealed
// cache, `range(0)` recordings per iteration.
void BM_IndexTranscripts(benchmark::State& state) {
  const fs::path folder = fresh_folder("index");
  {
    NotebookKey key{};
    key.fill(5);
    auto store = schema::open_notebook(folder.string(), key, {});
    if (!store) std::abort();
    // Declared after the store, the cache is closed first, and both are gone before the folder is
    // removed.
    auto cache = search::open_cache(**store);
    if (!cache) std::abort();
    const std::string body = hour_of_segments();
    const CaptureGate token = *CaptureGate::begin(true);
    entries::EntrySpec spec;
    spec.source_kind = "notes";
    spec.source_id = "bench";
    spec.kind = entries::EntryKind::Transcript;
    for (auto _ : state) {
      (void)sql::execute(*cache, "BEGIN");
      for (std::int64_t i = 0; i < state.range(0); ++i) (void)entries::insert_entry(spec, *cache, body, token);
      (void)sql::execute(*cache, "COMMIT");
      // The pause comes after the commit, so the commit is timed but the clearing is not. Without
      // the delete, each iteration would index into a larger cache than the last.
      state.PauseTiming();
      (void)sql::execute(*cache, "DELETE FROM entries");
      state.ResumeTiming();
    }
    // With the argument 100 this is 100 * 55,047 = 5,504,700 bytes per iteration.
    state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<std::int64_t>(body.size()));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_IndexTranscripts)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
