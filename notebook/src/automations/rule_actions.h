// The rule actions of op "automation": "rules", "save", "enable",
// "remove", "step" and "cleanup". The first four never wait for capture;
// "step" and "cleanup" give way to it and keep nothing of the call.
#pragma once

#include "automations/automation_command.h"
#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::automations {

JsonResult list_rules(NotebookStore& store);
JsonResult save_rule(NotebookStore& store, const action::Save& save);
JsonResult enable_rule(NotebookStore& store, const action::Enable& enable);
JsonResult remove_rule(NotebookStore& store, const action::Remove& remove);
JsonResult step_rules(NotebookStore& store, const action::Step& step);
JsonResult cleanup(NotebookStore& store, const action::Cleanup& cleanup);

// The selection a rule makes of an event's document.
exports::ExportSelection selection_for(const RuleConfig& config, const ReadyEvent& event);

}  // namespace zelvan::automations
