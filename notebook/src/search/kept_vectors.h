// The stored chunk vectors of the built-in embedding model, decoded once
// and kept while the search cache stays open and unwritten, so that a
// meaning query after the first scores them without reading the cache;
// with them the entries that the last filter admitted. The vectors are
// plain text of sealed content: wiped when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "search/embedding.h"
#include "sql/statement.h"
#include "text/secure.h"

namespace zelvan::semantic {

// One stored chunk: its byte range in the entry's text and its values,
// none for a stored vector that is not a finite unit vector.
struct KeptChunk {
  std::int64_t start_byte = 0;
  std::int64_t end_byte = 0;
  std::optional<std::array<float, kDimensions>> values;
};

// An entry a filter admits, with what its staleness test reads.
struct ScopeEntry {
  std::int64_t rowid = 0;
  std::string source_kind;
  std::string source_id;
  std::optional<std::string> document_id;
};
using Scope = std::vector<ScopeEntry>;

class KeptVectors {
 public:
  // The vectors as the cache holds them now: those in `slot` when nothing
  // was written to the cache since they were read, else read again into
  // it. When the model has more stored vectors than one query may scan,
  // they are not kept (kept() is false).
  static EngineResult<KeptVectors*> current(std::shared_ptr<KeptVectors>& slot, sql::Connection& cache,
                                            const CaptureGate& gate);

  bool kept() const { return kept_; }
  // The chunks of one entry in ordinal order; none for an entry without.
  std::span<const KeptChunk* const> chunks_of(std::int64_t entry_id) const;

  // The entries of the filter that `key` names, when they were kept.
  const Scope* scope(std::string_view key) const { return scope_ && scope_key_ == key ? &*scope_ : nullptr; }
  const Scope& keep_scope(std::string key, Scope scope);

 private:
  struct Entry {
    std::int64_t id = 0;
    std::size_t first = 0;  // into order_
    std::size_t count = 0;
  };
  // What the cache was when the vectors were read: the connection, the
  // cache's epoch and revision, the rows the connection has written, and
  // the version that writes through other connections move.
  struct Stamp {
    const void* connection = nullptr;
    std::string epoch;
    std::string revision;
    std::int64_t changes = 0;
    std::int64_t data_version = 0;
    bool operator==(const Stamp&) const = default;
  };

  static EngineResult<Stamp> stamp_of(sql::Connection& cache);
  // False when there were too many to keep.
  EngineResult<bool> read(sql::Connection& cache, const CaptureGate& gate);

  Stamp stamp_;
  bool kept_ = false;
  // In the order read; order_ by entry and ordinal.
  std::deque<KeptChunk, core::text::WipingAllocator<KeptChunk>> chunks_;
  std::vector<const KeptChunk*> order_;
  std::vector<Entry> entries_;
  std::string scope_key_;
  std::optional<Scope> scope_;
};

// The chunks of entries: from the kept vectors, or read from the cache
// entry by entry when they are too many to keep.
class ChunkSource {
 public:
  static EngineResult<ChunkSource> open(std::shared_ptr<KeptVectors>& slot, sql::Connection& cache,
                                        const CaptureGate& gate);
  KeptVectors& kept() { return *kept_; }
  // The entry's chunks in ordinal order, valid until the next call.
  EngineResult<std::span<const KeptChunk* const>> chunks_of(std::int64_t entry_id);

 private:
  KeptVectors* kept_ = nullptr;
  std::optional<sql::Statement> statement_;
  std::deque<KeptChunk, core::text::WipingAllocator<KeptChunk>> read_;
  std::vector<const KeptChunk*> read_order_;
};

}  // namespace zelvan::semantic
