// Opening a notebook with every feature's tables: the one place that knows
// them all, above the features and below the commands.
#pragma once

#include <memory>
#include <string>

#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::schema {

// store::open_store, with the notebook prepared for every feature: their
// tables made sure of, in an order that never changes (later tables refer
// to earlier ones, and the direct-sync change capture covers all before
// it), left-over scratch files and partial sync stages removed, and the
// recordings and processing an earlier run left unfinished failed.
EngineResult<std::unique_ptr<NotebookStore>> open_notebook(const std::string& root, const NotebookKey& key,
                                                           const NotebookConfig& requested);

}  // namespace zelvan::schema
