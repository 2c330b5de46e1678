// The host's side of the client's host requests in tests: the next request
// the client queued for the host, taken off the queue as a poll would, and
// the record replies of an instant host.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "json/parse.h"
#include "records/exchange.h"
#include "text/base64.h"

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

// An instant host's record reply: `content` is the one record it holds
// (none when empty), "note" at sequence 5; it takes whatever record it is
// handed, and stores it as "note" of 40000 bytes.
inline core::json::Value instant_record_reply(const core::json::Value& command, const std::string& content) {
  const auto reply = [](const std::string& text) { return *core::json::parse(text); };
  const auto number = [&](const char* key) { return *command.find(key)->to_u64(); };
  const std::string action = command.find("action")->as_string();
  if (action == "project" || action == "flush") return reply(R"({"result":"step","more":false})");
  if (action == "cursor") return reply(R"({"result":"cursor","sequence":0})");
  if (action == "inventory") {
    if (content.empty() || number("after") >= 5) return reply(R"({"result":"inventory","revisions":[]})");
    return reply(R"({"result":"inventory","revisions":[{"sequence":5,"id":"note","bytes":)" +
                 std::to_string(content.size()) + "}]}");
  }
  if (action == "part") {
    const std::string piece = content.substr(number("part") * records::kPartBytes, records::kPartBytes);
    core::json::Value part = reply(R"({"result":"part"})");
    part.append("data",
                core::json::Value(core::text::encode_base64(std::vector<std::uint8_t>(piece.begin(), piece.end()))));
    return part;
  }
  if (action == "begin") return reply(R"({"result":"offset","bytes":0})");
  if (action == "receive") {
    const auto size = core::text::base64_decoded_size(command.find("data")->as_string()).value_or(0);
    return reply(R"({"result":"offset","bytes":)" + std::to_string(number("offset") + size) + "}");
  }
  if (action == "finish") return reply(R"({"result":"stored","revision":{"sequence":1,"id":"note","bytes":40000}})");
  if (action == "cloud") return reply(R"({"result":"cloud","reply":{"result":"integrations","integrations":[]}})");
  return reply(R"({"result":"ack"})");
}

}  // namespace quadrel::testing
