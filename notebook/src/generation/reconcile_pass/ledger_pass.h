// The ledger reconcile pass of a job that gathers events part by part: the
// items of its events ledger that look alike are grouped into subjects and
// sent to the model in reconcile batches appended to the plan, which the
// model answers with the line numbers of duplicate items.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "events_contract/ledger_state.h"
#include "generation/reconcile_pass/batch_text.h"
#include "json/value.h"

namespace zelvan::reconcile_pass {

// One answer of a plan's request, by the request's position in "chunks".
struct AnsweredRequest {
  std::uint64_t chunk = 0;
  std::string_view text;
};

// The batches' system prompt; "{parts}" stands for the number of parts read.
extern const std::string_view kReconcilePrompt;

// The answers, in input order, whose chunk lies below `limit` and inside
// `chunks` and is an events request.
std::vector<AnsweredRequest> collect_events_answers(std::span<const AnsweredRequest> answers, std::uint64_t limit,
                                                    const core::json::Array& chunks);
// The same for every other chunk but reconcile batches.
std::vector<AnsweredRequest> collect_other_answers(std::span<const AnsweredRequest> answers, std::uint64_t limit,
                                                   const core::json::Array& chunks);
// The answers sorted by chunk, the first of each chunk kept.
std::vector<AnsweredRequest> first_per_chunk(std::vector<AnsweredRequest> answers);

// The active items with a description, in id order, as lines of the pass.
std::vector<ReconcileItem> assigned_items(const std::map<std::uint64_t, events_contract::LedgerItem>& items);
// The content words of every item's description.
std::vector<std::set<std::string>> item_word_sets(const std::vector<ReconcileItem>& items);
// The texts in both sets, ascending.
std::vector<std::string> ordered_intersection(const std::set<std::string>& a, const std::set<std::string>& b);

// Subjects of items of one kind whose words overlap enough, built greedily
// in item order; lone items form none.
std::vector<Subject> alike_subjects(const std::vector<ReconcileItem>& items);

// Appends the reconcile batches of an events plan and records them under
// "reconcile"; true when batches were appended. A plan that has the record
// already or gathers no events is left alone; one whose ledger holds nothing
// alike gets a record of no batches (false). invalid_config when "chunks" is
// no list; the plan is unchanged on every failure.
EngineResult<bool> build_ledger_reconcile_request(core::json::Value& plan, std::span<const AnsweredRequest> answers,
                                                  std::uint64_t context_tokens);

}  // namespace zelvan::reconcile_pass
