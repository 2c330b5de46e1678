// Carries a finished reconciliation into the notes of a job's parts: the
// entries of candidates the plan set aside are removed, every surviving
// entry is marked with its candidate and gains the evidence and part
// digests of what was merged into it, and the first notes record the whole
// reconciliation ("semantic_reconciliation": version, plan digest,
// references to the state, the plan).
#pragma once

#include <string>
#include <vector>

#include "base/engine_error.h"
#include "generation/reconciliation/reconciliation_plan.h"
#include "generation/reconciliation/reconciliation_state.h"

namespace zelvan::reconciliation {

// `notes` holds one draft-notes JSON text per part, in part order; on
// success every text is replaced by its edited notes, on failure none is
// changed. The errors of apply_plan; invalid_request for a text that is not
// draft notes; invalid_evidence for a merged evidence element or source id
// that is not text, or "source_chunk_hashes" that is not a list;
// invalid_model_output for no notes at all or a candidate whose part or
// entry is not there.
EngineResult<void> apply_plan_to_notes(const ReconciliationState& state, const ReconciliationPlan& plan,
                                       std::vector<std::string>& notes);

// The "semantic_reconciliation" record of a plan (members in ascending order).
core::json::Value reconciliation_record(const ReconciliationState& state, const ReconciliationPlan& plan);

}  // namespace zelvan::reconciliation
