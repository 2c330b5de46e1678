// The groups a model finds in reconcile batches: "GROUP: 1 3" lines read
// against the batch they answer, as ordinals of the ledger items, decisions
// and questions the lines stand for, and groups joined where they overlap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace zelvan::reconcile_pass {

using Group = std::vector<std::uint64_t>;

struct ReconcileGroups {
  std::vector<Group> task_groups;      // ledger item ids
  std::vector<Group> decision_groups;  // positions among the decisions' wording groups
  std::vector<Group> question_groups;  // the same for open questions
  bool operator==(const ReconcileGroups&) const = default;
};

// One answer of a plan's request, by the request's position in "chunks".
struct AnsweredRequest {
  std::uint64_t chunk = 0;
  std::string_view text;
};

// Nothing when the plan has no usable reconcile record, an entry lacks its
// index, items or answer, or the record predates "candidate_version" (its
// decision and question numbers must first be translated against the
// events ledger). Lines that break the rules count for nothing; a batch
// that no longer reads back gives no groups.
std::optional<ReconcileGroups> read_reconcile_answers(const core::json::Value& plan,
                                                      std::span<const AnsweredRequest> answers);

// Disjoint groups, each ascending, ordered by their first member; members
// linked through a chain of groups share one.
std::vector<Group> merge_overlapping_groups(const std::vector<Group>& groups);

// The record's "source_end" when it is an unsigned integer.
std::optional<std::uint64_t> source_end(const core::json::Value& plan);

}  // namespace zelvan::reconcile_pass
