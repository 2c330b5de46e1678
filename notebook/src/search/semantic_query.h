// Finding entries by meaning: the entries whose stored chunk vectors lie
// closest to the query vector, merged with the word ranking by reciprocal
// rank, optionally one entry per document, cut to a window of 2048 and
// paged under a snapshot that names the index state and the request.
// Without the device's leave the query falls back to words alone.
#pragma once

#include "base/engine_error.h"
#include "search/search_command.h"
#include "sql/statement.h"
#include "store/notebook_store.h"

namespace zelvan::semantic {

// The least similarity of a meaning hit.
inline constexpr double kMinimumCosine = 0.3;
// The most entries of a ranked list, the largest offset into it and the
// most word hits ranked.
inline constexpr std::size_t kRankWindow = 2048;
// The most rows read from the change queue, the vector scan or the word
// scan.
inline constexpr std::uint64_t kMostScannedRows = 100000;

// The answer of "semantic_query"; `allowed`: the command carried resources
// and the search budget allows work.
JsonResult semantic_query(NotebookStore& store, sql::Connection& cache,
                          const search::search_action::SemanticQuery& request, bool allowed);

}  // namespace zelvan::semantic
