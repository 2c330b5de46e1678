/*
 * Drives the transcription job commands end to end: a JSON command text is decoded, run against a
 * real notebook store in a temporary folder, and its answer compared as text with sorted keys. One
 * fixture covers jobs recognised on this device, and a second, built on it, covers jobs run by a
 * paired desktop. Refusals are checked by comparing the error code and, in several tests, by
 * comparing the stored rows before and after. Desktop tests need a trusted peer in scope before
 * they begin a job, and the job needs an input before it takes output. Some tests edit rows with
 * raw SQL to reach states the commands do not produce.
 */
#include <gtest/gtest.h>

#include "capture_gate/capture_gate.h"
#include "json/parse.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "text/digest.h"
#include "transcription_jobs/job_store.h"
#include "transcription_jobs/peer_trust.h"
#include "transcription_jobs/transcription_jobs.h"
#include "trust/testing/peer_rows.h"
#include "vault/vault.h"

namespace zelvan::transcription_jobs {
namespace {

using core::json::Value;
using note_record::NotebookNote;

// Must be a well-formed UUID, since insert_recording parses it. The same text is the id of the
// note's row and the recording_id of the commands.
constexpr std::string_view kRecording = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Ten seconds of audio: 160000 samples, 10000 ms.
constexpr std::uint64_t kTenSecondsNs = 10'000'000'000;
// 16 samples make one millisecond. Windows are given in samples but segments in milliseconds, so
// sample 80000 is the 5000 ms mark.
constexpr std::uint64_t kSamples = 160000;

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the whole answer. Sorted members keep the expected texts independent of the order in
// which the handler sets them.
std::string answer_text(const JsonResult& result) {
  if (!result) return "error " + std::string(error_code(result.error()));
  return core::json::write(*result, core::json::MemberOrder::Sorted).value_or("<unwritable>");
}

// Decoding is expected to succeed, so an error a test sees from run() comes from the handler and
// not from the decoder. The checks are EXPECT because ASSERT cannot be used in a function that
// returns a value; End{} only fills the return after a recorded failure.
TranscriptionCommand command(std::string_view text) {
  auto parsed = core::json::parse(text, core::json::kCommandDepth);
  EXPECT_TRUE(parsed) << text;
  auto read = read_transcription_command_value(*parsed);
  EXPECT_TRUE(read) << text;
  return read ? *read : TranscriptionCommand(End{});
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, as an empty text is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Gives each test its own folder and store, holding one ten-second recording. The helpers build
// the JSON commands by splicing text, so arguments such as segments must already be valid JSON.
class TranscriptionJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_notebook(folder_.path());
    ASSERT_TRUE(store_);
    insert_recording(kRecording, kTenSecondsNs);
  }
  // The priority flag is set through a free function and is not part of the store, so a test that
  // leaves it raised would affect the tests after it.
  void TearDown() override { capture_priority::set(false); }

  // The old store is destroyed before the folder is opened again; a plain assignment would open
  // the second store while the first still exists. What survives is what was written to disk.
  void reopen() {
    store_.reset();
    store_ = test_support::open_notebook(folder_.path());
    ASSERT_TRUE(store_);
  }

  // A settled recording with one committed segment of `length_ns`.
  void insert_recording(std::string_view id, std::uint64_t length_ns) {
    NotebookNote note;
    note.title = "meeting";
    note.capture.recording_id = *core::domain::parse_uuid(id);
    note.capture.state = note_record::ManifestState::Ready;
    // A length of 0 leaves the list of segments empty: a settled recording without audio, which
    // "begin" has to refuse.
    if (length_ns > 0) {
      note_record::SegmentCommit segment;
      segment.segment_id = note.capture.recording_id;
      segment.duration_ns = length_ns;
      note.capture.committed_segments.push_back(segment);
    }
    const std::string text = *note_record::encode_note(note);
    // The payload is sealed under a name that includes the row's id, so it has to be the id the
    // row is inserted with. The asserts here leave only this helper, not the calling test, though
    // they do mark the test as failed.
    auto sealed = vault::seal_payload(*store_->vault, "note:" + std::string(id),
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO notes VALUES(?1,1,?2)"), {id, *sealed}));
  }

  JsonResult run(std::string_view text) { return run_command(*store_, command(text)); }

  // The stored rows of the tables these jobs touch, byte for byte.
  std::string stored_rows() {
    // Payloads are compared as hex, so even a re-sealed but otherwise equal record would show as a
    // change if its bytes differ. Ordering by rowid also reveals a row that was removed and
    // inserted again in another place.
    return test_support::dump_rows(
        store_->db,
        {sql::Sql("SELECT id || ':' || version || ':' || hex(payload) FROM notes ORDER BY rowid"),
         sql::Sql("SELECT id || ':' || recording_id || ':' || hex(payload) FROM transcription_jobs ORDER BY rowid"),
         sql::Sql("SELECT job_id || ':' || attempt || ':' || offset || ':' || hex(payload) FROM "
                  "transcription_drafts ORDER BY rowid")});
  }

  // Reads the note afresh on each call, so a test sees what is stored and not a copy it changed.
  // An unreadable note fails the test and gives an empty one.
  NotebookNote note() {
    auto loaded = recordings::get_note(*store_, kRecording);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : NotebookNote{};
  }

  // Starts an on-device job over the ten-second recording; answers its id.
  std::string local_begin(std::string_view model = "whisper-small") {
    // Language and voice setting are fixed here, so two calls with the same model ask for the same
    // settings and may get the same job. A failed begin gives an empty id.
    auto begun = run(R"({"action":"local_begin","recording_id":")" + std::string(kRecording) +
                     R"(","model_id":")" + std::string(model) + R"(","language":"en","use_vad":true,"now_ms":5})");
    EXPECT_TRUE(begun) << answer_text(begun);
    return begun ? begun->find("id")->as_string() : std::string();
  }

  // `segments` and `language` go into the command as they are, so a language needs its own quotes,
  // as in R"("de")". Segment times count from the start of the recording and not of the window:
  // the window that begins at sample 80000 has segments from 5000 ms on.
  JsonResult window(const std::string& job, std::uint64_t start, std::uint64_t end, std::string_view segments,
                    std::string_view language = "null") {
    return run(R"({"action":"local_checkpoint","job_id":")" + job + R"(","start_sample":)" +
               std::to_string(start) + R"(,"end_sample":)" + std::to_string(end) + R"(,"segments":)" +
               std::string(segments) + R"(,"detected_language":)" + std::string(language) + "}");
  }

  // Declared before store_ so that it is destroyed after it: the store closes before its folder
  // goes away.
  test_support::TempFolder folder_{"transcription"};
  std::unique_ptr<NotebookStore> store_;
};

// Follows a device job through its whole life: half the audio, a reopen, the other half, then
// publication. The order matters, since each step checks what the previous one left in the store.
TEST_F(TranscriptionJobsTest, LocalJobIsResumedAfterReopenAndFinishedIntoTheNote) {
  const std::string job = local_begin();
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(answer_text(window(job, 0, 80000, R"([[0,1000,"hello"],[500,4000,"there"]])", R"("de")")),
            R"({"completed_samples":80000,"saved":true})");

  // The notebook closes mid-job; the same settings take the job up again.
  reopen();
  // Only now_ms differs from the first begin (9 instead of 5), which shows that the time is not
  // among the settings that decide whether a job is taken up.
  auto resumed = run(R"({"action":"local_begin","recording_id":")" + std::string(kRecording) +
                     R"(","model_id":"whisper-small","language":"en","use_vad":true,"now_ms":9})");
  ASSERT_TRUE(resumed) << answer_text(resumed);
  // The 10 for "de" is the text recognised under it: "hello" and "there" have 5 bytes each. The
  // segments also overlap (0 to 1000 and 500 to 4000 ms) and are kept as they were sent.
  EXPECT_EQ(answer_text(resumed),
            R"({"completed_samples":80000,"id":")" + job +
                R"(","languages":{"de":10},"segments":[{"end_ms":1000,"start_ms":0,"text":"hello"},)"
                R"({"end_ms":4000,"start_ms":500,"text":"there"}],"total_samples":160000})");

  // Not complete yet.
  EXPECT_EQ(answer_text(run(R"({"action":"finish","job_id":")" + job + R"(","now_ms":20})")), "error conflict");

  // "tail text!" has 10 bytes, chosen to draw level with "de", so that the language of the
  // finished revision depends on the tie rule. Its segment spans 5000 to 10000 ms, exactly the
  // window's 80000 to 160000 samples.
  EXPECT_EQ(answer_text(window(job, 80000, kSamples, R"([[5000,10000,"tail text!"]])", R"("en")")),
            R"({"completed_samples":160000,"saved":true})");
  // With all 160000 samples done, a further window continues at the right place but runs past the
  // recording, so it is refused.
  EXPECT_EQ(answer_text(window(job, kSamples, kSamples + 1, "[]")), "error conflict");

  auto finished = run(R"({"action":"finish","job_id":")" + job + R"(","now_ms":20})");
  ASSERT_TRUE(finished) << answer_text(finished);
  EXPECT_EQ(finished->find("published")->as_bool(), true);
  EXPECT_EQ(finished->find("complete")->as_bool(), true);

  const NotebookNote stored = note();
  ASSERT_EQ(stored.transcripts.size(), 1u);
  const auto& bundle = stored.transcripts[0];
  // The id answered by "finish" is that of the revision in the note, which is how a caller finds
  // the new transcript.
  EXPECT_EQ(core::domain::format_uuid(bundle.revision.id), finished->find("revision_id")->as_string());
  EXPECT_EQ(bundle.revision.source, note_record::RevisionSource::Model);
  // The revision carries the time of the finish (20), not that of the begin (5) or of the resume
  // (9).
  EXPECT_EQ(bundle.revision.created_at_unix_ms, 20);
  EXPECT_EQ(bundle.model_id, "whisper-small");
  // "de" and "en" weigh 10 bytes each: the later key wins.
  EXPECT_EQ(bundle.detected_language, "en");
  ASSERT_EQ(bundle.segments.size(), 3u);
  EXPECT_EQ(bundle.segments[2].text, "tail text!");
  EXPECT_EQ(bundle.segments[2].transcript_revision_id, bundle.revision.id);

  auto got = run(R"({"action":"get","job_id":")" + job + R"("})");
  EXPECT_EQ(got->find("published")->as_bool(), true);
  // Published: a new local_begin starts over, with the revision as parent.
  EXPECT_NE(local_begin(), job);
  // Finishing again adds nothing.
  ASSERT_TRUE(run(R"({"action":"finish","job_id":")" + job + R"(","now_ms":30})"));
  EXPECT_EQ(note().transcripts.size(), 1u);
}

// Tries windows one fault at a time against a job that has stored 16000 samples. The next window
// must start at exactly 16000, and 16000 to 32000 covers 1000 to 2000 ms, which are the limits the
// segment cases step over by one.
TEST_F(TranscriptionJobsTest, WindowsThatDoNotFitAreRefusedAndStoreNothing) {
  const std::string job = local_begin();
  ASSERT_TRUE(window(job, 0, 16000, R"([[0,500,"a"]])"));  // up to 1000 ms
  const std::string before = stored_rows();
  struct Case {
    std::uint64_t start, end;
    std::string_view segments, language, code;
  };
  // The codes fall into three groups: a range that does not fit the job is a conflict, a malformed
  // language tag is invalid_config, and segments that break the window or their order are
  // invalid_audio. In the last case the starts go back from 1500 to 1400, though both segments lie
  // within the window.
  const Case cases[] = {
      {0, 32000, "[]", "null", "conflict"},            // does not continue
      {16001, 32000, "[]", "null", "conflict"},        // leaves a gap
      {16000, 16000, "[]", "null", "conflict"},        // empty window
      {16000, kSamples + 1, "[]", "null", "conflict"}, // passes the recording
      {16000, 32000, "[]", R"("en_US")", "invalid_config"},
      {16000, 32000, R"([[999,1500,"x"]])", "null", "invalid_audio"},   // before the window
      {16000, 32000, R"([[1000,999,"x"]])", "null", "invalid_audio"},   // ends before it starts
      {16000, 32000, R"([[1000,2001,"x"]])", "null", "invalid_audio"},  // after the window
      {16000, 32000, R"([[1500,1600,"x"],[1400,1600,"y"]])", "null", "invalid_audio"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_text(window(job, c.start, c.end, c.segments, c.language)), "error " + std::string(c.code))
        << c.start << "-" << c.end << " " << c.segments;
  }
  // One comparison after the loop is enough, because a row written by any of the refused windows
  // would still be there.
  EXPECT_EQ(stored_rows(), before);
  // Overlapping segments are fine.
  EXPECT_TRUE(window(job, 16000, 32000, R"([[1000,1800,"x"],[1000,1500,"y"]])"));
}

// A job belongs to the audio it began with. This one is complete, so the conflict on "finish"
// comes from the changed recording and not from missing windows.
TEST_F(TranscriptionJobsTest, AChangedRecordingInvalidatesTheJob) {
  const std::string job = local_begin();
  ASSERT_TRUE(window(job, 0, kSamples, "[]"));

  // The recording gains audio: its fingerprint moves.
  NotebookNote grown = note();
  note_record::SegmentCommit more;
  // The added segment starts at the ten-second mark and lasts another ten, so the recording
  // doubles to 20 s, or 320000 samples. The fresh job's total below has to show that.
  more.monotonic_start_ns = kTenSecondsNs;
  more.duration_ns = kTenSecondsNs;
  more.sequence_number = 1;
  grown.capture.committed_segments.push_back(more);
  ASSERT_TRUE(recordings::save_note(*store_, grown, false, false));

  EXPECT_EQ(answer_text(run(R"({"action":"finish","job_id":")" + job + R"(","now_ms":1})")), "error conflict");
  EXPECT_TRUE(note().transcripts.empty());
  auto fresh = run(R"({"action":"local_begin","recording_id":")" + std::string(kRecording) +
                   R"(","model_id":"whisper-small","language":"en","use_vad":true,"now_ms":5})");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->find("id")->as_string(), job);
  EXPECT_EQ(fresh->find("total_samples")->to_u64(), 2 * kSamples);
}

TEST_F(TranscriptionJobsTest, LocalBeginBoundsAndBusyRecordings) {
  // Ends in a comma after the recording id, so each case appends only the members it varies and
  // closes the object itself.
  const std::string prefix = R"({"action":"local_begin","recording_id":")" + std::string(kRecording) + R"(",)";
  EXPECT_EQ(answer_text(run(prefix + R"("model_id":")" + std::string(257, 'm') +
                            R"(","language":"en","use_vad":true,"now_ms":5})")),
            "error invalid_config");
  EXPECT_EQ(answer_text(run(prefix + R"("model_id":"m","language":")" + std::string(33, 'e') +
                            R"(","use_vad":true,"now_ms":5})")),
            "error invalid_config");
  // The accepted side of the limits: 256 bytes of model id pass where 257 did not, and a device
  // job may leave its language empty.
  EXPECT_TRUE(run(prefix + R"("model_id":")" + std::string(256, 'm') + R"(","language":"","use_vad":true,"now_ms":5})"));
  // The command decodes with any text as recording id; it is the handler that refuses one that is
  // no UUID.
  EXPECT_EQ(answer_text(run(R"({"action":"local_begin","recording_id":"nope","model_id":"m","language":"",)"
                            R"("use_vad":true,"now_ms":5})")),
            "error invalid_request");

  // Pausing leaves the audio as it was, so the conflict comes from the state alone: a recording
  // that may still go on cannot be transcribed.
  NotebookNote busy = note();
  busy.capture.state = note_record::ManifestState::Paused;
  ASSERT_TRUE(recordings::save_note(*store_, busy, false, false));
  EXPECT_EQ(answer_text(run(prefix + R"("model_id":"m","language":"en","use_vad":true,"now_ms":5})")),
            "error conflict");
}

// While capture has priority, reading commands are turned away, but "local_checkpoint" still goes
// through, so recognition work already done is not lost.
TEST_F(TranscriptionJobsTest, TheCaptureGateComesFirst) {
  const std::string job = local_begin();
  capture_priority::set(true);
  EXPECT_EQ(answer_text(run(R"({"action":"get","job_id":")" + job + R"("})")), "error capture_priority");
  EXPECT_EQ(answer_text(run(R"({"action":"list","recording_id":")" + std::string(kRecording) + R"("})")),
            "error capture_priority");
  // Windows already recognised are still stored.
  EXPECT_TRUE(window(job, 0, 16000, "[]"));
  capture_priority::set(false);

  // The priority flag is down again by now, so this conflict comes from the journal row: a
  // recording that still has one is refused even for "get".
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO capture_journals VALUES(?1,?2)"),
                           {kRecording, sql::Bytes{1}}));
  EXPECT_EQ(answer_text(run(R"({"action":"get","job_id":")" + job + R"("})")), "error conflict");
}

// Adds the desktop side to the same recording. A test has to hold a ScopedTrustedPeer for peer_
// before it calls begin(), or the command is refused.
class PeerJobsTest : public TranscriptionJobsTest {
 protected:
  // With new_run false, a job with the same settings is answered again; with true, another one is
  // made each time. Tests that need several jobs on one recording rely on this.
  std::string begin(bool new_run = false, std::string_view model = "large") {
    auto begun = run(R"({"action":"begin","recording_id":")" + std::string(kRecording) +
                     R"(","peer":["acc","dev","end"],"model_id":")" + std::string(model) +
                     R"(","language":"en","use_vad":false,"new_run":)" + (new_run ? "true" : "false") +
                     R"(,"now_ms":3})");
    EXPECT_TRUE(begun) << answer_text(begun);
    return begun ? begun->find("id")->as_string() : std::string();
  }

  // What "prepare" does once the audio is rendered: the job gets its input.
  void give_input(const std::string& id) {
    // Works on the job store directly, so no audio has to be rendered. Without an input the job
    // refuses "checkpoint" with a conflict.
    auto job = load_job(*store_, *core::domain::parse_uuid(id));
    ASSERT_TRUE(job);
    job->input = AudioInput{job->id, 0, job->model_id, kSamples * 2 + 44, std::string(64, 'a'), "en", false};
    ASSERT_TRUE(store_job(*store_, *job));
  }

  // Unlike the other helpers this one sends `raw` through the JSON writer. The output is itself
  // JSON full of quotes, which would break the command if spliced in as it is.
  JsonResult piece(const std::string& job, std::string_view attempt, std::uint64_t offset, const std::string& raw,
                   bool complete) {
    Value text(raw);
    return run(R"({"action":"checkpoint","job_id":")" + job + R"(","attempt":")" + std::string(attempt) +
               R"(","offset":)" + std::to_string(offset) + R"(,"raw":)" + *core::json::write(text) +
               R"(,"complete":)" + (complete ? "true" : "false") + "}");
  }

  // Must name the same three ids as the "peer" array in begin(), since trust is granted to this
  // value and looked up for that one.
  peers::PeerScope peer_{"acc", "dev", "end"};
};

// Two well-formed attempt ids that differ. The first also serves as a job id that names no job.
constexpr std::string_view kAttempt = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kOtherAttempt = "22222222-2222-4222-8222-222222222222";

// The recording id is bad as well, so the error tells which check ran first: authentication_failed
// means the peer was looked up before the recording.
TEST_F(PeerJobsTest, AnUntrustedPeerIsRefusedBeforeTheRecordingIsRead) {
  // A well-formed endpoint id the roster does not hold (a malformed one is
  // refused by the roster itself with invalid_config).
  auto refused = run(R"({"action":"begin","recording_id":"not-a-recording","peer":["acc","dev",")" +
                     test_support::endpoint_of(3) + R"("],"model_id":"m","language":"en","use_vad":false,"now_ms":3})");
  EXPECT_EQ(answer_text(refused), "error authentication_failed");
}

TEST_F(PeerJobsTest, BeginFindAndNewRuns) {
  testing::ScopedTrustedPeer trusted(peer_);
  const std::string first = begin();
  EXPECT_EQ(begin(), first);
  const std::string second = begin(true);
  EXPECT_NE(second, first);

  // Without a model_id, "find" matches whatever the model and answers the newest job, here the
  // second of the two.
  auto found = run(R"({"action":"find","recording_id":")" + std::string(kRecording) +
                   R"(","peer":["acc","dev","end"],"language":"en","use_vad":false})");
  EXPECT_EQ(found->find("id")->as_string(), second);
  // A search that matches nothing is a success with null, not an error, so callers have to test
  // the value too.
  auto other_model = run(R"({"action":"find","recording_id":")" + std::string(kRecording) +
                         R"(","peer":["acc","dev","end"],"model_id":"tiny","language":"en","use_vad":false})");
  EXPECT_TRUE(other_model->is_null());

  // The list runs from newest to oldest. A recording id that no job has, even one that is no UUID,
  // gives an empty list.
  auto listed = run(R"({"action":"list","recording_id":")" + std::string(kRecording) + R"("})");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->as_array().size(), 2u);
  EXPECT_EQ(listed->as_array()[0].find("id")->as_string(), second);
  EXPECT_EQ(answer_text(run(R"({"action":"list","recording_id":"elsewhere"})")), "[]");

  auto got = run(R"({"action":"get","job_id":")" + first + R"("})");
  ASSERT_TRUE(got);
  // The id of the revision is there as soon as the job begins, long before anything is published
  // under it.
  const std::string revision = got->find("revision_id")->as_string();
  // Both ids differ from run to run, so they are replaced by fixed words. The rest of the summary
  // can then be compared in full, including members that are null until an input or an attempt
  // exists.
  EXPECT_EQ(replace_all(replace_all(answer_text(got), first, "ID"), revision, "REV"),
            R"({"attempt":null,"complete":false,"created_at":3,"id":"ID","input":null,"model_id":"large",)"
            R"("peer":{"account_id":"acc","device_id":"dev","endpoint_id":"end"},"published":false,)"
            R"("received":0,"recording_id":")" +
                std::string(kRecording) + R"(","revision_id":"REV","source_track":null})");
}

TEST_F(PeerJobsTest, BeginRefusesWhatADesktopCannotTake) {
  testing::ScopedTrustedPeer trusted(peer_);
  const std::string empty = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  insert_recording(empty, 0);
  // Each command has exactly one thing wrong: a recording without audio, an empty model id, a
  // language in capitals. All three share one error code.
  const std::string texts[] = {
      R"({"action":"begin","recording_id":")" + empty +
          R"(","peer":["acc","dev","end"],"model_id":"m","language":"en","use_vad":false,"now_ms":3})",
      R"({"action":"begin","recording_id":")" + std::string(kRecording) +
          R"(","peer":["acc","dev","end"],"model_id":"","language":"en","use_vad":false,"now_ms":3})",
      R"({"action":"begin","recording_id":")" + std::string(kRecording) +
          R"(","peer":["acc","dev","end"],"model_id":"m","language":"EN","use_vad":false,"now_ms":3})",
  };
  // Taken after the empty recording is inserted, so that row is part of what must stay unchanged.
  const std::string before = stored_rows();
  for (const std::string& text : texts) EXPECT_EQ(answer_text(run(text)), "error invalid_config") << text;
  EXPECT_EQ(stored_rows(), before);
}

// Sends one output in pieces, with every refusal tried at the point where it applies. The sequence
// cannot be rearranged freely: each expected code depends on how much was received, and on whether
// the output is already complete.
TEST_F(PeerJobsTest, OutputPiecesAreCheckedAndFinishedIntoARevision) {
  testing::ScopedTrustedPeer trusted(peer_);
  const std::string job = begin();
  EXPECT_EQ(answer_text(piece(job, kAttempt, 0, "x", false)), "error conflict");  // never prepared
  give_input(job);

  // Covers what the reader of the output accepts: one segment as an object, one as a bare [start,
  // end, text] array, and white space after the closing brace.
  const std::string output =
      R"({"segments":[{"start_ms":0,"end_ms":900,"text":"hi"},[900,10000,"all"]],"detected_language":"fr"} )";
  const std::string head = output.substr(0, 20);
  const std::string tail = output.substr(20);

  EXPECT_EQ(answer_text(piece(job, kAttempt, 10, head, false)), "error conflict");  // a new attempt starts at 0
  EXPECT_EQ(answer_text(piece(job, kAttempt, 0, head, false)), R"({"complete":false,"received":20,"saved":true})");
  // The same piece again is stored once; other text at that offset is refused.
  EXPECT_EQ(answer_text(piece(job, kAttempt, 0, head, false)), R"({"complete":false,"received":20,"saved":true})");
  const std::string before = stored_rows();
  // The pieces run while this array is built, in the order written, and the loop only compares
  // their results. In the fifth row 4190209 + 4096 = 4194305, one byte over 4 MiB; its offset does
  // not continue the 20 received bytes either, so the size is checked before the position.
  const std::pair<JsonResult, std::string_view> refused[] = {
      {piece(job, kAttempt, 0, "X" + head.substr(1), false), "error authentication_failed"},
      {piece(job, kAttempt, 21, tail, false), "error conflict"},
      {piece(job, kAttempt, 5, "x", false), "error storage_failure"},  // no piece begins at 5
      {piece(job, kAttempt, 20, std::string(4097, 'a'), false), "error object_too_large"},
      {piece(job, kAttempt, 4190209, std::string(4096, 'a'), false), "error object_too_large"},
      {run(R"({"action":"finish","job_id":")" + job + R"(","now_ms":8})"), "error conflict"},  // incomplete
  };
  for (const auto& [result, code] : refused) EXPECT_EQ(answer_text(result), code);
  EXPECT_EQ(stored_rows(), before);

  EXPECT_EQ(answer_text(piece(job, kAttempt, 20, tail, false)),
            R"({"complete":false,"received":)" + std::to_string(output.size()) + R"(,"saved":true})");
  // A known piece may be sent again, but not with the complete flag: it ends at 20, while the
  // output is longer by now.
  EXPECT_EQ(answer_text(piece(job, kAttempt, 0, head, true)), "error conflict");  // not the end of the output
  // An empty piece at the very end is how an output is closed when its last text has already been
  // sent.
  EXPECT_EQ(answer_text(piece(job, kAttempt, output.size(), "", true)),
            R"({"complete":true,"received":)" + std::to_string(output.size()) + R"(,"saved":true})");
  EXPECT_EQ(answer_text(piece(job, kOtherAttempt, 0, "x", false)), "error conflict");  // complete: no new attempt
  EXPECT_EQ(answer_text(piece(job, kAttempt, output.size(), "more", false)), "error conflict");

  auto finished = run(R"({"action":"finish","job_id":")" + job + R"(","now_ms":8})");
  ASSERT_TRUE(finished) << answer_text(finished);
  EXPECT_TRUE(finished->find("published")->as_bool());
  const NotebookNote stored = note();
  ASSERT_EQ(stored.transcripts.size(), 1u);
  // The model of a desktop transcript is built from the three peer ids and the job's model, so
  // transcripts of different desktops can be told apart.
  EXPECT_EQ(stored.transcripts[0].model_id, "desktop/acc/dev/end/large");
  EXPECT_EQ(stored.transcripts[0].detected_language, "fr");
  ASSERT_EQ(stored.transcripts[0].segments.size(), 2u);
  EXPECT_EQ(stored.transcripts[0].segments[1].end_ms, 10000u);

  // Finishing the published job again adds nothing; it only clears a
  // failure that was reported on the note since.
  ASSERT_TRUE(recordings::fail_recording(*store_, kRecording, FailureCode::TranscriptionFailed));
  ASSERT_EQ(note().processing, note_record::ProcessingState::Failed);
  auto again = run(R"({"action":"finish","job_id":")" + job + R"(","now_ms":9})");
  ASSERT_TRUE(again) << answer_text(again);
  // A repeated finish answers exactly the same as the first, with the same revision, although
  // now_ms went from 8 to 9.
  EXPECT_EQ(answer_text(again), answer_text(finished));
  const NotebookNote cleared = note();
  EXPECT_EQ(cleared.transcripts.size(), 1u);
  EXPECT_EQ(cleared.processing, note_record::ProcessingState::Idle);
  EXPECT_FALSE(cleared.last_error_code);
  EXPECT_EQ(cleared.capture.state, note_record::ManifestState::Ready);
}

TEST_F(PeerJobsTest, FinishRefusesOutputThatIsNoTranscript) {
  testing::ScopedTrustedPeer trusted(peer_);
  struct Case {
    std::string output;
    std::string_view code;
  };
  // The cases are an unknown member, text after the JSON, an end of 10001 ms in a recording of
  // 10000, and starts that go back from 5 to 4. The first two fail as JSON of the wrong form, the
  // others as segments that do not fit the audio.
  const Case cases[] = {
      {R"({"segments":[],"extra":1})", "error invalid_request"},
      {R"({"segments":[]}x)", "error invalid_request"},
      {R"({"segments":[[0,10001,"past the end"]]})", "error invalid_audio"},
      {R"({"segments":[[5,6,"a"],[4,6,"b"]]})", "error invalid_audio"},
  };
  for (const Case& c : cases) {
    // A complete output takes no new attempt, so each case needs a run of its own.
    const std::string job = begin(true);
    give_input(job);
    ASSERT_TRUE(piece(job, kAttempt, 0, c.output, true));
    EXPECT_EQ(answer_text(run(R"({"action":"finish","job_id":")" + job + R"(","now_ms":8})")), c.code) << c.output;
  }
  EXPECT_TRUE(note().transcripts.empty());

  // A bad language fails after the revision is kept; finishing again answers the published job.
  const std::string job = begin(true);
  give_input(job);
  // The output is well formed apart from the language, which is looked at later than the segments.
  // That is why this job, unlike those above, leaves a revision behind.
  ASSERT_TRUE(piece(job, kAttempt, 0, R"({"segments":[],"detected_language":"english"})", true));
  EXPECT_EQ(answer_text(run(R"({"action":"finish","job_id":")" + job + R"(","now_ms":8})")), "error invalid_config");
  EXPECT_EQ(note().transcripts.size(), 1u);
  auto again = run(R"({"action":"finish","job_id":")" + job + R"(","now_ms":9})");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->find("published")->as_bool());
  EXPECT_EQ(note().transcripts.size(), 1u);
}

TEST_F(PeerJobsTest, FinishStopsWhenCaptureTakesPriorityAndWritesNothing) {
  testing::ScopedTrustedPeer trusted(peer_);
  const std::string job = begin();
  give_input(job);
  // This first piece is 12 bytes long, so the second begins at offset 12. Two pieces are needed
  // for the flip to fall between them.
  ASSERT_TRUE(piece(job, kAttempt, 0, R"({"segments":)", false));
  ASSERT_TRUE(piece(job, kAttempt, 12, R"([]})", true));
  const std::string before = stored_rows();
  // Gate checks: the opening pair of the handler, then one before each piece.
  capture_priority::testing::flip_at_check(4, true);
  // Checks 1 and 2 are the opening pair, 3 comes before the first piece and 4 before the second,
  // so the job stops with half the output read. Nothing may have been written by then.
  EXPECT_EQ(answer_text(run(R"({"action":"finish","job_id":")" + job + R"(","now_ms":8})")),
            "error capture_priority");
  capture_priority::testing::clear();
  EXPECT_EQ(stored_rows(), before);
}

TEST_F(PeerJobsTest, StoredJobsAreBoundToTheirRows) {
  testing::ScopedTrustedPeer trusted(peer_);
  const std::string first = begin();
  const std::string second = begin(true);
  const Uuid first_id = *core::domain::parse_uuid(first);

  // Storing again keeps the row and its place.
  auto job = load_job(*store_, first_id);
  ASSERT_TRUE(job);
  ASSERT_TRUE(store_job(*store_, *job));
  // The older job was stored again, yet it still comes last. A store that made a new row could
  // move it ahead of the newer job.
  EXPECT_EQ(*list_job_ids(*store_, kRecording), (std::vector<std::string>{second, first}));

  // Puts the second job's intact payload into the first job's row. It has to be refused there,
  // because a payload is valid only in the row it was sealed for.
  ASSERT_TRUE(sql::execute(store_->db,
                           sql::Sql("UPDATE transcription_jobs SET payload=(SELECT payload FROM transcription_jobs "
                                    "WHERE id=?2) WHERE id=?1"),
                           {first, second}));
  EXPECT_EQ(load_job(*store_, first_id).error().variant, EngineError::AuthenticationFailed);
  // One bad row fails the whole list; it is not skipped.
  EXPECT_EQ(answer_text(run(R"({"action":"list","recording_id":")" + std::string(kRecording) + R"("})")),
            "error authentication_failed");

  EXPECT_EQ(load_job(*store_, *core::domain::parse_uuid(kAttempt)).error().variant, EngineError::NotFound);

  const Uuid second_id = *core::domain::parse_uuid(second);
  // No note has the id 'x', so the update would break the foreign key. The payload stays untouched
  // this time: the recording_id column alone must make the job fail.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("PRAGMA foreign_keys=OFF")));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE transcription_jobs SET recording_id='x' WHERE id=?1"),
                           {second}));
  EXPECT_EQ(load_job(*store_, second_id).error().variant, EngineError::AuthenticationFailed);
}

TEST_F(PeerJobsTest, JobsLoadByIdTextAndDesktopJobsGiveTheirViews) {
  testing::ScopedTrustedPeer trusted(peer_);
  const std::string peer_job = begin();
  const std::string local_job = local_begin();

  // The jobs come back in the order of the ids given, here the later one first, and not in the
  // order of the table.
  auto loaded = load_jobs(*store_, std::vector<std::string>{local_job, peer_job});
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ(core::domain::format_uuid((*loaded)[0].id), local_job);
  EXPECT_EQ(core::domain::format_uuid((*loaded)[1].id), peer_job);

  // Only the desktop's job has a view, and it is the one "get" answers.
  auto views = peer_job_views(*store_, *loaded);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ(answer_text(Value((*views)[0])), answer_text(run(R"({"action":"get","job_id":")" + peer_job + R"("})")));
  // The span holds only the device job, which has no peer. Such jobs are passed over, so the
  // result is an empty array and not an error.
  auto none = peer_job_views(*store_, std::span<const Job>(loaded->data(), 1));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The first id that is no UUID or names no job ends the load.
  const struct {
    std::vector<std::string> ids;
    EngineError error;
  } refused[] = {
      {{peer_job, "not-a-job"}, EngineError::InvalidIdentifier},
      {{std::string(kAttempt), "not-a-job"}, EngineError::NotFound},
      {{peer_job, std::string(kAttempt)}, EngineError::NotFound},
  };
  for (const auto& c : refused) {
    auto result = load_jobs(*store_, c.ids);
    ASSERT_FALSE(result) << c.ids.back();
    EXPECT_EQ(result.error().variant, c.error) << c.ids.back();
  }

  // A job whose note is gone has no view.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("PRAGMA foreign_keys=OFF")));
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM notes")));
  EXPECT_EQ(peer_job_views(*store_, *loaded).error().variant, EngineError::NotFound);
}

TEST_F(PeerJobsTest, ListingStopsAtTheNewestSixtyFour) {
  testing::ScopedTrustedPeer trusted(peer_);
  std::vector<std::string> ids;
  for (int i = 0; i < 66; ++i) ids.push_back(begin(true));
  auto listed = run(R"({"action":"list","recording_id":")" + std::string(kRecording) + R"("})");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->as_array().size(), kListedJobs);
  EXPECT_EQ(listed->as_array().front().find("id")->as_string(), ids.back());
  // Of the 66 jobs, numbered 0 to 65, the list keeps 65 down to 2, which makes 64. The two oldest
  // drop out.
  EXPECT_EQ(listed->as_array().back().find("id")->as_string(), ids[2]);
}

TEST_F(PeerJobsTest, DeletingTheNoteTakesItsJobsAndDrafts) {
  testing::ScopedTrustedPeer trusted(peer_);
  const std::string job = begin();
  give_input(job);
  ASSERT_TRUE(piece(job, kAttempt, 0, "x", false));
  ASSERT_TRUE(recordings::delete_note(*store_, kRecording));
  // Three separators and no rows: the note, its job and the stored piece are all gone. The piece
  // was sent first so that the drafts table had something to lose.
  EXPECT_EQ(stored_rows(), "--\n--\n--\n");
}

}  // namespace
}  // namespace zelvan::transcription_jobs
