// Test support: small image files made with the libraries' own encoders,
// from a pixel pattern that tells the corners apart.
#pragma once

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include <jpeglib.h>
#include <gif_lib.h>
#include <png.h>
#include <stb/stb_image_write.h>
#include <tiffio.h>
#include <webp/encode.h>

namespace zelvan::test_support {

using ImageBytes = std::vector<std::uint8_t>;

// RGBA: red at the top left, green at the top right, blue at the bottom
// left, white elsewhere; `alpha` everywhere.
inline std::vector<std::uint8_t> corner_pattern(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 255) {
  // Starting from 255 gives the white; the product is widened to size_t first so that it is not
  // computed in 32 bits.
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4, 255);
  const auto paint = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = rgba.data() + (std::size_t{y} * width + x) * 4;
    p[0] = r;
    p[1] = g;
    p[2] = b;
  };
  paint(0, 0, 255, 0, 0);
  // The guards keep the red pixel in pictures one pixel wide or high, where these corners coincide
  // with it: a 1x1 picture is just red, a 1x5 one red above and blue below.
  if (width > 1) paint(width - 1, 0, 0, 255, 0);
  if (height > 1) paint(0, height - 1, 0, 0, 255);
  // Alpha is every fourth byte (3, 7, 11 and so on), so the colours painted above stay as they
  // are.
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = alpha;
  return rgba;
}

inline ImageBytes png_file(std::uint32_t width, std::uint32_t height, std::uint8_t alpha = 255) {
  const auto rgba = corner_pattern(width, height, alpha);
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = width;
  png.height = height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // This first pass measures the encoded size so the buffer can be allocated. The row stride of 0
  // means tightly packed rows, here width * 4 bytes.
  EXPECT_NE(png_image_write_get_memory_size(png, size, 0, rgba.data(), 0, nullptr), 0);
  ImageBytes out(size);
  EXPECT_NE(png_image_write_to_memory(&png, out.data(), &size, 0, rgba.data(), 0, nullptr), 0);
  // The write stores the true length in `size`; the buffer is cut to it so that no padding follows
  // the image.
  out.resize(size);
  return out;
}

inline std::uint32_t crc_of(const std::uint8_t* data, std::size_t size) {
  // The inner call with a null pointer returns zlib's starting value for a CRC-32, the checksum
  // that PNG chunks carry.
  return static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), data, static_cast<uInt>(size)));
}

// A chunk placed right after the header chunk (e.g. "acTL" or "eXIf").
inline ImageBytes with_png_chunk(ImageBytes png, const std::string& type, const ImageBytes& body) {
  ImageBytes chunk;
  const auto be32 = [&](std::uint32_t v) {
    // PNG integers are stored with the highest byte first: a length of 26 becomes 0, 0, 0, 26.
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  be32(static_cast<std::uint32_t>(body.size()));
  chunk.insert(chunk.end(), type.begin(), type.end());
  chunk.insert(chunk.end(), body.begin(), body.end());
  // The checksum covers the type and the body but not the length, hence the 4 bytes skipped.
  // `type` must be four characters long for the chunk to be well formed.
  be32(crc_of(chunk.data() + 4, chunk.size() - 4));
  // The 25 bytes of IHDR are length 4, type 4, data 13 and checksum 4, so offset 33 is the first
  // byte after it. The input must be a PNG that starts with this header.
  png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // 8 signature + 25 IHDR
  return png;
}

// TIFF data ("II*" little-endian) with one Orientation entry.
inline ImageBytes exif_tiff_block(std::uint16_t orientation) {
  // 26 bytes in all: header 8, entry count 2, entry 12, next offset 4. The SHORT sits in the low
  // bytes of the four-byte value field, so orientation 6 is written 6, 0, 0, 0. Just its low byte
  // is kept, which is enough for the EXIF values 1 to 8.
  return {'I', 'I', 42, 0, 8, 0, 0, 0,  // header, first directory at 8
          1, 0,                          // one entry
          0x12, 0x01, 3, 0, 1, 0, 0, 0,  // Orientation, SHORT, count 1
          static_cast<std::uint8_t>(orientation), 0, 0, 0,
          0, 0, 0, 0};  // no next directory
}

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// A JPEG of the corner pattern; with `orientation` set, an EXIF block too.
inline ImageBytes jpeg_file(std::uint32_t width, std::uint32_t height, int orientation = 0) {
  const auto rgba = corner_pattern(width, height);
  jpeg_compress_struct info{};
  JpegFailure error{};
  info.err = jpeg_std_error(&error.manager);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer the library allocates the output itself and may move it as it grows. The
  // caller owns the final buffer, and the pointer and size are to be read after
  // jpeg_finish_compress.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 4;
  // Four bytes a pixel with the alpha ignored, so the pattern needs no repacking. It is set before
  // jpeg_set_defaults, which picks the file's colour space from it.
  info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  // Markers have to be written after jpeg_start_compress and before the first scanline. The APP1
  // body is the 6-byte "Exif" prefix and the 26-byte TIFF block, 32 bytes together.
  if (orientation != 0) {
    ImageBytes exif = {'E', 'x', 'i', 'f', 0, 0};
    const ImageBytes tiff = exif_tiff_block(static_cast<std::uint16_t>(orientation));
    exif.insert(exif.end(), tiff.begin(), tiff.end());
    jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned int>(exif.size()));
  }
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop. The const_cast is
  // there because JSAMPROW is not const; the rows are just read.
  while (info.next_scanline < height) {
    JSAMPROW row = const_cast<std::uint8_t*>(rgba.data()) + std::size_t{info.next_scanline} * width * 4;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  ImageBytes out(buffer, buffer + size);
  // jpeg_destroy_compress does not free the memory destination's buffer, so it is released here,
  // after the copy.
  std::free(buffer);
  return out;
}

inline int gif_write(GifFileType* gif, const GifByteType* data, int length) {
  // UserData is the pointer given to EGifOpen, here the output vector. The full length is returned
  // because giflib takes a short count as a write error.
  auto* out = static_cast<ImageBytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

// Two frames: the first in the corner pattern's colours (palette: white,
// red, green, blue), the second all blue.
inline ImageBytes gif_file(std::uint32_t width, std::uint32_t height) {
  ImageBytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_write, &error);
  EXPECT_NE(gif, nullptr);
  GifColorType colors[4] = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colors);
  // Selects GIF89a; it must come before the screen descriptor, since that call writes the version
  // into the header.
  EGifSetGifVersion(gif, true);
  EXPECT_EQ(EGifPutScreenDesc(gif, static_cast<int>(width), static_cast<int>(height), 2, 0, map), GIF_OK);
  for (int frame = 0; frame < 2; ++frame) {
    // A null colour map makes the frame use the global palette of the screen descriptor.
    EXPECT_EQ(EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), false, nullptr), GIF_OK);
    std::vector<GifPixelType> line(width);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        // Palette indexes: 0 is white, 1 red, 2 green, 3 blue.
        GifPixelType index = frame == 0 ? 0 : 3;
        if (frame == 0 && x == 0 && y == 0) index = 1;
        if (frame == 0 && x == width - 1 && y == 0) index = 2;
        if (frame == 0 && x == 0 && y == height - 1) index = 3;
        line[x] = index;
      }
      EXPECT_EQ(EGifPutLine(gif, line.data(), static_cast<int>(width)), GIF_OK);
    }
  }
  // The screen descriptor took its own copy of the map, so this one is still ours to free.
  GifFreeMapObject(map);
  // Closing writes the trailer through gif_write, so `out` is complete just after this call.
  EGifCloseFile(gif, &error);
  return out;
}

inline ImageBytes webp_file(std::uint32_t width, std::uint32_t height) {
  const auto rgba = corner_pattern(width, height);
  std::uint8_t* encoded = nullptr;
  // Lossless, so the corner colours survive exactly. A size of 0 means that encoding failed, and
  // the function then returns an empty vector.
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                                  static_cast<int>(width) * 4, &encoded);
  ImageBytes out(encoded, encoded + size);
  WebPFree(encoded);
  return out;
}

// Written to a file by the library, then read back.
inline ImageBytes tiff_file(std::uint32_t width, std::uint32_t height, std::uint16_t orientation = 1) {
  const auto rgba = corner_pattern(width, height);
  // The process id keeps test programs that run at once apart. The file is removed before the
  // return, so a later call with the same width can use the name again.
  const auto path = std::filesystem::temp_directory_path() /
                    ("zelvan-test-" + std::to_string(::getpid()) + "-" + std::to_string(width) + ".tif");
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Just the tag changes; the pixels are stored in the same order whatever the orientation says.
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
  std::vector<std::uint8_t> row(std::size_t{width} * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Copies red, green and blue and leaves out alpha: pixel 2 goes from source offset 8 to row
    // offset 6.
    for (std::uint32_t x = 0; x < width; ++x) std::memcpy(row.data() + x * 3, rgba.data() + (std::size_t{y} * width + x) * 4, 3);
    EXPECT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
  }
  // Closing writes out what is still pending, the directory included, so it has to precede the
  // read.
  TIFFClose(tiff);
  std::ifstream in(path, std::ios::binary);
  ImageBytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return out;
}

inline void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<ImageBytes*>(context);
  // The encoder hands over its output in several pieces, so each call appends.
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

inline ImageBytes bmp_file(std::uint32_t width, std::uint32_t height) {
  const auto rgba = corner_pattern(width, height);
  ImageBytes out;
  EXPECT_NE(stbi_write_bmp_to_func(append_bytes, &out, static_cast<int>(width), static_cast<int>(height), 4, rgba.data()), 0);
  return out;
}

}  // namespace zelvan::test_support
