// The check that generated notes pass before the notes store keeps them:
// a title, and every cited item with text and with evidence that names
// segments of the transcript the notes were made from.
#pragma once

#include <set>
#include <string>

#include "ffi/engine_error.h"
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

}  // namespace zelvan::generation_jobs
