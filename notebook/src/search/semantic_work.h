// The embedding work handed to the user interface: "semantic_next" hands
// out one entry's text under a ticket (the same ticket until it is used),
// "semantic_commit" takes the ticket back with the vectors of chunks that
// cover the text, or a failure, and stores them only while the entry is
// still the one the ticket was made for.
#pragma once

#include "base/engine_error.h"
#include "search/search_command.h"
#include "sql/statement.h"
#include "store/notebook_store.h"

namespace zelvan::semantic {

// The size of the embedding model the admission weighs.
inline constexpr std::uint64_t kEmbeddingModelBytes = 23492300;
// The most chunks one commit may carry.
inline constexpr std::size_t kMostChunks = 128;

// {"item": null or {"ticket","text"}, "status"}.
JsonResult semantic_next(NotebookStore& store, sql::Connection& cache, const search::search_action::SemanticNext& next);

// {"accepted", "status"}; `allowed`: the command carried resources and the
// search budget allows work.
JsonResult semantic_commit(NotebookStore& store, sql::Connection& cache,
                           const search::search_action::SemanticCommit& commit, bool allowed);

}  // namespace zelvan::semantic
