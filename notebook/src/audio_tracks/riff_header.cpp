/*
 * Walks the chunks of a RIFF/WAVE stream and stops once a fmt and a data chunk have both been
 * accepted, returning where the samples lie without reading them. The RIFF size is checked against
 * the measured file length, and each chunk against the RIFF size, before the chunk's contents are
 * read. That order is what lets read_at report a short read as Io, while a malformed layout leaves
 * through invalid.
 */
#include "audio_tracks/riff_header.h"

#include <array>
#include <cstring>
#include <optional>

namespace zelvan::wav {
namespace {

// Little-endian, built by shifts so that host byte order and alignment do not matter: 80 3E 00 00
// gives 16000. Each byte is widened first because a promoted int shifted by 24 could reach the
// sign bit.
std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t u16_at(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

core::Unexpected<EngineError> invalid(const char* why) { return engine_failure(EngineError::InvalidAudio, why); }

// Reads exactly `size` bytes at `offset`; the caller has checked that they
// lie inside the file, so a short read is an I/O failure.
EngineResult<void> read_at(std::istream& file, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  // seekg does nothing while failbit is set, so state left by an earlier operation is dropped
  // first.
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  if (!file) return engine_failure(EngineError::Io, "seek in WAV file");
  file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
  if (!file || static_cast<std::size_t>(file.gcount()) != size) return engine_failure(EngineError::Io, "read WAV file");
  return {};
}

// WAVE_FORMAT_EXTENSIBLE: the 16 plain bytes, a 2-byte extension size of at
// least 22 and the 22 bytes it announces.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::size_t kExtensibleFmtBytes = 40;
// KSDATAFORMAT_SUBTYPE_PCM, 00000001-0000-0010-8000-00aa00389b71, as stored.
constexpr std::array<std::uint8_t, 16> kPcmSubFormat = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                        0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

struct Format {
  std::uint16_t channels;
  std::uint32_t sample_rate;
};

}  // namespace

EngineResult<RiffHeader> read_riff_header(std::istream& file) {
  file.clear();
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  // A file that never opened ends here: clear drops its failbit, but the seek to the end sets it
  // again.
  if (!file || end < 0) return engine_failure(EngineError::Io, "size of WAV file");
  const auto length = static_cast<std::uint64_t>(end);

  if (length < 12) return invalid("shorter than a RIFF header");
  std::array<std::uint8_t, 12> riff{};
  ZV_TRY(read_at(file, 0, riff.data(), riff.size()));
  if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return invalid("not RIFF/WAVE");
  }
  // The stored size leaves out the 8 bytes of the tag and of the size itself. Widening before the
  // addition keeps 0xFFFFFFFF + 8 from wrapping.
  const std::uint64_t riff_end = std::uint64_t{u32_at(riff.data() + 4)} + 8;
  if (riff_end > length) return invalid("RIFF size beyond the file");

  std::optional<Format> format;
  std::optional<std::uint64_t> data_offset;
  std::uint64_t data_size = 0;
  std::uint64_t position = 12;
  // Fewer than 8 bytes left cannot hold a chunk header, so such a tail ends the walk without being
  // an error of its own.
  while (position + 8 <= riff_end) {
    std::array<std::uint8_t, 8> header{};
    ZV_TRY(read_at(file, position, header.data(), header.size()));
    const std::uint64_t size = u32_at(header.data() + 4);
    const std::uint64_t start = position + 8;
    // Chunks are padded to an even length: 3 bytes starting at 20 end at 24, where the next header
    // begins.
    const std::uint64_t chunk_end = start + size + (size & 1);  // 64-bit: cannot overflow
    if (chunk_end > riff_end) return invalid("chunk beyond the RIFF size");

    if (std::memcmp(header.data(), "data", 4) == 0) {
      if (size % 2 != 0) return invalid("odd data size");
      // Until a fmt chunk turns up, a further data chunk replaces the one remembered here.
      data_offset = start;
      data_size = size;
    } else if (std::memcmp(header.data(), "fmt ", 4) == 0) {
      if (size < 16) return invalid("short fmt chunk");
      std::array<std::uint8_t, kExtensibleFmtBytes> fmt{};
      const bool has_extension = size >= kExtensibleFmtBytes;
      // At most 40 bytes are read whatever the chunk claims, so the array cannot be overrun. A
      // chunk of 18 bytes is read as 16, and chunk_end skips the rest.
      ZV_TRY(read_at(file, start, fmt.data(), has_extension ? kExtensibleFmtBytes : 16));
      const std::uint16_t tag = u16_at(fmt.data());
      const std::uint16_t channels = u16_at(fmt.data() + 2);
      const std::uint32_t rate = u32_at(fmt.data() + 4);
      const std::uint16_t block_align = u16_at(fmt.data() + 12);
      const std::uint16_t bits = u16_at(fmt.data() + 14);
      if (tag == kFormatExtensible) {
        // The extension: its size, the valid bits of each sample, the
        // speaker mask, then the sub-format, which must be integer PCM.
        if (!has_extension || u16_at(fmt.data() + 16) < 22) return invalid("short extensible fmt chunk");
        if (std::memcmp(fmt.data() + 24, kPcmSubFormat.data(), kPcmSubFormat.size()) != 0) {
          return invalid("not integer PCM");
        }
        if (u16_at(fmt.data() + 18) != bits) return invalid("valid bits differ from the sample size");
      } else if (tag != 1) {
        return invalid("not integer PCM");
      }
      if (block_align != std::uint32_t{channels} * 2) return invalid("block alignment is not channels x 2");
      if (bits != 16) return invalid("not 16-bit samples");
      format = Format{channels, rate};
    }
    position = chunk_end;

    if (format && data_offset) {
      if (format->sample_rate < 8000 || format->sample_rate > 192000) return invalid("sample rate out of range");
      if (format->channels != 1 && format->channels != 2) return invalid("not mono or stereo");
      // The channel check has to come first, as 0 channels would make this a division by zero. Six
      // bytes of stereo leave 6 % 4 = 2 and are refused.
      if (data_size % (std::uint64_t{format->channels} * 2) != 0) return invalid("partial frame");
      return RiffHeader{*data_offset, data_size, format->sample_rate, format->channels};
    }
  }
  return invalid("fmt or data chunk missing");
}

}  // namespace zelvan::wav
