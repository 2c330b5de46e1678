/*
 * Checks the stored form of speaker revisions: what is read, what is refused and the exact text
 * written back. One well-formed revision serves as the round-trip sample and as the base from
 * which most of the malformed texts are made by a single replacement.
 */
#include "speakers/speaker_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace zelvan::speakers {
namespace {

// Written in the declared member order and without spaces, because the round trip compares bytes.
// The fragments replaced in the refusal cases must match this text exactly.
constexpr std::string_view kRevision =
    R"({"id":"r1","recording_id":"n1","parent_revision_id":null,"source":"model","model_id":"diar-1",)"
    R"("created_at_unix_ms":-7,"speakers":{"s1":"Speaker 1"},)"
    R"("turns":[{"id":"t1","start_ms":0,"end_ms":1000,"speaker_id":"s1","confidence":0.75}]})";

// Replaces the first occurrence only. A fragment that is no longer in the text is reported, since
// the unchanged text would be a well-formed revision and not the case meant.
std::string with(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  const auto at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(SpeakerRecords, RevisionRoundTripsInItsWrittenForm) {
  auto read = decode_speaker_revision(kRevision);
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_EQ(read->created_at_unix_ms, -7);
  ASSERT_EQ(read->turns.size(), 1u);
  EXPECT_EQ(read->turns[0].confidence, 0.75F);
  // Also shows that -7 and 0.75 come back in the same spelling, 0.75 being exact as a float.
  EXPECT_EQ(encode_speaker_revision(*read), std::string(kRevision));
}

TEST(SpeakerRecords, WritesNullsAndSortsSpeakersAndKeptMembers) {
  // No parent, a turn without confidence, speakers out of order with a
  // repeated id, and unknown members (one repeated) in no particular order.
  const std::string text =
      R"({"zeta":{"b":[1,{"x":null}]},"id":"r1","recording_id":"n1","source":"user","model_id":"m",)"
      R"("created_at_unix_ms":5,"speakers":{"b":"Bee","a":"Old","a":"Ay"},"alpha":3,"alpha":4,)"
      R"("turns":[{"id":"t1","start_ms":1,"end_ms":2,"speaker_id":"a","extra":true},)"
      R"(["t2",2,3,"b",null]]})";
  auto read = decode_speaker_revision(text);
  ASSERT_TRUE(read) << read.error().detail;
  // The repeated keys end as "Ay" and 4, the later values. "alpha" comes before "zeta" although it
  // was read after it. The turn's "extra" is gone, while the revision's own unknown members are
  // kept, and the turn given as an array is written as an object.
  EXPECT_EQ(encode_speaker_revision(*read),
            R"({"id":"r1","recording_id":"n1","parent_revision_id":null,"source":"user","model_id":"m",)"
            R"("created_at_unix_ms":5,"speakers":{"a":"Ay","b":"Bee"},)"
            R"("turns":[{"id":"t1","start_ms":1,"end_ms":2,"speaker_id":"a","confidence":null},)"
            R"({"id":"t2","start_ms":2,"end_ms":3,"speaker_id":"b","confidence":null}],)"
            R"("alpha":4,"zeta":{"b":[1,{"x":null}]}})");
}

TEST(SpeakerRecords, NonFiniteConfidenceIsWrittenAsNull) {
  // Infinity has no JSON number, so the value tree must already hold null before any text is
  // written.
  SpeakerTurn turn{"t", 0, 1, "s", std::numeric_limits<float>::infinity()};
  EXPECT_TRUE(speaker_turn_to_value(turn).find("confidence")->is_null());
}

TEST(SpeakerRecords, RefusesMalformedRevisions) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Each case departs from the accepted form in one way, so a refusal points to one rule. The
  // short turn array has four values where five are needed, null included.
  const Case cases[] = {
      {"array form", R"(["r1","n1",null,"model","m",0,{},[]])"},
      {"no speakers", with(kRevision, R"("speakers":{"s1":"Speaker 1"},)", "")},
      {"no turns", with(kRevision, R"(,"turns":[{"id":"t1","start_ms":0,"end_ms":1000,"speaker_id":"s1","confidence":0.75}])", "")},
      {"repeated own member", with(kRevision, R"("source":"model")", R"("source":"model","source":"model")")},
      {"null source", with(kRevision, R"("source":"model")", R"("source":null)")},
      {"numeric parent", with(kRevision, R"("parent_revision_id":null)", R"("parent_revision_id":3)")},
      {"fractional time", with(kRevision, R"("created_at_unix_ms":-7)", R"("created_at_unix_ms":1.5)")},
      {"time beyond 64 bits", with(kRevision, R"("created_at_unix_ms":-7)", R"("created_at_unix_ms":9223372036854775808)")},
      {"speaker name not text", with(kRevision, R"("s1":"Speaker 1")", R"("s1":1)")},
      {"negative start", with(kRevision, R"("start_ms":0)", R"("start_ms":-1)")},
      {"repeated turn member", with(kRevision, R"("end_ms":1000)", R"("end_ms":1000,"end_ms":1000)")},
      {"short turn array", with(kRevision, R"({"id":"t1","start_ms":0,"end_ms":1000,"speaker_id":"s1","confidence":0.75})", R"(["t1",0,1000,"s1"])")},
      {"text after the object", std::string(kRevision) + " {}"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(decode_speaker_revision(c.text)) << c.what;
  }
  // Sets the boundary for the last case above: trailing white space is accepted, a second JSON
  // value is not.
  EXPECT_TRUE(decode_speaker_revision(std::string(kRevision) + " \n"));
}

}  // namespace
}  // namespace zelvan::speakers
