#include "exports/text_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelvan::exports {

EngineResult<std::size_t> FileDestination::write(std::span<const char> bytes) {
  for (;;) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno != EINTR) return engine_failure(EngineError::Io, std::string("export write: ") + std::strerror(errno));
  }
}

EngineResult<std::size_t> CancellableWriter::write(std::span<const char> bytes) {
  if (!cancel_.check()) return engine_failure(EngineError::Io, "capture_priority");
  return inner_.write(bytes.first(std::min(bytes.size(), kMaxWrite)));
}

BufferedOutput::~BufferedOutput() {
  if (!buffer_.empty()) (void)write_through(buffer_);
}

EngineResult<void> BufferedOutput::write_through(std::string_view bytes) {
  while (!bytes.empty()) {
    ZV_TRY_ASSIGN(const std::size_t taken, writer_.write(std::span<const char>(bytes.data(), bytes.size())));
    if (taken == 0) return engine_failure(EngineError::Io, "export output took nothing");
    bytes.remove_prefix(taken);
  }
  return {};
}

EngineResult<void> BufferedOutput::write(std::string_view bytes) {
  if (bytes.size() <= kBufferBytes - buffer_.size()) {
    buffer_.append(bytes);
    return {};
  }
  ZV_TRY(write_through(buffer_));
  buffer_.clear();
  if (bytes.size() >= kBufferBytes) return write_through(bytes);
  buffer_.append(bytes);
  return {};
}

EngineResult<void> BufferedOutput::flush() {
  ZV_TRY(write_through(buffer_));
  buffer_.clear();
  return writer_.flush();
}

}  // namespace zelvan::exports
