/*
 * Makes scratch files on disk and hands each back with its open descriptor, which one FileHandle
 * at a time owns and closes. Creating and opening happen in one call, so the path and the handle
 * name the same file.
 */
#include "store/scratch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "domain/ids.h"

namespace zelvan::store {

namespace fs = std::filesystem;

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the handle empty.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  // Cleared because the destructor closes too, and the system may by then have given the number to
  // another file.
  fd_ = -1;
}

EngineResult<ScratchFile> new_scratch_path(const fs::path& root, std::string_view area, std::string_view extension) {
  fs::path folder = root / "scratch";
  if (!area.empty()) folder /= fs::path(area);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return engine_failure(EngineError::Io, "create " + folder.string() + ": " + error.message());

  const std::optional<std::string> id = core::new_id();
  if (!id) return engine_failure(EngineError::Io, "no random bytes for a scratch file name");
  ScratchFile file;
  file.path = folder / (*id + "." + std::string(extension));
  // O_EXCL: a scratch file is never shared, so an existing name is a failure.
  const int fd = ::open(file.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return engine_failure(EngineError::Io,
                          "create " + file.path.string() + ": " + std::generic_category().message(errno));
  }
  file.handle = FileHandle(fd);
  return file;
}

}  // namespace zelvan::store
