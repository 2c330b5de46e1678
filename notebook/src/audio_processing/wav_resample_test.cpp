/*
 * Runs the WAV conversion on real files and checks the bytes it writes and the error it returns.
 * Most tests go through `convert`, which writes a source file, opens both descriptors, begins a
 * gate and reads the destination back. The last two tests open the files themselves, because they
 * need a read-only destination or a priority change at a chosen check. Capture priority is state
 * outside the fixture, so it is cleared after each test.
 */
#include "audio_processing/wav_resample.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio_processing/wav_header.h"

namespace zelvan::wav_resample {
namespace {

namespace fs = std::filesystem;

// The top byte is widened to unsigned before its shift, because a byte of 128 or more shifted by
// 24 does not fit in a signed int. Indexing is unchecked: at + 3 must lie inside the vector.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Going through an unsigned value makes the shift work on the bit pattern, whatever the host's
// byte order: -2 becomes 0xFFFE and is stored as FE FF.
void put_sample(std::vector<std::uint8_t>& out, std::int16_t sample) {
  const auto bits = static_cast<std::uint16_t>(sample);
  out.push_back(static_cast<std::uint8_t>(bits));
  out.push_back(static_cast<std::uint8_t>(bits >> 8));
}

// A source file with some unrelated bytes before the samples, and an empty
// destination, both in a folder of their own.
class ResampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run in parallel out of each
    // other's folder.
    dir_ = fs::temp_directory_path() / ("zelvan-resample-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A failed ASSERT leaves a test before its own reset, so the priority is cleared here too and
    // cannot leak into the next test.
    capture_priority::testing::clear();
    fs::remove_all(dir_);
  }

  static constexpr std::uint64_t kPrefix = 37;

  // Converts `samples` (interleaved, little-endian) and answers the output
  // file's bytes, or the failure.
  EngineResult<std::vector<std::uint8_t>> convert(const std::vector<std::uint8_t>& samples, std::uint32_t rate,
                                                  std::uint16_t channels,
                                                  std::optional<std::uint64_t> claimed_length = std::nullopt) {
    const fs::path source = dir_ / "source.raw";
    const fs::path target = dir_ / "target.wav";
    {
      // The inner scope ends the stream's life, which flushes the bytes to the file before it is
      // opened for reading.
      std::ofstream out(source, std::ios::binary | std::ios::trunc);
      const std::string prefix(kPrefix, 'x');
      out.write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
      out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size()));
    }
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    auto gate = CaptureGate::begin(true);
    EXPECT_TRUE(gate);
    // A claimed length lets a test announce more bytes than the file holds; otherwise the real
    // size is passed.
    auto result = resample_to_engine_wav(in, kPrefix, claimed_length.value_or(samples.size()), rate, channels,
                                         out, *gate);
    ::close(in);
    ::close(out);
    if (!result) return core::fail(result.error());
    std::ifstream back(target, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(back), {});
  }

  fs::path dir_;
};

// A repeatable sawtooth from 0 to 1999, with the second channel 11 ahead. In channel 0, frame 54
// gives 1998 and frame 55 wraps from 2035 to 35.
std::vector<std::uint8_t> tone(std::uint64_t frames, std::uint16_t channels) {
  std::vector<std::uint8_t> out;
  for (std::uint64_t i = 0; i < frames; ++i) {
    for (std::uint16_t c = 0; c < channels; ++c) put_sample(out, static_cast<std::int16_t>((i * 37 + c * 11) % 2000));
  }
  return out;
}

TEST_F(ResampleTest, OutputLengthIsFixedByTheFrameCountAndRate) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint64_t frames;
    std::uint64_t output_samples;
  };
  // Expected counts are rounded down: 2049 frames at 44100 Hz give 2049 x 16000 / 44100 = 743.4,
  // so 743. That case is also one frame longer than a block of 2048.
  const Case cases[] = {
      {8000, 1, 1, 2},
      {16000, 2, 5000, 5000},  // stereo at the engine rate keeps its frame count
      {16000, 1, 1, 1},
      {44100, 1, 44100, 16000},
      {44100, 2, 2049, 743},  // a short last block, finished by the flush
      {22050, 2, 55125, 40000},
      {48000, 1, 3, 1},
      {48000, 2, 48001, 16000},
      {192000, 1, 12, 1},
      {11025, 1, 7, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz x" + std::to_string(c.channels) + ", " + std::to_string(c.frames));
    auto wav = convert(tone(c.frames, c.channels), c.rate, c.channels);
    ASSERT_TRUE(wav) << wav.error().detail;
    ASSERT_EQ(wav->size(), 44 + 2 * c.output_samples);
    const auto expected = wav::wav_header(static_cast<std::uint32_t>(2 * c.output_samples), 16000, 1);
    // The size check above must come first, as std::equal reads as many bytes from the output as
    // the expected header has.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), wav->begin()));
  }
}

TEST_F(ResampleTest, HeaderDescribesSixteenKilohertzMono) {
  auto wav = convert(tone(44100, 1), 44100, 1);
  ASSERT_TRUE(wav);
  const std::vector<std::uint8_t>& b = *wav;
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  // One second of input gives 16000 samples or 32000 data bytes, and the RIFF size adds the 36
  // header bytes that follow the size field.
  EXPECT_EQ(u32_at(b, 4), 32036u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(u16_at(b, 20), 1u);
  EXPECT_EQ(u16_at(b, 22), 1u);
  EXPECT_EQ(u32_at(b, 24), 16000u);
  EXPECT_EQ(u32_at(b, 28), 32000u);
  EXPECT_EQ(u16_at(b, 32), 2u);
  EXPECT_EQ(u16_at(b, 34), 16u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(u32_at(b, 40), 32000u);
}

TEST_F(ResampleTest, RefusesAudioThatGivesNoSampleOrTooMany) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint64_t data_length;
  };
  // 11 frames at 192 kHz give 176000 / 192000, which rounds down to 0. 1073741815 frames at 8 kHz
  // double to exactly the output limit, which is itself refused.
  const Case cases[] = {
      {"one frame at 48 kHz", 48000, 1, 2},
      {"eleven frames at 192 kHz", 192000, 1, 22},
      {"no samples", 16000, 1, 0},
      {"half a stereo frame", 16000, 2, 2},
      {"output of 2147483630 samples", 8000, 1, 2ull * 1073741815},
      {"length far beyond 64-bit products", 8000, 1, ~0ull},
      {"rate zero", 0, 1, 2000},
      {"three channels", 16000, 3, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file holds just 32 bytes whatever length is claimed. InvalidAudio therefore shows that
    // the claim itself was refused, since a short read would give Io.
    auto wav = convert(tone(16, 1), c.rate, c.channels, c.data_length);
    ASSERT_FALSE(wav);
    EXPECT_EQ(wav.error(), EngineError::InvalidAudio);
  }
}

TEST_F(ResampleTest, StereoIsMixedToTheTruncatedMeanBeforeResampling) {
  // Pairs whose floor and truncated means differ, and the extremes.
  const std::pair<std::int16_t, std::int16_t> pairs[] = {
      {-3, 0}, {-1, 0}, {3, 0}, {-32768, -32768}, {32767, 32767}, {-32768, 32767}, {-1001, 0}, {1234, -4321},
  };
  std::vector<std::uint8_t> stereo;
  std::vector<std::uint8_t> mono;
  // 700 rounds of 8 pairs make 5600 frames, so the mix is also checked across block borders.
  for (int repeat = 0; repeat < 700; ++repeat) {
    for (const auto& [left, right] : pairs) {
      put_sample(stereo, left);
      put_sample(stereo, right);
      // The sum is an int, so -32768 twice does not overflow, and the division truncates: -3 / 2
      // gives -1, where a floor would give -2.
      put_sample(mono, static_cast<std::int16_t>((left + right) / 2));
    }
  }
  for (std::uint32_t rate : {16000u, 44100u}) {
    SCOPED_TRACE(rate);
    auto from_stereo = convert(stereo, rate, 2);
    auto from_mono = convert(mono, rate, 1);
    ASSERT_TRUE(from_stereo);
    ASSERT_TRUE(from_mono);
    EXPECT_EQ(*from_stereo, *from_mono);
  }
}

TEST_F(ResampleTest, ConstantMixKeepsItsLevel) {
  // Left -3000 and right -1 mix to -1500 (a floor would give -1501); the
  // resampled signal settles on that level.
  std::vector<std::uint8_t> stereo;
  for (int i = 0; i < 16000; ++i) {
    put_sample(stereo, -3000);
    put_sample(stereo, -1);
  }
  auto wav = convert(stereo, 16000, 2);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 44u + 32000u);
  // Only the middle half is checked, away from the start, where the filter is still settling, and
  // from the end, which is flushed with zeros.
  for (std::size_t i = 4000; i < 12000; ++i) {
    const auto sample = static_cast<std::int16_t>(u16_at(*wav, 44 + 2 * i));
    ASSERT_NEAR(sample, -1500, 2) << "sample " << i;
  }
}

TEST_F(ResampleTest, ReadsOnlyFromTheDataOffset) {
  // The prefix bytes ('x') would show as a loud constant if they were read.
  std::vector<std::uint8_t> silence(2 * 16000, 0);
  auto wav = convert(silence, 16000, 1);
  ASSERT_TRUE(wav);
  ASSERT_EQ(wav->size(), 44u + silence.size());
  EXPECT_TRUE(std::all_of(wav->begin() + 44, wav->end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(ResampleTest, ShortSourceIsAStorageFailure) {
  // 10000 bytes are announced but 200 exist. The announced length is valid in itself, so the
  // failure comes from reading.
  auto wav = convert(tone(100, 1), 16000, 1, 2 * 5000);
  ASSERT_FALSE(wav);
  EXPECT_EQ(wav.error(), EngineError::Io);
}

TEST_F(ResampleTest, UnwritableDestinationIsAStorageFailure) {
  const fs::path source = dir_ / "source.raw";
  std::ofstream(source, std::ios::binary) << std::string(4000, '\0');
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  // Writing to a descriptor opened read-only fails even for a privileged user, which file
  // permissions would not ensure.
  const int read_only = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  auto gate = CaptureGate::begin(true);
  ASSERT_TRUE(gate);
  auto result = resample_to_engine_wav(in, 0, 4000, 16000, 1, read_only, *gate);
  ::close(in);
  ::close(read_only);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EngineError::Io);
}

TEST_F(ResampleTest, CaptureTakingPriorityStopsTheConversion) {
  // Check 1 is before anything, 2 before the first block, 3 before the
  // first resampler call; later ones fall inside the conversion.
  for (std::uint64_t check : {1u, 2u, 3u, 9u}) {
    SCOPED_TRACE(check);
    // The round before left the priority taken, and the gate could not begin until it is given
    // back.
    capture_priority::set(false);
    auto gate = CaptureGate::begin(true);
    ASSERT_TRUE(gate);
    const fs::path source = dir_ / "source.raw";
    const fs::path target = dir_ / "target.wav";
    std::ofstream(source, std::ios::binary | std::ios::trunc) << std::string(2 * 44100, '\1');
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Armed after the gate has begun, so that the count covers the conversion's own checks.
    capture_priority::testing::flip_at_check(check, true);
    auto result = resample_to_engine_wav(in, 0, 2 * 44100, 44100, 1, out, *gate);
    ::close(in);
    ::close(out);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), EngineError::CapturePriority);
    // A finished conversion of 44100 frames would have exactly this size, so a smaller file shows
    // that it stopped early.
    EXPECT_LT(fs::file_size(target), 44u + 32000u);
  }
  capture_priority::set(false);
}

}  // namespace
}  // namespace zelvan::wav_resample
