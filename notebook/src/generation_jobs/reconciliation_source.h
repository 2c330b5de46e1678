// The answers a job's event reconciliation starts from: for every part,
// its first complete attempt, and the parts before the plan's source end.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/engine_error.h"
#include "generation/job_records/job_records.h"
#include "generation/reconciliation/reconciliation_state.h"
#include "generation/task_requirements/task_requirements.h"
#include "store/notebook_store.h"

namespace zelvan::generation_jobs {

struct ReconciliationAnswers {
  std::vector<Attempt> attempts;   // the job's attempts, oldest first
  std::vector<std::size_t> chosen; // per part, the position in `attempts` of its answer
  std::uint64_t source_end = 0;    // the parts the reconciliation reads: [0, source_end)
};

// invalid_config for a notebook job, an events-ledger job ("events_text"
// true), a plan without a "chunks" list, or a source end past the parts;
// invalid_model_output when some part has no complete attempt or the
// source end is 0. Listing failures pass through.
EngineResult<ReconciliationAnswers> reconciliation_answers(NotebookStore& store, const Job& job);

// The draft-notes texts of the answers (in part order) of the parts before
// `source_end`, with the task requirement answers written into their
// actions when the plan asked for them.
EngineResult<std::vector<task_requirements::RequestNotes>> source_notes(const Value& plan,
                                                                        std::span<const Attempt* const> answers,
                                                                        std::uint64_t source_end);

// The reconciliation state of the job's answers.
EngineResult<reconciliation::ReconciliationState> reconciliation_state(NotebookStore& store, const Job& job);

}  // namespace zelvan::generation_jobs
