/*
 * Checks the recording reader and the output writer against real files in scratch directories.
 * Input files come from wav_bytes, with header fields overwritten for most rejection cases, and
 * results are compared sample by sample or byte by byte. Failures are compared by their text,
 * where an empty text means that the step threw nothing. Writers live in inner blocks where a test
 * needs their destructor to have run before it looks at the file.
 */
#include "separation/audio_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "jobs/result_text.h"
#include "testing/fixtures.h"
#include "testing/failure_of.h"

namespace rudozazirer::separation {
namespace {

using rudozazirer::testing::ScratchDir;
using rudozazirer::testing::file_bytes;
using rudozazirer::testing::wav_bytes;

std::string failure_of(auto&& step) { return rudozazirer::testing::failure_of<Failure>(step); }

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
  return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16));
}
// Overwrites bytes without changing the length, so a patched header field leaves everything behind
// it in place.
std::string patched(std::string bytes, std::size_t offset, const std::string& with) {
  bytes.replace(offset, with.size(), with);
  return bytes;
}

// The step of 37 shares no factor with 65536, so no value repeats within 65536 samples and a
// window read from the wrong place shows. The values start -32768, -32731, -32694.
std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(static_cast<int>(i * 37 % 65536) - 32768);
  return s;
}

TEST(SeparationWavReader, AcceptsOnlyTheCanonicalHeaderAndExactSize) {
  const ScratchDir dir;
  const std::string good = wav_bytes(ramp(100));
  std::string list_chunk = good;
  // Offset 36 is where the data chunk begins in the accepted layout.
  list_chunk.insert(36, "LIST" + le32(4) + "INFO");
  std::string extensible = patched(good, 20, le16(0xFFFE));
  // The good file has 200 data bytes, 244 bytes in all and a RIFF size of 236. In the last entry
  // 4294967260 + 36 wraps to 0 in 32 bits, which the reader's 64-bit comparison must not take for
  // a match.
  const std::pair<const char*, std::string> rejected[] = {
      {"LIST chunk before data", list_chunk},
      {"extensible format", extensible},
      {"stereo", patched(good, 22, le16(2))},
      {"44.1 kHz", patched(good, 24, le32(44100))},
      {"8-bit", patched(good, 34, le16(8))},
      {"byte rate", patched(good, 28, le32(16000))},
      {"odd data size", patched(patched(good, 40, le32(199)), 4, le32(235)) + "x"},
      {"data size 0", wav_bytes({})},
      {"RIFF size off by one", patched(good, 4, le32(237))},
      {"trailing bytes", good + "xx"},
      {"truncated data", good.substr(0, good.size() - 2)},
      {"short header", good.substr(0, 43)},
      {"data size beyond 32-bit RIFF", patched(patched(good, 40, le32(4294967260u)), 4, le32(4294967260u + 36u))},
  };
  for (const auto& [what, bytes] : rejected) {
    const std::string path = dir.write("in.wav", bytes);
    EXPECT_EQ(failure_of([&] { SeparationWavReader reader(path.c_str()); }), "audio_invalid") << what;
  }
  EXPECT_EQ(failure_of([&] { SeparationWavReader reader((dir.path() / "missing.wav").c_str()); }), "audio_invalid");
  EXPECT_EQ(failure_of([&] { SeparationWavReader reader(nullptr); }), "audio_invalid");
  const SeparationWavReader reader(dir.write("in.wav", good).c_str());
  EXPECT_EQ(reader.total(), 100u);
}

TEST(SeparationWavReader, WindowsAtAnyOffsetAreZeroBeyondTheRecording) {
  const ScratchDir dir;
  const std::vector<std::int16_t> samples = ramp(40000);  // more than two read chunks
  const SeparationWavReader reader(dir.write("in.wav", wav_bytes(samples)).c_str());
  const std::atomic<bool> running{false};
  const auto expected = [&](std::int64_t offset, std::size_t i) {
    const std::int64_t at = offset + static_cast<std::int64_t>(i);
    return at < 0 || at >= 40000 ? 0.0f : static_cast<float>(samples[static_cast<std::size_t>(at)]) / 32768.0f;
  };
  std::vector<float> window;
  // In turn the window reaches over the start, lies wholly before it, lies inside (twice), crosses
  // the end, holds just the last sample, and lies wholly behind (twice). The vector is reused
  // throughout, so old contents left in a silent part would show.
  for (std::int64_t offset : {-16000, -40000, 0, 1, 20000, 39999, 40000, 100000}) {
    reader.read_window(offset, window, 32000, running);
    ASSERT_EQ(window.size(), 32000u);
    for (std::size_t i = 0; i < window.size(); ++i) {
      ASSERT_EQ(window[i], expected(offset, i)) << "offset " << offset << " at " << i;
    }
  }
  const std::atomic<bool> cancelled{true};
  EXPECT_EQ(failure_of([&] { reader.read_window(0, window, 32000, cancelled); }), "cancelled");
  // Nothing of the recording to read: no cancel check is needed.
  EXPECT_EQ(failure_of([&] { reader.read_window(50000, window, 32000, cancelled); }), "");
}

TEST(SeparationWavWriter, LevelsMapExactlyAndBeyondFails) {
  // 1.0 and 0.99999 both exceed 32767 when scaled (32768 and about 32767.67) and end at 32767. The
  // halves 1.5 and 2.5 give 2 and 3, so rounding goes away from zero rather than to even.
  const struct {
    float x;
    std::int16_t pcm;
  } levels[] = {{1.0f, 32767},          {0.99999f, 32767},        {-1.0f, -32768}, {0.0f, 0},
                {-0.0f, 0},             {0.5f, 16384},            {-0.5f, -16384}, {1.5f / 32768.0f, 2},
                {-1.5f / 32768.0f, -2}, {2.5f / 32768.0f, 3},     {0.4f / 32768.0f, 0}};
  for (const auto& level : levels) EXPECT_EQ(to_pcm(level.x), level.pcm) << level.x;

  const ScratchDir dir;
  const std::atomic<bool> running{false};
  // 1.0000001f is the nearest float above 1, so the limit is tested without any tolerance.
  const struct {
    float x;
    const char* failure;
  } refused[] = {{1.0000001f, "output_level_exceeded"},
                 {-1.0000001f, "output_level_exceeded"},
                 {std::numeric_limits<float>::quiet_NaN(), "output_invalid"},
                 {std::numeric_limits<float>::infinity(), "output_invalid"}};
  for (const auto& r : refused) {
    const std::string path = (dir.path() / "out.wav").string();
    {
      SeparationWavWriter writer(path.c_str(), 4);
      EXPECT_EQ(failure_of([&] { writer.write({0.25f, r.x}, 2, running); }), r.failure) << r.x;
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "a failed output is never left behind";
  }
}

TEST(SeparationWavWriter, WritesTheAnnouncedSamplesAndKeepsOnlyWhenTold) {
  const ScratchDir dir;
  const std::atomic<bool> running{false};
  const std::string path = (dir.path() / "out.wav").string();
  {
    SeparationWavWriter writer(path.c_str(), 3);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(failure_of([&] { writer.write({0.5f}, 2, running); }), "audio_invalid") << "n beyond the block";
    EXPECT_EQ(failure_of([&] { writer.write({0.5f, 0.5f, 0.5f, 0.5f}, 4, running); }), "audio_invalid");
    // The 9.0 lies beyond n and must not be looked at; otherwise the level check would fail this
    // write.
    writer.write({0.5f, -1.0f, 9.0f}, 2, running);
    writer.write({}, 0, running);
    EXPECT_FALSE(writer.complete_on_disk());
    const std::atomic<bool> cancelled{true};
    // The cancel check comes before any byte of the block is written, so the same sample can be
    // written again below.
    EXPECT_EQ(failure_of([&] { writer.write({1.0f}, 1, cancelled); }), "cancelled");
    writer.write({1.0f}, 1, running);
    EXPECT_TRUE(writer.complete_on_disk());
    writer.keep();
  }
  // The whole-file comparison covers the header as well as the samples.
  EXPECT_EQ(file_bytes(path), wav_bytes({16384, -32768, 32767}));
  {
    // Even a fully written output goes when keep() was not called.
    SeparationWavWriter writer((dir.path() / "dropped.wav").c_str(), 1);
    writer.write({0.0f}, 1, running);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "dropped.wav")) << "not kept: deleted";
}

TEST(SeparationWavWriter, NeverTouchesAFileItDidNotCreate) {
  const ScratchDir dir;
  const std::string path = dir.write("taken.wav", "the user's recording");
  // Exclusive creation fails before the writer owns anything, so the existing file is neither
  // overwritten nor deleted.
  EXPECT_EQ(failure_of([&] { SeparationWavWriter writer(path.c_str(), 10); }), "output_unavailable");
  EXPECT_EQ(file_bytes(path), "the user's recording");
  EXPECT_EQ(failure_of([&] { SeparationWavWriter writer((dir.path() / "no" / "dir.wav").c_str(), 10); }),
            "output_unavailable");
  EXPECT_EQ(failure_of([&] { SeparationWavWriter writer(nullptr, 10); }), "output_unavailable");
}

}  // namespace
}  // namespace rudozazirer::separation
