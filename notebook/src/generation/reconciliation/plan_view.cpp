/*
 * Replays a plan over the candidates of a state and returns who still stands, with what evidence
 * and which merged members. All candidates start active, without evidence and as their own sole
 * member; the operations then act in list order, so a later one can undo an earlier one. An
 * operation is checked before it touches the view, and a failure returns the error without a
 * partial view.
 */
#include "generation/reconciliation/plan_view.h"

namespace zelvan::reconciliation {

EngineResult<ReconciliationView> apply_plan(const ReconciliationState& state, const ReconciliationPlan& plan) {
  if (plan.snapshot != state.snapshot) return engine_failure(EngineError::InvalidEvidence, "plan of another state");
  const std::size_t count = state.candidates.size();
  ReconciliationView view;
  view.active.assign(count, 1);
  view.evidence.resize(count);
  view.members.resize(count);
  for (std::size_t i = 0; i < count; ++i) view.members[i].insert(i);

  for (const ReconciliationOperation& operation : plan.operations) {
    const std::uint64_t target = operation.target;
    if (target >= count) return engine_failure(EngineError::InvalidEvidence, "operation target out of range");
    if (operation.sources.empty()) return engine_failure(EngineError::InvalidEvidence, "operation without sources");
    for (const std::uint64_t source : operation.sources) {
      if (source >= state.sources.size()) return engine_failure(EngineError::InvalidEvidence, "source out of range");
    }
    const ItemKind kind = state.candidates[target].kind;
    // The operation's sources go to the candidate that lives on, which is the target except in a
    // supersession.
    std::uint64_t receiver = target;
    switch (operation.kind) {
      case OperationKind::Withdraw:
      case OperationKind::Reinstate:
        if (kind != ItemKind::Action) return engine_failure(EngineError::InvalidModelOutput, "not an action");
        view.active[target] = operation.kind == OperationKind::Reinstate;
        break;
      case OperationKind::Resolve:
        if (kind != ItemKind::Question) return engine_failure(EngineError::InvalidModelOutput, "not a question");
        view.active[target] = 0;
        break;
      case OperationKind::Supersede: {
        const auto replacement = operation.replacement;
        // The order of the tests matters: the range must be known before the replacement indexes
        // the candidates.
        if (!replacement || *replacement == target || *replacement >= count ||
            state.candidates[*replacement].kind != kind) {
          return engine_failure(EngineError::InvalidModelOutput, "replacement does not fit its target");
        }
        receiver = *replacement;
        view.active[target] = 0;
        // The replacement stands again even if an earlier operation had set it aside.
        view.active[receiver] = 1;
        // The sets are copied as they are now. After 1 into 2, merging 0 into 1 leaves 2 with
        // members 1 and 2.
        view.evidence[receiver].insert(view.evidence[target].begin(), view.evidence[target].end());
        view.members[receiver].insert(view.members[target].begin(), view.members[target].end());
        break;
      }
    }
    view.evidence[receiver].insert(operation.sources.begin(), operation.sources.end());
  }
  return view;
}

}  // namespace zelvan::reconciliation
