#include "capture_gate/capture_gate.h"

#include <atomic>

namespace zelvan {
namespace {

std::atomic<bool> g_reserved{false};
std::atomic<std::uint64_t> g_generation{0};

// Test seam: flip the priority at a chosen gate check. Zero means off.
std::atomic<std::uint64_t> g_flip_at{0};
std::atomic<std::uint64_t> g_checks{0};
std::atomic<bool> g_flip_to{false};

void before_gate_read() {
  if (g_flip_at.load() == 0) return;
  if (g_checks.fetch_add(1) + 1 == g_flip_at.load()) {
    g_flip_at.store(0);
    capture_priority::set(g_flip_to.load());
  }
}

}  // namespace

namespace capture_priority {
void set(bool reserved) {
  g_reserved.store(reserved);
  g_generation.fetch_add(1);
}
bool reserved() { return g_reserved.load(); }
std::uint64_t generation() { return g_generation.load(); }
}  // namespace capture_priority

namespace capture_priority::testing {
void flip_at_check(std::uint64_t check, bool reserved) {
  g_checks.store(0);
  g_flip_to.store(reserved);
  g_flip_at.store(check);
}
void clear() { g_flip_at.store(0); }
}  // namespace capture_priority::testing

EngineResult<CaptureGate> CaptureGate::begin(bool deferrable) {
  before_gate_read();
  const std::uint64_t first = g_generation.load();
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
