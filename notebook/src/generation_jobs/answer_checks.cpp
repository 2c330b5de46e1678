#include "generation_jobs/answer_checks.h"

#include "events_contract/events_requests.h"
#include "generation/note_delta/answers.h"
#include "text/unicode.h"

namespace zelvan::generation_jobs {

std::string_view AnswerCheck::validation_error() const {
  if (unreadable) return "invalid_content_reference";
  if (incomplete) return "incomplete_model_response";
  return {};
}

EngineResult<AnswerCheck> check_answer(std::string_view raw, const core::json::Value& request) {
  AnswerCheck check;
  // A blank answer is never a whole one, whatever its contract lets pass.
  check.incomplete = core::text::trim_white_space(raw).empty() || note_delta::is_output_incomplete(raw, request) ||
                     events_contract::answer_unterminated(raw, request);
  // A task-requirements list without its "END" line is cut short, not misread:
  // its reading is the completeness test itself.
  const core::json::Value* contract = request.is_object() ? request.find("output_contract") : nullptr;
  if (contract != nullptr && contract->is_string() && contract->as_string() == "notes-task-requirements-v1") {
    return check;
  }
  auto items = note_delta::output_to_items(raw, request);
  if (!items) {
    if (items.error() != EngineError::InvalidModelOutput) return core::fail(std::move(items).error());
    check.unreadable = true;
  }
  return check;
}

}  // namespace zelvan::generation_jobs
