/*
 * Reads a job's plan as loosely typed JSON and answers range questions about it. Small lookup
 * helpers turn a missing or wrongly typed member into "absent", so the public functions can fall
 * back or refuse without checking types themselves. can_merge_range builds on the others: it
 * gathers stage boundaries from plan_source_end and stage_range, then compares the parts by
 * request_template. Ranges are half-open throughout, and sums are checked for overflow before they
 * are formed.
 */
#include "generation/summary_synthesis/plan_ranges.h"

#include <string_view>

#include "generation/job_records/job_records.h"

namespace zelvan {
namespace {

using core::json::Value;

// Null for a non-object as well as for a missing name, which lets lookups be chained on values of
// unknown type.
const Value* member(const Value& value, std::string_view name) {
  return value.is_object() ? value.find(name) : nullptr;
}

// A member holding a JSON integer from 0 up, written without fraction.
std::optional<std::uint64_t> unsigned_member(const Value* object, std::string_view name) {
  const Value* value = object != nullptr ? member(*object, name) : nullptr;
  // A number such as 1.0 is turned away here, and a negative integer gives nothing in to_u64, so
  // both are treated like a missing member.
  if (value == nullptr || !value->is_integer()) return std::nullopt;
  return value->to_u64();
}

bool text_member_is(const Value& request, std::string_view name, std::string_view text) {
  const Value* value = member(request, name);
  return value != nullptr && value->is_string() && value->as_string() == text;
}

// Expects an object; the callers make sure of that before they get here.
void remove_member(Value& object, std::string_view name) {
  auto& members = object.as_object();
  std::erase_if(members, [&](const core::json::Member& m) { return m.name == name; });
}

}  // namespace

namespace summary_synthesis {

// The result is not compared with the length of the list, so a caller that indexes by it has to do
// that, as build_summary_request does.
EngineResult<std::uint64_t> plan_source_end(const Value& plan) {
  std::optional<std::uint64_t> end = unsigned_member(member(plan, "summary_synthesis"), "source_end");
  if (!end) end = unsigned_member(member(plan, "task_requirements"), "source_end");
  const Value* chunks = member(plan, "chunks");
  if (chunks == nullptr || !chunks->is_array()) return engine_failure(EngineError::InvalidConfig);
  if (!end) end = chunks->as_array().size();
  // Reconcile can lower the end but not raise it: with an end of 2, a reconcile value of 1 gives 1
  // and a value of 3 leaves 2.
  if (const auto reconcile = unsigned_member(member(plan, "reconcile"), "source_end"); reconcile && *reconcile < *end) {
    end = reconcile;
  }
  return *end;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> synthesis_range(const Value& plan) {
  return generation_jobs::stage_range(plan, "summary_synthesis");
}

bool request_fits_context(const Value& request, std::uint64_t context_tokens) {
  const Value* state = member(request, "events_state_id");
  // Summary requests without an events state get false whatever their size.
  if (!text_member_is(request, "purpose", "summary_synthesis") || state == nullptr || !state->is_string()) {
    return false;
  }
  const auto text_bytes = [](const Value* text) -> std::uint64_t {
    return text != nullptr && text->is_string() ? text->as_string().size() : 0;
  };
  const Value* input = member(request, "model_input");
  const std::uint64_t prompt_bytes =
      text_bytes(member(request, "system_prompt")) + text_bytes(input != nullptr ? member(*input, "passage") : nullptr);
  // A missing or negative output budget counts as 0 instead of failing the request.
  const std::uint64_t output = unsigned_member(&request, "max_output_tokens").value_or(0);
  const std::uint64_t prompt_tokens = prompt_bytes / 3 + (prompt_bytes % 3 != 0 ? 1 : 0);
  // Has to come before the subtraction below, which is unsigned and would wrap to a huge
  // remainder.
  if (output > context_tokens) return false;
  return prompt_tokens + 128 <= context_tokens - output;
}

}  // namespace summary_synthesis

namespace generation_jobs {

std::optional<std::pair<std::uint64_t, std::uint64_t>> stage_range(const Value& plan, std::string_view stage) {
  const Value* object = member(plan, stage);
  const auto start = unsigned_member(object, "start");
  const auto count = unsigned_member(object, "count");
  // Refuses a range whose end would not fit 64 bits, so the sum on the next line cannot wrap.
  if (!start || !count || *count > UINT64_MAX - *start) return std::nullopt;
  return std::pair(*start, *start + *count);
}

void strip_events_wording(Value& request) {
  if (!text_member_is(request, "purpose", "events")) return;
  for (std::string_view name : {"question", "ledger_placeholder", "system_prompt"}) remove_member(request, name);
}

EngineResult<Value> request_template(const Value& request) {
  if (!request.is_object()) return engine_failure(EngineError::InvalidConfig);
  Value copy = request;
  for (std::string_view name : {"segments", "max_output_tokens", "model_input", "source_groups", "audio_sources",
                                "explicit_task_fields", "source_context"}) {
    remove_member(copy, name);
  }
  if (text_member_is(request, "purpose", "focused_notes")) remove_member(copy, "question");
  // Works on the copy because "purpose" is not among the members removed above; without it the
  // events test would find nothing to strip.
  strip_events_wording(copy);
  // Sorting makes two requests agree even when their members were written in a different order.
  return sorted_members(copy);
}

EngineResult<bool> can_merge_range(const Value& plan, std::uint64_t start, std::uint64_t end) {
  const Value* chunks = member(plan, "chunks");
  if (chunks == nullptr || !chunks->is_array() || start >= end || end > chunks->as_array().size()) {
    return engine_failure(EngineError::InvalidConfig);
  }
  // Strict on both sides: for parts 0 to 2 a boundary at 1 splits the run, while one at 0 or 2
  // merely touches its edge.
  const auto inside = [&](std::uint64_t boundary) { return start < boundary && boundary < end; };
  const auto reduce_start = unsigned_member(&plan, "reduce_start");
  const auto reduce_count = unsigned_member(&plan, "reduce_count");
  if (reduce_start && reduce_count && *reduce_count <= UINT64_MAX - *reduce_start &&
      (inside(*reduce_start) || inside(*reduce_start + *reduce_count))) {
    return false;
  }
  ZV_TRY_ASSIGN(const std::uint64_t source_end, summary_synthesis::plan_source_end(plan));
  if (inside(source_end)) return false;
  for (std::string_view stage : {"summary_synthesis", "reconcile"}) {
    if (const auto range = stage_range(plan, stage); range && (inside(range->first) || inside(range->second))) {
      return false;
    }
  }
  // A single part merges with nothing, so it passes even with images or an empty "segments" list.
  if (end == start + 1) return true;
  const auto& parts = chunks->as_array();
  ZV_TRY_ASSIGN(const Value first, request_template(parts[start]));
  // Starts at the first part, not the second: its template trivially matches, but the checks on
  // question, contract, images and segments apply to it too.
  for (std::uint64_t i = start; i < end; ++i) {
    const Value& part = parts[i];
    ZV_TRY_ASSIGN(const Value template_of_part, request_template(part));
    if (template_of_part != first || member(part, "question_check") != nullptr) return false;
    if (text_member_is(part, "output_contract", "notes-task-requirements-v1") ||
        text_member_is(part, "purpose", "reconcile")) {
      return false;
    }
    const Value* images = member(part, "images");
    if (images != nullptr && images->is_array() && !images->as_array().empty()) return false;
    const Value* segments = member(part, "segments");
    // A missing list is a malformed plan and gives an error; an empty one is valid and just rules
    // out merging.
    if (segments == nullptr || !segments->is_array()) return engine_failure(EngineError::InvalidConfig);
    if (segments->as_array().empty()) return false;
  }
  return true;
}

}  // namespace generation_jobs
}  // namespace zelvan
