/*
 * Checks stage building from the bottom up: the byte budget of one request, the merging of equal
 * summaries, the appending of a stage from ready partials, and last the path from raw answers to
 * that stage. The jobs are JSON texts with two parts, so a first stage starts at chunk position 2.
 * Expected segment ids and digests are recomputed through the library's own helpers, while sizes
 * and token limits are literal numbers that follow from the prompt lengths and the text bytes.
 * Refusals and calls with nothing to do are checked against a copy of the job taken beforehand.
 */
#include "generation/summary_synthesis/summary_stage.h"

#include <gtest/gtest.h>

#include "generation/note_content.h"
#include "generation/summary_synthesis/synthesis_plan.h"
#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::summary_synthesis {
namespace {

using core::json::Value;
using note_record::CitedText;
using core::json::testing::written;

using core::json::testing::parsed;

// `hashes` is JSON text. Left empty, it adds no "source_chunk_hashes" member at all, which is a
// different input from an empty list.
CitedText cited(std::string text, std::vector<std::string> evidence, std::string_view hashes = "") {
  CitedText item{std::move(text), std::move(evidence), {}};
  if (!hashes.empty()) item.other_members.push_back({"source_chunk_hashes", parsed(hashes)});
  return item;
}

CaptureGate gate() { return *CaptureGate::begin(true); }

// The 667 prompt bytes count as 223 tokens, rounded up, and with the fixed 128 make 351. A context
// of 1024 leaves 673, halved to 336 tokens and 1008 bytes. The title sentence brings the prompt to
// 734 bytes, so 373 tokens go and 651 is halved to 325. The END sentence is not part of the count.
TEST(SummaryStageBudget, WhatTheContextLeavesAfterTheInstructions) {
  const struct {
    std::uint64_t context;
    bool title;
    std::uint64_t tokens, bytes;
  } cases[] = {{1024, false, 336, 1008}, {1024, true, 325, 975}, {543, false, 96, 288}, {415, false, 32, 96}};
  for (const auto& c : cases) {
    const auto budget = stage_budget(c.context, c.title);
    ASSERT_TRUE(budget) << c.context;
    EXPECT_EQ(budget->max_output_tokens, c.tokens) << c.context;
    EXPECT_EQ(budget->bytes, c.bytes) << c.context;
  }
  // 413 leaves 62 tokens, so 31 for the answer and 93 bytes, just under the minimum of 96. 0 is
  // less than the instructions take, where an unsigned subtraction without a check would wrap to a
  // huge budget.
  for (const std::uint64_t context : {413ull, 400ull, 0ull}) {
    EXPECT_EQ(stage_budget(context, false).error().variant, EngineError::InvalidConfig) << context;
  }
}

// The three "A" items differ in what they carry: the first has no digests, the last no evidence.
// The merged item must gain the digest list from a later duplicate and not repeat "h1". "a" stays
// apart because texts are compared byte by byte, case included.
TEST(SummaryStageMerge, ByteEqualTextsBecomeOneItem) {
  const auto merged = merge_equal_summaries({cited("A", {"e3", "e1"}), cited("B", {"e2"}, R"(["h2"])"),
                                             cited("A", {"e2", "e1"}, R"(["h1","h1b"])"), cited("a", {}),
                                             cited("A", {}, R"(["h1"])")});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].text, "A");
  EXPECT_EQ(merged[0].evidence, (std::vector<std::string>{"e1", "e2", "e3"}));
  EXPECT_EQ(written(Value(merged[0].other_members)), R"({"source_chunk_hashes":["h1","h1b"]})");
  EXPECT_EQ(merged[1].text, "B");
  EXPECT_EQ(merged[2].text, "a");
}

// A job of two answered parts.
Value two_part_job(std::string_view extra = R"("output_format":"notes-text-v1")") {
  // `extra` follows a comma, so it must hold at least one JSON member and no trailing comma.
  return parsed(R"({"chunks":[{"segments":[{"id":"s1","text":"x"}]},{"segments":[{"id":"s2","text":"y"}]}],)" +
              std::string(extra) + "}");
}
// The texts are 16 and 21 bytes long. The progress tests depend on their sum of 37, so a change of
// wording here changes the "input_bytes" values they need.
std::vector<CitedText> two_partials() {
  return {cited("Budget approved.", {"s1"}, R"(["h1"])"), cited("Ana sends the report.", {"s2"}, R"(["h2"])")};
}

TEST(SummaryStage, FirstStageOfATextJob) {
  Value job = two_part_job();
  ASSERT_EQ(append_summary_stage(job, two_partials(), 1024, gate()).value(), true);
  // The ids are derived from position 2, where the stage begins, not from the positions 0 and 1 of
  // the parts that were summarized.
  const std::string first = *synthesis_segment_id(2, "Budget approved.", std::vector<std::string>{"s1"});
  const std::string second = *synthesis_segment_id(2, "Ana sends the report.", std::vector<std::string>{"s2"});
  EXPECT_EQ(written(*job.find("summary_synthesis")),
            R"({"source_end":2,"start":2,"count":1,"input_bytes":37,"lineage":{")" + first +
                R"(":{"evidence":["s1"],"hashes":["h1"]},")" + second +
                R"(":{"evidence":["s2"],"hashes":["h2"]}},"events":false})");
  const auto& chunks = job.find("chunks")->as_array();
  ASSERT_EQ(chunks.size(), 3u);
  const Value& stage = chunks[2];
  EXPECT_EQ(written(*stage.find("output_contract")), R"("notes-visual-v1")");
  EXPECT_EQ(stage.find("system_prompt")->as_string(), std::string(kCombinePrompt) + " Finish with END on its own line.");
  // The length is pinned because the token arithmetic depends on it: a longer prompt shrinks each
  // request's budget and changes the limits expected in these tests.
  EXPECT_EQ(kCombinePrompt.size(), 667u);
  EXPECT_EQ(kSummaryPattern.size(), 22u);
  // The line break before END is a real line feed, unlike the one inside the title pattern, which
  // is a backslash and an n.
  EXPECT_EQ(stage.find("output_regex")->as_string(), "Summary: [^\\s][^\\r\\n]*\nEND");
  EXPECT_EQ(written(*stage.find("native_eos_records")), "false");
  EXPECT_EQ(written(*stage.find("max_output_tokens")), "336");
  EXPECT_EQ(written(*stage.find("purpose")), R"("summary_synthesis")");
  EXPECT_EQ(written(*stage.find("model_input")), R"({"summaries":["Budget approved.","Ana sends the report."]})");
  EXPECT_EQ(written(*stage.find("segments")), R"([{"id":")" + first + R"(","text":"Budget approved."},{"id":")" +
                                                  second + R"(","text":"Ana sends the report."}])");
}

TEST(SummaryStage, ContractTitleAndNativeEndFollowTheJob) {
  // JSON contract: no pattern, no END.
  Value json_job = two_part_job(R"("output_format":"notes-delta-v8")");
  // The same partials under another output format: only the contract, the prompt and the pattern
  // members change with it.
  ASSERT_TRUE(append_summary_stage(json_job, two_partials(), 1024, gate()));
  const Value& json_stage = json_job.find("chunks")->as_array()[2];
  EXPECT_EQ(written(*json_stage.find("output_contract")), R"("notes-summary-json-v1")");
  EXPECT_EQ(json_stage.find("system_prompt")->as_string(), kJsonPrompt);
  EXPECT_EQ(json_stage.find("output_regex"), nullptr);
  EXPECT_EQ(json_stage.find("native_eos_records"), nullptr);

  // Events: a title is asked for; a request with its own end of sequence
  // drops the END line.
  Value events = parsed(R"({"events_text":true,"chunks":[{"native_eos_records":true},{}]})");
  // One flagged request out of two is enough to make the new stage end natively.
  ASSERT_TRUE(append_summary_stage(events, two_partials(), 1024, gate()));
  const Value& titled = events.find("chunks")->as_array()[2];
  EXPECT_EQ(titled.find("system_prompt")->as_string(), std::string(kCombinePrompt) + std::string(kTitleAddition));
  // A two-character backslash-n escape between the lines, no END line.
  EXPECT_EQ(titled.find("output_regex")->as_string(), "Title: [^\\s][^\\r\\n]*\\nSummary: [^\\s][^\\r\\n]*");
  EXPECT_EQ(kTitlePattern.size(), 44u);
  EXPECT_EQ(written(*titled.find("native_eos_records")), "true");
  EXPECT_EQ(written(*titled.find("max_output_tokens")), "325");
  EXPECT_EQ(written(*events.find("summary_synthesis")->find("events")), "true");
}

TEST(SummaryStage, LaterStageNeedsProgressAndKeepsLineage) {
  // The text stops after the "input_bytes" key, so each case supplies the value and the closing
  // brace of the plan. The plan's stage lies past the two listed requests, which
  // append_summary_stage accepts because it is handed the partials directly.
  const std::string plan = R"("output_format":"notes-text-v1","summary_synthesis":{"source_end":2,"start":2,)"
                           R"("count":1,"lineage":{"old":{"evidence":["s1"],"hashes":[]}},"input_bytes":)";
  // As many bytes in as many requests as the stage before: no progress.
  Value stuck = two_part_job(plan + "37}");
  const Value before = stuck;
  EXPECT_EQ(append_summary_stage(stuck, two_partials(), 1024, gate()).error().variant, EngineError::InvalidModelOutput);
  EXPECT_EQ(stuck, before);
  // Fewer bytes than before: a new stage at the end of the list.
  Value shorter = two_part_job(plan + "38}");
  ASSERT_TRUE(append_summary_stage(shorter, two_partials(), 1024, gate()));
  const Value& moved = *shorter.find("summary_synthesis");
  EXPECT_EQ(written(*moved.find("start")), "2");  // the list had two requests
  // Lineage accumulates: the old entry stays beside the two new ones, which makes the three
  // counted below.
  EXPECT_NE(moved.find("lineage")->find("old"), nullptr);
  EXPECT_EQ(moved.find("lineage")->as_object().size(), 3u);

  // With a plan, having no partials is an error, whereas the same call on a job without a plan
  // returns false. A negative number or a quoted one is no usable size, so progress could not be
  // measured.
  const struct {
    std::string_view plan_tail;
    std::vector<CitedText> partials;
    EngineError::Variant error;
  } refused[] = {
      {"37}", {}, EngineError::InvalidModelOutput},           // a stage that gave nothing
      {"-1}", two_partials(), EngineError::InvalidConfig},     // no valid input size
      {"\"37\"}", two_partials(), EngineError::InvalidConfig},
  };
  for (const auto& c : refused) {
    Value job = two_part_job(plan + std::string(c.plan_tail));
    const Value kept = job;
    EXPECT_EQ(append_summary_stage(job, c.partials, 1024, gate()).error().variant, c.error) << c.plan_tail;
    EXPECT_EQ(job, kept);
  }
}

TEST(SummaryStage, NothingToCombineOrNoRoom) {
  Value job = two_part_job();
  const Value before = job;
  // Merging happens before counting: two equal texts become one item, and a first stage needs two.
  EXPECT_EQ(append_summary_stage(job, {cited("Same.", {"s1"}), cited("Same.", {"s2"})}, 1024, gate()).value(), false);
  EXPECT_EQ(append_summary_stage(job, {}, 1024, gate()).value(), false);
  // 400 tokens leave 49 after the instructions, so 24 for the answer and 72 bytes, below the
  // minimum.
  EXPECT_EQ(append_summary_stage(job, two_partials(), 400, gate()).error().variant, EngineError::InvalidConfig);
  EXPECT_EQ(job, before);
  // A missing chunk list is an error rather than nothing to do, as there are two partials to
  // combine and no list to append to.
  Value no_chunks = parsed(R"({"output_format":"notes-text-v1"})");
  EXPECT_EQ(append_summary_stage(no_chunks, two_partials(), 1024, gate()).error().variant, EngineError::InvalidConfig);
}

TEST(SummaryStage, PacksWithinTheByteBudget) {
  Value job = two_part_job();
  // Together the texts take 300 bytes, 12 more than one request may hold, while each fits alone.
  std::vector<CitedText> partials = {cited(std::string(150, 'a'), {"s1"}), cited(std::string(150, 'b'), {"s2"})};
  // 543 tokens of context leave 288 bytes per request: one text each.
  ASSERT_TRUE(append_summary_stage(job, std::move(partials), 543, gate()));
  EXPECT_EQ(written(*job.find("summary_synthesis")->find("count")), "2");
  const auto& chunks = job.find("chunks")->as_array();
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(written(*chunks[3].find("max_output_tokens")), "96");
}


// Segment ids of the two parts. A trace through the lineage has to end at these, not at ids made
// for a stage.
constexpr std::string_view kA = "6a1f2b3c-4d5e-4f60-8a7b-000000000001";
constexpr std::string_view kB = "6a1f2b3c-4d5e-4f60-8a7b-000000000002";

Value answered_job(std::string_view extra) {
  return parsed(R"({"chunks":[{"segments":[{"id":")" + std::string(kA) + R"(","text":"Budget approved."}]},)"
              R"({"segments":[{"id":")" + std::string(kB) + R"(","text":"Ana sends it."}]}],)" +
              std::string(extra) + "}");
}
// An empty argument gives an empty list, not an item with empty text. The texts are inserted
// without escaping, so they must not contain quotes or backslashes.
std::string notes_answer(std::string_view summary, std::string_view decision = "") {
  return R"({"summary":[)" + (summary.empty() ? std::string() : R"({"text":")" + std::string(summary) + R"("})") +
         R"(],"decisions":[)" + (decision.empty() ? std::string() : R"({"text":")" + std::string(decision) + R"("})") +
         R"(],"actions":[],"questions":[]})";
}

TEST(SummaryStageRequest, PartAnswersStartAStageThatTracesToTheirSources) {
  Value job = answered_job(R"("output_format":"notes-text-v1")");
  // The answers come out of order, and position 7 lies beyond the two parts. Counting it would
  // raise "input_bytes" from 27 (15 and 12) to 46.
  const std::vector<StageAnswer> answers = {{1, notes_answer("Ana sends it")}, {0, notes_answer("Budget approved")},
                                            {7, notes_answer("past the source end")}};
  ASSERT_EQ(build_summary_request(job, answers, 1024, false).value(), true);
  const Value& plan = *job.find("summary_synthesis");
  EXPECT_EQ(written(*plan.find("start")), "2");
  EXPECT_EQ(written(*plan.find("input_bytes")), "27");
  // The digest is taken from the part's request as it stands after the stage was appended, so it
  // also shows that appending left that request alone.
  const std::string digest = notes::json_sha256_hex(job.find("chunks")->as_array()[1]).value();
  const std::string id = *synthesis_segment_id(2, "Ana sends it", std::vector<std::string>{std::string(kB)});
  EXPECT_EQ(written(*plan.find("lineage")->find(id)),
            R"({"evidence":[")" + std::string(kB) + R"("],"hashes":[")" + digest + R"("]})");
  // The stage is one request: the handler reads its answer as the result.
  const Value before = job;
  EXPECT_EQ(build_summary_request(job, answers, 1024, false).value(), false);
  EXPECT_EQ(job, before);
}

TEST(SummaryStageRequest, WhenThereIsNothingToStart) {
  // Decisions alone start no stage here, although combine_answer_summary would turn them into a
  // text.
  const std::vector<StageAnswer> decisions_only = {{0, notes_answer("", "Ship")}, {1, notes_answer("", "Hire")}};
  const std::vector<StageAnswer> equal = {{0, notes_answer("Same")}, {1, notes_answer("Same")}};
  const struct {
    std::string_view extra;
    const std::vector<StageAnswer>* answers;
    bool start;
  } cases[] = {
      {R"("output_format":"notes-text-v1")", &decisions_only, false},
      {R"("output_format":"notes-text-v1")", &equal, false},
      {R"("output_format":"notes-delta-v8")", &equal, false},
      {R"("focused_text":true,"output_format":"notes-text-v1","reconcile":{"source_end":1})", &equal, true},
  };
  for (const auto& c : cases) {
    Value job = answered_job(c.extra);
    const Value before = job;
    EXPECT_EQ(build_summary_request(job, *c.answers, 1024, c.start).value(), false) << c.extra;
    EXPECT_EQ(job, before);
  }
  // In the first case the stage would end at 3 with two requests listed. In the second the stage
  // fits but the source end does not. In the third the range is valid but empty, so no answer
  // belongs to it and the stage has produced nothing.
  const struct {
    std::string_view extra;
    EngineError::Variant error;
  } refused[] = {
      {R"("summary_synthesis":{"start":1,"count":2,"input_bytes":9})", EngineError::InvalidConfig},
      {R"("summary_synthesis":{"source_end":3,"start":0,"count":2,"input_bytes":9})", EngineError::InvalidConfig},
      {R"("summary_synthesis":{"start":0,"count":0,"input_bytes":9})", EngineError::InvalidModelOutput},
  };
  for (const auto& c : refused) {
    Value job = answered_job(c.extra);
    const Value before = job;
    const auto built = build_summary_request(job, equal, 1024, true);
    ASSERT_FALSE(built) << c.extra;
    EXPECT_EQ(built.error().variant, c.error) << c.extra;
    EXPECT_EQ(job, before);
  }
}

}  // namespace
}  // namespace zelvan::summary_synthesis
