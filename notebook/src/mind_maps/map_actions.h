// The actions of op "mind_map": reading a document's map with its layout,
// editing topics and connections, listing where a topic came from, and
// importing generated notes. Reads come first and every action writes at
// most one batch, all or nothing. Edits go on while a recording holds
// capture priority; the source listing and the imports give way to it.
#pragma once

#include "base/engine_error.h"
#include "mind_maps/map_command.h"
#include "store/notebook_store.h"

namespace zelvan::mindmap {

JsonResult run_command(NotebookStore& store, const MapCommand& command);

}  // namespace zelvan::mindmap
