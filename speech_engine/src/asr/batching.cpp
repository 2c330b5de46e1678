/*
 * Raises too-small batching options to their minimums and passes enabled and reserved through
 * unchanged.
 */
#include "asr/batching.h"

#include <algorithm>

namespace vocet_speech::asr {

BatchingOptions clamp_batching_options(BatchingOptions options) {
  options.max_batch = std::max(options.max_batch, 1);
  options.max_wait_us = std::max(options.max_wait_us, 0);
  // Must follow the max_batch clamp: with both given as 0, capacity becomes 1, not 0.
  options.queue_capacity = std::max(options.queue_capacity, options.max_batch);
  options.ingress_window_us = std::max(options.ingress_window_us, 0);
  options.state_slots = std::max(options.state_slots, 1);
  return options;
}

}  // namespace vocet_speech::asr
