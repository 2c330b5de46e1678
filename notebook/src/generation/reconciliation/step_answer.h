// Turns the model's labels for the questions of one reconciliation step
// into the operations of an extended plan. The questions are rebuilt from
// the state, the step and the prior plan, so the labels are read against
// exactly what was asked; the plan is checked whole before it is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/engine_error.h"
#include "generation/reconciliation/reconciliation_plan.h"
#include "generation/reconciliation/reconciliation_state.h"

namespace zelvan::reconciliation {

// The prior plan (or an empty plan of the state's snapshot) followed by
// this step's supersessions, each only after those that replace its own
// target, then its other operations in question order; every operation
// rests on the sources visible at the step. invalid_evidence for another
// snapshot; invalid_model_output for responses that do not answer each
// question once with one of its labels, or supersessions in a cycle; the
// errors of build_step_question and of the final apply_plan.
EngineResult<ReconciliationPlan> apply_step_answer(const ReconciliationState& state, std::uint64_t step,
                                                   std::string_view snapshot,
                                                   const std::optional<ReconciliationPlan>& prior,
                                                   std::span<const ReconciliationResponse> responses);

// A raw answer without white space at its ends and without one final
// "\nEND" line.
std::string_view normalize_label(std::string_view raw);

}  // namespace zelvan::reconciliation
