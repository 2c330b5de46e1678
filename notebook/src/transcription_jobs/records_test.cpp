/*
 * Checks the record readers and writers, the two rule checks, the recording fingerprint and the
 * job lookups against exact texts, flags or pointers. For JSON, `parsed` makes the Value that a
 * reader takes and `written` turns a Value back into text, while decode_transcript and encode_job
 * work on text themselves. Several refusal tests start from one good sample and change a single
 * thing, so a failure points at one rule. Table rows stream their text or label into the
 * expectation, which names the row that failed.
 */
#include <gtest/gtest.h>

#include "domain/recording_end.h"

#include "json/parse.h"
#include "json/testing/json_text.h"
#include "text/digest.h"
#include "transcription_jobs/incoming_segment.h"
#include "transcription_jobs/job_store.h"
#include "transcription_jobs/records.h"

namespace zelvan::transcription_jobs {
namespace {

using core::json::Value;
using core::json::testing::written;

using core::json::testing::parsed;

TEST(LanguageTag, FollowsThePartRules) {
  struct Case {
    std::string_view tag;
    bool valid;
  };
  // The short rows each probe one edge: "engl" has too many letters in its first part, "e1" has a
  // digit there, "en-abcdefghi" has a later part of nine characters, and "en-a" shows that one
  // character is enough after the first part.
  const Case cases[] = {
      {"en", true},         {"deu", true},        {"en-US", true},       {"zh-Hant-TW", true},
      {"de-1996", true},    {"EN-us", true},      {"e", false},          {"engl", false},
      {"en-", false},       {"en--US", false},    {"-en", false},        {"en_US", false},
      {"", false},          {"e1", false},        {"en-abcdefghi", false}, {"en-a", true},
      // 35 bytes is the longest tag; 36 is one too many.
      {"abc-12345678-12345678-12345678-1234", true},
      {"abc-12345678-12345678-12345678-12345", false},
  };
  // In the last row each part is within its own limit, so only the total refuses it: 3 + 3 × 9 + 6
  // = 36 bytes.
  for (const Case& c : cases) EXPECT_EQ(is_valid_language_tag(c.tag), c.valid) << c.tag;
}

TEST(IncomingItems, ReadStrictly) {
  struct Case {
    std::string_view text;
    bool segment_reads;
  };
  // Objects and arrays must both hold exactly the three values. A time must be written as a
  // non-negative integer, so 1.0 is refused even though it is a whole number.
  const Case segments[] = {
      {R"({"start_ms":0,"end_ms":1200,"text":"hi"})", true},
      {R"([0,1200,"hi"])", true},
      {R"({"start_ms":0,"end_ms":1200,"text":"hi","speaker":1})", false},
      {R"({"start_ms":0,"end_ms":1200,"text":"hi","text":"hi"})", false},
      {R"({"start_ms":-1,"end_ms":1200,"text":"hi"})", false},
      {R"({"start_ms":1.0,"end_ms":1200,"text":"hi"})", false},
      {R"({"start_ms":0,"end_ms":1200})", false},
      {R"([0,1200])", false},
      {R"([0,1200,"hi",1])", false},
  };
  for (const Case& c : segments) EXPECT_EQ(read_incoming_segment(parsed(c.text)).has_value(), c.segment_reads) << c.text;

  // `segment_reads` here tells whether a speaker turn reads. An object may leave out the
  // confidence, but the array form needs all four values, with null for none. The speaker may be
  // negative, while 2147483648 is one more than a signed 32-bit integer holds.
  const Case turns[] = {
      {R"({"start_ms":0,"end_ms":10,"speaker":-1})", true},
      {R"({"start_ms":0,"end_ms":10,"speaker":3,"confidence":null})", true},
      {R"([0,10,3,null])", true},
      {R"([0,10,3])", false},
      {R"({"start_ms":0,"end_ms":10,"speaker":2147483648})", false},
      {R"({"start_ms":0,"end_ms":10,"speaker":1,"label":"x"})", false},
  };
  for (const Case& c : turns) EXPECT_EQ(read_incoming_speaker_turn(parsed(c.text)).has_value(), c.segment_reads) << c.text;
  auto turn = read_incoming_speaker_turn(parsed(R"({"start_ms":0,"end_ms":10,"speaker":1,"confidence":1})"));
  ASSERT_TRUE(turn);
  // The JSON integer 1 is accepted for a float, and 1.0f is exact in binary, so plain equality is
  // enough.
  EXPECT_EQ(turn->confidence, 1.0f);
}

TEST(LocalRecords, ReadAndWriteBack) {
  // Members come in a different order, with an unknown one added and the language left out; the
  // text written back shows declared order, no "extra" and an explicit null.
  auto window = read_local_window(parsed(R"({"segments":[],"end_sample":16000,"start_sample":0,"extra":[1]})"));
  ASSERT_TRUE(window);
  EXPECT_EQ(written(local_window_to_value(*window)),
            R"({"start_sample":0,"end_sample":16000,"segments":[],"detected_language":null})");
  // Passing over unknown members does not loosen the rest: a missing "segments", a segment with a
  // fourth value and a repeated "end_sample" each refuse the whole window.
  EXPECT_FALSE(read_local_window(parsed(R"({"start_sample":0,"end_sample":1})")));
  EXPECT_FALSE(read_local_window(parsed(R"({"start_sample":0,"end_sample":1,"segments":[[0,1,"a","b"]]})")));
  EXPECT_FALSE(read_local_window(parsed(R"({"start_sample":0,"end_sample":1,"segments":[],"end_sample":1})")));
  // A total of zero is accepted, so code that divides by it to show progress has to handle that
  // case.
  auto progress = read_local_progress(parsed(R"([0,0])"));
  ASSERT_TRUE(progress);
  EXPECT_EQ(*progress, (LocalProgress{0, 0}));
  EXPECT_FALSE(read_local_progress(parsed(R"({"completed_samples":-1,"total_samples":0})")));
}

TEST(TranscriptOutput, AcceptsOnlyTheTranscriptForm) {
  // The space after the closing brace is allowed, while the "x" in the same place further down
  // makes the text more than one value.
  EXPECT_TRUE(decode_transcript(R"({"segments":[]} )"));
  EXPECT_TRUE(decode_transcript(R"({"segments":[[0,5,"a"]],"detected_language":null})"));
  EXPECT_FALSE(decode_transcript(R"({"segments":[],"model":"x"})"));
  EXPECT_FALSE(decode_transcript(R"({"segments":[]}x)"));
  EXPECT_FALSE(decode_transcript(R"({"detected_language":"en"})"));
  // Empty text holds no value at all, so this fails in the parser, before the record table is
  // consulted.
  EXPECT_FALSE(decode_transcript(""));
  // The values in an array: the segments, then the language, which may be left off.
  EXPECT_TRUE(decode_transcript(R"([[]])"));
  EXPECT_TRUE(decode_transcript(R"([[[0,5,"a"]],"en"])"));
  // An empty array lacks the required segments; [[]] above passes because its one value is an
  // empty segment list.
  EXPECT_FALSE(decode_transcript(R"([])"));
  EXPECT_FALSE(decode_transcript(R"([[],"en",1])"));
}

// Serves as both input and expected output, so it must stay exactly what encode_job writes: no
// spaces, members in table order, null for absent optionals and no "local". The negative
// created_at shows that times before 1970 are kept.
constexpr std::string_view kJobText =
    R"({"id":"7d444840-9dc0-11d1-b245-5ffdce74fad2","recording_id":"rec","peer":null,"model_id":"m",)"
    R"("language":"en","use_vad":false,"source_track":null,"source_hash":"h","input":null,)"
    R"("revision":"0f8fad5b-d9cb-469f-a165-70867728950e","parent":null,"attempt":null,"received":0,)"
    R"("complete":false,"created_at":-5})";

TEST(JobRecord, ReadsAndWritesInDeclaredOrder) {
  auto job = read_job(parsed(kJobText));
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->local);
  EXPECT_EQ(encode_job(*job), kJobText);

  job->local = LocalProgress{5, 9};
  job->peer = peers::PeerScope{"a", "d", "e"};
  const std::string with_local = encode_job(*job);
  // The peer sits in the middle of the text, so it is searched for; "local" is declared last, so
  // the next check can use the end of the text.
  EXPECT_NE(with_local.find(R"("peer":{"account_id":"a","device_id":"d","endpoint_id":"e"})"), std::string::npos);
  EXPECT_TRUE(with_local.ends_with(R"("created_at":-5,"local":{"completed_samples":5,"total_samples":9}})"));
  auto again = read_job(parsed(with_local));
  ASSERT_TRUE(again);
  // Job has no equality operator, so the round trip is compared through its encoded text.
  EXPECT_EQ(encode_job(*again), with_local);
}

TEST(JobRecord, RefusesWhatIsNotAJob) {
  const std::string base(kJobText);
  // Replaces the first occurrence in a fresh copy of the base. `from` must occur there: otherwise
  // find returns npos and replace throws std::out_of_range.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = base;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // An unknown member is passed over and not written back.
  auto extra = read_job(parsed(replaced(R"("created_at":-5)", R"("created_at":-5,"note":[1])")));
  ASSERT_TRUE(extra);
  EXPECT_EQ(encode_job(*extra), kJobText);

  // The rows are a missing member, a negative count, a repeated member, an input with the unnamed
  // member "source", and an id with a non-hex digit. The input row shows that the job's tolerance
  // for unknown members does not reach into nested records.
  const std::string refused[] = {
      replaced(R"("source_hash":"h",)", ""),
      replaced(R"("received":0)", R"("received":-1)"),
      replaced(R"("received":0)", R"("received":0,"received":0)"),
      replaced(R"("input":null)",
               R"("input":{"job_id":"7d444840-9dc0-11d1-b245-5ffdce74fad2","index":0,"model_id":"m","bytes":46,)"
               R"("sha256":"0","language":"en","use_vad":true,"source":"x"})"),
      replaced(R"("id":"7d444840)", R"("id":"zd444840)"),
  };
  for (const std::string& text : refused) EXPECT_FALSE(read_job(parsed(text))) << text;

  // The array form: fifteen values, or sixteen with the progress.
  std::string fifteen =
      R"(["7d444840-9dc0-11d1-b245-5ffdce74fad2","rec",null,"m","en",false,null,"h",null,)"
      R"("0f8fad5b-d9cb-469f-a165-70867728950e",null,null,0,false,-5)";
  // The shared text has no closing bracket, so each case can add its own ending.
  EXPECT_TRUE(read_job(parsed(fifteen + "]")));
  auto sixteen = read_job(parsed(fifteen + ",[1,2]]"));
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->local, (LocalProgress{1, 2}));
  EXPECT_FALSE(read_job(parsed(fifteen + ",[1,2],null]")));
  // Cutting at the last comma drops created_at and leaves fourteen values, one below the table's
  // min_elements.
  EXPECT_FALSE(read_job(parsed(fifteen.substr(0, fifteen.rfind(',')) + "]")));
}

TEST(AudioInputCheck, BoundsOfADesktopInput) {
  // The index keeps its default and the size is the smallest allowed, so this sample also covers
  // the lower bound.
  AudioInput good;
  good.model_id = "m";
  good.bytes = 46;
  good.sha256 = std::string(64, 'a');
  good.language = "en";
  EXPECT_TRUE(check_audio_input(good));
  struct Case {
    const char* what;
    // The lambdas below capture nothing, so they convert to this plain function pointer.
    void (*change)(AudioInput&);
  };
  // Values are picked so that one rule alone refuses each: 47 is large enough but odd, 44 is even
  // but too small, and 691200046 is even, leaving only the upper bound to reject it.
  const Case bad[] = {
      {"index", [](AudioInput& i) { i.index = 100000; }},
      {"empty model", [](AudioInput& i) { i.model_id.clear(); }},
      {"long model", [](AudioInput& i) { i.model_id.assign(161, 'm'); }},
      {"odd bytes", [](AudioInput& i) { i.bytes = 47; }},
      {"header only", [](AudioInput& i) { i.bytes = 44; }},
      {"six hours", [](AudioInput& i) { i.bytes = 691200046; }},
      {"digest case", [](AudioInput& i) { i.sha256 = std::string(64, 'A'); }},
      {"language", [](AudioInput& i) { i.language = "en_US"; }},
      {"long language", [](AudioInput& i) { i.language.assign(17, 'e'); }},
  };
  for (const Case& c : bad) {
    // A fresh copy per row keeps one row's change from hiding the effect of the next.
    AudioInput input = good;
    c.change(input);
    EXPECT_FALSE(check_audio_input(input)) << c.what;
  }
}

TEST(RecordingFingerprint, CoversLayoutEndAndAudioChoice) {
  note_record::RecordingManifest manifest;
  manifest.recording_id = *core::domain::parse_uuid("7d444840-9dc0-11d1-b245-5ffdce74fad2");
  // Without audio: empty arrays and the end 0.
  EXPECT_EQ(recording_fingerprint(manifest, std::nullopt),
            core::text::sha256_hex(R"(["7d444840-9dc0-11d1-b245-5ffdce74fad2",[],[],0,null])"));
  const std::string bare = recording_fingerprint(manifest, std::nullopt);
  // The audio choice is part of the hashed text: null without one, so naming a track gives another
  // fingerprint.
  EXPECT_NE(recording_fingerprint(manifest, std::string("track")), bare);

  // The capture state is no part of the audio layout.
  manifest.state = note_record::ManifestState::Failed;
  EXPECT_EQ(recording_fingerprint(manifest, std::nullopt), bare);

  note_record::SegmentCommit segment;
  // Start plus duration passes the 64-bit maximum: (2^64 − 2) + 5 would wrap round to 3. The
  // expected end is the maximum itself, so the sum has to saturate.
  segment.monotonic_start_ns = std::numeric_limits<std::uint64_t>::max() - 1;
  segment.duration_ns = 5;
  manifest.committed_segments.push_back(segment);
  EXPECT_EQ(core::recording_end_ns(manifest), std::numeric_limits<std::uint64_t>::max());
  EXPECT_NE(recording_fingerprint(manifest, std::nullopt), bare);
}

}  // namespace
}  // namespace zelvan::transcription_jobs

namespace zelvan::transcription_jobs {
namespace {

TEST(JobMatching, TakesTheFirstMatchInTheGivenOrder) {
  Job local;
  local.id = Uuid{1};
  local.model_id = "m";
  local.language = "en";
  local.source_hash = "h";
  local.local = LocalProgress{0, 10};
  // The copy keeps the local progress and stands ahead of `local` in the list, so only its peer
  // can keep find_local_job from choosing it.
  Job with_peer = local;
  with_peer.id = Uuid{2};
  with_peer.peer = peers::PeerScope{"a", "d", "e"};
  Job other_model = with_peer;
  other_model.id = Uuid{3};
  other_model.model_id = "n";
  // The vector holds copies, so the lookups must be compared with addresses of its elements, not
  // with the variables above.
  const std::vector<Job> jobs = {with_peer, other_model, local};

  // An on-device match never has a peer, and a published revision is skipped.
  EXPECT_EQ(find_local_job(jobs, "m", "en", false, "h", std::nullopt, {}), &jobs[2]);
  EXPECT_EQ(find_local_job(jobs, "m", "en", false, "h", std::nullopt, {local.revision}), nullptr);
  // Uuid{9} appears in none of the jobs, so asking for it finds nothing.
  EXPECT_EQ(find_local_job(jobs, "m", "en", false, "h", Uuid{9}, {}), nullptr);

  const peers::PeerScope peer{"a", "d", "e"};
  EXPECT_EQ(find_peer_job(jobs, peer, "n", "en", false, "h"), &jobs[1]);
  // Only the endpoint differs from the stored peer, which is enough to prevent a match.
  EXPECT_EQ(find_peer_job(jobs, peers::PeerScope{"a", "d", "x"}, "m", "en", false, "h"), nullptr);
  // Without a model both peer jobs qualify and the earlier one wins; naming "n" in the next call
  // skips to the second.
  EXPECT_EQ(find_peer_job_any_model(jobs, peer, std::nullopt, "en", false, "h"), &jobs[0]);
  EXPECT_EQ(find_peer_job_any_model(jobs, peer, std::string("n"), "en", false, "h"), &jobs[1]);
  EXPECT_EQ(find_peer_job_any_model(jobs, peer, std::nullopt, "en", false, "other"), nullptr);
}

}  // namespace
}  // namespace zelvan::transcription_jobs
