/*
 * Pins the behaviour of the note reader, the duplicate merging, the contract text and the JSON
 * digest with literal inputs and exact results. The wider tests run a table of cases through one
 * loop and print the case's name on failure, so a new shape needs just a new row. Small helpers
 * build the expected items and parse JSON literals. Because sizes, text and one digest are
 * compared exactly, a change of wording in the instructions or the schema has to be matched here.
 */
#include "generation/note_content.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"
#include "text/unicode.h"

namespace zelvan::notes {
namespace {

using core::json::Member;
using core::json::Object;
using core::json::Value;
using note_record::CitedText;
using note_record::DraftAction;
using note_record::DraftNotes;
using note_record::OutlineTopic;

// Deliberately not in sorted order, so a reader that sorted the ids instead of copying them would
// fail the comparisons.
const std::vector<std::string> kEvidence = {"seg-2", "seg-1"};

// The defaults equal what a plainly read item carries, the shared evidence and no extra members,
// which keeps expected values short.
CitedText cited(std::string text, std::vector<std::string> evidence = kEvidence, Object extra = {}) {
  return CitedText{std::move(text), std::move(evidence), std::move(extra)};
}

// For well-formed literals only, as the result is unwrapped without a check.
Value parse(std::string_view text) { return core::json::parse(text).value(); }

// The last column is independent of the summary, since an answer can give items and still be kept
// whole. With no items, what the object holds decides: {} is not kept, a title alone is, and a
// title with its lists present but empty is not. A further key or a blank title turns that last
// case back into a kept one. A null summary counts as absent, not as a skipped item, so the one
// decision beside it is enough.
TEST(ReadNoteContent, AnswersOfEveryShape) {
  const std::string object = R"({"title":" Weekly sync ","summary":["Budget approved"],"decisions":[],"actions":[],"questions":[]})";
  const struct {
    const char* what;
    std::string answer;
    std::string title;
    std::vector<std::string> summary;
    bool unstructured;
  } cases[] = {
      {"plain object", object, "Weekly sync", {"Budget approved"}, false},
      {"fenced with a language tag", "```json\n" + object + "\n```", "Weekly sync", {"Budget approved"}, false},
      {"only a fence", "```", "Fallback", {}, true},
      {"empty object", "{}", "Fallback", {}, false},
      {"blank answer", " \n\t", "Fallback", {}, false},
      {"trailing text", object + " and more", "Fallback", {}, true},
      {"not an object", "[1,2]", "Fallback", {}, true},
      {"too deep", std::string(130, '[') + std::string(130, ']'), "Fallback", {}, true},
      {"title alone", R"({"title":"Only"})", "Only", {}, true},
      {"explicitly empty", R"({"title":"T","summary":[],"decisions":[],"actions":[],"questions":[],"outline":[]})",
       "T", {}, false},
      {"explicitly empty but a further key", R"({"title":"T","decisions":[],"actions":[],"questions":[],"x":[]})", "T",
       {}, true},
      {"explicitly empty with a blank title", R"({"title":" ","decisions":[],"actions":[],"questions":[]})",
       "Fallback", {}, true},
      {"wrapped", R"({"NoteContent":{"title":"W","summary":"One string"}})", "W", {"One string"}, false},
      {"wrapped lower", R"({"noteContent":{"summary":[{"text":"x"}]}})", "Fallback", {"x"}, false},
      {"wrapper beside another key", R"({"NoteContent":{"summary":["x"]},"y":1})", "Fallback", {}, true},
      {"null summary", R"({"summary":null,"decisions":["d"]})", "Fallback", {}, false},
      {"skipped items keep the rest", R"({"summary":["kept",{"text":"  "},7]})", "Fallback", {"kept"}, true},
  };
  for (const auto& c : cases) {
    const DraftNotes draft = read_note_content(c.answer, kEvidence, "Fallback");
    EXPECT_EQ(draft.title, c.title) << c.what;
    std::vector<std::string> summary;
    for (const CitedText& item : draft.summary) {
      summary.push_back(item.text);
      EXPECT_EQ(item.evidence, kEvidence) << c.what;
    }
    EXPECT_EQ(summary, c.summary) << c.what;
    // Asserted rather than expected, because the next check indexes the first entry.
    ASSERT_EQ(draft.unstructured.size(), c.unstructured ? 1u : 0u) << c.what;
    if (c.unstructured) {
      // The kept text is the answer as written, trimmed at its ends only; the lone fence therefore
      // comes back as the fence itself.
      EXPECT_EQ(draft.unstructured[0].text, std::string(core::text::trim_white_space(c.answer))) << c.what;
    }
  }
}

// Covers owners and dates that read as absent. "NuLl" in any letter case and a blank owner give no
// owner; 2023-02-30 is no calendar day and 2024-2-01 lacks a two-digit month, while 2024-02-29
// stands because 2024 is a leap year.
TEST(ReadNoteContent, ActionsOwnersDatesAndOutline) {
  const DraftNotes draft = read_note_content(R"({"actions":[
      {"task":{"title":" Ship it "},"owner":" Ana ","due_date":"2024-02-29"},
      {"task":"Call","owner":"NuLl","due_date":"2023-02-30"},
      {"task":"Mail","owner":"   ","due_date":"2024-2-01"},
      "Plain task",
      {"task":{"name":"x"}}],
    "outline":[{"text":"Topic","children":["a",{"text":"b"},{"text":""}]},"Bare"]})",
                                             kEvidence, "F");
  // Five actions go in and four come out: the task object holding just a name has no title to use
  // as text.
  const std::vector<DraftAction> expected = {
      {"Ship it", "Ana", "2024-02-29", kEvidence, {}},
      {"Call", std::nullopt, std::nullopt, kEvidence, {}},
      {"Mail", std::nullopt, std::nullopt, kEvidence, {}},
      {"Plain task", std::nullopt, std::nullopt, kEvidence, {}},
  };
  EXPECT_EQ(draft.actions, expected);
  // A bare string becomes a topic without children, and children carry the same evidence as their
  // topic.
  const std::vector<OutlineTopic> outline = {{"Topic", {cited("a"), cited("b")}, kEvidence, {}},
                                             {"Bare", {}, kEvidence, {}}};
  EXPECT_EQ(draft.outline, outline);
  EXPECT_EQ(draft.unstructured.size(), 1u);  // the task object without a title and the empty child
}

// Returns by value, since the parsed value it reads from is a temporary.
Object extra(std::string_view json) { return parse(json).as_object(); }

// The two texts differ in case and in white space, so they match only after both are evened out;
// the rows then vary the identity members alone. A member present on one side only blocks the
// merge, and so does 1 against 1.0.
TEST(NormalizeDraftNotes, DuplicatesMergeIntoTheFirstByTextAndIdentity) {
  const struct {
    const char* what;
    Object first;
    Object second;
    bool merged;
  } cases[] = {
      {"neither key", {}, {}, true},
      {"same candidate", extra(R"({"semantic_candidate":"c1"})"), extra(R"({"semantic_candidate":"c1"})"), true},
      {"other candidate", extra(R"({"semantic_candidate":"c1"})"), extra(R"({"semantic_candidate":"c2"})"), false},
      {"one candidate", extra(R"({"semantic_candidate":"c1"})"), {}, false},
      {"same occurrence", extra(R"({"extraction_occurrence":[1]})"), extra(R"({"extraction_occurrence":[1]})"), true},
      {"one occurrence", extra(R"({"extraction_occurrence":1})"), {}, false},
      {"integer and float differ", extra(R"({"extraction_occurrence":1})"), extra(R"({"extraction_occurrence":1.0})"),
       false},
  };
  for (const auto& c : cases) {
    DraftNotes draft;
    draft.decisions = {cited("Ship  the Beta", {"a", "b"}, c.first), cited("ship the\tbeta", {"c", "a"}, c.second)};
    normalize_draft_notes(draft);
    ASSERT_EQ(draft.decisions.size(), c.merged ? 1u : 2u) << c.what;
    // The first spelling survives, double space included. Evidence a, b joined with c, a gives a,
    // b, c: new ids go to the end and known ones are not repeated.
    if (c.merged) {
      EXPECT_EQ(draft.decisions[0].text, "Ship  the Beta");
      EXPECT_EQ(draft.decisions[0].evidence, (std::vector<std::string>{"a", "b", "c"}));
    }
  }
}

// Of the four actions only the first two agree on text, owner and date, so three remain. The
// topics merge although their candidates differ, which would keep two decisions apart.
TEST(NormalizeDraftNotes, ActionsNeedEqualOwnersAndDatesTopicsMergeOnTextAlone) {
  DraftNotes draft;
  draft.actions = {{"Send report", "Ana", std::nullopt, {"a"}, {}},
                   {"send  REPORT", "Ana", std::nullopt, {"b"}, {}},
                   {"Send report", "Bo", std::nullopt, {"c"}, {}},
                   {"Send report", "Ana", "2024-01-01", {"d"}, {}}};
  draft.outline = {{"Plans", {cited("x")}, {"a"}, extra(R"({"semantic_candidate":1})")},
                   {"PLANS", {cited("X"), cited("y")}, {"b"}, extra(R"({"semantic_candidate":2})")}};
  normalize_draft_notes(draft);
  ASSERT_EQ(draft.actions.size(), 3u);
  EXPECT_EQ(draft.actions[0].evidence, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(draft.outline.size(), 1u);
  // Children of merged topics are normalised as well: x, X and y become x and y.
  EXPECT_EQ(draft.outline[0].children, (std::vector<CitedText>{cited("x"), cited("y")}));
  EXPECT_EQ(draft.outline[0].evidence, (std::vector<std::string>{"a", "b"}));
  // The later topic's value replaces the earlier one, here 2 over 1.
  EXPECT_EQ(Value(draft.outline[0].other_members), parse(R"({"semantic_candidate":2})"));
}

// Hash lists unite without repeats, so 1, 2 and 2, 3 give 1, 2, 3, while another shared key takes
// the later value and an unshared one stays. When neither side holds a list, the kept value wins:
// "odd" is not replaced by 5.
TEST(MergeItemExtra, ChunkHashesUniteOtherKeysOverwrite) {
  Object kept = extra(R"({"source_chunk_hashes":[1,2],"k":"old","keep":true})");
  merge_item_extra(kept, extra(R"({"k":"new","source_chunk_hashes":[2,3]})"));
  EXPECT_EQ(Value(kept), parse(R"({"source_chunk_hashes":[1,2,3],"k":"new","keep":true})"));
  Object plain = extra(R"({"source_chunk_hashes":"odd"})");
  merge_item_extra(plain, extra(R"({"source_chunk_hashes":5})"));
  EXPECT_EQ(Value(plain), parse(R"({"source_chunk_hashes":"odd"})"));
}

// The sizes add up: 1877 bytes of instructions, 85 of sentence with its two line breaks and 1685
// of compact schema make 3647. Changing one part means changing its own number and the total.
TEST(NotesContract, PromptSchemaAndSystemPromptText) {
  auto contract = notes_contract();
  ASSERT_TRUE(contract);
  ASSERT_EQ(contract->as_object().size(), 2u);
  EXPECT_EQ(contract->find("prompt")->as_string().size(), 1877u);
  EXPECT_EQ(contract->find("prompt")->as_string(), notes_instructions());
  const Value& schema = *contract->find("schema");
  EXPECT_EQ(schema.find("title")->as_string(), "NoteContent");
  EXPECT_EQ(*schema.find("$defs")->find("Action")->find("required"), parse(R"(["task","owner","due_date"])"));

  auto text = notes_schema_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 3647u);
  const std::string sentence = "\nReturn only one JSON object matching this complete schema, with no markdown fences:\n";
  EXPECT_EQ(text->substr(1877, sentence.size()), sentence);
  const std::string compact = text->substr(1877 + sentence.size());
  EXPECT_EQ(compact.size(), 1685u);
  EXPECT_TRUE(compact.starts_with(R"({"$defs":)"));
  EXPECT_TRUE(compact.ends_with(R"("title":"NoteContent","type":"object"})"));
}

// Comparing two digests would also pass for a differently spaced encoding; the fixed digest of a
// known text pins the exact bytes that are hashed.
TEST(JsonDigest, IndependentOfKeyOrder) {
  auto a = json_sha256_hex(parse(R"({"b":1,"a":[true,null]})"));
  auto b = json_sha256_hex(parse(R"({"a":[true,null],"b":1})"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // SHA-256 of the text {"a":1}.
  EXPECT_EQ(*json_sha256_hex(parse(R"({"a":1})")), "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
}

}  // namespace
}  // namespace zelvan::notes
