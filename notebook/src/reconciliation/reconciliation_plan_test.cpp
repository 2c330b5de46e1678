/*
 * Checks the strictness of the three record readers with literal JSON. Well-formed records must
 * read whatever the order of their keys, and missing, unknown, repeated or ill-typed members must
 * be refused.
 */
#include "reconciliation/reconciliation_plan.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace zelvan::reconciliation {
namespace {

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; after a
// failed parse the caller goes on with a default Value.
core::json::Value parse(std::string_view text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : core::json::Value();
}

TEST(ReconciliationRecords, ReadOnlyTheKeysOfTheirKind) {
  // "op" stands between other members and "snapshot" comes last, so the read cannot depend on
  // order.
  auto plan = read_plan(parse(R"({"operations":[{"sources":[],"op":"withdraw","target":1},)"
                              R"({"op":"supersede","target":3,"replacement":7,"sources":[0,2]}],"snapshot":"h"})"));
  ASSERT_TRUE(plan) << plan.error().detail;
  EXPECT_EQ(plan->snapshot, "h");
  ASSERT_EQ(plan->operations.size(), 2u);
  EXPECT_EQ(plan->operations[0], (ReconciliationOperation{OperationKind::Withdraw, 1, std::nullopt, {}}));
  EXPECT_EQ(plan->operations[1], (ReconciliationOperation{OperationKind::Supersede, 3, 7, {0, 2}}));
  EXPECT_TRUE(read_plan(parse(R"({"snapshot":"","operations":[]})")));

  // In turn: a tag in the wrong case, a supersession without its replacement, a replacement on
  // another kind, a negative source, a repeated target, and no tag.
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
  // 2.0 is refused although its value is whole.
  for (const char* bad : {R"({"target":2.0,"raw":"A"})", R"({"target":-1,"raw":"A"})", R"({"target":1})",
                          R"({"target":1,"raw":"A","why":""})"}) {
    EXPECT_FALSE(read_response(parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace zelvan::reconciliation
