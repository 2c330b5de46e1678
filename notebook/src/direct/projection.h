// The projection: writes received revisions that wait in the queue onto
// the notebook's own rows, in log order, with the import flag set so the
// capture triggers stay silent. Each step examines at most 64 queued
// entries and writes at most one revision; callers repeat while it answers
// true.
#pragma once

#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::direct {

inline constexpr std::size_t kProjectBatch = 64;

EngineResult<bool> project_step(NotebookStore& store);
// The same, for a command that verified `verified` itself before appending
// it: its stored bytes are not verified a second time (see load_record).
struct VerifiedRecord;
EngineResult<bool> project_step(NotebookStore& store, const VerifiedRecord* verified);

}  // namespace zelvan::direct
