/*
 * Supplies an entry's stored vectors either from a decoded copy in memory or by a query per entry.
 * KeptVectors::current compares the cache's stamp with the one in the slot and rereads on a
 * difference; ChunkSource::open then picks the path by whether the vectors were kept. Both paths
 * hand out pointers into a deque that owns the chunks. A ChunkSource borrows its KeptVectors from
 * the slot without sharing ownership, so the slot must keep that object while the source is in
 * use.
 */
#include "search/kept_vectors.h"

#include <algorithm>
#include <tuple>

#include "search/index_status.h"
#include "search/semantic_query.h"
#include "sql/run.h"

namespace zelvan::semantic {
namespace {

// Reads the columns start_byte, end_byte and vector from `first` on.
EngineResult<KeptChunk> read_chunk(const sql::Row& row, int first) {
  ZV_TRY_ASSIGN(const std::int64_t start_byte, row.integer(first));
  ZV_TRY_ASSIGN(const std::int64_t end_byte, row.integer(first + 1));
  ZV_TRY_ASSIGN(sql::Bytes blob, row.bytes(first + 2));
  KeptChunk chunk{.start_byte = start_byte, .end_byte = end_byte, .values = decode_vector(blob)};
  // The decoded chunk has its own copy of the values, so the raw bytes are overwritten before
  // their memory is released.
  core::text::wipe(blob.data(), blob.size());
  return chunk;
}

}  // namespace

std::span<const KeptChunk* const> KeptVectors::chunks_of(std::int64_t entry_id) const {
  // The binary search relies on read() building entries_ in ascending id order. With ids 3 and 7,
  // a search for 5 lands on 7, and the id check below turns that into an empty span.
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), entry_id,
                                      [](const Entry& entry, std::int64_t id) { return entry.id < id; });
  if (found == entries_.end() || found->id != entry_id) return {};
  return std::span<const KeptChunk* const>(order_).subspan(found->first, found->count);
}

const Scope& KeptVectors::keep_scope(std::string key, Scope scope) {
  // One scope is held at a time, so a new key overwrites the last, and references given out
  // earlier no longer show their old entries. A changed stamp drops the scope too, because
  // current() replaces the whole object.
  scope_key_ = std::move(key);
  scope_ = std::move(scope);
  return *scope_;
}

EngineResult<KeptVectors::Stamp> KeptVectors::stamp_of(sql::Connection& cache) {
  using Row = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;
  ZV_TRY_ASSIGN(Row row, (sql::query_row<std::string, std::string, std::int64_t, std::int64_t>(
                             cache,
                             sql::Sql("SELECT (SELECT value FROM metadata WHERE name='semantic_epoch'),"
                                      "(SELECT value FROM metadata WHERE name='semantic_revision'),total_changes(),"
                                      "(SELECT data_version FROM pragma_data_version)"),
                             {})));
  auto& [epoch, revision, changes, data_version] = row;
  // Both counters are relative to a connection, so their values can be compared only together with
  // its handle.
  return Stamp{cache.handle(), std::move(epoch), std::move(revision), changes, data_version};
}

EngineResult<bool> KeptVectors::read(sql::Connection& cache, const CaptureGate& gate) {
  // In the table's own order, which reads its pages once each.
  ZV_TRY_ASSIGN(sql::Statement statement,
                sql::prepare(cache, sql::Sql("SELECT entry_id,ordinal,start_byte,end_byte,vector FROM semantic_vectors "
                                             "WHERE model=?1 LIMIT ?2")));
  // The one row beyond the maximum tells a table that exactly fills the limit from one that
  // exceeds it.
  ZV_TRY(sql::bind_parameters(statement, {std::string(kModelId), static_cast<std::int64_t>(kMostScannedRows) + 1}));
  std::vector<std::tuple<std::int64_t, std::int64_t, const KeptChunk*>> places;
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(statement));
    if (!has_row) break;
    ZV_TRY(gate.check());
    if (chunks_.size() == kMostScannedRows) {
      sql::reset(statement);
      chunks_.clear();
      return false;
    }
    const sql::Row row(statement.handle());
    ZV_TRY_ASSIGN(const std::int64_t entry_id, row.integer(0));
    ZV_TRY_ASSIGN(const std::int64_t ordinal, row.integer(1));
    ZV_TRY_ASSIGN(KeptChunk chunk, read_chunk(row, 2));
    // Appending to a deque leaves the addresses of its elements unchanged, so the pointers stored
    // in places stay valid as it grows.
    places.emplace_back(entry_id, ordinal, &chunks_.emplace_back(std::move(chunk)));
  }
  std::sort(places.begin(), places.end());
  order_.reserve(places.size());
  for (const auto& [entry_id, ordinal, chunk] : places) {
    // Sorted places (3,0), (3,1), (7,0) become entry 3 with first 0 and count 2, and entry 7 with
    // first 2 and count 1.
    if (entries_.empty() || entries_.back().id != entry_id) {
      entries_.push_back(Entry{.id = entry_id, .first = order_.size(), .count = 0});
    }
    ++entries_.back().count;
    order_.push_back(chunk);
  }
  return true;
}

EngineResult<KeptVectors*> KeptVectors::current(std::shared_ptr<KeptVectors>& slot, sql::Connection& cache,
                                                 const CaptureGate& gate) {
  // The stamp is taken before the vectors are read, so a write landing in between leaves an older
  // stamp on them and the next call reads again.
  ZV_TRY_ASSIGN(Stamp stamp, stamp_of(cache));
  if (!slot || slot->stamp_ != stamp) {
    // The slot lets go of the old vectors before the new ones load, and stays empty if reading
    // fails, so a later call starts afresh.
    slot.reset();
    auto fresh = std::make_shared<KeptVectors>();
    // A false result is stored with its stamp as well, so an oversized set is not scanned again
    // until the cache changes.
    ZV_TRY_ASSIGN(fresh->kept_, fresh->read(cache, gate));
    fresh->stamp_ = std::move(stamp);
    slot = std::move(fresh);
  }
  return slot.get();
}

EngineResult<ChunkSource> ChunkSource::open(std::shared_ptr<KeptVectors>& slot, sql::Connection& cache,
                                            const CaptureGate& gate) {
  ChunkSource source;
  ZV_TRY_ASSIGN(source.kept_, KeptVectors::current(slot, cache, gate));
  if (!source.kept_->kept()) {
    ZV_TRY_ASSIGN(sql::Statement statement,
                  sql::prepare(cache, sql::Sql("SELECT start_byte,end_byte,vector FROM semantic_vectors "
                                               "WHERE entry_id=?1 AND model=?2 ORDER BY ordinal")));
    source.statement_.emplace(std::move(statement));
  }
  return source;
}

EngineResult<std::span<const KeptChunk* const>> ChunkSource::chunks_of(std::int64_t entry_id) {
  if (kept_->kept()) return kept_->chunks_of(entry_id);
  // Both are emptied together because read_order_ points into read_; this ends the validity of the
  // span from the previous call.
  read_.clear();
  read_order_.clear();
  ZV_TRY(sql::bind_parameters(*statement_, {entry_id, std::string(kModelId)}));
  for (;;) {
    ZV_TRY_ASSIGN(const bool has_row, sql::step(*statement_));
    if (!has_row) break;
    ZV_TRY_ASSIGN(KeptChunk chunk, read_chunk(sql::Row(statement_->handle()), 0));
    read_order_.push_back(&read_.emplace_back(std::move(chunk)));
  }
  // The span is made only after the loop, since growing read_order_ can move its storage.
  return std::span<const KeptChunk* const>(read_order_);
}

}  // namespace zelvan::semantic
