// Planning a stored job again without losing the answers it has: for a
// new context, part size, execution model, token grouping or input limit
// (stored as a new job; the old one stays), and carrying the answers of an
// earlier job of the same target over to a freshly planned one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "generation/job_records/job_records.h"
#include "store/notebook_store.h"

namespace zelvan::generation_jobs {

struct Budgets {
  std::uint64_t context_tokens = 0;
  std::uint64_t chunk_bytes = 0;
  std::optional<std::string> execution_model_id;
  std::optional<std::vector<TokenGroup>> token_groups;
  std::optional<std::uint64_t> max_input_tokens;
};

// The view of the job planned again under `budgets`, stored under a new id
// with its answered parts and their answers carried over unchanged; the
// view of the old job, storing nothing, when nothing would change.
// invalid_config for budgets out of range, an execution model id of
// another form, a model change on a plan with images, token groups that
// do not cover the pending parts in order with mergeable runs, or a
// malformed plan; capture_priority while a recording takes priority.
JsonResult rebudget(NotebookStore& store, const Uuid& job_id, const Budgets& budgets);

// The answers of `earlier` that answer, unchanged, the leading parts of
// `fresh`, copied for it (the copies name what they resume); `fresh`'s
// leading parts are then replaced by the earlier requests they answer.
// Stops at the first part answered by another model or cut differently.
// Unreadable attempts of the earlier job carry nothing over.
EngineResult<std::vector<Attempt>> carry_over_attempts(NotebookStore& store, const Job& earlier, Job& fresh,
                                                       const CaptureGate& gate);

}  // namespace zelvan::generation_jobs
