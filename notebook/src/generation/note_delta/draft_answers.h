// Model answers read into draft notes that remember where each item came
// from: the ids of the request's sources as evidence, the digest of the
// request on every item ("source_scope", "source_chunk_hashes"), and the
// place of each decision, question and action ("extraction_occurrence").
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/engine_error.h"
#include "json/value.h"
#include "note_record/note_record.h"

namespace zelvan::note_delta {

inline constexpr std::string_view kDefaultNotesTitle = "Generated notes";

// The "id" of every segment, then the "source_id" of every image.
// invalid_evidence for a missing or non-list "segments", a non-text id or no
// id at all; invalid_identifier for an id that is not a UUID.
EngineResult<std::vector<std::string>> request_evidence_ids(const core::json::Value& request);

// One answer read against the request it answers, as draft-notes JSON text.
// A due date that no segment text of the request contains is dropped (kept
// for image requests).
EngineResult<std::string> answer_to_draft_notes(std::string_view answer, const core::json::Value& request);
// The same notes before they are written, for a caller that holds the
// request's digest (`notes::json_sha256_hex`) already.
EngineResult<note_record::DraftNotes> answer_draft_notes(std::string_view answer, const core::json::Value& request,
                                                         const std::string& digest);

// Answers paired with their requests up to the shorter list; the first
// failure ends it with nothing returned.
EngineResult<std::vector<std::string>> answers_to_draft_notes(std::vector<std::string> answers,
                                                              std::span<const core::json::Value> requests);

}  // namespace zelvan::note_delta
