/*
 * Lets running work notice that the capture priority has moved by comparing a remembered
 * generation with the current one. The setter changes a process-wide flag and counter; a gate
 * copies the counter when work begins and compares it at every checkpoint. Both paths first pass a
 * hook through which a test can act at a counted check.
 */
#include "capture_gate/capture_gate.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

namespace zelvan {
namespace {

std::atomic<bool> g_reserved{false};
std::atomic<std::uint64_t> g_generation{0};

// Test seam: run an action (as a rule, flip the priority) at a chosen gate
// check. Zero means off.
std::atomic<std::uint64_t> g_run_at{0};
std::atomic<std::uint64_t> g_checks{0};
std::mutex g_action_mutex;
std::function<void()> g_action;

void before_gate_read() {
  if (g_run_at.load() == 0) return;
  if (g_checks.fetch_add(1) + 1 == g_run_at.load()) {
    // Disarmed before the action runs, so it fires once. The action is moved out under the lock
    // but called after it, so it may itself arm the seam again without deadlock.
    g_run_at.store(0);
    std::function<void()> action;
    {
      const std::lock_guard lock(g_action_mutex);
      action = std::move(g_action);
    }
    if (action) action();
  }
}

}  // namespace

namespace capture_priority {
void set(bool reserved) {
  // The flag goes first, so a begin() that reads the new generation also sees the new flag.
  g_reserved.store(reserved);
  g_generation.fetch_add(1);
}
bool reserved() { return g_reserved.load(); }
std::uint64_t generation() { return g_generation.load(); }
}  // namespace capture_priority

namespace capture_priority::testing {
void run_at_check(std::uint64_t check, std::function<void()> action) {
  {
    const std::lock_guard lock(g_action_mutex);
    g_action = std::move(action);
  }
  // Armed last, once the action and a zeroed count are in place.
  g_checks.store(0);
  g_run_at.store(check);
}
void flip_at_check(std::uint64_t check, bool reserved) {
  run_at_check(check, [reserved] { capture_priority::set(reserved); });
}
void clear() { g_run_at.store(0); }
}  // namespace capture_priority::testing

EngineResult<CaptureGate> CaptureGate::begin(bool deferrable) {
  before_gate_read();
  const std::uint64_t first = g_generation.load();
  // Ordinary work starts even while reserved; later only a changed generation stops it.
  if (!deferrable) return CaptureGate(first, false);
  if (g_reserved.load()) return engine_failure(EngineError::CapturePriority);
  if (g_generation.load() != first) return engine_failure(EngineError::CapturePriority);
  return CaptureGate(first, true);
}

EngineResult<void> CaptureGate::check() const {
  before_gate_read();
  if (deferrable_ && g_reserved.load()) return engine_failure(EngineError::CapturePriority);
  if (g_generation.load() != generation_) return engine_failure(EngineError::CapturePriority);
  return {};
}

}  // namespace zelvan
