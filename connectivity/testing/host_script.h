// The host's side of the client's host requests in tests: the next request
// the client queued for the host, taken off the queue as a poll would, and
// the record replies of an instant host.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client.h"
#include "json/parse.h"
#include "json/write.h"
#include "records/exchange.h"
#include "testing/wait.h"
#include "text/base64.h"

namespace quadrel::testing {

// Waits (real time, bounded) for a queued request.
template <class Request, class Answer>
std::optional<Request> take_host_request(client::HostQueue<Request, Answer>& requests) {
  std::optional<Request> taken;
  wait_until([&] {
    const std::lock_guard lock(requests.mutex);
    if (requests.queue.empty()) return false;
    taken.emplace(std::move(requests.queue.front()));
    requests.queue.pop_front();
    return true;
  });
  return taken;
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

// A host that serves the cloud runs from a thread of its own, as its polls
// and replies would:
// - each cloud-sync command (the record request "cloud") by the next reply
//   scripted for its action, else by `record_default`'s, wrapped as the
//   record reply "cloud"; refused outright for the actions set so;
// - each integration request by the next answer scripted for its action,
//   else "credentials" by the credential answer set, anything else by
//   `integration_default`'s ("ack").
// It notes the cloud-sync commands in order, by action and whole, and
// `on_command` hears every action before it is answered.
struct CloudHostOptions {
  // The reply when none is scripted, from the command's action and the
  // command itself.
  std::function<std::string(const std::string& action, const core::json::Value& command)> record_default =
      [](const std::string&, const core::json::Value&) { return std::string(R"({"result":"step","more":false})"); };
  std::function<void(const std::string& action)> on_command;
  // The answer to "credentials" until `answer_credentials` sets another.
  std::string credential = R"({"result":"ack"})";
  // The answer to any other integration request when none is scripted,
  // from its action and the request itself.
  std::function<std::string(const std::string& action, const core::json::Value& command)> integration_default =
      [](const std::string&, const core::json::Value&) { return std::string(R"({"result":"ack"})"); };
  bool at_once = false;  // look again at once rather than after a millisecond (benchmarks)
};

inline CloudHostOptions replying_with(
    std::function<std::string(const std::string&, const core::json::Value&)> record_default,
                                      std::function<void(const std::string&)> on_command = {}) {
  CloudHostOptions options;
  options.record_default = std::move(record_default);
  options.on_command = std::move(on_command);
  return options;
}

class ScriptedCloudHost {
 public:
  using Options = CloudHostOptions;

  explicit ScriptedCloudHost(std::shared_ptr<client::ClientState> client, Options options = {})
      : client_(std::move(client)), options_(std::move(options)), credential_(options_.credential) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedCloudHost() {
    stop_ = true;
    thread_.join();
  }
  ScriptedCloudHost(const ScriptedCloudHost&) = delete;
  ScriptedCloudHost& operator=(const ScriptedCloudHost&) = delete;

  void script(const std::string& action, std::string reply) {
    const std::lock_guard lock(mutex_);
    replies_[action].push_back(std::move(reply));
  }
  void refuse(const std::string& action) {
    const std::lock_guard lock(mutex_);
    refused_.insert(action);
  }
  void answer_integration(const std::string& action, client::HostAnswer answer) {
    const std::lock_guard lock(mutex_);
    integration_answers_[action].push_back(std::move(answer));
  }
  void answer_credentials(std::string answer) {
    const std::lock_guard lock(mutex_);
    credential_ = std::move(answer);
  }
  std::vector<std::string> actions() {
    const std::lock_guard lock(mutex_);
    return actions_;
  }
  std::vector<std::string> commands() {
    const std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<std::string> integration_actions() {
    const std::lock_guard lock(mutex_);
    return integration_actions_;
  }
  // The integration requests, as the host read them.
  std::vector<core::json::Value> integration_commands() {
    const std::lock_guard lock(mutex_);
    return integration_commands_;
  }

  static client::HostAnswer answered(const std::string& text) {
    return client::HostAnswer(client::HostAnswer::Kind::Answered, core::json::parse(text).value());
  }

 private:
  template <class Queue>
  static auto take(Queue& requests) -> std::optional<typename decltype(requests.queue)::value_type> {
    const std::lock_guard lock(requests.mutex);
    if (requests.queue.empty()) return std::nullopt;
    auto request = std::move(requests.queue.front());
    requests.queue.pop_front();
    return request;
  }

  void serve() {
    while (!stop_) {
      bool served = false;
      if (auto asked = take(client_->cloud_requests)) {
        const std::string action = asked->command.find("action")->as_string();
        if (options_.on_command) options_.on_command(action);
        client::handle_cloud_reply(*client_, asked->id, integration_answer(action, asked->command));
        served = true;
      }
      if (auto asked = take(client_->records)) {
        const core::json::Value& command = *asked->command.find("command");
        const std::string action = command.find("action")->as_string();
        if (options_.on_command) options_.on_command(action);
        client::handle_reply(*client_, asked->id, record_answer(action, command));
        served = true;
      }
      if (options_.at_once) {
        if (!served) std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  client::HostAnswer integration_answer(const std::string& action, const core::json::Value& command) {
    const std::lock_guard lock(mutex_);
    integration_actions_.push_back(action);
    integration_commands_.push_back(command);
    auto& scripted = integration_answers_[action];
    if (!scripted.empty()) {
      client::HostAnswer answer = std::move(scripted.front());
      scripted.pop_front();
      return answer;
    }
    return answered(action == "credentials" ? credential_ : options_.integration_default(action, command));
  }

  client::HostAnswer record_answer(const std::string& action, const core::json::Value& command) {
    std::string reply;
    {
      const std::lock_guard lock(mutex_);
      actions_.push_back(action);
      commands_.push_back(core::json::write(command).value());
      if (refused_.count(action) > 0) return client::HostAnswer(client::HostAnswer::Kind::Rejected, {});
      auto& scripted = replies_[action];
      if (!scripted.empty()) {
        reply = std::move(scripted.front());
        scripted.pop_front();
      }
    }
    if (reply.empty()) reply = options_.record_default(action, command);
    return answered(R"({"result":"cloud","reply":)" + reply + "}");
  }

  std::shared_ptr<client::ClientState> client_;
  const Options options_;
  std::mutex mutex_;
  std::map<std::string, std::deque<std::string>> replies_;
  std::set<std::string> refused_;
  std::map<std::string, std::deque<client::HostAnswer>> integration_answers_;
  std::string credential_;
  std::vector<std::string> actions_;
  std::vector<std::string> commands_;
  std::vector<std::string> integration_actions_;
  std::vector<core::json::Value> integration_commands_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quadrel::testing
