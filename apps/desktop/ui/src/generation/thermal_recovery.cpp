/*
 * An outer loop runs the operation and returns on success; an inner loop polls the resource reader
 * until coolingState reports ready, then hands back to the outer loop for another run. Neither
 * loop has a limit, so on a device that stays hot it is the stop test, by throwing, that ends the
 * wait.
 */
#include "generation/thermal_recovery.h"

#include <chrono>

#include "engine/waits.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

constexpr std::chrono::seconds kCoolingWait{2};

enum class Cooling { ready, waiting, unreadable };

// A missing or non-text thermal state is unreadable even when memory is low; a missing low_memory
// flag counts as enough memory.
Cooling coolingState(const Value& reading) {
  const Value* thermal = reading.find("thermal_pressure");
  const std::string state = thermal != nullptr && thermal->is_string() ? thermal->as_string() : std::string();
  const Value* low = reading.find("low_memory");
  const bool lowMemory = low != nullptr && low->is_bool() && low->as_bool();
  if (state == "nominal" || state == "moderate" || state == "elevated") {
    return lowMemory ? Cooling::waiting : Cooling::ready;
  }
  return state == "critical" ? Cooling::waiting : Cooling::unreadable;
}

}  // namespace

QCoro::Task<> recoverAfterCooling(RecoverableOperation operation, StopTest stopped, RecoveryNotice onCooling,
                                  ResourceReader readResources, channel::Clock& clock) {
  for (;;) {
    stopped();
    try {
      co_await operation();
      co_return;
    } catch (const StorageFailure& failure) {
      // A handler may not contain co_await, so this one only filters and the waiting comes after
      // it.
      if (failure.code() != "thermal_pressure") throw;
    }
    stopped();
    if (onCooling) onCooling();
    for (;;) {
      stopped();
      const Value reading = co_await readResources();
      stopped();
      // No value of this file's own types may live across the wait.
      bool cooled = false;
      switch (coolingState(reading)) {
        case Cooling::ready:
          // A break here leaves only the switch, so the flag carries the result out to the loop.
          cooled = true;
          break;
        case Cooling::unreadable:
          throw StorageFailure("resources_unavailable", "Cannot check device temperature. Saved progress is retained.");
        case Cooling::waiting:
          break;
      }
      if (cooled) break;
      co_await afterDelay(clock, kCoolingWait);
    }
  }
}

}  // namespace zelvan::ui
