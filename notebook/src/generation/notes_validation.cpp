/*
 * Decides whether generated notes may be kept, working from the title through the cited lists to
 * the extra fields of actions, and stopping at the first failure. One shared check covers text and
 * evidence for plain items, outline topics and tasks alike. Dates are read by small helpers that
 * consume the front of a view. Pairing answers with requests is a separate entry that checks the
 * counts before handing both on.
 */
#include "generation/notes_validation.h"

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "generation/note_delta/draft_answers.h"
#include "text/unicode.h"

namespace zelvan::generation_jobs {
namespace {

using note_record::CitedText;

bool is_blank(std::string_view text) { return core::text::trim_white_space(text).empty(); }

EngineResult<void> check_cited(std::string_view text, const std::vector<std::string>& evidence,
                               const std::set<std::string>& known_ids) {
  // A blank text is reported as invalid evidence too, not as invalid output, so callers cannot
  // tell the two cases apart by the error.
  if (evidence.empty() || is_blank(text)) return engine_failure(EngineError::InvalidEvidence);
  for (const std::string& id : evidence) {
    if (!known_ids.contains(id)) return engine_failure(EngineError::InvalidEvidence);
  }
  return {};
}

EngineResult<void> check_all(std::span<const CitedText> items, const std::set<std::string>& known_ids) {
  for (const CitedText& item : items) ZV_TRY(check_cited(item.text, item.evidence, known_ids));
  return {};
}

// Has to name every list of cited items: one left out here would pass unchecked when there are no
// known ids, because validation returns before the per-item checks.
bool has_cited_items(const note_record::DraftNotes& notes) {
  return !notes.summary.empty() || !notes.decisions.empty() || !notes.questions.empty() ||
         !notes.unstructured.empty() || !notes.outline.empty() || !notes.actions.empty();
}

// The value of 1 to `max_digits` ASCII digits at the front of `text`,
// which moves past them.
std::optional<unsigned> take_number(std::string_view& text, std::size_t max_digits) {
  std::size_t digits = 0;
  unsigned value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    // The limit is tested before the digit is added, so the value stays small and cannot overflow.
    // With a limit of 4, "12025" fails at its fifth digit, and `text` is left unmoved on failure.
    if (++digits > max_digits) return std::nullopt;
    // The count has already been raised for this digit, hence the index one below it.
    value = value * 10 + static_cast<unsigned>(text[digits - 1] - '0');
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

bool take_hyphen(std::string_view& text) {
  if (text.empty() || text.front() != '-') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

bool is_calendar_date(std::string_view text) {
  const auto year = take_number(text, 4);
  if (!year || !take_hyphen(text)) return false;
  const auto month = take_number(text, 2);
  if (!month || !take_hyphen(text)) return false;
  const auto day = take_number(text, 2);
  // Leftover text is refused, so "2025-03-14T10" fails although its front is a date.
  if (!day || !text.empty()) return false;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month),
                                         std::chrono::day(*day)};
  // Reading checks just the digit counts; this is where 2025-02-30 is refused, while 2025-2-3
  // passes. At most two digits keep month and day within what the chrono types can hold.
  return date.ok();
}

EngineResult<void> validate_generated_notes(const note_record::DraftNotes& notes,
                                            const std::set<std::string>& known_ids) {
  if (is_blank(notes.title)) return engine_failure(EngineError::InvalidModelOutput);
  // Without known ids no evidence could be valid, so notes pass with a title alone.
  if (known_ids.empty()) {
    if (has_cited_items(notes)) return engine_failure(EngineError::InvalidEvidence);
    return {};
  }
  ZV_TRY(check_all(notes.summary, known_ids));
  ZV_TRY(check_all(notes.decisions, known_ids));
  ZV_TRY(check_all(notes.questions, known_ids));
  ZV_TRY(check_all(notes.unstructured, known_ids));
  for (const note_record::OutlineTopic& topic : notes.outline) {
    ZV_TRY(check_cited(topic.text, topic.evidence, known_ids));
    ZV_TRY(check_all(topic.children, known_ids));
  }
  for (const note_record::DraftAction& action : notes.actions) {
    ZV_TRY(check_cited(action.task, action.evidence, known_ids));
    if (action.owner && is_blank(*action.owner)) return engine_failure(EngineError::InvalidModelOutput);
    if (action.due_date && !is_calendar_date(*action.due_date)) {
      return engine_failure(EngineError::InvalidModelOutput);
    }
  }
  return {};
}

EngineResult<std::vector<std::string>> check_answer_count(std::vector<std::string> answers,
                                                          std::span<const core::json::Value> requests) {
  // The test for no answers is needed on its own, since zero answers to zero requests would
  // otherwise count as a match.
  if (answers.empty() || answers.size() != requests.size()) return engine_failure(EngineError::InvalidModelOutput);
  return note_delta::answers_to_draft_notes(std::move(answers), requests);
}

}  // namespace zelvan::generation_jobs
