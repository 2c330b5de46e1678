#include "transcription_jobs/prepared_audio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "audio_processing/wav_header.h"
#include "audio_tracks/testing/recording_fixture.h"
#include "audio_tracks/wav_job.h"
#include "json/parse.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "text/base64.h"
#include "text/digest.h"
#include "transcription_jobs/job_store.h"
#include "transcription_jobs/peer_trust.h"
#include "transcription_jobs/transcription_jobs.h"
#include "trust/testing/peer_rows.h"

namespace zelvan::transcription_jobs {
namespace {

using core::json::Value;
using test_support::pcm_pattern;
using test_support::read_file;

// 35000 samples: a file of 70044 bytes, served in pieces of 32768, 32768 and 4508.
constexpr std::size_t kPcmBytes = 70000;
constexpr std::uint64_t kFileBytes = kPcmBytes + 44;

std::string answer_text(const JsonResult& result) {
  if (!result) return "error " + std::string(error_code(result.error()));
  return core::json::write(*result, core::json::MemberOrder::Sorted).value_or("<unwritable>");
}

class PreparedAudioTest : public test_support::RecordingFixture {
 protected:
  void SetUp() override {
    RecordingFixture::SetUp();
    pcm_ = pcm_pattern(kPcmBytes, 5);
    recording_ = add_recording({{0, pcm_}});
    trusted_.emplace(peer_);
  }

  JsonResult run(const std::string& text) {
    auto parsed = core::json::parse(text, core::json::kCommandDepth);
    EXPECT_TRUE(parsed) << text;
    auto read = read_transcription_command_value(*parsed);
    EXPECT_TRUE(read) << text;
    if (!read) return engine_failure(EngineError::Json);
    return run_command(*store_, *read);
  }

  // A new desktop job over the recording.
  std::string begin() {
    auto begun = run(R"({"action":"begin","recording_id":")" + recording_ +
                     R"(","peer":["acc","dev",")" + peer_.endpoint_id + R"("],"model_id":"large","language":"en","use_vad":false,)"
                     R"("new_run":true,"now_ms":3})");
    EXPECT_TRUE(begun) << answer_text(begun);
    return begun ? begun->find("id")->as_string() : std::string();
  }

  JsonResult prepare(const std::string& job) { return run(R"({"action":"prepare","job_id":")" + job + R"("})"); }
  JsonResult part(const std::string& job, std::uint64_t offset) {
    return run(R"({"action":"part","job_id":")" + job + R"(","offset":)" + std::to_string(offset) + "}");
  }
  JsonResult end(const std::string& job) { return run(R"({"action":"end","job_id":")" + job + R"("})"); }

  // Repeats "prepare" until it answers done (or fails); answers the last answer.
  JsonResult prepare_to_done(const std::string& job) {
    for (int i = 0; i < 100; ++i) {
      JsonResult answer = prepare(job);
      if (!answer || answer->find("done")->as_bool()) return answer;
    }
    ADD_FAILURE() << "prepare never finished";
    return engine_failure(EngineError::Conflict);
  }

  // The WAV file the recording renders to.
  std::string expected_file() const {
    const auto header = wav::wav_header(kPcmBytes, 16000, 1);
    return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + pcm_;
  }

  std::string input_text(const std::string& job) const {
    return R"({"bytes":)" + std::to_string(kFileBytes) + R"(,"index":0,"job_id":")" + job +
           R"(","language":"en","model_id":"large","sha256":")" + core::text::sha256_hex(expected_file()) +
           R"(","use_vad":false})";
  }

  // Every piece of the prepared file, in order, decoded.
  std::string all_parts(const std::string& job) {
    std::string out;
    for (std::uint64_t offset = 0; offset < kFileBytes; offset += kAudioPartBytes) {
      auto answer = part(job, offset);
      EXPECT_TRUE(answer) << answer_text(answer);
      if (!answer) return out;
      auto bytes = core::text::decode_base64(answer->find("data_base64")->as_string());
      EXPECT_TRUE(bytes);
      out.append(bytes->begin(), bytes->end());
    }
    return out;
  }

  // Replaces the job's stored input, as an earlier "prepare" of other audio would have left it.
  void store_input(const std::string& job, const std::string& sha256) {
    auto loaded = load_job(*store_, *core::domain::parse_uuid(job));
    ASSERT_TRUE(loaded);
    loaded->input = AudioInput{loaded->id, 0, "large", kFileBytes, sha256, "en", false};
    ASSERT_TRUE(store_job(*store_, *loaded));
  }

  std::optional<AudioInput> stored_input(const std::string& job) {
    auto loaded = load_job(*store_, *core::domain::parse_uuid(job));
    EXPECT_TRUE(loaded);
    return loaded ? loaded->input : std::nullopt;
  }

  std::string pcm_;
  std::string recording_;
  // A well-formed endpoint id, so that the roster itself answers once the
  // test stops trusting it.
  peers::PeerScope peer_{"acc", "dev", test_support::endpoint_of(3)};
  std::optional<testing::ScopedTrustedPeer> trusted_;
};

TEST_F(PreparedAudioTest, PreparesInStepsAndServesTheRenderedFileInParts) {
  const std::string job = begin();
  EXPECT_EQ(answer_text(part(job, 0)), "error conflict");  // never prepared

  EXPECT_EQ(answer_text(prepare(job)), R"({"done":false,"progress":0})");
  double last = 0;
  JsonResult answer = prepare(job);
  for (int i = 0; answer && !answer->find("done")->as_bool() && i < 100; ++i) {
    const double progress = *answer->find("progress")->to_double();
    EXPECT_GT(progress, last);
    EXPECT_LT(progress, 1.0);
    last = progress;
    answer = prepare(job);
  }
  EXPECT_GT(last, 0.0);
  EXPECT_EQ(answer_text(answer), R"({"done":true,"input":)" + input_text(job) + "}");

  const auto files = scratch_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(files[0]), expected_file());

  // Done: the same input again, nothing rendered again.
  EXPECT_EQ(answer_text(prepare(job)), R"({"done":true,"input":)" + input_text(job) + "}");
  EXPECT_EQ(scratch_files(), files);
  auto got = run(R"({"action":"get","job_id":")" + job + R"("})");
  ASSERT_TRUE(got);
  EXPECT_EQ(core::json::write(*got->find("input"), core::json::MemberOrder::Sorted), input_text(job));

  // The pieces add up to the file and its digest.
  const std::string served = all_parts(job);
  EXPECT_EQ(served, expected_file());
  EXPECT_EQ(core::text::sha256_hex(served), stored_input(job)->sha256);
  const std::string last_piece = expected_file().substr(2 * kAudioPartBytes);
  ASSERT_EQ(last_piece.size(), 4508u);
  EXPECT_EQ(answer_text(part(job, 2 * kAudioPartBytes)),
            R"({"action":"audio_part","data_base64":")" +
                core::text::encode_base64({reinterpret_cast<const std::uint8_t*>(last_piece.data()),
                                           last_piece.size()}) +
                R"(","index":0,"job_id":")" + job + R"(","offset":65536})");
}

TEST_F(PreparedAudioTest, PartsOutsideTheAudioOrTheFileAreRefused) {
  const std::string job = begin();
  ASSERT_TRUE(prepare_to_done(job));
  const struct {
    std::uint64_t offset;
    std::string_view code;
  } cases[] = {
      {kFileBytes, "error invalid_config"},           // at the end
      {100, "error invalid_config"},                  // between pieces
      {3 * kAudioPartBytes, "error invalid_config"},  // a whole piece beyond
      {std::numeric_limits<std::uint64_t>::max(), "error invalid_config"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(part(job, c.offset)), c.code) << c.offset;

  const auto files = scratch_files();
  ASSERT_EQ(files.size(), 1u);
  // Another length on disk than the input announces.
  std::filesystem::resize_file(files[0], kFileBytes - 2);
  EXPECT_EQ(answer_text(part(job, 0)), "error invalid_audio");
  std::filesystem::remove(files[0]);
  EXPECT_EQ(answer_text(part(job, 0)), "error storage_failure");
}

TEST_F(PreparedAudioTest, JobsThatMayNotPrepareAreRefused) {
  const std::string job = begin();

  // An on-device job has no desktop to hand audio to.
  auto local = run(R"({"action":"local_begin","recording_id":")" + recording_ +
                   R"(","model_id":"small","language":"en","use_vad":false,"now_ms":1})");
  ASSERT_TRUE(local) << answer_text(local);
  const std::string local_job = local->find("id")->as_string();
  EXPECT_EQ(answer_text(prepare(local_job)), "error conflict");
  EXPECT_EQ(answer_text(part(local_job, 0)), "error conflict");

  EXPECT_EQ(answer_text(prepare("7d444840-9dc0-11d1-b245-5ffdce74fad2")), "error not_found");

  // A desktop that is no longer trusted.
  trusted_.reset();
  EXPECT_EQ(answer_text(prepare(job)), "error authentication_failed");
  EXPECT_EQ(answer_text(part(job, 0)), "error authentication_failed");
  trusted_.emplace(peer_);

  // The recording gained audio since "begin".
  auto note = recordings::get_note(*store_, recording_);
  ASSERT_TRUE(note);
  note_record::SegmentCommit more = note->capture.committed_segments[0];
  more.segment_id = *core::domain::parse_uuid(*core::new_id());
  more.sequence_number = 1;
  more.monotonic_start_ns = more.duration_ns;
  note->capture.committed_segments.push_back(more);
  ASSERT_TRUE(recordings::save_note(*store_, *note, false, false));
  EXPECT_EQ(answer_text(prepare(job)), "error conflict");

  EXPECT_EQ(store_->prepared_audio, nullptr);
  EXPECT_TRUE(scratch_files().empty());
}

TEST_F(PreparedAudioTest, OneJobHoldsTheAudioUntilItsEnd) {
  const std::string first = begin();
  const std::string second = begin();
  ASSERT_EQ(answer_text(prepare(first)), R"({"done":false,"progress":0})");
  EXPECT_EQ(answer_text(prepare(second)), "error conflict");

  // Ending another job, or none, leaves the first job's audio alone.
  EXPECT_EQ(answer_text(end(second)), "null");
  EXPECT_EQ(answer_text(end("7d444840-9dc0-11d1-b245-5ffdce74fad2")), "null");
  auto stepped = prepare(first);
  ASSERT_TRUE(stepped) << answer_text(stepped);
  EXPECT_GT(*stepped->find("progress")->to_double(), 0.0);

  // Ending it while it renders drops the render with its file.
  EXPECT_EQ(answer_text(end(first)), "null");
  EXPECT_EQ(store_->wav_job, nullptr);
  EXPECT_TRUE(scratch_files().empty());

  ASSERT_EQ(answer_text(prepare(second)), R"({"done":false,"progress":0})");
  ASSERT_TRUE(prepare_to_done(second));
  EXPECT_EQ(answer_text(prepare(first)), "error conflict");
  EXPECT_EQ(answer_text(part(first, 0)), "error conflict");  // first was never prepared
  EXPECT_EQ(all_parts(second), expected_file());

  // Ended after completion: the file goes, and parts are no longer served.
  EXPECT_EQ(answer_text(end(second)), "null");
  EXPECT_TRUE(scratch_files().empty());
  EXPECT_EQ(answer_text(part(second, 0)), "error not_found");
  EXPECT_EQ(answer_text(prepare(first)), R"({"done":false,"progress":0})");
  EXPECT_EQ(answer_text(part(second, 0)), "error not_found");  // the slot holds another job
}

TEST_F(PreparedAudioTest, CapturePriorityPausesPrepareWhichThenGoesOn) {
  const std::string job = begin();
  ASSERT_TRUE(prepare(job));
  auto stepped = prepare(job);
  ASSERT_TRUE(stepped) << answer_text(stepped);
  const double before = *stepped->find("progress")->to_double();
  const auto files = scratch_files();
  ASSERT_EQ(files.size(), 1u);
  const auto size = std::filesystem::file_size(files[0]);

  capture_priority::set(true);
  EXPECT_EQ(answer_text(prepare(job)), "error capture_priority");
  EXPECT_EQ(answer_text(part(job, 0)), "error capture_priority");
  capture_priority::set(false);
  EXPECT_EQ(std::filesystem::file_size(files[0]), size);

  // Priority taken between the handler's gate and the render step's own:
  // the render waits and is not lost.
  capture_priority::testing::flip_at_check(3, true);
  EXPECT_EQ(answer_text(prepare(job)), "error capture_priority");
  capture_priority::testing::clear();
  capture_priority::set(false);
  EXPECT_EQ(scratch_files(), files);
  EXPECT_EQ(std::filesystem::file_size(files[0]), size);

  // The render goes on from where it stood.
  auto resumed = prepare(job);
  ASSERT_TRUE(resumed) << answer_text(resumed);
  EXPECT_GT(*resumed->find("progress")->to_double(), before);
  EXPECT_EQ(answer_text(prepare_to_done(job)), R"({"done":true,"input":)" + input_text(job) + "}");
  EXPECT_EQ(all_parts(job), expected_file());
}

TEST_F(PreparedAudioTest, RenderedAudioThatDiffersFromTheJobsInputIsNotKept) {
  const std::string job = begin();
  const std::string earlier(64, 'a');
  store_input(job, earlier);

  EXPECT_EQ(answer_text(prepare_to_done(job)), "error authentication_failed");
  // The rendered file is gone and no stale "done" follows: the next
  // prepare renders again, and the job keeps the input it had.
  EXPECT_TRUE(scratch_files().empty());
  EXPECT_EQ(store_->prepared_audio, nullptr);
  EXPECT_EQ(answer_text(part(job, 0)), "error not_found");
  EXPECT_EQ(answer_text(prepare(job)), R"({"done":false,"progress":0})");
  EXPECT_EQ(answer_text(prepare_to_done(job)), "error authentication_failed");
  EXPECT_EQ(stored_input(job)->sha256, earlier);

  // A job whose stored input does describe the audio takes it again.
  store_input(job, core::text::sha256_hex(expected_file()));
  EXPECT_EQ(answer_text(prepare_to_done(job)), R"({"done":true,"input":)" + input_text(job) + "}");
}

TEST_F(PreparedAudioTest, ARenderStepThatFailsStartsTheRenderOver) {
  const std::string job = begin();
  ASSERT_TRUE(prepare(job));
  free_space_ = 0;
  EXPECT_EQ(answer_text(prepare(job)), "error storage_pressure");
  EXPECT_TRUE(scratch_files().empty());
  free_space_ = kPlentyOfSpace;
  EXPECT_EQ(answer_text(prepare(job)), R"({"done":false,"progress":0})");
  EXPECT_EQ(answer_text(prepare_to_done(job)), R"({"done":true,"input":)" + input_text(job) + "}");
}

TEST_F(PreparedAudioTest, ClosingTheNotebookLetsGoOfThePreparedAudio) {
  const std::string job = begin();
  ASSERT_TRUE(prepare_to_done(job));
  const auto files = scratch_files();
  ASSERT_EQ(files.size(), 1u);
  store_.reset();
  EXPECT_FALSE(std::filesystem::exists(files[0]));
  reopen();

  // The job keeps its input; its audio must be prepared again.
  EXPECT_EQ(answer_text(part(job, 0)), "error not_found");
  EXPECT_EQ(answer_text(prepare(job)), R"({"done":false,"progress":0})");
  ASSERT_TRUE(prepare(job));
  EXPECT_EQ(answer_text(part(job, 0)), "error conflict");  // still rendering
  store_.reset();
  EXPECT_TRUE(scratch_files().empty());
  reopen();

  EXPECT_EQ(answer_text(prepare(job)), R"({"done":false,"progress":0})");
  EXPECT_EQ(answer_text(prepare_to_done(job)), R"({"done":true,"input":)" + input_text(job) + "}");
  EXPECT_EQ(all_parts(job), expected_file());
}

}  // namespace
}  // namespace zelvan::transcription_jobs
