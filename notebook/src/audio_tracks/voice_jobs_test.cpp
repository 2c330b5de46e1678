/*
 * Drives voice jobs through JSON commands and checks the answers together with the rows left in
 * the store. A test begins a job on a recording, sends the PCM of each output in sequence order,
 * then finishes or cancels it. The id of the first output doubles as the group id, so `members[0]`
 * addresses both the job and its first track. Where a state can't be reached by a command, such as
 * a cancelled job with its chunks intact or a sealed record with bad counters, the tests write it
 * to the tables directly.
 */
#include "audio_tracks/voice_jobs.h"

#include <gtest/gtest.h>

#include "audio_tracks/audio_actions.h"
#include "audio_tracks/testing/audio_command_fixture.h"
#include "json/parse.h"
#include "json/testing/json_text.h"
#include "recordings/notes.h"
#include "text/base64.h"

namespace zelvan::audio_tracks {
namespace {

using core::json::Value;
using note_record::ManifestState;
using test_support::bytes_view;
using test_support::pcm_pattern;
using test_support::StoredGap;
using core::json::testing::written;

// Lower-case hex digits; the same length in capitals is refused by `voice_begin`.
const std::string kModelSha = std::string(64, 'c');

// The `*_command` helpers only build text, so a test can send one command twice or expect it to
// fail. `begin`, `store_all`, `status` and `cancel` go through `ok` and are for calls that must
// succeed.
class VoiceJobsTest : public test_support::AudioCommandFixture {
 protected:
  // A ready recording `samples` long (its audio is not read by voice jobs).
  std::string recording_of(std::uint64_t samples) {
    // One sample at 16000 Hz lasts 62500 ns, so 24000 samples become a gap of 1.5 s. The gap alone
    // gives the recording its length, which is what a job takes its sample count from.
    return add_recording({}, ManifestState::Ready, {StoredGap{0, samples * 62500}});
  }
  static std::string begin_command(const std::string& id, int outputs, const std::string& model = "sep-v2") {
    return R"({"action":"voice_begin","id":")" + id + R"(","model_id":")" + model + R"(","model_sha256":")" +
           kModelSha + R"(","outputs":)" + std::to_string(outputs) + R"(,"now_ms":42})";
  }
  // Begins a job and answers its member ids, the group id first.
  std::vector<std::string> begin(const std::string& id, int outputs) {
    const Value answer = ok(begin_command(id, outputs));
    std::vector<std::string> members;
    if (const Value* tracks = answer.find("tracks")) {
      for (const Value& track : tracks->as_array()) members.push_back(track.find("id")->as_string());
    }
    // EXPECT rather than ASSERT, because a gtest ASSERT can't be used in a function that returns a
    // value.
    EXPECT_EQ(members.size(), static_cast<std::size_t>(outputs));
    return members;
  }
  // Without `start` the part claims the only place its sequence may have, 16384 x sequence.
  // Passing `start` lets a test send a place that disagrees with the sequence.
  static std::string part_command(const std::string& group, const std::string& track, std::uint64_t sequence,
                                  const std::string& pcm, std::optional<std::uint64_t> start = std::nullopt) {
    return R"({"action":"voice_part","group_id":")" + group + R"(","track_id":")" + track + R"(","sequence":)" +
           std::to_string(sequence) + R"(,"start_sample":)" + std::to_string(start.value_or(sequence * 16384)) +
           R"(,"pcm_base64":")" + core::text::encode_base64(bytes_view(pcm)) + R"("})";
  }
  // The bytes of chunk `sequence` of an output of `samples` samples.
  static std::string chunk_of(std::uint64_t samples, std::uint64_t sequence, std::uint8_t seed) {
    // The subtraction is unsigned, so `sequence` must lie within the output: sequence 2 of 24000
    // samples would wrap around and give a whole chunk. The sequence is added to the seed to make
    // neighbouring chunks differ, so a chunk stored under the wrong number shows up in a
    // comparison.
    const std::uint64_t left = samples - sequence * 16384;
    return pcm_pattern(2 * std::min<std::uint64_t>(left, 16384), static_cast<std::uint8_t>(seed + sequence));
  }
  // Stores every chunk of every member, outputs interleaved.
  void store_all(const std::vector<std::string>& members, std::uint64_t samples) {
    // Rounds up so that a partial last chunk counts: 24000 samples give 40383 / 16384 = 2, while
    // exactly 20 * 16384 samples stay at 20.
    const std::uint64_t chunks = (samples + 16383) / 16384;
    // The sequence loop is the outer one, so each output gets its parts in ascending order; a part
    // ahead of its output's next sequence is refused. Output m uses seed 10 * m, and tests that
    // resend a stored part must pass the same seed.
    for (std::uint64_t s = 0; s < chunks; ++s) {
      for (std::size_t m = 0; m < members.size(); ++m) {
        ok(part_command(members[0], members[m], s, chunk_of(samples, s, static_cast<std::uint8_t>(10 * m))));
      }
    }
  }
  static std::string list_command(const std::string& id) { return R"({"action":"list","id":")" + id + R"("})"; }
  Value status(const std::string& group) { return ok(R"({"action":"voice_status","group_id":")" + group + R"("})"); }
  Value cancel(const std::string& group) { return ok(R"({"action":"voice_cancel","group_id":")" + group + R"("})"); }
  std::int64_t chunks_of(const std::string& track) {
    auto row = sql::query_row<std::int64_t>(
        store_->db, sql::Sql("SELECT count(*) FROM audio_track_chunks WHERE track_id=?1"), {track});
    EXPECT_TRUE(row);
    // A failed query gives -1, which can't be mistaken for an output without chunks.
    return row ? std::get<0>(*row) : -1;
  }
  std::int64_t track_rows() { return count_rows(sql::Sql("SELECT count(*) FROM audio_tracks")); }
  std::int64_t chunk_rows() { return count_rows(sql::Sql("SELECT count(*) FROM audio_track_chunks")); }
  std::int64_t job_rows() { return count_rows(sql::Sql("SELECT count(*) FROM audio_voice_jobs")); }

  // Rewrites the recording's note with one more gap at its end.
  void lengthen(const std::string& id) {
    // Changes the length of a recording behind a running job. The new gap runs from 10 s to 11 s,
    // far past the end of the 1.25 s recording this is used on.
    auto note = recordings::get_note(*store_, id);
    ASSERT_TRUE(note);
    note_record::RecordingGap gap;
    gap.recording_id = note->capture.recording_id;
    gap.track_id = note->capture.recording_id;
    gap.monotonic_start_ns = 10 * kSecond;
    gap.duration_ns = kSecond;
    note->capture.gaps.push_back(gap);
    // The note is sealed again under its own associated data, so it still opens as genuine and
    // differs only in its content.
    auto sealed = vault::seal_payload(*store_->vault, "note:" + id, bytes_view(*note_record::encode_note(*note)));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE notes SET payload=?2 WHERE id=?1"), {id, *sealed}));
  }
};

// Follows one job over its whole life with real audio: 48000 bytes are 24000 samples of two bytes
// each, or 1.5 s.
TEST_F(VoiceJobsTest, TwoOutputsOfOnePointFiveSecondsRunToReadyTracks) {
  const std::string id = add_recording({{0, pcm_pattern(48000, 1)}});
  const Value begun = ok(begin_command(id, 2));
  EXPECT_EQ(begun.find("recording_id")->as_string(), id);
  EXPECT_EQ(begun.find("sample_count")->to_u64(), 24000u);
  EXPECT_EQ(begun.find("sample_rate")->to_u64(), 16000u);
  const auto& views = begun.find("tracks")->as_array();
  ASSERT_EQ(views.size(), 2u);
  const std::string group = begun.find("group_id")->as_string();
  // The group takes the id of its first output, which is why later parts for that output name
  // `group` twice.
  EXPECT_EQ(views[0].find("id")->as_string(), group);
  for (std::size_t i = 0; i < 2; ++i) {
    // Output indexes count from 1, while the position in the answer counts from 0.
    EXPECT_EQ(views[i].find("output_index")->to_u64(), i + 1);
    EXPECT_FALSE(views[i].find("ready")->as_bool());
    EXPECT_EQ(views[i].find("chunks")->to_u64(), 0u);
    EXPECT_EQ(views[i].find("group_id")->as_string(), group);
    EXPECT_EQ(views[i].find("label")->as_string(), "Voice " + std::to_string(i + 1));
    EXPECT_EQ(views[i].find("created_at_unix_ms")->to_i64(), 42);
  }
  const std::string second = views[1].find("id")->as_string();

  // Chunk 0 holds 16384 samples, chunk 1 the other 7616.
  EXPECT_EQ(written(ok(part_command(group, second, 0, chunk_of(24000, 0, 10)))),
            R"({"group_id":")" + group + R"(","track_id":")" + second +
                R"(","next_sequence":1,"next_sample":16384,"duplicate":false})");
  // The last chunk must have exactly the bytes that are left: 7616 samples times 2.
  EXPECT_EQ(chunk_of(24000, 1, 0).size(), 15232u);
  ok(part_command(group, group, 0, chunk_of(24000, 0, 0)));
  ok(part_command(group, group, 1, chunk_of(24000, 1, 0)));
  // Each output keeps its own progress. After the short last chunk `next_sample` is 16384 + 7616 =
  // 24000, the length itself and not 2 * 16384.
  EXPECT_EQ(written(status(group)),
            R"({"group_id":")" + group + R"(","done":false,"cancelled":false,"sample_count":24000,"tracks":[{"id":")" +
                group + R"(","next_sequence":2,"next_sample":24000},{"id":")" + second +
                R"(","next_sequence":1,"next_sample":16384}]})");
  // One output short: the job stays running.
  EXPECT_EQ(fails(R"({"action":"voice_finish","group_id":")" + group + R"("})"), EngineError::Conflict);
  // Outputs of a running job have track rows but stay out of the recording's list until the finish
  // makes them ready.
  EXPECT_EQ(ok(list_command(id)).find("tracks")->as_array().size(), 0u);
  ok(part_command(group, second, 1, chunk_of(24000, 1, 10)));

  // The quality counts are given once for the group and appear on each of its tracks.
  const Value finished =
      ok(R"({"action":"voice_finish","group_id":")" + group + R"(","quality":{"uncertain_transitions":3}})");
  EXPECT_TRUE(finished.find("done")->as_bool());
  const auto& ready = finished.find("tracks")->as_array();
  ASSERT_EQ(ready.size(), 2u);
  for (const Value& track : ready) {
    EXPECT_TRUE(track.find("ready")->as_bool());
    EXPECT_EQ(track.find("chunks")->to_u64(), 2u);
    EXPECT_EQ(track.find("quality")->find("uncertain_transitions")->to_u64(), 3u);
  }
  // The finish removes the job row, so the status below has to be answered from the ready tracks
  // and must still equal the finish's own answer.
  EXPECT_EQ(job_rows(), 0);
  EXPECT_EQ(written(status(group)), written(finished));
  // A repeated finish answers the same unless it names other counts.
  EXPECT_EQ(written(ok(R"({"action":"voice_finish","group_id":")" + group + R"("})")),
            written(finished));
  // An empty `quality` is not the same as none: it names counts that differ from the stored ones,
  // so it conflicts, while a finish without the field is a plain repeat.
  EXPECT_EQ(fails(R"({"action":"voice_finish","group_id":")" + group + R"(","quality":{}})"), EngineError::Conflict);

  // The outputs are listed and hold exactly the bytes handed in.
  EXPECT_EQ(ok(list_command(id)).find("tracks")->as_array().size(), 2u);
  for (std::uint64_t s = 0; s < 2; ++s) {
    auto stored = load_track_chunk(*store_, id, second, s);
    ASSERT_TRUE(stored);
    EXPECT_EQ(test_support::as_string(*stored), chunk_of(24000, s, 10));
  }
  // A finished group acknowledges a repeated part and refuses any other.
  EXPECT_TRUE(ok(part_command(group, second, 1, chunk_of(24000, 1, 10))).find("duplicate")->as_bool());
  // Same size and place, but seed 11 in place of 10, so only the comparison with the stored bytes
  // can refuse it. The next part fails earlier, because two chunks already cover the 24000 samples
  // and sequence 2 has no place.
  EXPECT_EQ(fails(part_command(group, second, 1, chunk_of(24000, 1, 11))), EngineError::AuthenticationFailed);
  EXPECT_EQ(fails(part_command(group, second, 2, pcm_pattern(2, 1))), EngineError::InvalidAudio);
}

// A sender that lost an answer may send the part again: the repeat reports the same progress, is
// marked as a duplicate and adds no row.
TEST_F(VoiceJobsTest, RepeatedPartIsAcknowledgedAndAChangedOneRefused) {
  const std::string id = recording_of(24000);
  const auto members = begin(id, 1);
  const std::string first = part_command(members[0], members[0], 0, chunk_of(24000, 0, 1));
  const Value stored = ok(first);
  const Value again = ok(first);
  EXPECT_TRUE(again.find("duplicate")->as_bool());
  EXPECT_EQ(again.find("next_sequence")->to_u64(), stored.find("next_sequence")->to_u64());
  EXPECT_EQ(again.find("next_sample")->to_u64(), stored.find("next_sample")->to_u64());

  std::string changed = chunk_of(24000, 0, 1);
  // One byte changes and the length stays, so the size checks pass and the refusal can only come
  // from the content. The chunk stored first must survive.
  changed[1000] = static_cast<char>(changed[1000] + 1);
  EXPECT_EQ(fails(part_command(members[0], members[0], 0, changed)), EngineError::AuthenticationFailed);
  auto kept = load_track_chunk(*store_, id, members[0], 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(test_support::as_string(*kept), chunk_of(24000, 0, 1));
  EXPECT_EQ(chunk_rows(), 1);
}

TEST_F(VoiceJobsTest, PartsOfTheWrongSizeOrPlaceAreRefusedAndChangeNothing) {
  const std::string id = recording_of(24000);
  const auto members = begin(id, 2);
  const std::string& g = members[0];
  // Puts the outputs at different points, the first at sequence 1 and the second at 0, so the
  // cases below can aim at a last part, a first part and a part that comes too early.
  ok(part_command(g, g, 0, chunk_of(24000, 0, 1)));
  const std::string before = written(status(g));
  // Takes the base64 text as it is, which allows text that `part_command` could not produce. The
  // default sequence 1 is the first output's next one, so the text is the only thing wrong.
  auto raw = [&](const std::string& base64, std::uint64_t sequence = 1) {
    return R"({"action":"voice_part","group_id":")" + g + R"(","track_id":")" + g + R"(","sequence":)" +
           std::to_string(sequence) + R"(,"start_sample":)" + std::to_string(sequence * 16384) +
           R"(,"pcm_base64":")" + base64 + R"("})";
  };
  struct Case {
    const char* name;
    std::string command;
    EngineError::Variant expected;
  };
  // The variants separate the causes: wrong size, place or encoding is invalid audio, text over
  // the limit is too large, a well-formed part that comes too early is a conflict. For 24000
  // samples a last part must have 15232 bytes, so 15230 and 32768 both fail. The sequence 2^50 is
  // chosen because 2^50 * 16384 is 2^64, which wraps to 0 in 64 bits: a check that merely
  // multiplied would find the given start 0 correct.
  const std::vector<Case> cases = {
      {"last part two bytes short", part_command(g, g, 1, pcm_pattern(15230, 1)), EngineError::InvalidAudio},
      {"last part a whole chunk", part_command(g, g, 1, pcm_pattern(32768, 1)), EngineError::InvalidAudio},
      {"first part of another output short", part_command(g, members[1], 0, pcm_pattern(32766, 1)),
       EngineError::InvalidAudio},
      {"start other than 16384 x sequence", part_command(g, members[1], 0, pcm_pattern(15232, 1), 16384),
       EngineError::InvalidAudio},
      {"start beyond the length", part_command(g, g, 1, pcm_pattern(2, 1), 24001), EngineError::InvalidAudio},
      {"sequence of 2^50", part_command(g, g, std::uint64_t{1} << 50, pcm_pattern(2, 1), 0),
       EngineError::InvalidAudio},
      {"empty part", raw(""), EngineError::InvalidAudio},
      {"not base64", raw("AQI"), EngineError::InvalidAudio},
      {"stray bits", raw("AQJ="), EngineError::InvalidAudio},
      {"text one character too long", raw(std::string(43693, 'A')), EngineError::ObjectTooLarge},
      {"sequence ahead of the output", part_command(g, members[1], 1, chunk_of(24000, 1, 1)), EngineError::Conflict},
      {"track outside the group", part_command(g, *core::new_id(), 0, chunk_of(24000, 0, 1)),
       EngineError::AuthenticationFailed},
      {"group that names nothing", part_command(*core::new_id(), g, 1, chunk_of(24000, 1, 1)), EngineError::NotFound},
      {"group that is no UUID", part_command("group", g, 1, chunk_of(24000, 1, 1)), EngineError::InvalidIdentifier},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fails(c.command), c.expected) << c.name;
  }
  // Compares the whole status text, so a refused part that had moved the counters of either output
  // would be noticed.
  EXPECT_EQ(written(status(g)), before);
  EXPECT_EQ(chunk_rows(), 1);
  // 43692 characters are one whole chunk.
  EXPECT_EQ(core::text::encode_base64(bytes_view(chunk_of(24000, 0, 2))).size(), voice::kMaxPartText);
  // The refused parts for this output left no trace: its sequence 0 is still new and not a
  // duplicate.
  EXPECT_FALSE(ok(part_command(g, members[1], 0, chunk_of(24000, 0, 2))).find("duplicate")->as_bool());
}

TEST_F(VoiceJobsTest, BeginRefusalsCreateNothing) {
  const std::string id = recording_of(24000);
  // One nanosecond less than a sample lasts, so the length rounds down to 0 samples.
  const std::string tiny = add_recording({}, ManifestState::Ready, {StoredGap{0, 62499}});
  const std::string paused = add_recording({{0, pcm_pattern(3200, 1)}}, ManifestState::Paused);
  struct Case {
    const char* name;
    std::string command;
    EngineError::Variant expected;
  };
  const std::vector<Case> cases = {
      {"no outputs", begin_command(id, 0), EngineError::Conflict},
      {"five outputs", begin_command(id, 5), EngineError::Conflict},
      {"shorter than one sample", begin_command(tiny, 1), EngineError::InvalidAudio},
      {"capture paused", begin_command(paused, 1), EngineError::Conflict},
      {"missing note", begin_command(*core::new_id(), 1), EngineError::NotFound},
      {"model id with a blank", begin_command(id, 1, "sep v2"), EngineError::AuthenticationFailed},
      {"model digest in capitals",
       R"({"action":"voice_begin","id":")" + id + R"(","model_id":"m","model_sha256":")" + std::string(64, 'C') +
           R"(","outputs":1,"now_ms":1})",
       EngineError::AuthenticationFailed},
  };
  // Every case runs before any job exists, so the conflicts here come from the output count or the
  // paused capture and not from a job already running.
  for (const Case& c : cases) {
    EXPECT_EQ(fails(c.command), c.expected) << c.name;
  }
  // Too little free space and an unknown amount are different errors: 1 byte is storage pressure,
  // an empty reading is an I/O failure. Plenty of space has to be restored before the jobs begun
  // further down.
  free_space_ = 1;
  EXPECT_EQ(fails(begin_command(id, 1)), EngineError::StoragePressure);
  free_space_.reset();
  EXPECT_EQ(fails(begin_command(id, 1)), EngineError::Io);
  free_space_ = kPlentyOfSpace;
  EXPECT_EQ(track_rows(), 0);
  EXPECT_EQ(job_rows(), 0);

  // One job at a time; a cancelled one that is still being removed does not block.
  const auto first = begin(id, 1);
  EXPECT_EQ(fails(begin_command(id, 2)), EngineError::Conflict);
  ok(part_command(first[0], first[0], 0, chunk_of(24000, 0, 1)));
  ok(part_command(first[0], first[0], 1, chunk_of(24000, 1, 1)));
  // Sets the flag directly because `voice_cancel` would also take a removal step, and with just
  // two chunk rows that step would delete the job at once. This way two job rows can exist side by
  // side.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE audio_voice_jobs SET cancelled=1")));
  begin(id, 2);
  EXPECT_EQ(job_rows(), 2);
}

TEST_F(VoiceJobsTest, FinishRefusesAChangedRecordingAndARemovedJob) {
  const std::string id = recording_of(20000);
  const auto members = begin(id, 1);
  // Fills the output completely, as two chunks of 16384 and 3616 samples, so a missing part can't
  // be the reason for the conflict below.
  store_all(members, 20000);
  lengthen(id);
  const std::string finish = R"({"action":"voice_finish","group_id":")" + members[0] + R"("})";
  EXPECT_EQ(fails(finish), EngineError::Conflict);
  EXPECT_FALSE(status(members[0]).find("done")->as_bool());

  const std::string other = recording_of(20000);
  // The refused finish left the first job running, and it would block the next begin. Marking it
  // cancelled frees the place.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE audio_voice_jobs SET cancelled=1")));
  const auto next = begin(other, 1);
  store_all(next, 20000);
  cancel(next[0]);  // two chunk rows: gone in one step
  // The job row is gone, hence not found; a cancelled job whose row still exists answers a finish
  // with a conflict instead.
  EXPECT_EQ(fails(R"({"action":"voice_finish","group_id":")" + next[0] + R"("})"), EngineError::NotFound);
}

// Correct sealing is not enough for a job record: its counters must also agree with each other.
TEST_F(VoiceJobsTest, StoredJobThatBreaksItsInvariantsIsTampered) {
  const std::string id = recording_of(24000);
  const auto members = begin(id, 2);
  auto loaded = voice::load_job(*store_, members[0]);
  ASSERT_TRUE(loaded);
  VoiceImport job = loaded->job;
  job.next_sequences[1] = 1;  // one chunk without its samples
  // Sealed with the store's own vault under the right associated data, so the record opens and
  // only the check of its invariants can reject it.
  auto sealed = vault::seal_payload(*store_->vault, voice::job_associated_data(members[0]),
                                    bytes_view(encode_voice_import(job)));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE audio_voice_jobs SET payload=?2 WHERE id=?1"),
                           {members[0], *sealed}));
  EXPECT_EQ(fails(R"({"action":"voice_status","group_id":")" + members[0] + R"("})"),
            EngineError::AuthenticationFailed);
  // The part is for the first output, whose counters were left alone. One bad entry makes the
  // whole job unusable.
  EXPECT_EQ(fails(part_command(members[0], members[0], 0, chunk_of(24000, 0, 1))), EngineError::AuthenticationFailed);
}

// The budget of 8 counts chunk rows over the whole job, not per output, so one step can empty the
// first output and go on into the second.
TEST_F(VoiceJobsTest, CancelRemovesAJobInStepsOfEightChunkRows) {
  // Five chunks per output: 5 + 3 rows go in the first step, the last 2 in the second.
  const std::uint64_t samples = 4 * 16384 + 100;
  const std::string id = recording_of(samples);
  const auto members = begin(id, 2);
  store_all(members, samples);
  ASSERT_EQ(chunk_rows(), 10);

  EXPECT_EQ(written(cancel(members[0])), R"({"done":false,"more":true})");
  EXPECT_EQ(chunks_of(members[0]), 0);
  EXPECT_EQ(chunks_of(members[1]), 2);
  // Even the emptied first track keeps its row, since tracks and job row go only when the job has
  // no chunk left.
  EXPECT_EQ(track_rows(), 2);
  // The lowest sequences go first.
  EXPECT_EQ(count_rows(sql::Sql("SELECT min(sequence) FROM audio_track_chunks")), 3);
  const Value halfway = status(members[0]);
  EXPECT_TRUE(halfway.find("cancelled")->as_bool());
  EXPECT_FALSE(halfway.find("done")->as_bool());
  // This chunk is still stored with the same bytes, so a running job would acknowledge it as a
  // duplicate. The cancelled state takes precedence.
  EXPECT_EQ(fails(part_command(members[0], members[1], 4, chunk_of(samples, 4, 10))), EngineError::Conflict);
  EXPECT_EQ(fails(R"({"action":"voice_finish","group_id":")" + members[0] + R"("})"), EngineError::Conflict);

  // The two remaining rows fit into the budget, so the same step goes on to delete both tracks and
  // the job row.
  EXPECT_EQ(written(cancel(members[0])), R"({"done":true,"more":false})");
  EXPECT_EQ(track_rows(), 0);
  EXPECT_EQ(chunk_rows(), 0);
  EXPECT_EQ(job_rows(), 0);
  // Cancelling again after the removal gives the same answer, so a caller can repeat the command
  // until it is done without treating the last call specially.
  EXPECT_EQ(written(cancel(members[0])), R"({"done":true,"more":false})");
  EXPECT_EQ(fails(R"({"action":"voice_status","group_id":")" + members[0] + R"("})"), EngineError::NotFound);
}

TEST_F(VoiceJobsTest, CancelOfFinishedUnknownAndOrphanedJobs) {
  const std::string id = recording_of(24000);
  const auto done = begin(id, 2);
  store_all(done, 24000);
  ok(R"({"action":"voice_finish","group_id":")" + done[0] + R"("})");
  // A cancel that arrives after the finish removes nothing; `completed` tells the caller that the
  // tracks exist. An unknown group gets the same answer without that field.
  EXPECT_EQ(written(cancel(done[0])), R"({"done":true,"more":false,"completed":true})");
  EXPECT_EQ(track_rows(), 2);
  EXPECT_EQ(chunk_rows(), 4);
  EXPECT_EQ(written(cancel(*core::new_id())), R"({"done":true,"more":false})");
  EXPECT_EQ(fails(R"({"action":"voice_cancel","group_id":"group"})"), EngineError::InvalidIdentifier);

  // The recording's note is deleted: its tracks go by the cascade, the job row in one step.
  const std::string gone = recording_of(24000);
  const auto orphan = begin(gone, 2);
  store_all(orphan, 24000);
  // Leaves a job row whose recording, tracks and chunks no longer exist. The cancel must cope with
  // finding nothing to delete but the row itself.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM notes WHERE id=?1"), {gone}));
  EXPECT_EQ(written(cancel(orphan[0])), R"({"done":true,"more":false})");
  EXPECT_EQ(job_rows(), 0);
  EXPECT_EQ(track_rows(), 2);  // the finished group's
}

TEST_F(VoiceJobsTest, CleanupRemovesTheOldestCancelledJobFirst) {
  EXPECT_EQ(written(ok(R"({"action":"voice_cleanup"})")), R"({"done":true,"more":false})");
  // One output of 20 chunks each: 12 rows are left after the cancel's own step.
  const std::uint64_t samples = 20 * 16384;
  const std::string id = recording_of(samples);
  const auto older = begin(id, 1);
  store_all(older, samples);
  cancel(older[0]);
  // The older job is only partly removed at this point, yet a new one may begin because it is
  // cancelled. Each of the two is left with 20 - 8 = 12 rows.
  const auto younger = begin(id, 1);
  store_all(younger, samples);
  cancel(younger[0]);
  // A running job is never touched.
  const auto running = begin(id, 1);
  ok(part_command(running[0], running[0], 0, chunk_of(samples, 0, 1)));

  struct Expected {
    std::int64_t older_rows, younger_rows;
    bool more;
  };
  // A step stays with one job. The second step needs only 4 of its 8 rows to empty the older job
  // and does not spend the rest on the younger, which stays at 12. `more` is then true for the
  // younger job's sake, and false at the end although a running job remains.
  for (const Expected& e : {Expected{4, 12, true}, Expected{0, 12, true}, Expected{0, 4, true},
                            Expected{0, 0, false}}) {
    // The unknown field shows that extra members of the command are tolerated.
    const Value answer = ok(R"({"action":"voice_cleanup","ignored":1})");
    EXPECT_EQ(answer.find("more")->as_bool(), e.more);
    EXPECT_EQ(answer.find("done")->as_bool(), !e.more);
    EXPECT_EQ(chunks_of(older[0]), e.older_rows);
    EXPECT_EQ(chunks_of(younger[0]), e.younger_rows);
  }
  EXPECT_EQ(job_rows(), 1);
  EXPECT_EQ(chunks_of(running[0]), 1);
  EXPECT_FALSE(status(running[0]).find("cancelled")->as_bool());
}

TEST_F(VoiceJobsTest, ReopeningCancelsRunningJobsAndTakesOneRemovalStep) {
  const std::uint64_t samples = 12 * 16384;
  const std::string id = recording_of(samples);
  const auto members = begin(id, 1);
  store_all(members, samples);
  // A track added outside any job, for contrast: the reopening removes it, while the job's own
  // track must stay until its chunks are gone.
  const Track cut_off = add_track(id, {pcm_pattern(200, 2)}, 400, false);

  reopen();
  const Value after = status(members[0]);
  EXPECT_TRUE(after.find("cancelled")->as_bool());
  EXPECT_EQ(chunks_of(members[0]), 4);  // one step of 8 rows ran at the opening
  // The track row is still there because 12 - 8 = 4 chunks wait for the next step.
  EXPECT_TRUE(load_track(*store_, members[0], id));
  EXPECT_EQ(load_track(*store_, cut_off.id, id).error().variant, EngineError::NotFound);
  EXPECT_EQ(fails(part_command(members[0], members[0], 11, chunk_of(samples, 11, 0))), EngineError::Conflict);
  begin(id, 1);  // the cancelled job blocks no new one

  // Four rows fit into one step. The job begun just before is running and so does not count
  // towards `more`.
  EXPECT_EQ(written(ok(R"({"action":"voice_cleanup"})")), R"({"done":true,"more":false})");
  EXPECT_EQ(chunks_of(members[0]), 0);
  EXPECT_FALSE(load_track(*store_, members[0], id));
}

// While capture has priority, commands that add data are turned away, but a job can still be
// watched and removed.
TEST_F(VoiceJobsTest, CapturePriorityStopsWritingButNotStatusOrRemoval) {
  const std::string id = recording_of(24000);
  const auto members = begin(id, 1);
  capture_priority::set(true);
  EXPECT_EQ(fails(part_command(members[0], members[0], 0, chunk_of(24000, 0, 1))), EngineError::CapturePriority);
  // A job is already running, so without the priority this would be a conflict; the priority is
  // checked first.
  EXPECT_EQ(fails(begin_command(id, 1)), EngineError::CapturePriority);
  EXPECT_EQ(status(members[0]).find("tracks")->as_array()[0].find("next_sample")->to_u64(), 0u);
  // The refused part stored nothing, so there are no chunks and a single step removes the job.
  EXPECT_TRUE(cancel(members[0]).find("done")->as_bool());
  EXPECT_EQ(job_rows(), 0);
}

}  // namespace
}  // namespace zelvan::audio_tracks
