/*
 * Checks the request rewriting end to end: exact prompts and patterns, the switch to text records
 * followed by the passages form, retargeted copies, and patterns limited to source dates. Requests
 * are parsed from JSON literals, changed, and inspected member by member. The long middle test
 * depends on its order, since every stage works on the request left by the one before.
 */
#include "generation/note_text/text_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "generation/note_text/text_records.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "json/write.h"

namespace zelvan::note_text {
namespace {

using core::json::Value;

using core::json::testing::parsed;

// Spelled out in full instead of being assembled from the builder's pieces, so a change in the
// builder shows up as a difference. In the raw string, \n is two characters, as in the generated
// pattern.
constexpr std::string_view kTextPattern =
    R"((?:T: [^\s][^\r\n]*\n)?(?:(?:[SDQ]: [^\s][^\r\n]*|A: [^\s][^\r\n]*(?:\n[SDQ]: [^\s][^\r\n]*)*(?:\nO: [^\s][^\r\n]*(?:\n[SDQ]: [^\s][^\r\n]*)*(?:\nB: (?:[0-9]{4}-[0-9]{2}-[0-9]{2})(?:\n[SDQ]: [^\s][^\r\n]*)*)?|\nB: (?:[0-9]{4}-[0-9]{2}-[0-9]{2})(?:\n[SDQ]: [^\s][^\r\n]*)*(?:\nO: [^\s][^\r\n]*(?:\n[SDQ]: [^\s][^\r\n]*)*)?)?)(?:\n(?:[SDQ]: [^\s][^\r\n]*|A: [^\s][^\r\n]*(?:\n[SDQ]: [^\s][^\r\n]*)*(?:\nO: [^\s][^\r\n]*(?:\n[SDQ]: [^\s][^\r\n]*)*(?:\nB: (?:[0-9]{4}-[0-9]{2}-[0-9]{2})(?:\n[SDQ]: [^\s][^\r\n]*)*)?|\nB: (?:[0-9]{4}-[0-9]{2}-[0-9]{2})(?:\n[SDQ]: [^\s][^\r\n]*)*(?:\nO: [^\s][^\r\n]*(?:\n[SDQ]: [^\s][^\r\n]*)*)?)?))*|NONE)\nEND)";

TEST(TextRequests, PromptsAndPatternsAreExact) {
  // The byte counts catch accidental edits to the wording; a deliberate change to a prompt has to
  // update its number here, and for the notes prompt the passages count as well.
  EXPECT_EQ(kNotesPrompt.size(), 1697u);
  EXPECT_EQ(passages_prompt().size(), 1664u);
  EXPECT_EQ(kImagePrompt.size(), 1031u);
  EXPECT_EQ(kVisualPrompt.size(), 700u);
  EXPECT_EQ(kImagePattern.size(), 218u);
  EXPECT_EQ(kTextPattern.size(), 640u);
  EXPECT_EQ(records_regex(true, kDatePattern) + "\\nEND", kTextPattern);
  // With no title and no dates, both the T prefix and the B branches disappear, leaving O as the
  // one field that can follow a task.
  EXPECT_EQ(records_regex(false, std::nullopt),
            R"((?:(?:[SDQ]: [^\s][^\r\n]*|A: [^\s][^\r\n]*(?:\n[SDQ]: [^\s][^\r\n]*)*(?:\nO: [^\s][^\r\n]*(?:\n[SDQ]: [^\s][^\r\n]*)*)?)(?:\n(?:[SDQ]: [^\s][^\r\n]*|A: [^\s][^\r\n]*(?:\n[SDQ]: [^\s][^\r\n]*)*(?:\nO: [^\s][^\r\n]*(?:\n[SDQ]: [^\s][^\r\n]*)*)?))*|NONE))");
}

TEST(TextRequests, TextThenPassagesRequest) {
  // The first chunk brings its own prompt and a title flag, the second an image, so both chunk
  // branches are exercised in one request.
  Value request = parsed(R"({"output_contract":"notes-delta-v8","output_schema":{},"chunks":[
      {"system_prompt":"own","model_input":{"title_needed":true},"segments":[{"id":"a","text":"Ship it. Then rest."}]},
      {"images":[{"source_id":"i"}],"segments":[]}]})");
  apply_text_contract(request);
  EXPECT_EQ(request.find("output_schema"), nullptr);
  EXPECT_EQ(request.find("output_regex")->as_string(), kTextPattern);
  EXPECT_EQ(request.find("local_system_prompt")->as_string(), kNotesPrompt);
  const auto& chunks = request.find("chunks")->as_array();
  // A text chunk's own prompt survives the switch, whereas the image chunk's is replaced.
  EXPECT_EQ(chunks[0].find("system_prompt")->as_string(), "own");
  EXPECT_EQ(chunks[1].find("system_prompt")->as_string(), kImagePrompt);
  EXPECT_EQ(chunks[1].find("output_regex")->as_string(), kImagePattern);

  ASSERT_TRUE(build_passages_request(request));
  EXPECT_EQ(request.find("system_prompt")->as_string().find("Finish with END"), std::string::npos);
  EXPECT_TRUE(request.find("output_regex")->as_string().ends_with("|NONE)\\n?"));
  EXPECT_EQ(request.find("output_contract")->as_string(), "notes-text-v1");
  for (const Value& chunk : chunks) EXPECT_EQ(*chunk.find("native_eos_records"), Value(true));
  EXPECT_EQ(chunks[1].find("output_contract")->as_string(), "notes-visual-v2");
  EXPECT_TRUE(chunks[1].find("output_regex")->is_null());
  EXPECT_EQ(chunks[0].find("output_contract")->as_string(), "notes-text-v1");
  EXPECT_EQ(chunks[0].find("input_contract")->as_string(), "notes-text-passages-v6");
  // The two sentences of the single segment become two excerpts, which shows that the chunk's
  // input really was prepared and not merely relabelled.
  EXPECT_EQ(chunks[0].find("model_input")->find("excerpts")->as_array().size(), 2u);

  // Retargeting: nothing for the same contract without focused text; a copy otherwise.
  EXPECT_FALSE(retarget_passages_request(request, "notes-text-passages-v6", true));
  auto v4 = retarget_passages_request(request, "notes-text-passages-v4", false);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->find("input_contract")->as_string(), "notes-text-passages-v4");
  EXPECT_EQ(v4->find("chunks")->as_array()[0].find("input_contract")->as_string(), "notes-text-passages-v4");
  // The copy now names v4, and retargeting starts only from a v6 request, so it cannot be turned
  // back.
  EXPECT_FALSE(retarget_passages_request(*v4, "notes-text-passages-v6", false));

  // The request has no focused_text, so the flag changes nothing in the copies. Four positions
  // exist: two yield the v4 copy, and the third call passes over both v6 positions before it ends.
  RetargetCandidates walk(request, {"notes-text-passages-v4", "notes-text-passages-v6"});
  auto first = walk.next(true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->input_contract, "notes-text-passages-v4");
  EXPECT_FALSE(first->task_requirements);
  EXPECT_TRUE(walk.next(true));   // v4 with the flag: the same copy, handed out again
  EXPECT_FALSE(walk.next(true));  // v6 gives nothing either way
}

TEST(TextRequests, DueDatePatternHoldsOnlyTheSourcesDates) {
  // The second segment holds three near misses, each failing for its own reason: a month 13, a
  // digit in front of the year and a digit after the day.
  Value request = parsed(R"({"output_contract":"notes-text-v1","model_input":{"title_needed":false},"segments":[
      {"text":"Due 2025-03-14 and 2024-12-01, again 2025-03-14."},
      {"text":"Not 2025-13-01, not 12025-01-01, not 2025-01-019."}]})");
  fill_output_regex(request);
  const std::string& pattern = request.find("output_regex")->as_string();
  // Searching for the whole group, closing bracket included, proves that the repeated date appears
  // once, the order is ascending and no near miss slipped in.
  EXPECT_NE(pattern.find("\\nB: (?:2024-12-01|2025-03-14)"), std::string::npos) << pattern;
  EXPECT_FALSE(pattern.starts_with("(?:T: "));
  EXPECT_TRUE(pattern.ends_with("\\n?"));

  Value no_dates = parsed(R"({"output_contract":"notes-text-v1","model_input":{"title_needed":true},"segments":[{"text":"x"}]})");
  fill_output_regex(no_dates);
  EXPECT_EQ(no_dates.find("output_regex")->as_string(), open_records_regex(true, std::nullopt));

  // Three requests that must stay untouched: one whose pattern is present but null, one with
  // images, and one whose segment text is not a string.
  for (std::string_view left : {R"({"output_contract":"notes-text-v1","output_regex":null,"model_input":{"title_needed":true},"segments":[]})",
                                R"({"output_contract":"notes-text-v1","images":[1],"model_input":{"title_needed":true},"segments":[]})",
                                R"({"output_contract":"notes-text-v1","model_input":{"title_needed":true},"segments":[{"text":1}]})"}) {
    Value unchanged = parsed(left);
    fill_output_regex(unchanged);
    EXPECT_EQ(unchanged, parsed(left));
  }
}

}  // namespace
}  // namespace zelvan::note_text
