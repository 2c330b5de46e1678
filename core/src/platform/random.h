// The system's cryptographic random source (nonces, identifiers, keys).
// Tests may replace it, process-wide, to make draws repeatable or to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace core::platform {

// Fills `out`; false when no secure random bytes can be had.
bool random_bytes(std::span<std::uint8_t> out);

namespace testing {
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
// Replaces the source until the returned guard is released.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;
};
}  // namespace testing

}  // namespace core::platform
