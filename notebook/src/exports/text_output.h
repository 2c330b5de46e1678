// Where rendered export bytes go: a destination (an owned file, or a
// caller's bounded buffer), the cancellable writer in front of it that
// refuses every write once the export's cancel token has lapsed, and the
// 8,192-byte buffer the text writers stream through.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "exports/export_sink.h"

namespace zelvan::exports {

class ExportDestination {
 public:
  virtual ~ExportDestination() = default;
  // Takes some of `bytes` (at least one unless it fails) and says how many.
  virtual EngineResult<std::size_t> write(std::span<const char> bytes) = 0;
  virtual EngineResult<void> flush() { return {}; }
};

// An open file descriptor that the caller owns.
class FileDestination final : public ExportDestination {
 public:
  explicit FileDestination(int fd) : fd_(fd) {}
  EngineResult<std::size_t> write(std::span<const char> bytes) override;

 private:
  int fd_;
};

// Tests the token before every write and hands at most 16,384 bytes on; a
// lapsed token fails the write with the I/O text "capture_priority".
class CancellableWriter {
 public:
  static constexpr std::size_t kMaxWrite = 16384;
  CancellableWriter(const ExportCancel& cancel, ExportDestination& inner) : cancel_(cancel), inner_(inner) {}
  EngineResult<std::size_t> write(std::span<const char> bytes);
  EngineResult<void> flush() { return inner_.flush(); }

 private:
  const ExportCancel& cancel_;
  ExportDestination& inner_;
};

// Whole writes through an 8,192-byte buffer: buffered bytes reach the
// writer when a write does not fit in the free space (a write of 8,192
// bytes or more then goes straight through) and at flush.
class BufferedOutput {
 public:
  static constexpr std::size_t kBufferBytes = 8192;
  explicit BufferedOutput(CancellableWriter writer) : writer_(writer) { buffer_.reserve(kBufferBytes); }
  // Hands what is still buffered on once more, errors ignored.
  ~BufferedOutput();
  BufferedOutput(const BufferedOutput&) = delete;
  BufferedOutput& operator=(const BufferedOutput&) = delete;

  EngineResult<void> write(std::string_view bytes);
  EngineResult<void> flush();

 private:
  EngineResult<void> write_through(std::string_view bytes);
  CancellableWriter writer_;
  std::string buffer_;
};

}  // namespace zelvan::exports
