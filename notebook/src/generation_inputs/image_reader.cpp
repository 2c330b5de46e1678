/*
 * Reads a stored picture through a movable position and finds its width and height from the header
 * alone. A probe pulls bytes from the chunked reader into a small buffer, compares the signature
 * with the declared type, rewinds, and lets libpng or libjpeg parse the header from that buffer.
 * Decoder failures leave by long jumps that end in the header functions here and come out as an
 * empty result. A failure of the gate or the store is kept in the reader, since the decoders can
 * only see that bytes are missing.
 */
#include "generation_inputs/image_reader.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>

// clang-format off
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include "documents/documents.h"
#include "images/image_decode.h"

namespace zelvan::generation_inputs {

ChunkedImageReader::ChunkedImageReader(NotebookStore& store, const Uuid& asset_id,
                                       std::vector<std::uint64_t> chunk_ends, const CaptureGate& gate)
    : store_(store), asset_id_(asset_id), chunk_ends_(std::move(chunk_ends)), gate_(gate) {}

ImageIo<void> ChunkedImageReader::load(std::uint64_t chunk) {
  // The old chunk is forgotten before anything can fail, so after a failed load no index claims a
  // cached chunk and the next read tries again.
  cached_index_.reset();
  cached_ = {};  // the allocator wipes the released bytes
  // The gate is asked before each chunk is fetched, which lets a recording stop a long read
  // between chunks.
  if (auto open = gate_.check(); !open) {
    // The stream's user gets a fixed text; the full error stays here for the caller to fetch once
    // the decoder has given up.
    recorded_ = std::move(open).error();
    return core::fail(kChunkUnavailable);
  }
  auto bytes = documents::read_attachment_chunk(store_, asset_id_, chunk);
  if (!bytes) {
    recorded_ = std::move(bytes).error();
    return core::fail(kChunkUnavailable);
  }
  // Chunk k covers ends[k] up to ends[k + 1]. With ends {0, 10, 20, 23}, chunk 2 must hold 3
  // bytes; another length would shift the offsets computed from these ends.
  if (bytes->size() != chunk_ends_[chunk + 1] - chunk_ends_[chunk]) {
    recorded_ = EngineError(EngineError::AuthenticationFailed, "image chunk changed");
    return core::fail(kChunkChanged);
  }
  cached_ = std::move(*bytes);
  // Set last, so an index is present only for a chunk whose length was checked.
  cached_index_ = chunk;
  return {};
}

ImageIo<std::size_t> read_image_chunk(ChunkedImageReader& reader, std::span<std::uint8_t> buffer) {
  // Stopping at the size also guarantees that the search below finds an end past the position.
  if (buffer.empty() || reader.position_ >= reader.size()) return std::size_t{0};
  const auto& ends = reader.chunk_ends_;
  // The first end past the position closes the chunk that holds it.
  const auto end = std::upper_bound(ends.begin(), ends.end(), reader.position_);
  const auto chunk = static_cast<std::uint64_t>(end - ends.begin()) - 1;
  // An empty index differs from any chunk number, so the first read loads too. A failed load
  // returns here with the position unmoved.
  if (reader.cached_index_ != chunk) ZV_TRY(reader.load(chunk));
  const std::uint64_t inside = reader.position_ - ends[chunk];
  // Stops at the chunk's end: with 10-byte chunks, position 18 and a buffer of 8 give 2 bytes, and
  // the next call goes on in the following chunk.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), reader.cached_.size() - inside));
  std::memcpy(buffer.data(), reader.cached_.data() + inside, n);
  reader.position_ += n;
  return n;
}

ImageIo<std::uint64_t> seek_image_cursor(ChunkedImageReader& reader, std::uint64_t from_start) {
  // The cached chunk is kept, so going back to the start costs no new read while the first chunk
  // is still held.
  reader.position_ = from_start;
  return from_start;
}

ImageIo<std::uint64_t> seek_image_cursor(ChunkedImageReader& reader, SeekOrigin origin, std::int64_t offset) {
  const std::uint64_t base = origin == SeekOrigin::End ? reader.size() : reader.position_;
  std::uint64_t moved = 0;
  if (offset >= 0) {
    const auto forward = static_cast<std::uint64_t>(offset);
    // Compared by subtraction, because the sum itself could wrap around.
    if (forward > std::numeric_limits<std::uint64_t>::max() - base) return core::fail(kInvalidSeek);
    moved = base + forward;
  } else {
    // The magnitude of the most negative offset still fits an unsigned value.
    const std::uint64_t back = std::uint64_t{0} - static_cast<std::uint64_t>(offset);
    // For offset -5 the magnitude is 5, so from position 3 the move is refused before the position
    // is touched.
    if (back > base) return core::fail(kInvalidSeek);
    moved = base - back;
  }
  reader.position_ = moved;
  return moved;
}

namespace {

// The header decoders read through this buffer, which holds decrypted bytes
// and is wiped when dropped.
class BufferedImage {
 public:
  explicit BufferedImage(ChunkedImageReader& reader) : reader_(reader) {}
  ~BufferedImage() { core::text::wipe(buffer_.data(), buffer_.size()); }
  // A copy would share the reader, and each of the two would take bytes that the other then
  // misses.
  BufferedImage(const BufferedImage&) = delete;
  BufferedImage& operator=(const BufferedImage&) = delete;

  // Up to `size` bytes into `out`; 0 at the end; false when the read failed.
  bool read(std::uint8_t* out, std::size_t size, std::size_t& got) {
    got = 0;
    if (size == 0) return true;
    // At the end of the picture the refill succeeds with 0 bytes, so `got` stays 0 and the call
    // still returns true.
    if (at_ == filled_ && !refill()) return false;
    got = std::min(size, filled_ - at_);
    std::memcpy(out, buffer_.data() + at_, got);
    at_ += got;
    return true;
  }
  // Exactly `size` bytes, or false.
  bool read_exact(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      std::size_t got = 0;
      // Getting nothing means the picture ended early; without this test the loop would not end.
      if (!read(out, size, got) || got == 0) return false;
      out += got;
      size -= got;
    }
    return true;
  }
  // The next bytes as they stand in the buffer (refilled when empty).
  std::span<const std::uint8_t> next() {
    // The end of the picture and a failed read both give an empty span.
    if (at_ == filled_ && !refill()) return {};
    const std::span<const std::uint8_t> out(buffer_.data() + at_, filled_ - at_);
    // The whole rest counts as consumed. The span points into the buffer and holds good until the
    // next refill overwrites it.
    at_ = filled_;
    return out;
  }
  bool rewind() {
    // The buffered bytes belong to the old position and must be dropped along with it.
    at_ = filled_ = 0;
    return static_cast<bool>(seek_image_cursor(reader_, 0));
  }

 private:
  bool refill() {
    // Emptied first, so a failed read leaves no stale bytes to be handed out again.
    at_ = filled_ = 0;
    auto got = read_image_chunk(reader_, buffer_);
    if (!got) return false;
    filled_ = *got;
    return true;
  }

  ChunkedImageReader& reader_;
  std::array<std::uint8_t, 8192> buffer_{};
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
};

using Size = std::pair<std::uint32_t, std::uint32_t>;

// ---- PNG header ---------------------------------------------------------------
// libpng leaves by a long jump on any failure: nothing with a destructor
// lives in the frames it jumps over.

void png_read_bytes(png_structp png, png_bytep out, png_size_t size) {
  auto* source = static_cast<BufferedImage*>(png_get_io_ptr(png));
  // png_error does not return; it ends at the setjmp in png_header.
  if (!source->read_exact(out, size)) png_error(png, "short read");
}
// Serves for errors and warnings alike. When it returns from an error, libpng makes the long jump
// itself.
void png_quiet(png_structp, png_const_charp) {}

bool png_header(png_structp png, png_infop info, BufferedImage& source, png_uint_32& width, png_uint_32& height) {
  // The jump target lives in this frame, so the libpng calls that can fail must be made from here,
  // while it is still active.
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_read_fn(png, &source, png_read_bytes);
  png_read_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  return true;
}

std::optional<Size> read_png_size(BufferedImage& source) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet, png_quiet);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  const bool read = info != nullptr && png_header(png, info, source, width, height);
  // Reached after success and after a jump, so the structs are freed on both ways; the info
  // pointer is passed only if it was created.
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (!read) return std::nullopt;
  return Size{width, height};
}

// ---- JPEG header --------------------------------------------------------------

struct JpegSource {
  // Must stay the first member: the callbacks receive a pointer to the manager and cast it back to
  // the whole struct. The same holds for JpegFailure.
  jpeg_source_mgr manager;
  BufferedImage* source;
};

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}
void jpeg_nothing(j_decompress_ptr) {}

boolean jpeg_fill(j_decompress_ptr info) {
  auto* source = reinterpret_cast<JpegSource*>(info->src);
  const std::span<const std::uint8_t> next = source->source->next();
  // Failing here means the callback never returns FALSE, which libjpeg would take as a request to
  // suspend and resume later.
  if (next.empty()) jpeg_fail(reinterpret_cast<j_common_ptr>(info));
  source->manager.next_input_byte = next.data();
  source->manager.bytes_in_buffer = next.size();
  return TRUE;
}

void jpeg_skip(j_decompress_ptr info, long count) {
  auto* source = reinterpret_cast<JpegSource*>(info->src);
  // A skip may run past the buffer. With 3,000 bytes left and full refills, skipping 20,000 takes
  // 3,000, then 8,192 twice, then 616. A count of 0 or less does nothing.
  while (count > 0) {
    if (source->manager.bytes_in_buffer == 0) jpeg_fill(info);
    const std::size_t n = std::min(static_cast<std::size_t>(count), source->manager.bytes_in_buffer);
    source->manager.next_input_byte += n;
    source->manager.bytes_in_buffer -= n;
    count -= static_cast<long>(n);
  }
}

bool jpeg_header(jpeg_decompress_struct& info, JpegFailure& failure, JpegSource& source, JDIMENSION& width,
                 JDIMENSION& height) {
  if (setjmp(failure.jump) != 0) return false;
  info.src = &source.manager;
  // TRUE asks for an image, so a file that holds only tables is an error and not a header without
  // a size.
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
  width = info.image_width;
  height = info.image_height;
  return true;
}

std::optional<Size> read_jpeg_size(BufferedImage& buffered) {
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_fail;
  failure.manager.output_message = jpeg_quiet;
  jpeg_create_decompress(&info);
  // Zeroed, so bytes_in_buffer starts at 0 and libjpeg's first read goes through jpeg_fill.
  JpegSource source{};
  source.source = &buffered;
  source.manager.init_source = jpeg_nothing;
  source.manager.fill_input_buffer = jpeg_fill;
  source.manager.skip_input_data = jpeg_skip;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = jpeg_nothing;
  JDIMENSION width = 0;
  JDIMENSION height = 0;
  const bool read = jpeg_header(info, failure, source, width, height);
  jpeg_destroy_decompress(&info);
  if (!read) return std::nullopt;
  return Size{width, height};
}

}  // namespace

std::optional<Size> probe_image(ChunkedImageReader& reader, std::string_view mime_type) {
  using pdf_images::ImageFormat;
  const auto declared = pdf_images::image_format_for_media_type(mime_type);
  // Also true when the media type names no known format, so past this line `declared` holds a
  // value.
  if (declared != ImageFormat::Png && declared != ImageFormat::Jpeg) return std::nullopt;
  BufferedImage buffered(reader);
  std::array<std::uint8_t, 8> head{};
  if (!buffered.read_exact(head.data(), head.size())) return std::nullopt;
  // The bytes must agree with the declared type; a PNG labelled as JPEG stops here, before either
  // decoder sees it.
  if (pdf_images::sniff_image_format(head) != declared) return std::nullopt;
  // The decoders expect the file from its first byte, signature included.
  if (!buffered.rewind()) return std::nullopt;
  const std::optional<Size> size = *declared == ImageFormat::Png ? read_png_size(buffered) : read_jpeg_size(buffered);
  if (!size) return std::nullopt;
  const auto [width, height] = *size;
  // The sides and the area are separate limits: 4001 by 4000 has allowed sides but 16,004,000
  // pixels, and 8193 by 1 has few pixels but too long a side.
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide ||
      std::uint64_t{width} * height > kMaxImagePixels) {
    return std::nullopt;
  }
  return size;
}

}  // namespace zelvan::generation_inputs
