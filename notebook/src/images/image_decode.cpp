/*
 * Turns compressed image bytes into upright RGBA pixels, and those into either deflated colour and
 * alpha planes or a PNG thumbnail. decode_image chooses a decoder by the leading bytes; the
 * decoder checks the dimensions before pixels are allocated and may report a stored orientation,
 * which is applied afterwards in one place. The cancel flag is polled between steps, and per row
 * where rows are decoded one at a time. Input that cannot be decoded becomes
 * ExportUnsupportedImage with a short reason, while cancellation has its own error.
 */
#include "images/image_decode.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

// clang-format off
#include <jpeglib.h>
// clang-format on
#include <gif_lib.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <zlib.h>

namespace zelvan::pdf_images {
namespace {

using Bytes = std::span<const std::uint8_t>;

core::Unexpected<EngineError> unsupported(std::string why) {
  return engine_failure(EngineError::ExportUnsupportedImage, std::move(why));
}

// A variant of its own lets callers tell an interrupted decode from an image that cannot be used.
core::Unexpected<EngineError> cancelled() { return engine_failure(EngineError::CapturePriority); }

bool starts_with(Bytes bytes, std::string_view prefix, std::size_t at = 0) {
  // The length test comes first, so input shorter than the prefix answers false without being read
  // past its end.
  return bytes.size() >= at + prefix.size() && std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

// Width and height within every limit, checked before pixels are allocated.
EngineResult<void> check_dimensions(std::uint64_t width, std::uint64_t height) {
  // The order of the tests matters: the sides are multiplied only once both are within kMaxSide,
  // and the byte count is formed only once the pixel count is within its own limit.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || width * height > kMaxPixels ||
      width * height * 4 > kMaxDecodedBytes) {
    return unsupported("image dimensions");
  }
  return {};
}

EngineResult<DecodedImage> blank(std::uint32_t width, std::uint32_t height) {
  ZV_TRY(check_dimensions(width, height));
  DecodedImage image;
  image.width = width;
  image.height = height;
  // Zero in all four channels is transparent black. decode_gif relies on this for pixels its frame
  // does not draw.
  image.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
  return image;
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// ---- PNG ----------------------------------------------------------------------

// Whether the chunks before the image data carry animation control. The
// system's PNG library does not know animation and would show the default
// image; an animated PNG is refused instead.
bool png_is_animated(Bytes bytes) {
  // Chunks begin after the 8-byte PNG signature.
  std::size_t at = 8;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t length = read_be32(bytes.data() + at);
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    if (type == "acTL") return true;
    if (type == "IDAT" || type == "IEND") return false;
    // The loop condition guarantees at + 8 <= size, so the subtraction cannot wrap. A chunk that
    // claims more bytes than remain ends the search.
    if (length > bytes.size() - at - 8) return false;
    // A chunk takes 12 bytes besides its data: length, type and checksum. An IHDR of 13 bytes at
    // offset 8 puts the next chunk at 33.
    at += std::size_t{12} + length;
  }
  return false;
}

// The eXIf chunk of a PNG, when it comes before the image data.
Bytes png_exif(Bytes bytes) {
  std::size_t at = 8;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t length = read_be32(bytes.data() + at);
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    // The length is tested before the eXIf match, so the returned span stays inside the input. An
    // empty answer becomes orientation 1.
    if (type == "IDAT" || type == "IEND" || length > bytes.size() - at - 8) return {};
    if (type == "eXIf") return bytes.subspan(at + 8, length);
    at += std::size_t{12} + length;
  }
  return {};
}

EngineResult<DecodedImage> decode_png(Bytes bytes, const std::atomic<bool>& cancel, int& orientation) {
  if (png_is_animated(bytes)) return unsupported("animated PNG");
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) return unsupported(png.message);
  // Frees libpng's read state on the returns between here and the end, including a refusal of the
  // dimensions or a cancellation.
  struct Release {
    png_image* image;
    ~Release() { png_image_free(image); }
  } release{&png};
  // Chosen before finishing the read, so libpng converts palette, grey and 16-bit images to 8-bit
  // RGBA, the layout `blank` allocates.
  png.format = PNG_FORMAT_RGBA;
  ZV_TRY_ASSIGN(DecodedImage image, blank(png.width, png.height));
  orientation = exif_orientation(png_exif(bytes));
  if (cancel.load()) return cancelled();
  // A row stride of 0 means tightly packed rows, which matches the buffer of width * 4 bytes per
  // row.
  if (png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr) == 0) return unsupported(png.message);
  return image;
}

// ---- JPEG ---------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: libjpeg passes back a pointer to the manager, and jpeg_fail casts
  // it to the whole JpegError to reach the jump buffer.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg expects its error handler not to return. The jump lands at the setjmp in run_jpeg, so
// this may run only after that call and while run_jpeg is still active.
[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}

enum class JpegOutcome { Done, Failed, TooLarge, Cancelled };

// The decoder's state and what it reports; the pixels live with the caller
// so that nothing the long jump skips owns memory.
struct JpegRead {
  Bytes bytes;
  const std::atomic<bool>* cancel = nullptr;
  DecodedImage* image = nullptr;
  int orientation = 1;
  jpeg_decompress_struct info{};
  JpegError error{};
};

// Outside the long jump's reach: the result is gone before it returns.
bool allocate_pixels(JpegRead& read) {
  // No libjpeg call is made in this function, so the long jump cannot skip the destructor of
  // `image`.
  auto image = blank(read.info.output_width, read.info.output_height);
  if (!image) return false;
  *read.image = std::move(*image);
  return true;
}

// Runs the whole decode below one setjmp. Locals here must not own memory, because a jump out of
// libjpeg does not run destructors; the pixels belong to decode_jpeg. Each way out destroys the
// decompressor itself.
JpegOutcome run_jpeg(JpegRead& read) {
  jpeg_decompress_struct& info = read.info;
  info.err = jpeg_std_error(&read.error.manager);
  read.error.manager.error_exit = jpeg_fail;
  read.error.manager.output_message = jpeg_quiet;
  // Set after the error handlers and before the first libjpeg call that can fail. A non-zero value
  // means jpeg_fail has jumped back here.
  if (setjmp(read.error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return JpegOutcome::Failed;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = static_cast<long>(kMaxDecoderAllocation);
  jpeg_mem_src(&info, read.bytes.data(), static_cast<unsigned long>(read.bytes.size()));
  // Has to precede jpeg_read_header, which otherwise discards APP1 markers. The limit 0xFFFF keeps
  // a marker of any possible length whole.
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    // APP1 also carries other data such as XMP, so the signature is compared. The first Exif
    // marker found decides the orientation.
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length > 6 && std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
      read.orientation = exif_orientation(Bytes(marker->data, marker->data_length));
      break;
    }
  }
  // Asks libjpeg-turbo for four bytes per pixel with an opaque fourth byte, so rows can go
  // straight into the RGBA buffer.
  info.out_color_space = JCS_EXT_RGBA;
  // Fills in output_width and output_height before decompression starts, so the limits are checked
  // first.
  jpeg_calc_output_dimensions(&info);
  if (!allocate_pixels(read)) {
    jpeg_destroy_decompress(&info);
    return JpegOutcome::TooLarge;
  }
  if (read.cancel->load()) {
    jpeg_destroy_decompress(&info);
    return JpegOutcome::Cancelled;
  }
  jpeg_start_decompress(&info);
  const std::size_t stride = std::size_t{info.output_width} * 4;
  while (info.output_scanline < info.output_height) {
    if (read.cancel->load()) {
      jpeg_destroy_decompress(&info);
      return JpegOutcome::Cancelled;
    }
    // output_scanline counts the rows already delivered, so it is also the index of the row to be
    // written next.
    JSAMPROW row = read.image->rgba.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return JpegOutcome::Done;
}

EngineResult<DecodedImage> decode_jpeg(Bytes bytes, const std::atomic<bool>& cancel, int& orientation) {
  DecodedImage image;
  JpegRead read;
  read.bytes = bytes;
  read.cancel = &cancel;
  read.image = &image;
  switch (run_jpeg(read)) {
    case JpegOutcome::Done:
      orientation = read.orientation;
      // The orientation is passed on only for a finished decode; the other outcomes leave the
      // caller's value as it was.
      return image;
    case JpegOutcome::Cancelled:
      return cancelled();
    case JpegOutcome::TooLarge:
      return unsupported("image dimensions");
    case JpegOutcome::Failed:
      break;
  }
  return unsupported("JPEG data");
}

// ---- GIF ----------------------------------------------------------------------

struct GifSource {
  Bytes bytes;
  std::size_t at = 0;
};

int gif_read(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  // Near the end of the input fewer bytes are given than asked for. giflib takes the short count
  // as a read failure.
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), source->bytes.size() - source->at);
  std::memcpy(out, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

// The first frame on a transparent canvas of the logical screen's size.
EngineResult<DecodedImage> decode_gif(Bytes bytes, const std::atomic<bool>& cancel) {
  GifSource source{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, gif_read, &error);
  if (gif == nullptr) return unsupported("GIF header");
  struct Close {
    GifFileType* gif;
    ~Close() { DGifCloseFile(gif, nullptr); }
  } close{gif};
  // A negative screen size is raised to 0, which check_dimensions refuses, instead of turning into
  // a huge unsigned number.
  ZV_TRY_ASSIGN(DecodedImage image, blank(static_cast<std::uint32_t>(std::max(gif->SWidth, 0)),
                                          static_cast<std::uint32_t>(std::max(gif->SHeight, 0))));
  // Colour indexes run from 0 to 255, so -1 matches none until a graphics control extension names
  // one.
  int transparent = -1;
  for (;;) {
    if (cancel.load()) return cancelled();
    GifRecordType record{};
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return unsupported("GIF record");
    if (record == TERMINATE_RECORD_TYPE) return unsupported("GIF without a frame");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return unsupported("GIF extension");
      // The first byte of `block` is its length. Byte 1 holds the flags, whose lowest bit says a
      // transparent index is present, and byte 4 is that index, so a length of at least 4 is
      // needed.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 && (block[1] & 0x01) != 0) {
        transparent = block[4];
      }
      // The remaining sub-blocks have to be consumed, or the next record would be read from the
      // middle of this extension.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return unsupported("GIF extension");
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return unsupported("GIF frame");
    const GifImageDesc& frame = gif->Image;
    // A frame's own colour table takes precedence over the one shared by the whole file.
    const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    // These bounds keep the row writes below inside the canvas, which has the size of the logical
    // screen.
    if (colors == nullptr || frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0 ||
        frame.Left + frame.Width > gif->SWidth || frame.Top + frame.Height > gif->SHeight) {
      return unsupported("GIF frame bounds");
    }
    std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
    // Interlaced frames arrive in four passes.
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    // For an interlaced frame of 10 rows the passes fill rows 0 and 8, then 4, then 2 and 6, then
    // 1, 3, 5, 7 and 9. A plain frame takes one pass in order.
    for (int pass = 0; pass < passes; ++pass) {
      const int start = frame.Interlace ? kStart[pass] : 0;
      const int step = frame.Interlace ? kStep[pass] : 1;
      for (int y = start; y < frame.Height; y += step) {
        if (cancel.load()) return cancelled();
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return unsupported("GIF pixels");
        std::uint8_t* out = image.rgba.data() + (static_cast<std::size_t>(frame.Top + y) * image.width + frame.Left) * 4;
        for (int x = 0; x < frame.Width; ++x, out += 4) {
          const int index = line[static_cast<std::size_t>(x)];
          // Skipped pixels keep the transparent black of the blank canvas. The second test also
          // keeps an index beyond the colour table from being looked up.
          if (index == transparent || index >= colors->ColorCount) continue;
          const GifColorType& c = colors->Colors[index];
          out[0] = c.Red;
          out[1] = c.Green;
          out[2] = c.Blue;
          out[3] = 255;
        }
      }
    }
    // Returning after the first image record leaves later frames unread.
    return image;
  }
}

// ---- WebP ---------------------------------------------------------------------

EngineResult<DecodedImage> decode_webp(Bytes bytes, const std::atomic<bool>& cancel, int& orientation) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return unsupported("WebP header");
  if (features.has_animation) return unsupported("animated WebP");
  ZV_TRY_ASSIGN(DecodedImage image, blank(static_cast<std::uint32_t>(features.width),
                                          static_cast<std::uint32_t>(features.height)));
  const WebPData data{bytes.data(), bytes.size()};
  // The demuxer is used just for the EXIF chunk. If it cannot be made or the chunk is absent, the
  // orientation stays as the caller set it and decoding goes on.
  if (WebPDemuxer* demux = WebPDemux(&data)) {
    WebPChunkIterator chunk{};
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
      orientation = exif_orientation(Bytes(chunk.chunk.bytes, chunk.chunk.size));
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
  }
  if (cancel.load()) return cancelled();
  // The stride is width * 4, and passing the buffer size lets libwebp refuse to write beyond it.
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.rgba.data(), image.rgba.size(), static_cast<int>(image.width) * 4) ==
      nullptr) {
    return unsupported("WebP data");
  }
  return image;
}

// ---- TIFF ---------------------------------------------------------------------

struct TiffSource {
  Bytes bytes;
  toff_t at = 0;
};

tsize_t tiff_read(thandle_t handle, tdata_t out, tsize_t size) {
  auto* source = static_cast<TiffSource*>(handle);
  // A seek may leave the position past the end. Answering 0 there also keeps the subtraction below
  // from wrapping.
  if (size < 0 || source->at >= source->bytes.size()) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), source->bytes.size() - source->at);
  std::memcpy(out, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* source = static_cast<TiffSource*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = source->at;
  if (whence == SEEK_END) base = source->bytes.size();
  // The offset is unsigned, so a backward seek arrives as a wrapped value and the addition wraps
  // back: position 100 with an offset of -8 gives 92.
  source->at = base + offset;
  return source->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->bytes.size(); }
// Answering 0 tells libtiff that the input cannot be mapped, so it reads through tiff_read.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}
// A non-zero answer marks the message as handled, so libtiff does not pass it on to its global
// handlers.
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

EngineResult<DecodedImage> decode_tiff(Bytes bytes, const std::atomic<bool>& cancel, int& orientation) {
  TiffSource source{bytes};
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return unsupported("TIFF options");
  // Caps a single allocation inside libtiff, whose sizes can come from tags in the file.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kMaxDecoderAllocation));
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, nullptr);
  TIFF* tiff = TIFFClientOpenExt("attachment", "rm", &source, tiff_read, tiff_write, tiff_seek, tiff_close,
                                 tiff_size, tiff_map, tiff_unmap, options);
  // libtiff has taken what it needs from the options by now, so they are freed whether or not the
  // open succeeded.
  TIFFOpenOptionsFree(options);
  if (tiff == nullptr) return unsupported("TIFF header");
  // Declared after `source`, so TIFFClose runs while the callbacks' data still exists.
  struct Close {
    TIFF* tiff;
    ~Close() { TIFFClose(tiff); }
  } close{tiff};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t stored_orientation = ORIENTATION_TOPLEFT;
  if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1) {
    return unsupported("TIFF dimensions");
  }
  ZV_TRY_ASSIGN(DecodedImage image, blank(width, height));
  // A missing or out-of-range tag leaves the caller's orientation unchanged.
  if (TIFFGetField(tiff, TIFFTAG_ORIENTATION, &stored_orientation) == 1 && stored_orientation >= 1 &&
      stored_orientation <= 8) {
    orientation = stored_orientation;
  }
  if (cancel.load()) return cancelled();
  // The raster as stored, top row first; the orientation is applied after.
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  auto* raster = reinterpret_cast<std::uint32_t*>(image.rgba.data());
  if (TIFFReadRGBAImageOriented(tiff, width, height, raster, ORIENTATION_TOPLEFT, 0) != 1) {
    return unsupported("TIFF data");
  }
  // ABGR words: R in the lowest byte, which on this little-endian machine
  // is already R, G, B, A in memory order.
  return image;
}

// ---- BMP ----------------------------------------------------------------------

EngineResult<DecodedImage> decode_bmp(Bytes bytes, const std::atomic<bool>& cancel) {
  // stb_image takes the length as an int, so a larger input has to be refused before the casts
  // below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return unsupported("BMP size");
  int width = 0;
  int height = 0;
  int channels = 0;
  if (stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels) == 0) {
    return unsupported("BMP header");
  }
  // Checked from the header alone, because stb_image allocates its own pixel buffer while loading.
  ZV_TRY(check_dimensions(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)));
  if (cancel.load()) return cancelled();
  // The final 4 requests RGBA whatever the file stores; `channels` still receives the file's own
  // count.
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 4);
  if (pixels == nullptr) return unsupported("BMP data");
  DecodedImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  const std::size_t size = image.width * std::size_t{image.height} * 4;
  image.rgba.assign(pixels, pixels + size);
  // stb_image's buffer is a second copy of the picture, so it is zeroed before being freed.
  core::text::wipe(pixels, size);
  stbi_image_free(pixels);
  return image;
}

}  // namespace

std::optional<ImageFormat> image_format_for_media_type(std::string_view media_type) {
  static constexpr std::pair<std::string_view, ImageFormat> kTable[] = {
      {"image/png", ImageFormat::Png},   {"image/jpeg", ImageFormat::Jpeg},   {"image/gif", ImageFormat::Gif},
      {"image/webp", ImageFormat::WebP}, {"image/tiff", ImageFormat::Tiff},   {"image/x-tiff", ImageFormat::Tiff},
      {"image/bmp", ImageFormat::Bmp},   {"image/x-ms-bmp", ImageFormat::Bmp},
  };
  // The match is exact: upper-case letters or an added parameter give nullopt. Two TIFF names and
  // two BMP names share a format.
  for (const auto& [name, format] : kTable) {
    if (name == media_type) return format;
  }
  return std::nullopt;
}

std::optional<ImageFormat> sniff_image_format(Bytes bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  if (starts_with(bytes, "\xFF\xD8\xFF")) return ImageFormat::Jpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return ImageFormat::Gif;
  // RIFF is a container also used for audio and video, so the form type at offset 8 is needed to
  // recognise WebP.
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return ImageFormat::WebP;
  // These prefixes contain a zero byte, so their lengths are given; a view made from the bare
  // literal would stop at the zero.
  if (starts_with(bytes, std::string_view("II*\0", 4)) || starts_with(bytes, std::string_view("MM\0*", 4))) {
    return ImageFormat::Tiff;
  }
  if (starts_with(bytes, "BM")) return ImageFormat::Bmp;
  return std::nullopt;
}

// Accepts Exif data with or without its six-byte header, since JPEG markers carry it and PNG
// chunks do not. Answers 1, meaning upright, for empty, unreadable or out-of-range data.
int exif_orientation(Bytes exif) {
  if (exif.empty()) return 1;
  // The loader wants the "Exif" header in front of the TIFF data.
  std::vector<std::uint8_t> block;
  if (!starts_with(exif, std::string_view("Exif\0\0", 6))) {
    block.assign({'E', 'x', 'i', 'f', 0, 0});
  }
  block.insert(block.end(), exif.begin(), exif.end());
  ExifData* data = exif_data_new();
  if (data == nullptr) return 1;
  // With this option on, libexif may alter entries while loading to fit the specification; here
  // the stored tag is wanted as it is.
  exif_data_unset_option(data, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(data, block.data(), static_cast<unsigned int>(block.size()));
  int orientation = 1;
  // Format, count and size are tested before exif_get_short, which reads two bytes in the file's
  // own byte order.
  if (ExifEntry* entry = exif_data_get_entry(data, EXIF_TAG_ORIENTATION);
      entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->size >= 2) {
    const int value = exif_get_short(entry->data, exif_data_get_byte_order(data));
    if (value >= 1 && value <= 8) orientation = value;
  }
  exif_data_unref(data);
  return orientation;
}

// Rewrites the pixels so that the picture is upright without its tag. 1 and values outside 2 to 8
// change nothing.
void apply_orientation(DecodedImage& image, int orientation) {
  if (orientation < 2 || orientation > 8) return;
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  // Orientations 5 to 8 involve a quarter turn or a transposition, so width and height trade
  // places.
  const bool swaps = orientation >= 5;
  const std::size_t out_w = swaps ? h : w;
  const std::size_t out_h = swaps ? w : h;
  core::text::SecureBytes out(image.rgba.size());
  // Walks the output and looks up the source of each pixel, so each output pixel is written
  // exactly once.
  for (std::size_t y = 0; y < out_h; ++y) {
    for (std::size_t x = 0; x < out_w; ++x) {
      std::size_t sx = x;
      std::size_t sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        // A quarter turn clockwise. For a source 3 wide and 2 high the output is 2 wide and 3
        // high, and its top-left pixel comes from x 0, y 1, the source's bottom-left.
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        case 8: sx = w - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(out.data() + (y * out_w + x) * 4, image.rgba.data() + (sy * w + sx) * 4, 4);
    }
  }
  image.rgba = std::move(out);
  image.width = static_cast<std::uint32_t>(out_w);
  image.height = static_cast<std::uint32_t>(out_h);
}

EngineResult<DecodedImage> decode_image(Bytes bytes, const std::atomic<bool>& cancel) {
  if (cancel.load()) return cancelled();
  const auto format = sniff_image_format(bytes);
  if (!format) return unsupported("image format");
  // GIF and BMP are not given this variable, so they keep 1 and pass through apply_orientation
  // unchanged.
  int orientation = 1;
  EngineResult<DecodedImage> image = unsupported("image format");
  switch (*format) {
    case ImageFormat::Png: image = decode_png(bytes, cancel, orientation); break;
    case ImageFormat::Jpeg: image = decode_jpeg(bytes, cancel, orientation); break;
    case ImageFormat::Gif: image = decode_gif(bytes, cancel); break;
    case ImageFormat::WebP: image = decode_webp(bytes, cancel, orientation); break;
    case ImageFormat::Tiff: image = decode_tiff(bytes, cancel, orientation); break;
    case ImageFormat::Bmp: image = decode_bmp(bytes, cancel); break;
  }
  if (!image) return image;
  if (cancel.load()) return cancelled();
  // Must follow a successful decode, and it may swap width and height, so callers should take the
  // dimensions from the result and not from the file's header.
  apply_orientation(*image, orientation);
  if (cancel.load()) return cancelled();
  return image;
}

namespace {

// A zlib stream at level 1 fed row by row.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit(&stream_, 1) == Z_OK; }
  ~Deflater() {
    // After a failed deflateInit there is no stream to end.
    if (ok_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `bytes` and appends the output to out_. Passing `last` as true finishes the stream,
  // so it has to be the final call before take(); the data may be empty then.
  bool feed(Bytes bytes, bool last) {
    if (!ok_) return false;
    stream_.next_in = const_cast<Bytef*>(bytes.data());
    stream_.avail_in = static_cast<uInt>(bytes.size());
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    std::uint8_t buffer[16384];
    for (;;) {
      stream_.next_out = buffer;
      stream_.avail_out = sizeof buffer;
      const int status = deflate(&stream_, flush);
      // Z_BUF_ERROR is not treated as a failure: it just means that no progress was possible, and
      // the test below decides whether to stop.
      if (status == Z_STREAM_ERROR) return false;
      out_.insert(out_.end(), buffer, buffer + (sizeof buffer - stream_.avail_out));
      // An ordinary call is done once the input is used up and the buffer was not filled; a full
      // buffer may mean that more output is waiting. The last call loops until zlib reports the
      // end of the stream.
      if (last ? status == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) return true;
    }
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  z_stream stream_{};
  bool ok_ = false;
  std::vector<std::uint8_t> out_;
};

}  // namespace

// Splits the decoded pixels into two separate zlib streams, three colour bytes per pixel in one
// and one alpha byte in the other. An opaque image leaves packed.alpha as it was constructed.
EngineResult<PackedImage> pack_pixels(Bytes bytes, const std::atomic<bool>& cancel) {
  ZV_TRY_ASSIGN(const DecodedImage image, decode_image(bytes, cancel));
  Deflater rgb;
  Deflater alpha;
  bool translucent = false;
  core::text::SecureBytes rgb_row(std::size_t{image.width} * 3);
  core::text::SecureBytes alpha_row(image.width);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (cancel.load()) return cancelled();
    const std::uint8_t* in = image.rgba.data() + std::size_t{y} * image.width * 4;
    for (std::uint32_t x = 0; x < image.width; ++x, in += 4) {
      std::memcpy(rgb_row.data() + std::size_t{x} * 3, in, 3);
      alpha_row[x] = in[3];
      // Whether alpha is needed is known only after the last pixel, so alpha rows are compressed
      // all along and dropped if every value was 255.
      translucent = translucent || in[3] < 255;
    }
    if (!rgb.feed(rgb_row, false) || !alpha.feed(alpha_row, false)) {
      return engine_failure(EngineError::Io, "image compression");
    }
  }
  if (cancel.load()) return cancelled();
  PackedImage packed;
  packed.width = image.width;
  packed.height = image.height;
  // The final empty feed writes out what zlib still holds; without it the stream would be cut
  // short.
  if (!rgb.feed({}, true)) return engine_failure(EngineError::Io, "image compression");
  packed.rgb = rgb.take();
  if (translucent) {
    if (!alpha.feed({}, true)) return engine_failure(EngineError::Io, "image compression");
    packed.alpha = alpha.take();
  }
  return packed;
}

EngineResult<std::vector<std::uint8_t>> thumbnail_png(Bytes bytes, const std::atomic<bool>& cancel,
                                                      std::uint32_t box) {
  ZV_TRY_ASSIGN(DecodedImage image, decode_image(bytes, cancel));
  // An image that already fits the box is not enlarged.
  if (image.width > box || image.height > box) {
    const double scale = std::min(double(box) / image.width, double(box) / image.height);
    // The smaller ratio preserves the proportions, and adding 0.5 rounds to nearest. For 400 by
    // 300 in a box of 100 the scale is 0.25: 100.5 is capped at 100 and 75.5 truncates to 75. The
    // lower bound of 1 keeps a very thin image from losing a side: 1000 by 1 would give 100 by
    // 0.6, and so 0.
    const auto width = static_cast<std::uint32_t>(std::max(1.0, std::min<double>(box, image.width * scale + 0.5)));
    const auto height = static_cast<std::uint32_t>(std::max(1.0, std::min<double>(box, image.height * scale + 0.5)));
    core::text::SecureBytes scaled(std::size_t{width} * height * 4);
    // Channel 3 is named as alpha, so colours are weighted by it and transparent pixels do not
    // bleed into their neighbours. Colour is averaged in linear light.
    if (stbir_resize_uint8_srgb(image.rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0,
                                scaled.data(), static_cast<int>(width), static_cast<int>(height), 0, 4, 3, 0) == 0) {
      return unsupported("image scaling");
    }
    image.rgba = std::move(scaled);
    image.width = width;
    image.height = height;
  }
  if (cancel.load()) return cancelled();
  bool opaque = true;
  // Looks at the alpha bytes alone and stops at the first that is not 255.
  for (std::size_t i = 3; i < image.rgba.size() && opaque; i += 4) opaque = image.rgba[i] == 255;
  core::text::SecureBytes rgb;
  const std::uint8_t* pixels = image.rgba.data();
  // An opaque image is packed to three bytes per pixel so that the PNG carries no alpha channel.
  // `pixels` then points into `rgb`, which has to live until the encoding is done.
  if (opaque) {
    rgb.resize(std::size_t{image.width} * image.height * 3);
    for (std::size_t i = 0, o = 0; i < image.rgba.size(); i += 4, o += 3) std::memcpy(rgb.data() + o, pixels + i, 3);
    pixels = rgb.data();
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A first encoding pass without an output buffer, made to learn the size. This libpng macro
  // takes `png` and `size` by name and stores the result in `size`.
  if (png_image_write_get_memory_size(png, size, 0, pixels, 0, nullptr) == 0) {
    png_image_free(&png);
    return engine_failure(EngineError::Io, "thumbnail encoding");
  }
  std::vector<std::uint8_t> out(size);
  if (png_image_write_to_memory(&png, out.data(), &size, 0, pixels, 0, nullptr) == 0) {
    png_image_free(&png);
    return engine_failure(EngineError::Io, "thumbnail encoding");
  }
  // The second pass sets `size` to the number of bytes it wrote, so the vector is trimmed to
  // match.
  out.resize(size);
  return out;
}

}  // namespace zelvan::pdf_images
