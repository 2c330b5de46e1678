/*
 * Checks reading and writing of revision records through the names the sync namespace borrows from
 * the core. Input may be an object or a three-element array; output is an object with its keys in
 * a fixed order.
 */
#include "sync/revision_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"

namespace zelvan::sync {
namespace {

// Text that does not parse is a test failure of its own, so a typing error in a case cannot pass
// for a refusal by the reader.
std::optional<RevisionInfo> read(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  if (!value) return std::nullopt;
  auto info = read_revision_info(*value);
  return info ? std::optional<RevisionInfo>(*info) : std::nullopt;
}

TEST(RevisionInfoTest, ReadsEitherFormAndWritesInDeclaredOrder) {
  const RevisionInfo expected{7, "r1", 300};
  // Key order does not matter on input, and the unknown "origin" key is ignored and not written
  // back.
  for (const char* text : {R"({"bytes":300,"id":"r1","sequence":7})", R"([7,"r1",300])",
                           R"({"sequence":7,"id":"r1","bytes":300,"origin":"x"})"}) {
    SCOPED_TRACE(text);
    auto info = read(text);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, expected);
    EXPECT_EQ(core::json::write(revision_info_to_value(*info)), R"({"sequence":7,"id":"r1","bytes":300})");
  }
}

TEST(RevisionInfoTest, RefusesIncompleteOrMistypedRecords) {
  // The text with "sequence" twice parses, so it is the reader that refuses the repeat, although
  // both values agree.
  for (const char* text : {R"({"sequence":7,"id":"r1"})", R"({"sequence":7,"id":"r1","bytes":-1})",
                           R"({"sequence":7.5,"id":"r1","bytes":1})", R"({"sequence":7,"id":3,"bytes":1})",
                           R"({"sequence":7,"sequence":7,"id":"r1","bytes":1})", R"([7,"r1"])", R"([7,"r1",1,2])",
                           R"("r1")"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read(text));
  }
  auto list = core::json::parse(R"([[1,"a",2],{"sequence":2,"id":"b","bytes":3}])");
  ASSERT_TRUE(list);
  auto infos = read_revision_infos(*list);
  ASSERT_TRUE(infos);
  EXPECT_EQ(*infos, (std::vector<RevisionInfo>{{1, "a", 2}, {2, "b", 3}}));
  EXPECT_EQ(core::json::write(revision_infos_to_value(*infos)),
            R"([{"sequence":1,"id":"a","bytes":2},{"sequence":2,"id":"b","bytes":3}])");
  // One incomplete entry fails the whole list, even after a good one.
  auto bad_list = core::json::parse(R"([[1,"a",2],{"id":"b"}])");
  EXPECT_FALSE(read_revision_infos(*bad_list));
}

}  // namespace
}  // namespace zelvan::sync
