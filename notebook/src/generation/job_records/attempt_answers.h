// Gathering a job's answers from its attempts, and telling what kind of
// request a part holds. Pure functions over values in memory; a member that
// is missing or of another form than a rule reads makes a text predicate
// false and an integer reader absent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "generation/job_records/job_records.h"

namespace zelvan::generation_jobs {

// For every index of [start, end) in order, the first complete attempt of
// the list that answers it; invalid_model_output as soon as an index has
// none. An empty range gives an empty list.
EngineResult<std::vector<const Attempt*>> complete_attempts(std::span<const Attempt> attempts, std::uint64_t start,
                                                            std::uint64_t end);

// (index, copy of the raw text) per attempt, in list order.
std::vector<std::pair<std::uint64_t, std::string>> attempt_answer_pairs(std::span<const Attempt* const> attempts);

// Per attempt, its kept "model_id" when that is a text, else `fallback`.
std::vector<std::string_view> attempt_models(std::span<const Attempt* const> attempts, std::string_view fallback);

// The raw texts of the attempts whose request is not an events request, and
// those requests, at the same positions. Attempts whose index lies past the
// requests are passed over.
struct NonEventAnswers {
  std::vector<std::string> answers;
  std::vector<Value> requests;
};
NonEventAnswers split_non_event_answers(std::span<const Attempt* const> attempts, std::span<const Value> requests);

// "purpose" "events" with "output_contract" "notes-events-v1".
bool is_events_request(const Value& request);
// "output_contract" "notes-task-requirements-v1".
bool is_task_requirements_request(const Value& request);
// "purpose" "reconcile".
bool is_reconcile_request(const Value& request);
// "task_requirements"."source_end" when it is an unsigned integer.
std::optional<std::uint64_t> task_requirements_source_end(const Value& request);
// [start, start + count) of "reconcile" when both are unsigned integers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> reconcile_range(const Value& request);

}  // namespace zelvan::generation_jobs
