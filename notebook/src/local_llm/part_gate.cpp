/*
 * Parks the generating thread at the gate by polling counters that other threads change.
 */
#include "local_llm/part_gate.h"

#include <chrono>
#include <thread>

namespace zelvan::local_llm {

TurnResult wait_for_turn(PartCounters& counters, std::uint32_t part, const std::atomic<bool>& cancel) {
  counters.waiting.store(part);
  while (counters.allowed.load() != part) {
    // A cancelled wait leaves the part in waiting.
    if (cancel.load()) return TurnResult::Cancelled;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  counters.waiting.store(0);
  return TurnResult::Go;
}

}  // namespace zelvan::local_llm
