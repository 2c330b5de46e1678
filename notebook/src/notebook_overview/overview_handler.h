// The handler of op "notebook_overview". Every action starts at the capture
// gate and refuses while a recording holds capture priority. "select",
// "auto_update" and "edit" store their change before they build the
// overview state they answer, so a failure of that answer (a notebook
// deleted meanwhile) comes after the change is stored.
#pragma once

#include "base/engine_error.h"
#include "notebook_overview/overview_command.h"
#include "store/notebook_store.h"

namespace zelvan::notebook_overview {

JsonResult run_command(NotebookStore& store, const OverviewCommand& command);

}  // namespace zelvan::notebook_overview
