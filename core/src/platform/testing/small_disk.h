// Test support: a folder that is a small file system of its own (a tmpfs in
// a private mount namespace), which a test fills to the last byte and then
// gives room again, as another program filling the disk would. Mounting
// needs the superuser; for anyone else the disk is unavailable and the test
// says why.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/unwritable_folder.h"

namespace core::platform::testing {

class SmallDisk {
 public:
  // Creates `folder` and mounts a file system of `bytes` bytes on it.
  SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    if (::geteuid() != 0) {
      unavailable_ = "mounting a small file system needs the superuser";
      return;
    }
    unavailable_ = UnwritableFolder::private_mounts();
    if (!unavailable_.empty()) return;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      unavailable_ = std::string("mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return folder_; }
  // Why there is no small disk on this machine; empty when there is.
  const std::string& unavailable() const { return unavailable_; }

  // Writes a filler file until the disk has no byte left; whether it did.
  bool fill() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(4096, 'f');
    int error = 0;
    for (;;) {
      if (::write(fd, block.data(), block.size()) < 0) {
        error = errno;
        break;
      }
    }
    // The last partial block, byte by byte.
    while (error == ENOSPC && ::write(fd, block.data(), 1) == 1) {
    }
    ::close(fd);
    return error == ENOSPC;
  }
  // Removes the filler: the disk has its room again.
  bool make_room() { return ::unlink(filler().c_str()) == 0 || errno == ENOENT; }

 private:
  std::filesystem::path filler() const { return folder_ / "filler"; }

  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string unavailable_;
};

}  // namespace core::platform::testing
