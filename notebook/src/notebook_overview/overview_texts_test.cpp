/*
 * Checks the text lists on a draft read from JSON, with Latin, accented and Greek capitals, and on
 * a missing draft.
 */
#include "notebook_overview/overview_texts.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace zelvan::notebook_overview {
namespace {

// A text that does not parse or read fails the test but still gives an empty draft, so the caller
// never dereferences a failed result.
note_record::DraftNotes draft(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  auto notes = note_record::read_draft_notes(value ? *value : core::json::Value());
  EXPECT_TRUE(notes) << text;
  return notes ? *notes : note_record::DraftNotes{};
}

TEST(OverviewTexts, AnsweredQuestionsAndTopicsLowerCased) {
  const auto notes = draft(
      R"({"title":"T","questions":[{"text":"Who Owns IT, 2?","answer_source":null},{"text":"Skipped"},)"
      R"({"text":"ΟΔΟΣ","evidence":[],"answer_source":{"id":1}}],)"
      R"("outline":[{"text":"Plan A","children":[{"text":"one"},{"text":"two"},{"text":"three"}]},{"text":"ÉTÉ"}]})");
  // "Skipped" has no answer_source and drops out. The Greek word must end in final sigma, which
  // lower-casing letter by letter would miss.
  EXPECT_EQ(revision_answered_question_texts(&notes), (std::vector<std::string>{"who owns it, 2?", "οδος"}));
  EXPECT_EQ(revision_topic_texts(&notes), (std::vector<std::string>{"plan a", "été"}));
  EXPECT_TRUE(revision_answered_question_texts(nullptr).empty());
  EXPECT_TRUE(revision_topic_texts(nullptr).empty());
  EXPECT_TRUE(answered_item_texts(notes.summary).empty());
}

}  // namespace
}  // namespace zelvan::notebook_overview
