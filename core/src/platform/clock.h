// Wall-clock time for the engine's own records. Tests may pin it.
#pragma once

#include <cstdint>
#include <functional>

namespace core::platform {

// Milliseconds since the Unix epoch.
std::int64_t now_unix_ms();

namespace testing {
class ScopedClock {
 public:
  explicit ScopedClock(std::function<std::int64_t()> now_ms);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};
}  // namespace testing

}  // namespace core::platform
