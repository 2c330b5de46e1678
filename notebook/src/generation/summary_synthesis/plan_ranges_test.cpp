/*
 * Feeds JSON plans and requests, written as text, to the range and template functions and compares
 * their results. Most cases vary one member of an otherwise mergeable or valid input, so a failing
 * case points at the rule it breaks. The tests do not depend on each other and share just the
 * parsing and plan-building helpers.
 */
#include "generation/summary_synthesis/plan_ranges.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace zelvan::generation_jobs {
namespace {

using core::json::Value;

// A parse failure is recorded as a test failure and the test goes on with a default Value, so the
// printed text shows which literal was wrong.
Value parse(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

constexpr const char* kText = R"({"purpose":"notes","segments":[{"id":"a","text":"x"}],"max_output_tokens":7})";

// The stages text is pasted right behind the chunk list and so must bring its own leading comma.
std::string plan_of(const std::string& parts, const std::string& stages = "") {
  return R"({"chunks":[)" + parts + "]" + stages + "}";
}

TEST(PlanRanges, SourceEndTakesTheFirstStageThatSetsIt) {
  // The parts are plain numbers here, since the source end depends on the length of the list and
  // not on what it holds.
  EXPECT_EQ(*summary_synthesis::plan_source_end(parse(plan_of("1,2,3"))), 3u);
  EXPECT_EQ(*summary_synthesis::plan_source_end(parse(plan_of("1,2,3", R"(,"task_requirements":{"source_end":2})"))), 2u);
  // The summary stage's 3 wins over the task requirement's 2, and reconcile then lowers it to 1.
  EXPECT_EQ(*summary_synthesis::plan_source_end(parse(plan_of(
                "1,2,3", R"(,"summary_synthesis":{"source_end":3},"task_requirements":{"source_end":2},)"
                         R"("reconcile":{"source_end":1})"))),
            1u);
  // A negative end counts as absent, which leaves the list length of 2.
  EXPECT_EQ(*summary_synthesis::plan_source_end(parse(plan_of("1,2", R"(,"task_requirements":{"source_end":-1})"))), 2u);
  EXPECT_FALSE(summary_synthesis::plan_source_end(parse(R"({"chunks":{}})")));
}

TEST(PlanRanges, PartsMergeOnlyWhenTheyAskTheSameOfTextInsideOneStage) {
  const std::string text = kText;
  struct Case {
    std::string plan;
    bool mergeable;
  };
  // The last three plans hold two equal parts, so the stage boundary at 1, in the middle of the
  // range, is what forbids the merge.
  const Case cases[] = {
      {plan_of(text + "," + text), true},
      // inputs differ, the question does not
      {plan_of(text + R"(,{"purpose":"notes","segments":[{"id":"b","text":"y"}],"model_input":{"p":1}})"), true},
      {plan_of(text + R"(,{"purpose":"other","segments":[{"id":"b","text":"y"}]})"), false},
      {plan_of(text + R"(,{"purpose":"notes","segments":[]})"), false},
      {plan_of(text + R"(,{"purpose":"notes","segments":[{"id":"b","text":"y"}],"images":[{}]})"), false},
      {plan_of(text + R"(,{"purpose":"notes","segments":[{"id":"b","text":"y"}],"question_check":true})"), false},
      {plan_of(text + "," + text, R"(,"task_requirements":{"source_end":1})"), false},
      {plan_of(text + "," + text, R"(,"reduce_start":1,"reduce_count":1)"), false},
      {plan_of(text + "," + text, R"(,"reconcile":{"start":1,"count":1})"), false},
  };
  for (const Case& c : cases) {
    auto result = can_merge_range(parse(c.plan), 0, 2);
    ASSERT_TRUE(result) << c.plan;
    EXPECT_EQ(*result, c.mergeable) << c.plan;
  }
  // The lone part has an empty segment list, which would rule it out in a longer run.
  EXPECT_TRUE(*can_merge_range(parse(plan_of(R"({"segments":[]})")), 0, 1));
  // One range passes the end of the list, one is empty and one runs backwards; these are errors
  // rather than a plain false.
  for (auto [start, end] : {std::pair(0, 3), std::pair(1, 1), std::pair(2, 1)}) {
    EXPECT_FALSE(can_merge_range(parse(plan_of(text + "," + text)), start, end)) << start << "-" << end;
  }
  // The second part lacks "segments" altogether, unlike the empty list above that gives false.
  EXPECT_FALSE(can_merge_range(parse(plan_of(text + R"(,{"purpose":"notes"})")), 0, 2));
}

TEST(PlanRanges, FocusedRequestsDropTheirQuestionFromTheTemplate) {
  auto focused = request_template(parse(R"({"purpose":"focused_notes","question":"q","segments":[],"b":1,"a":2})"));
  ASSERT_TRUE(focused);
  // Both the dropped question and the sorted order of "a" and "b" are checked by this one
  // comparison.
  EXPECT_EQ(*focused, parse(R"({"a":2,"b":1,"purpose":"focused_notes"})"));
  EXPECT_EQ(*request_template(parse(R"({"purpose":"notes","question":"q"})")),
            parse(R"({"purpose":"notes","question":"q"})"));
  EXPECT_FALSE(request_template(parse("[]")));
  // Events requests planned under another prompt wording still agree.
  EXPECT_EQ(*request_template(parse(R"({"purpose":"events","question":"q","system_prompt":"old","ledger_placeholder":1})")),
            parse(R"({"purpose":"events"})"));
}

TEST(PlanRanges, SummaryRequestFitsWhenOutputPromptAndMarginDo) {
  const std::string prompt(300, 'p');
  const std::string passage(601, 'x');
  const Value request = parse(R"({"purpose":"summary_synthesis","events_state_id":"e","max_output_tokens":512,)"
                              R"("system_prompt":")" + prompt + R"(","model_input":{"passage":")" + passage + R"("}})");
  // 300 + 601 bytes are 901, or 301 tokens rounded up; with 128 margin and 512 output that makes
  // exactly 941, so 940 is one too few.
  EXPECT_TRUE(summary_synthesis::request_fits_context(request, 941));
  EXPECT_FALSE(summary_synthesis::request_fits_context(request, 940));
  // The output budget of 512 alone exceeds 100, which is the case where subtracting it would wrap.
  EXPECT_FALSE(summary_synthesis::request_fits_context(request, 100));
  EXPECT_FALSE(summary_synthesis::request_fits_context(parse(R"({"purpose":"summary_synthesis"})"), 1 << 20));
  // The budget of -1 counts as 0 and there is no text, so the margin of 128 fills the context
  // exactly.
  EXPECT_TRUE(summary_synthesis::request_fits_context(
      parse(R"({"purpose":"summary_synthesis","events_state_id":"e","max_output_tokens":-1})"), 128));
}

TEST(PlanRanges, SynthesisRangeNeedsUnsignedStartAndCount) {
  const std::pair<std::uint64_t, std::uint64_t> range(3, 4);
  EXPECT_EQ(summary_synthesis::synthesis_range(parse(R"({"summary_synthesis":{"start":3,"count":1}})")), range);
  // 1.0 equals 1 in value but is not written as an integer, so the stage has no range.
  EXPECT_FALSE(summary_synthesis::synthesis_range(parse(R"({"summary_synthesis":{"start":3,"count":1.0}})")));
  EXPECT_FALSE(summary_synthesis::synthesis_range(parse(R"({"summary_synthesis":{"start":3}})")));
}

}  // namespace
}  // namespace zelvan::generation_jobs
