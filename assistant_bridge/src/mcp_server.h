// The Model Context Protocol over standard input and output: one JSON-RPC
// 2.0 message per line. This layer owns the connection: the initialisation
// exchange, the requests in flight and their cancellation, the per-request
// protocol metadata checks and the standard answers to the methods a tools
// server does not serve. Tool listings and calls go to a `ToolHandler`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace quadrel {

class DesktopClient;

inline constexpr std::string_view kNewestProtocolVersion = "2026-07-28";
inline constexpr std::string_view kSupportedProtocolVersions[] = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};

// The JSON-RPC error of a request whose parameters do not fit its method.
inline constexpr int kInvalidParams = -32602;

// What one request is answered with: a result, or a JSON-RPC error.
struct RpcError {
  int code = 0;
  std::string message;
  std::optional<core::json::Value> data;
};
struct Answer {
  std::optional<core::json::Value> result;
  RpcError error;
  static Answer of(core::json::Value result) { return Answer{std::move(result), {}}; }
  static Answer failure(int code, std::string message) { return Answer{std::nullopt, {code, std::move(message), {}}}; }
};

class ToolHandler {
 public:
  using Reply = std::function<void(Answer)>;
  virtual ~ToolHandler() = default;
  // {"capabilities": ..., "serverInfo": ...}
  virtual core::json::Value server_description() const = 0;
  // Each starts an asynchronous answer and gives a token for `cancel` (0
  // when the reply was already given).
  virtual std::uint64_t list_tools(Reply reply) = 0;
  virtual std::uint64_t call_tool(std::string name, std::optional<core::json::Value> arguments,
                                  Reply reply) = 0;
  virtual void cancel(std::uint64_t token) = 0;
};

// The version answered to "initialize" for the version the client asked.
std::string choose_protocol_version(std::string_view requested);

class McpServer {
 public:
  enum class End { Closed, StartFailed };

  McpServer(ToolHandler& handler, DesktopClient& client) : handler_(handler), client_(client) {}
  // Serves until the input ends and every request in flight is answered.
  End run(int in_fd, int out_fd);

 private:
  struct InFlight {
    core::json::Value id;
    std::uint64_t token = 0;
  };

  bool read_more();  // false at the end of input
  std::optional<std::string> next_line();
  bool start();
  void handle_line(std::string_view line);
  void handle_request(const core::json::Value& id, const std::string& method,
                      const core::json::Value* params);
  void begin_tools_request(const core::json::Value& id, bool list, std::string name,
                           std::optional<core::json::Value> arguments);
  void cancel_request(const core::json::Value* params);
  void send(const core::json::Value& id, Answer answer);
  void write_message(const core::json::Value& message);

  ToolHandler& handler_;
  DesktopClient& client_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool input_open_ = true;
  bool output_open_ = true;
  std::string pending_;
  std::uint64_t next_slot_ = 1;
  std::map<std::uint64_t, InFlight> in_flight_;
};

}  // namespace quadrel
