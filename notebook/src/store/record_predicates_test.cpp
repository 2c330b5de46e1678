/*
 * Exercises the record rules with small JSON literals and hand-built structs, mostly at the edges:
 * empty lists, missing members, wrong types and exact limits. The helper entries turns a JSON
 * array into the vector that the rules view as a span. Finder results are compared by address, so
 * those tests keep the vector in a named variable. The clock test replaces the platform clock for
 * the length of a scope.
 */
#include "store/record_predicates.h"

#include <gtest/gtest.h>

#include <limits>

#include "json/parse.h"
#include "platform/clock.h"

namespace zelvan {
namespace {

using core::json::Value;

// Uses EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
// returns a value. Text that fails to parse is reported and gives an empty list.
std::vector<Value> entries(std::string_view json) {
  auto parsed = core::json::parse(json);
  EXPECT_TRUE(parsed) << json;
  return parsed ? parsed->as_array() : std::vector<Value>{};
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RecordPredicates, SegmentTextLimitCountsCharactersPerEntry) {
  auto with_text = [](const std::string& a, const std::string& b) {
    // The trailing segments, one with a number as its text and one that is no object, must add
    // nothing to the total.
    return R"([{"segments":[{"text":")" + a + R"("},{"text":")" + b + R"("},{"text":7},3]}])";
  };
  // 500 and 12 characters make exactly 512, the largest total allowed.
  EXPECT_TRUE(generation_jobs::segments_within_text_limit(entries(with_text(repeated("a", 500), repeated("b", 12)))));
  // One character more gives 513, which is refused.
  EXPECT_FALSE(generation_jobs::segments_within_text_limit(entries(with_text(repeated("a", 500), repeated("b", 13)))));
  // Characters, not bytes: 200 three-byte characters count 200.
  EXPECT_TRUE(generation_jobs::segments_within_text_limit(entries(with_text(repeated("\xE2\x82\xAC", 200), ""))));
  // The total starts again for every entry; entries without an array pass.
  const std::string two = R"([{"segments":[{"text":")" + repeated("a", 300) + R"("}]},{"segments":{}},)" +
                          R"({"segments":[{"text":")" + repeated("a", 300) + R"("}]}])";
  // The two texts hold 600 characters together, so this passes only if the count restarts between
  // entries.
  EXPECT_TRUE(generation_jobs::segments_within_text_limit(entries(two)));
}

TEST(RecordPredicates, JsonEntryRules) {
  // With no entries there is nothing to contradict the rule, even when no document is known.
  EXPECT_TRUE(sharing::entries_reference_known_documents({}, {}));
  EXPECT_FALSE(sharing::entries_reference_known_documents(entries(R"([{"document_id":"a"}])"), {}));
  EXPECT_TRUE(sharing::entries_reference_known_documents(entries(R"([{"document_id":"a"},{"document_id":"b"}])"),
                                                         {"a", "b"}));
  // The number 1 is no text, so the second entry fails the rule whatever the set holds.
  EXPECT_FALSE(sharing::entries_reference_known_documents(entries(R"([{"document_id":"a"},{"document_id":1}])"),
                                                          {"a"}));

  EXPECT_FALSE(sharing::any_entry_with_other_id({}, "x"));
  EXPECT_FALSE(sharing::any_entry_with_other_id(entries(R"([{"id":"x"},{"id":"x"}])"), "x"));
  EXPECT_TRUE(sharing::any_entry_with_other_id(entries(R"([{"id":"x"},{}])"), "x"));

  // The first two entries each match only one of the two conditions, so the finder has to test
  // both on the same entry to reach the third.
  const auto owned = entries(R"([{"owner_account":"b","document":{"id":"d"}},
                                 {"owner_account":"a","document":{"id":"e"}},
                                 {"owner_account":"a","document":{"id":"d"},"n":1}])");
  const Value* found = sharing::find_owned_document_entry(owned, "a", "d");
  ASSERT_NE(found, nullptr);
  // Checks that the result is the element itself and not a copy.
  EXPECT_EQ(found, &owned[2]);
  EXPECT_EQ(sharing::find_owned_document_entry(owned, "c", "d"), nullptr);

  // None of these qualifies: an empty array, an object in place of an array, and an entry that is
  // a number.
  EXPECT_FALSE(generation_jobs::any_with_segments(entries(R"([{"segments":[]},{"segments":{"a":1}},2])")));
  EXPECT_TRUE(generation_jobs::any_with_segments(entries(R"([{"segments":[]},{"segments":[0]}])")));
  EXPECT_FALSE(generation_jobs::any_incomplete(entries(R"([{"complete":true}])")));
  // Anything but the boolean true is incomplete: a missing member, false, the number 1 and an
  // entry that is no object.
  for (const char* other : {R"([{}])", R"([{"complete":false}])", R"([{"complete":1}])", R"([3])"}) {
    EXPECT_TRUE(generation_jobs::any_incomplete(entries(other))) << other;
  }
  // Neither 2.0 nor the text "2" counts as index 2. Two entries do match, and the first of them,
  // at position 3, is expected.
  const auto indexed = entries(R"([{"index":-1},{"index":2.0},{"index":"2"},{"index":2},{"index":2}])");
  EXPECT_EQ(generation_jobs::find_by_index(indexed, 2), &indexed[3]);
  EXPECT_EQ(generation_jobs::find_by_index(indexed, 1), nullptr);

  // Absent members compare as null and match one another.
  EXPECT_EQ(notebook_overview::count_new_documents(entries(R"([{},{"x":1}])"), entries(R"([{}])")), 0u);
  EXPECT_EQ(notebook_overview::count_new_documents(entries(R"([{"document_id":"a"},{"document_id":"b"}])"),
                                                   entries(R"([{"document_id":"a"}])")),
            1u);
  // Both entries count although they are equal, because entries are compared with the stored list
  // and not with one another.
  EXPECT_EQ(notebook_overview::count_new_documents(entries(R"([{},{}])"), {}), 2u);
}

TEST(RecordPredicates, TextRules) {
  // The first text has a non-ASCII capital, so lowering only ASCII letters would give "Äbc" and
  // fail the checks below.
  const std::vector<std::string> mixed = {"ÄBC", "Straße"};
  EXPECT_TRUE(document_edits::all_in_lowercased({}, mixed));
  EXPECT_TRUE(document_edits::all_in_lowercased(std::vector<std::string>{"äbc", "straße"}, mixed));
  // The wanted text is not lowered, so it misses even though the same spelling is in the list.
  EXPECT_FALSE(document_edits::all_in_lowercased(std::vector<std::string>{"ÄBC"}, mixed));
  EXPECT_TRUE(document_edits::any_lowercased_contains("", std::vector<std::string>{"x"}));
  EXPECT_FALSE(document_edits::any_lowercased_contains("", {}));
  EXPECT_TRUE(document_edits::any_lowercased_contains("äb", mixed));
  EXPECT_FALSE(document_edits::any_lowercased_contains("ÄB", mixed));

  EXPECT_TRUE(search::all_valid_uuids({}));
  // The second text shows that the form in braces is accepted.
  EXPECT_TRUE(search::all_valid_uuids(std::vector<std::string>{"11111111-1111-4111-8111-111111111111",
                                                               "{11111111-1111-4111-8111-111111111111}"}));
  EXPECT_FALSE(search::all_valid_uuids(std::vector<std::string>{"11111111-1111-4111-8111-111111111111", "x"}));

  auto segment = [](std::string text, std::uint64_t start, std::uint64_t end) {
    note_record::TranscriptSegment s;
    s.text = std::move(text);
    s.start_ms = start;
    s.end_ms = end;
    return s;
  };
  // Only "hello" counts. The others have zero length, blank text, or an end before their start.
  const std::vector<note_record::TranscriptSegment> segments = {
      segment("hello", 0, 10), segment("same", 5, 5), segment("  \t", 0, 10), segment("late", 10, 2)};
  EXPECT_EQ(exports::count_timed_segments(segments), 1u);

  // The two counted are "/a/b.enc" and "c"; the first path has the excluded name and "/" has no
  // file name.
  const std::vector<std::filesystem::path> paths = {"/a/cloud-integrations.enc", "/a/b.enc", "/", "c"};
  EXPECT_EQ(cloud_integrations::count_other_files(paths), 2u);
}

TEST(RecordPredicates, NodeSizeBounds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Both bounds are included in the valid range.
  EXPECT_FALSE(mindmap::has_invalid_node_size(std::vector<mindmap::NodeSize>{{24, 2000}, {100, 24}}));
  // Each bad size breaks one measure only and follows a valid node, so the scan must check width
  // and height and go past the first node.
  for (const mindmap::NodeSize bad : {mindmap::NodeSize{23.99, 100}, mindmap::NodeSize{100, 2000.01},
                                      mindmap::NodeSize{inf, 100}, mindmap::NodeSize{100, nan}}) {
    const std::vector<mindmap::NodeSize> nodes = {{100, 100}, bad};
    EXPECT_TRUE(mindmap::has_invalid_node_size(nodes));
    EXPECT_TRUE(notebook_overview_map::has_invalid_node_size(nodes));
  }
}

TEST(RecordPredicates, ClockBeforeTheEpochIsZero) {
  {
    // The inner block ends this replacement before the second clock is installed.
    core::platform::testing::ScopedClock clock([] { return std::int64_t{-5}; });
    EXPECT_EQ(recording_controls::now_unix_ms(), 0u);
  }
  core::platform::testing::ScopedClock clock([] { return std::int64_t{1700000000123}; });
  EXPECT_EQ(recording_controls::now_unix_ms(), 1700000000123u);
}

}  // namespace
}  // namespace zelvan
