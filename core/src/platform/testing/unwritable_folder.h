// Test support: a folder that a test makes unwritable and writable again, in
// a way the test process meets whoever runs it. The superuser ignores
// permission bits, so for it the folder is a file system of its own (a
// tmpfs in a private mount namespace) that is remounted read-only, and the
// process sees EROFS; for anyone else the folder and everything in it lose
// their write permissions, and the process sees EACCES.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace core::platform::testing {

class UnwritableFolder {
 public:
  // Moves the calling thread, and every thread it starts from then on, into
  // a mount namespace whose mounts reach no other process: for the
  // superuser only, and once in the process. A mount is seen only by the
  // threads of its namespace, so a test whose folder is used by threads of
  // its own calls this before it starts them. Why it failed, or empty.
  static const std::string& private_mounts() {
    static const std::string failure = [] {
      if (::geteuid() != 0) return std::string();
      if (::unshare(CLONE_NEWNS) != 0) return fault("unshare the mount namespace");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fault("make the mounts private");
      return std::string();
    }();
    return failure;
  }

  // Creates `folder` (empty when it is a file system of its own).
  explicit UnwritableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    if (::geteuid() != 0) return;
    unavailable_ = private_mounts();
    if (!unavailable_.empty()) return;
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=256m,mode=0700") != 0) {
      unavailable_ = fault("mount a tmpfs");
      return;
    }
    mounted_ = true;
  }
  ~UnwritableFolder() {
    make_writable();
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  const std::filesystem::path& path() const { return folder_; }
  // Why the folder cannot be made unwritable on this machine; empty when it can.
  const std::string& unavailable() const { return unavailable_; }

  bool make_read_only() { return mounted_ ? remount(MS_RDONLY) : set_writable(false); }
  bool make_writable() { return mounted_ ? remount(0) : set_writable(true); }

 private:
  bool remount(unsigned long flags) {
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | flags, nullptr) == 0;
  }

  // Takes every write permission of the folder and everything in it, or
  // gives the owner's back.
  bool set_writable(bool writable) {
    namespace fs = std::filesystem;
    bool done = true;
    const auto apply = [&](const fs::path& path) {
      std::error_code error;
      if (writable) {
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, error);
      } else {
        fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove, error);
      }
      done = done && !error;
    };
    apply(folder_);
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
      if (!it->is_symlink()) apply(it->path());
    }
    return done && !error;
  }

  static std::string fault(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string unavailable_;
};

}  // namespace core::platform::testing
