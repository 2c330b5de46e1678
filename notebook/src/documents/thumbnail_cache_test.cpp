/*
 * Runs a table of JSON entries against one fixed attachment id and one metadata value and checks
 * which are kept. Apart from the array in the last row, each rejected entry spoils one field of an
 * otherwise matching object, so a failure points at the check for that field.
 */
#include "documents/thumbnail_cache.h"

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/testing/json_text.h"

namespace zelvan::documents {
namespace {

// Lower case matters for the upper-case row: ids are compared byte for byte, so the same UUID in
// capitals is a mismatch.
constexpr std::string_view kAttachment = "6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94";

using core::json::testing::parsed;

TEST(CachedThumbnail, KeptOnlyForTheSameVersionAssetAndMetadata) {
  // Reversing the members leaves the canonical text as it is, while turning [1,2] into [2,1]
  // changes it: sorting applies to member names, not to array elements.
  const core::json::Value metadata =
      parsed(R"({"size":1024,"mime":"image/png","pages":[1,2],"hash":null})");
  // The first row also carries a "thumbnail" member, which the match ignores.
  const struct {
    const char* name;
    const char* entry;
    bool kept;
  } cases[] = {
      {"matching",
       R"({"version":2,"asset_id":"6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94","thumbnail":"AA==",
           "metadata":{"size":1024,"mime":"image/png","pages":[1,2],"hash":null}})",
       true},
      {"metadata members in another order",
       R"({"version":2,"asset_id":"6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94",
           "metadata":{"hash":null,"pages":[1,2],"mime":"image/png","size":1024}})",
       true},
      {"older version",
       R"({"version":1,"asset_id":"6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94",
           "metadata":{"size":1024,"mime":"image/png","pages":[1,2],"hash":null}})",
       false},
      {"version as float",
       R"({"version":2.0,"asset_id":"6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94",
           "metadata":{"size":1024,"mime":"image/png","pages":[1,2],"hash":null}})",
       false},
      {"version as text",
       R"({"version":"2","asset_id":"6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94",
           "metadata":{"size":1024,"mime":"image/png","pages":[1,2],"hash":null}})",
       false},
      {"other attachment",
       R"({"version":2,"asset_id":"7f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94",
           "metadata":{"size":1024,"mime":"image/png","pages":[1,2],"hash":null}})",
       false},
      {"asset id in upper case",
       R"({"version":2,"asset_id":"6F1C3A52-8D4E-4B7A-9C2F-0E5D1B3A7C94",
           "metadata":{"size":1024,"mime":"image/png","pages":[1,2],"hash":null}})",
       false},
      {"changed metadata",
       R"({"version":2,"asset_id":"6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94",
           "metadata":{"size":2048,"mime":"image/png","pages":[1,2],"hash":null}})",
       false},
      {"metadata array in another order",
       R"({"version":2,"asset_id":"6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94",
           "metadata":{"size":1024,"mime":"image/png","pages":[2,1],"hash":null}})",
       false},
      {"metadata missing",
       R"({"version":2,"asset_id":"6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94"})", false},
      {"not an object", R"([2,"6f1c3a52-8d4e-4b7a-9c2f-0e5d1b3a7c94"])", false},
  };
  for (const auto& c : cases) {
    // The name tells the rows apart in the output, as they share this one expectation. EXPECT
    // rather than ASSERT lets the later rows run after a failure.
    EXPECT_EQ(cached_thumbnail_matches(parsed(c.entry), kAttachment, metadata), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace zelvan::documents
