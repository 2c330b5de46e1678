/*
 * Checks rendering and importing with files written to the fixture's folder. Inputs are put
 * together from RIFF chunks, imported, and judged by the stored segments or by rendering the note
 * again; rendered files are compared byte for byte with a header and the samples expected. The
 * failure tests steer the reported free space, the capture priority flag or a small full disk, and
 * then look at what is left in the scratch folder and the database. Tests that raise the priority
 * flag clear it again themselves.
 */
#include "audio_tracks/render_import.h"

#include <gtest/gtest.h>

#include <fstream>

#include "audio_processing/wav_header.h"
#include "audio_tracks/audio_reader.h"
#include "audio_tracks/testing/recording_fixture.h"
#include "audio_tracks/testing/wav_files.h"
#include "platform/testing/small_disk.h"
#include "recordings/notes.h"

namespace zelvan::wav {
namespace {

using note_record::ManifestState;
using test_support::as_string;
using test_support::pcm_pattern;
using test_support::read_file;
using test_support::StoredGap;

using test_support::chunk;
using test_support::extensible_fmt;
using test_support::fmt;
using test_support::riff;

// The header expected in front of 16000 Hz mono audio; data_length counts the sample bytes alone.
std::string header_text(std::uint32_t data_length) {
  const auto header = wav_header(data_length, 16000, 1);
  return {reinterpret_cast<const char*>(header.data()), header.size()};
}

class RenderImportTest : public test_support::RecordingFixture {
 protected:
  std::string write_input(const std::string& bytes, const std::string& name = "input.wav") {
    const auto path = folder_ / name;
    // The temporary stream is destroyed at the end of this statement, so the bytes are written out
    // before the path is used. A second call with the same name replaces the file.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::int64_t note_rows() { return count_rows(sql::Sql("SELECT count(*) FROM notes")); }
};

TEST_F(RenderImportTest, OneSecondRecordingRendersHeaderAndSamples) {
  const std::string pcm = pcm_pattern(32000, 1);
  const std::string id = add_recording({{0, pcm}});
  auto path = render_wav(*store_, id);
  ASSERT_TRUE(path) << path.error().detail;
  EXPECT_EQ(path->parent_path(), folder_ / "scratch");
  EXPECT_EQ(path->extension(), ".wav");
  EXPECT_TRUE(core::domain::parse_uuid(path->stem().string()));
  EXPECT_EQ(read_file(*path), header_text(32000) + pcm);
  // Rendering again gives a file under another name instead of reusing the first.
  auto answer = render_wav_command(*store_, id);
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("path")->as_string(), path->string());
}

TEST_F(RenderImportTest, UncoveredTimeRendersAsSilence) {
  const std::string a = pcm_pattern(32000, 1);
  const std::string b = pcm_pattern(32000, 2);
  const std::string id = add_recording({{0, a}, {2 * kSecond, b}}, ManifestState::Ready,
                                       {StoredGap{3 * kSecond, kSecond / 2}});
  auto path = render_wav(*store_, id);
  ASSERT_TRUE(path) << path.error().detail;
  // The recording ends with the gap, so 3.5 s * 32000 = 112000 bytes. The second between the parts
  // is covered by neither a segment nor a gap and still renders as 32000 zeros; the closing gap
  // adds 16000.
  EXPECT_EQ(read_file(*path), header_text(112000) + a + std::string(32000, '\0') + b + std::string(16000, '\0'));
}

TEST_F(RenderImportTest, RenderRefusalsLeaveNoFile) {
  struct Case {
    const char* name;
    std::string id;
    EngineError::Variant expected;
  };
  // The refusals come at different points. The two segments at 0 have a valid length and fail at
  // the second one, when the header and 3200 bytes are already written, so this case shows that a
  // begun file is deleted.
  const std::vector<Case> cases = {
      {"paused", add_recording({{0, pcm_pattern(3200, 1)}}, ManifestState::Paused), EngineError::Conflict},
      {"recording", add_recording({{0, pcm_pattern(3200, 1)}}, ManifestState::Recording), EngineError::Conflict},
      {"no segment or gap", add_recording({}), EngineError::InvalidAudio},
      {"two segments at 0", add_recording({{0, pcm_pattern(3200, 1)}, {0, pcm_pattern(3200, 2)}}),
       EngineError::InvalidAudio},
      {"missing note", *core::new_id(), EngineError::NotFound},
  };
  for (const Case& c : cases) {
    auto path = render_wav(*store_, c.id);
    ASSERT_FALSE(path) << c.name;
    EXPECT_EQ(path.error().variant, c.expected) << c.name;
  }
  EXPECT_TRUE(scratch_files().empty());
}

TEST_F(RenderImportTest, RenderChecksTheFreeSpaceFloorFirst) {
  const std::string id = add_recording({{0, pcm_pattern(3200, 1)}});
  // Unset makes the free space unreadable, which is told apart from too little space below.
  free_space_.reset();
  auto unreadable = render_wav(*store_, id);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().variant, EngineError::Io);
  free_space_ = store_->config.minimum_free_storage_bytes - 1;
  auto pressed = render_wav(*store_, id);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().variant, EngineError::StoragePressure);
  EXPECT_TRUE(scratch_files().empty());
  // Exactly the minimum is enough, while one byte less was refused.
  free_space_ = store_->config.minimum_free_storage_bytes;
  EXPECT_TRUE(render_wav(*store_, id));
}

TEST_F(RenderImportTest, CaptureTakingPriorityStopsRenderingAndRemovesTheFile) {
  const std::string id = add_recording({{0, pcm_pattern(32000, 1)}, {3 * kSecond, pcm_pattern(32000, 2)}});
  // The gate is asked at the start, before each segment and before each piece of silence. So 1
  // stops before a file exists, 2 at the first segment, 3 at the second, and 5 inside the two
  // seconds of silence between them: 64000 bytes in pieces of at most 8192 take eight checks,
  // numbers 4 to 11.
  for (std::uint64_t check : {1, 2, 3, 5}) {
    capture_priority::testing::flip_at_check(check, true);
    auto path = render_wav(*store_, id);
    ASSERT_FALSE(path) << check;
    EXPECT_EQ(path.error().variant, EngineError::CapturePriority) << check;
    // Cleared so that the next round starts without a capture in the way.
    capture_priority::set(false);
  }
  EXPECT_TRUE(scratch_files().empty());
}

TEST_F(RenderImportTest, MatchingFileIsAppendedInOneSecondParts) {
  // 80000 bytes are 2.5 s, which gives two full parts and one of half a second.
  const std::string pcm = pcm_pattern(80000, 3);
  const std::string path = write_input(riff(fmt(1, 16000) + chunk("data", pcm)));
  auto note = import_wav(*store_, path, "Imported", 1700000000000);
  ASSERT_TRUE(note) << note.error().detail;
  EXPECT_EQ(note->title, "Imported");
  EXPECT_EQ(note->created_at_unix_ms, 1700000000000);
  EXPECT_EQ(note->capture.state, ManifestState::Ready);
  const auto& segments = note->capture.committed_segments;
  ASSERT_EQ(segments.size(), 3u);
  const std::string id = core::domain::format_uuid(note->capture.recording_id);
  const std::uint64_t sizes[] = {32000, 32000, 16000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segments[i].sequence_number, i);
    // The start follows from the bytes before the part, 32000 for each second.
    EXPECT_EQ(segments[i].monotonic_start_ns, i * kSecond);
    auto part = recordings::load_audio_chunk(*store_, id, i);
    ASSERT_TRUE(part);
    EXPECT_EQ(as_string(*part), pcm.substr(i * 32000, sizes[i]));
  }
  // Rendering it back gives the same samples.
  auto rendered = render_wav(*store_, id);
  ASSERT_TRUE(rendered) << rendered.error().detail;
  EXPECT_EQ(read_file(*rendered), header_text(80000) + pcm);
}

TEST_F(RenderImportTest, OtherRatesAndLayoutsAreConvertedToSixteenKilohertzMono) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::string layout;  // "fmt-data", "data-fmt" or "fmt-list-data"
  };
  // The layouts vary the chunk order, so the format may come after the samples it describes. 16000
  // Hz stereo already has the right rate and is converted for its channels alone.
  const std::vector<Case> cases = {
      {8000, 1, "fmt-data"},  {8000, 2, "data-fmt"},      {22050, 1, "fmt-list-data"}, {22050, 2, "fmt-data"},
      {44100, 2, "data-fmt"}, {44100, 1, "fmt-data"},     {48000, 1, "fmt-data"},      {48000, 2, "fmt-list-data"},
      {16000, 2, "fmt-data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels) + " " + c.layout);
    const std::uint64_t frames = c.rate * 3 / 2;  // 1.5 s
    const std::string data = chunk("data", pcm_pattern(frames * c.channels * 2, 4));
    std::string body;
    if (c.layout == "data-fmt") body = data + fmt(c.channels, c.rate);
    if (c.layout == "fmt-data") body = fmt(c.channels, c.rate) + data;
    // The LIST body is 5 bytes long. RIFF follows a chunk of odd length with a pad byte, which has
    // to be skipped to find the data chunk.
    if (c.layout == "fmt-list-data") body = fmt(c.channels, c.rate) + chunk("LIST", "INFOx") + data;
    auto note = import_wav(*store_, write_input(riff(body)), "Converted", 5);
    ASSERT_TRUE(note) << note.error().detail;
    EXPECT_EQ(note->capture.state, ManifestState::Ready);
    // 1.5 s come to 24000 samples, or 48000 bytes, at each of these rates: for 22050 Hz, 33075
    // frames * 16000 / 22050 = 24000.
    EXPECT_EQ(audio_reader::recording_bytes(*note), frames * 16000 / c.rate * 2);
    // The converted copy must be gone after each import.
    EXPECT_TRUE(scratch_files().empty());
  }
}

TEST_F(RenderImportTest, ExtensibleHeaderStoresWhatThePlainHeaderStores) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
  };
  // 16000 Hz mono is copied as it is, while the other three go through the conversion, so both
  // ways are covered.
  for (const Case c : {Case{16000, 1}, Case{16000, 2}, Case{44100, 1}, Case{48000, 2}}) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.channels));
    const std::string data = chunk("data", pcm_pattern(std::size_t{c.rate} * 3 / 2 * c.channels * 2, 5));
    auto plain = import_wav(*store_, write_input(riff(fmt(c.channels, c.rate) + data), "plain.wav"), "Plain", 1);
    auto extensible =
        import_wav(*store_, write_input(riff(extensible_fmt(c.channels, c.rate) + data), "ext.wav"), "Extensible", 2);
    ASSERT_TRUE(plain) << plain.error().detail;
    ASSERT_TRUE(extensible) << extensible.error().detail;
    EXPECT_EQ(extensible->capture.state, ManifestState::Ready);
    EXPECT_EQ(audio_reader::recording_bytes(*extensible), audio_reader::recording_bytes(*plain));
    auto plain_wav = render_wav(*store_, core::domain::format_uuid(plain->capture.recording_id));
    ASSERT_TRUE(plain_wav) << plain_wav.error().detail;
    const std::string plain_bytes = read_file(*plain_wav);
    auto extensible_wav = render_wav(*store_, core::domain::format_uuid(extensible->capture.recording_id));
    ASSERT_TRUE(extensible_wav) << extensible_wav.error().detail;
    // Equal lengths could still hide different samples, so the rendered audio itself is compared.
    EXPECT_EQ(read_file(*extensible_wav), plain_bytes);
  }
}

TEST_F(RenderImportTest, RefusedFilesStoreNothing) {
  const std::string pcm = pcm_pattern(3200, 1);
  struct Case {
    const char* name;
    std::string file;
    EngineError::Variant expected;
  };
  // The other values of a case are kept valid where possible, so that one property decides: 3198
  // bytes are 533 whole frames of three channels, and 7999 Hz is one below a rate that the
  // conversion test accepts.
  const std::vector<Case> cases = {
      {"floating point", riff(fmt(1, 16000, 32, 3) + chunk("data", pcm)), EngineError::InvalidAudio},
      {"extensible floating point", riff(extensible_fmt(1, 16000, 32, 3) + chunk("data", pcm)),
       EngineError::InvalidAudio},
      {"24-bit", riff(fmt(1, 16000, 24) + chunk("data", pcm_pattern(3201, 1) + "xx")), EngineError::InvalidAudio},
      {"three channels", riff(fmt(3, 16000) + chunk("data", pcm_pattern(3198, 1))), EngineError::InvalidAudio},
      {"7999 Hz", riff(fmt(1, 7999) + chunk("data", pcm)), EngineError::InvalidAudio},
      {"192001 Hz", riff(fmt(1, 192001) + chunk("data", pcm)), EngineError::InvalidAudio},
      {"odd data size", riff(fmt(1, 16000) + chunk("data", pcm + "x")), EngineError::InvalidAudio},
      {"RIFF size beyond the file", riff(fmt(1, 16000) + chunk("data", pcm), 2), EngineError::InvalidAudio},
      {"no samples", riff(fmt(1, 16000) + chunk("data", "")), EngineError::InvalidAudio},
      {"no data chunk", riff(fmt(1, 16000)), EngineError::InvalidAudio},
      {"not a WAV file", "hello", EngineError::InvalidAudio},
  };
  for (const Case& c : cases) {
    auto note = import_wav(*store_, write_input(c.file), "Bad", 1);
    ASSERT_FALSE(note) << c.name;
    EXPECT_EQ(note.error().variant, c.expected) << c.name;
  }
  // A path that cannot be opened is an I/O error, unlike the bad contents above.
  auto missing = import_wav(*store_, (folder_ / "missing.wav").string(), "Missing", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().variant, EngineError::Io);
  // Counted after the whole list, so a note or part left behind by any case would show.
  EXPECT_EQ(note_rows(), 0);
  EXPECT_EQ(count_rows(sql::Sql("SELECT count(*) FROM audio")), 0);
  EXPECT_TRUE(scratch_files().empty());
}

TEST_F(RenderImportTest, ConversionChecksTheFreeSpaceFloorBeforeWriting) {
  // One second of 44100 Hz stereo, which does not match the notebook's format and so takes the
  // conversion path.
  const std::string path = write_input(riff(fmt(2, 44100) + chunk("data", pcm_pattern(44100 * 4, 5))));
  bool scratch_written_before_query = false;
  // Answers the free-space query and looks into the scratch folder at that moment: a file already
  // there would mean that writing began before the check.
  core::platform::testing::ScopedFreeSpace probe([&](const std::filesystem::path&) -> std::optional<std::uint64_t> {
    if (!scratch_files().empty()) scratch_written_before_query = true;
    return free_space_;
  });
  free_space_ = store_->config.minimum_free_storage_bytes - 1;
  auto pressed = import_wav(*store_, path, "Low", 1);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().variant, EngineError::StoragePressure);
  free_space_.reset();
  auto unreadable = import_wav(*store_, path, "Unknown", 1);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().variant, EngineError::Io);
  EXPECT_FALSE(scratch_written_before_query);
  EXPECT_TRUE(scratch_files().empty());
  // Conversion comes before the note is created, so a refusal at this point leaves no failed note
  // either.
  EXPECT_EQ(note_rows(), 0);
}

TEST_F(RenderImportTest, CaptureTakingPriorityMidImportFailsTheNoteKeepingItsParts) {
  // Four seconds of audio, so an undisturbed import would append four parts.
  const std::string pcm = pcm_pattern(32000 * 4, 6);
  const std::string path = write_input(riff(fmt(1, 16000) + chunk("data", pcm)));
  // The start of the import, then one check per part: the third part is refused.
  capture_priority::testing::flip_at_check(4, true);
  auto note = import_wav(*store_, path, "Interrupted", 1);
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().variant, EngineError::CapturePriority);
  capture_priority::set(false);
  ASSERT_EQ(note_rows(), 1);
  // The failed import returns no note, so the id is taken from the table, which holds a single
  // row.
  auto row = sql::query_row<std::string>(store_->db, sql::Sql("SELECT id FROM notes"), {});
  ASSERT_TRUE(row);
  auto stored = recordings::get_note(*store_, std::get<0>(*row));
  ASSERT_TRUE(stored) << stored.error().detail;
  EXPECT_EQ(stored->capture.state, ManifestState::Failed);
  EXPECT_EQ(stored->last_error_code, std::optional<std::string>("cancelled"));
  // The two parts appended before the refusal stay stored.
  EXPECT_EQ(count_rows(sql::Sql("SELECT count(*) FROM audio")), 2);
}

// Another program fills the disk while an import appends its parts: the
// disk refuses the fourth part and then the failure of the import. The
// partial import never becomes a finished recording: once the disk has room
// its finish fails it, with the three parts it holds, and the next import
// works.
TEST_F(RenderImportTest, AnImportThatAFullDiskCutOffNeverBecomesReady) {
  // 8 << 20 bytes are 8 MiB, well above the 640000 bytes of samples, so the import fails because
  // the disk is filled and not because of its size. Where no such disk can be made, the test is
  // skipped.
  core::platform::testing::SmallDisk disk(folder_ / "disk", 8 << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  // The fixture's store is dropped before the one on the small disk takes its place.
  store_.reset();
  store_ = test_support::open_notebook(disk.path() / "notebook");
  ASSERT_NE(store_, nullptr);
  const std::string pcm = pcm_pattern(32000 * 20, 7);
  const std::string path = write_input(riff(fmt(1, 16000) + chunk("data", pcm)));
  // One query for the new recording, then one per part: the disk fills
  // before the fourth part is written.
  int queries = 0;
  core::platform::testing::ScopedFreeSpace probe([&](const std::filesystem::path&) -> std::optional<std::uint64_t> {
    if (++queries == 5) EXPECT_TRUE(disk.fill());
    // The answer stays plentiful while the disk is full, so the floor check passes and the failure
    // comes from the write itself.
    return kPlentyOfSpace;
  });

  auto cut = import_wav(*store_, path, "Cut off", 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(error_code(cut.error()), "storage_failure");
  auto row = sql::query_row<std::string>(store_->db, sql::Sql("SELECT id FROM notes"), {});
  ASSERT_TRUE(row);
  const std::string id = std::get<0>(*row);
  ASSERT_TRUE(disk.make_room());

  // The call succeeds and hands back a failed note, so a caller has to look at the state and not
  // just at the result.
  auto finished = recordings::finish_recording(*store_, id);
  ASSERT_TRUE(finished) << finished.error().detail;
  EXPECT_EQ(finished->capture.state, ManifestState::Failed);
  EXPECT_EQ(finished->last_error_code, std::optional<std::string>("storage_failure"));
  ASSERT_EQ(finished->capture.committed_segments.size(), 3u);
  // Sequence 2 is the last part written before the disk filled; it must hold bytes 64000 to 96000
  // of the input.
  auto third = recordings::load_audio_chunk(*store_, id, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(as_string(*third), pcm.substr(2 * 32000, 32000));

  // The same file now goes in whole, as 20 parts of one second.
  auto next = import_wav(*store_, path, "Whole", 2);
  ASSERT_TRUE(next) << next.error().detail;
  EXPECT_EQ(next->capture.state, ManifestState::Ready);
  EXPECT_EQ(next->capture.committed_segments.size(), 20u);
  // The new import leaves the failed recording as it was.
  EXPECT_EQ(recordings::get_note(*store_, id)->capture.state, ManifestState::Failed);
}

}  // namespace
}  // namespace zelvan::wav
