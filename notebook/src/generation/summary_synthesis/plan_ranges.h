// Reading a job's plan: where its source parts end, which parts a request
// template groups, and whether a run of parts may be sent as one request.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/engine_error.h"
#include "json/value.h"

namespace zelvan::summary_synthesis {

// The number of leading parts that read the source: the summary stage's
// "source_end", else the task-requirements stage's, else every part;
// lowered to the reconcile stage's "source_end" when that is smaller.
// invalid_config when the plan has no "chunks" list.
EngineResult<std::uint64_t> plan_source_end(const core::json::Value& plan);

// ("start", "start" + "count") of the plan's "summary_synthesis" stage.
std::optional<std::pair<std::uint64_t, std::uint64_t>> synthesis_range(const core::json::Value& plan);

// Whether a summary request written against an events state still fits
// the context: its output budget, a third (rounded up) of the bytes of its
// system prompt and passage, and 128 tokens.
bool request_fits_context(const core::json::Value& request, std::uint64_t context_tokens);

}  // namespace zelvan::summary_synthesis

namespace zelvan::generation_jobs {

// A copy of a part request without its inputs ("segments",
// "max_output_tokens", "model_input", "source_groups", "audio_sources",
// "explicit_task_fields", "source_context", and "question" of a focused
// request; an events request also without "question", "ledger_placeholder"
// and "system_prompt", so that requests planned under an earlier prompt
// compare equal): two parts with equal templates ask the same of the model.
// invalid_config when the request is not an object.
EngineResult<core::json::Value> request_template(const core::json::Value& request);

// Takes from an events request what changes with the wording of the events
// prompt ("question", "ledger_placeholder", "system_prompt"); other
// requests stay as they are.
void strip_events_wording(core::json::Value& request);

// Whether the parts [start, end) of the plan may be sent as one request: no
// stage boundary inside, equal templates, no answer checks, task
// requirement or reconcile requests, no images and some segments in each.
// invalid_config for a range outside the parts or a part without a
// "segments" list.
EngineResult<bool> can_merge_range(const core::json::Value& plan, std::uint64_t start, std::uint64_t end);

// "start" and "start" + "count" of the plan's stage object `stage` when both
// are unsigned integers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> stage_range(const core::json::Value& plan,
                                                                   std::string_view stage);

}  // namespace zelvan::generation_jobs
