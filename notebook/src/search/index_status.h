// How far the index has come: the basic counts of the notebook database,
// the revision stamp of the cache ("<epoch>:<revision>") and the counts of
// the meaning index for the built-in embedding model.
#pragma once

#include <string_view>

#include "ffi/engine_error.h"
#include "sql/statement.h"
#include "store/notebook_store.h"

namespace zelvan::semantic {

// The embedding model the engine counts: its name and the SHA-256 of the
// model file the product ships.
inline constexpr std::string_view kModelId =
    "minilm-l6-v2/0000000000000000000000000000000000000000000000000000000000000000";

// The status object; `paused` is the caller's: meaning work does not run now.
JsonResult index_status(NotebookStore& store, sql::Connection& cache, bool paused);

}  // namespace zelvan::semantic
