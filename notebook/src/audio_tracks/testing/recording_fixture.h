// Test support: a notebook with recordings and processed tracks stored
// directly as rows, a free-space probe the test controls, and the capture
// priority released after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_tracks/track.h"
#include "audio_tracks/track_store.h"
#include "capture_gate/capture_gate.h"
#include "domain/ids.h"
#include "note_record/note_record.h"
#include "platform/free_space.h"
#include "sql/run.h"
#include "store/notebook_store.h"
#include "store/testing/notebook_fixture.h"
#include "text/secure.h"
#include "vault/vault.h"

namespace zelvan::test_support {

// PCM whose bytes differ from place to place, so misplaced audio shows.
inline std::string pcm_pattern(std::size_t bytes, std::uint8_t seed) {
  std::string out(bytes, '\0');
  // Values run from 1 to 251, so no byte is zero and zero-filled audio cannot pass for stored
  // audio. The i / 251 term shifts each run of 251 bytes against the one before: with seed 1, byte
  // 0 is 14 and byte 251 is 15.
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) % 251 + 1);
  return out;
}

inline std::string as_string(const core::text::SecureBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Borrows the text without copying it, so the view is valid only while the text lives.
inline std::span<const std::uint8_t> bytes_view(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One stored part of a recording: where it starts and its bytes.
struct StoredPart {
  std::uint64_t start_ns = 0;
  std::string pcm;
};

// Becomes a gap entry in the note's manifest; no audio row is written for it.
struct StoredGap {
  std::uint64_t start_ns = 0;
  std::uint64_t duration_ns = 0;
};

class RecordingFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kPlentyOfSpace = std::uint64_t{1} << 40;
  static constexpr std::uint64_t kSecond = 1'000'000'000;

  // A fatal failure here makes gtest skip the test body but still run TearDown, which therefore
  // has to cope with a null store_.
  void SetUp() override {
    store_ = open_notebook(folder_.path());
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    // This state is reached through free functions and is not held by the fixture, so left alone
    // it would carry over into the next test of the same process.
    capture_priority::testing::clear();
    if (capture_priority::reserved()) capture_priority::set(false);
    store_.reset();
  }

  // The old store is destroyed before the folder is opened again, so the two never overlap, and
  // pointers taken from the old one are dead afterwards. A failed assertion returns from this
  // function only, not from the calling test.
  void reopen() {
    store_.reset();
    store_ = open_notebook(folder_.path());
    ASSERT_TRUE(store_);
  }

  // A recording note in `state` whose parts are stored with sequences 0, 1,
  // ... and last (pcm bytes / 2) x 62500 ns each.
  std::string add_recording(const std::vector<StoredPart>& parts,
                            note_record::ManifestState state = note_record::ManifestState::Ready,
                            const std::vector<StoredGap>& gaps = {}) {
    const std::string id = *core::new_id();
    note_record::NotebookNote note;
    note.capture.recording_id = *core::domain::parse_uuid(id);
    note.capture.state = state;
    note.title = "recording";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      note_record::SegmentCommit segment;
      segment.segment_id = *core::domain::parse_uuid(*core::new_id());
      // The recording's own id doubles as the track id, here and in the gaps below.
      segment.track_id = note.capture.recording_id;
      segment.sequence_number = i;
      segment.monotonic_start_ns = parts[i].start_ns;
      // Two bytes make a sample and 62500 ns per sample means 16000 samples a second: 640 bytes
      // are 320 samples, or 20 ms.
      segment.duration_ns = parts[i].pcm.size() / 2 * 62500;
      note.capture.committed_segments.push_back(segment);
    }
    for (const StoredGap& g : gaps) {
      note_record::RecordingGap gap;
      gap.recording_id = note.capture.recording_id;
      gap.track_id = note.capture.recording_id;
      gap.monotonic_start_ns = g.start_ns;
      gap.duration_ns = g.duration_ns;
      note.capture.gaps.push_back(gap);
    }
    seal_into(sql::Sql("INSERT INTO notes VALUES (?1,1,?2)"), "note:" + id, id, *note_record::encode_note(note));
    // Rows are numbered by the same index as the segments above, which is what ties each segment
    // to its audio.
    for (std::size_t i = 0; i < parts.size(); ++i) insert_audio(id, i, parts[i].pcm);
    return id;
  }

  // The id and sequence go into both the associated data and the row, and the two must agree. The
  // note's manifest is not touched, so a part added by a direct call has no segment.
  void insert_audio(const std::string& id, std::uint64_t sequence, const std::string& pcm) {
    auto sealed = vault::seal_payload(*store_->vault, "audio:" + id + ":" + std::to_string(sequence), bytes_view(pcm));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO audio VALUES (?1,?2,?3)"), {id, sequence, *sealed}));
  }

  // A noise-reduced track of `note_id` with these chunks; ready unless told.
  audio_tracks::Track add_track(const std::string& note_id, const std::vector<std::string>& chunks,
                                std::optional<std::uint64_t> sample_count = std::nullopt, bool ready = true,
                                std::int64_t created_at = 1000) {
    audio_tracks::Track track;
    track.id = *core::new_id();
    track.recording_id = note_id;
    track.algorithm = "speexdsp/1.2.1/noise-suppression/-15dB";
    track.created_at_unix_ms = created_at;
    std::uint64_t bytes = 0;
    for (const auto& c : chunks) bytes += c.size();
    // Two chunks of 640 bytes give 640 samples. Passing sample_count overrides this, which lets a
    // test store a track whose count disagrees with its chunks.
    track.sample_count = sample_count.value_or(bytes / 2);
    track.chunks = chunks.size();
    track.ready = ready;
    store_track(track);
    for (std::size_t i = 0; i < chunks.size(); ++i) store_chunk(track, i, chunks[i]);
    return track;
  }

  void store_track(const audio_tracks::Track& track) {
    seal_into(sql::Sql("INSERT INTO audio_tracks VALUES (?1,?2,?3)"),
              audio_tracks::track_associated_data(track.recording_id, track.id), track.id,
              audio_tracks::encode_track(track), track.recording_id);
  }

  // Leaves the track's own chunk count as it was, so a chunk added after store_track is not
  // reflected in the stored track row.
  void store_chunk(const audio_tracks::Track& track, std::uint64_t sequence, const std::string& pcm) {
    auto sealed = vault::seal_payload(
        *store_->vault, audio_tracks::chunk_associated_data(track.recording_id, track.id, sequence), bytes_view(pcm));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(sql::execute(store_->db, sql::Sql("INSERT INTO audio_track_chunks VALUES (?1,?2,?3)"),
                             {track.id, sequence, *sealed}));
  }

  // The query takes no parameters and yields one integer. A failed query answers -1, which no real
  // count can equal.
  std::int64_t count_rows(sql::Sql query) {
    auto row = sql::query_row<std::int64_t>(store_->db, query, {});
    EXPECT_TRUE(row);
    return row ? std::get<0>(*row) : -1;
  }

  // A missing scratch folder gives an empty list, because with an error_code the iterator starts
  // at the end instead of throwing. The order of the paths is unspecified.
  std::vector<std::filesystem::path> scratch_files() const {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / "scratch", ignored)) {
      files.push_back(entry.path());
    }
    return files;
  }

  // Members are destroyed in reverse order, so the folder object outlives the store opened inside
  // it.
  TempFolder folder_{"audio"};
  std::optional<std::uint64_t> free_space_ = kPlentyOfSpace;
  // The probe reads free_space_ through this on each call, so a test changes the answer by
  // assigning that member, even after the store is open.
  core::platform::testing::ScopedFreeSpace space_{
      [this](const std::filesystem::path&) { return free_space_; }};
  std::unique_ptr<NotebookStore> store_;

 private:
  // Binds the id first and the sealed text last, with second between them when given. The
  // placeholders of the insert must follow that order: the sealed text is ?2 for notes and ?3 for
  // audio_tracks.
  void seal_into(sql::Sql insert, const std::string& associated_data, const std::string& id, const std::string& text,
                 const std::optional<std::string>& second = std::nullopt) {
    auto sealed = vault::seal_payload(*store_->vault, associated_data, bytes_view(text));
    ASSERT_TRUE(sealed);
    if (second) {
      ASSERT_TRUE(sql::execute(store_->db, insert, {id, *second, *sealed}));
    } else {
      ASSERT_TRUE(sql::execute(store_->db, insert, {id, *sealed}));
    }
  }
};

}  // namespace zelvan::test_support
