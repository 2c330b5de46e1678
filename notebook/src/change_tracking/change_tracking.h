// What the search index still lacks, kept in the notebook database itself:
// a queue of sources to index again (search_dirty), a resumable walk over
// every source table (search_scan), the sources that could not be read
// (search_errors) and the id that binds a search cache to this database
// (search_state). Triggers on the notebook's tables fill the queue inside
// the writer's own transaction, so no writer has to know about search.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "json/value.h"
#include "sql/statement.h"

namespace zelvan::search {

// The source kinds: the notebook tables that hold searchable records, in
// the order of a first full scan.
inline constexpr std::array<std::string_view, 7> kSourceKinds = {
    "documents", "note_blocks", "notes", "tasks", "document_generations", "map_nodes", "attachments"};

// The kind as one of the constants above; none for any other text.
std::optional<std::string_view> source_kind(std::string_view text);

// Creates the four tables, the cache id (once per database), the scan rows
// and every trigger. Runs at each open, after the watched tables exist; the
// triggers are replaced with their current definitions each time.
EngineResult<void> ensure_tables(sql::Connection& db);

// Every kind is walked again from its first row and the unreadable list is
// emptied; the queue stays.
EngineResult<void> restart_scan_and_forget_errors(sql::Connection& db);
// Every kind is walked again from its first row; errors stay.
EngineResult<void> restart_scan(sql::Connection& db);

// For a copy of the notebook database: a new cache id, the scan restarted
// and the errors forgotten, so the copy builds a search cache of its own.
EngineResult<void> detach_copy(sql::Connection& copy);

// Queues (kind, id) unless queued already and clears its error.
EngineResult<void> mark_source(sql::Connection& db, std::string_view kind, std::string_view id);

// One batch of the walk: the next 64 rows of the first unfinished kind go
// to the back of the queue; a batch that finds no row completes the kind.
// A scan row of an unknown kind fails with invalid_config.
EngineResult<void> scan_batch(sql::Connection& db);

// The basic search status: "pending" (queued sources), "scanning" (a walk
// unfinished), "unreadable" (error rows) and "building".
JsonResult status_counts(sql::Connection& db);

// The cache id of this notebook database.
EngineResult<std::string> cache_id(sql::Connection& db);

}  // namespace zelvan::search

namespace zelvan::entries {

// Whether a hit may be stale: its source, its document or (for a
// recording) a block of its document or one linked to the recording waits
// in the queue.
EngineResult<bool> is_pending(sql::Connection& db, sql::Connection& cache, std::string_view kind,
                              std::string_view source_id, std::optional<std::string_view> document_id);

}  // namespace zelvan::entries
