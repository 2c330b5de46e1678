// How the search indexes grow with the notebook, through the engine's own
// search commands: a notebook of `notes` documents (a title and three text
// blocks each, four entries), the word index built from nothing by "step"
// after "step", the word query beside the same full-text statement on a
// bare, unsealed SQLite file holding the same entries, and the meaning index
// fed entry by entry with "semantic_next" and "semantic_commit". Two word
// queries: "release plan", whose words are in most entries, and "harbour
// budget", in one note of every hundred. Each size is one run; the figures
// are counters:
//   build_s        the whole word index, first step to the last
//   step_us        one step, on average
//   query_us       the common query's median, "query" through the handler
//   floor_us       the median of the same statement on the bare file
//   query_ratio    query_us / floor_us
//   rare_us, rare_floor_us, rare_ratio   the same for the rare query
//   feed_ms        one entry of the meaning index, on average
// Run with --benchmark_filter to pick sizes; 50,000 notes takes long. With
// ZELVAN_SEARCH_PROFILE set, each phase also prints the statements that
// took the most time on either database, with their counts; with
// ZELVAN_SEARCH_NO_FEED set, the meaning index is not fed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_notebook.h"
#include "documents/documents.h"
#include "search/embedding.h"
#include "search/lexical_query.h"
#include "search/search_command.h"
#include "search/index_status.h"
#include "sql/run.h"

namespace {

using namespace zelvan;
using Clock = std::chrono::steady_clock;
namespace action = search::search_action;

constexpr std::string_view kCommonWords = "release plan";
constexpr std::string_view kRareWords = "harbour budget";
constexpr int kQueryRounds = 41;

// Time spent in each statement text, while profiling.
struct StatementTime {
  double seconds = 0;
  std::int64_t runs = 0;
};
std::map<std::string, StatementTime>& statement_times() {
  static std::map<std::string, StatementTime> times;
  return times;
}

int on_profile(unsigned, void*, void* statement, void* nanoseconds) {
  StatementTime& time = statement_times()[sqlite3_sql(static_cast<sqlite3_stmt*>(statement))];
  time.seconds += static_cast<double>(*static_cast<sqlite3_int64*>(nanoseconds)) * 1e-9;
  ++time.runs;
  return 0;
}

bool profiling() { return std::getenv("ZELVAN_SEARCH_PROFILE") != nullptr; }

void profile(sql::Connection& db) {
  if (profiling()) sqlite3_trace_v2(db.handle(), SQLITE_TRACE_PROFILE, on_profile, nullptr);
}

// The ten statements of the phase that took the most time, then forgets them.
void report_phase(const char* phase, int notes) {
  if (!profiling()) return;
  std::vector<std::pair<std::string, StatementTime>> rows(statement_times().begin(), statement_times().end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
  std::fprintf(stderr, "-- %s, %d notes\n", phase, notes);
  for (std::size_t i = 0; i < rows.size() && i < 10; ++i) {
    std::fprintf(stderr, "%9.3f s %8lld x  %.160s\n", rows[i].second.seconds,
                 static_cast<long long>(rows[i].second.runs), rows[i].first.c_str());
  }
  statement_times().clear();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

core::json::Value run(NotebookStore& store, search::SearchCommand command) {
  auto answer = search::run_command(store, command);
  if (!answer) std::abort();
  return std::move(*answer);
}

void add_notes(NotebookStore& store, int notes) {
  constexpr int kBatch = 500;
  for (int first = 0; first < notes; first += kBatch) {
    auto written = sql::in_transaction(store.db, sql::Begin::Immediate, [&]() -> EngineResult<void> {
      for (int n = first; n < std::min(notes, first + kBatch); ++n) {
        ZV_TRY_ASSIGN(const auto document, documents::create_document(store, bench::sentence(n, 4), 1000 + n, {}));
        for (int b = 0; b < 3; ++b) {
          std::string text;
          for (int s = 0; s < 3; ++s) text += bench::sentence(static_cast<std::uint64_t>(n) * 16 + b * 4 + s) + ". ";
          if (b == 0 && n % 100 == 0) text += "The harbour budget moves.";
          ZV_TRY(documents::add_text_block(store, document.id, std::move(text), 2000 + n));
        }
      }
      return {};
    });
    if (!written) std::abort();
  }
}

// Steps until the index says it is built; the number of steps.
std::int64_t build(NotebookStore& store) {
  std::int64_t steps = 0;
  for (;;) {
    ++steps;
    const core::json::Value status = run(store, {action::Step{bench::roomy_resources()}});
    if (!status.find("building")->as_bool()) return steps;
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double query_median(NotebookStore& store, std::string_view text) {
  std::vector<double> times;
  for (int round = 0; round < kQueryRounds; ++round) {
    action::Query words;
    words.text = std::string(text);
    words.resources = bench::roomy_resources();
    const Clock::time_point start = Clock::now();
    const core::json::Value answer = run(store, {std::move(words)});
    times.push_back(seconds_since(start));
    if (answer.find("hits")->as_array().empty()) std::abort();
  }
  return median(times);
}

// The cache's documents and entries copied into a plain file with the
// same tables.
sql::Connection plain_copy(sql::Connection& cache, const std::filesystem::path& path) {
  std::filesystem::remove(path);
  auto opened = sql::open_connection(path.string(), {.create = true});
  if (!opened) std::abort();
  sql::Connection plain = std::move(*opened);
  if (!sql::execute_batch(
          plain,
          "PRAGMA journal_mode=WAL; PRAGMA cache_size=-8192; CREATE TABLE documents(id TEXT PRIMARY KEY,title TEXT NOT "
          "NULL,created INTEGER NOT NULL,updated INTEGER NOT NULL,pinned INTEGER NOT NULL,archived INTEGER NOT "
          "NULL,trashed INTEGER NOT NULL,tags TEXT NOT NULL,source_endpoint TEXT);"
          "CREATE TABLE entries(rowid INTEGER PRIMARY KEY,source_kind TEXT NOT NULL,source_id TEXT NOT NULL,"
          "document_id TEXT,kind TEXT NOT NULL,anchor TEXT,start_ms INTEGER,end_ms INTEGER,body TEXT NOT NULL);"
          "CREATE TABLE media_links(block_id TEXT PRIMARY KEY,document_id TEXT NOT NULL,recording_id TEXT NOT "
          "NULL,visible INTEGER NOT NULL);"
          "CREATE VIRTUAL TABLE terms USING fts5(body,content='entries',content_rowid='rowid',tokenize='unicode61 "
          "remove_diacritics 2',prefix='2 3 4');"
          "CREATE TRIGGER entry_insert AFTER INSERT ON entries BEGIN INSERT INTO terms(rowid,body) "
          "VALUES(NEW.rowid,NEW.body); END;")) {
    std::abort();
  }
  (void)sql::execute(plain, "BEGIN");
  for (const char* table : {"documents", "entries"}) {
    auto read = sql::prepare(cache, sql::Sql::assembled(std::string("SELECT * FROM ") + table));
    if (!read || !sql::bind_parameters(*read, {})) std::abort();
    constexpr int columns = 9;  // both tables
    std::string insert = std::string("INSERT INTO ") + table + " VALUES(";
    for (int c = 1; c <= columns; ++c) insert += (c > 1 ? ",?" : "?") + std::to_string(c);
    insert += ")";
    while (*sql::step(*read)) {
      const sql::Row row(read->handle());
      std::vector<sql::SqlValue> values;
      for (int c = 0; c < columns; ++c) values.push_back(*row.value(c));
      if (!sql::execute(plain, sql::Sql::assembled(insert), query::as_params(values))) std::abort();
    }
  }
  (void)sql::execute(plain, "COMMIT");
  return plain;
}

// The median of the query's full-text statement on the plain copy, its
// first page of rows read.
double floor_median(sql::Connection& plain, std::string_view words) {
  const std::string text = query::statement_text(
      {"SELECT", query::kHitColumns, ",", query::kSnippet, ",d.source_endpoint FROM entries e",
       "JOIN terms ON terms.rowid=e.rowid LEFT JOIN documents d ON d.id=e.document_id", query::kEntryConditions,
       "AND terms MATCH ?1 ORDER BY bm25(terms),COALESCE(d.pinned,0) DESC,e.rowid LIMIT ?8 OFFSET ?9"});
  const auto values = query::bind_filter(query::match_expression(words), query::SearchFilter{}, 160, 0);
  std::vector<double> times;
  for (int round = 0; round < kQueryRounds; ++round) {
    const Clock::time_point start = Clock::now();
    auto statement = sql::prepare(plain, sql::Sql::assembled(text));
    if (!statement || !sql::bind_parameters(*statement, query::as_params(values))) std::abort();
    for (int rows = 0; rows < 40 && *sql::step(*statement); ++rows) {
    }
    times.push_back(seconds_since(start));
  }
  return median(times);
}

// A unit vector of the model's size, the same for every chunk.
std::vector<float> unit() {
  std::vector<float> v(semantic::kDimensions, 1.0f / std::sqrt(static_cast<float>(semantic::kDimensions)));
  return v;
}

// Feeds the meaning index until no entry is left; the entries fed.
std::int64_t feed(NotebookStore& store) {
  const std::vector<float> vector = unit();
  std::int64_t fed = 0;
  for (;;) {
    action::SemanticNext next{std::string(semantic::kModelId), bench::roomy_resources()};
    const core::json::Value answer = run(store, {std::move(next)});
    const core::json::Value* item = answer.find("item");
    if (item == nullptr || item->is_null()) return fed;
    action::SemanticCommit commit;
    commit.model_id = std::string(semantic::kModelId);
    commit.ticket = item->find("ticket")->as_string();
    commit.chunks.push_back({0, item->find("text")->as_string().size(), vector});
    commit.resources = bench::roomy_resources();
    if (!run(store, {std::move(commit)}).find("accepted")->as_bool()) std::abort();
    ++fed;
  }
}

void BM_SearchIndexGrowth(benchmark::State& state) {
  const int notes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    bench::TempNotebook notebook("search-growth");
    NotebookStore& store = *notebook.store;
    add_notes(store, notes);
    (void)run(store, {action::Step{}});  // opens the cache: its statements are profiled too
    profile(store.db);
    profile(*store.search_cache);

    Clock::time_point start = Clock::now();
    const std::int64_t steps = build(store);
    const double build_s = seconds_since(start);
    report_phase("build", notes);

    const double query_s = query_median(store, kCommonWords);
    const double rare_s = query_median(store, kRareWords);
    report_phase("query", notes);
    const std::filesystem::path plain_path =
        std::filesystem::temp_directory_path() / ("zelvan-search-floor-" + std::to_string(::getpid()) + ".sqlite3");
    double floor_s = 0;
    double rare_floor_s = 0;
    {
      sql::Connection plain = plain_copy(*store.search_cache, plain_path);
      floor_s = floor_median(plain, kCommonWords);
      rare_floor_s = floor_median(plain, kRareWords);
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(plain_path.string() + suffix);
    statement_times().clear();  // the copy's reads

    start = Clock::now();
    const std::int64_t fed = std::getenv("ZELVAN_SEARCH_NO_FEED") != nullptr ? 0 : feed(store);
    const double feed_s = seconds_since(start);
    report_phase("feed", notes);

    state.SetIterationTime(build_s);
    state.counters["build_s"] = build_s;
    state.counters["steps"] = static_cast<double>(steps);
    state.counters["step_us"] = build_s * 1e6 / static_cast<double>(steps);
    state.counters["query_us"] = query_s * 1e6;
    state.counters["floor_us"] = floor_s * 1e6;
    state.counters["query_ratio"] = query_s / floor_s;
    state.counters["rare_us"] = rare_s * 1e6;
    state.counters["rare_floor_us"] = rare_floor_s * 1e6;
    state.counters["rare_ratio"] = rare_s / rare_floor_s;
    state.counters["entries"] = static_cast<double>(fed);
    state.counters["feed_ms"] = feed_s * 1e3 / static_cast<double>(std::max<std::int64_t>(fed, 1));
  }
}
BENCHMARK(BM_SearchIndexGrowth)
    ->ArgName("notes")
    ->Arg(2'000)
    ->Arg(8'000)
    ->Arg(50'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
