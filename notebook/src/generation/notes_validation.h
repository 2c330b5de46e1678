// The checks that generated notes pass before they are kept: a title, and
// every cited item with text and with evidence that names segments of the
// transcript the notes were made from; and one model answer for each request.
#pragma once

#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::generation_jobs {

// Checks in this order and stops at the first failure: a blank title is
// invalid_model_output; with no known ids, any cited item is
// invalid_evidence; then each cited item of summary, decisions, questions,
// unstructured, outline (topic, then its children) and actions needs
// evidence, a text that is not blank and only known ids (invalid_evidence);
// an action's owner, when present, must not be blank and its due date,
// when present, must be a calendar date "YYYY-MM-DD" (invalid_model_output).
// Blank means nothing but Unicode white space.
EngineResult<void> validate_generated_notes(const note_record::DraftNotes& notes,
                                            const std::set<std::string>& known_ids);

// A calendar date written year-month-day with hyphens: a year of 1 to 4
// digits, a month and a day of 1 or 2, naming a day that exists.
bool is_calendar_date(std::string_view text);

// One answer for each request, in the same order: each pair read into
// draft-notes JSON text that records the request as its source. No answers,
// or a count other than the requests', is invalid_model_output; the first
// pair that does not read ends it with its own failure.
EngineResult<std::vector<std::string>> check_answer_count(std::vector<std::string> answers,
                                                          std::span<const core::json::Value> requests);

}  // namespace zelvan::generation_jobs
