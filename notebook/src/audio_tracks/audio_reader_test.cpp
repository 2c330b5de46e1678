/*
 * Checks how a stored recording or a processed track is cut into pieces, and which stored data the
 * reader refuses. The fixture stores parts and gaps at nanosecond times, a reader is built over
 * them, and what it reads is compared with the bytes expected. The numbers rest on 16 kHz mono
 * 16-bit audio: a sample lasts 62500 ns and takes 2 bytes, so a second is 32000 bytes and a
 * half-second window 16000. Reading moves the reader's position, so the order of reads within a
 * test matters.
 */
#include "audio_tracks/audio_reader.h"

#include <gtest/gtest.h>

#include "audio_tracks/testing/recording_fixture.h"
#include "recordings/notes.h"

namespace zelvan::audio_reader {
namespace {

using note_record::ManifestState;
using test_support::as_string;
using test_support::pcm_pattern;
using test_support::StoredGap;
using test_support::StoredPart;

class AudioReaderTest : public test_support::RecordingFixture {
 protected:
  // Takes the reader straight from the stored note through unprocessed_reader, without going
  // through open_recording_audio.
  AudioReader reader_of(const std::string& id) {
    auto note = recordings::get_note(*store_, id);
    EXPECT_TRUE(note) << note.error().detail;
    return unprocessed_reader(*note);
  }
  // Every piece until the end; fails the test on a read failure.
  std::vector<std::string> read_all(AudioReader& reader) {
    std::vector<std::string> pieces;
    // The cap ends the loop if a reader stops advancing. A failed read breaks out after an EXPECT,
    // since gtest's ASSERT macros need a function that returns void.
    while (!reader.at_end() && pieces.size() < 10000) {
      auto piece = read_next_chunk(reader, *store_);
      EXPECT_TRUE(piece) << piece.error().detail;
      if (!piece) break;
      pieces.push_back(as_string(*piece));
    }
    return pieces;
  }
};

TEST_F(AudioReaderTest, PartThenGapComesInHalfSecondWindows) {
  const std::string part = pcm_pattern(32000, 1);
  const std::string id = add_recording({{0, part}}, ManifestState::Ready, {StoredGap{kSecond, kSecond}});
  AudioReader reader = reader_of(id);
  // The gap counts towards the length: 32000 bytes of audio and one second of silence make 64000,
  // read as four windows of 16000.
  EXPECT_EQ(reader.total(), 64000u);
  const auto pieces = read_all(reader);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0], part.substr(0, 16000));
  EXPECT_EQ(pieces[1], part.substr(16000));
  EXPECT_EQ(pieces[2], std::string(16000, '\0'));
  EXPECT_EQ(pieces[3], std::string(16000, '\0'));
}

TEST_F(AudioReaderTest, SilenceBeforeALateFirstPart) {
  const std::string part = pcm_pattern(32000, 2);
  const std::string id = add_recording({{250'000'000, part}});
  AudioReader reader = reader_of(id);
  auto first = read_next_chunk(reader, *store_);
  ASSERT_TRUE(first);
  // 250,000,000 ns / 62500 is 4000 samples, so 8000 zero bytes come first and the part's first
  // 8000 bytes fill up the 16000-byte window.
  EXPECT_EQ(as_string(*first), std::string(8000, '\0') + part.substr(0, 8000));
}

TEST_F(AudioReaderTest, NoMoreThanFourStoredPartsPerRead) {
  std::vector<StoredPart> parts;
  std::string whole;
  for (int i = 0; i < 10; ++i) {
    // Each part holds 50 samples and starts where the one before ends, so no silence falls between
    // them.
    parts.push_back({static_cast<std::uint64_t>(i) * 50 * 62500, pcm_pattern(100, static_cast<std::uint8_t>(i))});
    whole += parts.back().pcm;
  }
  const std::string id = add_recording(parts);
  AudioReader reader = reader_of(id);
  const auto pieces = read_all(reader);
  // All ten parts would fit one 16000-byte window, but a read stops after four of them: 400, 400
  // and then the last 200 bytes.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 400u);
  EXPECT_EQ(pieces[1].size(), 400u);
  EXPECT_EQ(pieces[0] + pieces[1] + pieces[2], whole);
}

TEST_F(AudioReaderTest, StoredPartsThatDoNotFitTheTimelineAreRefused) {
  struct Case {
    const char* name;
    std::vector<StoredPart> parts;
  };
  // A start of 62500 ns is sample 1, or byte 2. In the last case the second part therefore covers
  // bytes 2 to 102, while the first has already filled up to 400.
  const std::vector<Case> cases = {
      {"empty part", {{0, ""}, {62500, pcm_pattern(200, 1)}}},
      {"odd part", {{0, pcm_pattern(201, 1)}}},
      // The second part starts inside the first and ends before where the first left off.
      {"part ending before the position", {{0, pcm_pattern(400, 1)}, {62500, pcm_pattern(100, 2)}}},
  };
  for (const Case& c : cases) {
    // The gap over the first second gives the recording a length of its own, so the refusal comes
    // from the parts and not from an empty recording.
    const std::string id = add_recording(c.parts, ManifestState::Ready, {StoredGap{0, kSecond}});
    AudioReader reader = reader_of(id);
    auto piece = read_next_chunk(reader, *store_);
    ASSERT_FALSE(piece) << c.name;
    EXPECT_EQ(piece.error().variant, EngineError::InvalidAudio) << c.name;
  }
}

TEST_F(AudioReaderTest, OverlappingPartIsReadFromThePosition) {
  const std::string first = pcm_pattern(400, 1);
  const std::string second = pcm_pattern(400, 2);
  // The second part starts 100 bytes before the first ends.
  const std::string id = add_recording({{0, first}, {150 * 62500, second}});
  AudioReader reader = reader_of(id);
  const auto pieces = read_all(reader);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  // 150 samples are byte 300 and the first part ends at 400. The overlap keeps the first part's
  // bytes, the second joins from its byte 100, and the whole is 700 bytes.
  EXPECT_EQ(joined, first + second.substr(100));
}

TEST_F(AudioReaderTest, TrackChunksAreCheckedAgainstTheTrackLength) {
  const std::string id = add_recording({{0, pcm_pattern(2000, 1)}});
  const std::string big = pcm_pattern(32768, 3);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::uint64_t samples;
    std::size_t good_reads;
  };
  // The lengths are chosen so that one rule fails at a time. Two big chunks fill 32768 samples
  // exactly, so 2 more bytes overrun. 32768 + 100 bytes are 2 short of (16384 + 51) * 2 = 32870.
  // The 32770-byte chunk and the 3 + 1 bytes do add up to their track's length, so there the size
  // of the single chunk is what counts.
  const std::vector<Case> cases = {
      {"third chunk overruns the total", {big, big, pcm_pattern(2, 1)}, 32768, 2},
      {"last chunk leaves the track short", {big, pcm_pattern(100, 1)}, 16384 + 51, 1},
      {"chunk above 32768 bytes", {pcm_pattern(32770, 1)}, 16385, 0},
      {"odd chunk", {pcm_pattern(3, 1), pcm_pattern(1, 1)}, 2, 0},
  };
  for (const Case& c : cases) {
    const auto track = add_track(id, c.chunks, c.samples);
    // The source is built by hand, so the byte length it carries is the case's own samples * 2.
    AudioReader reader{TrackSource{id, track.id, c.chunks.size(), 0, 0, c.samples * 2}};
    // Chunks are checked as they are read, so those before the bad one must still come through
    // unchanged.
    for (std::size_t i = 0; i < c.good_reads; ++i) {
      auto piece = read_next_chunk(reader, *store_);
      ASSERT_TRUE(piece) << c.name;
      EXPECT_EQ(as_string(*piece), c.chunks[i]) << c.name;
    }
    auto bad = read_next_chunk(reader, *store_);
    ASSERT_FALSE(bad) << c.name;
    EXPECT_EQ(bad.error().variant, EngineError::InvalidAudio) << c.name;
  }
}

// What a reader hands out until its end or its first failure.
struct ReadOutcome {
  std::vector<std::string> pieces;
  std::vector<std::uint64_t> positions;  // after each piece
  // Unset when no read failed.
  std::optional<EngineError::Variant> failure;
  std::size_t lent = 0;                  // pieces handed out from a stored part
};

// Reads the same recording by chunk and by piece and requires equal bytes, positions and failures.
// The difference lies in ownership: a piece whose window lies within one stored part is lent and
// not copied.
TEST_F(AudioReaderTest, PiecesAreTheChunksWithoutTheirCopies) {
  struct Case {
    const char* name;
    std::vector<StoredPart> parts;
    std::vector<StoredGap> gaps;
    std::size_t lent;  // windows that lie within one stored part
  };
  const std::uint64_t half = kSecond / 2;
  // In the late first part, 40000 bytes split at 16000 and 32000; the first window mixes silence
  // with audio and the other two lie in the part, hence 2 lent. In windows across parts, the parts
  // meet at byte 20000, so the middle window is joined from both. In small parts, the first read
  // joins four parts and the second lends the fifth, hence 1.
  const std::vector<Case> cases = {
      {"one-second parts", {{0, pcm_pattern(32000, 1)}, {kSecond, pcm_pattern(32000, 2)}}, {}, 4},
      {"part then gap", {{0, pcm_pattern(32000, 1)}}, {StoredGap{kSecond, kSecond}}, 2},
      {"late first part", {{250'000'000, pcm_pattern(32000, 2)}}, {}, 2},
      {"windows across parts", {{0, pcm_pattern(20000, 1)}, {625'000'000, pcm_pattern(20000, 2)}}, {}, 2},
      {"small parts", {{0, pcm_pattern(100, 1)}, {50 * 62500, pcm_pattern(100, 2)},
                       {100 * 62500, pcm_pattern(100, 3)}, {150 * 62500, pcm_pattern(100, 4)},
                       {200 * 62500, pcm_pattern(100, 5)}}, {}, 1},
      {"overlapping part", {{0, pcm_pattern(16400, 1)}, {8150 * 62500, pcm_pattern(16400, 2)}}, {}, 2},
      {"part ending on a window", {{0, pcm_pattern(16000, 1)}, {half, pcm_pattern(16000, 2)}}, {}, 2},
      {"empty part", {{0, ""}, {62500, pcm_pattern(200, 1)}}, {StoredGap{0, kSecond}}, 0},
      {"odd part after a good one", {{0, pcm_pattern(32000, 1)}, {kSecond, pcm_pattern(201, 1)}},
       {StoredGap{kSecond, kSecond}}, 2},
      {"part ending before the position", {{0, pcm_pattern(400, 1)}, {62500, pcm_pattern(100, 2)}},
       {StoredGap{0, kSecond}}, 0},
  };
  // The reader is taken by value, so each pass moves its own position from the start.
  const auto read = [&](AudioReader reader, bool by_piece) {
    ReadOutcome outcome;
    while (!reader.at_end() && outcome.pieces.size() < 100) {
      if (by_piece) {
        auto piece = read_next_piece(reader, *store_);
        if (!piece) {
          outcome.failure = piece.error().variant;
          break;
        }
        if (!piece->owned) ++outcome.lent;
        outcome.pieces.emplace_back(reinterpret_cast<const char*>(piece->bytes.data()), piece->bytes.size());
      } else {
        auto chunk = read_next_chunk(reader, *store_);
        if (!chunk) {
          outcome.failure = chunk.error().variant;
          break;
        }
        outcome.pieces.push_back(as_string(*chunk));
      }
      outcome.positions.push_back(reader.position());
    }
    return outcome;
  };
  for (const Case& c : cases) {
    const std::string id = add_recording(c.parts, ManifestState::Ready, c.gaps);
    const ReadOutcome chunks = read(reader_of(id), false);
    const ReadOutcome pieces = read(reader_of(id), true);
    EXPECT_EQ(pieces.pieces, chunks.pieces) << c.name;
    EXPECT_EQ(pieces.positions, chunks.positions) << c.name;
    // Both ways must fail after the same pieces: the odd part at one second is met once two good
    // windows have been handed out.
    EXPECT_EQ(pieces.failure, chunks.failure) << c.name;
    EXPECT_EQ(pieces.lent, c.lent) << c.name;
  }

  // A track's chunks come as they are.
  const std::string id = add_recording({{0, pcm_pattern(2000, 1)}});
  const std::vector<std::string> chunks = {pcm_pattern(100, 1), pcm_pattern(300, 2)};
  const auto track = add_track(id, chunks);
  auto opened = open_recording_audio(*store_, id, track.id);
  ASSERT_TRUE(opened) << opened.error().detail;
  // A track comes back at its stored chunk sizes, 100 and 300 bytes, and is not regrouped into
  // half-second windows.
  for (const std::string& chunk : chunks) {
    auto piece = read_next_piece(*opened, *store_);
    ASSERT_TRUE(piece) << piece.error().detail;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece->bytes.data()), piece->bytes.size()), chunk);
  }
  // A read after the last chunk is an error and not an empty piece, so a caller has to ask at_end
  // first.
  auto past = read_next_piece(*opened, *store_);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().variant, EngineError::InvalidAudio);
}

TEST_F(AudioReaderTest, ReadingPastTheLastTrackChunkFails) {
  const std::string id = add_recording({{0, pcm_pattern(2000, 1)}});
  const std::vector<std::string> chunks = {pcm_pattern(100, 1), pcm_pattern(100, 2), pcm_pattern(100, 3)};
  const auto track = add_track(id, chunks);
  auto opened = open_recording_audio(*store_, id, track.id);
  ASSERT_TRUE(opened) << opened.error().detail;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(read_next_chunk(*opened, *store_));
  // The end is reached with the last chunk itself, without a further read; the position counts
  // bytes, three times 100.
  EXPECT_TRUE(opened->at_end());
  EXPECT_EQ(opened->position(), 300u);
  auto past = read_next_chunk(*opened, *store_);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().variant, EngineError::InvalidAudio);
}

TEST_F(AudioReaderTest, OpeningRefusesWhatCannotBeRead) {
  const std::string ready = add_recording({{0, pcm_pattern(3200, 1)}});
  const std::string other = add_recording({{0, pcm_pattern(3200, 2)}});
  const std::string paused = add_recording({{0, pcm_pattern(3200, 3)}}, ManifestState::Paused);
  const std::string finalizing = add_recording({{0, pcm_pattern(3200, 3)}}, ManifestState::Finalizing);
  // The gap ends 1 ns before a whole sample of 62500 ns, so the length rounds down to nothing.
  const std::string no_sample = add_recording({}, ManifestState::Ready, {StoredGap{0, 62499}});
  const auto unready = add_track(ready, {pcm_pattern(3200, 4)}, std::nullopt, false);
  const auto foreign = add_track(other, {pcm_pattern(3200, 5)});
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> track;
    EngineError::Variant expected;
  };
  // The two track cases get different answers: an unfinished track of this recording is a
  // conflict, while a track stored under another recording is not found.
  const std::vector<Case> cases = {
      {"malformed id", "not-an-id", std::nullopt, EngineError::InvalidIdentifier},
      {"missing note", *core::new_id(), std::nullopt, EngineError::NotFound},
      {"paused capture", paused, std::nullopt, EngineError::Conflict},
      {"finalizing capture", finalizing, std::nullopt, EngineError::Conflict},
      {"no whole sample", no_sample, std::nullopt, EngineError::InvalidAudio},
      {"track not ready", ready, unready.id, EngineError::Conflict},
      {"track of another recording", ready, foreign.id, EngineError::NotFound},
  };
  for (const Case& c : cases) {
    auto opened = open_recording_audio(*store_, c.id, c.track);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().variant, c.expected) << c.name;
  }
  // Both recordings open when asked for properly, so the refusals above come from the track's
  // state or owner and not from the stored audio.
  EXPECT_TRUE(open_recording_audio(*store_, ready, std::nullopt));
  EXPECT_TRUE(open_recording_audio(*store_, other, foreign.id));
}

TEST_F(AudioReaderTest, FreeSpaceFloor) {
  EXPECT_TRUE(store::require_free_space(*store_));
  free_space_ = store_->config.minimum_free_storage_bytes - 1;
  auto low = store::require_free_space(*store_);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().variant, EngineError::StoragePressure);
  // An unset value makes the free space unreadable, which is an I/O error and not storage
  // pressure.
  free_space_.reset();
  auto unreadable = store::require_free_space(*store_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().variant, EngineError::Io);
}

}  // namespace
}  // namespace zelvan::audio_reader
