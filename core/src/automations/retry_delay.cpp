/*
 * Computes the wait before the next delivery attempt from the attempt count and the destination's
 * optional hint.
 */
#include "automations/retry_delay.h"

#include <algorithm>

namespace core::automations {

std::uint64_t retry_delay_ms(std::uint64_t attempts, std::optional<std::uint64_t> retry_after_ms) {
  constexpr std::uint64_t kFirst = 15000;
  constexpr std::uint64_t kLongest = 3600000;
  constexpr std::uint64_t kLongestHint = 86400000;
  // Zero attempts count as one, which keeps the subtraction from wrapping. The limit of 8 keeps
  // the shift in range for huge counts: 15000 << 8 is 3840000, which the next line cuts to
  // 3600000.
  const std::uint64_t doublings = std::min<std::uint64_t>(attempts == 0 ? 0 : attempts - 1, 8);
  const std::uint64_t base = std::min(kFirst << doublings, kLongest);
  if (!retry_after_ms) return base;
  // The hint is capped before the comparison, so an enormous one gives a day at most.
  return std::max(base, std::min(*retry_after_ms, kLongestHint));
}

}  // namespace core::automations
