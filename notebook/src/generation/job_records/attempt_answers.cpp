/*
 * Picks the attempts that answer a range of requests and derives answer pairs, model names and
 * non-event answers from them. complete_attempts gives pointers into the caller's list and the
 * gathering functions take such pointers, so that list must stay alive and in place meanwhile. The
 * request readers compare exact texts and forms.
 */
#include "generation/job_records/attempt_answers.h"

#include "generation/summary_synthesis/plan_ranges.h"

namespace zelvan::generation_jobs {
namespace {

bool text_member_is(const Value& request, std::string_view name, std::string_view text) {
  const Value* value = request.is_object() ? request.find(name) : nullptr;
  return value != nullptr && value->is_string() && value->as_string() == text;
}

}  // namespace

EngineResult<std::vector<const Attempt*>> complete_attempts(std::span<const Attempt> attempts, std::uint64_t start,
                                                            std::uint64_t end) {
  std::vector<const Attempt*> taken;
  // Results follow the index order, not the list order. When start is not below end the loop does
  // not run and the call succeeds with an empty list.
  for (std::uint64_t index = start; index < end; ++index) {
    const Attempt* found = nullptr;
    for (const Attempt& attempt : attempts) {
      // An incomplete attempt with the right index does not end the search, so a complete one
      // further on can still answer it.
      if (attempt.index == index && attempt.complete) {
        found = &attempt;
        break;
      }
    }
    if (found == nullptr) return engine_failure(EngineError::InvalidModelOutput);
    taken.push_back(found);
  }
  return taken;
}

std::vector<std::pair<std::uint64_t, std::string>> attempt_answer_pairs(std::span<const Attempt* const> attempts) {
  std::vector<std::pair<std::uint64_t, std::string>> pairs;
  pairs.reserve(attempts.size());
  for (const Attempt* attempt : attempts) pairs.emplace_back(attempt->index, attempt->raw);
  return pairs;
}

// The views point into the attempts' own texts or into the fallback, so both must outlive the
// result.
std::vector<std::string_view> attempt_models(std::span<const Attempt* const> attempts, std::string_view fallback) {
  std::vector<std::string_view> models;
  models.reserve(attempts.size());
  for (const Attempt* attempt : attempts) {
    const auto kept = attempt->extra.find(std::string(kModelIdKey));
    models.push_back(kept != attempt->extra.end() && kept->second.is_string() ? std::string_view(kept->second.as_string())
                                                                              : fallback);
  }
  return models;
}

NonEventAnswers split_non_event_answers(std::span<const Attempt* const> attempts, std::span<const Value> requests) {
  NonEventAnswers out;
  for (const Attempt* attempt : attempts) {
    // The index counts from the start of the requests, so the caller must pass the full list and
    // not a slice that begins at a later request.
    if (attempt->index >= requests.size()) continue;
    const Value& request = requests[attempt->index];
    if (is_events_request(request)) continue;
    out.answers.push_back(attempt->raw);
    out.requests.push_back(request);
  }
  return out;
}

// Both members must match. A request with purpose "events" under another contract is no events
// request, and split_non_event_answers keeps its answer.
bool is_events_request(const Value& request) {
  return text_member_is(request, "purpose", "events") && text_member_is(request, "output_contract", "notes-events-v1");
}

bool is_task_requirements_request(const Value& request) {
  return text_member_is(request, "output_contract", "notes-task-requirements-v1");
}

bool is_reconcile_request(const Value& request) { return text_member_is(request, "purpose", "reconcile"); }

std::optional<std::uint64_t> task_requirements_source_end(const Value& request) {
  const Value* stage = request.is_object() ? request.find("task_requirements") : nullptr;
  const Value* end = stage != nullptr && stage->is_object() ? stage->find("source_end") : nullptr;
  // A text "3" or a number 3.0 gives nothing. Zero is a real value, so callers must test for
  // presence, not for a nonzero number.
  if (end == nullptr || !end->is_integer()) return std::nullopt;
  return end->to_u64();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> reconcile_range(const Value& request) {
  return stage_range(request, "reconcile");
}

}  // namespace zelvan::generation_jobs
