/*
 * Checks what the answer functions accept, rewrite and refuse, with JSON text going in and coming
 * out. The first test asks only whether an answer is whole; the later ones send an answer and a
 * request, often built by delta_request, through output_to_items. Where whole strings are
 * compared, member order counts as well as content.
 */
#include "generation/note_delta/answers.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::note_delta {
namespace {

using core::json::Value;

using core::json::testing::parsed;

// Three text excerpts: "Ship it.", "Ana writes the plan.", "Why wait?".
Value delta_request(std::string_view contract, std::string_view model_input = "{}") {
  // Positions run on across segments: the first segment gives 0 and 1, the second gives 2, so 3 is
  // already out of range.
  Value request = parsed(R"({"segments":[{"id":"s1","text":"Ship it. Ana writes the plan."},{"id":"s2","text":"Why wait?"}]})");
  request.set("output_contract", contract);
  request.set("model_input", parsed(model_input));
  return request;
}

TEST(AnswerCompleteness, RulesByPurposeAndContract) {
  // The line-based contracts need a closing END. The summary contract wants a summary that is not
  // blank and refuses the extra title. For v8 an opened fence must be closed, and a list or a
  // second object after the first makes the answer incomplete, while v7 lets a broken list pass.
  const struct {
    std::string_view request;
    std::string_view answer;
    bool incomplete;
  } cases[] = {
      {R"({"purpose":"reconcile","output_contract":"notes-delta-v8"})", " \n ", true},
      {R"({"purpose":"reconcile"})", "anything", false},
      {R"({"output_contract":"notes-task-requirements-v1"})", "Q: who?\nEND\n", false},
      {R"({"output_contract":"notes-task-requirements-v1"})", "Q: who?", true},
      {R"({"output_contract":"notes-summary-json-v1"})", R"( {"summary":"Done."} )", false},
      {R"({"output_contract":"notes-summary-json-v1"})", R"({"summary":"Done.","title":"x"})", true},
      {R"({"output_contract":"notes-summary-json-v1"})", R"({"summary":"  "})", true},
      {R"({"output_contract":"notes-text-v1"})", "S: Done.\nEND", false},
      {R"({"output_contract":"notes-text-v1"})", "S: Done.", true},
      {R"({"output_contract":"notes-delta-v8"})", "```json\n{\"summary\":[]}\n```", false},
      {R"({"output_contract":"notes-delta-v8"})", "```\n{\"summary\":[]}```", false},
      {R"({"output_contract":"notes-delta-v8"})", "```json\n{\"summary\":[]}", true},
      {R"({"output_contract":"notes-delta-v8"})", "[1]", true},
      {R"({"output_contract":"notes-delta-v8"})", R"({"summary":[]} {})", true},
      {R"({"output_contract":"notes-delta-v7"})", "[unfinished", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_output_incomplete(c.answer, parsed(c.request)), c.incomplete) << c.request << " " << c.answer;
  }
}

TEST(DeltaItems, PositionsAndReferencesBecomeExcerptTexts) {
  // A bare 0 becomes excerpt 0, but an item with both index and text keeps its own trimmed text,
  // so position 1 gives "Ana plans." there. In the action list the 1 is the task and is looked up
  // like any bare position.
  auto items = output_to_items(
      R"({"title":"T","summary":"All good.","decisions":[0,{"index":1,"text":"  Ana plans. "},{"text":"kept"}],
          "questions":[2],"actions":[[1,null,"2025-03-14"],{"task":0,"owner":"Bo"}]})",
      delta_request("notes-delta-v6"));
  ASSERT_TRUE(items) << items.error().detail;
  EXPECT_EQ(*items,
            R"({"title":"T","summary":["All good."],"decisions":["Ship it.","Ana plans.",{"text":"kept"}],"questions":["Why wait?"],)"
            R"("actions":[{"task":"Ana writes the plan.","owner":null,"due_date":"2025-03-14"},{"task":"Ship it.","owner":"Bo"}]})");

  // A title the request does not need is dropped; without the flag it stays.
  auto untitled = output_to_items(R"({"title":"T","summary":[]})",
                                  delta_request("notes-delta-v8", R"({"title_needed":false})"));
  ASSERT_TRUE(untitled);
  EXPECT_EQ(*untitled, R"({"summary":[]})");
  // Lists the answer left out are not added: the title comes back alone.
  EXPECT_EQ(output_to_items(R"({"title":"T"})", delta_request("notes-delta-v8")).value(), R"({"title":"T"})");
}

TEST(DeltaItems, OutlineItemsNameItemsById) {
  // The letter picks the list and the number is a position from zero, so a1 is "Write plan". The
  // blank decision still takes d0, which makes d1 "Ship it", and naming d1 twice gives one child.
  auto items = output_to_items(
      R"({"decisions":["  ","Ship it"],"actions":[{"task":"a"},{"task":"Write plan"}],
          "outline":[{"text":"Plan","items":["d1","a1","d1"]},{"text":"Other"}]})",
      delta_request("notes-delta-v8"));
  ASSERT_TRUE(items) << items.error().detail;
  EXPECT_NE(items->find(R"("outline":[{"text":"Plan","children":[{"text":"Ship it"},{"text":"Write plan"}]},{"text":"Other"}])"),
            std::string::npos)
      << *items;
}

TEST(DeltaItems, UnchangedAnswers) {
  const struct {
    std::string_view contract, answer;
  } cases[] = {
      {"notes-delta-v8", "```json\n{\"summary\":[0]}\n```"},  // fences are not removed here
      {"notes-delta-v8", "not json"},
      {"notes-delta-v8", "[1,2]"},
      {"notes-content-v1", R"({"summary":[9]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_to_items(c.answer, delta_request(c.contract)).value(), c.answer);
  // For these two kinds of request the result is an empty object, not the answer's text.
  EXPECT_EQ(output_to_items("x", parsed(R"({"purpose":"reconcile"})")).value(), "{}");
  EXPECT_EQ(output_to_items("Q: a\nEND", parsed(R"({"output_contract":"notes-task-requirements-v1"})")).value(), "{}");
}

TEST(DeltaItems, TextAnswersAreReadAsRecordsFirst) {
  auto items = output_to_items("T: Sync\nD: Ship it.\nA: Send notes\nO: Ana\nEND\n",
                               delta_request("notes-text-v1"));
  ASSERT_TRUE(items) << items.error().detail;
  // Unlike a JSON answer, a text answer yields all four lists even when some are empty.
  EXPECT_EQ(*items, R"({"summary":[],"actions":[{"task":"Send notes","owner":"Ana"}],"decisions":["Ship it."],"questions":[],"title":"Sync"})");
}

TEST(DeltaItems, MalformedAnswersAreRefused) {
  // Position 5 is past the three excerpts; index 0 is in range, but its blank text is refused.
  // Under v6 an action list with a text as its task fails; under v8 a list fails for having two
  // elements or a number as owner. The last two rows lack END.
  const struct {
    std::string_view contract, answer;
    EngineError::Variant error;
  } cases[] = {
      {"notes-delta-v8", R"({"decisions":[0,5]})", EngineError::InvalidModelOutput},
      {"notes-delta-v8", R"({"decisions":[{"index":-1,"text":"x"}]})", EngineError::InvalidModelOutput},
      {"notes-delta-v8", R"({"decisions":[{"index":0,"text":" "}]})", EngineError::InvalidModelOutput},
      {"notes-delta-v6", R"({"actions":[["Ship",null,null]]})", EngineError::InvalidModelOutput},
      {"notes-delta-v8", R"({"actions":[["Ship",null]]})", EngineError::InvalidModelOutput},
      {"notes-delta-v8", R"({"actions":[["Ship",1,null]]})", EngineError::InvalidModelOutput},
      {"notes-delta-v8", R"({"actions":["Ship"]})", EngineError::InvalidModelOutput},
      {"notes-delta-v8", R"({"decisions":["x"],"outline":[{"text":"T","items":["q9"]}]})", EngineError::InvalidModelOutput},
      {"notes-delta-v8", R"({"outline":[{"text":"T","items":"d0"}]})", EngineError::InvalidModelOutput},
      {"notes-text-v1", "D: x", EngineError::InvalidModelOutput},
      {"notes-task-requirements-v1", "Q: x", EngineError::InvalidModelOutput},
  };
  for (const auto& c : cases) {
    auto items = output_to_items(c.answer, delta_request(c.contract));
    ASSERT_FALSE(items) << c.answer;
    EXPECT_EQ(items.error().variant, c.error) << c.answer;
  }
  Value broken = delta_request("notes-delta-v8");
  // The answer holds no position, yet the segments are read all the same, and a fault in the
  // request is reported as invalid evidence, not as a bad answer.
  broken.set("segments", "none");
  auto items = output_to_items(R"({"summary":[]})", broken);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().variant, EngineError::InvalidEvidence);
}

}  // namespace
}  // namespace zelvan::note_delta
