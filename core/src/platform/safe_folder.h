// The one way into a folder the user chose: every step goes through a
// descriptor opened by walking the path from "/" one component at a time
// without following links, so a link planted anywhere on the way, or a
// folder swapped meanwhile, never redirects a write. New files are written
// under a partial name created exclusively, flushed, then moved to their
// final name without ever replacing a file; the partial file is removed on
// every way out.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace core::platform {

inline constexpr std::size_t kLongestFolderPath = 4096;

// An open descriptor, closed when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// The facts of a file that tell whether it changed.
struct FileFacts {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  bool regular = false;
  bool operator==(const FileFacts&) const = default;
};

// An existing file opened for reading: never through a link, and without
// waiting on a special file.
class ExistingFile {
 public:
  // Read from the open descriptor; none when they could not be read.
  const std::optional<FileFacts>& facts() const { return facts_; }
  // Exactly bytes.size() bytes; false when the file ends first or reading fails.
  bool read_exact(std::span<std::uint8_t> bytes);
  // True when the file holds no further byte (a read failure is false).
  bool at_end();

 private:
  friend class SafeFolder;
  ExistingFile(FileDescriptor fd, std::optional<FileFacts> facts) : fd_(std::move(fd)), facts_(facts) {}
  FileDescriptor fd_;
  std::optional<FileFacts> facts_;
};

class SafeFolder;

// A new file written under a partial name in a folder; unlinked when
// dropped unless it was moved to its final name.
class PartialFile {
 public:
  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  PartialFile(const PartialFile&) = delete;
  ~PartialFile();

  bool write(std::span<const std::uint8_t> bytes);
  // Flushes the contents to stable storage and closes the file.
  bool sync_and_close();

  enum class Move { Moved, TargetExists, Failed };
  // Moves the closed partial file to `final_name` in its folder without
  // replacing anything there, then flushes the folder.
  Move move_to(std::string_view final_name);

 private:
  friend class SafeFolder;
  PartialFile(int folder_fd, std::string name, FileDescriptor fd) : folder_fd_(folder_fd), name_(std::move(name)), fd_(std::move(fd)) {}
  int folder_fd_ = -1;  // borrowed from the SafeFolder, which outlives this
  std::string name_;
  FileDescriptor fd_;
  bool present_ = true;
};

class SafeFolder {
 public:
  // The folder at `path`: absolute, at most 4096 bytes, no "." or ".."
  // component, and every component up to the folder itself a directory
  // that is no link. None when any of this fails or cannot be seen.
  static std::optional<SafeFolder> open(std::string_view path);

  // The path still leads, by the same rules, to the folder held open.
  bool still_at(std::string_view path) const;

  // The facts of the entry `name` read without following a link; none when
  // they cannot be read (nothing there, or nothing this call may look at).
  // A file made meanwhile is still never replaced: moves refuse to.
  std::optional<FileFacts> entry(std::string_view name) const;
  // The entry opened for reading without following a link; none when it
  // cannot be opened or is no regular file. When the facts of the opened
  // file cannot be read it is still answered, without them.
  std::optional<ExistingFile> open_existing(std::string_view name) const;
  // A new file made exclusively under `name`; none when it cannot be made.
  std::optional<PartialFile> create_partial(std::string_view name) const;

  int fd() const { return fd_.get(); }

 private:
  explicit SafeFolder(FileDescriptor fd) : fd_(std::move(fd)) {}
  FileDescriptor fd_;
};

// A name that stays inside its folder: not empty, no "/" or NUL, not "." or "..".
bool is_plain_name(std::string_view name);

namespace testing {
// While one lives, the facts of a file that `SafeFolder::open_existing`
// opens cannot be read, as when the file system fails to answer.
class ScopedUnreadableOpenedFacts {
 public:
  ScopedUnreadableOpenedFacts();
  ~ScopedUnreadableOpenedFacts();
  ScopedUnreadableOpenedFacts(const ScopedUnreadableOpenedFacts&) = delete;
  ScopedUnreadableOpenedFacts& operator=(const ScopedUnreadableOpenedFacts&) = delete;
};
}  // namespace testing

}  // namespace core::platform
