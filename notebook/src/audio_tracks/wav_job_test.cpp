/*
 * Runs WAV jobs against a fixture store and compares the resulting files byte for byte with a
 * header plus the expected audio. Helpers start a job and step it to the end; tests that need a
 * refusal or a half-written file call the step function themselves. The failure tests look at both
 * the store's job slot and the scratch folder, because dropping a job must empty the first and
 * remove its file from the second.
 */
#include "audio_tracks/wav_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "audio_processing/wav_header.h"
#include "audio_tracks/testing/recording_fixture.h"
#include "documents/capture_sources.h"
#include "recordings/notes.h"
#include "text/digest.h"

namespace zelvan::audio_reader {
namespace {

using core::json::Value;
using note_record::ManifestState;
using test_support::pcm_pattern;
using test_support::read_file;
using test_support::StoredGap;

// Takes the length of the audio in bytes, not samples, and fixes the rate at 16000 and one channel
// to match what jobs write.
std::string header_text(std::uint32_t data_length) {
  const auto header = wav::wav_header(data_length, 16000, 1);
  return {reinterpret_cast<const char*>(header.data()), header.size()};
}

class WavJobTest : public test_support::RecordingFixture {
 protected:
  // Answers an empty string when the start was refused. The helpers use EXPECT because gtest's
  // ASSERT macros need a function returning void.
  std::string start(const std::string& id, const std::optional<std::string>& track = std::nullopt) {
    auto started = start_wav_job(*store_, id, track);
    EXPECT_TRUE(started) << started.error().detail;
    return started ? started->find("job_id")->as_string() : std::string();
  }
  // Steps the job to its end and answers the last answer.
  Value finish(const std::string& job) {
    // The bound turns a job that never reports done into a failure instead of an endless loop.
    for (int i = 0; i < 100000; ++i) {
      auto answer = step_wav_job(*store_, job);
      EXPECT_TRUE(answer) << answer.error().detail;
      if (!answer) return Value();
      if (answer->find("done")->as_bool()) return *answer;
    }
    ADD_FAILURE() << "job never finished";
    return Value();
  }
};

TEST_F(WavJobTest, OneSecondRecordingWrittenStepByStep) {
  const std::string pcm = pcm_pattern(32000, 1);
  const std::string id = add_recording({{0, pcm}});
  auto started = start_wav_job(*store_, id, std::nullopt);
  ASSERT_TRUE(started) << started.error().detail;
  EXPECT_EQ(started->find("audio_samples")->to_u64(), 16000u);
  EXPECT_FALSE(started->find("done")->as_bool());
  EXPECT_EQ(started->find("progress")->to_u64(), 0u);
  const std::string job = started->find("job_id")->as_string();

  double last_progress = 0;
  // The file already holds its 44-byte header before the first step, so growth is measured from
  // there.
  std::uint64_t last_size = 44;
  Value answer;
  int steps = 0;
  do {
    auto stepped = step_wav_job(*store_, job);
    ASSERT_TRUE(stepped) << stepped.error().detail;
    answer = *stepped;
    ++steps;
    EXPECT_EQ(answer.find("bytes")->to_u64(), 32044u);
    const double progress = *answer.find("progress")->to_double();
    // Strictly greater, from 0: even the first step has to move the progress, and no step may
    // stand still.
    EXPECT_GT(progress, last_progress);
    last_progress = progress;
    if (!answer.find("done")->as_bool()) {
      EXPECT_TRUE(answer.find("path")->is_null());
      EXPECT_TRUE(answer.find("sha256")->is_null());
      // No step writes more than half a second.
      const auto files = scratch_files();
      ASSERT_EQ(files.size(), 1u);
      const auto size = std::filesystem::file_size(files[0]);
      // Half a second is 8000 samples of 2 bytes, hence 16000.
      EXPECT_LE(size - last_size, 16000u);
      last_size = size;
    }
  } while (!answer.find("done")->as_bool());
  // 32000 bytes in blocks of 16000 take two steps; a third would mean that the end was noticed one
  // call late.
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(*answer.find("progress")->to_double(), 1.0);

  const std::string path = answer.find("path")->as_string();
  const std::string file = read_file(path);
  EXPECT_EQ(file.size(), 32044u);
  EXPECT_EQ(file, header_text(32000) + pcm);
  EXPECT_EQ(answer.find("sha256")->as_string(), core::text::sha256_hex(std::string_view(file)));
  EXPECT_EQ(std::filesystem::path(path).parent_path(), folder_ / "scratch");
  // The finished job must free the slot by itself, with no cancel from the caller.
  EXPECT_FALSE(store_->wav_job);
  // The finished job is gone.
  auto again = step_wav_job(*store_, job);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().variant, EngineError::NotFound);
}

TEST_F(WavJobTest, GapsAreWrittenAsSilence) {
  const std::string a = pcm_pattern(20000, 1);
  const std::string b = pcm_pattern(6000, 2);
  // a at 0, b at 1.5 s, and a gap to 2.5 s after it.
  const std::string id = add_recording({{0, a}, {1'500'000'000, b}}, ManifestState::Ready,
                                       {StoredGap{2 * kSecond, kSecond / 2}});
  const Value done = finish(start(id));
  const std::string file = read_file(done.find("path")->as_string());
  // One second is 32000 bytes, so b belongs at 1.5 x 32000 = 48000 and ends at 54000, and the gap
  // ending at 2.5 s stretches the file to 80000. That leaves 28000 zero bytes between a and b and
  // 26000 after b.
  const std::string expected = a + std::string(48000 - 20000, '\0') + b + std::string(80000 - 54000, '\0');
  EXPECT_EQ(file, header_text(80000) + expected);
  EXPECT_EQ(done.find("sha256")->as_string(), core::text::sha256_hex(std::string_view(file)));
}

TEST_F(WavJobTest, ProcessedTrackWrittenChunkByChunk) {
  const std::string id = add_recording({{0, pcm_pattern(4000, 1)}});
  // The chunks add up to 4000 bytes, the same length as the recording, but use other patterns.
  // Length alone would not show which audio was written; the byte comparison does. Unequal chunk
  // sizes also show that they are joined without padding.
  const std::vector<std::string> chunks = {pcm_pattern(2000, 5), pcm_pattern(1000, 6), pcm_pattern(1000, 7)};
  const auto track = add_track(id, chunks);
  const Value done = finish(start(id, track.id));
  EXPECT_EQ(read_file(done.find("path")->as_string()), header_text(4000) + chunks[0] + chunks[1] + chunks[2]);
  EXPECT_EQ(done.find("bytes")->to_u64(), 4044u);
}

TEST_F(WavJobTest, OneJobAtATime) {
  const std::string first = add_recording({{0, pcm_pattern(32000, 1)}});
  const std::string second = add_recording({{0, pcm_pattern(3200, 2)}});
  const std::string job = start(first);
  // The recording already being written is refused as well as a different one: the limit is per
  // store, not per recording.
  for (const std::string& id : {first, second}) {
    auto refused = start_wav_job(*store_, id, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant, EngineError::Conflict);
  }
  // Another spelling of the id is another id; the job stays.
  std::string upper = job;
  // The unsigned char parameter matters, since std::toupper is undefined for negative values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto unknown = step_wav_job(*store_, upper);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().variant, EngineError::NotFound);
  // Cancelling compares the id as exactly as stepping does, and a mismatch is silent.
  cancel_wav_job(*store_, upper);
  ASSERT_TRUE(store_->wav_job);

  finish(job);
  // The recording refused above is accepted once the first job has finished, so the conflict came
  // from the occupied slot.
  EXPECT_FALSE(start(second).empty());
}

TEST_F(WavJobTest, FreeSpaceRunningOutDropsTheJobAndItsFile) {
  const std::string id = add_recording({{0, pcm_pattern(64000, 1)}});
  const std::string job = start(id);
  ASSERT_TRUE(step_wav_job(*store_, job));
  // One byte under the configured floor, the smallest shortfall that must be refused.
  free_space_ = store_->config.minimum_free_storage_bytes - 1;
  auto pressed = step_wav_job(*store_, job);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().variant, EngineError::StoragePressure);
  EXPECT_TRUE(scratch_files().empty());
  // With space restored, the next step still fails with NotFound: the job was dropped, not paused.
  free_space_ = kPlentyOfSpace;
  auto gone = step_wav_job(*store_, job);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().variant, EngineError::NotFound);
}

TEST_F(WavJobTest, StartRefusedBelowTheFloorCreatesNoFile) {
  const std::string id = add_recording({{0, pcm_pattern(3200, 1)}});
  // No value stands for free space that cannot be read, which answers Io; a known 0 answers
  // StoragePressure. Neither may leave a file or a job behind.
  free_space_.reset();
  auto unreadable = start_wav_job(*store_, id, std::nullopt);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().variant, EngineError::Io);
  free_space_ = 0;
  auto pressed = start_wav_job(*store_, id, std::nullopt);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().variant, EngineError::StoragePressure);
  EXPECT_TRUE(scratch_files().empty());
  EXPECT_FALSE(store_->wav_job);
}

TEST_F(WavJobTest, CapturePriorityPausesTheJobWhichThenResumes) {
  const std::string pcm = pcm_pattern(48000, 3);
  const std::string id = add_recording({{0, pcm}});
  const std::string job = start(id);
  ASSERT_TRUE(step_wav_job(*store_, job));
  capture_priority::set(true);
  auto paused = step_wav_job(*store_, job);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().variant, EngineError::CapturePriority);
  capture_priority::set(false);
  const Value done = finish(job);
  // Equal bytes prove that the refused step consumed no audio: a block read and then lost would
  // leave a hole here.
  EXPECT_EQ(read_file(done.find("path")->as_string()), header_text(48000) + pcm);
}

TEST_F(WavJobTest, OpenCaptureJournalHoldsTheJobBack) {
  const std::string id = add_recording({{0, pcm_pattern(48000, 3)}});
  const std::string job = start(id);
  // An open journal answers Conflict, where capture priority answers CapturePriority, but it must
  // spare the waiting job in the same way.
  auto live = capture_sources::create_note(*store_, "live", 1, std::nullopt);
  ASSERT_TRUE(live) << live.error().detail;
  auto held = step_wav_job(*store_, job);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().variant, EngineError::Conflict);
  auto refused = start_wav_job(*store_, id, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::Conflict);
  ASSERT_TRUE(store_->wav_job);
  EXPECT_EQ(store_->wav_job->id, job);
}

TEST_F(WavJobTest, CancelDeletesTheUnfinishedFileOnly) {
  const std::string id = add_recording({{0, pcm_pattern(48000, 1)}});
  const Value done = finish(start(id));
  const std::string job = start(id);
  ASSERT_TRUE(step_wav_job(*store_, job));
  // One finished file and one begun: 48000 bytes at no more than 16000 a step cannot be complete
  // after a single step.
  ASSERT_EQ(scratch_files().size(), 2u);
  cancel_wav_job(*store_, job);
  EXPECT_FALSE(store_->wav_job);
  const auto files = scratch_files();
  ASSERT_EQ(files.size(), 1u);
  // The survivor is the finished file, which no longer belongs to a job and so is out of reach of
  // the cancel.
  EXPECT_EQ(files[0].string(), done.find("path")->as_string());
}

}  // namespace
}  // namespace zelvan::audio_reader
