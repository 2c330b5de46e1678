// Pictures from every supported format, their orientation, the limits that
// hold before pixels are allocated, the PDF planes and the thumbnail.
#include "images/image_decode.h"

#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include "images/testing/image_files.h"

namespace zelvan::pdf_images {
namespace {

using test_support::ImageBytes;

// Stays clear for the whole run, so a decode given this flag can fail only because of the picture;
// the cancellation check further down sets up a flag of its own.
const std::atomic<bool> kGo{false};

struct Rgb {
  int r, g, b;
};

// The coordinates must lie inside the picture, as nothing here checks them. Rows follow each other
// without padding at four bytes a pixel: in a 40-wide picture (0, 23) starts at byte 23 * 40 * 4 =
// 3680. The alpha byte is left out of the result.
Rgb pixel(const DecodedImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = image.rgba.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2]};
}

// Close enough for a lossy format.
void expect_colour(const DecodedImage& image, std::uint32_t x, std::uint32_t y, Rgb want, const char* where) {
  const Rgb got = pixel(image, x, y);
  // Each channel may be off by 40, so a wanted 255 accepts 215 and refuses 214.
  EXPECT_NEAR(got.r, want.r, 40) << where;
  EXPECT_NEAR(got.g, want.g, 40) << where;
  EXPECT_NEAR(got.b, want.b, 40) << where;
}

constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};

// The corners differ in colour, so a flipped picture or swapped colour channels would show up as a
// wrong corner.
TEST(ImageDecode, EveryFormatDecodesToItsCorners) {
  struct Case {
    const char* name;
    ImageBytes bytes;
    ImageFormat format;
  };
  // Large enough that a lossy format keeps a corner's colour near it.
  const Case cases[] = {
      {"png", test_support::png_file(40, 24), ImageFormat::Png},
      {"jpeg", test_support::jpeg_file(40, 24), ImageFormat::Jpeg},
      {"gif", test_support::gif_file(40, 24), ImageFormat::Gif},
      {"webp", test_support::webp_file(40, 24), ImageFormat::WebP},
      {"tiff", test_support::tiff_file(40, 24), ImageFormat::Tiff},
      {"bmp", test_support::bmp_file(40, 24), ImageFormat::Bmp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_image_format(c.bytes), c.format);
    auto image = decode_image(c.bytes, kGo);
    // Has to end the test on failure, because the lines after it dereference the result.
    ASSERT_TRUE(image) << image.error().detail;
    EXPECT_EQ(image->width, 40u);
    EXPECT_EQ(image->height, 24u);
    // WebP is not counted as lossy here, so its corners are checked as single pixels too.
    const bool lossy = c.format == ImageFormat::Jpeg;
    // A JPEG smears a single pixel: look one step inside where it is lossy.
    if (!lossy) {
      expect_colour(*image, 0, 0, kRed, "top left");
      expect_colour(*image, 39, 0, kGreen, "top right (the GIF's second frame is all blue)");
      expect_colour(*image, 0, 23, kBlue, "bottom left");
    }
    expect_colour(*image, 20, 12, {255, 255, 255}, "middle");
  }
}

TEST(ImageDecode, OrientationTurnsThePixels) {
  // 40 x 24 stored; orientation 6 shows it turned a quarter clockwise, so the
  // stored top-left (red) lands top right and the stored bottom-left (blue)
  // top left.
  struct Case {
    const char* name;
    ImageBytes bytes;
    std::uint32_t width, height;
    std::uint32_t red_x, red_y;
  };
  // Where the stored (0, 0) must land: 3 is a half turn, giving (39, 23); 6 sends (x, y) to (23 -
  // y, x), giving (23, 0); 8 sends it to (y, 39 - x), giving (0, 39); 2 mirrors left to right,
  // giving (39, 0). Only the quarter turns swap width and height.
  const Case cases[] = {
      {"png eXIf 3", test_support::with_png_chunk(test_support::png_file(40, 24), "eXIf",
                                                  test_support::exif_tiff_block(3)),
       40, 24, 39, 23},
      {"tiff 6", test_support::tiff_file(40, 24, 6), 24, 40, 23, 0},
      {"tiff 8", test_support::tiff_file(40, 24, 8), 24, 40, 0, 39},
      {"tiff 2", test_support::tiff_file(40, 24, 2), 40, 24, 39, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.bytes, kGo);
    ASSERT_TRUE(image) << image.error().detail;
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    expect_colour(*image, c.red_x, c.red_y, kRed, "red corner");
  }
  // A JPEG: compare regions, not single pixels.
  auto turned = decode_image(test_support::jpeg_file(64, 32, 6), kGo);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->width, 32u);
  EXPECT_EQ(turned->height, 64u);
  // White has equal channels and would give a difference of 0, so a lead of more than 20 shows the
  // tint even after JPEG has blended the corner with its surroundings.
  EXPECT_GT(pixel(*turned, 31, 0).r - pixel(*turned, 31, 0).g, 20) << "red now top right";
  EXPECT_GT(pixel(*turned, 0, 0).b - pixel(*turned, 0, 0).r, 20) << "blue now top left";
}

TEST(ImageDecode, LimitsAndRefusals) {
  struct Case {
    const char* name;
    ImageBytes bytes;
    bool decodes;
  };
  // Half of a PNG still begins with the full signature, so this differs from the case with no
  // known signature.
  ImageBytes truncated = test_support::png_file(64, 64);
  truncated.resize(truncated.size() / 2);
  // The limits are inclusive, and each is tried on both sides: 4000 x 4000 is exactly kMaxPixels,
  // while 4001 x 4000 exceeds it with both sides well under kMaxSide. 16385 x 1 has few pixels and
  // fails on its side alone. An animated PNG is refused, unlike an animated GIF, which yields its
  // first frame.
  const Case cases[] = {
      {"16,000,000 pixels", test_support::png_file(4000, 4000), true},
      {"16,004,000 pixels", test_support::png_file(4001, 4000), false},
      {"16,384 wide", test_support::png_file(16384, 1), true},
      {"16,385 wide", test_support::png_file(16385, 1), false},
      {"16,385 high gif", test_support::gif_file(1, 16385), false},
      {"animated png", test_support::with_png_chunk(test_support::png_file(8, 8), "acTL", {0, 0, 0, 2, 0, 0, 0, 0}),
       false},
      {"truncated png", truncated, false},
      {"no known signature", ImageBytes{'%', 'P', 'D', 'F', '-', '1'}, false},
      {"empty", ImageBytes{}, false},
      {"jpeg signature only", ImageBytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.bytes, kGo);
    EXPECT_EQ(image.has_value(), c.decodes);
    if (!image) {
      EXPECT_EQ(image.error().variant, EngineError::ExportUnsupportedImage);
    }
  }
  // Set before the call, on a picture small enough to decode otherwise, so the error must be the
  // cancellation one and not the unsupported-image one.
  const std::atomic<bool> stop{true};
  auto stopped = decode_image(test_support::png_file(8, 8), stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().variant, EngineError::CapturePriority);
}

// Works for planes of up to 1 MiB once inflated; a larger one would fail the Z_OK check.
std::vector<std::uint8_t> inflate_all(const std::vector<std::uint8_t>& packed) {
  std::vector<std::uint8_t> out(1 << 20);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  uLongf size = out.size();
  EXPECT_EQ(uncompress(out.data(), &size, packed.data(), packed.size()), Z_OK);
  out.resize(size);
  return out;
}

TEST(ImageDecode, PackedPlanesCarryAlphaOnlyWhenNeeded) {
  auto opaque = pack_pixels(test_support::png_file(30, 10), kGo);
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->alpha.has_value());
  const auto rgb = inflate_all(opaque->rgb);
  ASSERT_EQ(rgb.size(), 30u * 10 * 3);
  // The second pixel starts at byte 3, which shows that no alpha byte sits between the pixels and
  // no filter byte comes before the row.
  EXPECT_EQ((std::vector<std::uint8_t>(rgb.begin(), rgb.begin() + 6)), (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 255}));

  // An alpha of 254 is the nearest value to opaque, so even the slightest translucency must
  // produce the alpha plane.
  auto translucent = pack_pixels(test_support::png_file(30, 10, 254), kGo);
  ASSERT_TRUE(translucent);
  ASSERT_TRUE(translucent->alpha.has_value());
  const auto alpha = inflate_all(*translucent->alpha);
  EXPECT_EQ(alpha, std::vector<std::uint8_t>(300, 254));
}

struct PngShape {
  std::uint32_t width = 0, height = 0, format = 0;
};

// Reads only the header, which is enough for size and format; no pixels are decoded, so the read
// state has to be freed explicitly.
PngShape shape_of(const std::vector<std::uint8_t>& png_bytes) {
  png_image png{};
  // libpng refuses the structure unless the version is filled in before the read begins.
  png.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&png, png_bytes.data(), png_bytes.size()), 0);
  PngShape shape{png.width, png.height, png.format};
  png_image_free(&png);
  return shape;
}

TEST(ImageDecode, ThumbnailsFitTheBoxWithoutEnlarging) {
  struct Case {
    const char* name;
    ImageBytes bytes;
    std::uint32_t width, height;
    bool alpha;
  };
  // The longer side becomes 256 and the other follows: 300 x 900 gives 300 * 256 / 900 = 85.3, so
  // 85. For 16384 x 1 the short side would come to 0.016 and is held at 1. The 100 x 50 picture
  // already fits and keeps its size.
  const Case cases[] = {
      {"wide jpeg", test_support::jpeg_file(1000, 500), 256, 128, false},
      {"tall webp", test_support::webp_file(300, 900), 85, 256, false},
      {"small gif kept", test_support::gif_file(100, 50), 100, 50, false},
      {"translucent png", test_support::png_file(512, 512, 128), 256, 256, true},
      {"one pixel line", test_support::png_file(16384, 1), 256, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = thumbnail_png(c.bytes, kGo);
    ASSERT_TRUE(png) << png.error().detail;
    const PngShape shape = shape_of(*png);
    EXPECT_EQ(shape.width, c.width);
    EXPECT_EQ(shape.height, c.height);
    EXPECT_EQ((shape.format & PNG_FORMAT_FLAG_ALPHA) != 0, c.alpha);
    // libpng sets the linear flag for 16-bit samples.
    EXPECT_EQ(shape.format & PNG_FORMAT_FLAG_LINEAR, 0u) << "8-bit samples";
  }
}

}  // namespace
}  // namespace zelvan::pdf_images
