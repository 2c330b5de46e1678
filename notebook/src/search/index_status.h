// How far the index has come: the basic counts of the notebook database,
// the revision stamp of the cache ("<epoch>:<revision>") and the counts of
// the meaning index for the built-in embedding model.
#pragma once

#include <string_view>

#include "ffi/engine_error.h"
#include "settings/model_constants.h"
#include "sql/statement.h"
#include "store/notebook_store.h"

namespace zelvan::semantic {

// The embedding model the engine counts.
inline constexpr std::string_view kModelId = settings::kEmbeddingModelId;

// The status object; `paused` is the caller's: meaning work does not run now.
JsonResult index_status(NotebookStore& store, sql::Connection& cache, bool paused);

}  // namespace zelvan::semantic
