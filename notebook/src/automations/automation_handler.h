// The handler of op "automation": rules and their changes, stepping rules
// over ready events, cleaning up finished work, and the delivery actions.
#pragma once

#include "automations/automation_command.h"
#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::automations {

JsonResult run_command(NotebookStore& store, const AutomationCommand& command);

}  // namespace zelvan::automations
