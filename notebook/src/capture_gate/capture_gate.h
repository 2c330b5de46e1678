// Capture priority: while a recording holds it, deferrable engine work
// refuses to start, and gated work stops at its next checkpoint once the
// priority has been reserved or released since it began, keeping what it
// committed. The flag and the generation are process-wide atomics outside
// the engine lock.
#pragma once

#include <cstdint>
#include <functional>

#include "base/engine_error.h"

namespace zelvan {

class CaptureGate {
 public:
  // Starts a piece of work. Deferrable work is refused with CapturePriority
  // while the flag is set or when it moved between the two readings.
  static EngineResult<CaptureGate> begin(bool deferrable);
  // A checkpoint of the work.
  EngineResult<void> check() const;

  std::uint64_t generation() const { return generation_; }
  bool deferrable() const { return deferrable_; }

 private:
  CaptureGate(std::uint64_t generation, bool deferrable) : generation_(generation), deferrable_(deferrable) {}
  std::uint64_t generation_;
  bool deferrable_;
};

namespace capture_priority {
// What `zelvan_capture_priority` does: store the flag, then bump the generation.
void set(bool reserved);
bool reserved();
std::uint64_t generation();
}  // namespace capture_priority

namespace capture_priority::testing {
// Runs `action` just before gate check number `check` (counted from 1
// across the process from now on) reads the priority: what another writer
// or the capture might do at that moment.
void run_at_check(std::uint64_t check, std::function<void()> action);
// Flips the capture priority to `reserved` just before gate check number
// `check` (counted from 1 across the process from now on) reads it.
void flip_at_check(std::uint64_t check, bool reserved);
void clear();
}  // namespace capture_priority::testing

}  // namespace zelvan
