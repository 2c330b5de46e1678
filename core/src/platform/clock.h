// Wall-clock time for the engine's own records. Tests may pin it.
#pragma once

#include <cstdint>
#include <functional>

namespace core::platform {

// Milliseconds since the Unix epoch.
std::int64_t now_unix_ms();
// The same clock in 100-ns units, for readings that need finer steps; a
// pinned clock gives its milliseconds in those units.
std::int64_t now_unix_100ns();
// Milliseconds of a clock that never goes back (deadlines, waits).
std::int64_t monotonic_ms();
// The same clock in nanoseconds, for protocol timers that need finer steps;
// a pinned clock gives its milliseconds in nanoseconds.
std::int64_t monotonic_ns();

namespace testing {
class ScopedClock {
 public:
  explicit ScopedClock(std::function<std::int64_t()> now_ms);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};
// Pins the monotonic clock while it lives.
class ScopedMonotonicClock {
 public:
  explicit ScopedMonotonicClock(std::function<std::int64_t()> now_ms);
  ~ScopedMonotonicClock();
  ScopedMonotonicClock(const ScopedMonotonicClock&) = delete;
  ScopedMonotonicClock& operator=(const ScopedMonotonicClock&) = delete;
};
}  // namespace testing

}  // namespace core::platform
