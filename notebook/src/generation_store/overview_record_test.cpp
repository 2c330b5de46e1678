/*
 * Checks the JSON form of the overview record, then the helpers that clean labels, pick item text,
 * merge draft parts and build the answer schema. The record tests share one stored text, which
 * they read as it is, extend, or damage by replacing a piece, and then compare the rewritten text
 * or the error. The helper tests are independent of it and mostly run through small tables of
 * input and expected result.
 */
#include <gtest/gtest.h>

#include <string>

#include "generation_store/overview_record.h"
#include "json/testing/json_text.h"
#include "notebook_overview/overview_helpers.h"

namespace zelvan::notebook_overview {
namespace {

using core::json::Value;

using core::json::testing::parsed;
using core::json::testing::written;

// Differs from the written form in several ways: keys inside `inputs`, `sources`, `changes` and
// `task_states` are out of order, the draft has only one of its lists, and `parent_revision_id` is
// absent.
constexpr std::string_view kStored =
    R"({"id":"11111111-1111-4111-8111-111111111111","notebook_id":"22222222-2222-4222-8222-222222222222",)"
    R"("job_id":"33333333-3333-4333-8333-333333333333","version":2,"created_at_unix_ms":-5,"origin":"model",)"
    R"("model_id":"m","inputs":[{"title":"T","document_id":"d"}],"draft":{"title":"Book","summary":[]},)"
    R"("sources":{"b":{"z":1,"a":2},"a":{}},"omissions":[],"changes":{"tasks_done":0,"questions_answered":1},)"
    R"("task_states":{"t2":"done","t1":"todo"},"after_title":"T"})";

TEST(OverviewRecord, ReadsTheStoredFormAndWritesFifteenKeysInOrder) {
  auto read = read_overview_record(kStored);
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_FALSE(read->parent_revision_id);
  EXPECT_EQ(read->created_at_unix_ms, -5);
  // What changes against the input: nested keys are sorted, the draft gains its empty lists, and
  // the absent parent becomes null. The task states come out as t1, t2 because a std::map holds
  // them.
  EXPECT_EQ(*write_overview_record(*read),
            R"({"id":"11111111-1111-4111-8111-111111111111","notebook_id":"22222222-2222-4222-8222-222222222222",)"
            R"("job_id":"33333333-3333-4333-8333-333333333333","version":2,"created_at_unix_ms":-5,"origin":"model",)"
            R"("model_id":"m","inputs":[{"document_id":"d","title":"T"}],)"
            R"("draft":{"title":"Book","summary":[],"decisions":[],"actions":[],"questions":[]},)"
            R"("sources":{"a":{},"b":{"a":2,"z":1}},"omissions":[],"changes":{"questions_answered":1,"tasks_done":0},)"
            R"("task_states":{"t1":"todo","t2":"done"},"after_title":"T","parent_revision_id":null})");
  // The written text reads back as a record that writes the same text.
  EXPECT_EQ(*write_overview_record(*read_overview_record(*write_overview_record(*read))), *write_overview_record(*read));
}

TEST(OverviewRecord, KeysOfALaterFormatAreReadAndDroppedOnRewrite) {
  std::string text(kStored);
  // size() - 1 is the place of the closing brace, so the new members land inside the object.
  text.insert(text.size() - 1, R"(,"future":{"x":1},"parent_revision_id":"44444444-4444-4444-8444-444444444444")");
  auto read = read_overview_record(text);
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(read->parent_revision_id, core::domain::parse_uuid("44444444-4444-4444-8444-444444444444"));
  EXPECT_EQ(write_overview_record(*read)->find("future"), std::string::npos);
}

TEST(OverviewRecord, RefusesWhatIsNotARecord) {
  // Replaces the first match only. A piece that is not in the stored text is reported by the
  // expectation, and replace then throws because npos is past the end.
  const auto with = [](std::string_view from, std::string_view to) {
    std::string text(kStored);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // One rule broken per text, in order: three required keys missing, a negative number for an
  // unsigned field, a repeated key, null for text, a number as a task state, an array for
  // `sources`, a string for `inputs` (the old array moves to the unknown key "y", which is
  // ignored), a malformed id, a draft without a title, and an array at the top level.
  for (const std::string& text : {
           with(R"(,"after_title":"T")", ""),
           with(R"("changes":{"tasks_done":0,"questions_answered":1},)", ""),
           with(R"("task_states":{"t2":"done","t1":"todo"},)", ""),
           with(R"("version":2)", R"("version":-2)"),
           with(R"("version":2)", R"("version":2,"version":3)"),
           with(R"("origin":"model")", R"("origin":null)"),
           with(R"("t1":"todo")", R"("t1":1)"),
           with(R"("sources":{"b":{"z":1,"a":2},"a":{}})", R"("sources":[])"),
           with(R"("inputs":[)", R"("inputs":"x","y":[)"),
           with(R"("22222222-2222-4222-8222-222222222222")", R"("x")"),
           with(R"("draft":{"title":"Book","summary":[]})", R"("draft":{"summary":[]})"),
           std::string("[]"),
       }) {
    EXPECT_EQ(read_overview_record(text).error().variant, EngineError::Json) << text;
  }
}

TEST(OverviewRecord, AValueMayAlsoBeAnArrayOfExactlyFifteen) {
  const Overview record = *read_overview_record(kStored);
  Value array = Value::array();
  const Value object = overview_record_to_json(record);
  // The object is written in field order with the null parent included, so its values alone form
  // the array: `id` at position 0, the parent at 14.
  for (const core::json::Member& member : object.as_object()) array.push(member.value);
  ASSERT_EQ(array.as_array().size(), 15u);
  auto read = overview_from_value(array);
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(*write_overview_record(*read), *write_overview_record(record));
  Value shorter = array;
  shorter.as_array().pop_back();
  EXPECT_EQ(overview_from_value(shorter).error().variant, EngineError::Json);
  Value longer = array;
  // Even a trailing null makes sixteen and is refused, whereas an object may carry extra keys.
  longer.push(Value());
  EXPECT_EQ(overview_from_value(longer).error().variant, EngineError::Json);
}

TEST(OverviewHelpers, LabelsAreWordsJoinedBySingleBlanks) {
  // Tab, newline, U+00A0 and U+3000 all count as blanks. The limit of 256 applies to the joined
  // label, not to the raw text: 128 + 3 + 127 is 258 characters going in, but 128 + 1 + 127 = 256
  // coming out, which passes.
  const struct {
    std::string text;
    std::optional<std::string> label;
  } cases[] = {
      {"  Team \t sync\nnotes  ", "Team sync notes"},
      {"\u00a0Caf\u00e9\u3000plan", "Caf\u00e9 plan"},
      {" \t\n", std::nullopt},
      {std::string(256, 'x'), std::string(256, 'x')},
      {std::string(257, 'x'), std::nullopt},
      {std::string(128, 'x') + "   " + std::string(127, 'y'), std::string(128, 'x') + " " + std::string(127, 'y')},
  };
  for (const auto& c : cases) {
    auto label = normalize_label(c.text);
    if (c.label) {
      ASSERT_TRUE(label) << c.text;
      EXPECT_EQ(*label, *c.label);
    } else {
      EXPECT_EQ(label.error().variant, EngineError::InvalidConfig) << c.text;
    }
  }
  // Keys are the normalized labels in lower case, beyond ASCII too, as Ü to ü shows. One label
  // that is blank fails the whole list.
  const std::vector<std::string> texts = {" Über  Plan", "ok"};
  EXPECT_EQ(*label_keys(texts), (std::vector<std::string>{"über plan", "ok"}));
  const std::vector<std::string> bad = {"ok", " "};
  EXPECT_EQ(label_keys(bad).error().variant, EngineError::InvalidConfig);
}

TEST(OverviewHelpers, ItemTextTakesTextThenTask) {
  // A `text` that is not a string falls through to `task`. With neither usable, or an item that is
  // no object, the result is empty rather than an error.
  const struct {
    const char* item;
    const char* text;
  } cases[] = {
      {R"({"text":"a","task":"b"})", "a"},
      {R"({"text":3,"task":"b"})", "b"},
      {R"({"task":"b"})", "b"},
      {R"({"text":null})", ""},
      {R"("a")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(item_text(parsed(c.item)), c.text) << c.item;
}

TEST(OverviewHelpers, MergedPartsKeepPartOrderAndOneCopyOfARepeatedItem) {
  const auto draft = [](std::string_view text) { return *note_record::read_draft_notes(parsed(text)); };
  const std::vector<note_record::DraftNotes> parts = {
      draft(R"({"title":"One","summary":[{"text":"first","evidence":["a"]},{"text":"shared","evidence":["a"]}]})"),
      draft(R"({"title":"Two","summary":[{"text":"second","evidence":["b"]},{"text":"shared","evidence":["a"]}],
                "questions":[{"text":"q","evidence":["b"]}],"extra":1})"),
  };
  // "shared" has the same text and evidence in both parts and keeps its place from the first,
  // giving first, shared, second. The titles and the unknown member "extra" of the parts are not
  // carried over.
  const note_record::DraftNotes merged = merge_draft_parts(parts);
  EXPECT_EQ(merged.title, "");
  EXPECT_TRUE(merged.other_members.empty());
  ASSERT_EQ(merged.summary.size(), 3u);
  EXPECT_EQ(merged.summary[0].text, "first");
  EXPECT_EQ(merged.summary[1].text, "shared");
  EXPECT_EQ(merged.summary[2].text, "second");
  ASSERT_EQ(merged.questions.size(), 1u);
}

TEST(OverviewHelpers, TheAnswerSchemaAsksForSummaryAndOutlineOnly) {
  // Only `summary` is required at the top, but an outline entry must bring its `children`, which
  // go one level deep and hold text alone.
  EXPECT_EQ(written(overview_output_schema()),
            R"({"type":"object","additionalProperties":false,"required":["summary"],"properties":{)"
            R"("summary":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["text"],)"
            R"("properties":{"text":{"type":"string"}}}},"outline":{"type":"array","items":{"type":"object",)"
            R"("additionalProperties":false,"required":["text","children"],"properties":{"text":{"type":"string"},)"
            R"("children":{"type":"array","items":{"type":"object","additionalProperties":false,"required":["text"],)"
            R"("properties":{"text":{"type":"string"}}}}}}}}})");
  const std::vector<std::string> texts = {"a", "b", "c"};
  // Positions count from zero and also set the order of the result: 2 then 0 picks c, then a.
  const std::vector<std::size_t> positions = {2, 0};
  EXPECT_EQ(pick_by_positions(texts, positions), (std::vector<std::string>{"c", "a"}));
}

}  // namespace
}  // namespace zelvan::notebook_overview
