// Checks a reconciliation plan against a state and works out, operation by
// operation, which candidates still stand, which sources back them and
// which candidates were merged into which.
#pragma once

#include "base/engine_error.h"
#include "generation/reconciliation/reconciliation_plan.h"
#include "generation/reconciliation/reconciliation_state.h"

namespace zelvan::reconciliation {

// invalid_evidence for a plan made for another snapshot, a target that is
// no candidate, no sources or a source that does not exist;
// invalid_model_output for an operation that does not fit its candidate's
// kind, or a replacement that is the target itself, of another kind or no
// candidate.
EngineResult<ReconciliationView> apply_plan(const ReconciliationState& state, const ReconciliationPlan& plan);

}  // namespace zelvan::reconciliation
