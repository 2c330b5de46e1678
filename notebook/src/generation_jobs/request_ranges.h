// Folding a run of neighbouring part requests into one, and cutting one
// request into parts of a byte budget: what re-planning a job for a new
// model budget is made of. Nothing here stores anything.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "json/value.h"

namespace zelvan::generation_jobs {

using core::json::Value;

// The part request of [start, end) folded into one: the first request with
// the gathered segments, source groups, audio sources (sorted) and explicit
// task fields, its input prepared for its contract (a title asked only of a
// fold that starts at part 0). none when can_merge_range refuses the run;
// a run of one part is that part unchanged. capture_priority when the gate
// closes before a part; the failures of the range test and of gathering
// pass through.
EngineResult<std::optional<Value>> merge_range(const Value& plan, std::uint64_t start, std::uint64_t end,
                                               const CaptureGate& gate);

// The request cut into parts whose segment texts fit `byte_budget`, each a
// copy of the request with its share of the segments, source groups,
// audio sources and explicit task fields. invalid_config without a
// "segments" list; the segmenter's failures pass through.
EngineResult<std::vector<Value>> split_request(const Value& request, std::uint64_t byte_budget,
                                               const CaptureGate& gate);

// Completes a part request's input for its contract, `first_part` telling
// whether the model is to write the title.
EngineResult<void> prepare_contract_input(Value& request, bool first_part);

// Completes an events request (its source context, prompt and question);
// other requests pass unchanged.
EngineResult<void> prepare_events_part(Value& request);

// Keeps of the explicit task records only the part's own share (the
// records of its "source_groups"); none are kept without any.
EngineResult<void> restrict_explicit_fields(Value& part, const std::map<std::string, Value>& fields);

}  // namespace zelvan::generation_jobs
