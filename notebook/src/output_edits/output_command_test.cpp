/*
 * Checks the decoding of output commands from JSON text: which object and array forms are taken,
 * which fail, and which change is left when a patch names a field twice. Both tests go through
 * decode, which parses the text and hands the value to decode_output_command.
 */
#include "output_edits/output_command.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace zelvan::output_edits {
namespace {

constexpr const char* kDoc = "00000000-0000-4000-8000-00000000000d";

core::json::Decoded<OutputCommand> decode(const std::string& text) {
  return decode_output_command(core::json::parse(text).value());
}

TEST(OutputCommand, FormsThatDecodeAndFormsThatFail) {
  // The id with its JSON quotes, ready to be spliced into a case as a value.
  const std::string d = std::string("\"") + kDoc + "\"";
  // Position 3 is compare and 4 lies past the last action. Names are case-sensitive, so "Get"
  // fails. A select may leave out revision_id as an object but not as an array.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"action":"get","document_id":)" + d + "}", true},
      {R"({"action":"get","document_id":)" + d + R"(,"revision_id":"x"})", true},
      {R"({"action":"select","document_id":)" + d + "}", true},
      {R"({"action":"select","document_id":)" + d + R"(,"revision_id":null})", true},
      {R"(["select",)" + d + "]", false},
      {R"(["select",)" + d + ",null]", true},
      {R"({"action":3,"document_id":)" + d + R"(,"left_id":)" + d + R"(,"right_id":)" + d + "}", true},
      {R"({"action":4,"document_id":)" + d + "}", false},
      {R"({"action":"Get","document_id":)" + d + "}", false},
      {R"({"action":"edit","document_id":)" + d + R"(,"patch":{}})", false},
      {R"({"action":"edit","document_id":)" + d + R"(,"patch":{},"now_ms":1})", true},
      {R"({"action":"edit","document_id":)" + d + R"(,"patch":[],"now_ms":1})", false},
      {R"({"action":"edit","document_id":)" + d + R"(,"patch":{"title":{"value":1}},"now_ms":1})", false},
      {R"({"action":"get","document_id":)" + d + R"(,"document_id":)" + d + "}", false},
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(decode(c.text)), c.ok) << c.text;
}

TEST(OutputCommand, ARepeatedPatchFieldKeepsTheLastChange) {
  auto command = decode(std::string(R"({"action":"edit","document_id":")") + kDoc +
                        R"(","patch":{"title":{"before":"a","value":"b"},"title":{"before":"a","value":"c"}},"now_ms":7})");
  ASSERT_TRUE(command);
  const auto& edit = std::get<output_action::Edit>(command->action);
  // Both changes have the key "title", so one entry is left, holding the second change with the
  // value "c".
  ASSERT_EQ(edit.patch.size(), 1u);
  EXPECT_EQ(edit.patch.at("title").value, core::json::Value("c"));
  EXPECT_EQ(edit.now_ms, 7);
}

}  // namespace
}  // namespace zelvan::output_edits
