/*
 * Turns a model answer and its request into draft notes that carry their origin. The source ids
 * are checked first, then the answer is rewritten and read into notes, which are stamped with the
 * request's digest, rid of unsupported due dates and numbered. Matching items to excerpts comes
 * last and replaces the evidence of the items it can place. The first failure ends the work and is
 * passed up.
 */
#include "generation/note_delta/draft_answers.h"

#include <algorithm>

#include "domain/ids.h"
#include "generation/note_content.h"
#include "generation/note_delta/answers.h"
#include "generation/note_delta/evidence.h"
#include "json/write.h"

namespace zelvan::note_delta {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;
using note_record::CitedText;
using note_record::DraftNotes;

// Moves the object into a Value to use its set, then moves it back, so the members already there
// are kept.
void set_member(Object& object, std::string_view name, Value value) {
  Value members(std::move(object));
  members.set(name, std::move(value));
  object = std::move(members.as_object());
}

void stamp(Object& extra, const std::string& digest) {
  set_member(extra, "source_scope", Value("input_chunk"));
  set_member(extra, "source_chunk_hashes", Value(Array{Value(digest)}));
}

void stamp_all(std::vector<CitedText>& items, const std::string& digest) {
  for (CitedText& item : items) stamp(item.other_members, digest);
}

template <class Item>
void mark_occurrences(std::vector<Item>& items, const std::string& digest, std::string_view kind) {
  // Positions count from zero within one list, so the second decision gets [digest, "decision", 1]
  // and the first action starts again at 0.
  for (std::size_t k = 0; k < items.size(); ++k) {
    set_member(items[k].other_members, "extraction_occurrence",
               Value(Array{Value(digest), Value(kind), Value(static_cast<std::uint64_t>(k))}));
  }
}

bool has_images(const Value& request) {
  const Value* images = request.is_object() ? request.find("images") : nullptr;
  return images != nullptr && images->is_array() && !images->as_array().empty();
}

// Keeps a due date only when a segment text of the request says it.
void drop_unsupported_due_dates(DraftNotes& notes, const Array& segments) {
  for (note_record::DraftAction& action : notes.actions) {
    if (!action.due_date) continue;
    // The date must occur byte for byte: "due 2025-03-14." supports 2025-03-14, but the same day
    // written in words does not.
    const bool said = std::any_of(segments.begin(), segments.end(), [&](const Value& segment) {
      const Value* text = segment.is_object() ? segment.find("text") : nullptr;
      return text != nullptr && text->is_string() && text->as_string().find(*action.due_date) != std::string::npos;
    });
    if (!said) action.due_date.reset();
  }
}

}  // namespace

EngineResult<std::vector<std::string>> request_evidence_ids(const Value& request) {
  const Value* segments = request.is_object() ? request.find("segments") : nullptr;
  if (segments == nullptr || !segments->is_array()) {
    return engine_failure(EngineError::InvalidEvidence, "request without segments");
  }
  std::vector<std::string> ids;
  const auto take = [&](const Value& entry, std::string_view key) -> EngineResult<void> {
    const Value* id = entry.is_object() ? entry.find(key) : nullptr;
    // The type is checked before the form, so the number 7 is invalid evidence while the text
    // "seg-1" is an invalid identifier.
    if (id == nullptr || !id->is_string()) return engine_failure(EngineError::InvalidEvidence, "source id not a text");
    if (!core::domain::parse_uuid(id->as_string())) {
      return engine_failure(EngineError::InvalidIdentifier, "source id not a UUID");
    }
    ids.push_back(id->as_string());
    return {};
  };
  for (const Value& segment : segments->as_array()) ZV_TRY(take(segment, "id"));
  // An "images" member that is not a list is passed over, not refused. A request with images alone
  // still needs "segments", which may be an empty list.
  if (const Value* images = request.find("images"); images != nullptr && images->is_array()) {
    for (const Value& image : images->as_array()) ZV_TRY(take(image, "source_id"));
  }
  if (ids.empty()) return engine_failure(EngineError::InvalidEvidence, "request without sources");
  return ids;
}

EngineResult<DraftNotes> answer_draft_notes(std::string_view answer, const Value& request, const std::string& digest) {
  // This also proves that "segments" is a list, which the unchecked access for the due dates below
  // relies on.
  ZV_TRY_ASSIGN(const std::vector<std::string> evidence, request_evidence_ids(request));
  ZV_TRY_ASSIGN(const std::string content, output_to_items(answer, request));
  DraftNotes notes = notes::read_note_content(content, evidence, kDefaultNotesTitle);

  for (auto* items : {&notes.summary, &notes.decisions, &notes.questions, &notes.unstructured}) stamp_all(*items, digest);
  for (note_record::DraftAction& action : notes.actions) stamp(action.other_members, digest);
  for (note_record::OutlineTopic& topic : notes.outline) {
    stamp(topic.other_members, digest);
    stamp_all(topic.children, digest);
  }
  // With images the date may come from a picture, which a search of the segment texts cannot see.
  if (!has_images(request)) drop_unsupported_due_dates(notes, request.find("segments")->as_array());
  mark_occurrences(notes.decisions, digest, "decision");
  mark_occurrences(notes.questions, digest, "question");
  mark_occurrences(notes.actions, digest, "action");
  // This must follow the stamping and numbering: when it derives an outline, it copies the items
  // with their other members, and those topics are not stamped again.
  ZV_TRY(attach_excerpt_evidence(answer, request, notes));
  return notes;
}

EngineResult<std::string> answer_to_draft_notes(std::string_view answer, const Value& request) {
  // The digest is taken over the request as given, output contract included.
  ZV_TRY_ASSIGN(const std::string digest, notes::json_sha256_hex(request));
  ZV_TRY_ASSIGN(const DraftNotes notes, answer_draft_notes(answer, request, digest));
  auto text = core::json::write(note_record::draft_notes_to_value(notes));
  if (!text) return engine_failure(EngineError::Json, "notes not writable");
  return std::move(*text);
}

EngineResult<std::vector<std::string>> answers_to_draft_notes(std::vector<std::string> answers,
                                                              std::span<const Value> requests) {
  std::vector<std::string> texts;
  // Surplus answers or requests are ignored without a failure.
  const std::size_t pairs = std::min(answers.size(), requests.size());
  for (std::size_t k = 0; k < pairs; ++k) {
    ZV_TRY_ASSIGN(std::string text, answer_to_draft_notes(answers[k], requests[k]));
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace zelvan::note_delta
