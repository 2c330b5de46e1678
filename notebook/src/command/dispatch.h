#pragma once

#include "base/engine_error.h"
#include "command/command.h"
#include "store/notebook_store.h"

namespace zelvan {

// Runs one operation on the open notebook, under the engine lock, and
// answers its "data" or its error. Adds no transaction or check of its own:
// each module opens its own transactions and applies the capture gate.
JsonResult dispatch_command(NotebookStore& store, Command command);

}  // namespace zelvan
