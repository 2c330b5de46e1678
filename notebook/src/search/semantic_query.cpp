#include "search/semantic_query.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "capture_gate/capture_gate.h"
#include "change_tracking/change_tracking.h"
#include "json/write.h"
#include "search/embedding.h"
#include "search/index_status.h"
#include "search/kept_vectors.h"
#include "search/lexical_query.h"
#include "sql/run.h"
#include "text/digest.h"
#include "text/unicode.h"
#include "text_forms/text_filters.h"

namespace zelvan::semantic {
namespace {

using core::json::Value;
using query::kEntryConditions;
using query::kHitColumns;

constexpr double kRankConstant = 61;
// The largest end of a chunk a page may cut from an entry's text.
constexpr std::int64_t kLongestChunkEnd = 65536;
constexpr std::size_t kMeaningSnippet = 240;

// One entry the meaning scan keeps: its best chunk, that chunk's score and
// its place in the meaning ranking.
struct Candidate {
  std::int64_t rowid = 0;
  double score = 0;
  std::int64_t start_byte = 0;
  std::int64_t end_byte = 0;
  std::uint64_t position = 0;
};

// Higher score first, then the lower rowid.
bool ranks_before(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.rowid < b.rowid;
}

struct RankedEntry {
  std::int64_t rowid = 0;
  std::optional<double> semantic_score{};
  std::optional<std::uint64_t> lexical_rank{};
  double hybrid_score = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> chunk{};
};

// The entries in the filter's scope, with the columns of the staleness test.
const std::string& entry_scan_statement() {
  static const std::string text = query::statement_text(
      {"SELECT e.rowid,e.source_kind,e.source_id,e.document_id FROM entries e",
       "LEFT JOIN documents d ON d.id=e.document_id", kEntryConditions, "AND ?8>=0 AND ?9>=0 ORDER BY e.rowid"});
  return text;
}

const std::string& word_scan_statement() {
  static const std::string text =
      query::statement_text({"SELECT", kHitColumns, ",", query::kBodyStart, ",d.source_endpoint FROM entries e",
                "JOIN terms ON terms.rowid=e.rowid LEFT JOIN documents d ON d.id=e.document_id", kEntryConditions,
                "AND terms MATCH ?1 ORDER BY bm25(terms),COALESCE(d.pinned,0) DESC,e.rowid LIMIT ?8 OFFSET ?9"});
  return text;
}

const std::string& word_page_statement() {
  static const std::string text =
      query::statement_text({"SELECT", kHitColumns, ",", query::kSnippet, ",d.source_endpoint FROM entries e",
                "JOIN terms ON terms.rowid=e.rowid LEFT JOIN documents d ON d.id=e.document_id", kEntryConditions,
                "AND terms MATCH ?1 AND e.rowid=?13 AND ?8>=0 AND ?9>=0"});
  return text;
}

const std::string& meaning_page_statement() {
  static const std::string text = query::statement_text(
      {"SELECT", kHitColumns, ",CAST(substr(CAST(e.body AS BLOB),?14,?15) AS TEXT),d.source_endpoint FROM entries e",
       "LEFT JOIN documents d ON d.id=e.document_id", kEntryConditions, "AND e.rowid=?13 AND ?8>=0 AND ?9>=0"});
  return text;
}

EngineResult<void> invalid() { return engine_failure(EngineError::InvalidConfig); }

EngineResult<void> admit(const search::search_action::SemanticQuery& request) {
  if (request.model_id != kModelId) return invalid();
  ZV_TRY(query::validate_filter(request.text.size(), request.filter, request.limit, request.offset));
  if (!is_valid_embedding(request.vector)) return invalid();
  if (core::text::trim_white_space(request.text).empty()) return invalid();
  if (request.offset > kRankWindow) return invalid();
  return {};
}

Value reset_answer(Value status) {
  Value answer = Value::object();
  answer.set("hits", Value::array());
  answer.set("next_offset", 0);
  answer.set("reset", true);
  answer.set("status", std::move(status));
  return answer;
}

JsonResult fall_back(NotebookStore& store, sql::Connection& cache,
                     const search::search_action::SemanticQuery& request) {
  Value answer;
  if (request.snapshot && request.offset > 0) {
    // A later page of a meaning list cannot be continued by words.
    answer = reset_answer(Value());
  } else {
    ZV_TRY_ASSIGN(answer,
                  query::lexical_query(store, cache, request.text, request.filter, request.limit, request.offset));
  }
  ZV_TRY_ASSIGN(Value status, index_status(store, cache, /*paused=*/true));
  answer.set("status", std::move(status));
  answer.set("semantic_fallback", true);
  return answer;
}

void feed(core::text::Sha256Stream& digest, const Value& value) {
  const std::string text = *core::json::write(value);
  digest.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

struct Snapshot {
  std::string digest;
  // Nothing waits to be indexed again, so no row is stale: the queue cannot
  // change while the query runs under the engine lock.
  bool queue_empty = true;
};

// The digest of the index state, the change queue and the request.
EngineResult<Snapshot> take_snapshot(NotebookStore& store, sql::Connection& cache,
                                        const search::search_action::SemanticQuery& request, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(const auto epoch,
                sql::query_row<std::string>(cache, "SELECT value FROM metadata WHERE name='semantic_epoch'", {}));
  ZV_TRY_ASSIGN(const auto revision,
                sql::query_row<std::string>(cache, "SELECT value FROM metadata WHERE name='semantic_revision'", {}));
  Value vector = Value::array();
  for (const float value : request.vector) vector.push(Value::float32(value));
  core::text::Sha256Stream digest;
  feed(digest, Value(core::json::Array{Value(std::get<0>(epoch)), Value(std::get<0>(revision)), Value(request.model_id),
                                       Value(request.text), std::move(vector), query::filter_value(request.filter)}));
  ZV_TRY_ASSIGN(sql::Statement queued,
                sql::prepare(store.db, "SELECT kind,id FROM search_dirty ORDER BY kind,id LIMIT 100001"));
  ZV_TRY(sql::bind_parameters(queued, {}));
  Snapshot snapshot;
  for (std::uint64_t rows = 0;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(queued));
    if (!has_row) break;
    ZV_TRY(gate.check());
    if (++rows > kMostScannedRows) return engine_failure(EngineError::ObjectTooLarge, "change queue");
    const sql::Row row(queued.handle());
    ZV_TRY_ASSIGN(std::string kind, row.text(0));
    ZV_TRY_ASSIGN(std::string id, row.text(1));
    feed(digest, Value(core::json::Array{Value(std::move(kind)), Value(std::move(id))}));
    snapshot.queue_empty = false;
  }
  const core::text::Sha256 sum = digest.finish();
  snapshot.digest = core::text::to_hex(sum);
  return snapshot;
}

struct MeaningScan {
  // In rank order: the candidates in the window and, past it, those the
  // grouping may keep, the best of their document or without one.
  std::vector<Candidate> ranked;
  // In rowid order: the candidates past the window that only a word hit
  // can bring into the list.
  std::vector<Candidate> by_words;
  std::uint64_t scanned_vectors = 0;
  std::uint64_t matching_entries = 0;
};

// The entries the filter admits, in rowid order: kept with the vectors
// for the next query under the same filter.
EngineResult<const Scope*> entries_in_scope(KeptVectors& kept, sql::Connection& cache,
                                            const query::SearchFilter& filter) {
  std::string key = query::canonical_filter(filter);
  if (const Scope* scope = kept.scope(key)) return scope;
  const std::vector<sql::SqlValue> values = query::bind_filter("", filter, 0, 0);
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(cache, sql::Sql::assembled(entry_scan_statement())));
  ZV_TRY(sql::bind_parameters(statement, query::as_params(values)));
  Scope scope;
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    const sql::Row row(statement.handle());
    ScopeEntry& entry = scope.emplace_back();
    ZV_TRY_ASSIGN(entry.rowid, row.integer(0));
    ZV_TRY_ASSIGN(entry.source_kind, row.text(1));
    ZV_TRY_ASSIGN(entry.source_id, row.text(2));
    ZV_TRY_ASSIGN(entry.document_id, row.optional_text(3));
  }
  return &kept.keep_scope(std::move(key), std::move(scope));
}

// Every candidate, ranked, split by what can still bring it into the
// list. `found` is in rowid order, `entries` the scope entry of each.
void rank_candidates(std::vector<Candidate> found, const std::vector<const ScopeEntry*>& entries, bool by_words,
                     bool grouped, MeaningScan& scan) {
  // At most as many as the rows one scan may read.
  std::vector<std::uint32_t> order(found.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return ranks_before(found[a], found[b]); });
  // Past the window a candidate behind another of its document is never
  // the one the grouping keeps, and without grouping every one of them
  // ranks behind the 2048 before it, unless a word hit lifts it.
  std::unordered_set<std::string_view> documents;
  std::vector<bool> waiting(found.size(), false);
  for (std::size_t p = 0; p < order.size(); ++p) {
    Candidate& candidate = found[order[p]];
    candidate.position = p;
    const std::optional<std::string>& document = entries[order[p]]->document_id;
    const bool first_of_document = grouped && (!document || documents.insert(*document).second);
    if (p < kRankWindow || first_of_document) {
      scan.ranked.push_back(candidate);
    } else {
      waiting[order[p]] = by_words;
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (waiting[i]) found[kept++] = found[i];
  }
  found.resize(kept);
  scan.by_words = std::move(found);
}

// Every stored chunk vector in the filter's scope, by entry in rowid order
// and by chunk in ordinal order: an entry's best chunk makes it a candidate
// at the least similarity. When neither words nor the grouping can reach
// past the window, the candidates are kept in a bounded heap whose front
// is the one ranked last.
EngineResult<MeaningScan> scan_vectors(NotebookStore& store, sql::Connection& cache,
                                       const search::search_action::SemanticQuery& request, bool by_words,
                                       bool queue_empty, const CaptureGate& gate) {
  ZV_TRY_ASSIGN(ChunkSource chunks, ChunkSource::open(store.kept_vectors, cache, gate));
  ZV_TRY_ASSIGN(const Scope* scope, entries_in_scope(chunks.kept(), cache, request.filter));
  const bool grouped = request.filter.group_documents;
  const bool past_window = by_words || grouped;

  MeaningScan scan;
  std::vector<Candidate> found;
  std::vector<const ScopeEntry*> found_entries;
  for (const ScopeEntry& entry : *scope) {
    ZV_TRY_ASSIGN(const std::span<const KeptChunk* const> stored, chunks.chunks_of(entry.rowid));
    Candidate current{.rowid = entry.rowid, .score = -1.0};
    bool considered = true;
    for (std::size_t ordinal = 0; ordinal < stored.size(); ++ordinal) {
      ZV_TRY(gate.check());
      if (++scan.scanned_vectors > kMostScannedRows) return engine_failure(EngineError::ObjectTooLarge, "vectors");
      if (ordinal == 0 && !queue_empty) {
        ZV_TRY_ASSIGN(const bool stale,
                      entries::is_pending(store.db, cache, entry.source_kind, entry.source_id, entry.document_id));
        considered = !stale;
      }
      if (!considered) continue;
      const KeptChunk& chunk = *stored[ordinal];
      if (!chunk.values) return engine_failure(EngineError::AuthenticationFailed, "stored vector");
      const double score = decoded_score(*chunk.values, request.vector);
      if (score > current.score) {
        current.score = score;
        current.start_byte = chunk.start_byte;
        current.end_byte = chunk.end_byte;
      }
    }
    if (stored.empty() || !considered || current.score < kMinimumCosine) continue;
    ++scan.matching_entries;
    found.push_back(current);
    if (past_window) {
      found_entries.push_back(&entry);
      continue;
    }
    std::push_heap(found.begin(), found.end(), ranks_before);
    if (found.size() > kRankWindow) {
      std::pop_heap(found.begin(), found.end(), ranks_before);
      found.pop_back();
    }
  }
  if (past_window) {
    rank_candidates(std::move(found), found_entries, by_words, grouped, scan);
    return scan;
  }
  std::sort(found.begin(), found.end(), ranks_before);
  for (std::size_t p = 0; p < found.size(); ++p) found[p].position = p;
  scan.ranked = std::move(found);
  return scan;
}

struct MergeTable {
  std::vector<RankedEntry> entries;
  std::unordered_map<std::int64_t, std::size_t> by_rowid;

  RankedEntry& at(std::int64_t rowid) {
    const auto [found, added] = by_rowid.try_emplace(rowid, entries.size());
    if (added) entries.push_back(RankedEntry{.rowid = rowid});
    return entries[found->second];
  }
  // The meaning ranking's entry of a candidate.
  void enter(const Candidate& candidate) {
    RankedEntry& entry = at(candidate.rowid);
    entry.semantic_score = candidate.score;
    entry.chunk = std::pair{candidate.start_byte, candidate.end_byte};
    entry.hybrid_score = 1.0 / (static_cast<double>(candidate.position) + kRankConstant);
  }
  // The entry of a word hit, with its meaning ranking when it is one of
  // `waiting` (in rowid order) that only a word hit brings in.
  RankedEntry& word_hit(std::int64_t rowid, const std::vector<Candidate>& waiting) {
    if (!by_rowid.contains(rowid)) {
      const auto candidate = std::lower_bound(waiting.begin(), waiting.end(), rowid,
                                              [](const Candidate& c, std::int64_t r) { return c.rowid < r; });
      if (candidate != waiting.end() && candidate->rowid == rowid) enter(*candidate);
    }
    return at(rowid);
  }
};

// The word hits in rank order, fresh rows only, up to the window; true
// when more were left.
EngineResult<bool> rank_words(NotebookStore& store, sql::Connection& cache,
                              const search::search_action::SemanticQuery& request, const std::string& expression,
                              bool queue_empty, const std::vector<Candidate>& waiting, const CaptureGate& gate,
                              MergeTable& table) {
  const std::vector<sql::SqlValue> values =
      query::bind_filter(expression, request.filter, static_cast<std::int64_t>(kMostScannedRows) + 1, 0);
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(cache, sql::Sql::assembled(word_scan_statement())));
  ZV_TRY(sql::bind_parameters(statement, query::as_params(values)));
  std::uint64_t examined = 0;
  std::uint64_t taken = 0;
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) return false;
    ZV_TRY(gate.check());
    if (examined == kMostScannedRows) return engine_failure(EngineError::ObjectTooLarge, "word rows");
    const sql::Row row(statement.handle());
    bool stale = false;
    if (!queue_empty) {
      ZV_TRY_ASSIGN(stale, query::row_is_stale(store, cache, row));
    }
    ++examined;
    if (stale) continue;
    if (taken == kRankWindow) return true;
    ZV_TRY_ASSIGN(const std::int64_t rowid, row.integer(0));
    RankedEntry& entry = table.word_hit(rowid, waiting);
    entry.lexical_rank = taken + 1;
    entry.hybrid_score += 1.0 / (static_cast<double>(taken) + kRankConstant);
    ++taken;
  }
}

// The best-ranked entry of each document; an entry without one stands alone.
// Once one more than the window is kept the rest can change neither the
// window nor that it was cut.
EngineResult<std::vector<RankedEntry>> one_per_document(sql::Connection& cache, std::vector<RankedEntry> merged,
                                                        const CaptureGate& gate) {
  ZV_TRY_ASSIGN(sql::Statement statement, sql::prepare(cache, "SELECT document_id FROM entries WHERE rowid=?1"));
  std::unordered_set<std::string> seen;
  std::vector<RankedEntry> kept;
  for (RankedEntry& entry : merged) {
    if (kept.size() > kRankWindow) break;
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(const auto document, sql::read_row<std::optional<std::string>>(statement, {entry.rowid}));
    const std::optional<std::string>& id = std::get<0>(document);
    if (seen.insert(id ? *id : "entry:" + std::to_string(entry.rowid)).second) kept.push_back(std::move(entry));
  }
  return kept;
}

// The hit of one ranked entry; none when it left the filter or the cache,
// or waits to be indexed again.
EngineResult<std::optional<Value>> page_hit(NotebookStore& store, sql::Connection& cache, query::SourceDevices& devices,
                                            const RankedEntry& entry,
                                            const search::search_action::SemanticQuery& request,
                                            const std::string& expression) {
  std::vector<sql::SqlValue> values = query::bind_filter(expression, request.filter, 0, 0);
  values.push_back(sql::SqlValue::integer(entry.rowid));
  const bool by_words = entry.lexical_rank.has_value();
  if (!by_words) {
    if (!entry.chunk || entry.chunk->first >= entry.chunk->second || entry.chunk->second > kLongestChunkEnd) {
      return engine_failure(EngineError::AuthenticationFailed, "chunk of a meaning hit");
    }
    values.push_back(sql::SqlValue::integer(entry.chunk->first + 1));
    values.push_back(sql::SqlValue::integer(entry.chunk->second - entry.chunk->first));
  }
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(cache, sql::Sql::assembled(by_words ? word_page_statement() : meaning_page_statement())));
  ZV_TRY(sql::bind_parameters(statement, query::as_params(values)));
  ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
  if (!has_row) return std::optional<Value>();
  ZV_TRY_ASSIGN(std::optional<Value> hit, query::hit_from_row(store, cache, devices, sql::Row(statement.handle())));
  if (!hit) return hit;
  if (!by_words) {
    std::string& snippet = hit->find("snippet")->as_string();
    snippet.resize(search::first_characters(snippet, kMeaningSnippet).size());
  }
  hit->set("semantic_score", entry.semantic_score ? Value::float64(*entry.semantic_score) : Value(nullptr));
  hit->set("lexical_rank", entry.lexical_rank ? Value(*entry.lexical_rank) : Value(nullptr));
  hit->set("hybrid_score", Value::float64(entry.hybrid_score));
  return hit;
}

}  // namespace

JsonResult semantic_query(NotebookStore& store, sql::Connection& cache,
                          const search::search_action::SemanticQuery& request, bool allowed) {
  ZV_TRY(admit(request));
  if (!allowed) return fall_back(store, cache, request);

  ZV_TRY_ASSIGN(const CaptureGate first_gate, CaptureGate::begin(/*deferrable=*/true));
  ZV_TRY_ASSIGN(const Snapshot taken, take_snapshot(store, cache, request, first_gate));
  const std::string& snapshot = taken.digest;
  if ((request.snapshot && *request.snapshot != snapshot) || (!request.snapshot && request.offset > 0)) {
    ZV_TRY_ASSIGN(Value status, index_status(store, cache, /*paused=*/false));
    Value answer = reset_answer(std::move(status));
    answer.set("snapshot", snapshot);
    return answer;
  }

  ZV_TRY_ASSIGN(const CaptureGate gate, CaptureGate::begin(/*deferrable=*/true));
  const bool by_words = search::has_alphanumeric(request.text);
  ZV_TRY_ASSIGN(const MeaningScan scan, scan_vectors(store, cache, request, by_words, taken.queue_empty, gate));
  MergeTable table;
  for (const Candidate& candidate : scan.ranked) table.enter(candidate);
  const std::string expression = by_words ? query::match_expression(request.text) : std::string();
  bool words_cut = false;
  if (by_words) {
    ZV_TRY_ASSIGN(words_cut,
                  rank_words(store, cache, request, expression, taken.queue_empty, scan.by_words, gate, table));
  }

  std::vector<RankedEntry> merged = std::move(table.entries);
  std::stable_sort(merged.begin(), merged.end(), [](const RankedEntry& a, const RankedEntry& b) {
    if (a.hybrid_score != b.hybrid_score) return a.hybrid_score > b.hybrid_score;
    return a.rowid < b.rowid;
  });
  if (request.filter.group_documents) {
    ZV_TRY_ASSIGN(merged, one_per_document(cache, std::move(merged), gate));
  }
  const bool truncated = scan.matching_entries > kRankWindow || words_cut || merged.size() > kRankWindow;
  if (merged.size() > kRankWindow) merged.resize(kRankWindow);
  const std::uint64_t total = merged.size();

  query::SourceDevices devices(store);
  Value hits = Value::array();
  for (std::uint64_t position = request.offset; position < total && position < request.offset + request.limit;
       ++position) {
    ZV_TRY(gate.check());
    ZV_TRY_ASSIGN(std::optional<Value> hit, page_hit(store, cache, devices, merged[position], request, expression));
    if (hit) hits.push(std::move(*hit));
  }

  ZV_TRY_ASSIGN(Value status, index_status(store, cache, /*paused=*/false));
  Value& semantic = *status.find("semantic");
  semantic.set("minimum_cosine", Value::float64(kMinimumCosine));
  semantic.set("rank_window", kRankWindow);
  semantic.set("rank_truncated", truncated);
  semantic.set("scanned_vectors", scan.scanned_vectors);
  semantic.set("matching_entries", scan.matching_entries);
  Value answer = Value::object();
  answer.set("hits", std::move(hits));
  answer.set("status", std::move(status));
  answer.set("snapshot", snapshot);
  answer.set("next_offset",
             request.offset + request.limit < total ? Value(request.offset + request.limit) : Value(nullptr));
  return answer;
}

}  // namespace zelvan::semantic
