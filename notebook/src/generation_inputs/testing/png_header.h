// Test support: PNG files reduced to what a header reader looks at (the
// signature, the header chunk announcing any size, one tiny data chunk),
// so that limits of thousands of pixels cost a few dozen bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

namespace zelvan::test_support {

inline void append_png_chunk(std::vector<std::uint8_t>& out, const std::string& type,
                             const std::vector<std::uint8_t>& body) {
  const auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  be32(static_cast<std::uint32_t>(body.size()));
  const std::size_t typed = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), body.begin(), body.end());
  be32(static_cast<std::uint32_t>(
      crc32(crc32(0, nullptr, 0), out.data() + typed, static_cast<uInt>(out.size() - typed))));
}

inline std::vector<std::uint8_t> png_header_file(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  for (const std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  append_png_chunk(out, "IHDR", header);
  append_png_chunk(out, "IDAT", {0x78, 0x01});
  append_png_chunk(out, "IEND", {});
  return out;
}

}  // namespace zelvan::test_support
