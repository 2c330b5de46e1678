// The handler of op "documents": runs one decoded document command against
// the open notebook and answers its JSON value.
#pragma once

#include "base/engine_error.h"
#include "documents/document_command.h"
#include "store/notebook_store.h"

namespace zelvan::documents {

JsonResult run_command(NotebookStore& store, const DocumentCommand& command);

}  // namespace zelvan::documents
