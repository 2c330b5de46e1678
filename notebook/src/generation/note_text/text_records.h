// Note-text records: answers written as plain-text lines ("T: title",
// "A: task", "O: owner", ...) instead of JSON, and the tests the note
// contracts share with them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "json/value.h"

namespace zelvan::note_text {

// Whether a contract value names one of the seven plain-text contracts.
bool is_text_contract(const core::json::Value& contract);

// "n/a", "tbd", "none", "null", "unknown", "unassigned" or "not specified",
// ASCII letters in any case; the value is already trimmed.
bool is_placeholder_value(std::string_view value);

// The pattern an answer of records must match: an optional title line when
// `title_allowed`, then "NONE" or records separated by line feeds. Due
// records are allowed only with `due_dates`, an alternation of date
// patterns or literal dates.
std::string records_regex(bool title_allowed, std::optional<std::string_view> due_dates);
// The same followed by "\n?", for answers without a final "END".
std::string open_records_regex(bool title_allowed, std::optional<std::string_view> due_dates);

// The records of an answer as {"summary", "actions", "decisions",
// "questions"[, "title"]}. `visual` reads image answers (long labels,
// emphasis, continuation lines), `visual_v2` also bullets and a "Summary:"
// block. Every fault is invalid_model_output.
EngineResult<core::json::Value> parse_text_records(std::string_view answer, bool visual, bool visual_v2);

// The notes value of an answer of a text contract, read by the contract's
// own rules (the focused-actions contracts in the focused extraction's line
// form).
EngineResult<core::json::Value> parse_text_answer(std::string_view answer, const core::json::Value& contract);

}  // namespace zelvan::note_text
