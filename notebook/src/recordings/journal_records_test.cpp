/*
 * Pins down the stored JSON of journal records: the exact text written, and which texts are read
 * or refused. Tables of cases are run through decode_cursor and decode_event, checking only
 * whether each text reads. Separate checks then cover default values, round trips and texts
 * written back unchanged.
 */
#include "recordings/journal_records.h"

#include <gtest/gtest.h>

namespace zelvan::capture_journal {
namespace {

constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(JournalRecords, CursorWritesOnlyTheMembersItHas) {
  CaptureCursor cursor;
  cursor.recording_id = *core::domain::parse_uuid(kId);
  cursor.next_sequence = 2;
  cursor.next_event = 3;
  cursor.end_ns = 40;
  // The whole text is compared, so member order, missing spaces and the absence of "paused" and
  // "resumed" are all fixed here.
  EXPECT_EQ(encode_cursor(cursor),
            std::string("{\"recording_id\":\"") + kId + "\",\"next_sequence\":2,\"next_event\":3,\"end_ns\":40}");

  cursor.pause = PausedCapture{*core::domain::parse_uuid(kOther), 9, 0};
  cursor.resumed = ResumedPause{*core::domain::parse_uuid(kId), 5};
  const std::string full = encode_cursor(cursor);
  // The pause is an object and keeps its zero observed_ns, while the settled pause below is a bare
  // pair.
  EXPECT_NE(full.find(std::string("\"paused\":{\"id\":\"") + kOther + "\",\"started_at_unix_ms\":9,\"observed_ns\":0}"),
            std::string::npos);
  EXPECT_NE(full.find(std::string("\"resumed\":[\"") + kId + "\",5]"), std::string::npos);
  auto back = decode_cursor(full);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cursor);
}

TEST(JournalRecords, CursorReading) {
  // The members come without braces, so a case can add its own after them; adding "end_ns" again
  // makes a duplicate.
  const std::string head = std::string("\"recording_id\":\"") + kId + "\",\"next_sequence\":5,\"next_event\":9,\"end_ns\":0";
  struct Case {
    std::string text;
    bool reads;
  };
  // "resumed" reads only as a pair of id and length, so the object form and the one-element array
  // fail. "paused" reads in both forms and may leave out observed_ns. The last case is a whole
  // cursor in array form, where the two optional values at the end may be missing.
  const Case cases[] = {
      {"{" + head + ",\"paused\":null,\"resumed\":null}", true},
      {"{" + head + ",\"resumed\":[\"" + kOther + "\",5]}", true},
      {"{" + head + ",\"resumed\":{\"id\":\"" + kOther + "\",\"duration_ns\":5}}", false},
      {"{" + head + ",\"resumed\":[\"" + kOther + "\"]}", false},
      {"{" + head + ",\"paused\":{\"id\":\"" + kOther + "\",\"started_at_unix_ms\":1}}", true},
      {"{" + head + ",\"paused\":[\"" + kOther + "\",1]}", true},
      {"{" + head + ",\"extra\":[1,2]}", true},
      {"{" + head + ",\"end_ns\":1}", false},
      {"{" + head + "} x", false},
      {"{\"recording_id\":\"" + std::string(kId) + "\",\"next_sequence\":5,\"next_event\":9}", false},
      {"{" + head + ",\"next_event\":-1}", false},
      {std::string("[\"") + kId + "\",1,2,3]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_cursor(c.text).has_value(), c.reads);
  }
  auto paused = decode_cursor("{" + head + ",\"paused\":{\"id\":\"" + kOther + "\",\"started_at_unix_ms\":1}}");
  ASSERT_TRUE(paused && paused->pause);
  // A pause stored without observed_ns reads as 0, and writing the cursor again adds the member.
  EXPECT_EQ(paused->pause->observed_ns, 0u);
  EXPECT_NE(encode_cursor(*paused).find("\"observed_ns\":0"), std::string::npos);
}

TEST(JournalRecords, EventReading) {
  // The members stand in the order the writer uses, because this same text is compared with the
  // written event at the end.
  const std::string gap = std::string("{\"schema_version\":1,\"recording_id\":\"") + kId + "\",\"track_id\":\"" + kId +
                          "\",\"monotonic_start_ns\":5,\"duration_ns\":7,\"reason\":\"route_change\"}";
  // The extra member shows that unnamed members are passed over inside the content too, not just
  // around it.
  const std::string segment = std::string("{\"segment_id\":\"") + kOther + "\",\"track_id\":\"" + kId +
                              "\",\"sequence_number\":3,\"monotonic_start_ns\":5,\"duration_ns\":7,\"extra\":1}";
  struct Case {
    std::string text;
    bool reads;
  };
  // Kinds are matched by exact case, so "Gap" fails. A gap under the kind "segment" fails as well,
  // since it has no segment_id or sequence_number.
  const Case cases[] = {
      {"{\"value\":" + gap + ",\"kind\":\"gap\"}", true},
      {"{\"kind\":\"segment\",\"value\":" + segment + ",\"other\":true}", true},
      {"[\"gap\"," + gap + "]", true},
      {"{\"kind\":\"gap\"}", false},
      {"{}", false},
      {"{\"kind\":\"gap\",\"kind\":\"gap\",\"value\":" + gap + "}", false},
      {"{\"kind\":\"Gap\",\"value\":" + gap + "}", false},
      {"{\"kind\":\"segment\",\"value\":" + gap + "}", false},
      {"{\"kind\":\"gap\",\"value\":{\"recording_id\":\"" + std::string(kId) + "\"}}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_event(c.text).has_value(), c.reads);
  }
  std::string wide = gap;
  // 18 is the length of "schema_version":1 with its quotes, so just that member is replaced. A
  // version of 70000 must make the whole event unreadable.
  wide.replace(wide.find("\"schema_version\":1"), 18, "\"schema_version\":70000");
  EXPECT_FALSE(decode_event("{\"kind\":\"gap\",\"value\":" + wide + "}"));

  // A reason the engine does not write itself is written back unchanged.
  auto read = decode_event("{\"kind\":\"gap\",\"value\":" + gap + "}");
  ASSERT_TRUE(read);
  EXPECT_EQ(encode_event(*read), "{\"kind\":\"gap\",\"value\":" + gap + "}");
}

}  // namespace
}  // namespace zelvan::capture_journal
