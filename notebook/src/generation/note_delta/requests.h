// Note-delta requests: a generation request in the "notes-delta-v8" answer
// form with "notes-excerpts-v2" input, its chunks grouped by the source they
// come from, and each request's model input filled with its excerpts.
#pragma once

#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "generation/note_delta/excerpts.h"
#include "json/value.h"

namespace zelvan::note_delta {

// The instructions of the "notes-delta-v8" contract, without the schema.
extern const std::string_view kDeltaPrompt;

// Gives the request and every chunk (but "notes-content-v1" ones) the
// contracts, prompts, schema, source groups, audio sources, explicit task
// fields and model input. Writes in place; what was written before a
// failure stays, so callers work on a copy.
EngineResult<void> build_excerpts_request(core::json::Value& request);

// Fills "model_input" with {"title_needed", "excerpts"} for a delta
// contract; requests of other contracts, and the summary synthesis's own
// stages, are left as they are. A text
// contract's excerpts are written in the delta form and its contract is
// restored whatever the outcome.
EngineResult<void> prepare_contract_input(core::json::Value& request, bool title_needed);

// The model-input object of each excerpt, for this request's contracts.
core::json::Value excerpt_objects(const std::vector<Excerpt>& excerpts, const core::json::Value& request);
// One excerpt at its running position.
core::json::Value write_excerpt_input(const Excerpt& excerpt, std::size_t position, const core::json::Value& request);

// A group number as capital letters: 0 is A, 25 Z, 26 AA.
std::string group_label(std::uint64_t group);

}  // namespace zelvan::note_delta
