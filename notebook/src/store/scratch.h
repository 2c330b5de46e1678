// Scratch files.
//
// Files that live outside the database (rendered or imported audio,
// exports, images handed to a model, backup copies of the notebook) are
// made in the folder "scratch" under the notebook root, or in an area
// folder inside it, named by a fresh random UUID and the caller's
// extension. The scratch clean-up throws them away.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/engine_error.h"
#include "store/notebook_store.h"

namespace zelvan::store {

// An open file descriptor, closed when dropped.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

struct ScratchFile {
  std::filesystem::path path;
  FileHandle handle;  // open for reading and writing
};

// Creates a new, empty file root/"scratch"/area/"<uuid>.<extension>",
// making the folders it needs. `area` (empty for the scratch folder itself,
// "exports" for the export module) and `extension` are the engine's own
// constants. Never replaces an existing file. Failures are Io.
EngineResult<ScratchFile> new_scratch_path(const std::filesystem::path& root, std::string_view area,
                                           std::string_view extension);

}  // namespace zelvan::store
