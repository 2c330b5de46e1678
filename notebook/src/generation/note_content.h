// Generated note content: the contract a language model is asked to answer
// (instructions and the NoteContent schema), the tolerant reader that turns
// an answer into draft notes, the normaliser that merges duplicate items of
// notes written part by part, and the digest of JSON values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::notes {

// The extraction instructions handed to the model (1,877 bytes).
std::string_view notes_instructions();

// Reads a model answer into draft notes; never fails. Code fences and a
// lone "NoteContent"/"noteContent" wrapper are taken off; loose item shapes
// are accepted; anything that is not a JSON object, and any answer with a
// skipped item or no item at all, also lands whole in `unstructured`, so
// nothing the model wrote is lost. Every item carries its own copy of
// `evidence`.
note_record::DraftNotes read_note_content(std::string_view answer, const std::vector<std::string>& evidence,
                                          std::string_view fallback_title);

// The values to read as one section's items: none for a missing or null
// member, the elements of an array, else the one value.
std::vector<core::json::Value> section_items(const core::json::Value& object, std::string_view key);

// Appends every list of `added` to the same list of `kept`, in order.
void append_draft_items(note_record::DraftNotes& kept, note_record::DraftNotes added);

// Merges duplicate items into the earliest, keeping list order; nothing is
// rewritten, trimmed or dropped otherwise.
void normalize_draft_notes(note_record::DraftNotes& draft);
void normalize_cited_items(std::vector<note_record::CitedText>& items);
// Whether two items' extra members let them merge.
bool same_item_identity(const core::json::Object& a, const core::json::Object& b);
void merge_item_extra(core::json::Object& kept, core::json::Object merged);
void merge_evidence(std::vector<std::string>& kept, std::vector<std::string> merged);

// {"prompt": the instructions, "schema": the NoteContent schema}; never fails.
JsonResult notes_contract();
// The system prompt of a notes request: the instructions, the schema
// sentence and the compact schema (3,647 bytes).
EngineResult<std::string> notes_schema_text();

// SHA-256 of the value's compact JSON with keys in byte order, as 64
// lower-case hexadecimal digits; invalid_request when it does not write.
EngineResult<std::string> json_sha256_hex(const core::json::Value& value);

}  // namespace zelvan::notes
