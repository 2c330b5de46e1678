// Pictures from untrusted files: the format from the bytes' own signature,
// the size limits checked from the header before any pixel is allocated,
// the first frame of a GIF, the EXIF orientation applied. Every decoder,
// limit or format failure is export_unsupported_image; a set cancel flag
// stops the work with capture_priority at its next check.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "text/secure.h"

namespace zelvan::pdf_images {

enum class ImageFormat : std::uint8_t { Png, Jpeg, Gif, WebP, Tiff, Bmp };

inline constexpr std::uint64_t kMaxPixels = 16'000'000;
inline constexpr std::uint32_t kMaxSide = 16'384;
inline constexpr std::uint64_t kMaxDecodedBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxDecoderAllocation = 96ull << 20;

// "image/png", "image/jpeg", "image/gif", "image/webp", "image/tiff" and
// "image/x-tiff", "image/bmp" and "image/x-ms-bmp", compared exactly.
std::optional<ImageFormat> image_format_for_media_type(std::string_view media_type);
// The format the leading bytes announce, if any.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// 8-bit RGBA, rows top to bottom; the pixels are wiped when released.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  core::text::SecureBytes rgba;
};

EngineResult<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, const std::atomic<bool>& cancel);

// Compressed planes for a PDF image: zlib (level 1) RGB samples and, only
// when some pixel is not opaque, the alpha samples.
struct PackedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
  std::optional<std::vector<std::uint8_t>> alpha;
};

EngineResult<PackedImage> pack_pixels(std::span<const std::uint8_t> bytes, const std::atomic<bool>& cancel);

// The picture scaled to fit `box` x `box` pixels keeping its aspect, never
// enlarged, as an 8-bit PNG (RGB when every pixel is opaque, else RGBA).
inline constexpr std::uint32_t kThumbnailBox = 256;
EngineResult<std::vector<std::uint8_t>> thumbnail_png(std::span<const std::uint8_t> bytes,
                                                      const std::atomic<bool>& cancel,
                                                      std::uint32_t box = kThumbnailBox);

// The EXIF orientation (1 to 8) of an EXIF block ("Exif\0\0" then TIFF
// data, or the TIFF data alone); 1 when it has none.
int exif_orientation(std::span<const std::uint8_t> exif);
// Turns or mirrors the pixels as EXIF orientation `orientation` asks.
void apply_orientation(DecodedImage& image, int orientation);

}  // namespace zelvan::pdf_images
