// Translation jobs: "prepare" plans model requests for the untranslated
// units of a scope, "checkpoint" checks one answer and saves every unit it
// completes, "pause" records why a request failed, "retry" and "repair"
// make a job runnable again, planning a failed chunk smaller.
#pragma once

#include "base/engine_error.h"
#include "store/notebook_store.h"
#include "translations/translation_command.h"

namespace zelvan::translations {

JsonResult prepare(NotebookStore& store, const action::Prepare& command);
JsonResult checkpoint(NotebookStore& store, const action::Checkpoint& command);
JsonResult pause(NotebookStore& store, const action::Pause& command);
JsonResult retry(NotebookStore& store, const action::Retry& command);
JsonResult repair(NotebookStore& store, const action::Repair& command);

}  // namespace zelvan::translations
