/*
 * Repeats write, read and fsync until the whole request is done or a real error comes; an empty
 * span succeeds without a system call.
 */
#include "platform/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace core::platform {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A result of 0 sets no errno, so one is supplied for the caller.
      if (put == 0) errno = EIO;
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool read_exact(int fd, std::span<std::uint8_t> bytes) {
  std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    // After a short read of 4 out of 10 bytes, the next call asks for 6 at offset 4.
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace core::platform
