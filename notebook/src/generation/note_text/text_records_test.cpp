/*
 * Checks how record answers turn into notes JSON by parsing literal answers and comparing the
 * serialized text. The two parsing tests share a helper that turns a failed parse into the word
 * "refused", so accepted and rejected answers can sit side by side. The last test goes in through
 * the contract instead, where the contract value decides which line form is read.
 */
#include "generation/note_text/text_records.h"

#include <gtest/gtest.h>

#include <string>

#include "json/write.h"

namespace zelvan::note_text {
namespace {

// Members come out in the order the parser set them, so the expected texts depend on record order:
// a B record before an O record gives due_date before owner. A failure of another error kind fails
// the test even where "refused" is expected.
std::string read(std::string_view answer, bool visual = false, bool visual_v2 = false) {
  auto records = parse_text_records(answer, visual, visual_v2);
  if (!records) {
    EXPECT_EQ(records.error().variant, EngineError::InvalidModelOutput);
    return "refused";
  }
  return core::json::write(*records).value();
}

constexpr std::string_view kEmpty = R"({"summary":[],"actions":[],"decisions":[],"questions":[]})";

// An S record between A and B does not close the task, a placeholder task drops its owner with it,
// and a title without NONE or a content record is refused. Blank lines may follow END, but another
// record may not.
TEST(TextRecords, TextMode) {
  const struct {
    std::string_view answer;
    std::string_view result;
  } cases[] = {
      {"NONE\nEND", kEmpty},
      {"T: Sync\r\nNONE\nEND\n\n", R"({"summary":[],"actions":[],"decisions":[],"questions":[],"title":"Sync"})"},
      {"T:\nNONE\nEND", "refused"},
      {"NONE\nS: x\nEND", "refused"},
      {"S: Done", "refused"},
      {"S: Done\nEND\n  \n", R"({"summary":["Done"],"actions":[],"decisions":[],"questions":[]})"},
      {"S: Done\nEND\nS: more", "refused"},
      {"A: Ship\nS: s\nB: 2025-01-02\nO: Ana\nEND",
       R"({"summary":["s"],"actions":[{"task":"Ship","due_date":"2025-01-02","owner":"Ana"}],"decisions":[],"questions":[]})"},
      {"A: Ship\nO: Ana\nO: Bo\nEND", "refused"},
      {"A: Ship\nO: TBD\nEND", R"({"summary":[],"actions":[{"task":"Ship"}],"decisions":[],"questions":[]})"},
      {"A: none\nO: Ana\nEND", kEmpty},
      {"O: Ana\nA: Ship\nEND", "refused"},
      {"D: null\nEND", kEmpty},
      {"T: Only\nEND", "refused"},
      {"S: a: b: c\nEND", R"({"summary":["a: b: c"],"actions":[],"decisions":[],"questions":[]})"},
      {"A : Ship\nEND", "refused"},
      {"Summary: x\nD:\nEND", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.answer), c.result) << c.answer;
}

TEST(TextRecords, VisualModes) {
  EXPECT_EQ(read("**Decision:** Go\nEND", true), R"({"summary":[],"actions":[],"decisions":["Go"],"questions":[]})");
  // A line without a label continues the value above it, joined by a line feed.
  EXPECT_EQ(read("Action: Fix door\nthe back one\nEND", true),
            R"({"summary":[],"actions":[{"task":"Fix door\nthe back one"}],"decisions":[],"questions":[]})");
  // In visual mode an owner may come before its task and waits for it; with no task following, the
  // answer is refused.
  EXPECT_EQ(read("Owner: Ana\nTask: Call\nEND", true),
            R"({"summary":[],"actions":[{"task":"Call","owner":"Ana"}],"decisions":[],"questions":[]})");
  EXPECT_EQ(read("Owner: Ana\nEND", true), "refused");

  EXPECT_EQ(read("Summary:\n- one\n- two\nEND", true, true),
            R"({"summary":["one","two"],"actions":[],"decisions":[],"questions":[]})");
  EXPECT_EQ(read("Title: T\nloose\nEND", true, true), "refused");
  // 2025-02-30 has the date shape but names no real day, and it still stays on the action; the
  // parser leaves calendar checking to others.
  EXPECT_EQ(read("Task: Pay\nOwner: Ana\nDue: 2025-02-30\nEND", true, true),
            R"({"summary":["Task: Pay\nOwner: Ana"],"actions":[{"task":"Pay","owner":"Ana","due_date":"2025-02-30"}],"decisions":[],"questions":[]})");
}

TEST(TextRecords, ContractsAndPlaceholders) {
  EXPECT_TRUE(is_text_contract(core::json::Value("notes-visual-v2")));
  EXPECT_FALSE(is_text_contract(core::json::Value("notes-delta-v8")));
  EXPECT_FALSE(is_text_contract(core::json::Value(1)));
  // The whole value has to match, so "n/a." and "none yet" count as ordinary text, and so does an
  // empty value.
  for (std::string_view value : {"n/a", "N/A", "Not Specified", "TBD"}) EXPECT_TRUE(is_placeholder_value(value)) << value;
  for (std::string_view value : {"n/a.", "none yet", "", "Ana"}) EXPECT_FALSE(is_placeholder_value(value)) << value;
}

TEST(TextRecords, AnswersReadByTheirContract) {
  const struct {
    const char* contract;
    const char* answer;
    const char* notes;  // compact JSON, or "refused"
  } cases[] = {
      {"notes-text-v1", "A: Book the room\nEND", R"({"actions":[{"task":"Book the room"}],"decisions":[],"questions":[],"summary":[]})"},
      {"notes-focused-actions-v2", "Task: send the deck | Owner: Ana\nEND",
       R"({"actions":[{"owner":"Ana","task":"send the deck"}],"decisions":[],"questions":[],"summary":[]})"},
      {"notes-focused-actions-v2", "Task: x\nEND.", "refused"},
      {"notes-delta-v8", "A: Book the room\nEND", "refused"},
  };
  for (const auto& c : cases) {
    auto notes = parse_text_answer(c.answer, core::json::Value(c.contract));
    // Sorted members make the expected text independent of the order in which a contract's reader
    // builds its objects.
    const std::string got = notes ? core::json::write(*notes, core::json::MemberOrder::Sorted).value() : "refused";
    if (!notes) {
      EXPECT_EQ(notes.error().variant, EngineError::InvalidModelOutput);
    }
    EXPECT_EQ(got, c.notes) << c.contract << ": " << c.answer;
  }
}

}  // namespace
}  // namespace zelvan::note_text
