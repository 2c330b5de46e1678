// The passage input of the text contracts: the excerpts of a request
// written as one quoted text with its source headers and the marks of task
// fields the source already states, and the focused contracts' question.
#pragma once

#include <string_view>

#include "base/engine_error.h"
#include "json/value.h"

namespace zelvan::note_text {

// The question texts of the four focused contracts.
extern const std::string_view kFocusedActionsV1;
extern const std::string_view kFocusedActionsV2;
extern const std::string_view kFocusedContentV1;
extern const std::string_view kFocusedContentV2;

// Removes "source" from the excerpts when all share one (passage and
// text-excerpt input contracts only).
void drop_shared_excerpt_source(core::json::Value& request);
// Writes "model_input"."passage" for the passage input contracts; leaves
// none when an excerpt cannot be written.
void build_passage_text(core::json::Value& request);
// Moves the passage into "source_context" and sets the focused question;
// invalid_evidence without a passage that starts with its title_needed line.
EngineResult<void> prepare_focused_request(core::json::Value& request);

}  // namespace zelvan::note_text
