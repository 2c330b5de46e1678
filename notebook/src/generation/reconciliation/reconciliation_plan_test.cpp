/*
 * Tests the strict reading of the records and the two written forms of a plan. Texts are parsed as
 * JSON first and then read, so a refusal is checked at the record reader and not at the parser.
 * The second test reads one plan from two spellings and expects the same compact text and digest
 * from both.
 */
#include "generation/reconciliation/reconciliation_plan.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::reconciliation {
namespace {

// A text that does not parse is reported here and replaced by a default value, so the test can go
// on.
core::json::Value parse(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : core::json::Value();
}

TEST(ReconciliationRecords, ReadOnlyTheKeysOfTheirKind) {
  // The keys come in no fixed order and the first operation has no sources. Reading accepts that;
  // it is apply_plan that refuses an operation without sources.
  auto plan = read_plan(parse(R"({"operations":[{"sources":[],"op":"withdraw","target":1},)"
                              R"({"op":"supersede","target":3,"replacement":7,"sources":[0,2]}],"snapshot":"h"})"));
  ASSERT_TRUE(plan) << plan.error().detail;
  EXPECT_EQ(plan->snapshot, "h");
  ASSERT_EQ(plan->operations.size(), 2u);
  EXPECT_EQ(plan->operations[0], (ReconciliationOperation{OperationKind::Withdraw, 1, std::nullopt, {}}));
  EXPECT_EQ(plan->operations[1], (ReconciliationOperation{OperationKind::Supersede, 3, 7, {0, 2}}));
  EXPECT_TRUE(read_plan(parse(R"({"snapshot":"","operations":[]})")));

  // In order: a name in the wrong case, a missing replacement, a replacement where none belongs, a
  // negative source, a repeated key and a missing "op".
  for (const char* bad : {R"({"op":"Withdraw","target":1,"sources":[0]})",
                          R"({"op":"supersede","target":1,"sources":[0]})",
                          R"({"op":"resolve","target":1,"replacement":2,"sources":[0]})",
                          R"({"op":"reinstate","target":1,"sources":[-1]})",
                          R"({"op":"reinstate","target":1,"sources":[0],"target":1})",
                          R"({"target":1,"sources":[0]})"}) {
    EXPECT_FALSE(read_operation(parse(bad))) << bad;
  }
  EXPECT_FALSE(read_plan(parse(R"({"snapshot":"","operations":[],"x":0})")));
  EXPECT_FALSE(read_plan(parse(R"({"operations":[]})")));
  EXPECT_TRUE(read_response(parse(R"({"raw":"A","target":2})")));
  // 2.0 is refused although its value is whole, because the reader wants an integer without a
  // fraction.
  for (const char* bad : {R"({"target":2.0,"raw":"A"})", R"({"target":-1,"raw":"A"})", R"({"target":1})",
                          R"({"target":1,"raw":"A","why":""})"}) {
    EXPECT_FALSE(read_response(parse(bad))) << bad;
  }
}

TEST(ReconciliationRecords, CompactFormIsFixedWhateverTheOrderRead) {
  // The quote and the control character stay escaped, while the letter after them, an escape in
  // the input, is written as itself. The replacement is the largest 64-bit number, which would
  // lose digits if it passed through a double.
  constexpr std::string_view kCompact =
      "{\"snapshot\":\"s\\\"\\u001f\u00e9\",\"operations\":[{\"op\":\"withdraw\",\"target\":4,\"sources\":[1,2]},"
      "{\"op\":\"supersede\",\"target\":3,\"replacement\":18446744073709551615,\"sources\":[0,2]}]}";
  for (const char* text :
       {R"({"snapshot":"s\"\u001f\u00e9","operations":[{"op":"withdraw","target":4,"sources":[1,2]},)"
        R"({"op":"supersede","target":3,"replacement":18446744073709551615,"sources":[0,2]}]})",
        R"({"operations":[{"sources":[1,2],"target":4,"op":"withdraw"},)"
        R"({"sources":[0,2],"replacement":18446744073709551615,"op":"supersede","target":3}],"snapshot":"s\"\u001f\u00e9"})"}) {
    auto plan = read_plan(parse(text));
    ASSERT_TRUE(plan) << text;
    EXPECT_EQ(plan_compact_text(*plan), kCompact);
    EXPECT_EQ(plan_digest(*plan), core::text::sha256_hex(kCompact));
    // The value form sorts every object's members and reads back as the same plan.
    const auto written = core::json::write(plan_to_value(*plan));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, core::json::write(plan_to_value(*plan), core::json::MemberOrder::Sorted));
    // Comparing whole plans shows that the sorted form loses nothing, the large replacement
    // included.
    EXPECT_EQ(*read_plan(parse(*written)), *plan);
  }
  EXPECT_EQ(*core::json::write(operation_to_value({OperationKind::Supersede, 3, 7, {0, 2}})),
            R"({"op":"supersede","replacement":7,"sources":[0,2],"target":3})");
}

}  // namespace
}  // namespace zelvan::reconciliation
