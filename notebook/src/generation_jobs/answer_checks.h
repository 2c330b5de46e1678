// Judging a part's whole model output before the part counts as answered:
// whether it reads under the part's output contract, and whether it is a
// complete answer for its request.
#pragma once

#include <string_view>

#include "base/engine_error.h"
#include "json/value.h"

namespace zelvan::generation_jobs {

struct AnswerCheck {
  bool unreadable = false;  // does not read under the part's contract
  bool incomplete = false;  // reads, but is not a whole answer (a blank one included)
  bool accepted() const { return !unreadable && !incomplete; }
  // "invalid_content_reference", "incomplete_model_response", or empty.
  std::string_view validation_error() const;
};

// Judges an answer under its request's purpose and output contract: the
// note contracts (plain, delta and text records), summary answers,
// task-requirement lists, reconcile answers and events ledgers. Fails only
// when the request itself cannot be read (its excerpts, for one).
EngineResult<AnswerCheck> check_answer(std::string_view raw, const core::json::Value& request);

}  // namespace zelvan::generation_jobs
