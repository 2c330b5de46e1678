/*
 * Checks how model answers to reconcile batches become groups and how those groups change a
 * ledger. The reading tests build a small plan in memory, hand it answers addressed by chunk
 * position, and compare the ids or positions that come back. The later tests skip the plan and
 * pass hand-written groups straight to the apply step, so a failure there points at folding and
 * not at parsing. Throughout, an empty optional means the answers cannot be used at all, while an
 * engaged result with empty lists means there was nothing to group.
 */
#include "generation/reconcile_pass/groups.h"

#include <gtest/gtest.h>

#include "generation/reconcile_pass/batch_text.h"
#include "json/parse.h"

namespace zelvan::reconcile_pass {
namespace {

using core::json::Value;

// A plan with one stored batch at chunk 1: subject 1 holds lines 1-3
// (tasks 11, 12 and decision 0), subject 2 lines 4-5 (tasks 14, 15), or
// eight task lines in one subject.
Value plan_with_batch(const std::vector<ReconcileItem>& items, const std::vector<Subject>& subjects,
                      bool versioned = true) {
  // One rendering supplies the segment text, the passage and the stored items, so the three agree
  // and the batch reads back.
  const BatchText batch = render_subjects(items, subjects);
  Value request(core::json::Object{
      {"segments", Value(core::json::Array{Value(core::json::Object{{"id", Value("b")}, {"text", Value(batch.text)}})})},
      {"model_input", Value(core::json::Object{{"passage", Value(batch.text + "\n\nGroup the lines.")}})}});
  // The index is the request's position in "chunks". Position 0 is filled by an empty object
  // below, so answers to the batch must carry chunk 1.
  Value entry(core::json::Object{{"index", Value(1)}, {"items", Value(batch.evidence)}});
  Value record(core::json::Object{{"start", Value(1)}, {"count", Value(1)}, {"source_end", Value(1)},
                                  {"chunks", Value(core::json::Array{entry})}});
  if (versioned) record.set("candidate_version", Value(2));
  return Value(core::json::Object{{"chunks", Value(core::json::Array{Value::object(), request})},
                                  {"reconcile", record}});
}

// The ordinal is also put into the fourth field, so lines of different ordinals render as
// different text while the first three fields stay empty.
ReconcileItem line(std::string kind, std::uint64_t ordinal) {
  return {"", "", "", "line " + std::to_string(ordinal), std::move(kind), ordinal, 0};
}

const std::vector<ReconcileItem> kFive{line("assigned", 11), line("assigned", 12), line("decided", 0),
                                       line("assigned", 14), line("assigned", 15)};

// Line numbers in an answer must come back as task ids in the order written, so "2, 1" gives {12,
// 11}. Missing or doubled colons, commas, carriage returns and outer blanks are tolerated, but the
// word itself must be in capitals. A group needs two usable lines, which is why "GROUP: 3" yields
// nothing.
TEST(ReconcileGroups, GroupLinesAreReadStrictly) {
  const Value five = plan_with_batch(kFive, {{0, 1, 2}, {3, 4}});
  std::vector<ReconcileItem> eight;
  // Ids 101 to 108 lie outside the line numbers 1 to 8, so a line number returned untranslated
  // would show up as a mismatch.
  for (std::uint64_t i = 1; i <= 8; ++i) eight.push_back(line("assigned", 100 + i));
  const Value many = plan_with_batch(eight, {{0, 1, 2, 3, 4, 5, 6, 7}});
  const struct {
    const char* answer;
    const Value* plan;
    std::vector<Group> tasks;
  } cases[] = {
      {"GROUP: 1 2\nGROUP: 4 5\nGROUP: 3\nEND", &five, {{11, 12}, {14, 15}}},
      {"GROUP 2, 1\r\n  GROUP:: 5 4  ", &five, {{12, 11}, {15, 14}}},
      {"group: 1 2\nGroup: 4 5\n1 2", &five, {}},
      {"GROUP: 1 4", &five, {}},                      // lines of two subjects
      {"GROUP: 1 3", &five, {}},                      // a task and a decision
      {"GROUP: 1 2\nGROUP: 2 3", &many, {{101, 102}}},  // 2 is used
      {"GROUP: 2 2 3\nGROUP: 0 2\nGROUP: 2 9\nGROUP: 2 18446744073709551617 3", &many, {{102, 103}}},
      {"GROUP: 1 99999999999999999999 2", &many, {{101, 102}}},
  };
  for (const auto& c : cases) {
    const AnsweredRequest answers[] = {{1, c.answer}};
    const auto groups = read_reconcile_answers(*c.plan, answers);
    // Stops the test before the optional is dereferenced; the answer text tells which case failed.
    ASSERT_TRUE(groups) << c.answer;
    EXPECT_EQ(groups->task_groups, c.tasks) << c.answer;
  }
}

TEST(ReconcileGroups, RecordsAndBatchesThatGiveNoResult) {
  const Value plan = plan_with_batch(kFive, {{0, 1, 2}, {3, 4}});
  // The answer for chunk 0 belongs to no batch and is ignored. Chunk 1 is answered twice and the
  // first answer counts, so {11, 12} is expected and {14, 15} is not.
  const AnsweredRequest answered[] = {{0, "x"}, {1, "GROUP: 1 2"}, {1, "GROUP: 4 5"}};
  auto groups = read_reconcile_answers(plan, answered);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->task_groups, (std::vector<Group>{{11, 12}}));

  // An unanswered batch holds back every group.
  const AnsweredRequest other[] = {{0, "GROUP: 1 2"}};
  EXPECT_FALSE(read_reconcile_answers(plan, other));
  // A batch that no longer reads back gives nothing but blocks nothing.
  Value changed = plan;
  // The stored items are still there, but without its passage the request no longer matches them.
  changed.find("chunks")->as_array()[1].set("model_input", Value::object());
  groups = read_reconcile_answers(changed, answered);
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, ReconcileGroups{});
  // No batches: three empty lists.
  Value none = core::json::parse(R"({"reconcile":{"start":4,"count":0}})").value();
  // An optional equals a plain value only when it holds one, so this also proves that the result
  // is not empty.
  EXPECT_EQ(read_reconcile_answers(none, {}), ReconcileGroups{});
  for (const char* bad : {R"({"chunks":[]})", R"({"reconcile":{"start":4}})", R"({"reconcile":{"start":-1,"count":0}})",
                          R"({"reconcile":{"start":1,"count":1,"chunks":[{"items":[]}]}})",
                          R"({"reconcile":{"start":1,"count":1,"chunks":[{"index":18446744073709551615,"items":[]}]}})"}) {
    // The answer sits at the largest 64-bit index, so the last bad record cannot fail merely
    // because its entry went unanswered.
    const AnsweredRequest any[] = {{18446744073709551615u, "GROUP: 1 2"}};
    EXPECT_FALSE(read_reconcile_answers(core::json::parse(bad).value(), any)) << bad;
  }
  // An entry whose index is past the plan's requests contributes nothing.
  const Value past = core::json::parse(
      R"({"chunks":[],"reconcile":{"start":1,"count":1,"candidate_version":2,"chunks":[{"index":18446744073709551615,"items":[]}]}})")
                         .value();
  // The largest index would wrap to 0 if one were added to it, so this also guards the range
  // check.
  const AnsweredRequest last[] = {{18446744073709551615u, "GROUP: 1 2"}};
  EXPECT_EQ(read_reconcile_answers(past, last), ReconcileGroups{});
  // A record from before "candidate_version" translates its decision and
  // question numbers only: task groups pass as read.
  const auto unversioned = read_reconcile_answers(plan_with_batch(kFive, {{0, 1, 2}, {3, 4}}, false), answered);
  // The batch's answer groups tasks alone, and task ordinals are ledger ids, which need no
  // translation. The unversioned reading must therefore equal the versioned one.
  ASSERT_TRUE(unversioned.has_value());
  EXPECT_TRUE(unversioned->decision_groups.empty());
  EXPECT_EQ(unversioned->task_groups, read_reconcile_answers(plan, answered)->task_groups);
  EXPECT_EQ(source_end(plan), 1u);
  EXPECT_EQ(source_end(none), std::nullopt);
}

TEST(ReconcileGroups, UnversionedDecisionNumbersFollowTheLedger) {
  // Both lines are decisions and the record is unversioned, so reading their group has to go
  // through the ledger rebuilt from the events answers. Chunk 0 is turned into an events request
  // next to make that possible.
  Value plan = plan_with_batch({line("decided", 0), line("decided", 1)}, {{0, 1}}, false);
  plan.find("chunks")->as_array()[0] = core::json::parse(
      R"({"purpose":"events","output_contract":"notes-events-v1","segments":[{"id":"s","text":"logo talk"}]})").value();
  const std::string two = "#1 decided | what: use the blue logo\n#2 decided | what: print posters\nEND";
  const std::string one = "#1 decided | what: use the blue logo\nEND";
  const AnsweredRequest with_two[] = {{0, two}, {1, "GROUP: 1 2\nEND"}};
  const auto groups = read_reconcile_answers(plan, with_two);
  ASSERT_TRUE(groups.has_value());
  // The ledger read from the first answer holds two wordings at positions 0 and 1, so both old
  // numbers translate to themselves.
  EXPECT_EQ(groups->decision_groups, (std::vector<Group>{{0, 1}}));
  // Decision 1 names no wording of the ledger: no result at all.
  const AnsweredRequest with_one[] = {{0, one}, {1, "GROUP: 1 2\nEND"}};
  EXPECT_FALSE(read_reconcile_answers(plan, with_one).has_value());
  // Without a source end the answers cannot be read again.
  plan.find("reconcile")->as_object().erase(plan.find("reconcile")->as_object().begin() + 2);
  // The erase above removes the record's third member, which is "source_end" only as long as
  // plan_with_batch lists it after "start" and "count".
  EXPECT_FALSE(read_reconcile_answers(plan, with_two).has_value());
}

// In the second case {5, 6} and {1, 2} share nothing until {6, 1} links them, so joining must also
// work when the link comes last. The last case shows that empty groups vanish, repeats collapse
// and a group of one survives.
TEST(ReconcileGroups, OverlappingGroupsJoin) {
  const struct {
    std::vector<Group> in;
    std::vector<Group> out;
  } cases[] = {
      {{{1, 2}, {2, 3}}, {{1, 2, 3}}},
      {{{5, 6}, {1, 2}, {6, 1}}, {{1, 2, 5, 6}}},
      {{{4}, {2, 3}}, {{2, 3}, {4}}},
      {{{}, {3, 3}}, {{3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_overlapping_groups(c.in), c.out);
}

}  // namespace
}  // namespace zelvan::reconcile_pass

namespace zelvan::reconcile_pass {
namespace {

using events_contract::ItemState;
using events_contract::LedgerItem;
using events_contract::LedgerState;
using events_contract::RequestText;

// Item 3 is kept for its smaller id although the group names 7 first. The better details come from
// 7: a named owner replaces "?", a date replaces "-", and the longer description wins.
TEST(ReconcileApply, GroupedTasksFoldIntoTheFirst) {
  LedgerState state;
  state.items[3] = LedgerItem{"?", "book hall", "", "-", {"same_work_other_owner"}, 0, 1, ItemState::Active};
  state.items[7] = LedgerItem{"Dan", "book the town hall", "by Friday", "2026-03-01", {"late", "same_work_other_owner"},
                              2, 4, ItemState::Active};
  state.items[9] = LedgerItem{"Mia", "print posters", "", "-", {}, 1, 1, ItemState::Cancelled};
  state.items[11] = LedgerItem{"Ann", "print the posters", "", "-", {}, 1, 2, ItemState::Active};
  // 3-7 folds (also through the chain 7-42); 9 is no longer active, so 11 stays alone.
  apply_reconcile_groups(state, ReconcileGroups{{{7, 3}, {7, 42}, {9, 11}}, {}, {}});
  // Items 3, 9 and 11 remain: only 7 was folded away, and the cancelled 9 stays in the map. Id 42
  // names no item and is passed over.
  ASSERT_EQ(state.items.size(), 3u);
  EXPECT_FALSE(state.items.contains(7));
  const LedgerItem& kept = state.items.at(3);
  EXPECT_EQ(kept.what, "book the town hall");
  EXPECT_EQ(kept.who, "Dan");
  EXPECT_EQ(kept.note, "by Friday");
  EXPECT_EQ(kept.when, "2026-03-01");
  // The kept item's flags come first and the shared flag appears once.
  EXPECT_EQ(kept.flags, (std::vector<std::string>{"same_work_other_owner", "late"}));
  EXPECT_EQ(kept.first_request, 0u);
  // The request span covers both items: 0-1 and 2-4 become 0-4.
  EXPECT_EQ(kept.last_request, 4u);
  EXPECT_EQ(state.items.at(11).what, "print the posters");

  // A named owner, a longer what and a note already held stay.
  LedgerState named;
  named.items[1] = LedgerItem{"Ann", "order the raffle prizes", "soon", "-", {}, 0, 0, ItemState::Active};
  // This note differs from the kept one only in outer blanks, so it must not be added a second
  // time.
  named.items[2] = LedgerItem{"Ben", "order prizes", "  soon ", "-", {}, 1, 1, ItemState::Active};
  apply_reconcile_groups(named, ReconcileGroups{{{1, 2}}, {}, {}});
  EXPECT_EQ(named.items.at(1), (LedgerItem{"Ann", "order the raffle prizes", "soon", "-", {}, 0, 1, ItemState::Active}));
}

TEST(ReconcileApply, DecidedAndOpenListsAreRebuilt) {
  // These five entries hold three wordings: position 0 is the blue logo for requests 0 and 2,
  // which differ only in case, 1 is the posters and 2 is Monday's shipping. The entry " - " counts
  // as no wording and takes no position.
  const std::vector<RequestText> decided = {{0, "Use the blue logo"}, {1, "print posters"}, {2, "use the BLUE logo"},
                                            {3, " - "}, {3, "ship on Monday"}};
  struct Case {
    const char* name;
    std::vector<Group> groups;
    std::vector<RequestText> rebuilt;
  };
  // Group {2, 0} joins its texts in position order, not in the order written, and gives the joined
  // text to requests 0, 2 and 3. In {1, 18446744073709551615} one usable position is left, which
  // is too few to join anything.
  const std::vector<Case> cases = {
      {"no groups: one entry per request of each wording",
       {},
       {{0, "Use the blue logo"}, {2, "Use the blue logo"}, {1, "print posters"}, {3, "ship on Monday"}}},
      {"grouped wordings joined in order for every request of either",
       {{2, 0}},
       {{0, "Use the blue logo; ship on Monday"}, {2, "Use the blue logo; ship on Monday"},
        {3, "Use the blue logo; ship on Monday"}, {1, "print posters"}}},
      {"positions past the wordings are passed over",
       {{1, 18446744073709551615u}, {99, 100}},
       {{0, "Use the blue logo"}, {2, "Use the blue logo"}, {1, "print posters"}, {3, "ship on Monday"}}},
  };
  for (const Case& c : cases) {
    LedgerState state;
    state.decided = decided;
    state.open = decided;
    apply_reconcile_groups(state, ReconcileGroups{{}, c.groups, {}});
    EXPECT_EQ(state.decided, c.rebuilt) << c.name;
    // The decision groups must not touch the questions: the same input gives four entries here in
    // every case.
    EXPECT_EQ(state.open.size(), 4u) << c.name;  // rebuilt without groups
  }
}

}  // namespace
}  // namespace zelvan::reconcile_pass
