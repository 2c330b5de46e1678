/*
 * Builds small WAV files in memory, byte by byte, and checks which header fields or which error
 * the reader returns. The builders nest: integers go into chunk bodies, chunks into a RIFF file,
 * and optional arguments let a size or field disagree with the actual bytes. One table holds
 * accepted layouts, another the refused ones, and a last test separates a failing stream from bad
 * content.
 */
#include "wav/riff_header.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zelvan::wav {
namespace {

// RIFF stores integers with the low byte first: 16000 is 0x3E80 and becomes 80 3E.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The size argument replaces only the stated size; the body and its padding follow the real
// length. The pad byte is not counted: "abc" states 3 and takes 8 + 3 + 1 = 12 bytes.
std::string chunk(const std::string& id, const std::string& body, std::optional<std::uint32_t> size = {}) {
  std::string out = id;
  put32(out, size.value_or(static_cast<std::uint32_t>(body.size())));
  out += body;
  if (body.size() % 2 == 1) out.push_back('\0');
  return out;
}

// The defaults describe 16-bit PCM. Mono at 16000 Hz gives 32000 bytes per second and a block
// alignment of 2; extra lengthens the body past its basic 16 bytes.
std::string fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits = 16, std::uint16_t tag = 1,
                std::optional<std::uint16_t> align = {}, std::size_t extra = 0) {
  std::string body;
  put16(body, tag);
  put16(body, channels);
  put32(body, rate);
  put32(body, rate * channels * (bits / 8));
  put16(body, align.value_or(static_cast<std::uint16_t>(channels * bits / 8)));
  put16(body, bits);
  body.append(extra, '\0');
  return chunk("fmt ", body);
}

std::string data(std::size_t bytes) { return chunk("data", std::string(bytes, '\x01')); }

// A RIFF/WAVE file around `chunks`; `size_delta` skews the RIFF size.
std::string riff(const std::string& chunks, std::int64_t size_delta = 0) {
  std::string out = "RIFF";
  // The RIFF size leaves out its own 8-byte header but counts the four bytes of "WAVE".
  put32(out, static_cast<std::uint32_t>(static_cast<std::int64_t>(chunks.size() + 4) + size_delta));
  out += "WAVE" + chunks;
  return out;
}

EngineResult<RiffHeader> read(const std::string& bytes) {
  std::istringstream in(bytes);
  return read_riff_header(in);
}

TEST(RiffHeader, AcceptedLayouts) {
  struct Case {
    const char* name;
    std::string file;
    RiffHeader expected;
  };
  const std::string list = chunk("LIST", "abc");  // odd size, padded
  // The expected values are data offset, data length, rate and channels. The usual offset is 12 +
  // 24 + 8 = 44; the padded LIST chunk adds 12 and makes it 56, and two extra fmt bytes make it
  // 46.
  const Case cases[] = {
      {"mono 16 kHz", riff(fmt(1, 16000) + data(640)), {44, 640, 16000, 1}},
      {"data before fmt", riff(data(8) + fmt(1, 16000)), {20, 8, 16000, 1}},
      {"44.1 kHz stereo", riff(fmt(2, 44100) + data(400)), {44, 400, 44100, 2}},
      {"unknown chunk skipped with its pad byte", riff(list + fmt(1, 8000) + data(2)), {56, 2, 8000, 1}},
      {"longer fmt chunk", riff(fmt(1, 192000, 16, 1, {}, 2) + data(4)), {46, 4, 192000, 1}},
      {"empty data", riff(fmt(1, 16000) + data(0)), {44, 0, 16000, 1}},
      {"chunks after both are not read", riff(fmt(1, 16000) + data(2) + "junk") , {44, 2, 16000, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = read(c.file);
    ASSERT_TRUE(header) << header.error().detail;
    EXPECT_EQ(*header, c.expected);
  }
}

TEST(RiffHeader, RefusedLayouts) {
  struct Case {
    const char* name;
    std::string file;
  };
  std::string not_riff = riff(fmt(1, 16000) + data(2));
  not_riff[0] = 'X';
  std::string not_wave = riff(fmt(1, 16000) + data(2));
  not_wave[8] = 'X';
  // The rates and channel counts sit just outside the accepted range. A stereo frame takes 4
  // bytes, so 6 bytes of data end in half a frame. For the chunk size 0xffffffff, adding even a
  // pad byte in 32 bits would wrap to 0 and appear to fit.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = read(c.file);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().variant, EngineError::InvalidAudio);
  }
}

// A stream that never opened must give Io, whereas a readable file that is too short gives
// InvalidAudio in the table above.
TEST(RiffHeader, UnreadableFileIsAStorageFailure) {
  std::ifstream missing("/nonexistent/zelvan/none.wav", std::ios::binary);
  auto header = read_riff_header(missing);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().variant, EngineError::Io);
}

}  // namespace
}  // namespace zelvan::wav
