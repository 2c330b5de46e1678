// The questions of one reconciliation step: the items and sources in play,
// the passage text the model reads, and one question per item that may
// change at this step (is the task still agreed, is the question settled)
// and per pair of same-kind items of which at least one is new (does one
// replace the other). Every label a question allows is listed with the
// operation it stands for; the labels KEEP and NEITHER stand for none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/engine_error.h"
#include "generation/reconciliation/reconciliation_plan.h"
#include "generation/reconciliation/reconciliation_state.h"
#include "json/value.h"

namespace zelvan::reconciliation {

// The step request of step `step`, with the flags the prior plan (or an
// empty plan of the state's snapshot) leaves. invalid_config for a step
// not below the step count; the errors of apply_plan; invalid_evidence for
// a prior plan that touches a candidate or source of this step or a later one.
JsonResult build_step_question(const ReconciliationState& state, std::uint64_t step,
                               const std::optional<ReconciliationPlan>& prior);

// The candidates of one step, in candidate order, with their flags.
core::json::Value items_to_json(const ReconciliationState& state, const ReconciliationView& view,
                                std::uint64_t step);

// The item as the questions quote it: its task or text as a JSON string,
// for a task also its owner and due date.
std::string describe_item(const ReconciliationItem& item);

}  // namespace zelvan::reconciliation
