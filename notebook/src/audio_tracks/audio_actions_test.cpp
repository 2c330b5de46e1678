/*
 * Sends audio commands as JSON text to a store and checks the answers, the errors and the rows and
 * files left behind. `ok` answers a command's data and `fails` its error; for what the commands do
 * not show, tests look into the store or damage its rows directly. `free_space_` and the capture
 * priority simulate outside conditions and last until they are changed, so a test must restore
 * them before a command that should succeed.
 */
#include "audio_tracks/audio_actions.h"

#include <gtest/gtest.h>

#include "audio_tracks/denoise_job.h"
#include "audio_tracks/testing/audio_command_fixture.h"
#include "json/parse.h"
#include "json/write.h"
#include "recordings/notes.h"

namespace zelvan::audio_tracks {
namespace {

using core::json::Value;
using note_record::ManifestState;
using test_support::pcm_pattern;
using test_support::read_file;
using test_support::StoredGap;

class AudioActionsTest : public test_support::AudioCommandFixture {
 protected:
  // The job id answered here is also the id of the new track, so tests use it both for stepping
  // and for loading.
  std::string start(const std::string& id, std::int64_t now_ms = 5) {
    return ok(R"({"action":"start","id":")" + id + R"(","now_ms":)" + std::to_string(now_ms) + "}")
        .find("job_id")
        ->as_string();
  }
  Value step(const std::string& job) { return ok(R"({"action":"step","job_id":")" + job + R"("})"); }
  // Steps to the end and answers how many steps it took.
  int run_to_end(const std::string& job) {
    // The bound turns a job that never finishes into a test failure instead of a hang.
    for (int steps = 1; steps < 10000; ++steps) {
      if (step(job).find("done")->as_bool()) return steps;
    }
    ADD_FAILURE() << "noise reduction never finished";
    return -1;
  }
  Value list(const std::string& id) { return ok(R"({"action":"list","id":")" + id + R"("})"); }
  std::int64_t track_rows() { return count_rows(sql::Sql("SELECT count(*) FROM audio_tracks")); }
  // Both counts cover the whole table, so a test with several tracks must add them up.
  std::int64_t chunk_rows() { return count_rows(sql::Sql("SELECT count(*) FROM audio_track_chunks")); }
};

// pcm_pattern takes a length in bytes: 32000 bytes at 2 bytes a sample are 16000 samples, or 1 s.
// The second piece starts at 1.5 s and adds 0.5 s, which makes 32000 samples with the gap counted.
TEST_F(AudioActionsTest, NoiseReductionRunsToAReadyTrackOfTheRecordingsLength) {
  // One second of audio, a pause, half a second more: 2 s in all.
  const std::string id = add_recording({{0, pcm_pattern(32000, 1)}, {1'500'000'000, pcm_pattern(16000, 2)}});
  const Value started = ok(R"({"action":"start","id":")" + id + R"(","now_ms":77})");
  // Comparing the written text also fixes the order of the keys and the form 0.0 for the progress.
  EXPECT_EQ(core::json::write(started),
            R"({"job_id":")" + started.find("job_id")->as_string() + R"(","progress":0.0,"done":false})");
  const std::string job = started.find("job_id")->as_string();

  const Value first = step(job);
  // Needs a recording too long for one step, or the job would already be done here.
  EXPECT_GT(*first.find("progress")->to_double(), 0.0);
  EXPECT_FALSE(first.find("done")->as_bool());
  // The running track is listed nowhere.
  EXPECT_EQ(core::json::write(list(id)), R"({"selected":null,"tracks":[],"unavailable":[]})");

  Value last;
  while (true) {
    last = step(job);
    if (last.find("done")->as_bool()) break;
  }
  EXPECT_EQ(*last.find("progress")->to_double(), 1.0);
  // The last step does not put the job back, so its id is unknown to `step` although the track
  // exists.
  EXPECT_EQ(fails(R"({"action":"step","job_id":")" + job + R"("})"), EngineError::NotFound);

  const Value listed = list(id);
  const auto& tracks = listed.find("tracks")->as_array();
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].find("id")->as_string(), job);
  EXPECT_EQ(tracks[0].find("sample_count")->to_u64(), 32000u);
  EXPECT_EQ(tracks[0].find("created_at_unix_ms")->to_i64(), 77);
  EXPECT_EQ(tracks[0].find("label")->as_string(), "Noise-reduced recording");
  EXPECT_EQ(tracks[0].find("algorithm")->as_string(), "speexdsp/1.2.1/noise-suppression/-15dB");

  // The stored chunks hold the whole length, gap included.
  auto loaded = load_track(*store_, job, id);
  ASSERT_TRUE(loaded);
  // Counting the whole table works because this is the only track in the store.
  EXPECT_EQ(loaded->chunks, static_cast<std::uint64_t>(chunk_rows()));
  std::uint64_t bytes = 0;
  for (std::uint64_t s = 0; s < loaded->chunks; ++s) {
    auto chunk = load_track_chunk(*store_, id, job, s);
    ASSERT_TRUE(chunk);
    bytes += chunk->size();
  }
  // 32000 samples of 2 bytes each.
  EXPECT_EQ(bytes, 64000u);
}

TEST_F(AudioActionsTest, StepRefusedByCapturePriorityResumesWhereItStood) {
  const std::string id = add_recording({{0, pcm_pattern(64000, 1)}});
  const std::string job = start(id);
  const double before = *step(job).find("progress")->to_double();
  capture_priority::set(true);
  EXPECT_EQ(fails(R"({"action":"step","job_id":")" + job + R"("})"), EngineError::CapturePriority);
  capture_priority::set(false);
  // Exactly twice the first progress: the refused step neither moved the reader nor made it read a
  // stretch again.
  EXPECT_DOUBLE_EQ(*step(job).find("progress")->to_double(), 2 * before);
  // With the two steps above, four successful steps in all; the refused one costs no extra step.
  EXPECT_EQ(run_to_end(job), 2);
  auto track = load_track(*store_, job, id);
  ASSERT_TRUE(track);
  EXPECT_TRUE(track->ready);
}

TEST_F(AudioActionsTest, StartRefusals) {
  const std::string id = add_recording({{0, pcm_pattern(3200, 1)}});
  // The gap is 1 ns shorter than a sample of 62500 ns, so the sample count rounds down to 0.
  const std::string tiny = add_recording({}, ManifestState::Ready, {StoredGap{0, 62499}});
  const std::string paused = add_recording({{0, pcm_pattern(3200, 1)}}, ManifestState::Paused);
  const std::string finalizing = add_recording({{0, pcm_pattern(3200, 1)}}, ManifestState::Finalizing);
  struct Case {
    const char* name;
    std::string id;
    EngineError::Variant expected;
  };
  const std::vector<Case> cases = {
      {"less than one sample", tiny, EngineError::InvalidAudio},
      {"paused capture", paused, EngineError::Conflict},
      {"finalizing capture", finalizing, EngineError::Conflict},
      {"missing note", *core::new_id(), EngineError::NotFound},
      {"malformed id", "nope", EngineError::InvalidIdentifier},
  };
  // These refusals depend on the note alone, so they run before the free space is changed.
  for (const Case& c : cases) {
    EXPECT_EQ(fails(R"({"action":"start","id":")" + c.id + R"(","now_ms":1})"), c.expected) << c.name;
  }
  free_space_ = 1;
  EXPECT_EQ(fails(R"({"action":"start","id":")" + id + R"(","now_ms":1})"), EngineError::StoragePressure);
  // With no value the free space cannot be determined, which gives Io and not StoragePressure.
  free_space_.reset();
  EXPECT_EQ(fails(R"({"action":"start","id":")" + id + R"(","now_ms":1})"), EngineError::Io);
  free_space_ = kPlentyOfSpace;
  // The 0 marks the voice job as not cancelled. `start` looks only at that column, so the payload
  // need not be a real record.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO audio_voice_jobs VALUES ('g', 0, x'00')")));
  EXPECT_EQ(fails(R"({"action":"start","id":")" + id + R"(","now_ms":1})"), EngineError::Conflict);
  // Each refusal comes before the insert, so neither a row nor a job may remain.
  EXPECT_EQ(track_rows(), 0);
  EXPECT_FALSE(store_->denoise_job);
}

TEST_F(AudioActionsTest, OneNoiseReductionAtATime) {
  const std::string id = add_recording({{0, pcm_pattern(3200, 1)}});
  const std::string job = start(id);
  // Conflict for every recording, even one that does not exist.
  EXPECT_EQ(fails(R"({"action":"start","id":")" + id + R"(","now_ms":1})"), EngineError::Conflict);
  // The running job is checked before the note is looked up, so a missing note gives Conflict here
  // and not NotFound.
  EXPECT_EQ(fails(R"({"action":"start","id":")" + *core::new_id() + R"(","now_ms":1})"), EngineError::Conflict);
  // Another id, a finished track's id included, is not the running job.
  const Track finished = add_track(id, {pcm_pattern(3200, 2)});
  EXPECT_EQ(fails(R"({"action":"step","job_id":")" + finished.id + R"("})"), EngineError::NotFound);
  // The answer is null as for a real cancel, but both rows must survive: the finished track and
  // the running one.
  EXPECT_TRUE(ok(R"({"action":"cancel","job_id":")" + finished.id + R"("})").is_null());
  EXPECT_EQ(track_rows(), 2);
  ASSERT_TRUE(store_->denoise_job);
  // Cancel works while a capture holds priority.
  capture_priority::set(true);
  EXPECT_TRUE(ok(R"({"action":"cancel","job_id":")" + job + R"("})").is_null());
  capture_priority::set(false);
  EXPECT_FALSE(store_->denoise_job);
  EXPECT_EQ(track_rows(), 1);
  // Cancelling again is no error, so a caller may repeat it.
  EXPECT_TRUE(ok(R"({"action":"cancel","job_id":")" + job + R"("})").is_null());
}

TEST_F(AudioActionsTest, FailedStepDeletesTheTrackAndItsChunks) {
  const std::string id = add_recording({{0, pcm_pattern(64000, 1)}});
  const std::string job = start(id);
  // One good step first, so that stored chunks exist when the next step fails.
  step(job);
  EXPECT_GT(chunk_rows(), 0);
  free_space_ = 0;
  EXPECT_EQ(fails(R"({"action":"step","job_id":")" + job + R"("})"), EngineError::StoragePressure);
  free_space_ = kPlentyOfSpace;
  EXPECT_EQ(track_rows(), 0);
  // The handler's delete names only the track row, so this checks that the chunks are gone too.
  EXPECT_EQ(chunk_rows(), 0);
  EXPECT_FALSE(store_->denoise_job);
  EXPECT_EQ(list(id).find("tracks")->as_array().size(), 0u);
}

TEST_F(AudioActionsTest, UnreadableStoredAudioFailsTheStepAndDeletesTheTrack) {
  // 16001 bytes are not a whole number of 16-bit samples. `start` still succeeds because it does
  // not read the audio; the first step does.
  const std::string id = add_recording({{0, pcm_pattern(16001, 1)}});
  const std::string job = start(id);
  EXPECT_EQ(fails(R"({"action":"step","job_id":")" + job + R"("})"), EngineError::InvalidAudio);
  EXPECT_EQ(track_rows(), 0);
}

TEST_F(AudioActionsTest, ListingOrderAndUnavailableTracks) {
  const std::string id = add_recording({{0, pcm_pattern(3200, 1)}});
  // The latest track is added first, so the order of insertion differs from the expected order.
  const Track late = add_track(id, {pcm_pattern(200, 1)}, std::nullopt, true, 2000);
  Track a = add_track(id, {pcm_pattern(200, 2)}, std::nullopt, true, 1000);
  // Same creation time as the track before, so the id has to decide between the two.
  Track b = add_track(id, {pcm_pattern(200, 3)}, std::nullopt, true, 1000);
  add_track(id, {pcm_pattern(200, 4)}, std::nullopt, false, 500);  // not ready: nowhere
  // A row whose payload does not open.
  const std::string broken = *core::new_id();
  // One byte is no sealed record, so opening the row fails and its id must turn up as unavailable.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO audio_tracks VALUES (?1,?2,x'00')"), {broken, id}));
  // The ids are not known in advance; the swap makes `a` the one expected first.
  if (b.id < a.id) std::swap(a, b);
  const Value listed = list(id);
  const auto& tracks = listed.find("tracks")->as_array();
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].find("id")->as_string(), a.id);
  EXPECT_EQ(tracks[1].find("id")->as_string(), b.id);
  EXPECT_EQ(tracks[2].find("id")->as_string(), late.id);
  // Just the broken row is named: the track that is not ready does not count as unavailable.
  EXPECT_EQ(core::json::write(*listed.find("unavailable")), R"([")" + broken + R"("])");
  EXPECT_EQ(fails(R"({"action":"list","id":")" + *core::new_id() + R"("})"), EngineError::NotFound);
}

TEST_F(AudioActionsTest, SelectionDecidesWhatRenders) {
  const std::string pcm = pcm_pattern(3200, 1);
  const std::string id = add_recording({{0, pcm}});
  const std::string other = add_recording({{0, pcm_pattern(3200, 2)}});
  // Chunks of unequal size show that rendering joins them in order. Together they have 3200 bytes,
  // as long as the recording itself.
  const std::vector<std::string> chunks = {pcm_pattern(2000, 5), pcm_pattern(1200, 6)};
  const Track track = add_track(id, chunks);
  const Track foreign = add_track(other, {pcm_pattern(3200, 7)});
  const Track unready = add_track(id, {pcm_pattern(3200, 8)}, std::nullopt, false);

  // The track exists, but under the other recording, so it is not found for this one.
  EXPECT_EQ(fails(R"({"action":"select","id":")" + id + R"(","track_id":")" + foreign.id + R"("})"),
            EngineError::NotFound);
  EXPECT_EQ(fails(R"({"action":"select","id":")" + id + R"(","track_id":")" + unready.id + R"("})"),
            EngineError::Conflict);

  // Here the id comes before the action, so the command must be understood in either order.
  EXPECT_TRUE(ok(R"({"id":")" + id + R"(","action":"select","track_id":")" + track.id + R"("})").is_null());
  EXPECT_EQ(list(id).find("selected")->as_string(), track.id);
  const Value rendered = ok(R"({"action":"render","id":")" + id + R"("})");
  EXPECT_EQ(rendered.find("track_id")->as_string(), track.id);
  EXPECT_EQ(rendered.find("algorithm")->as_string(), track.algorithm);
  // Skips the 44 header bytes to compare the samples alone.
  EXPECT_EQ(read_file(rendered.find("path")->as_string()).substr(44), chunks[0] + chunks[1]);

  // "export_start" always takes the recording's own audio.
  const Value exported = ok(R"({"action":"export_start","id":")" + id + R"("})");
  // 3200 bytes are 1600 samples. The selected track has the same count, so the comparison of bytes
  // below is what tells them apart.
  EXPECT_EQ(exported.find("audio_samples")->to_u64(), 1600u);
  const std::string wav_job = exported.find("job_id")->as_string();
  // An unknown job id is accepted and must leave the running WAV job alone, as the next step
  // shows.
  EXPECT_TRUE(ok(R"({"action":"export_cancel","job_id":")" + *core::new_id() + R"("})").is_null());
  const Value exported_done = ok(R"({"action":"export_step","job_id":")" + wav_job + R"("})");
  EXPECT_EQ(read_file(exported_done.find("path")->as_string()).substr(44), pcm);

  // Leaving out the track id returns to the recording's own audio.
  EXPECT_TRUE(ok(R"({"action":"select","id":")" + id + R"("})").is_null());
  EXPECT_TRUE(list(id).find("selected")->is_null());
  const Value original = ok(R"({"action":"render","id":")" + id + R"("})");
  EXPECT_TRUE(original.find("track_id")->is_null());
  EXPECT_EQ(original.find("algorithm")->as_string(), "original");
  EXPECT_EQ(read_file(original.find("path")->as_string()).substr(44), pcm);

  // A chosen track that is gone: render answers not_found, list still names it.
  ASSERT_TRUE(ok(R"({"action":"select","id":")" + id + R"(","track_id":")" + track.id + R"("})").is_null());
  // Deleted behind the handlers' back, so the stored choice still points to the missing track.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM audio_tracks WHERE id=?1"), {track.id}));
  EXPECT_EQ(fails(R"({"action":"render","id":")" + id + R"("})"), EngineError::NotFound);
  EXPECT_EQ(list(id).find("selected")->as_string(), track.id);
}

TEST_F(AudioActionsTest, RenderLeavesNoFileWhenItFails) {
  const std::string id = add_recording({{0, pcm_pattern(3200, 1)}});
  const Track track = add_track(id, {pcm_pattern(2000, 2), pcm_pattern(1200, 3)});
  capture_priority::set(true);
  // Nothing is selected yet, so this covers the recording's own audio; the cases below render the
  // chosen track.
  EXPECT_EQ(fails(R"({"action":"render","id":")" + id + R"("})"), EngineError::CapturePriority);
  capture_priority::set(false);
  ASSERT_TRUE(ok(R"({"action":"select","id":")" + id + R"(","track_id":")" + track.id + R"("})").is_null());
  // Priority taken between the two chunks.
  capture_priority::testing::flip_at_check(3, true);
  EXPECT_EQ(fails(R"({"action":"render","id":")" + id + R"("})"), EngineError::CapturePriority);
  capture_priority::set(false);
  free_space_ = 0;
  // Free space is checked before the scratch file is created, so there is nothing to remove.
  EXPECT_EQ(fails(R"({"action":"render","id":")" + id + R"("})"), EngineError::StoragePressure);
  // Looks at the leftovers of all three failures at once.
  EXPECT_TRUE(scratch_files().empty());
  const std::string paused = add_recording({{0, pcm_pattern(3200, 1)}}, ManifestState::Paused);
  // Free space is still 0 here, so Conflict also shows that the state of the note is checked
  // first.
  EXPECT_EQ(fails(R"({"action":"render","id":")" + paused + R"("})"), EngineError::Conflict);
}

}  // namespace
}  // namespace zelvan::audio_tracks
