// The host's side of the client's host requests in tests: the next request
// the client queued for the host, taken off the queue as a poll would.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "client.h"

namespace quadrel::testing {

// Waits (real time, at most about four seconds) for a queued request.
template <class Request, class Answer>
std::optional<Request> take_host_request(client::HostQueue<Request, Answer>& requests) {
  for (int i = 0; i < 2000; ++i) {
    {
      const std::lock_guard lock(requests.mutex);
      if (!requests.queue.empty()) {
        Request request = std::move(requests.queue.front());
        requests.queue.pop_front();
        return request;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

inline std::optional<client::RecordHostRequest> take_record_request(client::ClientState& client) {
  return take_host_request(client.records);
}
inline std::optional<client::CloudHostRequest> take_cloud_request(client::ClientState& client) {
  return take_host_request(client.cloud_requests);
}

}  // namespace quadrel::testing
