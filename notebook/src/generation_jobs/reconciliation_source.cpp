#include "generation_jobs/reconciliation_source.h"

#include "generation_jobs/job_store.h"
#include "generation_jobs/plan_ranges.h"

namespace zelvan::generation_jobs {

EngineResult<ReconciliationAnswers> reconciliation_answers(NotebookStore& store, const Job& job) {
  const Value* events = job.prepared.is_object() ? job.prepared.find("events_text") : nullptr;
  const Value* chunks = job.prepared.is_object() ? job.prepared.find("chunks") : nullptr;
  if (family_of(job) == Family::Notebook || (events != nullptr && *events == Value(true)) || chunks == nullptr ||
      !chunks->is_array()) {
    return engine_failure(EngineError::InvalidConfig);
  }
  ReconciliationAnswers out;
  ZV_TRY_ASSIGN(out.attempts, list_attempts(store, job));
  const std::size_t parts = chunks->as_array().size();
  for (std::size_t part = 0; part < parts; ++part) {
    std::size_t found = out.attempts.size();
    for (std::size_t i = 0; i < out.attempts.size(); ++i) {
      if (out.attempts[i].index == part && out.attempts[i].complete) {
        found = i;
        break;
      }
    }
    if (found == out.attempts.size()) return engine_failure(EngineError::InvalidModelOutput);
    out.chosen.push_back(found);
  }
  ZV_TRY_ASSIGN(out.source_end, summary_synthesis::plan_source_end(job.prepared));
  if (out.source_end == 0) return engine_failure(EngineError::InvalidModelOutput);
  // A stage that claims more source parts than the plan holds has no
  // answers for them: it is refused rather than read past the parts.
  if (out.source_end > parts) return engine_failure(EngineError::InvalidConfig);
  return out;
}

}  // namespace zelvan::generation_jobs
