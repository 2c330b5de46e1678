// Model answers of the note contracts: whether an answer is whole, and the
// rewriting of a note-delta answer into notes the draft reader understands
// (excerpt positions replaced by excerpt texts, outline items by their texts).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"

namespace zelvan::note_delta {

// True when the answer is not yet a whole answer for its request. Never fails.
bool is_output_incomplete(std::string_view answer, const core::json::Value& request);

// The answer as JSON text of notes: {"summary", "decisions", "actions",
// "questions", optional "title" and "outline"}. Answers of contracts it does
// not rewrite, and answers that are not JSON, come back unchanged (a fenced
// answer included). invalid_model_output for a malformed action list, a
// position past the excerpts or an outline item naming no item.
EngineResult<std::string> output_to_items(std::string_view answer, const core::json::Value& request);

// Three-element action lists [task, owner, due_date] of the v6..v8
// contracts become action objects.
EngineResult<void> normalize_actions(core::json::Value& answer, const core::json::Value& request);

// The text an item refers to: a bare excerpt position gives the excerpt's
// text, {"index", "text"} its own trimmed text; none for any other item.
EngineResult<std::optional<std::string>> resolve_item_reference(const core::json::Value& item,
                                                                const std::vector<std::string>& excerpts);
// Replaces an item that refers to an excerpt by its text.
EngineResult<void> replace_item_reference(core::json::Value& item, const std::vector<std::string>& excerpts);

// The answer text without one ```json or ``` fence around it, trimmed;
// unchanged unless both fences are there.
std::string_view strip_code_fence(std::string_view answer);

}  // namespace zelvan::note_delta
