/*
 * Replaces a file's text only while it still matches what the caller expects, and narrows files or
 * folders to their owner. The coroutines never suspend: each runs a synchronous helper to its end,
 * and a thrown error reaches the caller through the task. Replacement fills a temporary file
 * beside the target, compares the target with the expected text, then renames over it. Rename,
 * chmod and chown go through a replaceable table of calls.
 */
#include "assistants/assistant_file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

#include "platform/random.h"
#include "text/secure.h"
#include "text/utf8.h"

namespace zelvan::ui {

namespace {

// Without replacing, RENAME_NOREPLACE makes the call fail if a target has appeared since it was
// found absent; plain rename would overwrite it.
int systemRename(const char* from, const char* to, bool replacing) {
  if (replacing) return ::rename(from, to);
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// Does not resolve links, so checkNoLinks can still see them.
std::filesystem::path absolutePath(const QString& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path.toStdString(), error);
  if (error) throw AssistantFileAccess::unsafePath();
  return absolute;
}

// ".quadrel-" and 32 lowercase hexadecimal digits of the secure random
// source, and ".tmp".
QString temporaryName() {
  std::uint8_t bytes[16];
  if (!core::platform::random_bytes(std::span(bytes))) throw AssistantFileAccess::configurationBusy();
  static constexpr char kDigits[] = "0123456789abcdef";
  QString name = QStringLiteral(".quadrel-");
  for (std::uint8_t byte : bytes) {
    // High half first: 0xa7 gives "a", then "7".
    name += QChar(kDigits[byte >> 4]);
    name += QChar(kDigits[byte & 0x0f]);
  }
  return name + QStringLiteral(".tmp");
}

// A single write may take only part of the data, so the loop resumes at the first unwritten byte.
// Empty content skips the loop but is still synced.
bool writeAll(int fd, const std::string& content) {
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

// The target's text: none when there is no file; "configuration_changed"
// when it is larger than the limit, not a regular file, unreadable or not
// UTF-8.
std::optional<std::string> currentText(const std::string& target) {
  // O_NOFOLLOW refuses a link as the last component; O_NONBLOCK keeps a FIFO without a writer from
  // hanging the open before S_ISREG rejects it.
  const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw AssistantFileAccess::configurationChanged();
  }
  struct stat info {};
  std::string text;
  bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= AssistantFileAccess::kTargetLimit;
  if (readable) {
    // The spare byte exposes a file that grows after fstat: with a limit of 100, reading 101 bytes
    // proves it too large.
    text.resize(static_cast<std::size_t>(AssistantFileAccess::kTargetLimit) + 1);
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readable = false;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!readable || text.size() > static_cast<std::size_t>(AssistantFileAccess::kTargetLimit) ||
      !core::text::is_valid_utf8(text)) {
    core::text::wipe(text);
    throw AssistantFileAccess::configurationChanged();
  }
  return text;
}

}  // namespace

AssistantFileAccess::SystemCalls AssistantFileAccess::systemCalls() { return {&systemRename, &::chmod, &::chown}; }

void AssistantFileAccess::checkNoLinks(const QString& path) const {
  std::filesystem::path current = absolutePath(path);
  // Climbs to the root, whose parent is itself: /a/b, /a, /. Missing components pass, so a file
  // not yet created is accepted.
  while (true) {
    struct stat info {};
    if (::lstat(current.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) throw unsafePath();
    } else if (errno != ENOENT && errno != ENOTDIR) {
      throw unsafePath();
    }
    std::filesystem::path parent = current.parent_path();
    if (parent == current) return;
    current = std::move(parent);
  }
}

void AssistantFileAccess::protectNow(const QString& path) const {
  checkNoLinks(path);
  const std::string native = absolutePath(path).string();
  struct stat info {};
  if (::lstat(native.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) throw permissions();
  // Ownership comes first because an unprivileged process can only chmod its own files; group -1
  // leaves the group unchanged.
  if (info.st_uid != ::geteuid() && calls_.chown(native.c_str(), ::geteuid(), static_cast<gid_t>(-1)) != 0) {
    throw permissions();
  }
  // A folder needs the execute bit to be entered.
  const mode_t mode = S_ISDIR(info.st_mode) ? 0700 : 0600;
  if (calls_.chmod(native.c_str(), mode) != 0) throw permissions();
}

void AssistantFileAccess::replaceNow(const QString& file, const std::string& content,
                                     const std::optional<std::string>& expected, bool isPrivate) const {
  checkNoLinks(file);
  const std::filesystem::path target = absolutePath(file);
  struct stat folder {};
  if (::stat(target.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) throw clientMissing();
  // Sharing the target's folder avoids a rename across file systems, which would fail.
  const std::string temporary = (target.parent_path() / temporaryName().toStdString()).string();
  const QString temporaryPath = QString::fromStdString(temporary);

  int fd = -1;
  try {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw configurationBusy();
    // The umask can remove bits from the mode given to open; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) throw permissions();
    protectNow(temporaryPath);
    if (!writeAll(fd, content)) throw configurationBusy();
    ::close(std::exchange(fd, -1));
    // Repeated because the path may have changed while the content was written.
    checkNoLinks(file);
    std::optional<std::string> current = currentText(target.string());
    // An absent expectation matches only a missing file; an existing empty file counts as
    // different.
    const bool same = current == expected;
    const bool existed = current.has_value();
    if (current) core::text::wipe(*current);
    if (!same) throw configurationChanged();
    if (isPrivate && existed) protectNow(file);
    if (calls_.rename(temporary.c_str(), target.c_str(), existed) != 0) throw configurationBusy();
  } catch (...) {
    // After the normal close fd is -1, so a later failure does not close it twice.
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
}

QCoro::Task<> AssistantFileAccess::rejectLinks(QString path) const {
  checkNoLinks(path);
  co_return;
}

QCoro::Task<> AssistantFileAccess::replace(QString file, std::string content, std::optional<std::string> expected,
                                           bool isPrivate) const {
  try {
    replaceNow(file, content, expected, isPrivate);
  } catch (...) {
    core::text::wipe(content);
    throw;
  }
  core::text::wipe(content);
  co_return;
}

QCoro::Task<> AssistantFileAccess::protect(QString path) const {
  protectNow(path);
  co_return;
}

}  // namespace zelvan::ui
