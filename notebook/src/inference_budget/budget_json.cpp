/*
 * Turns resource budgets into JSON objects, the second form being the first with one more member
 * at the end.
 */
#include "inference_budget/budget_json.h"

namespace zelvan::inference_budget {

using core::json::Value;

Value budget_to_json(const core::processing_devices::ResourceBudget& budget) {
  // Members in the byte order of their names, as every response writes them.
  Value out = Value::object();
  // A missing audio window leaves its member out, while a missing defer reason is written as null.
  if (budget.audio_window_samples) out.set("audio_window_samples", *budget.audio_window_samples);
  out.set("context_tokens", budget.context_tokens);
  out.set("defer_reason", budget.defer_reason ? Value(*budget.defer_reason) : Value());
  out.set("estimated_job_bytes", budget.estimated_job_bytes);
  out.set("note_chunk_bytes", budget.note_chunk_bytes);
  out.set("reserve_bytes", budget.reserve_bytes);
  out.set("threads", budget.threads);
  return out;
}

Value rudozazirer_budget_to_json(const core::processing_devices::RudozazirerResourceBudget& budget) {
  Value out = budget_to_json(budget.budget);
  // This name sorts after "threads", so appending it keeps the members in order.
  out.set("window_shift_ratio", Value::float32_widened(budget.window_shift_ratio));
  return out;
}

}  // namespace zelvan::inference_budget
