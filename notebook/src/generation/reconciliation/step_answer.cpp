/*
 * Turns the raw labels given for one step's questions into operations and adds them to the plan so
 * far. apply_step_answer builds the step's question again from the state and the prior plan, pairs
 * each response with its question, and looks up what the chosen label does. Supersessions are
 * gathered by target and put in order first; the other operations follow. The lengthened plan must
 * pass apply_plan before it is returned, and a failure at any point returns an error with the
 * prior plan unchanged.
 */
#include "generation/reconciliation/step_answer.h"

#include <map>
#include <set>
#include <utility>

#include "generation/reconciliation/plan_view.h"
#include "generation/reconciliation/step_question.h"
#include "text/unicode.h"

namespace zelvan::reconciliation {
namespace {

using core::json::Array;
using core::json::Value;

// The result points into `request`, which must outlive it. An empty list of questions is accepted;
// a missing one is an error.
EngineResult<const Array*> questions_of(const Value& request) {
  const Value* selection = request.find("selection");
  const Value* questions = selection != nullptr && selection->is_object() ? selection->find("questions") : nullptr;
  if (questions == nullptr || !questions->is_array()) {
    return engine_failure(EngineError::InvalidModelOutput, "step without questions");
  }
  return &questions->as_array();
}

const Value* question_for(const Array& questions, std::uint64_t target) {
  for (const Value& question : questions) {
    const Value* number = question.is_object() ? question.find("target") : nullptr;
    if (number != nullptr && number->to_u64() == target) return &question;
  }
  return nullptr;
}

EngineResult<std::string_view> allowed_label(const Value& question, std::string_view raw) {
  const Value* allowed = question.find("allowed");
  if (allowed == nullptr || !allowed->is_array()) {
    return engine_failure(EngineError::InvalidModelOutput, "question without labels");
  }
  // The match is exact after trimming. The view returned is of the question's own string, not of
  // the response, so it lives as long as the request does.
  const std::string_view label = normalize_label(raw);
  for (const Value& name : allowed->as_array()) {
    if (name.is_string() && name.as_string() == label) return std::string_view(name.as_string());
  }
  return engine_failure(EngineError::InvalidModelOutput, "label not allowed");
}

// The operation a label stands for, resting on `sources`; none for a label
// without one.
EngineResult<std::optional<ReconciliationOperation>> operation_for(const Value& question, std::string_view label,
                                                                   const std::vector<std::uint64_t>& sources) {
  const Value* effects = question.find("effects");
  // A label may stand for no change: missing effects, or no entry for this label, give an empty
  // result and no error. Only an entry of the wrong shape fails.
  if (effects == nullptr) return std::optional<ReconciliationOperation>();
  if (!effects->is_object()) return engine_failure(EngineError::InvalidModelOutput, "effects not an object");
  const Value* effect = effects->find(label);
  if (effect == nullptr) return std::optional<ReconciliationOperation>();
  if (!effect->is_object()) return engine_failure(EngineError::InvalidModelOutput, "effect not an object");
  // Works on a copy, since the question is shared and read-only. The sources set below are those
  // visible at the step; the response itself names none.
  Value operation = *effect;
  Array listed;
  for (const std::uint64_t source : sources) listed.emplace_back(source);
  operation.set("sources", Value(std::move(listed)));
  auto read = read_operation(operation);
  if (!read) return engine_failure(EngineError::Json, "effect: " + read.error().detail);
  return std::optional<ReconciliationOperation>(std::move(*read));
}

// Supersessions, each target after every supersession that replaces it.
EngineResult<void> append_supersessions(const std::map<std::uint64_t, std::set<std::uint64_t>>& replaced_by,
                                        const std::vector<std::uint64_t>& sources, ReconciliationPlan& plan) {
  // Counts, for each target, the supersessions in this batch that use it as a replacement and are
  // not yet written. With 1 replaced by 2 and 2 by 3, the counts are 1:0 and 2:1, so 1→2 is
  // written before 2→3. Candidate 3 is no target and gets no count.
  std::map<std::uint64_t, std::size_t> waiting;
  for (const auto& [target, replacements] : replaced_by) waiting.emplace(target, 0);
  for (const auto& [target, replacements] : replaced_by) {
    for (const std::uint64_t replacement : replacements) {
      if (const auto found = waiting.find(replacement); found != waiting.end()) ++found->second;
    }
  }
  // Ordered, so among the targets that are free the lowest goes first and the same answers give
  // the same plan.
  std::set<std::uint64_t> ready;
  for (const auto& [target, count] : waiting) {
    if (count == 0) ready.insert(target);
  }
  std::size_t processed = 0;
  while (!ready.empty()) {
    const std::uint64_t target = *ready.begin();
    ready.erase(ready.begin());
    ++processed;
    for (const std::uint64_t replacement : replaced_by.at(target)) {
      plan.operations.push_back({OperationKind::Supersede, target, replacement, sources});
      // The sets hold each pair once, so this takes away exactly what the counting loop added, and
      // a target is released once.
      if (const auto found = waiting.find(replacement); found != waiting.end() && --found->second == 0) {
        ready.insert(replacement);
      }
    }
  }
  // Targets in a cycle never reach zero: with 1 replaced by 2 and 2 by 1, nothing is ready and 0
  // of 2 are processed. Operations may already have been appended by then, so the caller must drop
  // the plan on failure.
  if (processed < replaced_by.size()) return engine_failure(EngineError::InvalidModelOutput, "supersessions in a cycle");
  return {};
}

}  // namespace

// Removes one closing END line and the white space around it: "keep \nEND\n" becomes "keep". An
// END on the same line as other text stays. The result is a view into `raw`.
std::string_view normalize_label(std::string_view raw) {
  std::string_view label = core::text::trim_white_space(raw);
  if (label.ends_with("\nEND")) label.remove_suffix(4);
  return core::text::trim_white_space(label);
}

EngineResult<ReconciliationPlan> apply_step_answer(const ReconciliationState& state, std::uint64_t step,
                                                   std::string_view snapshot,
                                                   const std::optional<ReconciliationPlan>& prior,
                                                   std::span<const ReconciliationResponse> responses) {
  if (snapshot != state.snapshot) return engine_failure(EngineError::InvalidEvidence, "answers for another state");
  // Must stay alive to the end of the function, because the answers below hold pointers and views
  // into it.
  ZV_TRY_ASSIGN(const Value request, build_step_question(state, step, prior));
  ZV_TRY_ASSIGN(const Array* questions, questions_of(request));
  // Together with the refusal of unknown and repeated targets below, this leaves no question
  // unanswered: targets 1, 1, 2 for three questions pass here but fail as a repeat.
  if (responses.size() != questions->size()) {
    return engine_failure(EngineError::InvalidModelOutput, "not one response per question");
  }

  // Keyed by target, so the order in which responses arrive does not affect the plan.
  std::map<std::uint64_t, std::pair<const Value*, std::string_view>> answers;
  for (const ReconciliationResponse& response : responses) {
    const Value* question = question_for(*questions, response.target);
    if (question == nullptr) return engine_failure(EngineError::InvalidModelOutput, "response to no question");
    ZV_TRY_ASSIGN(const std::string_view label, allowed_label(*question, response.raw));
    if (!answers.emplace(response.target, std::pair{question, label}).second) {
      return engine_failure(EngineError::InvalidModelOutput, "question answered twice");
    }
  }

  // The first step has no prior plan and starts an empty one under this state's snapshot.
  ReconciliationPlan plan = prior ? *prior : ReconciliationPlan{state.snapshot, {}};
  const std::vector<std::uint64_t> visible = visible_source_indexes(state, step);
  std::map<std::uint64_t, std::set<std::uint64_t>> replaced_by;
  std::vector<ReconciliationOperation> others;
  for (const auto& [target, answer] : answers) {
    ZV_TRY_ASSIGN(auto operation, operation_for(*answer.first, answer.second, visible));
    if (!operation) continue;
    if (operation->kind == OperationKind::Supersede) {
      // Answers that supersede the same target are collected together, and the same replacement
      // given twice counts once.
      replaced_by[operation->target].insert(operation->replacement.value_or(0));
    } else {
      others.push_back(std::move(*operation));
    }
  }
  ZV_TRY(append_supersessions(replaced_by, visible, plan));
  plan.operations.insert(plan.operations.end(), others.begin(), others.end());
  // Checks the earlier and the new operations together, since each new one has to hold on top of
  // those before it; only success matters here.
  ZV_TRY(apply_plan(state, plan));
  return plan;
}

}  // namespace zelvan::reconciliation
