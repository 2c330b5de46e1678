// How long a delivery waits after an attempt that may be tried again.
#pragma once

#include <cstdint>
#include <optional>

namespace core::automations {

// The wait in milliseconds after `attempts` attempts (the one that just
// ended counted): 15 s doubled per earlier attempt, at most eight times and
// at most one hour. A destination's own hint lengthens the wait up to one
// day but never shortens it.
std::uint64_t retry_delay_ms(std::uint64_t attempts, std::optional<std::uint64_t> retry_after_ms);

}  // namespace core::automations
