/*
 * Checks apply_plan on states made by hand, without notes or requests. The plans carry the
 * snapshot "s" that the states answer to, so a refusal comes from the operation under test unless
 * the row is about the snapshot. The tests cover the untouched view, the effect of operation order
 * on the three lists of the view, and the error for plans that do not fit.
 */
#include "generation/reconciliation/plan_view.h"

#include <gtest/gtest.h>

#include <limits>

#include "generation/reconciliation/testing/reconciliation_fixture.h"

namespace zelvan::reconciliation {
namespace {

using testing::hand_state;
using Set = std::set<std::uint64_t>;

// The largest number shows that range checks compare directly; a check that added one first would
// wrap to 0 and let it through.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// 0 action, 1 decision, 2 question (step 0); 3 action, 4 decision, 5 question (step 1); sources 0-2.
ReconciliationState six() {
  // The kinds repeat after three entries, so i and i + 3 form a valid pair for a supersession.
  // With three sources, 2 is the last valid source and 3 the first invalid one.
  return hand_state({{ItemKind::Action, 0},
                     {ItemKind::Decision, 0},
                     {ItemKind::Question, 0},
                     {ItemKind::Action, 1},
                     {ItemKind::Decision, 1},
                     {ItemKind::Question, 1}},
                    3);
}

// The replacement comes last with a default, because only a supersession needs it.
ReconciliationOperation op(OperationKind kind, std::uint64_t target, std::vector<std::uint64_t> sources,
                           std::optional<std::uint64_t> replacement = std::nullopt) {
  return {kind, target, replacement, std::move(sources)};
}

TEST(ReconciliationView, EmptyPlanLeavesEveryCandidateStanding) {
  auto view = apply_plan(six(), {"s", {}});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->active, std::vector<std::uint8_t>(6, 1));
  for (std::uint64_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(view->evidence[i].empty());
    // A candidate counts as its own member from the start, so a merge hands on the target itself
    // along with whatever it had absorbed.
    EXPECT_EQ(view->members[i], Set{i});
  }
}

TEST(ReconciliationView, OperationsActInPlanOrder) {
  const auto state = six();
  // Withdrawn then reinstated: standing, with both operations' sources.
  auto view = apply_plan(state, {"s", {op(OperationKind::Withdraw, 3, {2, 0}), op(OperationKind::Reinstate, 3, {1})}});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->active[3], 1);
  EXPECT_EQ(view->evidence[3], (Set{0, 1, 2}));

  // A question resolved twice stays settled with the union of the sources.
  view = apply_plan(state, {"s", {op(OperationKind::Resolve, 5, {1}), op(OperationKind::Resolve, 5, {2})}});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->active[5], 0);
  EXPECT_EQ(view->evidence[5], (Set{1, 2}));

  // The replacement takes over the target's evidence and members.
  view = apply_plan(state, {"s",
                            {op(OperationKind::Resolve, 2, {0}), op(OperationKind::Supersede, 2, {1}, 5),
                             op(OperationKind::Supersede, 1, {2}, 4)}});
  ASSERT_TRUE(view);
  // Question 2 and decision 1 were replaced and drop out; their replacements 5 and 4 stand, and
  // the two actions were not touched.
  EXPECT_EQ(view->active, (std::vector<std::uint8_t>{1, 0, 0, 1, 1, 1}));
  // Source 0 reached question 2 when it was resolved and moved on with the supersession; source 1
  // was given by the supersession itself.
  EXPECT_EQ(view->evidence[5], (Set{0, 1}));
  EXPECT_EQ(view->members[5], (Set{2, 5}));
  EXPECT_EQ(view->evidence[4], (Set{2}));
  EXPECT_EQ(view->members[4], (Set{1, 4}));

  // Sets are copied as they stand: B (1) into C (2) before A (0) into B
  // leaves A out of C.
  const auto decisions = hand_state({{ItemKind::Decision, 0}, {ItemKind::Decision, 0}, {ItemKind::Decision, 0}}, 1);
  // The second operation also makes candidate 1 active again after the first had set it aside, so
  // only 0 ends up inactive.
  view = apply_plan(decisions, {"s", {op(OperationKind::Supersede, 1, {0}, 2), op(OperationKind::Supersede, 0, {0}, 1)}});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->active, (std::vector<std::uint8_t>{0, 1, 1}));
  EXPECT_EQ(view->members[2], (Set{1, 2}));
  EXPECT_EQ(view->members[1], (Set{0, 1}));
}

TEST(ReconciliationView, RefusesPlansThatDoNotFit) {
  const auto state = six();
  // A target or source number out of range is a fault of evidence, while an operation that does
  // not suit the kind is a fault of the model's output. A replacement out of range belongs to the
  // second group, unlike a target out of range.
  const struct {
    const char* name;
    ReconciliationPlan plan;
    EngineError::Variant code;
  } cases[] = {
      {"another snapshot", {"t", {}}, EngineError::InvalidEvidence},
      {"target past the candidates", {"s", {op(OperationKind::Withdraw, 6, {0})}}, EngineError::InvalidEvidence},
      {"largest target", {"s", {op(OperationKind::Resolve, kMax, {0})}}, EngineError::InvalidEvidence},
      {"no sources", {"s", {op(OperationKind::Withdraw, 0, {})}}, EngineError::InvalidEvidence},
      {"source past the list", {"s", {op(OperationKind::Withdraw, 0, {0, 3})}}, EngineError::InvalidEvidence},
      {"largest source", {"s", {op(OperationKind::Withdraw, 0, {kMax})}}, EngineError::InvalidEvidence},
      {"withdraw a decision", {"s", {op(OperationKind::Withdraw, 1, {0})}}, EngineError::InvalidModelOutput},
      {"reinstate a question", {"s", {op(OperationKind::Reinstate, 2, {0})}}, EngineError::InvalidModelOutput},
      {"resolve an action", {"s", {op(OperationKind::Resolve, 0, {0})}}, EngineError::InvalidModelOutput},
      {"resolve a decision", {"s", {op(OperationKind::Resolve, 4, {0})}}, EngineError::InvalidModelOutput},
      {"supersede by another kind", {"s", {op(OperationKind::Supersede, 0, {0}, 2)}}, EngineError::InvalidModelOutput},
      {"supersede by itself", {"s", {op(OperationKind::Supersede, 3, {0}, 3)}}, EngineError::InvalidModelOutput},
      {"largest replacement", {"s", {op(OperationKind::Supersede, 3, {0}, kMax)}}, EngineError::InvalidModelOutput},
      {"second operation fails",
       {"s", {op(OperationKind::Withdraw, 0, {0}), op(OperationKind::Withdraw, 0, {})}},
       EngineError::InvalidEvidence},
  };
  for (const auto& c : cases) {
    auto view = apply_plan(state, c.plan);
    // The row whose second operation fails starts with a valid one; the caller still gets only the
    // error.
    ASSERT_FALSE(view) << c.name;
    EXPECT_EQ(view.error().variant, c.code) << c.name;
  }
}

}  // namespace
}  // namespace zelvan::reconciliation
