// How far the index has come: the basic counts of the notebook database,
// the revision stamp of the cache ("<epoch>:<revision>") and the counts of
// the meaning index for the built-in embedding model.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "settings/model_constants.h"
#include "sql/statement.h"
#include "store/notebook_store.h"

namespace zelvan::semantic {

// The embedding model the engine counts.
inline constexpr std::string_view kModelId = settings::kEmbeddingModelId;

// What the meaning index of the open cache held at one revision stamp:
// every row change that could alter it moves the stamp, so while the stamp
// is the same nothing needs reading again. A commit of meaning work that
// began at the kept stamp carries it on to the stamp after it.
struct KeptProgress {
  std::string stamp;  // "<epoch>:<revision>"
  // The rows of the model in the states "ready", "inference_failed" and
  // "unsupported", once counted.
  std::optional<std::array<std::uint64_t, 3>> states;
  // Every entry whose rowid is at most this one has a meaning state or is
  // not to be embedded.
  std::int64_t settled_through = 0;
};

// The cache's "<epoch>:<revision>".
EngineResult<std::string> revision_stamp(sql::Connection& cache);
// What the store keeps of the cache at this stamp: emptied first when it
// was kept at another.
KeptProgress& kept_progress(NotebookStore& store, const std::string& stamp);

// The status object; `paused` is the caller's: meaning work does not run now.
JsonResult index_status(NotebookStore& store, sql::Connection& cache, bool paused);

}  // namespace zelvan::semantic
