// The stored chunk vectors of the built-in embedding model, decoded once
// and kept while the search cache stays open and unwritten, so that a
// meaning query after the first scores them without reading the cache.
// They are plain text of sealed content: wiped when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_gate/capture_gate.h"
#include "ffi/engine_error.h"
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

using KeptChunks = std::vector<KeptChunk, core::text::WipingAllocator<KeptChunk>>;

class KeptVectors {
 public:
  // The chunks of one entry in ordinal order; none for an entry without.
  std::span<const KeptChunk> chunks_of(std::int64_t entry_id) const;

  // The vectors as the cache holds them now: those in `slot` when nothing
  // was written to the cache since they were read, else read again into
  // it. Null when the model has more stored vectors than one query may
  // scan: those are not kept.
  static EngineResult<const KeptVectors*> current(std::shared_ptr<KeptVectors>& slot, sql::Connection& cache,
                                                 const CaptureGate& gate);

 private:
  struct Entry {
    std::int64_t id = 0;
    std::size_t first = 0;  // into chunks_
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
  std::vector<Entry> entries_;
  KeptChunks chunks_;
};

// The chunks of entries: from the kept vectors, or read from the cache
// entry by entry when they are too many to keep.
class ChunkSource {
 public:
  static EngineResult<ChunkSource> open(std::shared_ptr<KeptVectors>& slot, sql::Connection& cache,
                                        const CaptureGate& gate);
  // The entry's chunks in ordinal order, valid until the next call.
  EngineResult<std::span<const KeptChunk>> chunks_of(std::int64_t entry_id);

 private:
  const KeptVectors* kept_ = nullptr;
  std::optional<sql::Statement> statement_;
  KeptChunks read_;
};

}  // namespace zelvan::semantic
