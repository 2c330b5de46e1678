// The connectivity state of a signed-in session: whether a connectivity
// check runs, when the next may start, and the phase poll's status reports
// under "connectivity". The connectivity task, the phase updates and the
// pause read and change it under its lock and wake its watchers through
// its notifier after each change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "lib/watch.h"

namespace quadrel::client_connectivity {

struct ConnectivityRecord {
  // The configuration fetched from the account service, handed to each
  // check with the check text.
  std::optional<core::json::Value> configuration;
  std::optional<std::string> check_text;
  std::int64_t next_attempt_ms = 0;  // monotonic; no check starts before it
  std::optional<std::int64_t> attempt_started_ms;
  std::string_view phase = "checking";  // "checking", "paused", "ready", ...
  std::uint32_t counter = 0;
  bool check_running = false;
};

struct ConnectivityState {
  // Carries no value, only that something changed; made without watchers.
  lib::CounterWatch notifier;
  std::mutex mutex;
  ConnectivityRecord record;  // under `mutex`
};

// A new session's state: phase "checking", no check running, the next
// attempt now. Reads the monotonic clock once and wakes nobody.
std::shared_ptr<ConnectivityState> new_connectivity_state();

// The "connectivity" member of poll's status: the phase and
// "retry_after_ms", the milliseconds until the next attempt (0 once it
// has come).
core::json::Value connectivity_status(ConnectivityState& state);

}  // namespace quadrel::client_connectivity
