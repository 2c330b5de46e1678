// The groups a model finds in reconcile batches: "GROUP: 1 3" lines read
// against the batch they answer, as ordinals of the ledger items, decisions
// and questions the lines stand for, and groups joined where they overlap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "events_contract/ledger_state.h"
#include "generation/reconcile_pass/ledger_pass.h"
#include "json/value.h"

namespace zelvan::reconcile_pass {

using Group = std::vector<std::uint64_t>;

struct ReconcileGroups {
  std::vector<Group> task_groups;      // ledger item ids
  std::vector<Group> decision_groups;  // positions among the decisions' wording groups
  std::vector<Group> question_groups;  // the same for open questions
  bool operator==(const ReconcileGroups&) const = default;
};

// Nothing when the plan has no usable reconcile record or an entry lacks its
// index, items or answer. A record that predates "candidate_version"
// numbered decisions and questions over the canonical lines of the events
// answers: they are translated to the answers as written (nothing when the
// two readings do not line up). Lines that break the rules count for
// nothing; a batch that no longer reads back gives no groups.
std::optional<ReconcileGroups> read_reconcile_answers(const core::json::Value& plan,
                                                      std::span<const AnsweredRequest> answers);

// Disjoint groups, each ascending, ordered by their first member; members
// linked through a chain of groups share one.
std::vector<Group> merge_overlapping_groups(const std::vector<Group>& groups);

// Folds grouped work items into the one with the smallest id and joins the
// texts of grouped decisions and of grouped questions; decided and open
// lists are rebuilt one entry per request of each wording. Ordinals that
// name no active item or no wording are passed over.
void apply_reconcile_groups(events_contract::LedgerState& state, const ReconcileGroups& groups);

// The record's "source_end" when it is an unsigned integer.
std::optional<std::uint64_t> source_end(const core::json::Value& plan);

}  // namespace zelvan::reconcile_pass
