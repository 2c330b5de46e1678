/*
 * Exercises the reading, writing and matching of document scopes. The first test runs one table of
 * JSON texts through both reading modes, the second compares exact written text and reads it back,
 * and the third covers matching along with the ids given out as text.
 */
#include "automations/document_scope.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/write.h"

namespace core {
namespace {

// Has to stay lower-case and hyphenated, because the tests compare it with ids that were parsed
// and formatted again.
constexpr const char* kId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(DocumentScope, ReadsBothKindsStoredAndFromCommands) {
  const std::string id = std::string("\"") + kId + "\"";
  // Each row gives one text and the outcome in both modes. The same id listed twice counts as 2,
  // since duplicates are kept. A lone id outside an array is refused, and so is a kind in other
  // letter case. Of the numbers, a command may send 0 or 1 but not 2, and not -0.0 either,
  // although it equals zero.
  const struct {
    std::string text;
    bool stored_ok;   // read as a stored record
    bool command_ok;  // read from a command, where the kind may be a number
    // This and `ids` count only in a mode that reads; in rows refused both ways they are never
    // compared.
    bool all_notes;
    std::size_t ids;
  } cases[] = {
      {R"({"kind":"all_notes"})", true, true, true, 0},
      {R"({"kind":"all_notes","ids":["x"],"more":1})", true, true, true, 0},  // other keys ignored
      {R"({"kind":"documents","ids":[]})", true, true, false, 0},
      {R"({"ids":[)" + id + "," + id + R"(],"kind":"documents","more":1})", true, true, false, 2},
      {R"({"kind":0})", false, true, true, 0},
      {R"({"kind":1,"ids":[)" + id + "]}", false, true, false, 1},
      {R"({"kind":"documents"})", false, false, false, 0},
      {R"({"kind":"documents","ids":null})", false, false, false, 0},
      {R"({"kind":"documents","ids":["no"]})", false, false, false, 0},
      {R"({"kind":"documents","ids":)" + id + "}", false, false, false, 0},
      {R"({"kind":"All_notes"})", false, false, false, 0},
      {R"({"kind":2})", false, false, false, 0},
      {R"({"kind":-0.0})", false, false, false, 0},
      {R"({"ids":[]})", false, false, false, 0},
      {R"("all_notes")", false, false, false, 0},
      {R"(["all_notes"])", false, false, false, 0},
  };
  for (const auto& c : cases) {
    const auto value = json::parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    for (const bool by_number : {false, true}) {
      const auto scope = read_document_scope(*value, by_number);
      // Stops the test on a mismatch; past this line a missing scope is an expected refusal, which
      // `continue` skips before anything is dereferenced.
      ASSERT_EQ(scope.has_value(), by_number ? c.command_ok : c.stored_ok) << c.text << " " << by_number;
      if (!scope) continue;
      EXPECT_EQ(scope->all_notes, c.all_notes) << c.text;
      EXPECT_EQ(scope->ids.size(), c.ids) << c.text;
    }
  }
}

TEST(DocumentScope, WritesWhatItReadsIdsInStoredOrder) {
  const domain::Uuid a = *domain::parse_uuid(kId);
  const domain::Uuid b = *domain::parse_uuid("ffffffff-0000-4000-8000-000000000001");
  EXPECT_EQ(json::write(document_scope_value(DocumentScope{})), R"({"kind":"all_notes"})");
  // The larger id comes first, so sorting the ids on the way out or back in would break the
  // comparisons below.
  const DocumentScope listed{false, {b, a}};
  const auto text = json::write(document_scope_value(listed));
  EXPECT_EQ(text, std::string(R"({"kind":"documents","ids":["ffffffff-0000-4000-8000-000000000001",")") + kId +
                      R"("]})");
  const auto again = read_document_scope(*json::parse(*text), false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, listed);
}

TEST(DocumentScope, AllowsListedDocumentsOnly) {
  const domain::Uuid id = *domain::parse_uuid(kId);
  const domain::Uuid other = *domain::parse_uuid("ffffffff-0000-4000-8000-000000000001");
  EXPECT_TRUE(scope_allows(DocumentScope{}, id));
  // An empty list covers nothing, while the default scope one line up covers everything.
  EXPECT_FALSE(scope_allows(DocumentScope{false, {}}, id));
  // The wanted id stands second, so a check of the first entry alone would not pass.
  EXPECT_TRUE(scope_allows(DocumentScope{false, {other, id}}, id));
  EXPECT_FALSE(scope_allows(DocumentScope{false, {other}}, id));
  EXPECT_FALSE(scope_document_ids(DocumentScope{}));
  EXPECT_EQ(scope_document_ids(DocumentScope{false, {other, id}}),
            (std::vector<std::string>{"ffffffff-0000-4000-8000-000000000001", kId}));
}

}  // namespace
}  // namespace core
