/*
 * Builds the view of a job by annotating a copy of its plan. job_view marks which parts are
 * answered, looks for two pending neighbours that could merge, completes the summary schema and
 * packs the plan with the listed attempts. save_job inserts a new job and returns that same view,
 * so its attempts are those read back from the store.
 */
#include "generation_jobs/job_view.h"

#include <algorithm>
#include <utility>

#include "generation/note_text/text_requests.h"
#include "generation/summary_synthesis/plan_ranges.h"
#include "generation/summary_synthesis/synthesis_plan.h"
#include "generation_store/job_store.h"

namespace zelvan::generation_jobs {
namespace {

using core::domain::format_uuid;

// A missing or non-boolean flag counts as pending. That includes parts that are not objects, which
// the marking loop skips.
bool is_complete(const Value& part) {
  const Value* complete = part.is_object() ? part.find("complete") : nullptr;
  return complete != nullptr && complete->is_bool() && complete->as_bool();
}

// An absent value becomes an explicit null, so the key is present in every view.
template <class T>
Value optional_value(const std::optional<T>& value) {
  return value ? Value(*value) : Value(nullptr);
}

}  // namespace

JsonResult job_view(NotebookStore& store, const Job& job) {
  ZV_TRY_ASSIGN(const std::vector<Attempt> attempts, list_attempts(store, job));
  Value prepared = job.prepared;
  Value* chunks = prepared.is_object() ? prepared.find("chunks") : nullptr;
  if (chunks == nullptr || !chunks->is_array()) return engine_failure(EngineError::InvalidConfig);
  const Value* bound = prepared.find("source_bound_records");
  const bool source_bound = bound != nullptr && bound->is_bool() && bound->as_bool();
  // This refers into `prepared`; both loops over the parts end before `prepared` itself gains a
  // member.
  auto& parts = chunks->as_array();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i].is_object()) continue;
    const bool answered = std::any_of(attempts.begin(), attempts.end(),
                                      [&](const Attempt& a) { return a.index == i && a.complete; });
    parts[i].set("complete", answered);
    if (source_bound) note_text::fill_output_regex(parts[i]);
  }
  bool mergeable = false;
  // Starting at 1 leaves plans with no part or a single one at false, and the search stops at the
  // first pair that can merge.
  for (std::size_t j = 1; j < parts.size() && !mergeable; ++j) {
    if (is_complete(parts[j - 1]) || is_complete(parts[j])) continue;
    // The stored plan is asked, not the annotated copy, so the added members cannot sway the
    // answer. The range is half open: j = 3 asks about parts 2 and 3.
    ZV_TRY_ASSIGN(mergeable, can_merge_range(job.prepared, j - 1, j + 1));
  }
  prepared.set("pending_text_mergeable", mergeable);
  summary_synthesis::build_summary_schema(prepared);

  Value view = Value::object();
  view.set("id", format_uuid(job.id));
  view.set("recording_id", job.recording_id);
  view.set("document_id", job.document_id ? Value(format_uuid(*job.document_id)) : Value(nullptr));
  view.set("model_id", job.model_id);
  view.set("execution_model_id", optional_value(job.execution_model_id));
  view.set("created_at", job.created_at);
  view.set("context_tokens", optional_value(job.context_tokens));
  view.set("chunk_bytes", optional_value(job.chunk_bytes));
  view.set("prepared", std::move(prepared));
  Value listed = Value::array();
  for (const Attempt& attempt : attempts) listed.push(attempt_to_value(attempt));
  view.set("attempts", std::move(listed));
  return view;
}

JsonResult save_job(NotebookStore& store, const Job& job, std::span<const Attempt> attempts, const CaptureGate& gate) {
  // The gate matters to the insert alone. If the view fails afterwards, the insert has already
  // succeeded.
  ZV_TRY(insert_job(store, job, attempts, gate));
  return job_view(store, job);
}

}  // namespace zelvan::generation_jobs
