// The title and summary of a job that gathers events part by part: one
// request showing the model the notes of every part with the source
// excerpts the events were read from (NOTES), and the events ledger after
// the whole source (CURRENT STATE); cut into several smaller requests when
// it would not fit the model's context.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "generation/summary_synthesis/summary_stage.h"
#include "json/value.h"

namespace zelvan::summary_synthesis {

extern const std::string_view kEventsTitlePrompt;
extern const std::string_view kEventsSplitPrompt;

// The trimmed non-empty "text" of every segment, in order.
std::vector<std::string> segment_texts(const core::json::Value& segments);

// Appends the first synthesis stage of an events job; false when a plan
// exists already, there is neither an events answer nor two note answers,
// or nothing to show. invalid_config when "chunks" is no list, the source
// end passes it or the passage is no text; capture_priority while a request
// too large is cut. The job is unchanged unless the stage was appended.
EngineResult<bool> build_events_summary_request(core::json::Value& job, std::span<const StageAnswer> answers,
                                                std::uint64_t context_tokens);

}  // namespace zelvan::summary_synthesis
