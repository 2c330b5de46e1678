/*
 * Opens a folder by walking its path without following links, then works on its entries relative
 * to the held descriptor, so a later change to the path does not redirect it. A new file is made
 * by create_partial, written, closed with sync_and_close and given its final name by move_to;
 * until it is renamed, its destructor deletes it. PartialFile only borrows the folder's
 * descriptor, so the SafeFolder must outlive it. An invalid descriptor or an empty optional
 * reports failure.
 */
#include "platform/safe_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/file_io.h"

namespace core::platform {
namespace {

std::atomic<bool> g_opened_facts_unreadable{false};

FileFacts facts_of(const struct stat& st) {
  return FileFacts{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   S_ISREG(st.st_mode)};
}

// Walks `path` from "/" through directories that are no links; the last
// component is opened for reading (so it can be flushed), the ones before
// it only as positions.
FileDescriptor walk(std::string_view path) {
  if (path.empty() || path.size() > kLongestFolderPath || path.front() != '/') return {};
  // c_str() ends at a NUL, so a name holding one would open a shorter name.
  if (path.find('\0') != std::string_view::npos) return {};
  FileDescriptor at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return {};
  std::size_t start = 1;
  // "/a//b/" yields a, an empty part, b and an empty part; the empty ones are skipped. "/" alone
  // yields no component and returns the root itself.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string component(path.substr(start, end - start));
    start = end + 1;
    if (component.empty()) continue;
    if (component == "." || component == "..") return {};
    const bool last = path.find_first_not_of('/', end) == std::string_view::npos;
    // O_DIRECTORY is needed beside O_NOFOLLOW: with O_PATH, O_NOFOLLOW alone would open a link
    // itself instead of failing.
    const int flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | (last ? O_RDONLY : O_PATH);
    FileDescriptor next(::openat(at.get(), component.c_str(), flags));
    if (!next.valid()) return {};
    at = std::move(next);
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return at;
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool ExistingFile::read_exact(std::span<std::uint8_t> bytes) { return platform::read_exact(fd_.get(), bytes); }

// Reads one byte to find out, so a false answer may have used up a byte; a read error is also
// false.
bool ExistingFile::at_end() {
  std::uint8_t extra = 0;
  for (;;) {
    const ssize_t got = ::read(fd_.get(), &extra, 1);
    if (got == 0) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

// The moved-from object forgets the file, so its destructor does not delete it by name.
PartialFile::PartialFile(PartialFile&& other) noexcept
    : folder_fd_(other.folder_fd_), name_(std::move(other.name_)), fd_(std::move(other.fd_)),
      present_(std::exchange(other.present_, false)) {}

PartialFile::~PartialFile() {
  fd_ = FileDescriptor();
  if (present_) (void)::unlinkat(folder_fd_, name_.c_str(), 0);
}

bool PartialFile::write(std::span<const std::uint8_t> bytes) { return fd_.valid() && write_all(fd_.get(), bytes); }

bool PartialFile::sync_and_close() {
  if (!fd_.valid() || !sync_file(fd_.get())) return false;
  // Released before the close, so the destructor does not close the number again, even if close
  // reports an error.
  const int fd = fd_.release();
  return ::close(fd) == 0;
}

PartialFile::Move PartialFile::move_to(std::string_view final_name) {
  // A descriptor still open is refused, so contents are flushed and closed before the final name
  // appears.
  if (!present_ || fd_.valid() || !is_plain_name(final_name)) return Move::Failed;
  const std::string target(final_name);
  if (::renameat2(folder_fd_, name_.c_str(), folder_fd_, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return Move::TargetExists;
    // These three mean that the call or its flag is not supported here; other errors are final.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Move::Failed;
    // A file system without the no-replace move: a hard link never replaces.
    if (::linkat(folder_fd_, name_.c_str(), folder_fd_, target.c_str(), 0) != 0) {
      return errno == EEXIST ? Move::TargetExists : Move::Failed;
    }
    (void)::unlinkat(folder_fd_, name_.c_str(), 0);
  }
  // From here the destructor leaves the file alone. Failed below means the rename happened but the
  // folder's flush did not succeed.
  present_ = false;
  return sync_file(folder_fd_) ? Move::Moved : Move::Failed;
}

std::optional<SafeFolder> SafeFolder::open(std::string_view path) {
  FileDescriptor fd = walk(path);
  if (!fd.valid()) return std::nullopt;
  return SafeFolder(std::move(fd));
}

bool SafeFolder::still_at(std::string_view path) const {
  const FileDescriptor again = walk(path);
  struct stat now {};
  struct stat held {};
  if (!again.valid() || ::fstat(again.get(), &now) != 0 || ::fstat(fd_.get(), &held) != 0) return false;
  // Device and inode together identify a directory; the held descriptor keeps its inode from being
  // reused meanwhile.
  return now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

std::optional<FileFacts> SafeFolder::entry(std::string_view name) const {
  if (!is_plain_name(name)) return std::nullopt;
  const std::string text(name);
  struct stat st {};
  // A link is described itself, not its target, so it counts as not regular.
  if (::fstatat(fd_.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return facts_of(st);
}

std::optional<ExistingFile> SafeFolder::open_existing(std::string_view name) const {
  if (!is_plain_name(name)) return std::nullopt;
  const std::string text(name);
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the type check below then
  // refuses it.
  FileDescriptor fd(::openat(fd_.get(), text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (g_opened_facts_unreadable || ::fstat(fd.get(), &st) != 0) return ExistingFile(std::move(fd), std::nullopt);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return ExistingFile(std::move(fd), facts_of(st));
}

std::optional<PartialFile> SafeFolder::create_partial(std::string_view name) const {
  if (!is_plain_name(name)) return std::nullopt;
  std::string text(name);
  // O_EXCL refuses a name that already exists, links included, so the file the destructor may
  // delete is one made here.
  FileDescriptor fd(
      ::openat(fd_.get(), text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::nullopt;
  return PartialFile(fd_.get(), std::move(text), std::move(fd));
}

namespace testing {
ScopedUnreadableOpenedFacts::ScopedUnreadableOpenedFacts() { g_opened_facts_unreadable = true; }
ScopedUnreadableOpenedFacts::~ScopedUnreadableOpenedFacts() { g_opened_facts_unreadable = false; }
}  // namespace testing

}  // namespace core::platform
