/*
 * Checks the passage text and the focused request against literal JSON requests and exact expected
 * strings. The first test runs source dropping and passage building together through one helper,
 * and the second feeds ready-made passages to prepare_focused_request, so neither depends on the
 * other. Inside the raw literals \n is a JSON escape that becomes a line feed only when parsed.
 */
#include "generation/note_text/passage_input.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::note_text {
namespace {

using core::json::Value;

using core::json::testing::parsed;

// Runs the two steps in their required order. "(none)" stands for a request that ends up without a
// passage; each request needs a "model_input", as the lookup is not checked.
std::string passage_of(std::string_view request_text) {
  Value request = parsed(request_text);
  drop_shared_excerpt_source(request);
  build_passage_text(request);
  const Value* passage = request.find("model_input")->find("passage");
  return passage != nullptr ? passage->as_string() : "(none)";
}

// The cases cover, in order: a shared source dropped and an old passage replaced, a header per
// change of source, v5 white space with known fields ignored, v6 marks with escaped quotes, and
// two excerpts that cannot be written. The fifth also shows that the old passage does not survive
// such a failure.
TEST(PassageInput, PassagesWithHeadersWhiteSpaceAndMarks) {
  const struct {
    std::string_view request;
    std::string_view passage;
  } cases[] = {
      {R"({"input_contract":"notes-text-passages-v4","model_input":{"title_needed":false,"passage":"old",
          "excerpts":[{"text":"One.","source":"A"},{"text":"Two.","source":"A"}]}})",
       "title_needed: false\n\nQuoted source:\nOne.\nTwo.\n"},
      {R"({"input_contract":"notes-text-passages-v4","model_input":{"title_needed":true,
          "excerpts":[{"text":"a","source":"A"},{"text":"b","source":"A"},{"text":"c","source":"B"}]}})",
       "title_needed: true\n\nQuoted source A:\na\nb\n\nQuoted source B:\nc\n"},
      {R"({"input_contract":"notes-text-passages-v5","model_input":{"title_needed":true,
          "excerpts":[{"text":"Hi.","leading_whitespace":"  ","trailing_whitespace":"\n","owner_from_source":true,
                       "known_task_fields":{"owner":"Ana"}}]}})",
       "title_needed: true\n\nQuoted source:\n  Hi.\n[owner_from_source: true]\n"},
      {R"({"input_contract":"notes-text-passages-v6","model_input":{"title_needed":true,
          "excerpts":[{"text":"Do it.","source":"A","owner_from_source":true,"due_date_from_source":true,
                       "known_task_fields":{"owner":"A \"B\"","due_date":"2025-01-02"}},{"text":"x","source":"B"}]}})",
       "title_needed: true\n\nQuoted source A:\nDo it.\n[owner_from_source: true]\n[due_date_from_source: true]\n"
       "[Known source owner for this task: \"A \\\"B\\\"\"]\n[Known source due_date for this task: \"2025-01-02\"]\n"
       "\nQuoted source B:\nx\n"},
      {R"({"input_contract":"notes-text-passages-v4","model_input":{"title_needed":true,"passage":"old","excerpts":[{"text":1}]}})",
       "(none)"},
      {R"({"input_contract":"notes-text-passages-v4","model_input":{"title_needed":true,"excerpts":[{"text":"a","source":1},{"text":"b"}]}})",
       "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(passage_of(c.request), c.passage) << c.request;
}

TEST(PassageInput, FocusedRequestsTakeThePassageAsContext) {
  // The white line after the title line must vanish from the context while the final line feed
  // stays.
  Value content = parsed(R"({"output_contract":"notes-focused-content-v2",
      "model_input":{"title_needed":true,"passage":"title_needed: true\n  \nQuoted source:\nx\n"}})");
  ASSERT_TRUE(prepare_focused_request(content));
  EXPECT_EQ(content.find("source_context")->as_string(), "Quoted source:\nx\n");
  EXPECT_EQ(content.find("question")->as_string(), "title_needed: true\n" + std::string(kFocusedContentV2));
  EXPECT_EQ(content.find("focus_question_template")->as_string(), kFocusedContentV2);

  // Without a title_needed member an action request still succeeds, and its question gets no title
  // line.
  Value actions = parsed(R"({"output_contract":"notes-focused-actions-v1","model_input":{"passage":"title_needed: false\nQ"}})");
  ASSERT_TRUE(prepare_focused_request(actions));
  EXPECT_EQ(actions.find("question")->as_string(), kFocusedActionsV1);

  // A change to a question's wording that alters its length fails here, so these numbers have to
  // be updated along with the text.
  EXPECT_EQ(kFocusedActionsV1.size(), 721u);
  EXPECT_EQ(kFocusedActionsV2.size(), 788u);
  EXPECT_EQ(kFocusedContentV1.size(), 926u);
  EXPECT_EQ(kFocusedContentV2.size(), 899u);

  // Each entry is JSON text for the passage: a wrong title value, a title line without a line
  // feed, and a number in place of a string.
  for (std::string_view passage : {R"("title_needed: yes\nx")", R"("title_needed: true")", "5"}) {
    Value request = parsed(R"({"output_contract":"notes-focused-actions-v2","model_input":{}})");
    request.find("model_input")->set("passage", parsed(passage));
    // The copy proves that a refused request is left unchanged.
    const Value before = request;
    auto prepared = prepare_focused_request(request);
    ASSERT_FALSE(prepared) << passage;
    EXPECT_EQ(prepared.error().variant, EngineError::InvalidEvidence);
    EXPECT_EQ(request, before);
  }
}

}  // namespace
}  // namespace zelvan::note_text
