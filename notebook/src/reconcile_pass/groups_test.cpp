/*
 * Builds small plans in memory, hands them with model answers to read_reconcile_answers, and
 * compares the groups that come back. plan_with_batch renders the ledger lines with
 * render_subjects, so the reader meets text and evidence made by the same code that writes
 * batches. The numbers in an answer are line numbers of the batch, while the expected groups hold
 * ordinals. One test covers how lines of an answer are read, one covers records and batches that
 * give no result, and the last covers the joining of overlapping groups.
 */
#include "reconcile_pass/groups.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "reconcile_pass/batch_text.h"

namespace zelvan::reconcile_pass {
namespace {

using core::json::Value;

// A plan with one stored batch at chunk 1: subject 1 holds lines 1-3
// (tasks 11, 12 and decision 0), subject 2 lines 4-5 (tasks 14, 15), or
// eight task lines in one subject.
Value plan_with_batch(const std::vector<ReconcileItem>& items, const std::vector<Subject>& subjects,
                      bool versioned = true) {
  // Text and evidence come from one rendering: the text is stored as the segment and opens the
  // passage, the evidence becomes the entry's items. Changing one without the others would give a
  // batch that no longer reads back.
  const BatchText batch = render_subjects(items, subjects);
  Value request(core::json::Object{
      {"segments", Value(core::json::Array{Value(core::json::Object{{"id", Value("b")}, {"text", Value(batch.text)}})})},
      {"model_input", Value(core::json::Object{{"passage", Value(batch.text + "\n\nGroup the lines.")}})}});
  Value entry(core::json::Object{{"index", Value(1)}, {"items", Value(batch.evidence)}});
  Value record(core::json::Object{{"start", Value(1)}, {"count", Value(1)}, {"source_end", Value(1)},
                                  {"chunks", Value(core::json::Array{entry})}});
  // Without this member the record counts as an old one and the reader returns nothing, which the
  // end of the next test relies on.
  if (versioned) record.set("candidate_version", Value(2));
  // The empty object fills position 0, so the batch stands at position 1, as the entry's "index"
  // and the answers' chunk number say.
  return Value(core::json::Object{{"chunks", Value(core::json::Array{Value::object(), request})},
                                  {"reconcile", record}});
}

// The ordinal is repeated in the text, so lines with different ordinals also differ in wording.
ReconcileItem line(std::string kind, std::uint64_t ordinal) {
  return {"", "", "", "line " + std::to_string(ordinal), std::move(kind), ordinal, 0};
}

const std::vector<ReconcileItem> kFive{line("assigned", 11), line("assigned", 12), line("decided", 0),
                                       line("assigned", 14), line("assigned", 15)};

TEST(ReconcileGroups, GroupLinesAreReadStrictly) {
  const Value five = plan_with_batch(kFive, {{0, 1, 2}, {3, 4}});
  std::vector<ReconcileItem> eight;
  for (std::uint64_t i = 1; i <= 8; ++i) eight.push_back(line("assigned", 100 + i));
  // Line n of this batch is task 100 + n, so "GROUP: 1 2" stands for {101, 102}.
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
  // In the second row a missing or doubled colon, commas and indentation are accepted, and "2, 1"
  // gives {12, 11} in the answer's order; lowercase "group" is not accepted. In the seventh row "2
  // 2 3" drops the repeated 2 and gives {102, 103}. In the last row a number too large for 64 bits
  // is passed over, and 1 and 2 still form a group.
  for (const auto& c : cases) {
    const AnsweredRequest answers[] = {{1, c.answer}};
    const auto groups = read_reconcile_answers(*c.plan, answers);
    ASSERT_TRUE(groups) << c.answer;
    EXPECT_EQ(groups->task_groups, c.tasks) << c.answer;
  }
}

TEST(ReconcileGroups, RecordsAndBatchesThatGiveNoResult) {
  const Value plan = plan_with_batch(kFive, {{0, 1, 2}, {3, 4}});
  // The answer for chunk 0 matches no batch and is ignored. Chunk 1 is answered twice and the
  // first answer counts, so {14, 15} does not appear.
  const AnsweredRequest answered[] = {{0, "x"}, {1, "GROUP: 1 2"}, {1, "GROUP: 4 5"}};
  auto groups = read_reconcile_answers(plan, answered);
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->task_groups, (std::vector<Group>{{11, 12}}));

  // An unanswered batch holds back every group.
  const AnsweredRequest other[] = {{0, "GROUP: 1 2"}};
  EXPECT_FALSE(read_reconcile_answers(plan, other));
  // A batch that no longer reads back gives nothing but blocks nothing.
  Value changed = plan;
  // The segment and the stored items stay in place; the passage alone is gone. That is enough to
  // empty the result, which still holds a value, unlike the unanswered case above.
  changed.find("chunks")->as_array()[1].set("model_input", Value::object());
  groups = read_reconcile_answers(changed, answered);
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, ReconcileGroups{});
  // No batches: three empty lists.
  Value none = core::json::parse(R"({"reconcile":{"start":4,"count":0}})").value();
  // With a count of 0 the missing "candidate_version" does not matter, as there are no numbers to
  // translate.
  EXPECT_EQ(read_reconcile_answers(none, {}), ReconcileGroups{});
  // In turn: no reconcile record, no count, a negative start, an entry without its index, and a
  // record with neither requests nor "candidate_version".
  for (const char* bad : {R"({"chunks":[]})", R"({"reconcile":{"start":4}})", R"({"reconcile":{"start":-1,"count":0}})",
                          R"({"reconcile":{"start":1,"count":1,"chunks":[{"items":[]}]}})",
                          R"({"reconcile":{"start":1,"count":1,"chunks":[{"index":18446744073709551615,"items":[]}]}})"}) {
    // The answer carries the largest index, so the last plan is not refused for want of an answer.
    const AnsweredRequest any[] = {{18446744073709551615u, "GROUP: 1 2"}};
    EXPECT_FALSE(read_reconcile_answers(core::json::parse(bad).value(), any)) << bad;
  }
  // An entry whose index is past the plan's requests contributes nothing.
  const Value past = core::json::parse(
      R"({"chunks":[],"reconcile":{"start":1,"count":1,"candidate_version":2,"chunks":[{"index":18446744073709551615,"items":[]}]}})")
                         .value();
  // The index is 2^64 - 1, where adding one would wrap to 0, so a bounds check has to compare the
  // index itself.
  const AnsweredRequest last[] = {{18446744073709551615u, "GROUP: 1 2"}};
  EXPECT_EQ(read_reconcile_answers(past, last), ReconcileGroups{});
  // A record from before "candidate_version" needs the ledger to translate it.
  EXPECT_FALSE(read_reconcile_answers(plan_with_batch(kFive, {{0, 1, 2}, {3, 4}}, false), answered));
  EXPECT_EQ(source_end(plan), 1u);
  EXPECT_EQ(source_end(none), std::nullopt);
}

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
  // In the second row {6, 1} links {5, 6} to {1, 2}, though those two share no member. In the last
  // row the empty group vanishes and {3, 3} shrinks to {3}.
  for (const auto& c : cases) EXPECT_EQ(merge_overlapping_groups(c.in), c.out);
}

}  // namespace
}  // namespace zelvan::reconcile_pass
