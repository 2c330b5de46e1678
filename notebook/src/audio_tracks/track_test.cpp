/*
 * Pins the stored JSON forms of tracks, voice groups, quality counts and voice imports, plus the
 * sort order of tracks. The fixtures build text from a shared head and a caller's extra members,
 * so a case differs from a valid record only in what it names. Acceptance tables feed good and bad
 * text to the readers; the round-trip tests compare encoder output byte for byte, which makes
 * member order and the omission of absent values part of the contract.
 */
#include "audio_tracks/track.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace zelvan::audio_tracks {
namespace {

// The first member of every group_json group and also its id, matching the rule that a group is
// named after its first member.
const std::string kA = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";
const std::string kB = "0b6e8a53-3c3e-4f0c-9d62-5f0e2f1d9a10";
// Has the shape of a lower-case SHA-256 digest, and serves as both fingerprint and model digest.
const std::string kHex(64, 'a');

// Holds the seven required members without braces, so a test can put other members before or after
// them. The negative time shows that creation times are signed.
const std::string kTrackHead = R"("id":"t","recording_id":"r","algorithm":"x","created_at_unix_ms":-5,)"
                               R"("sample_count":10,"chunks":1,"ready":true)";

// A non-empty extra must begin with its own comma, as in ,"kind":null, because the head ends
// without one.
std::string track_object(const std::string& extra) { return "{" + kTrackHead + extra + "}"; }

// Leaves quality out unless extra supplies it. As with track_object, extra starts with a comma and
// lands after the last member.
std::string group_json(const std::string& extra = "") {
  return R"({"id":")" + kA + R"(","members":[")" + kA + R"(",")" + kB + R"("],"source_fingerprint":")" + kHex +
         R"(","model_id":"sep/v1","model_sha256":")" + kHex + "\"" + extra + "}";
}

// Each row is decoded alone. The rows cover both encodings, an object with named members and an
// array with values by position, where seven values are required and up to ten are read.
TEST(TrackRecord, ReadsTheFormsItAccepts) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // Repeats are refused for known members, while the unknown "later" may even appear twice. Null
  // stands for absence in group and output_index but not in kind. An output index has to fit 8
  // bits, so 256 is the first value refused.
  const Case cases[] = {
      {"minimal object", track_object(""), true},
      {"members in any order", R"({"ready":false,"chunks":0,"sample_count":1,"created_at_unix_ms":0,)"
                               R"("algorithm":"a","recording_id":"r","id":"t"})", true},
      {"unknown member passed over", track_object(R"(,"later":{"x":[1]},"later":2)"), true},
      {"null group and index read as absent", track_object(R"(,"group":null,"output_index":null)"), true},
      {"kind as a one-member object", track_object(R"(,"kind":{"voice_isolation":null})"), true},
      {"without ready", R"({"id":"t","recording_id":"r","algorithm":"x","created_at_unix_ms":1,)"
                        R"("sample_count":10,"chunks":1})", false},
      {"repeated member", track_object(R"(,"chunks":2)"), false},
      {"unknown kind", track_object(R"(,"kind":"Noise_reduction")"), false},
      {"kind null", track_object(R"(,"kind":null)"), false},
      {"kind object holding a value", track_object(R"(,"kind":{"voice_isolation":{}})"), false},
      {"ready as text", R"({"id":"t","recording_id":"r","algorithm":"x","created_at_unix_ms":1,)"
                        R"("sample_count":10,"chunks":1,"ready":"true"})", false},
      {"time with a fraction", R"({"id":"t","recording_id":"r","algorithm":"x","created_at_unix_ms":1.0,)"
                               R"("sample_count":10,"chunks":1,"ready":true})", false},
      {"negative sample count", R"({"id":"t","recording_id":"r","algorithm":"x","created_at_unix_ms":1,)"
                                R"("sample_count":-1,"chunks":1,"ready":true})", false},
      {"output index past 8 bits", track_object(R"(,"output_index":256)"), false},
      {"group without model digest", track_object(R"(,"group":{"id":"g","members":[],)"
                                                  R"("source_fingerprint":"f","model_id":"m"})"), false},
      {"array of the seven required", R"(["t","r","x",1,10,1,true])", true},
      {"array with every value", R"(["t","r","x",1,10,1,true,"voice_isolation",)" + group_json() + ",2]", true},
      {"array missing ready", R"(["t","r","x",1,10,1])", false},
      {"array with a value too many", R"(["t","r","x",1,10,1,true,"noise_reduction",null,null,0])", false},
      {"trailing text", track_object("") + " x", false},
  };
  for (const Case& c : cases) {
    // Puts the row's name into a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bool(decode_track(c.text)), c.ok) << c.text;
  }
}

// Decoding and encoding are not symmetric here: a missing kind comes back as an explicit one,
// while null group and output_index are dropped from the text.
TEST(TrackRecord, MissingKindIsNoiseReductionAndAbsentsStayAbsent) {
  auto track = decode_track(track_object(R"(,"group":null,"output_index":null)"));
  ASSERT_TRUE(track);
  EXPECT_EQ(track->kind, CleanupKind::NoiseReduction);
  EXPECT_FALSE(track->group);
  EXPECT_FALSE(track->output_index);
  EXPECT_EQ(track->created_at_unix_ms, -5);
  EXPECT_EQ(encode_track(*track), track_object(R"(,"kind":"noise_reduction")"));
}

// The input puts output_index and group ahead of the required members, so matching the expected
// text proves that the encoder imposes its own order instead of keeping the input's.
TEST(TrackRecord, VoiceTrackWritesEveryMemberInDeclaredOrder) {
  auto track = decode_track(R"({"output_index":2,"group":)" + group_json(R"(,"quality":{"clipped_samples":3})") +
                            R"(,"kind":"voice_isolation",)" + kTrackHead + "}");
  ASSERT_TRUE(track);
  // Only clipped_samples was given, so the other count has to read as 0; the expected text below
  // then spells out both.
  EXPECT_EQ(track->group->quality, (VoiceQuality{0, 3}));
  const std::string expected = track_object(R"(,"kind":"voice_isolation","group":)" +
                                            group_json(R"(,"quality":{"uncertain_transitions":0,"clipped_samples":3})") +
                                            R"(,"output_index":2)");
  EXPECT_EQ(encode_track(*track), expected);
  // Decoding the encoder's own text must give an equal track, so nothing is lost between writing
  // and reading.
  auto again = decode_track(expected);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *track);
}

// Stricter than the track and group readers, which pass over unknown members: here one is an
// error. Either count may be missing and reads as 0, but null is not a way to leave it out. In
// array form values fill from the front, so [4] sets uncertain_transitions.
TEST(VoiceQualityRecord, RefusesUnknownMembersAndDefaultsToZero) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when ok is true; the refused rows leave it at zeros.
    VoiceQuality expected;
  };
  const Case cases[] = {
      {"{}", true, {0, 0}},
      {"[]", true, {0, 0}},
      {"[4]", true, {4, 0}},
      {R"({"clipped_samples":7})", true, {0, 7}},
      {R"({"uncertain_transitions":1,"clipped_samples":2})", true, {1, 2}},
      {R"({"uncertain_transitions":1,"other":0})", false, {}},
      {R"({"clipped_samples":1,"clipped_samples":1})", false, {}},
      {R"({"clipped_samples":null})", false, {}},
      {R"({"clipped_samples":-1})", false, {}},
      {"[1,2,3]", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = core::json::parse(c.text);
    // An assertion and not an expectation, because the value is dereferenced next. It separates
    // text that is not JSON from a record the reader refuses.
    ASSERT_TRUE(value);
    auto quality = read_voice_quality(*value);
    ASSERT_EQ(bool(quality), c.ok);
    if (c.ok) {
      EXPECT_EQ(*quality, c.expected);
    }
  }
}

// Also shows that the reader checks structure only: ids such as "g" and digests such as "d" are
// accepted here, and their format is left to check_group.
TEST(VoiceGroupRecord, QualityMayBeLeftOutAndUnknownMembersArePassedOver) {
  auto value = core::json::parse(group_json(R"(,"note":"x")"));
  ASSERT_TRUE(value);
  auto group = read_voice_group(*value);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->members, (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(group->quality, VoiceQuality{});

  // Everything but model_id is present, so the refusal can only come from that member.
  auto without_model = core::json::parse(R"({"id":"g","members":["g"],"source_fingerprint":"f","model_sha256":"d"})");
  ASSERT_TRUE(without_model);
  EXPECT_FALSE(read_voice_group(*without_model));
  // Five values are the required ones in order, with the sixth, quality, left out. Four values
  // lack the model digest and are refused.
  auto five = core::json::parse(R"(["g",["g"],"f","m","d"])");
  ASSERT_TRUE(five);
  EXPECT_TRUE(read_voice_group(*five));
  auto four = core::json::parse(R"(["g",["g"],"f","m"])");
  ASSERT_TRUE(four);
  EXPECT_FALSE(read_voice_group(*four));
}

// The quality counts are written out in full because the encoder always writes them; without them
// the text could be read but would not match on the way back.
TEST(VoiceImportRecord, EveryMemberIsRequiredAndItRoundTrips) {
  const std::string text = R"({"recording_id":"r","group":)" + group_json(R"(,"quality":{"uncertain_transitions":0,"clipped_samples":0})") +
                           R"(,"sample_count":20000,"next_samples":[16384,0],"next_sequences":[1,0]})";
  auto import = decode_voice_import(text);
  ASSERT_TRUE(import);
  EXPECT_EQ(import->next_samples, (std::vector<std::uint64_t>{16384, 0}));
  EXPECT_EQ(encode_voice_import(*import), text);

  // Each pass parses the text afresh and removes one member, so the refusals are independent of
  // each other.
  for (const char* gone : {"recording_id", "group", "sample_count", "next_samples", "next_sequences"}) {
    SCOPED_TRACE(gone);
    auto value = core::json::parse(text);
    ASSERT_TRUE(value);
    auto& members = value->as_object();
    std::erase_if(members, [&](const core::json::Member& m) { return m.name == gone; });
    EXPECT_FALSE(read_voice_import(*value));
  }
  // The left-out quality is acceptable, as the group test shows, so the negative progress value is
  // what gets this text refused.
  EXPECT_FALSE(decode_voice_import(R"({"recording_id":"r","group":)" + group_json() +
                                   R"(,"sample_count":1,"next_samples":[1,-1],"next_sequences":[1,0]})"));
}

// Ids compare as raw bytes: "Z" comes before "a", "a" before its extension "ab", and the two-byte
// UTF-8 id after every ASCII one. Time is compared first, so "z" at -1 leads the list.
TEST(TrackOrder, ByCreationTimeThenIdBytesKeepingEqualsInPlace) {
  auto make = [](std::int64_t at, std::string id, std::string recording = "r") {
    Track t;
    t.created_at_unix_ms = at;
    t.id = std::move(id);
    t.recording_id = std::move(recording);
    return t;
  };
  std::vector<Track> tracks = {make(5, "b"),        make(5, "a"),       make(3, "c"),      make(5, "ab"),
                               make(5, "\xc3\xa9"), make(5, "Z"),       make(-1, "z"),     make(7, "same", "first"),
                               make(7, "same", "second")};
  sort_tracks(tracks);
  std::vector<std::string> order;
  // The two tracks with equal time and id are told apart by recording id, so the expected list can
  // show that they kept their input order.
  for (const Track& t : tracks) order.push_back(t.id + (t.id == "same" ? "/" + t.recording_id : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"z", "c", "Z", "a", "ab", "b", "\xc3\xa9", "same/first", "same/second"}));
}

}  // namespace
}  // namespace zelvan::audio_tracks
