/*
 * Checks the validator's verdicts, the pairing of model answers with their requests, and the
 * calendar date rule. The note tests parse JSON text into draft notes, run them against a set of
 * known segment ids and compare only the kind of failure. The answer test also compares each
 * successful entry with a direct conversion of the same pair. Rows with two faults pin down which
 * one is reported.
 */
#include "generation/notes_validation.h"

#include <gtest/gtest.h>

#include "generation/note_delta/draft_answers.h"
#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::generation_jobs {
namespace {

// In the first test this is the only known segment id; in the answer test it is the id of the
// cited segment.
constexpr const char* kSeg = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Bad JSON or an unreadable draft marks the test as failed but still yields empty notes, because a
// fatal ASSERT cannot be used in a function that returns a value.
note_record::DraftNotes notes_of(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  auto notes = note_record::read_draft_notes(value ? *value : core::json::Value());
  EXPECT_TRUE(notes) << text;
  return notes ? *notes : note_record::DraftNotes{};
}

// An accepted draft comes back as nullopt, so the tables can hold success and failure in one
// column.
std::optional<EngineError::Variant> failure_of(const std::string& text, const std::set<std::string>& known) {
  auto result = validate_generated_notes(notes_of(text), known);
  if (result) return std::nullopt;
  return result.error().variant;
}

TEST(GeneratedNotes, FailWithTheFirstBrokenRuleInOrder) {
  // Both strings are a bare key and value without braces, spliced into the raw JSON of the rows.
  // They differ only in whether the cited id is in the known set.
  const std::string good = std::string(R"("evidence":[")") + kSeg + R"("])";
  const std::string other = R"("evidence":["16fd2706-8baf-433b-82eb-8c7fada847da"])";
  const std::optional<EngineError::Variant> ok;
  const auto model = std::optional(EngineError::InvalidModelOutput);
  const auto evidence = std::optional(EngineError::InvalidEvidence);
  struct Case {
    std::string notes;
    std::optional<EngineError::Variant> expected;
  };
  // Order shows where a row breaks two rules: an empty title with an unknown citation gives
  // InvalidModelOutput, while an empty task with an empty owner gives InvalidEvidence. Blank text
  // counts as an evidence failure even when its citation is known. An owner may be null but not
  // empty.
  const Case cases[] = {
      {R"({"title":"T"})", ok},
      {R"({"title":" \t"})", model},
      {"{\"title\":\"\xC2\xA0\"}", model},        // no-break space
      {"{\"title\":\"\xE3\x80\x80\"}", model},    // ideographic space
      {R"({"title":"","summary":[{"text":"s",)" + other + "}]}", model},  // the title comes first
      {R"({"title":"T","summary":[{"text":"s",)" + good + "}]}", ok},
      {R"({"title":"T","summary":[{"text":"s",)" + other + "}]}", evidence},
      {R"({"title":"T","decisions":[{"text":"d","evidence":[]}]})", evidence},
      {R"({"title":"T","questions":[{"text":"  ",)" + good + "}]}", evidence},
      {R"({"title":"T","unstructured":[{"text":"u",)" + other + "}]}", evidence},
      {R"({"title":"T","outline":[{"text":"t",)" + good + R"(,"children":[{"text":"c",)" + other + "}]}]}",
       evidence},
      {R"({"title":"T","outline":[{"text":"t",)" + good + R"(,"children":[{"text":"c",)" + good + "}]}]}", ok},
      {R"({"title":"T","actions":[{"task":"a",)" + good + R"(,"owner":""}]})", model},
      {R"({"title":"T","actions":[{"task":"a",)" + good + R"(,"owner":null,"due_date":null}]})", ok},
      {R"({"title":"T","actions":[{"task":"a",)" + good + R"(,"owner":"Ann","due_date":"2025-02-30"}]})", model},
      {R"({"title":"T","actions":[{"task":"a",)" + good + R"(,"due_date":"2024-02-29"}]})", ok},
      {R"({"title":"T","actions":[{"task":"a",)" + good + R"(,"due_date":"2023-02-29"}]})", model},
      {R"({"title":"T","actions":[{"task":"a",)" + good + R"(,"due_date":"2025-01-05T00"}]})", model},
      {R"({"title":"T","actions":[{"task":"",)" + good + R"(,"owner":""}]})", evidence},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.notes, {kSeg}), c.expected) << c.notes;
}

TEST(GeneratedNotes, WithoutKnownSegmentsOnlyUncitedNotesPass) {
  EXPECT_EQ(failure_of(R"({"title":"T"})", {}), std::nullopt);
  // With an empty known set any citation is unknown, so "x" fails, while the title-only draft
  // above has nothing to look up.
  EXPECT_EQ(failure_of(R"({"title":"T","actions":[{"task":"a","evidence":["x"]}]})", {}),
            EngineError::InvalidEvidence);
}

// One answer for each request, read in order; a count that does not match,
// or none at all, is a model fault, and a request that cannot be cited ends
// the conversion with its own failure.
TEST(AnswerCount, NeedsOneAnswerPerRequestThenConvertsEach) {
  using core::json::Value;
  using core::json::testing::parsed;
  const Value cited = parsed(std::string(R"({"segments":[{"id":")") + kSeg + R"(","text":"We ship on Friday."}]})");
  const Value uncited = parsed(R"({"text":"no segments"})");
  // The answer itself carries no evidence, so the segment id looked for in each entry below has to
  // come from the request.
  const std::string answer = R"({"title":"Plan","summary":[{"text":"Ship Friday"}],"decisions":[],"actions":[],"questions":[]})";
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::vector<Value> requests;
    std::optional<EngineError::Variant> failure;
  };
  // Equal counts are not enough: zero answers for zero requests is still refused. In the
  // second-pair row the first pair converts, yet the whole result is the failure of the second.
  const Case cases[] = {
      {"none for none", {}, {}, EngineError::InvalidModelOutput},
      {"none for one", {}, {cited}, EngineError::InvalidModelOutput},
      {"two for one", {answer, answer}, {cited}, EngineError::InvalidModelOutput},
      {"one for two", {answer}, {cited, cited}, EngineError::InvalidModelOutput},
      {"request without segments", {answer}, {uncited}, EngineError::InvalidEvidence},
      {"second pair fails", {answer, answer}, {cited, uncited}, EngineError::InvalidEvidence},
      {"one for one", {answer}, {cited}, std::nullopt},
      {"two for two", {answer, answer}, {cited, cited}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto entries = check_answer_count(c.answers, c.requests);
    // A failed result has no entries to read, so these rows stop here.
    if (c.failure) {
      ASSERT_FALSE(entries) << c.name;
      EXPECT_EQ(entries.error().variant, *c.failure) << c.name;
      continue;
    }
    ASSERT_TRUE(entries) << c.name << ": " << entries.error().detail;
    // Each entry is the note conversion of its own pair.
    ASSERT_EQ(entries->size(), c.answers.size()) << c.name;
    for (std::size_t k = 0; k < entries->size(); ++k) {
      EXPECT_EQ((*entries)[k], note_delta::answer_to_draft_notes(c.answers[k], c.requests[k]).value()) << c.name;
      EXPECT_NE((*entries)[k].find(kSeg), std::string::npos) << c.name << ": cites its segment";
    }
  }
}

TEST(CalendarDates, TakeOrdinaryFormsAndRefuseImpossibleOnes) {
  // Single-digit months and days are accepted. The year 2000 is divisible by 400 and so has a 29
  // February.
  for (const char* date : {"2025-03-05", "2025-3-5", "0001-01-01", "2000-02-29"}) {
    EXPECT_TRUE(is_calendar_date(date)) << date;
  }
  // 1900 is divisible by 100 but not by 400, so its 29 February is refused. The other rows cover
  // months 0 and 13, a 31st of April, wrong separators, a sign, a trailing space, a missing day
  // and parts with too many digits.
  for (const char* date : {"", "2025-13-01", "2025-00-10", "2025-04-31", "1900-02-29", "2025/03/05", "12025-01-01",
                           "2025-001-01", "+2025-01-01", "2025-01-01 ", "2025-01"}) {
    EXPECT_FALSE(is_calendar_date(date)) << date;
  }
}

}  // namespace
}  // namespace zelvan::generation_jobs
