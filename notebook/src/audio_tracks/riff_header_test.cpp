/*
 * Runs read_riff_header on WAV images built in memory and compares either the whole header or the
 * error variant. One table holds layouts that must be accepted, another those that must be
 * refused, and each row's name is traced so a failure points to it. The last test uses a file
 * stream that never opened, to separate I/O failures from bad audio.
 */
#include "audio_tracks/riff_header.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio_tracks/testing/wav_files.h"

namespace zelvan::wav {
namespace {

using test_support::chunk;
using test_support::extensible_fmt;
using test_support::fmt;
using test_support::riff;

// The fill value does not matter, since the reader reports where samples lie without looking at
// them.
std::string data(std::size_t bytes) { return chunk("data", std::string(bytes, '\x01')); }

// The stream may end with this call because the returned header holds plain numbers only.
EngineResult<RiffHeader> read(const std::string& bytes) {
  std::istringstream in(bytes);
  return read_riff_header(in);
}

// Expected offsets add up the bytes before the first sample: 12 for RIFF, 8 + 16 for a plain fmt
// chunk and 8 for the data header make 44. An extensible fmt of 40 bytes gives 68, and data placed
// first gives 12 + 8 = 20.
TEST(RiffHeader, AcceptedLayouts) {
  struct Case {
    const char* name;
    std::string file;
    RiffHeader expected;
  };
  const std::string list = chunk("LIST", "abc");  // odd size, padded
  // The padded list takes 8 + 3 + 1 = 12 bytes, which moves the first sample from 44 to 56.
  const Case cases[] = {
      {"mono 16 kHz", riff(fmt(1, 16000) + data(640)), {44, 640, 16000, 1}},
      {"data before fmt", riff(data(8) + fmt(1, 16000)), {20, 8, 16000, 1}},
      {"44.1 kHz stereo", riff(fmt(2, 44100) + data(400)), {44, 400, 44100, 2}},
      {"unknown chunk skipped with its pad byte", riff(list + fmt(1, 8000) + data(2)), {56, 2, 8000, 1}},
      {"longer fmt chunk", riff(fmt(1, 192000, 16, 1, {}, 2) + data(4)), {46, 4, 192000, 1}},
      {"empty data", riff(fmt(1, 16000) + data(0)), {44, 0, 16000, 1}},
      {"chunks after both are not read", riff(fmt(1, 16000) + data(2) + "junk") , {44, 2, 16000, 1}},
      {"extensible mono 16 kHz", riff(extensible_fmt(1, 16000) + data(640)), {68, 640, 16000, 1}},
      {"extensible stereo 44.1 kHz", riff(extensible_fmt(2, 44100) + data(400)), {68, 400, 44100, 2}},
      {"extensible 8 kHz after data", riff(data(8) + extensible_fmt(1, 8000)), {20, 8, 8000, 1}},
      {"extensible stereo 192 kHz", riff(extensible_fmt(2, 192000) + data(4)), {68, 4, 192000, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = read(c.file);
    // Must be fatal, because the next line dereferences the result.
    ASSERT_TRUE(header) << header.error().detail;
    EXPECT_EQ(*header, c.expected);
  }
}

// Only the variant is compared, not the reason, so a new row should break no rule other than the
// one it is named for.
TEST(RiffHeader, RefusedLayouts) {
  struct Case {
    const char* name;
    std::string file;
  };
  // Byte 0 begins the RIFF tag and byte 8 the WAVE tag; the rest of each image stays valid, so the
  // tag comparison alone refuses it.
  std::string not_riff = riff(fmt(1, 16000) + data(2));
  not_riff[0] = 'X';
  std::string not_wave = riff(fmt(1, 16000) + data(2));
  not_wave[8] = 'X';
  const Case cases[] = {
      {"shorter than a header", "RIFF"},
      {"not RIFF", not_riff},
      {"not WAVE", not_wave},
      {"RIFF size beyond the file", riff(fmt(1, 16000) + data(2), 1)},
      {"chunk beyond the RIFF size", riff(fmt(1, 16000) + chunk("data", "ab", 4))},
      {"chunk size overflowing 32 bits", riff(fmt(1, 16000) + chunk("data", "ab", 0xffffffffu))},
      {"odd data size", riff(fmt(1, 16000) + chunk("data", "abc"))},
      {"short fmt", riff(chunk("fmt ", std::string(14, '\0')) + data(2))},
      {"float samples", riff(fmt(1, 16000, 32, 3) + data(4))},
      {"24-bit samples", riff(fmt(1, 16000, 24) + data(6))},
      {"block alignment not channels x 2", riff(fmt(1, 16000, 16, 1, 4) + data(4))},
      {"3 channels", riff(fmt(3, 16000) + data(6))},
      {"0 channels", riff(fmt(0, 16000) + data(2))},
      {"7999 Hz", riff(fmt(1, 7999) + data(2))},
      {"192001 Hz", riff(fmt(1, 192001) + data(2))},
      {"partial stereo frame", riff(fmt(2, 16000) + data(6))},
      {"no data chunk", riff(fmt(1, 16000) + chunk("LIST", "ab"))},
      {"no fmt chunk", riff(data(2))},
      {"extensible float samples", riff(extensible_fmt(1, 16000, 32, 3) + data(4))},
      {"extensible 24-bit samples", riff(extensible_fmt(1, 16000, 24) + data(6))},
      {"extensible 12 valid bits", riff(extensible_fmt(1, 16000, 16, 1, 12) + data(2))},
      {"extensible 3 channels", riff(extensible_fmt(3, 16000) + data(6))},
      {"extensible 7999 Hz", riff(extensible_fmt(1, 7999) + data(2))},
      {"extensible without its extension", riff(fmt(1, 16000, 16, 0xFFFE) + data(2))},
      {"extension shorter than 22 bytes", riff(extensible_fmt(1, 16000, 16, 1, {}, 20) + data(2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = read(c.file);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().variant, EngineError::InvalidAudio);
  }
}

// The path does not exist, so the stream arrives already failed. The reader gives up while
// measuring the length, before any format check could answer InvalidAudio.
TEST(RiffHeader, UnreadableFileIsAStorageFailure) {
  std::ifstream missing("/nonexistent/zelvan/none.wav", std::ios::binary);
  auto header = read_riff_header(missing);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().variant, EngineError::Io);
}

}  // namespace
}  // namespace zelvan::wav
