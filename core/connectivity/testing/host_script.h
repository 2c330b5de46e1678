// The host's side of record requests in tests: the next request the
// client queued for the host, taken off the queue as a poll would.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "client.h"

namespace quadrel::testing {

// Waits (real time, at most about four seconds) for a queued request.
inline std::optional<client::RecordHostRequest> take_record_request(client::ClientState& client) {
  for (int i = 0; i < 2000; ++i) {
    {
      const std::lock_guard lock(client.records.mutex);
      if (!client.records.queue.empty()) {
        client::RecordHostRequest request = std::move(client.records.queue.front());
        client.records.queue.erase(client.records.queue.begin());
        return request;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

}  // namespace quadrel::testing
