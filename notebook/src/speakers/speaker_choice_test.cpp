/*
 * Checks which texts decode_choice accepts or refuses and the exact bytes encode_choice writes.
 * The first test runs a table of texts against an expected choice or a refusal; the second goes
 * through both functions.
 */
#include "speakers/speaker_choice.h"

#include <gtest/gtest.h>

namespace zelvan::speakers {
namespace {

TEST(SpeakerChoice, ReadsObjectAndPairForms) {
  struct Case {
    const char* text;
    std::optional<Choice> expected;  // none: refused
  };
  const Case cases[] = {
      {R"({"pinned":true})", Choice{std::nullopt, true}},
      {R"({"revision_id":null,"pinned":false})", Choice{std::nullopt, false}},
      {R"({"pinned":false,"revision_id":"r1"})", Choice{"r1", false}},
      {R"({"revision_id":"r1","pinned":true,"later":{"a":1},"later":2})", Choice{"r1", true}},
      {"  [\"r1\",true]\n", Choice{"r1", true}},
      {R"([null,false])", Choice{std::nullopt, false}},
      {R"({"revision_id":"r1"})", std::nullopt},
      {R"({"revision_id":"r1","pinned":null})", std::nullopt},
      {R"({"revision_id":"r1","pinned":1})", std::nullopt},
      {R"({"revision_id":7,"pinned":true})", std::nullopt},
      {R"({"pinned":true,"pinned":true})", std::nullopt},
      {R"(["r1"])", std::nullopt},
      {R"(["r1",true,3])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"pinned":true} {})", std::nullopt},
      {R"("r1")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto choice = decode_choice(c.text);
    // Compares acceptance before the value is touched, since a refused result holds no choice to
    // dereference. A mismatch ends the test here, so the later cases do not run; the trace tells
    // which text it was.
    ASSERT_EQ(bool(choice), c.expected.has_value());
    if (choice) {
      EXPECT_EQ(*choice, *c.expected);
    }
  }
}

TEST(SpeakerChoice, WritesBothKeysAndDropsUnknownOnes) {
  EXPECT_EQ(encode_choice(Choice{std::nullopt, false}), R"({"revision_id":null,"pinned":false})");
  auto read = decode_choice(R"({"other":1,"pinned":true,"revision_id":"r9"})");
  ASSERT_TRUE(read);
  // The input gives "pinned" first and an extra "other"; the output has the declared order and
  // only the two own members.
  EXPECT_EQ(encode_choice(*read), R"({"revision_id":"r9","pinned":true})");
}

}  // namespace
}  // namespace zelvan::speakers
