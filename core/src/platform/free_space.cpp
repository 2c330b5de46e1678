/*
 * Asks statvfs for the space under a folder, unless a test's probe is set; the probe runs with the
 * mutex held, so it must not call free_bytes.
 */
#include "platform/free_space.h"

#include <sys/statvfs.h>

#include <mutex>

namespace core::platform {
namespace {
std::mutex g_free_space_override_mutex;
testing::FreeSpaceProbe g_free_space_override;
}  // namespace

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder) {
  {
    std::lock_guard lock(g_free_space_override_mutex);
    if (g_free_space_override) return g_free_space_override(folder);
  }
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize: 1000 of 4096 bytes give 4096000. Both are widened first so
  // the product is formed in 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

namespace testing {
ScopedFreeSpace::ScopedFreeSpace(FreeSpaceProbe probe) {
  std::lock_guard lock(g_free_space_override_mutex);
  g_free_space_override = std::move(probe);
}
ScopedFreeSpace::~ScopedFreeSpace() {
  std::lock_guard lock(g_free_space_override_mutex);
  g_free_space_override = nullptr;
}
}  // namespace testing

}  // namespace core::platform
