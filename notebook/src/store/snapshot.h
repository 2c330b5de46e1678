// Scratch files and snapshots.
//
// Files that live outside the database (rendered or imported audio,
// exports, images handed to a model, backup copies of the notebook) are
// made in the folder "scratch" under the notebook root, or in an area
// folder inside it, named by a fresh random UUID and the caller's
// extension. The scratch clean-up throws them away.
#pragma once

#include <filesystem>
#include <string_view>

#include "ffi/engine_error.h"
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

// Writes a backup copy of the notebook database into a new scratch file
// "<uuid>.zelvan" and answers its path. The copy is a rollback-journal
// database whose rows are the live notebook's sealed payloads, so it opens
// only with the same key; device-bound state (cloud sync, assistant
// clients) is cleared in it, and the live notebook is not changed.
//
// Deferrable: refused with CapturePriority while a recording holds
// priority, and stopped with CapturePriority as soon as priority is
// reserved or released during the copy. A busy or locked database is
// Conflict, other database failures Database. On every failure the scratch
// file is removed again.
EngineResult<std::filesystem::path> write_snapshot(NotebookStore& store);

}  // namespace zelvan::store
