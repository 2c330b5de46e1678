/*
 * Checks the rewriting of system prompts and the choice of user text on values built in memory.
 * The first tests put known schemas behind the marker in several spellings and expect them dropped
 * or replaced, then alter them slightly and expect the prompt back byte for byte. The later ones
 * run tables of chunks through system_text and model_input_text, printing the failing chunk as
 * compact JSON.
 */
#include "local_llm/prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "json/parse.h"
#include "json/write.h"
#include "note_record/note_content_schema.h"
#include "note_record/output_schemas.h"

namespace zelvan::local_llm {
namespace {

using core::json::MemberOrder;
using core::json::Value;

std::string compact(const Value& value, MemberOrder order = MemberOrder::Declared) {
  return *core::json::write(value, order);
}

// Every object's members in reverse order, at every depth: the same schema
// as far as the comparison goes.
Value reversed(Value value) {
  // Takes the value by copy and changes it in place. Arrays keep their order, because only the
  // order of members is ignored: "required" with its entries swapped is another schema.
  if (value.is_object()) {
    auto& members = value.as_object();
    std::reverse(members.begin(), members.end());
    for (auto& member : members) member.value = reversed(std::move(member.value));
  } else if (value.is_array()) {
    for (auto& element : value.as_array()) element = reversed(std::move(element));
  }
  return value;
}

const std::string kHead = "Write notes.\n";

// A change of length in either text fails here; the marker's line feed is included in the 84.
TEST(JsonOutputInstruction, TextLengths) {
  EXPECT_EQ(kSchemaMarker.size(), 84u);
  EXPECT_EQ(kNotesInstruction.size(), 558u);
}

TEST(JsonOutputInstruction, TheSentV8SchemaIsTheV8Table) {
  auto sent = core::json::parse(note_delta::kV8SchemaText);
  ASSERT_TRUE(sent);
  // Compared with sorted members, the same form json_output_instruction compares.
  EXPECT_EQ(compact(*sent, MemberOrder::Sorted), compact(*note_delta::output_schema(8), MemberOrder::Sorted));
  // The versions end at 2 and 8, which the loop of the next test relies on.
  EXPECT_FALSE(note_delta::output_schema(1));
  EXPECT_FALSE(note_delta::output_schema(9));
}

TEST(JsonOutputInstruction, DropsEveryNoteDeltaSchemaWithItsMarker) {
  std::set<std::string> distinct;
  // Each version is tried with its members in table order and reversed. Both must leave just the
  // head, and with text behind the schema, that text with its leading line feed.
  for (unsigned version = 2; version <= 8; ++version) {
    const Value schema = *note_delta::output_schema(version);
    distinct.insert(compact(schema, MemberOrder::Sorted));
    for (const std::string& text : {compact(schema), compact(reversed(schema))}) {
      EXPECT_EQ(json_output_instruction(kHead + std::string(kSchemaMarker) + text), kHead) << version;
      // The blanks and line feed before the schema go with it.
      EXPECT_EQ(json_output_instruction(kHead + std::string(kSchemaMarker) + "  \n" + text + "\nThen stop."),
                kHead + "\nThen stop.")
          << version;
    }
  }
  // Seven versions give seven different sorted texts, so no version passes merely by matching
  // another's entry.
  EXPECT_EQ(distinct.size(), 7u);
  // The pretty-printed text a notes-delta request sends, its line feed after the schema kept.
  EXPECT_EQ(json_output_instruction(kHead + std::string(kSchemaMarker) + std::string(note_delta::kV8SchemaText)),
            kHead + "\n");
}

TEST(JsonOutputInstruction, ReplacesTheNoteContentSchemaByTheNotesInstruction) {
  const std::string schema = compact(note_record::note_content_schema(), MemberOrder::Sorted);
  // The marker goes too: the instruction stands directly after the head.
  EXPECT_EQ(json_output_instruction(kHead + std::string(kSchemaMarker) + schema),
            kHead + std::string(kNotesInstruction));
  EXPECT_EQ(json_output_instruction(kHead + std::string(kSchemaMarker) + schema + " Be brief."),
            kHead + std::string(kNotesInstruction) + " Be brief.");
}

TEST(JsonOutputInstruction, LeavesEveryOtherPromptUnchanged) {
  const std::string marker(kSchemaMarker);
  // Each altered schema differs from a known one in one detail.
  Value longer = *note_delta::output_schema(8);
  longer.find("properties")->find("title")->set("minLength", 2);
  Value reordered = *note_delta::output_schema(8);
  // Array order counts, unlike member order.
  reordered.set("required", Value(core::json::Array{"questions", "decisions", "actions"}));
  Value spelled_as_float = *note_delta::output_schema(8);
  // Equal as a number but written differently, and the comparison is of texts.
  spelled_as_float.find("properties")->find("title")->set("minLength", Value::float64(1));
  Value repeated = *note_delta::output_schema(8);
  // The repeated type holds the same value, yet the sorted text keeps both.
  repeated.as_object().push_back({"type", "object"});
  Value content = note_record::note_content_schema();
  content.find("properties")->find("outline")->set("maxItems", 5);

  // These stop at different steps: no marker, nothing parsable behind it, a schema cut short,
  // nesting too deep, or a schema that equals no known text.
  const std::string prompts[] = {
      "No schema here.",
      kHead + marker + "not JSON",
      kHead + marker,
      kHead + marker + "{\"type\":\"object\"",
      kHead + marker + compact(longer),
      kHead + marker + compact(reordered),
      kHead + marker + compact(spelled_as_float),
      kHead + marker + compact(repeated),
      kHead + marker + compact(content),
      // The marker without its line feed is not the marker.
      kHead + marker.substr(0, marker.size() - 1) + " " + compact(*note_delta::output_schema(8)),
      kHead + marker + std::string(129, '[') + std::string(129, ']'),
  };
  for (const std::string& prompt : prompts) EXPECT_EQ(json_output_instruction(prompt), prompt) << prompt;
}

TEST(JsonOutputInstruction, OnlyTheFirstMarkerCounts) {
  const std::string marker(kSchemaMarker);
  const std::string v8 = compact(*note_delta::output_schema(8));
  // The first marker's {"x":1} is unknown, so the prompt stays whole although v8 follows the
  // second marker.
  EXPECT_EQ(json_output_instruction(kHead + marker + "{\"x\":1}\n" + marker + v8),
            kHead + marker + "{\"x\":1}\n" + marker + v8);
  // Here the first schema is known and goes; the second marker and schema stay, as there is no
  // second pass.
  EXPECT_EQ(json_output_instruction(kHead + marker + v8 + "\n" + marker + v8), kHead + "\n" + marker + v8);
}

Value segment(const char* id, const char* text) { return Value(core::json::Object{{"id", id}, {"text", text}}); }

constexpr const char* kId1 = "00000000-0000-4000-8000-000000000001";
constexpr const char* kId2 = "00000000-0000-4000-8000-000000000002";

TEST(SystemText, ChunkPromptOrRequestPromptWithTheProportionSuffix) {
  // json_output_instruction drops this v8 schema, so the request's prompt contributes just the
  // head to the expected texts.
  const std::string request_prompt = kHead + std::string(kSchemaMarker) + compact(*note_delta::output_schema(8));
  auto chunk = [](std::initializer_list<core::json::Member> members) { return Value(core::json::Object(members)); };
  struct Case {
    Value chunk;
    std::string text;
  } cases[] = {
      {chunk({{"output_contract", "notes-delta-v8"}}), kHead + std::string(kProportionSuffix)},
      {chunk({{"output_contract", "notes-delta-v8"}, {"purpose", "translation"}}), kHead},
      {chunk({{"output_contract", "notebook-overview-content-v2"}}), kHead},
      {chunk({{"system_prompt", "Own."}, {"output_contract", "notes-delta-v8"}}), "Own."},
      {chunk({{"system_prompt", 7}}), kHead + std::string(kProportionSuffix)},
      {Value("not an object"), kHead + std::string(kProportionSuffix)},
  };
  for (const Case& c : cases) EXPECT_EQ(system_text(c.chunk, request_prompt), c.text) << compact(c.chunk);
  // Entries 3 and 4 of the table: an own prompt, and a system_prompt of 7, which is no string and
  // yields the request's prompt with its schema still in.
  EXPECT_EQ(chosen_system_prompt(cases[3].chunk, request_prompt), "Own.");
  EXPECT_EQ(chosen_system_prompt(cases[4].chunk, request_prompt), request_prompt);
}

// Ids must be UUIDs except in translations, which read the first segment alone. A model_input of
// null is still given and comes out as the text null, while a passage keeps its outer spaces but
// may not be all blank.
TEST(ModelInputText, UserTextOfEachKindOfChunk) {
  using core::json::Array;
  using core::json::Object;
  const Value two_segments = Value(Array{segment(kId1, "first"), segment(kId2, "second")});
  struct Case {
    Value chunk;
    std::optional<std::string> text;
  } cases[] = {
      {Value(Object{{"segments", two_segments}}), R"({"segments":[{"text":"first"},{"text":"second"}]})"},
      {Value(Object{{"segments", two_segments}, {"model_input", Value(Object{{"b", 1}, {"a", Value(Object{{"d", 2}, {"c", 3}})}})}}),
       R"({"a":{"c":3,"d":2},"b":1})"},
      {Value(Object{{"segments", two_segments}, {"model_input", nullptr}}), "null"},
      {Value(Object{{"segments", Value(Array{segment("not-a-uuid", "x")})}}), std::nullopt},
      {Value(Object{{"segments", Value(Array{Value(Object{{"id", kId1}})})}}), std::nullopt},
      {Value(Object{{"segments", Value(Array{})}}), std::nullopt},
      {Value(Object{{"model_input", "x"}}), std::nullopt},
      {Value(Object{{"segments", two_segments},
                    {"input_contract", "notes-text-passages-v5"},
                    {"model_input", Value(Object{{"passage", " Passage text. "}})}}),
       " Passage text. "},
      {Value(Object{{"segments", two_segments},
                    {"input_contract", "notes-text-passages-v4"},
                    {"model_input", Value(Object{{"passage", "   "}})}}),
       std::nullopt},
      {Value(Object{{"segments", two_segments}, {"input_contract", "notes-text-passages-v6"}}), std::nullopt},
      {Value(Object{{"purpose", "translation"},
                    {"output_contract", "translation-texts-v2"},
                    {"segments", Value(Array{segment("any id", "{\n  \"z\": [1, 2],\n  \"a\": \"x\"\n}"), segment(kId2, "ignored")})}}),
       R"({"a":"x","z":[1,2]})"},
      {Value(Object{{"purpose", "translation"},
                    {"output_contract", "translation-plain-v1"},
                    {"segments", Value(Array{segment("any id", " Plain {text} ")})}}),
       " Plain {text} "},
      {Value(Object{{"purpose", "translation"}, {"segments", Value(Array{segment(kId1, "not json")})}}), std::nullopt},
      {Value(Object{{"purpose", "translation"}, {"segments", Value(Array{})}}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(model_input_text(c.chunk), c.text) << compact(c.chunk);
}

}  // namespace
}  // namespace zelvan::local_llm
