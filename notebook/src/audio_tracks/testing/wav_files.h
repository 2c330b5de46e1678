// Test support: WAV files built chunk by chunk, with the fields a test wants
// to break given as arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvan::test_support {

inline void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A chunk with its pad byte; `size` overrides the size written.
inline std::string chunk(const std::string& id, const std::string& body, std::optional<std::uint32_t> size = {}) {
  std::string out = id;
  put32(out, size.value_or(static_cast<std::uint32_t>(body.size())));
  out += body;
  if (body.size() % 2 == 1) out.push_back('\0');
  return out;
}

// The plain fields of a fmt chunk: tag, channels, rate, byte rate, block
// alignment, bits per sample.
inline std::string fmt_fields(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                              std::optional<std::uint16_t> align = {}) {
  std::string body;
  put16(body, tag);
  put16(body, channels);
  put32(body, rate);
  put32(body, rate * channels * (bits / 8));
  put16(body, align.value_or(static_cast<std::uint16_t>(channels * bits / 8)));
  put16(body, bits);
  return body;
}

inline std::string fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits = 16, std::uint16_t tag = 1,
                       std::optional<std::uint16_t> align = {}, std::size_t extra = 0) {
  return chunk("fmt ", fmt_fields(tag, channels, rate, bits, align) + std::string(extra, '\0'));
}

// A WAVE_FORMAT_EXTENSIBLE fmt chunk: the plain fields under tag 0xFFFE,
// then the extension size, the valid bits, the speaker mask and the
// sub-format GUID, whose first two bytes are the plain tag (1 PCM, 3 float).
// An extension size below 22 also shortens the chunk.
inline std::string extensible_fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits = 16,
                                  std::uint16_t sub_format = 1, std::optional<std::uint16_t> valid_bits = {},
                                  std::uint16_t extension_size = 22) {
  std::string body = fmt_fields(0xFFFE, channels, rate, bits);
  put16(body, extension_size);
  put16(body, valid_bits.value_or(bits));
  put32(body, channels == 2 ? 3 : 4);  // front left and right, or front centre
  put16(body, sub_format);
  body += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
  return chunk("fmt ", body.substr(0, 18 + std::size_t{extension_size}));
}

// A RIFF/WAVE file around `chunks`; `size_delta` skews the RIFF size.
inline std::string riff(const std::string& chunks, std::int64_t size_delta = 0) {
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(static_cast<std::int64_t>(chunks.size() + 4) + size_delta));
  return out + "WAVE" + chunks;
}

}  // namespace zelvan::test_support
