#include "wav_input/wav_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "jobs/result_text.h"
#include "testing/fixtures.h"
#include "testing/limited_memory.h"


namespace rudozazirer::wav {
namespace {

using rudozazirer::testing::ScratchDir;
using rudozazirer::testing::wav_bytes;

std::string failure_of(auto&& read) {
  try {
    read();
    return "";
  } catch (const Failure& failure) {
    return std::string(failure.code());
  }
}

std::vector<std::int16_t> ramp(std::size_t n) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(static_cast<int>(i * 37 % 65536) - 32768);
  return s;
}

std::string patched(std::string bytes, std::size_t offset, std::string_view with) {
  bytes.replace(offset, with.size(), with);
  return bytes;
}

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }

TEST(WavInput, TheTwoReadersApplyTheirOwnHeaderRules) {
  const std::string good = wav_bytes(ramp(100));
  std::string with_list_chunk = good;
  with_list_chunk.insert(36, "LIST" + le32(4) + "INFO");
  struct Case {
    const char* what;
    std::string bytes;
    bool speech_engine;
    bool clustering;
  } cases[] = {
      {"canonical", good, true, true},
      {"byte rate 0", patched(good, 28, le32(0)), false, true},
      {"block align 4", patched(good, 32, le16(4)), false, true},
      {"format 0x0101", patched(good, 20, le16(0x0101)), false, true},
      {"channels 0x0101", patched(good, 22, le16(0x0101)), false, true},
      {"bits 0x0110", patched(good, 34, le16(0x0110)), false, true},
      {"format 3", patched(good, 20, le16(3)), false, false},
      {"stereo", patched(good, 22, le16(2)), false, false},
      {"44.1 kHz", patched(good, 24, le32(44100)), false, false},
      {"8-bit", patched(good, 34, le16(8)), false, false},
      {"fmt size 18", patched(good, 16, le32(18)), false, false},
      {"RIFX", patched(good, 0, "RIFX"), false, false},
      {"WAVE missing", patched(good, 8, "AVI "), false, false},
      {"LIST chunk before data", with_list_chunk, false, false},
      {"data size 0", patched(good, 40, le32(0)), false, false},
      {"odd data size", patched(good, 40, le32(199)), false, false},
      {"header cut short", good.substr(0, 43), false, false},
      {"empty file", "", false, false},
  };
  ScratchDir dir;
  const std::atomic<bool> not_cancelled{false};
  for (const Case& c : cases) {
    const std::string path = dir.write("case.wav", c.bytes);
    EXPECT_EQ(failure_of([&] { BlockReader reader(path.c_str()); }), c.speech_engine ? "" : "audio_invalid") << c.what;
    EXPECT_EQ(failure_of([&] { read_all_samples(path.c_str(), not_cancelled); }), c.clustering ? "" : "audio_invalid")
        << c.what;
  }
  EXPECT_EQ(failure_of([&] { BlockReader reader((dir.path() / "missing.wav").c_str()); }), "audio_invalid");
  EXPECT_EQ(failure_of([&] { read_all_samples(dir.path().c_str(), not_cancelled); }), "audio_invalid");
  EXPECT_EQ(failure_of([&] { read_all_samples(nullptr, not_cancelled); }), "audio_invalid");
}

TEST(WavInput, SamplesAreScaledBy2ToTheMinus15AndTrailingBytesIgnored) {
  ScratchDir dir;
  const std::vector<std::int16_t> samples = {-32768, -16384, -1, 0, 1, 16384, 32767};
  // A UTF-8 name is opened as it is.
  const std::string path = dir.write("r\xC3\xA9union \xE2\x9C\x93.wav", wav_bytes(samples) + "LIST trailing bytes");
  const std::atomic<bool> not_cancelled{false};
  const std::vector<float> all = read_all_samples(path.c_str(), not_cancelled);
  ASSERT_EQ(all.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(all[i], samples[i] / 32768.0f);
  EXPECT_EQ(all.front(), -1.0f);

  BlockReader reader(path.c_str());
  EXPECT_DOUBLE_EQ(reader.duration_seconds(), 14 / 32000.0);
  std::vector<float> block;
  ASSERT_TRUE(reader.next_block(block));
  EXPECT_EQ(block, all);
  EXPECT_FALSE(reader.next_block(block));
}

TEST(WavInput, TheSpeechEngineReaderStreams8192ByteBlocks) {
  ScratchDir dir;
  const std::vector<std::int16_t> samples = ramp(4096 * 2 + 10);
  const std::string path = dir.write("long.wav", wav_bytes(samples));
  BlockReader reader(path.c_str());
  std::vector<float> block, joined;
  std::vector<std::size_t> sizes;
  while (reader.next_block(block)) {
    sizes.push_back(block.size());
    joined.insert(joined.end(), block.begin(), block.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 10}));
  const std::atomic<bool> not_cancelled{false};
  EXPECT_EQ(joined, read_all_samples(path.c_str(), not_cancelled));
}

TEST(WavInput, ATruncatedFileFailsWhereEachReaderFindsIt) {
  ScratchDir dir;
  const std::vector<std::int16_t> samples = ramp(5000);
  // Declares 10000 samples, holds 5000.
  const std::string path = dir.write("cut.wav", wav_bytes(samples, 20000));
  BlockReader reader(path.c_str());
  std::vector<float> block;
  EXPECT_TRUE(reader.next_block(block)) << "the first block is there";
  EXPECT_EQ(failure_of([&] { reader.next_block(block); }), "audio_invalid");
  const std::atomic<bool> not_cancelled{false};
  EXPECT_EQ(failure_of([&] { read_all_samples(path.c_str(), not_cancelled); }), "audio_invalid");
}

TEST(WavInput, TheClusteringReaderStopsWhenCancelled) {
  ScratchDir dir;
  const std::string path = dir.write("a.wav", wav_bytes(ramp(100)));
  const std::atomic<bool> cancelled{true};
  EXPECT_EQ(failure_of([&] { read_all_samples(path.c_str(), cancelled); }), "cancelled");
}

// A damaged file whose header declares almost 4 GiB of samples must be
// refused before the reader allocates room for them (8.6 GB of floats).
// The read runs in a child process whose memory is limited (1 GiB more
// address space than it uses, or the sanitizer's allocation limit); it
// answers 0 for "audio_invalid", 2 for a failed allocation, and dies with a
// sanitizer report where the sanitizer refuses the block.
TEST(WavInput, AHugeDeclaredSizeIsRefusedBeforeAllocating) {
  ScratchDir dir;
  const std::string path = dir.write("huge.wav", wav_bytes(ramp(1000), 0xFFFFFFFEu));
  const int code = rudozazirer::testing::exit_code_with_limited_memory([&] {
    try {
      const std::atomic<bool> not_cancelled{false};
      read_all_samples(path.c_str(), not_cancelled);
    } catch (const Failure& failure) {
      return failure.code() == "audio_invalid" ? 0 : 3;
    } catch (const std::bad_alloc&) {
      return 2;
    }
    return 3;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace rudozazirer::wav
