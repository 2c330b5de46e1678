// The one probe of free storage under a folder. Tests may replace it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace core::platform {

// Bytes available to this process under `folder`; nothing when the query fails.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

namespace testing {
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
class ScopedFreeSpace {
 public:
  explicit ScopedFreeSpace(FreeSpaceProbe probe);
  ~ScopedFreeSpace();
  ScopedFreeSpace(const ScopedFreeSpace&) = delete;
  ScopedFreeSpace& operator=(const ScopedFreeSpace&) = delete;
};
}  // namespace testing

}  // namespace core::platform
