/*
 * Checks the stored form of notes, manifests and generated drafts by decoding JSON literals,
 * looking at the resulting fields and comparing the text written back byte for byte. Two note
 * fixtures, one full and one with just the required members, feed many of the cases: a test
 * changes one spot of a fixture and expects the result to be accepted, refused or normalised. Two
 * readers of a note are also held against others: the direct reading against the reading through
 * the JSON tree, and the states-only reading against the full decode. Failures inside the shared
 * helpers are reported without ending the test, since those helpers return values.
 */
#include "note_record/note_record.h"
#include "note_record/stored_states.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/testing/json_text.h"
#include "json/write.h"
#include "text/digest.h"

namespace zelvan::note_record {
namespace {

using core::json::MemberOrder;
using core::json::testing::nested_arrays;

// Replaces the one occurrence of `from`; a fixture edit that misses is a test bug.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  // The second search starts one byte after the first hit, so an overlapping repeat is noticed
  // too. When nothing is found, `at + 1` wraps round to 0 and the second search misses as well, so
  // a bad edit gives one failure and not two. The replacement is guarded because `replace` throws
  // on a position past the end. EXPECT is used because ASSERT needs a function that returns void.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture has no " << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "fixture has two " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Turns a failed encoding into a test failure plus an empty string, so callers can compare or
// search the result without first testing an optional.
std::string encoded(const NotebookNote& note) {
  auto text = encode_note(note);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Parses the literal, so expectations compare identifier values and not their spelling. The text
// has to be a valid identifier, because the result is taken without a check.
Uuid id_of(std::string_view text) { return core::domain::parse_uuid(text).value(); }

// The recording identifier in both fixtures. It occurs once in the minimal note, so `edited` can
// swap it there; the full note repeats it in the gap, the revision and the edit, where `edited`
// would report a duplicate.
constexpr std::string_view kRecording = "11111111-1111-4111-8111-111111111111";

// Every member present, nested records included, in declared order; kept
// members already sorted. Written back, it is byte for byte the same.
const std::string kFullNote = R"json({"schema_version":1,"capture_source":"system_audio","capture_group_id":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa","capture_journal":true,"version":7,"title":"Weekly sync","created_at_unix_ms":1700000000000,"capture":{"schema_version":1,"recording_id":"11111111-1111-4111-8111-111111111111","state":"ready","committed_segments":[{"segment_id":"33333333-3333-4333-8333-333333333333","track_id":"22222222-2222-4222-8222-222222222222","sequence_number":0,"monotonic_start_ns":18446744073709551615,"duration_ns":20000000}],"gaps":[{"schema_version":1,"recording_id":"11111111-1111-4111-8111-111111111111","track_id":"22222222-2222-4222-8222-222222222222","monotonic_start_ns":20000000,"duration_ns":0,"reason":"route_change"}]},"processing":"generating","last_error_code":"capture_interrupted","transcripts":[{"revision":{"schema_version":1,"id":"44444444-4444-4444-8444-444444444444","recording_id":"11111111-1111-4111-8111-111111111111","parent_revision_id":"99999999-9999-4999-8999-999999999999","created_at_unix_ms":1700000001000,"source":"user_edit"},"segments":[{"schema_version":1,"id":"55555555-5555-4555-8555-555555555555","transcript_revision_id":"44444444-4444-4444-8444-444444444444","start_ms":0,"end_ms":1500,"text":"Hello \"team\"\n\u0001","speaker_cluster_id":"spk_0","timing_confidence":0.1,"provisional":false}],"model_id":"speech-small","detected_language":"en"}],"generations":[{"id":"66666666-6666-4666-8666-666666666666","transcript_revision_id":"44444444-4444-4444-8444-444444444444","created_at_unix_ms":1700000002000,"model_id":"notes-7b","draft":{"title":"Sync","summary":[{"text":"Shipped","evidence":["seg:5"],"confidence":0.5}],"decisions":[],"actions":[{"task":"Write report","owner":"Ana","due_date":null,"evidence":[],"priority":"high"}],"questions":[],"outline":[{"text":"Release","children":[{"text":"Date","evidence":[]}],"evidence":["seg:5"],"depth":1}],"unstructured":[{"text":"Misc","evidence":[]}],"language":"en"},"checkpoint_job":"77777777-7777-4777-8777-777777777777","completed_chunks":2,"total_chunks":3,"a_kept":[1,{"x":null}],"z_kept":true}],"edits":[{"schema_version":1,"id":"88888888-8888-4888-8888-888888888888","recording_id":"11111111-1111-4111-8111-111111111111","parent_revision_id":null,"based_on_generated_revision_id":"66666666-6666-4666-8666-666666666666","created_at_unix_ms":-5,"title":"Mine","body_markdown":"# Notes\n"}]})json";

// Only the required members.
const std::string kMinimalNote = R"json({"schema_version":1,"version":1,"title":"t","created_at_unix_ms":0,"capture":{"schema_version":1,"recording_id":"11111111-1111-4111-8111-111111111111","state":"recording","committed_segments":[],"gaps":[]},"processing":"idle","transcripts":[],"generations":[],"edits":[]})json";

// Decodes the full note, samples values that are easy to lose on the way, then requires the
// identical text back. A new member of a stored record has to be added to the fixture at its
// declared place, or this round trip no longer covers it.
TEST(NoteRecord, FullNoteReadsAndWritesBackByteExactly) {
  auto note = decode_note(kFullNote);
  ASSERT_TRUE(note) << note.error().detail;
  EXPECT_EQ(note->capture_source, CaptureSource::SystemAudio);
  EXPECT_EQ(note->capture.recording_id, id_of(kRecording));
  EXPECT_EQ(note->capture.state, ManifestState::Ready);
  // The fixture holds 18446744073709551615, which is 2^64 - 1. A number passed through a double
  // keeps 53 significant bits and would come back as a different value, so this shows that
  // integers are read exactly.
  EXPECT_EQ(note->capture.committed_segments.at(0).monotonic_start_ns,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(note->capture.gaps.at(0).reason, GapReason::RouteChange);
  EXPECT_EQ(note->processing, ProcessingState::Generating);
  EXPECT_EQ(note->transcripts.at(0).revision.source, RevisionSource::UserEdit);
  // The JSON escape for code point 1 becomes a single byte. In the C++ literal the hex escape has
  // to stay last, because it would swallow any hex digits that followed it.
  EXPECT_EQ(note->transcripts.at(0).segments.at(0).text, "Hello \"team\"\n\x01");
  // Compared with the float 0.1f, not the double 0.1, since the two differ. The byte comparison
  // below also needs this float to be written as 0.1 and not with the longer digits of its double
  // value.
  EXPECT_EQ(note->transcripts.at(0).segments.at(0).timing_confidence, 0.1f);
  EXPECT_EQ(note->edits.at(0).created_at_unix_ms, -5);
  EXPECT_EQ(note->generations.at(0).other_members.size(), 2u);

  // Byte equality is possible because the fixture leaves no optional member to a default, lists
  // members in declared order and has its kept members sorted already.
  EXPECT_EQ(encoded(*note), kFullNote);

  // The answer form carries the same members and values as the stored form.
  auto answer = core::json::write(note_to_value(*note), MemberOrder::Sorted);
  // Both sides are written with sorted keys, so the comparison covers members and values but not
  // their order.
  auto stored = core::json::write(core::json::parse(kFullNote).value(), MemberOrder::Sorted);
  ASSERT_TRUE(answer && stored);
  EXPECT_EQ(*answer, *stored);
  // A prefix test that proves sorting took place: in declared order the text would begin with
  // schema_version. The name capture comes before capture_group_id because a shorter name sorts
  // ahead of a longer one that starts with it.
  EXPECT_EQ(answer->rfind("{\"capture\":", 0), 0u);
}

// A note is read straight from its text where the text allows it, else
// through the tree; either way it is the note the tree gives, or the
// tree's refusal.
TEST(NoteRecord, EveryTextReadsAsTheTreeReadsIt) {
  // Removes the two kept members of the generation itself. The draft inside it still has some,
  // such as confidence, priority, depth and language, so this text exercises kept members in the
  // draft but none beside it.
  const std::string kept_members_only_where_declared = edited(kFullNote, R"(,"a_kept":[1,{"x":null}],"z_kept":true)", "");
  // Besides the fixtures, the texts vary one thing at a time: a negative time, a variant in object
  // form, an integer written as 1.0, an unknown member, escapes including a surrogate pair, a
  // segment in array form and a number with an exponent. The search text for version begins with
  // its quote, so it cannot match the end of schema_version.
  const std::string texts[] = {
      kFullNote,
      kMinimalNote,
      kept_members_only_where_declared,
      edited(kMinimalNote, R"("created_at_unix_ms":0)", R"("created_at_unix_ms":-1)"),
      edited(kMinimalNote, R"("processing":"idle")", R"("processing":{"generating":null})"),
      edited(kMinimalNote, R"("version":1,)", R"("version":1.0,)"),
      edited(kMinimalNote, R"("version":1,)", R"("version":1,"unknown":[{}],)"),
      edited(kMinimalNote, R"("title":"t")", R"("title":"\u00e9\ud83d\ude00")"),
      edited(kMinimalNote, R"("committed_segments":[])",
             R"("committed_segments":[["33333333-3333-4333-8333-333333333333","22222222-2222-4222-8222-222222222222",0,1,2]])"),
      edited(kept_members_only_where_declared, R"("timing_confidence":0.1)", R"("timing_confidence":1e-2)"),
  };
  // No outcome is written down per text, since the tree reading is the reference. A new entry must
  // be well-formed JSON within the depth limit, because the parsed tree is taken without a check.
  for (const std::string& text : texts) {
    auto straight = decode_note(text);
    auto tree = read_note(core::json::parse(text, core::json::kRecordDepth).value());
    // Agreement on refusal counts as success. The ASSERT also protects the lines below: once both
    // outcomes are equal, testing the tree result is enough to dereference both notes.
    ASSERT_EQ(straight.has_value(), tree.has_value()) << text;
    if (tree) {
      EXPECT_EQ(encoded(*straight), encoded(*tree)) << text;
    }
  }
}

// The minimal note lacks the capture source, group, journal flag and last error code. Reading
// fills in microphone, nothing, false and nothing.
TEST(NoteRecord, AbsentMembersTakeTheirDefaultsAndAreWrittenBack) {
  auto note = decode_note(kMinimalNote);
  ASSERT_TRUE(note) << note.error().detail;
  EXPECT_EQ(note->capture_source, CaptureSource::Microphone);
  EXPECT_FALSE(note->capture_group_id);
  EXPECT_FALSE(note->capture_journal);
  EXPECT_FALSE(note->last_error_code);
  // Absent optional members are not all written alike: last_error_code appears as null, while
  // capture_group_id is left out. The other two defaulted members appear with their values, so
  // stored text grows by three members after one read and write.
  EXPECT_EQ(encoded(*note),
            R"json({"schema_version":1,"capture_source":"microphone","capture_journal":false,"version":1,"title":"t","created_at_unix_ms":0,"capture":{"schema_version":1,"recording_id":"11111111-1111-4111-8111-111111111111","state":"recording","committed_segments":[],"gaps":[]},"processing":"idle","last_error_code":null,"transcripts":[],"generations":[],"edits":[]})json");
}

TEST(NoteRecord, NestedDefaultsAndLeftOutMembers) {
  // The inner edit fills the transcripts and the outer one fills the generations. Both inserted
  // records leave out what they may, so defaults are tested below the top level too.
  const std::string text = edited(
      edited(kMinimalNote, R"("transcripts":[])",
             R"("transcripts":[{"revision":{"schema_version":1,"id":"44444444-4444-4444-8444-444444444444","recording_id":"11111111-1111-4111-8111-111111111111","created_at_unix_ms":5,"source":"imported"},"segments":[{"schema_version":1,"id":"55555555-5555-4555-8555-555555555555","transcript_revision_id":"44444444-4444-4444-8444-444444444444","start_ms":1,"end_ms":2,"text":"x","timing_confidence":1,"provisional":true}],"model_id":"m"}])"),
      R"("generations":[])",
      R"("generations":[{"id":"66666666-6666-4666-8666-666666666666","transcript_revision_id":"44444444-4444-4444-8444-444444444444","created_at_unix_ms":9,"model_id":"g","draft":{"title":"d","actions":[{"task":"do"}],"outline":[],"unstructured":[],"questions":[{"text":"q"}]}}])");
  auto note = decode_note(text);
  ASSERT_TRUE(note) << note.error().detail;
  // The text holds the integer 1. It is accepted for a floating-point member and written further
  // down as 1.0, so the spelling may change while the value does not.
  EXPECT_EQ(note->transcripts.at(0).segments.at(0).timing_confidence, 1.0f);

  const std::string out = encoded(*note);
  EXPECT_NE(out.find(R"("source":"imported"},)"), std::string::npos);
  // A missing parent is written as null; a missing language is left out.
  EXPECT_NE(out.find(R"("parent_revision_id":null,)"), std::string::npos);
  // The closing brace directly after model_id is what proves that detected_language was left out,
  // as model_id is otherwise followed by it.
  EXPECT_NE(out.find(R"("model_id":"m"}])"), std::string::npos);
  EXPECT_NE(out.find(R"("speaker_cluster_id":null,"timing_confidence":1.0,"provisional":true)"),
            std::string::npos);
  // Empty outline and unstructured are left out; the other lists are always written.
  EXPECT_NE(
      out.find(
          R"("draft":{"title":"d","summary":[],"decisions":[],"actions":[{"task":"do","owner":null,"due_date":null,"evidence":[]}],"questions":[{"text":"q","evidence":[]}]}}])"),
      std::string::npos)
      << out;

  // Written back, the text reads as the same record.
  auto again = decode_note(out);
  ASSERT_TRUE(again);
  // Absent, null and left-out members have to read back to the same state for this to hold: the
  // missing parent returns as null and the empty outline returns as no member at all, yet both
  // records compare equal.
  EXPECT_EQ(*again, *note);
}

// JSON has no form for NaN or infinity, so the segment writer has to replace them with null before
// the value reaches the text writer. The test covers an absent value, three non-finite ones, one
// that overflows while being read and one ordinary value.
TEST(NoteRecord, TimingConfidenceIsNullWhenAbsentOrNotFinite) {
  TranscriptSegment segment;
  // Captures the segment by reference, so each call writes its current content. A failed write
  // gives an empty string, in which the searches below find nothing and so fail.
  const auto confidence_text = [&] {
    return core::json::write(transcript_segment_to_value(segment)).value_or("");
  };
  EXPECT_NE(confidence_text().find(R"("timing_confidence":null)"), std::string::npos);
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    segment.timing_confidence = bad;
    EXPECT_NE(confidence_text().find(R"("timing_confidence":null)"), std::string::npos);
  }
  // A number beyond the 32-bit range reads as infinity and is written as null.
  auto huge = read_transcript_segment(core::json::parse(
      R"json([1,"55555555-5555-4555-8555-555555555555","44444444-4444-4444-8444-444444444444",0,1,"x",null,1e300,false])json")
                                          .value());
  // The input is a segment in array form, with the confidence in eighth place after the null
  // speaker. 1e300 fits a double but lies far above the largest float, about 3.4e38; the segment
  // is still accepted and not refused for it.
  ASSERT_TRUE(huge) << huge.error().detail;
  segment = *huge;
  EXPECT_NE(confidence_text().find(R"("timing_confidence":null)"), std::string::npos);
  segment.timing_confidence = 0.3f;
  // The comma in the search text matters: it rejects longer digits such as 0.30000001192, which is
  // what the float 0.3 looks like once widened to a double.
  EXPECT_NE(confidence_text().find(R"("timing_confidence":0.3,)"), std::string::npos);
}

TEST(NoteRecord, UnknownMembersAreDroppedOrKeptByRecord) {
  // Unknown members are placed in records of both kinds, those that drop them and those that keep
  // them. The segment repeats its unknown x, which is allowed, although repeating a named member
  // is refused. The generation has b as 2 and later as 3, and a nested object repeats k, so the
  // rule for repeats is tested at two depths.
  const std::string text = R"json({"zz":1,"schema_version":1,"version":1,"title":"t","created_at_unix_ms":0,"capture":{"x":1,"schema_version":1,"recording_id":"11111111-1111-4111-8111-111111111111","state":"recording","committed_segments":[{"x":1,"segment_id":"33333333-3333-4333-8333-333333333333","track_id":"22222222-2222-4222-8222-222222222222","sequence_number":1,"monotonic_start_ns":2,"duration_ns":3}],"gaps":[{"x":1,"schema_version":1,"recording_id":"11111111-1111-4111-8111-111111111111","track_id":"22222222-2222-4222-8222-222222222222","monotonic_start_ns":4,"duration_ns":5,"reason":"unknown"}]},"processing":"idle","transcripts":[{"x":1,"revision":{"x":1,"schema_version":1,"id":"44444444-4444-4444-8444-444444444444","recording_id":"11111111-1111-4111-8111-111111111111","created_at_unix_ms":5,"source":"model"},"segments":[{"x":1,"x":2,"schema_version":1,"id":"55555555-5555-4555-8555-555555555555","transcript_revision_id":"44444444-4444-4444-8444-444444444444","start_ms":1,"end_ms":2,"text":"x","provisional":true}],"model_id":"m"}],"generations":[{"b":2,"id":"66666666-6666-4666-8666-666666666666","a":{"k":1,"k":2},"transcript_revision_id":"44444444-4444-4444-8444-444444444444","created_at_unix_ms":9,"model_id":"g","draft":{"title":"d","summary":[{"text":"s","b":"B","a":"A"}],"extra":[]},"b":3}],"edits":[{"x":1,"schema_version":1,"id":"88888888-8888-4888-8888-888888888888","recording_id":"11111111-1111-4111-8111-111111111111","created_at_unix_ms":0,"body_markdown":""}]})json";
  auto note = decode_note(text);
  ASSERT_TRUE(note) << note.error().detail;
  const std::string out = encoded(*note);
  // Plain records lose every member they do not name.
  EXPECT_EQ(out.find(R"("x":)"), std::string::npos) << out;
  EXPECT_EQ(out.find(R"("zz":)"), std::string::npos) << out;
  // Keeping records write theirs after their own, sorted, the later repeat winning.
  EXPECT_NE(out.find(R"("summary":[{"text":"s","evidence":[],"a":"A","b":"B"}])"),
            std::string::npos)
      << out;
  // Of the repeated b the value 3 remains, and k inside a ends as 2. The draft keeps extra
  // although its list is empty. As a follows the draft at once, the absent checkpoint and chunk
  // members were left out and not written as null.
  EXPECT_NE(out.find(R"("questions":[],"extra":[]},"a":{"k":2},"b":3}])"), std::string::npos)
      << out;
}

// Puts clashing names directly into the kept members, which reading cannot do because a named
// member goes to its own field. This stands for code that builds or changes a record in memory.
TEST(NoteRecord, KeptMemberNamedLikeAMemberIsNotWrittenTwice) {
  auto note = decode_note(kFullNote).value();
  Generation& generation = note.generations.at(0);
  generation.other_members.push_back({"model_id", core::json::Value("shadow")});
  generation.other_members.push_back({"m_new", core::json::Value(1)});
  generation.draft.other_members.push_back({"title", core::json::Value("shadow")});
  auto again = decode_note(encoded(note));
  // This is more than a guard: a title or model_id written twice would make the reader refuse the
  // text, so a successful decode already shows that the clashing entries were skipped.
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_EQ(again->generations.at(0).model_id, "notes-7b");
  EXPECT_EQ(again->generations.at(0).draft.title, "Sync");
  // The generation started with two kept members and gained two, of which model_id is not written:
  // 2 + 2 - 1 = 3. The draft's extra entry does not count here, as it belongs to another object.
  ASSERT_EQ(again->generations.at(0).other_members.size(), 3u);
  // Although appended last, m_new comes back between a_kept and z_kept, because the order on
  // writing follows the keys and not the order of insertion.
  EXPECT_EQ(again->generations.at(0).other_members.at(1).name, "m_new");
}

// Four spellings of one identifier have to give the same value: hyphenated, 32 plain digits, in
// braces and with the urn:uuid: prefix. Upper-case digits are then read and come out in lower
// case.
TEST(NoteRecord, IdentifiersInAnyAcceptedFormAreWrittenCanonically) {
  for (const std::string_view form :
       {"11111111-1111-4111-8111-111111111111", "11111111111141118111111111111111",
        "{11111111-1111-4111-8111-111111111111}", "urn:uuid:11111111-1111-4111-8111-111111111111"}) {
    auto note = decode_note(edited(kMinimalNote, kRecording, form));
    ASSERT_TRUE(note) << form;
    EXPECT_EQ(note->capture.recording_id, id_of(kRecording));
  }
  const std::string upper = "ABCDEF01-2345-4789-8BCD-EF0123456789";
  auto note = decode_note(edited(kMinimalNote, kRecording, upper));
  ASSERT_TRUE(note);
  EXPECT_NE(encoded(*note).find("\"recording_id\":\"abcdef01-2345-4789-8bcd-ef0123456789\""),
            std::string::npos);
  // Has 16 digits, a space and 16 more. The plain form needs its 32 digits in one run, so the
  // space is neither skipped nor taken for a separator.
  note = decode_note(edited(kMinimalNote, kRecording, "ABCDEF0123454789 8BCDEF0123456789"));
  EXPECT_FALSE(note);
}

TEST(NoteRecord, AcceptedVariations) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Marks the tolerant side of the format. Schema version 2 passes, so the reader holds the number
  // without insisting on the current one. Null stands for absence in the optional members, and the
  // largest version is 2^64 - 1. The schema version edit includes the start of the next member,
  // because the manifest has a schema_version of its own and the shorter text would match twice.
  const std::vector<Case> cases = {
      {"trailing white space", kMinimalNote + "\n \t\r"},
      {"negative creation time", edited(kMinimalNote, R"("created_at_unix_ms":0)",
                                        R"("created_at_unix_ms":-1)")},
      {"schema version 2", edited(kMinimalNote, R"({"schema_version":1,"version")",
                                  R"({"schema_version":2,"version")")},
      {"variant as one-member object", edited(kMinimalNote, R"("processing":"idle")",
                                              R"("processing":{"generating":null})")},
      {"members in another order", edited(kMinimalNote, R"({"schema_version":1,"version":1,)",
                                          R"({"version":1,"schema_version":1,)")},
      {"null for optional members",
       edited(kMinimalNote, R"("processing":"idle")",
              R"("processing":"idle","capture_group_id":null,"last_error_code":null)")},
      {"largest version", edited(kMinimalNote, R"("version":1,)",
                                 R"("version":18446744073709551615,)")},
  };
  for (const Case& c : cases) {
    auto note = decode_note(c.text);
    // The error is asked for only when the decode failed, since a successful result has none to
    // give.
    EXPECT_TRUE(note) << c.what << ": " << (note ? "" : note.error().detail);
  }
}

// The strict counterpart to the accepted variations. Several cases sit one step beyond a limit or
// one change away from a valid text, so the pair of tests shows where the boundary runs.
TEST(NoteRecord, BadRecordsAreRefused) {
  // The brackets balance, so depth is the sole objection to this value. Inside the note object it
  // reaches 131 levels against the 128 allowed, and it sits under an unknown name, which shows
  // that the limit also covers values that would be dropped.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  struct Case {
    const char* what;
    std::string text;
  };
  // The numeric cases are the first values out of range: 65536 is 2^16, 18446744073709551616 is
  // 2^64 and -9223372036854775809 is one below -2^63. An absent capture source means microphone,
  // but null is refused, because a default is not the same as an optional. A generation has no
  // array form, unlike the plain records around it, as positions could not carry its kept members.
  const std::vector<Case> cases = {
      {"not JSON", "{\"schema_version\":1,"},
      {"not an object", "\"note\""},
      {"second record after it", kMinimalNote + kMinimalNote},
      {"text after it", kMinimalNote + " x"},
      {"unknown processing", edited(kMinimalNote, R"("processing":"idle")", R"("processing":"paused")")},
      {"variant object with a value", edited(kMinimalNote, R"("processing":"idle")", R"("processing":{"idle":1})")},
      {"variant in another case", edited(kMinimalNote, R"("processing":"idle")", R"("processing":"Idle")")},
      {"negative version", edited(kMinimalNote, R"("version":1,)", R"("version":-1,)")},
      {"fractional version", edited(kMinimalNote, R"("version":1,)", R"("version":1.5,)")},
      {"version with exponent", edited(kMinimalNote, R"("version":1,)", R"("version":1e0,)")},
      {"version beyond 64 bits", edited(kMinimalNote, R"("version":1,)", R"("version":18446744073709551616,)")},
      {"version as text", edited(kMinimalNote, R"("version":1,)", R"("version":"1",)")},
      {"schema version beyond 16 bits", edited(kMinimalNote, R"({"schema_version":1,"version")", R"({"schema_version":65536,"version")")},
      {"creation time below 64 bits", edited(kMinimalNote, R"("created_at_unix_ms":0)", R"("created_at_unix_ms":-9223372036854775809)")},
      {"null title", edited(kMinimalNote, R"("title":"t")", R"("title":null)")},
      {"missing title", edited(kMinimalNote, R"("title":"t",)", "")},
      {"repeated title", edited(kMinimalNote, R"("title":"t")", R"("title":"t","title":"u")")},
      {"repeated manifest member", edited(kMinimalNote, R"("state":"recording")", R"("state":"recording","state":"ready")")},
      {"bad identifier", edited(kMinimalNote, kRecording, "11111111-1111-4111-8111-11111111111")},
      {"identifier as number", edited(kMinimalNote, "\"11111111-1111-4111-8111-111111111111\"", "7")},
      {"null capture source", edited(kMinimalNote, R"("processing":"idle")", R"("processing":"idle","capture_source":null)")},
      {"unknown capture source", edited(kMinimalNote, R"("processing":"idle")", R"("processing":"idle","capture_source":"speaker")")},
      {"capture journal as text", edited(kMinimalNote, R"("processing":"idle")", R"("processing":"idle","capture_journal":"yes")")},
      {"manifest without gaps", edited(kMinimalNote, R"(,"gaps":[])", "")},
      {"unknown manifest state", edited(kMinimalNote, R"("state":"recording")", R"("state":"stopped")")},
      {"null transcripts", edited(kMinimalNote, R"("transcripts":[])", R"("transcripts":null)")},
      {"unknown gap reason",
       edited(kMinimalNote, R"("gaps":[])",
              R"("gaps":[{"schema_version":1,"recording_id":"11111111-1111-4111-8111-111111111111","track_id":"22222222-2222-4222-8222-222222222222","monotonic_start_ns":4,"duration_ns":5,"reason":"cosmic_rays"}])")},
      {"negative segment sequence",
       edited(kMinimalNote, R"("committed_segments":[])",
              R"("committed_segments":[["33333333-3333-4333-8333-333333333333","22222222-2222-4222-8222-222222222222",-1,0,0]])")},
      {"generation in array form",
       edited(kMinimalNote, R"("generations":[])",
              R"("generations":[["66666666-6666-4666-8666-666666666666","44444444-4444-4444-8444-444444444444",0,"g",{"title":"d"}]])")},
      {"null summary",
       edited(kMinimalNote, R"("generations":[])",
              R"("generations":[{"id":"66666666-6666-4666-8666-666666666666","transcript_revision_id":"44444444-4444-4444-8444-444444444444","created_at_unix_ms":0,"model_id":"g","draft":{"title":"d","summary":null}}])")},
      {"evidence that is not text",
       edited(kMinimalNote, R"("generations":[])",
              R"("generations":[{"id":"66666666-6666-4666-8666-666666666666","transcript_revision_id":"44444444-4444-4444-8444-444444444444","created_at_unix_ms":0,"model_id":"g","draft":{"title":"d","summary":[{"text":"s","evidence":[1]}]}}])")},
      {"nested more than 128 levels", edited(kMinimalNote, R"("processing":"idle")", R"("processing":"idle","zz":)" + deep)},
  };
  for (const Case& c : cases) {
    // Refusal is the whole check, so a new case has to be valid in all but the one point it is
    // meant to show; otherwise it passes for another reason.
    EXPECT_FALSE(decode_note(c.text)) << c.what;
  }
}

TEST(NoteRecord, FirstMissingMemberIsReportedInTableOrder) {
  auto note = decode_note(R"json({"title":"t","edits":[],"processing":"idle"})json");
  ASSERT_FALSE(note);
  // The text lacks several required members, schema_version being the first declared. The prefix
  // test requires the message to begin with that name, whatever order the present members came in.
  EXPECT_EQ(note.error().detail.rfind("schema_version", 0), 0u) << note.error().detail;
  note = decode_note(R"json({"schema_version":1,"edits":[],"title":"t"})json");
  ASSERT_FALSE(note);
  // With schema_version given, the next three declared members are capture_source,
  // capture_group_id and capture_journal. They may be absent and are passed over, so version is
  // the first one to report.
  EXPECT_EQ(note.error().detail.rfind("version", 0), 0u) << note.error().detail;
}

TEST(NoteRecord, ArrayFormsAreReadAndWrittenAsObjects) {
  // Values stand in declared order, thirteen for the note, and null fills the place of an absent
  // optional member. The manifest, segment, gap, transcript and edit inside use the same form. The
  // generations list is empty because a generation has to be an object.
  const std::string array_note = R"json([1,"system_audio",null,true,3,"t",-2,[1,"11111111-1111-4111-8111-111111111111","paused",[["33333333-3333-4333-8333-333333333333","22222222-2222-4222-8222-222222222222",1,2,3]],[[1,"11111111-1111-4111-8111-111111111111","22222222-2222-4222-8222-222222222222",4,5,"user_pause"]]],"failed",null,[[[1,"44444444-4444-4444-8444-444444444444","11111111-1111-4111-8111-111111111111",null,0,"model"],[[1,"55555555-5555-4555-8555-555555555555","44444444-4444-4444-8444-444444444444",0,10,"hi",null,null,true]],"m"]],[],[[1,"88888888-8888-4888-8888-888888888888","11111111-1111-4111-8111-111111111111",null,null,0,null,"body"]]])json";
  auto note = decode_note(array_note);
  ASSERT_TRUE(note) << note.error().detail;
  // Array form is accepted on input but not kept: the output is all objects. The null in the group
  // position disappears, as capture_group_id is left out when empty, while the other nulls are
  // written by name.
  EXPECT_EQ(
      encoded(*note),
      R"json({"schema_version":1,"capture_source":"system_audio","capture_journal":true,"version":3,"title":"t","created_at_unix_ms":-2,"capture":{"schema_version":1,"recording_id":"11111111-1111-4111-8111-111111111111","state":"paused","committed_segments":[{"segment_id":"33333333-3333-4333-8333-333333333333","track_id":"22222222-2222-4222-8222-222222222222","sequence_number":1,"monotonic_start_ns":2,"duration_ns":3}],"gaps":[{"schema_version":1,"recording_id":"11111111-1111-4111-8111-111111111111","track_id":"22222222-2222-4222-8222-222222222222","monotonic_start_ns":4,"duration_ns":5,"reason":"user_pause"}]},"processing":"failed","last_error_code":null,"transcripts":[{"revision":{"schema_version":1,"id":"44444444-4444-4444-8444-444444444444","recording_id":"11111111-1111-4111-8111-111111111111","parent_revision_id":null,"created_at_unix_ms":0,"source":"model"},"segments":[{"schema_version":1,"id":"55555555-5555-4555-8555-555555555555","transcript_revision_id":"44444444-4444-4444-8444-444444444444","start_ms":0,"end_ms":10,"text":"hi","speaker_cluster_id":null,"timing_confidence":null,"provisional":true}],"model_id":"m"}],"generations":[],"edits":[{"schema_version":1,"id":"88888888-8888-4888-8888-888888888888","recording_id":"11111111-1111-4111-8111-111111111111","parent_revision_id":null,"based_on_generated_revision_id":null,"created_at_unix_ms":0,"title":null,"body_markdown":"body"}]})json");

  // Only a transcript bundle may leave off its last member; nothing may add one.
  struct Case {
    const char* what;
    std::string text;
    bool accepted;
  };
  // A bundle has four places and may end after the third, so three and four values pass and five
  // do not. The revision inside has no such allowance: five of its six values are refused,
  // although its bundle is otherwise complete.
  const std::vector<Case> cases = {
      {"bundle without language", R"json([[1,"44444444-4444-4444-8444-444444444444","11111111-1111-4111-8111-111111111111",null,0,"model"],[],"m"])json", true},
      {"bundle with language", R"json([[1,"44444444-4444-4444-8444-444444444444","11111111-1111-4111-8111-111111111111",null,0,"model"],[],"m","de"])json", true},
      {"bundle with a surplus value", R"json([[1,"44444444-4444-4444-8444-444444444444","11111111-1111-4111-8111-111111111111",null,0,"model"],[],"m","de",1])json", false},
      {"revision without its source", R"json([[1,"44444444-4444-4444-8444-444444444444","11111111-1111-4111-8111-111111111111",null,0],[],"m"])json", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<bool>(read_transcript_bundle(core::json::parse(c.text).value())),
              c.accepted)
        << c.what;
  }
  // Cuts at the comma before the edits and closes the outer array again, which leaves valid JSON
  // with twelve values. The refusal is therefore about the missing place, even though an empty
  // list might seem a natural default.
  EXPECT_FALSE(decode_note(array_note.substr(0, array_note.rfind(",[[1,\"8888")) + "]"))
      << "note array without its edits";
  // Closes the edits list one bracket earlier and adds a fourteenth value to the note array.
  EXPECT_FALSE(decode_note(edited(array_note, "\"body\"]]]", "\"body\"]],1]")))
      << "note array with a surplus value";
}

// The states read alone are the decoded note's, or none, where the full
// reading decides; the reading stops once it has both.
TEST(NoteRecord, StatesReadAloneAreTheDecodedNotes) {
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  struct Case {
    const char* what;
    std::string text;
    // Empty means that the short reading gives no answer, not that the note is bad: several such
    // texts decode without trouble.
    std::optional<NoteStates> states;
  };
  const std::vector<Case> cases = {
      {"every member", kFullNote, NoteStates{ManifestState::Ready, ProcessingState::Generating}},
      {"required members", kMinimalNote, NoteStates{ManifestState::Recording, ProcessingState::Idle}},
      {"processing given again after the stop",
       edited(kMinimalNote, R"("processing":"idle")", R"("processing":"idle","processing":"failed")"),
       NoteStates{ManifestState::Recording, ProcessingState::Idle}},
      {"processing before the capture",
       edited(edited(kMinimalNote, R"(,"processing":"idle")", ""), R"("capture":)", R"("processing":"transcribing","capture":)"),
       NoteStates{ManifestState::Recording, ProcessingState::Transcribing}},
      {"escaped names", edited(kMinimalNote, R"("state":"recording")", R"("st\u0061te":"p\u0061used")"),
       NoteStates{ManifestState::Paused, ProcessingState::Idle}},
      {"a state as one-member object", edited(kMinimalNote, R"("state":"recording")", R"("state":{"paused":null})"),
       std::nullopt},
      {"processing as one-member object",
       edited(kMinimalNote, R"("processing":"idle")", R"("processing":{"generating":null})"), std::nullopt},
      {"the state given twice",
       edited(kMinimalNote, R"("state":"recording")", R"("state":"ready","state":"recording")"), std::nullopt},
      {"the capture given twice",
       edited(kMinimalNote, R"("capture":)", R"("capture":{"state":"ready"},"capture":)"), std::nullopt},
      {"nesting too deep before the states", edited(kMinimalNote, R"("title":"t")", R"("title":"t","x":)" + deep),
       std::nullopt},
      {"a capture without state", edited(kMinimalNote, R"("state":"recording",)", ""), std::nullopt},
      {"the array form", R"json([1,"microphone",null,false,1,"t",0,[1,"11111111-1111-4111-8111-111111111111","paused",[],[]],"idle",null,[],[],[]])json",
       std::nullopt},
      {"cut short after the states", kMinimalNote.substr(0, kMinimalNote.find(R"(,"transcripts")")),
       NoteStates{ManifestState::Recording, ProcessingState::Idle}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto states = read_note_states(c.text);
    EXPECT_EQ(states, c.states);
    const auto note = decode_note(c.text);
    // Both results are needed for the comparison. The note cut short and the one with a repeated
    // processing give states but do not decode, so having states is no proof that the whole note
    // is readable.
    if (note && states) {
      EXPECT_EQ(states->capture, note->capture.state);
      EXPECT_EQ(states->processing, note->processing);
    }
  }
}

// Changes the copy in two places, a list deep inside the draft and an array inside a kept JSON
// value. The second matters because a JSON value that shared its array between copies would pass
// the first change and fail this one.
TEST(NoteRecord, CopiesAreIndependent) {
  const NotebookNote original = decode_note(kFullNote).value();
  NotebookNote copy = original;
  copy.generations.at(0).draft.summary.at(0).evidence.push_back("more");
  copy.generations.at(0).other_members.at(0).value.as_array().clear();
  EXPECT_EQ(encoded(original), kFullNote);
}

TEST(NoteRecord, WipingEmptiesEveryTextAndKeepsTheRecording) {
  NotebookNote note = decode_note(kFullNote).value();
  // Copied before the wipe so that the manifest can be compared afterwards.
  const RecordingManifest capture = note.capture;
  wipe_note_texts(note);
  // The wiped note must still be encodable, so wiping leaves a well-formed record and not a
  // half-destroyed one.
  const std::string left = encoded(note);
  // Lists texts from all parts of the fixture, including the names of kept members, since those
  // come from stored data as well. Some entries carry their quotes to avoid false hits: confidence
  // is also the end of timing_confidence, and en occurs within member names such as segments.
  for (const char* text : {"Weekly sync", "capture_interrupted", "Hello", "spk_0", "speech-small", "\"en\"", "notes-7b",
                           "\"Sync\"", "Shipped", "seg:5", "Write report", "Ana", "Release", "Date", "Misc",
                           "\"confidence\"", "priority", "high", "depth", "\"language\"", "a_kept", "z_kept", "Mine",
                           "# Notes"}) {
    EXPECT_EQ(left.find(text), std::string::npos) << text << " in " << left;
  }
  // The manifest holds identifiers, numbers and enumerations but no text, so wiping has to leave
  // it exactly as it was.
  EXPECT_EQ(note.capture, capture);
  EXPECT_EQ(note.version, 7u);
}

// ---- Recording manifest ---------------------------------------------------------

constexpr std::string_view kManifest = R"json({"schema_version":1,"recording_id":"11111111-1111-4111-8111-111111111111","state":"finalizing","committed_segments":[{"segment_id":"33333333-3333-4333-8333-333333333333","track_id":"22222222-2222-4222-8222-222222222222","sequence_number":4,"monotonic_start_ns":5,"duration_ns":6}],"gaps":[{"schema_version":1,"recording_id":"11111111-1111-4111-8111-111111111111","track_id":"22222222-2222-4222-8222-222222222222","monotonic_start_ns":7,"duration_ns":0,"reason":"unknown"}]})json";

TEST(RecordingManifest, FingerprintDoesNotDependOnMemberOrder) {
  // The same manifest with its members in other orders at each level, and with one identifier
  // lacking hyphens and another in braces. Both differences have to vanish on reading for the
  // fingerprints to agree.
  const std::string shuffled = R"json({"gaps":[{"reason":"unknown","duration_ns":0,"monotonic_start_ns":7,"track_id":"22222222222242228222222222222222","recording_id":"11111111-1111-4111-8111-111111111111","schema_version":1}],"state":"finalizing","committed_segments":[{"duration_ns":6,"monotonic_start_ns":5,"sequence_number":4,"track_id":"22222222-2222-4222-8222-222222222222","segment_id":"{33333333-3333-4333-8333-333333333333}"}],"recording_id":"11111111-1111-4111-8111-111111111111","schema_version":1})json";
  auto ordered = read_manifest(core::json::parse(kManifest).value());
  auto reordered = read_manifest(core::json::parse(shuffled).value());
  ASSERT_TRUE(ordered && reordered);
  EXPECT_EQ(encode_manifest(*ordered), kManifest);
  // The digest is taken over the encoded text, so equal bytes are the real condition; the digest
  // comparison that follows shows it as callers would use it.
  EXPECT_EQ(encode_manifest(*reordered), kManifest);
  EXPECT_EQ(core::text::sha256_hex(encode_manifest(*reordered)),
            core::text::sha256_hex(kManifest));

  RecordingManifest changed = *ordered;
  // The smallest possible change, one nanosecond in one gap, has to give a different fingerprint.
  changed.gaps.at(0).duration_ns = 1;
  EXPECT_NE(core::text::sha256_hex(encode_manifest(changed)), core::text::sha256_hex(kManifest));
}

TEST(RecordingManifest, EmptyListsAreWrittenAndArrayFormIsRead) {
  RecordingManifest manifest;
  manifest.recording_id = id_of(kRecording);
  manifest.state = ManifestState::Recording;
  // Both lists appear as empty arrays, unlike the empty outline of a draft, which is left out.
  // Omitting them would also make the text unreadable, since a manifest without gaps is refused.
  EXPECT_EQ(encode_manifest(manifest),
            R"json({"schema_version":1,"recording_id":"11111111-1111-4111-8111-111111111111","state":"recording","committed_segments":[],"gaps":[]})json");

  auto from_array = read_manifest(core::json::parse(
      R"json([1,"11111111-1111-4111-8111-111111111111","recording",[],[]])json").value());
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, manifest);
  // A manifest array has exactly five places. Six values are refused here and four just below,
  // even though the missing one would be an empty list.
  EXPECT_FALSE(read_manifest(core::json::parse(
      R"json([1,"11111111-1111-4111-8111-111111111111","recording",[],[],[]])json").value()));
  EXPECT_FALSE(read_manifest(core::json::parse(
      R"json([1,"11111111-1111-4111-8111-111111111111","recording",[]])json").value()));
}

// ---- Generated notes on their own ----------------------------------------

TEST(DraftNotes, TitleAloneGetsEveryListAndWritesInDeclaredOrder) {
  auto draft = parse_draft_notes(std::string_view(" \t{\"title\":\"\"}\r\n"));
  ASSERT_TRUE(draft) << draft.error().detail;
  // The four lists that were absent are written as empty arrays, while outline and unstructured
  // stay out. White space around the object is accepted and does not return.
  EXPECT_EQ(encode_draft_notes(*draft), R"({"title":"","summary":[],"decisions":[],"actions":[],"questions":[]})");

  // Kept members come after the fields, sorted by their bytes; the value form
  // sorts every key, fields included.
  auto kept = parse_draft_notes(std::string_view(
      R"({"zeta":1,"title":"T","Zeta":2,"ze\u00e9":3,"zea":4,"actions":[{"task":"a","b":1,"A":2}]})"));
  ASSERT_TRUE(kept) << kept.error().detail;
  // Byte order puts Zeta first because upper-case letters have lower codes. The other three share
  // ze and then differ: a is 0x61, t is 0x74 and the accented letter starts with 0xC3. Bytes have
  // to be compared as unsigned, or 0xC3 would count as negative and sort ahead. The action sorts A
  // before b in the same way.
  EXPECT_EQ(encode_draft_notes(*kept),
            "{\"title\":\"T\",\"summary\":[],\"decisions\":[],\"actions\":[{\"task\":\"a\",\"owner\":null,"
            "\"due_date\":null,\"evidence\":[],\"A\":2,\"b\":1}],\"questions\":[],\"Zeta\":2,\"zea\":4,"
            "\"zeta\":1,\"ze\xc3\xa9\":3}");
  // The write call does not ask for sorting, so the order seen here is that of the value itself.
  // It reaches into the action too, where A and b now come before the named members.
  EXPECT_EQ(core::json::write(draft_notes_sorted_value(*kept)).value(),
            "{\"Zeta\":2,\"actions\":[{\"A\":2,\"b\":1,\"due_date\":null,\"evidence\":[],\"owner\":null,"
            "\"task\":\"a\"}],\"decisions\":[],\"questions\":[],\"summary\":[],\"title\":\"T\",\"zea\":4,"
            "\"zeta\":1,\"ze\xc3\xa9\":3}");
}

TEST(DraftNotes, MembersSurviveReadingAndWriting) {
  // A point's own "children" is no third level: it stays in the point's kept members.
  const std::string text =
      R"({"title":"T","summary":[{"text":"s","evidence":["a"],"x":[1.5,{"y":null}]}],"decisions":[],"actions":[{"task":"t","owner":"Ana","due_date":"soon","evidence":[]}],"questions":[],"outline":[{"text":"o","children":[{"text":"p","evidence":[],"children":[{"text":"deep"}]}],"evidence":[]}],"unstructured":[{"text":"u","evidence":[]}],"k":-9223372036854775808})";
  auto draft = parse_draft_notes(text);
  ASSERT_TRUE(draft) << draft.error().detail;
  EXPECT_EQ(draft->actions.at(0).due_date, "soon");
  // The expected text is the input, so nothing may be lost: the inner children list stays with its
  // point, the fraction 1.5 and the nested null survive, and k keeps the lowest 64-bit integer,
  // -2^63, exactly.
  EXPECT_EQ(encode_draft_notes(*draft), text);

  const std::string bytes_text = text;
  const std::vector<std::uint8_t> bytes(bytes_text.begin(), bytes_text.end());
  auto from_bytes = parse_draft_notes(std::span<const std::uint8_t>(bytes));
  ASSERT_TRUE(from_bytes);
  // Equality includes the kept members at all levels, so the byte form has to agree with the text
  // form on unknown data as well as on the fields.
  EXPECT_EQ(*from_bytes, *draft);

  // Escaped key letters name the field; a repeated unknown key keeps its last value.
  auto escaped = parse_draft_notes(std::string_view(R"({"t\u0069tle":"T","x":1,"x":2,"actions":[{"task":"t","owner":null}]})"));
  ASSERT_TRUE(escaped) << escaped.error().detail;
  EXPECT_EQ(escaped->title, "T");
  EXPECT_EQ(encode_draft_notes(*escaped),
            R"({"title":"T","summary":[],"decisions":[],"actions":[{"task":"t","owner":null,"due_date":null,"evidence":[]}],"questions":[],"x":2})");
}

TEST(DraftNotes, MalformedDraftsAreRefused) {
  // Where a name is given, the message has to lead to the fault: a missing or repeated member is
  // reported by its own name, a list entry of the wrong kind by the record expected there. The
  // array case shows that drafts have no positional form. The last case nests 127 arrays inside
  // the object, 128 levels in all and one more than allowed.
  const struct {
    std::string text;
    std::string_view names;  // part of the error detail, when it matters
  } cases[] = {
      {"{}", "title"},
      {R"({"title":"a","title":"b"})", "title"},
      {R"({"title":"a","summary":null})", "summary"},
      {R"({"title":null})", "title"},
      {R"({"title":"a","summary":["bare"]})", "struct CitedText"},
      {R"({"title":"a","actions":[{"owner":"x"}]})", "task"},
      {R"({"title":"a","actions":[1]})", "struct DraftAction"},
      {R"({"title":"a","outline":["x"]})", "struct OutlineTopic"},
      {R"({"title":"a","decisions":[{"text":"d","evidence":[3]}]})", "evidence"},
      {R"("title")", "struct DraftNotes"},
      {"[]", "struct DraftNotes"},
      {"null", "struct DraftNotes"},
      {R"({"title":"a"} {"title":"b"})", ""},
      {R"({"title":"a")", ""},
      {"{\"title\":\"\xff\"}", ""},
      {R"({"title":"a","x":)" + nested_arrays(127) + "}", ""},
  };
  for (const auto& c : cases) {
    auto draft = parse_draft_notes(c.text);
    // Has to stop the test on an unexpected success, because the next line reads the error of the
    // result.
    ASSERT_FALSE(draft) << c.text;
    EXPECT_NE(draft.error().detail.find(c.names), std::string::npos) << c.text << ": " << draft.error().detail;
  }
  // 127 levels in all are read: the record's own and those of its kept values.
  EXPECT_TRUE(parse_draft_notes(R"({"title":"a","x":)" + nested_arrays(126) + "}"));
}

TEST(DraftNotes, SectionWordsAndItemKinds) {
  EXPECT_EQ(read_export_section(Value("attachment_list")).value(), ExportSection::AttachmentList);
  EXPECT_EQ(read_export_section(Value("text")).value(), ExportSection::Text);
  // The one-member object form: the word as the key, null as the value.
  const struct {
    const char* json;
    // Empty means that the value must be refused. The refused objects differ from a valid one in a
    // single respect: a value other than null, a second key, another case or no key at all.
    std::optional<ExportSection> section;
  } objects[] = {
      {R"({"mind_map":null})", ExportSection::MindMap},
      {R"({"\u0074ext":null})", ExportSection::Text},  // the key's escapes decoded first
      {R"({"summary":0})", std::nullopt},
      {R"({"summary":{}})", std::nullopt},
      {R"({"summary":null,"tasks":null})", std::nullopt},
      {R"({"Summary":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["summary"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : objects) {
    // Dereferenced without a check, so each literal in the table must itself be valid JSON; the
    // refusals tested here are about its shape and not its syntax.
    const auto read = read_export_section(*core::json::parse(c.json));
    if (c.section) {
      EXPECT_EQ(read.value(), *c.section) << c.json;
    } else {
      EXPECT_FALSE(read) << c.json;
    }
  }
  // The refused word is quoted in the message in object form too, where it was the key, just as it
  // is for a plain string below.
  EXPECT_NE(read_export_section(*core::json::parse(R"({"Summary":null})")).error().detail.find("\"Summary\""),
            std::string::npos);
  auto wrong_case = read_export_section(Value("Summary"));
  ASSERT_FALSE(wrong_case);
  EXPECT_NE(wrong_case.error().detail.find("\"Summary\""), std::string::npos);
  // The message lists the accepted words in the order of the enumeration, so adding or moving a
  // section changes this expected text.
  EXPECT_NE(wrong_case.error().detail.find("text summary decisions actions questions transcript personal tasks "
                                            "attachment_list mind_map"),
            std::string::npos);
  EXPECT_FALSE(read_export_section(Value(3)));
  // Writing gives the plain string, so a section that was read in object form does not return in
  // that form.
  EXPECT_EQ(export_section_to_value(ExportSection::MindMap), Value("mind_map"));
  EXPECT_EQ(name_of(ItemKind::Question), "question");
}

}  // namespace
}  // namespace zelvan::note_record
