/*
 * Checks the stored side of audio tracks against a real store that the fixture provides. Tests put
 * rows in place, sound ones through the fixture's helpers and broken ones through raw sealed text
 * or direct SQL, then call the public functions and compare results or error variants. The variant
 * matters as much as the failure, because it shows which of several successive checks refused.
 * Capture priority is switched by hand to reach the paths where background work has to yield.
 */
#include "audio_tracks/track_store.h"

#include <gtest/gtest.h>

#include "audio_tracks/testing/recording_fixture.h"
#include "audio_tracks/voice.h"
#include "documents/capture_sources.h"
#include "json/write.h"
#include "recordings/notes.h"
#include "store/scratch.h"

namespace zelvan::audio_tracks {
namespace {

using test_support::pcm_pattern;
using test_support::read_file;

// Gives each test one recording, whose note id is in note_. The helpers below add whole or partial
// voice groups and track rows with arbitrary text.
class TrackStoreTest : public test_support::RecordingFixture {
 protected:
  void SetUp() override {
    RecordingFixture::SetUp();
    note_ = add_recording({{0, pcm_pattern(3200, 1)}});
  }

  // A complete voice group of `outputs` tracks of 100 samples, one chunk each.
  std::vector<Track> add_voice_group(std::size_t outputs, bool store_all = true) {
    // The group has to be finished before output_tracks is called, as its id is the first member's
    // and the tracks are made from it.
    VoiceGroup group;
    for (std::size_t i = 0; i < outputs; ++i) group.members.push_back(*core::new_id());
    group.id = group.members.front();
    group.source_fingerprint = std::string(64, 'a');
    group.model_id = "separator-2";
    group.model_sha256 = std::string(64, 'b');
    auto tracks = voice::output_tracks(group, note_, 2000, 100);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      // Set before storing, because both values are part of the sealed record.
      tracks[i].ready = true;
      tracks[i].chunks = 1;
      // The last track is left out while the others still name it as a member, which makes the
      // group incomplete. It is still in the returned vector.
      if (!store_all && i == tracks.size() - 1) continue;
      store_track(tracks[i]);
      // 200 bytes are the 100 samples given above, at two bytes each.
      store_chunk(tracks[i], 0, pcm_pattern(200, static_cast<std::uint8_t>(i)));
    }
    return tracks;
  }

  // Seals any text under the ids of its row, so the vault opens it and a later failure comes from
  // the record itself. A failed ASSERT here leaves only this helper, not the calling test.
  void store_raw(const std::string& track_id, const std::string& note_id, const std::string& text) {
    auto sealed = vault::seal_payload(*store_->vault, track_associated_data(note_id, track_id),
                                      test_support::bytes_view(text));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO audio_tracks VALUES (?1,?2,?3)"),
                             {track_id, note_id, *sealed}));
  }

  std::string note_;
};

TEST_F(TrackStoreTest, StoreOpenSweepsCutOffNoiseReductionsOnly) {
  const Track ready = add_track(note_, {pcm_pattern(200, 1)});
  // Claims 400 samples with just 100 stored and is not ready, like a reduction that stopped
  // partway.
  const Track cut_off = add_track(note_, {pcm_pattern(200, 2)}, 400, false);
  auto voices = add_voice_group(2);
  voices[1].ready = false;
  // The id is the primary key, so the ready row must go before the unready one can take its place.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM audio_tracks WHERE id=?1"), {voices[1].id}));
  store_track(voices[1]);
  // The job starts out as not cancelled, so the last check of this test can only hold through the
  // work done on reopening.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO audio_voice_jobs VALUES ('job', 0, x'00')")));
  // A row that does not open may hide anything: the sweep neither stops at
  // it nor touches it.
  const Track damaged = add_track(note_, {pcm_pattern(200, 3)}, 400, false);
  const sql::Sql damaged_payload("SELECT payload FROM audio_tracks WHERE id=?1");
  sql::Bytes payload = std::get<0>(*sql::query_row<sql::Bytes>(store_->db, damaged_payload, {damaged.id}));
  // A single flipped bit is enough to make the sealed payload fail to open.
  payload[payload.size() / 2] ^= 0x01;
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE audio_tracks SET payload=?2 WHERE id=?1"),
                           {damaged.id, payload}));

  // Opening the store again runs ensure_tables, and with it the sweep under test.
  reopen();
  auto kept = sql::query_row<sql::Bytes>(store_->db, damaged_payload, {damaged.id});
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::get<0>(*kept), payload);
  EXPECT_TRUE(load_track(*store_, ready.id, note_));
  auto swept = load_track(*store_, cut_off.id, note_);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().variant, EngineError::NotFound);
  // Equal counts mean that no chunk is left without its track, so the swept track's chunk went
  // with it.
  EXPECT_EQ(count_rows(sql::Sql("SELECT count(*) FROM audio_track_chunks WHERE track_id IN "
                                "(SELECT id FROM audio_tracks)")),
            count_rows(sql::Sql("SELECT count(*) FROM audio_track_chunks")));
  // Unready as well, but a voice track, which the sweep leaves alone.
  EXPECT_TRUE(load_track(*store_, voices[1].id, note_));
  // Holds whether the job is still there as cancelled or has already been removed.
  EXPECT_EQ(count_rows(sql::Sql("SELECT count(*) FROM audio_voice_jobs WHERE cancelled=0")), 0);
}

TEST_F(TrackStoreTest, OpeningChecksTheRowAgainstTheRecord) {
  const std::string other = add_recording({{0, pcm_pattern(3200, 2)}});
  const std::string id = *core::new_id();
  // The closing brace is left off so that each use can end the object itself.
  const std::string base = R"({"id":")" + id + R"(","recording_id":")" + note_ +
                           R"(","algorithm":"a","created_at_unix_ms":1,"sample_count":10,"chunks":0,"ready":true)";
  store_raw(id, note_, base + "}");
  auto plain = load_track(*store_, id, note_);
  ASSERT_TRUE(plain) << plain.error().detail;
  EXPECT_EQ(plain->kind, CleanupKind::NoiseReduction);  // no kind: noise reduction

  struct Case {
    const char* name;
    std::string row_id;
    std::string row_note;
    std::string text;
    EngineError::Variant expected;
  };
  const std::string fresh = *core::new_id();
  // The first three cases expect the same variant from different checks: the track invariants, the
  // recording id and the track id. Each is sealed correctly for its row, so none of them fails in
  // the vault. In the last one the id is a number, which already fails decoding.
  const std::vector<Case> cases = {
      {"noise reduction with a group", fresh, note_,
       R"({"id":")" + fresh + R"(","recording_id":")" + note_ +
           R"(","algorithm":"a","created_at_unix_ms":1,"sample_count":10,"chunks":0,"ready":true,"group":{"id":")" +
           fresh + R"(","members":[")" + fresh + R"("],"source_fingerprint":")" + std::string(64, 'a') +
           R"(","model_id":"m","model_sha256":")" + std::string(64, 'a') + R"("}})",
       EngineError::AuthenticationFailed},
      {"record names another recording", fresh, other,
       R"({"id":")" + fresh + R"(","recording_id":")" + note_ +
           R"(","algorithm":"a","created_at_unix_ms":1,"sample_count":10,"chunks":0,"ready":true})",
       EngineError::AuthenticationFailed},
      {"record of another id", fresh, note_, base + "}", EngineError::AuthenticationFailed},
      {"not a track", fresh, note_, R"({"id":1})", EngineError::Json},
  };
  for (const Case& c : cases) {
    // The cases share one row id, so the row of the previous case has to go first.
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM audio_tracks WHERE id=?1"), {c.row_id}));
    store_raw(c.row_id, c.row_note, c.text);
    auto opened = load_track(*store_, c.row_id, c.row_note);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().variant, c.expected) << c.name;
  }

  // A row moved under another note no longer opens, whatever its record says.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("UPDATE audio_tracks SET note_id=?1 WHERE id=?2"), {other, id}));
  // The payload was sealed for note_, but the associated data is now built from the other note, so
  // it fails in the vault before its record is read.
  auto moved = load_track(*store_, id, other);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().variant, EngineError::AuthenticationFailed);
}

TEST_F(TrackStoreTest, AudioChoiceIsNoneWithoutARowAndForANull) {
  auto missing = load_audio_choice(*store_, note_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // Both payloads are JSON texts, hence the inner quotes around the id. The second round replaces
  // the first row, as a note has a single choice.
  for (const std::string text : {"null", "\"chosen\""}) {
    auto sealed = vault::seal_payload(*store_->vault, choice_associated_data(note_), test_support::bytes_view(text));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT OR REPLACE INTO audio_preferences VALUES (?1,?2)"),
                             {note_, *sealed}));
    auto choice = load_audio_choice(*store_, note_);
    ASSERT_TRUE(choice);
    EXPECT_EQ(*choice, text == "null" ? std::nullopt : std::optional<std::string>("chosen"));
  }
}

TEST_F(TrackStoreTest, ListingShowsTheSixteenNewestRows) {
  auto gate = CaptureGate::begin(true);
  ASSERT_TRUE(gate);
  std::vector<Track> tracks;
  // Exactly at the limit: all 16 appear and nothing more is reported.
  for (int i = 0; i < 16; ++i) tracks.push_back(add_track(note_, {pcm_pattern(200, 1)}));
  auto sixteen = list_tracks(*store_, note_, *gate);
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->entries.size(), 16u);
  EXPECT_FALSE(sixteen->more);

  // The seventeenth row pushes the oldest one out and sets the flag.
  tracks.push_back(add_track(note_, {pcm_pattern(200, 1)}));
  auto seventeen = list_tracks(*store_, note_, *gate);
  ASSERT_TRUE(seventeen);
  ASSERT_EQ(seventeen->entries.size(), 16u);
  EXPECT_TRUE(seventeen->more);
  EXPECT_EQ(seventeen->entries.front().find("id")->as_string(), tracks.back().id);
  for (const auto& entry : seventeen->entries) EXPECT_NE(entry.find("id")->as_string(), tracks.front().id);

  // Three more, the newest of which does not open: it still takes a place.
  for (int i = 0; i < 2; ++i) add_track(note_, {pcm_pattern(200, 1)});
  store_raw(*core::new_id(), note_, "not json");
  auto twenty = list_tracks(*store_, note_, *gate);
  ASSERT_TRUE(twenty);
  // There are 16 + 1 + 2 + 1 = 20 rows. The window holds the 16 newest, and the broken one among
  // them leaves 15 entries; no older row moves up to fill its place.
  EXPECT_EQ(twenty->entries.size(), 15u);
  EXPECT_TRUE(twenty->more);
}

TEST_F(TrackStoreTest, ListingEntriesAndHiddenTracks) {
  auto gate = CaptureGate::begin(true);
  ASSERT_TRUE(gate);
  add_track(note_, {pcm_pattern(200, 1)}, std::nullopt, false);  // not ready
  add_voice_group(2, false);                                       // a member missing
  const auto voices = add_voice_group(2);
  auto listed = list_tracks(*store_, note_, *gate);
  ASSERT_TRUE(listed);
  // Of the four rows stored, the unready track and the lone member of the partial group are
  // hidden.
  ASSERT_EQ(listed->entries.size(), 2u);
  const auto& second = listed->entries.front();  // newest first
  // Comparing the whole text also fixes the order of the members. The size is 44 + 2 * 100 = 244.
  EXPECT_EQ(core::json::write(second),
            R"({"id":")" + voices[1].id + R"(","label":"Voice 2","kind":"voice_isolation","group_id":")" +
                voices[0].id + R"(","output_index":2,"bytes":244,"created_at_ms":2000})");

  // Raises capture priority while the listing runs: the call then fails as a whole and does not
  // return the entries it has so far.
  capture_priority::testing::flip_at_check(1, true);
  auto stopped = list_tracks(*store_, note_, *gate);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().variant, EngineError::CapturePriority);
}

TEST_F(TrackStoreTest, TrackWrittenAsWav) {
  // Chunks of unequal size, 32000 bytes together, which are the 16000 samples passed below.
  const std::vector<std::string> chunks = {pcm_pattern(30000, 1), pcm_pattern(2000, 2)};
  const Track track = add_track(note_, chunks);
  auto gate = CaptureGate::begin(true);
  ASSERT_TRUE(gate);
  auto file = store::new_scratch_path(store_->root, "", "wav");
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_track_wav(file->handle.fd(), *store_, note_, track.id, 16000, 2, *gate));
  const std::string bytes = read_file(file->path);
  // The 44 bytes of the header plus 32000 bytes of data.
  ASSERT_EQ(bytes.size(), 32044u);
  // Reads a little-endian number. Each char passes through uint8_t first, since a negative char
  // would otherwise fill the upper bits with ones.
  auto u32_at = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
  };
  // The RIFF size leaves out the first 8 bytes of the file: 32044 - 8 = 32036. The data size at
  // offset 40 covers the samples alone.
  EXPECT_EQ(u32_at(4), 32036u);
  EXPECT_EQ(u32_at(40), 32000u);
  EXPECT_EQ(bytes.substr(44), chunks[0] + chunks[1]);
}

TEST_F(TrackStoreTest, TrackWavRefusesChunksThatDoNotAddUp) {
  auto gate = CaptureGate::begin(true);
  ASSERT_TRUE(gate);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::uint64_t samples;
    std::uint64_t chunk_count;
    EngineError::Variant expected;
  };
  // Each case reaches a different check. 32001 bytes fit into the 32002 expected, so only the odd
  // length is refused; 2000 of 2002 bytes fail after the last chunk; the extra 2 bytes come when
  // nothing is left to write; sequence 1 has no row to load; and the last case stops before the
  // header is written.
  const std::vector<Case> cases = {
      {"odd chunk", {pcm_pattern(32001, 1)}, 16001, 1, EngineError::InvalidAudio},
      {"too few bytes", {pcm_pattern(2000, 1)}, 1001, 1, EngineError::InvalidAudio},
      {"too many bytes", {pcm_pattern(2000, 1), pcm_pattern(2, 1)}, 1000, 2, EngineError::InvalidAudio},
      {"missing chunk row", {pcm_pattern(2000, 1)}, 2000, 2, EngineError::Database},
      {"too long for a WAV file", {}, kMaxTrackSamples + 1, 0, EngineError::InvalidAudio},
  };
  for (const Case& c : cases) {
    // The track is stored as not ready, which makes no difference here: write_track_wav takes the
    // counts from its arguments and reads chunk rows only.
    const Track track = add_track(note_, c.chunks, c.samples, false);
    auto file = store::new_scratch_path(store_->root, "", "wav");
    ASSERT_TRUE(file);
    auto written = write_track_wav(file->handle.fd(), *store_, note_, track.id, c.samples, c.chunk_count, *gate);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().variant, c.expected) << c.name;
  }
}

TEST_F(TrackStoreTest, VoiceTrackCompleteOnlyWithItsWholeGroup) {
  const auto whole = add_voice_group(3);
  for (const Track& t : whole) EXPECT_TRUE(voice::check_track_complete(*store_, t));
  const auto partial = add_voice_group(2, false);
  // partial[0] itself is stored and ready. The error comes from loading the other member and is
  // passed on unchanged, hence NotFound and not Conflict.
  auto missing = voice::check_track_complete(*store_, partial[0]);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant, EngineError::NotFound);
  // A member whose chunk rows are gone.
  ASSERT_TRUE(sql::execute(store_->db, sql::Sql("DELETE FROM audio_track_chunks WHERE track_id=?1"), {whole[2].id}));
  // The chunks of whole[2] are gone, yet whole[0] is asked about: one damaged member makes each
  // track of the group incomplete.
  auto chunkless = voice::check_track_complete(*store_, whole[0]);
  ASSERT_FALSE(chunkless);
  EXPECT_EQ(chunkless.error().variant, EngineError::Conflict);
  // Changes only the copy in memory; the function tests the ready flag of the track it is given
  // before it loads anything.
  Track unready = whole[0];
  unready.ready = false;
  auto not_ready = voice::check_track_complete(*store_, unready);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().variant, EngineError::Conflict);
}

TEST_F(TrackStoreTest, BackgroundGate) {
  EXPECT_TRUE(require_capture_idle(*store_));
  // Creating a live note leaves a capture journal open, which is what the gate has to notice.
  auto live = capture_sources::create_note(*store_, "live", 1, std::nullopt);
  ASSERT_TRUE(live) << live.error().detail;
  auto journal = require_capture_idle(*store_);
  ASSERT_FALSE(journal);
  EXPECT_EQ(journal.error().variant, EngineError::Conflict);

  // Makes the journal query itself fail. The table stays away for the rest of the test, so the
  // later answers cannot come from the database.
  ASSERT_TRUE(sql::execute_batch(store_->db, sql::Sql("DROP TABLE capture_journals")));
  auto broken = require_capture_idle(*store_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().variant, EngineError::Database);
  // The priority test comes first and needs no database.
  capture_priority::set(true);
  auto held = require_capture_idle(*store_);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().variant, EngineError::CapturePriority);
  capture_priority::set(false);
  // Priority is free again at the start and is raised only during the look; the answer is the same
  // as when it was held from the beginning.
  capture_priority::testing::flip_at_check(1, true);
  auto taken = require_capture_idle(*store_);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().variant, EngineError::CapturePriority);
}

}  // namespace
}  // namespace zelvan::audio_tracks
