// The three budget operations of the top-level command: each picks its
// decision and answers the budget object. A deferral is an answer, not an
// error; with a decoded command these never fail.
#pragma once

#include "base/engine_error.h"
#include "command/command.h"

namespace zelvan::inference_budget {

JsonResult run_separation_budget(const cmd::SeparationBudget& command);
// "streaming" chooses between the live-stream and the finished-recording decision.
JsonResult run_rudozazirer_budget(const cmd::RudozazirerBudget& command);
// Speech recognition ("whisper") gets its audio window; every other kind the central decision.
JsonResult run_inference_budget(const cmd::InferenceBudget& command);

}  // namespace zelvan::inference_budget
