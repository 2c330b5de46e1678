// The part gate of a local generation session: generation waits before each
// part until the caller allows that part, or until the session is cancelled.
#pragma once

#include <atomic>
#include <cstdint>

namespace zelvan::local_llm {

struct PartCounters {
  std::atomic<std::uint32_t> waiting{0};  // the part awaited, 0 when none
  std::atomic<std::uint32_t> allowed{0};
};

enum class TurnResult { Go, Cancelled };

// Records `part` as awaited, then polls every 10 ms until it is allowed
// (clearing the awaited part) or `cancel` is set.
TurnResult wait_for_turn(PartCounters& counters, std::uint32_t part, const std::atomic<bool>& cancel);

}  // namespace zelvan::local_llm
