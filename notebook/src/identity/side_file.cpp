/*
 * Reads and replaces small files with POSIX calls, turning system errors into Io failures that
 * name the step and the path. A replacement writes and flushes a staging file, renames it over the
 * target, then flushes the folder. That order matters: the target name must not point at content
 * that has not reached the disk. Descriptors are owned by a scope object, so early returns close
 * them.
 */
#include "identity/side_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/file_io.h"

namespace zelvan::pairing {
namespace {

namespace fs = std::filesystem;

// Owns one file descriptor. A negative value, from a failed open, is held but not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the failure a deferred write may surface here.
  bool close() {
    const int fd = fd_;
    // Cleared before the call so the destructor does not close the same number again, even when
    // this close reports a failure.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

core::Unexpected<EngineError> io_failure(const std::string& what, const fs::path& path, int error) {
  return engine_failure(EngineError::Io, what + " " + path.string() + ": " + std::strerror(error));
}

// Writes and flushes the staging file. Once it has been created, a failure
// removes it again: a half-written file is of no use to anyone.
EngineResult<void> write_pending(const fs::path& pending, std::span<const std::uint8_t> bytes) {
  Descriptor file(::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) return io_failure("create", pending, errno);
  // The three steps share one result, so the clean-up below covers a failure in any of them.
  auto written = [&]() -> EngineResult<void> {
    if (!core::platform::write_all(file.get(), bytes)) return io_failure("write", pending, errno);
    if (::fsync(file.get()) != 0) return io_failure("flush", pending, errno);
    if (!file.close()) return io_failure("close", pending, errno);
    return {};
  }();
  if (!written) {
    std::error_code ignored;
    fs::remove(pending, ignored);
  }
  return written;
}

// A rename changes the folder's entries, not the file's data, so the folder needs an fsync of its
// own.
EngineResult<void> flush_folder_of(const fs::path& folder) {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return io_failure("open folder", folder, errno);
  if (::fsync(dir.get()) != 0) return io_failure("flush folder", folder, errno);
  return {};
}

}  // namespace

EngineResult<std::optional<std::vector<std::uint8_t>>> read_side_file(const fs::path& path, std::size_t limit) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return io_failure("open", path, errno);
  }
  // Sized by the file, not by the limit: the limit may be far larger than
  // what is stored, and a file that grows while it is read grows the buffer.
  struct stat status {};
  const std::size_t expected =
      ::fstat(file.get(), &status) == 0 && status.st_size >= 0 ? static_cast<std::size_t>(status.st_size) : 0;
  // The extra byte lets the end be seen without growing. With a 120-byte file and a limit of 257
  // the buffer is 121: the first read gives 120, the second has one byte of room and returns 0.
  std::vector<std::uint8_t> bytes(std::min(limit, expected + 1));
  std::size_t done = 0;
  while (done < limit) {
    // A full buffer must grow before the next read, because a read of zero bytes returns 0 and
    // would pass for the end of the file. As `done` is below `limit`, doubling with the cap still
    // adds room.
    if (done == bytes.size()) bytes.resize(std::min(limit, 2 * bytes.size()));
    const ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure("read", path, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

EngineResult<void> replace_side_file(const fs::path& target, const fs::path& pending,
                                     std::span<const std::uint8_t> bytes, std::uint64_t limit, bool flush_folder) {
  if (bytes.size() > limit) return engine_failure(EngineError::ObjectTooLarge, "side file larger than it is read");
  ZV_TRY(write_pending(pending, bytes));
  if (::rename(pending.c_str(), target.c_str()) != 0) {
    // Saved first because removing the staging file may change errno.
    const int error = errno;
    std::error_code ignored;
    fs::remove(pending, ignored);
    return io_failure("rename", pending, error);
  }
  if (!flush_folder) return {};
  fs::path folder = target.parent_path();
  // A bare file name has no parent path, and opening an empty path would fail.
  if (folder.empty()) folder = ".";
  return flush_folder_of(folder);
}

}  // namespace zelvan::pairing
