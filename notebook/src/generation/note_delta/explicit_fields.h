// Explicit task fields: owners and due dates that the source states in
// labelled lines ("Task: ...", "Owner: ...", "Due: ..."). They are read from
// the whole request, shared out to the chunks, shown to the model as known,
// and override what an answer guesses.
//
// A record is {"task", "task_sources", "owner"?, "due_date"?}; a field is
// {"value", "evidence"} or null when the source's values were unusable or
// disagreed. The fields of a request map a group number in decimal to
// {"records": [...]}.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::note_delta {

// The records of every group of the request's chunks ("chunks", each with
// "segments" and "source_groups"). invalid_config for a chunk without a
// segment list.
JsonResult collect_explicit_task_fields(const core::json::Value& request);

// The share of one chunk: the records with a task line among its segments.
JsonResult explicit_fields_for_chunk(const core::json::Value& fields, const core::json::Value& chunk);

// Joins another request's entry of the same group into this one.
EngineResult<void> merge_explicit_group(core::json::Value& entry, const core::json::Value& other);

// Stores a stated value on a record, or null when unusable or disagreeing.
void set_explicit_field(core::json::Value& record, std::string_view field, std::string_view value,
                        const std::vector<std::string>& evidence);

// The one record of a group entry for a task, or none (no match, or several).
std::optional<core::json::Value> find_explicit_record(const core::json::Value& entry, std::string_view task,
                                                      const std::vector<std::string>& evidence, bool exact);

// The one record over all groups whose task words begin the action text, for
// an answer about images.
std::optional<core::json::Value> find_image_explicit_record(const core::json::Value& request, std::string_view action,
                                                            const std::vector<std::string>& evidence);

// The record's owner and due date replace the action's; an action value the
// record's task does not contain is dropped. invalid_evidence for evidence
// that is not a list of texts (changes made before stay).
EngineResult<void> apply_explicit_record(const core::json::Value& record, note_record::DraftAction& action);

// A labelled line: the label trimmed and lower-cased, the value trimmed of
// white space and trailing full stops. Nothing without a ":".
struct LabelledLine {
  std::string label;
  std::string value;
};
std::optional<LabelledLine> labelled_line(std::string_view text);

}  // namespace zelvan::note_delta
