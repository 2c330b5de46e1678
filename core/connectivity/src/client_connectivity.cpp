#include "client_connectivity.h"

#include <algorithm>

#include "platform/clock.h"

namespace quadrel::client_connectivity {

std::shared_ptr<ConnectivityState> new_connectivity_state() {
  auto state = std::make_shared<ConnectivityState>();
  state->record.next_attempt_ms = core::platform::monotonic_ms();
  return state;
}

core::json::Value connectivity_status(ConnectivityState& state) {
  std::string_view phase;
  std::int64_t next_attempt_ms = 0;
  {
    const std::lock_guard lock(state.mutex);
    phase = state.record.phase;
    next_attempt_ms = state.record.next_attempt_ms;
  }
  const std::int64_t wait = std::max<std::int64_t>(0, next_attempt_ms - core::platform::monotonic_ms());
  core::json::Value status = core::json::Value::object();
  status.append("phase", core::json::Value(phase));
  status.append("retry_after_ms", core::json::Value(wait));
  return status;
}

}  // namespace quadrel::client_connectivity
