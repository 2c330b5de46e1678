// The handler of the "output" family: the output state of a document (the
// output in force and the user's pin), pinning an output or returning to the
// automatic choice, and comparing two outputs field by field.
#pragma once

#include "base/engine_error.h"
#include "output_edits/output_command.h"
#include "store/notebook_store.h"

namespace zelvan::output_edits {

JsonResult run_command(NotebookStore& store, const OutputCommand& command);

}  // namespace zelvan::output_edits
