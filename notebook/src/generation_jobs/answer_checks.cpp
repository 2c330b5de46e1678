#include "generation_jobs/answer_checks.h"

#include "json/parse.h"
#include "text/unicode.h"

namespace zelvan::generation_jobs {
namespace {

using core::json::Value;

bool text_is(const Value& request, std::string_view name, std::string_view text) {
  const Value* value = request.is_object() ? request.find(name) : nullptr;
  return value != nullptr && value->is_string() && value->as_string() == text;
}

bool ends_with_end_line(std::string_view trimmed) {
  return trimmed.size() > 3 && trimmed.substr(trimmed.size() - 4) == "\nEND";
}

// One JSON object whose one member "summary" holds a text that is not blank.
bool is_summary_answer(std::string_view trimmed) {
  const auto value = core::json::parse(trimmed);
  if (!value || !value->is_object() || value->as_object().size() != 1) return false;
  const Value* summary = value->find("summary");
  return summary != nullptr && summary->is_string() && !core::text::trim_white_space(summary->as_string()).empty();
}

}  // namespace

std::string_view AnswerCheck::validation_error() const {
  if (unreadable) return "invalid_content_reference";
  if (incomplete) return "incomplete_model_response";
  return {};
}

EngineResult<AnswerCheck> check_answer(std::string_view raw, const Value& request) {
  const std::string_view trimmed = core::text::trim_white_space(raw);
  AnswerCheck check;
  // A blank answer is never a whole one, whatever the contract lets pass.
  check.incomplete = trimmed.empty();
  if (text_is(request, "purpose", "reconcile")) return check;
  if (text_is(request, "output_contract", "notes-task-requirements-v1")) {
    check.unreadable = !ends_with_end_line(trimmed);
    return check;
  }
  if (text_is(request, "output_contract", "notes-summary-json-v1")) {
    check.incomplete = check.incomplete || !is_summary_answer(trimmed);
    return check;
  }
  const Value* contract = request.is_object() ? request.find("output_contract") : nullptr;
  if (text_is(request, "purpose", "events") ||
      (contract != nullptr && !text_is(request, "output_contract", "notes-content-v1"))) {
    return engine_failure(EngineError::UnsupportedVersion, "answers of this output contract");
  }
  return check;
}

}  // namespace zelvan::generation_jobs
