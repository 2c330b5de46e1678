// The search cache: a disposable, encrypted SQLite database "search.sqlite3"
// beside the notebook database, holding a searchable copy of the notebook
// (documents, entries, media links), the full-text index over the entries
// and the semantic tables. It is bound to the notebook database by the
// cache id of search_state and rebuilt from scratch whenever it is missing,
// foreign or damaged.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/engine_error.h"
#include "sql/statement.h"
#include "store/notebook_store.h"

namespace zelvan::search {

inline constexpr int kCacheSchemaVersion = 4;
// The largest entry body that is embedded, in bytes.
inline constexpr std::int64_t kLargestEmbeddedBody = 65536;

std::filesystem::path cache_path(const NotebookStore& store);

// Opens the cache of the store's notebook, creating it when missing, with
// its schema in place. A cache of another schema version or another
// notebook is unsupported_version; one under another key or damaged fails
// with the database failure SQLite reports (SQLITE_NOTADB, SQLITE_CORRUPT).
EngineResult<sql::Connection> open_cache(NotebookStore& store);

// Closes the store's cache and drops what was kept of it.
void close_cache(NotebookStore& store);

// Closes the store's cache, deletes its three files and restarts the scan
// with the errors forgotten; the queue stays.
EngineResult<void> reset_cache(NotebookStore& store);

// Interrupts statements on a connection, every 1000 virtual-machine steps,
// once capture priority is held or its generation has moved from the one
// given; removed when dropped.
class CaptureInterrupt {
 public:
  CaptureInterrupt(sql::Connection& connection, std::uint64_t generation);
  ~CaptureInterrupt();
  CaptureInterrupt(const CaptureInterrupt&) = delete;
  CaptureInterrupt& operator=(const CaptureInterrupt&) = delete;

 private:
  sql::Connection& connection_;
  std::uint64_t generation_;
};

// Whether a failure is SQLite finding the file damaged or not a database.
bool is_unreadable_cache(const EngineError& error);

}  // namespace zelvan::search

namespace zelvan::semantic {

// The semantic tables, their bookkeeping rows and their triggers; every
// write is idempotent, so a setup stopped half-way completes next time.
EngineResult<void> ensure_tables(sql::Connection& cache);

}  // namespace zelvan::semantic
