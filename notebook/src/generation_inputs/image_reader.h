// The bytes of one stored picture, read chunk by chunk without assembling
// the file: at most one decrypted chunk is held (wiped when replaced or
// dropped), and a chunk that no longer has the length it had when the
// reader was made is refused. The header probe reads through it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/engine_error.h"
#include "capture_gate/capture_gate.h"
#include "common/expected.h"
#include "domain/ids.h"
#include "store/notebook_store.h"
#include "text/secure.h"

namespace zelvan::generation_inputs {

using core::domain::Uuid;

// What the stream's user (a header decoder) sees of a failed read or seek.
inline constexpr std::string_view kChunkUnavailable = "image chunk unavailable";
inline constexpr std::string_view kChunkChanged = "image chunk changed";
inline constexpr std::string_view kInvalidSeek = "invalid image seek";
template <class T>
using ImageIo = core::Expected<T, std::string_view>;

// Where a signed seek counts from.
enum class SeekOrigin : std::uint8_t { End, Current };

class ChunkedImageReader {
 public:
  // `chunk_ends` starts with 0 and holds the running total after each
  // stored chunk; the store and the gate are borrowed for the reader's life.
  ChunkedImageReader(NotebookStore& store, const Uuid& asset_id, std::vector<std::uint64_t> chunk_ends,
                     const CaptureGate& gate);

  std::uint64_t size() const { return chunk_ends_.empty() ? 0 : chunk_ends_.back(); }
  std::uint64_t position() const { return position_; }
  // The engine failure behind the last failed read, which the caller
  // reports instead of treating the picture as unreadable.
  const std::optional<EngineError>& recorded_error() const { return recorded_; }

 private:
  friend ImageIo<std::size_t> read_image_chunk(ChunkedImageReader& reader, std::span<std::uint8_t> buffer);
  friend ImageIo<std::uint64_t> seek_image_cursor(ChunkedImageReader& reader, std::uint64_t from_start);
  friend ImageIo<std::uint64_t> seek_image_cursor(ChunkedImageReader& reader, SeekOrigin origin, std::int64_t offset);
  ImageIo<void> load(std::uint64_t chunk);

  NotebookStore& store_;
  Uuid asset_id_;
  std::vector<std::uint64_t> chunk_ends_;
  const CaptureGate& gate_;
  std::uint64_t position_ = 0;
  std::optional<std::uint64_t> cached_index_;
  core::text::SecureBytes cached_;
  std::optional<EngineError> recorded_;
};

// Reads up to the buffer's length from the position, never past the end of
// the chunk that holds it (callers loop): 0 at or past the end.
ImageIo<std::size_t> read_image_chunk(ChunkedImageReader& reader, std::span<std::uint8_t> buffer);
// Moves the position to `from_start`, or by a signed offset from the end or
// the current position; a position below 0 or past 2^64 - 1 is refused and
// the position stays. Past the end is allowed (reads there give 0).
ImageIo<std::uint64_t> seek_image_cursor(ChunkedImageReader& reader, std::uint64_t from_start);
ImageIo<std::uint64_t> seek_image_cursor(ChunkedImageReader& reader, SeekOrigin origin, std::int64_t offset);

// Pictures handed to a model: PNG or JPEG, each side 1 to 8,192 pixels and
// at most 16,000,000 pixels.
inline constexpr std::uint32_t kMaxImageSide = 8192;
inline constexpr std::uint64_t kMaxImagePixels = 16'000'000;

// Width and height of a picture declared exactly "image/png" or
// "image/jpeg" whose bytes carry that format's signature, read from its
// header by the format's decoder through an 8 KiB buffer; none for any
// other type, signature, an unreadable header or a size outside the limits
// (and for a failed read: see the reader's recorded error).
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_image(ChunkedImageReader& reader,
                                                                   std::string_view mime_type);

}  // namespace zelvan::generation_inputs
