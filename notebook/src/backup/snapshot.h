// The backup copy of a notebook.
#pragma once

#include <filesystem>

#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::backup {

// Writes a backup copy of the notebook database into a new scratch file
// "<uuid>.zelvan" and answers its path. The copy is a rollback-journal
// database whose rows are the live notebook's sealed payloads, so it opens
// only with the same key; device-bound state (cloud sync, assistant
// clients) is cleared in it, and the live notebook is not changed.
//
// Deferrable: refused with CapturePriority while a recording holds
// priority, and stopped with CapturePriority as soon as priority is
// reserved or released during the copy. A busy or locked database is
// Conflict, other database failures Database. On every failure the scratch
// file is removed again.
EngineResult<std::filesystem::path> write_snapshot(NotebookStore& store);

}  // namespace zelvan::backup
