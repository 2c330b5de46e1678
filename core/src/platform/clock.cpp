/*
 * Reads the system and steady clocks, each in a coarse and a fine unit, unless a test hook is set.
 * The scoped guards set and clear the two hooks, which share one mutex and give milliseconds; the
 * fine readings scale that up. A hook runs with the mutex held, so it must not call these
 * functions or create a guard itself.
 */
#include "platform/clock.h"

#include <chrono>
#include <mutex>

namespace core::platform {
namespace {
std::mutex g_clock_override_mutex;
std::function<std::int64_t()> g_clock_override;
std::function<std::int64_t()> g_monotonic_override;
}  // namespace

std::int64_t now_unix_ms() {
  {
    std::lock_guard lock(g_clock_override_mutex);
    if (g_clock_override) return g_clock_override();
  }
  using namespace std::chrono;
  // floor rounds down also before the epoch: -0.5 ms gives -1, where a cast would give 0.
  return floor<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t now_unix_100ns() {
  {
    std::lock_guard lock(g_clock_override_mutex);
    // One millisecond is 10000 steps of 100 ns, so a pinned 5 gives 50000.
    if (g_clock_override) return g_clock_override() * 10000;
  }
  using namespace std::chrono;
  return floor<duration<std::int64_t, std::ratio<1, 10000000>>>(system_clock::now().time_since_epoch()).count();
}

std::int64_t monotonic_ms() {
  {
    std::lock_guard lock(g_clock_override_mutex);
    if (g_monotonic_override) return g_monotonic_override();
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t monotonic_ns() {
  {
    std::lock_guard lock(g_clock_override_mutex);
    if (g_monotonic_override) return g_monotonic_override() * 1000000;
  }
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace testing {
ScopedClock::ScopedClock(std::function<std::int64_t()> now_ms) {
  std::lock_guard lock(g_clock_override_mutex);
  g_clock_override = std::move(now_ms);
}
// Clears the hook and restores no earlier one, so guards of this kind are not to be nested.
ScopedClock::~ScopedClock() {
  std::lock_guard lock(g_clock_override_mutex);
  g_clock_override = nullptr;
}
ScopedMonotonicClock::ScopedMonotonicClock(std::function<std::int64_t()> now_ms) {
  std::lock_guard lock(g_clock_override_mutex);
  g_monotonic_override = std::move(now_ms);
}
ScopedMonotonicClock::~ScopedMonotonicClock() {
  std::lock_guard lock(g_clock_override_mutex);
  g_monotonic_override = nullptr;
}
}  // namespace testing

}  // namespace core::platform
