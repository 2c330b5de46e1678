// Plain file input and output: whole writes and exact reads over short
// transfers and interrupted calls, and the flush to stable storage. Each
// answers false with errno set.
#pragma once

#include <cstdint>
#include <span>

namespace core::platform {

bool write_all(int fd, std::span<const std::uint8_t> bytes);
// Exactly `bytes.size()` bytes; a file that ends first is a failure (EIO).
bool read_exact(int fd, std::span<std::uint8_t> bytes);
bool sync_file(int fd);

}  // namespace core::platform
