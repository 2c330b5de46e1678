// Finding notes: a word query through the sealed cache side by side with
// the same full-text statement on a plain, unsealed copy of the same
// index, and the meaning query over 100,000 stored vectors side by side
// with a bare dot-product loop over the same vectors: the first query
// after the cache opens beside reading the vectors out of the sealed cache
// and the dot products, later queries beside the dot products alone. Then
// the meaning query over 10,000 and 40,000 entries that all lie near the
// query, so that every one is a candidate: by meaning alone, with words,
// and with words one entry per document.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_notebook.h"
#include "search/cache.h"
#include "search/embedding.h"
#include "search/index_status.h"
#include "search/kept_vectors.h"
#include "search/lexical_query.h"
#include "search/semantic_query.h"
#include "sql/run.h"

namespace {

using namespace zelvan;

constexpr int kNotes = 10'000;
constexpr int kChunksPerEntry = 10;  // 10,000 entries of 10 chunks: 100,000 vectors
constexpr std::string_view kWords = "release plan";

// Deterministic unit vectors, spread around the sphere.
std::vector<float> unit_vector(std::uint64_t seed) {
  std::vector<float> v(semantic::kDimensions);
  double squares = 0;
  for (float& value : v) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    value = static_cast<float>(static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5);
    squares += static_cast<double>(value) * value;
  }
  for (float& value : v) value = static_cast<float>(value / std::sqrt(squares));
  return v;
}

// The notebook's documents and their transcripts, written the same way
// into any database with the cache's tables.
void fill(sql::Connection& db, bool with_vectors) {
  (void)sql::execute(db, "BEGIN");
  for (int n = 0; n < kNotes; ++n) {
    const std::string id = "doc-" + std::to_string(n);
    (void)sql::execute(db, "INSERT INTO documents VALUES(?1,?2,?3,?3,0,0,0,'[]',NULL)",
                       {id, bench::sentence(n, 4), static_cast<std::int64_t>(n)});
    std::string transcript;
    for (int s = 0; s < 20; ++s) transcript += bench::sentence(n * 100 + s) + ". ";
    (void)sql::execute(db, "INSERT INTO entries VALUES(?1,'documents',?2,?2,'title',NULL,NULL,NULL,?3)",
                       {2 * n + 1, id, bench::sentence(n, 4)});
    (void)sql::execute(db, "INSERT INTO entries VALUES(?1,'note_blocks',?2,?2,'transcript',NULL,0,60000,?3)",
                       {2 * n + 2, id, transcript});
    if (!with_vectors) continue;
    (void)sql::execute(db, "INSERT INTO semantic_entries VALUES(?1,?2,'f','ready')", {2 * n + 2, semantic::kModelId});
    const std::int64_t step = static_cast<std::int64_t>(transcript.size()) / kChunksPerEntry;
    for (int c = 0; c < kChunksPerEntry; ++c) {
      const std::int64_t end = c + 1 == kChunksPerEntry ? static_cast<std::int64_t>(transcript.size()) : (c + 1) * step;
      (void)sql::execute(db, "INSERT INTO semantic_vectors VALUES(?1,?2,?3,?4,?5,?6)",
                         {2 * n + 2, semantic::kModelId, c, c * step, end,
                          semantic::vector_blob(unit_vector(static_cast<std::uint64_t>(n * 16 + c)))});
    }
  }
  (void)sql::execute(db, "COMMIT");
}

struct Index {
  bench::TempNotebook notebook{"search-query"};
  sql::Connection cache;
  // The plain copy lives in a file too, with the cache's page cache size.
  std::filesystem::path plain_path =
      std::filesystem::temp_directory_path() / ("zelvan-search-plain-" + std::to_string(::getpid()) + ".sqlite3");
  sql::Connection plain;

  Index() {
    auto opened = search::open_cache(*notebook.store);
    if (!opened) std::abort();
    cache = std::move(*opened);
    (void)sql::execute_batch(cache, "PRAGMA cache_size=-8192;");
    fill(cache, /*with_vectors=*/true);
    std::filesystem::remove(plain_path);
    auto copy = sql::open_connection(plain_path.string(), {.create = true});
    if (!copy) std::abort();
    plain = std::move(*copy);
    (void)sql::execute_batch(
        plain,
        "PRAGMA journal_mode=WAL; PRAGMA cache_size=-8192; CREATE TABLE documents(id TEXT PRIMARY KEY,title TEXT NOT "
        "NULL,created INTEGER NOT NULL,updated INTEGER NOT "
        "NULL,pinned INTEGER NOT NULL,archived INTEGER NOT NULL,trashed INTEGER NOT NULL,tags TEXT NOT "
        "NULL,source_endpoint TEXT);"
        "CREATE TABLE entries(rowid INTEGER PRIMARY KEY,source_kind TEXT NOT NULL,source_id TEXT NOT NULL,document_id "
        "TEXT,kind TEXT NOT NULL,anchor TEXT,start_ms INTEGER,end_ms INTEGER,body TEXT NOT NULL);"
        "CREATE TABLE media_links(block_id TEXT PRIMARY KEY,document_id TEXT NOT NULL,recording_id TEXT NOT "
        "NULL,visible INTEGER NOT NULL);"
        "CREATE VIRTUAL TABLE terms USING fts5(body,content='entries',content_rowid='rowid',tokenize='unicode61 "
        "remove_diacritics 2',prefix='2 3 4');"
        "CREATE TRIGGER entry_insert AFTER INSERT ON entries BEGIN INSERT INTO terms(rowid,body) "
        "VALUES(NEW.rowid,NEW.body); END;");
    fill(plain, /*with_vectors=*/false);
  }
  ~Index() {
    plain = sql::Connection();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(plain_path.string() + suffix);
  }
};

Index& index() {
  static Index shared;
  return shared;
}

// The word query of the engine: validation, the ranked statement, the
// staleness test and the hit of every row, and the index status.
void BM_WordQuerySealed(benchmark::State& state) {
  Index& ix = index();
  for (auto _ : state) {
    auto answer = query::lexical_query(*ix.notebook.store, ix.cache, kWords, query::SearchFilter{}, 40, 0);
    if (!answer) std::abort();
    benchmark::DoNotOptimize(answer);
  }
}
// Repeated, the median of the repetitions is the p50.
BENCHMARK(BM_WordQuerySealed)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

// The same full-text statement, its rows read, on the plain copy.
void BM_WordStatementPlain(benchmark::State& state) {
  Index& ix = index();
  const std::string text = query::statement_text(
      {"SELECT", query::kHitColumns, ",", query::kSnippet, ",d.source_endpoint FROM entries e",
       "JOIN terms ON terms.rowid=e.rowid LEFT JOIN documents d ON d.id=e.document_id", query::kEntryConditions,
       "AND terms MATCH ?1 ORDER BY bm25(terms),COALESCE(d.pinned,0) DESC,e.rowid LIMIT ?8 OFFSET ?9"});
  const auto values = query::bind_filter(query::match_expression(kWords), query::SearchFilter{}, 160, 0);
  for (auto _ : state) {
    auto statement = sql::prepare(ix.plain, sql::Sql::assembled(text));
    if (!statement || !sql::bind_parameters(*statement, query::as_params(values))) std::abort();
    std::int64_t rows = 0;
    while (true) {
      auto has_row = sql::step(*statement);
      if (!has_row) std::abort();
      if (!*has_row) break;
      ++rows;
      if (rows == 40) break;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_WordStatementPlain)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

search::search_action::SemanticQuery meaning_request() {
  search::search_action::SemanticQuery request;
  request.model_id = std::string(semantic::kModelId);
  request.text.assign(1, '?');  // no letter or digit: meaning alone
  request.vector = unit_vector(424242);
  return request;
}

// The meaning query over 100,000 stored vectors, meaning alone, asked
// again and again: the vectors decoded by the first are kept.
void BM_SemanticQuery100kVectors(benchmark::State& state) {
  Index& ix = index();
  const auto request = meaning_request();
  if (!semantic::semantic_query(*ix.notebook.store, ix.cache, request, /*allowed=*/true)) std::abort();
  for (auto _ : state) {
    auto answer = semantic::semantic_query(*ix.notebook.store, ix.cache, request, /*allowed=*/true);
    if (!answer) std::abort();
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SemanticQuery100kVectors)->Unit(benchmark::kMillisecond);

// The first meaning query after the cache opened: nothing is kept yet.
void BM_FirstSemanticQuery100kVectors(benchmark::State& state) {
  Index& ix = index();
  const auto request = meaning_request();
  for (auto _ : state) {
    state.PauseTiming();
    ix.notebook.store->kept_vectors.reset();
    state.ResumeTiming();
    auto answer = semantic::semantic_query(*ix.notebook.store, ix.cache, request, /*allowed=*/true);
    if (!answer) std::abort();
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_FirstSemanticQuery100kVectors)->Unit(benchmark::kMillisecond);

double dot_product(const std::uint8_t* blob, const std::vector<float>& query) {
  double dot = 0;
  for (std::size_t i = 0; i < semantic::kDimensions; ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, blob + 4 * i, 4);
    dot += static_cast<double>(query[i]) * static_cast<double>(std::bit_cast<float>(bits));
  }
  return dot;
}

// A bare loop of dot products over the same 100,000 blobs held in memory.
void BM_DotProducts100kVectors(benchmark::State& state) {
  Index& ix = index();
  std::vector<sql::Bytes> blobs;
  {
    auto statement = sql::prepare(ix.cache, "SELECT vector FROM semantic_vectors");
    if (!statement || !sql::bind_parameters(*statement, {})) std::abort();
    while (*sql::step(*statement)) blobs.push_back(*sql::Row(statement->handle()).bytes(0));
  }
  const std::vector<float> query = unit_vector(424242);
  for (auto _ : state) {
    double best = -1;
    for (const sql::Bytes& blob : blobs) best = std::max(best, dot_product(blob.data(), query));
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_DotProducts100kVectors)->Unit(benchmark::kMillisecond);

// The same dot products on the blobs as they are read and opened out of
// the sealed cache, each where SQLite holds it.
void BM_ReadAndDotProducts100kVectors(benchmark::State& state) {
  Index& ix = index();
  const std::vector<float> query = unit_vector(424242);
  for (auto _ : state) {
    auto statement = sql::prepare(ix.cache, "SELECT vector FROM semantic_vectors");
    if (!statement || !sql::bind_parameters(*statement, {})) std::abort();
    double best = -1;
    while (*sql::step(*statement)) {
      best = std::max(best, dot_product(static_cast<const std::uint8_t*>(sqlite3_column_blob(statement->handle(), 0)),
                                     query));
    }
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_ReadAndDotProducts100kVectors)->Unit(benchmark::kMillisecond);

// Entries of two chunks each, eight to a document, every chunk near the
// query vector (a similarity of about 0.7): all of them are candidates.
struct NearIndex {
  bench::TempNotebook notebook{"search-near"};
  sql::Connection cache;

  explicit NearIndex(int entries) {
    auto opened = search::open_cache(*notebook.store);
    if (!opened) std::abort();
    cache = std::move(*opened);
    (void)sql::execute_batch(cache, "PRAGMA cache_size=-8192;");
    const std::vector<float> query = unit_vector(424242);
    (void)sql::execute(cache, "BEGIN");
    for (int n = 0; n < entries; ++n) {
      const std::string document = "doc-" + std::to_string(n / 8);
      if (n % 8 == 0) {
        (void)sql::execute(cache, "INSERT INTO documents VALUES(?1,?2,?3,?3,0,0,0,'[]',NULL)",
                           {document, bench::sentence(n, 4), static_cast<std::int64_t>(n)});
      }
      const std::string body = bench::sentence(n * 7 + 3) + ". " + bench::sentence(n * 7 + 4) + ".";
      (void)sql::execute(cache, "INSERT INTO entries VALUES(?1,'note_blocks',?2,?3,'transcript',NULL,0,60000,?4)",
                         {n + 1, "block-" + std::to_string(n), document, body});
      (void)sql::execute(cache, "INSERT INTO semantic_entries VALUES(?1,?2,'f','ready')", {n + 1, semantic::kModelId});
      const std::int64_t half = static_cast<std::int64_t>(body.size()) / 2;
      for (int c = 0; c < 2; ++c) {
        std::vector<float> near = unit_vector(static_cast<std::uint64_t>(n) * 2 + c + 1);
        double squares = 0;
        for (std::size_t i = 0; i < near.size(); ++i) {
          near[i] += query[i];
          squares += static_cast<double>(near[i]) * near[i];
        }
        for (float& value : near) value = static_cast<float>(value / std::sqrt(squares));
        (void)sql::execute(cache, "INSERT INTO semantic_vectors VALUES(?1,?2,?3,?4,?5,?6)",
                           {n + 1, semantic::kModelId, c, c * half,
                            c == 0 ? half : static_cast<std::int64_t>(body.size()), semantic::vector_blob(near)});
      }
    }
    (void)sql::execute(cache, "COMMIT");
  }
};

NearIndex& near_index(int entries) {
  static NearIndex ten_thousand(10'000);
  static NearIndex forty_thousand(40'000);
  return entries == 10'000 ? ten_thousand : forty_thousand;
}

// The meaning query over the entries the argument counts, asked again and
// again with the vectors kept: meaning alone, with the words "release
// plan", and with them one entry per document.
void near_query(benchmark::State& state, std::string_view text, bool grouped) {
  NearIndex& ix = near_index(static_cast<int>(state.range(0)));
  auto request = meaning_request();
  request.text = std::string(text);
  request.filter.group_documents = grouped;
  auto first = semantic::semantic_query(*ix.notebook.store, ix.cache, request, /*allowed=*/true);
  if (!first) std::abort();
  state.counters["matching"] =
      static_cast<double>(*first->find("status")->find("semantic")->find("matching_entries")->to_u64());
  for (auto _ : state) {
    auto answer = semantic::semantic_query(*ix.notebook.store, ix.cache, request, /*allowed=*/true);
    if (!answer) std::abort();
    benchmark::DoNotOptimize(answer);
  }
}
void BM_NearQueryMeaning(benchmark::State& state) { near_query(state, "?", false); }
void BM_NearQueryWords(benchmark::State& state) { near_query(state, kWords, false); }
void BM_NearQueryWordsGrouped(benchmark::State& state) { near_query(state, kWords, true); }
BENCHMARK(BM_NearQueryMeaning)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NearQueryWords)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NearQueryWordsGrouped)->Arg(10'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
