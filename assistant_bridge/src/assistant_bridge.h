// The bridge's own side of the protocol server: it describes the server,
// forwards tool listings and calls to the desktop, and turns the desktop's
// answers and error codes into protocol results.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop_client.h"
#include "json/value.h"
#include "mcp_server.h"

namespace quadrel {

inline constexpr std::size_t kToolCallMaxBytes = 131072;

// The user text shown for a failed tool call's error code.
std::string_view tool_error_text(std::string_view code);

// The desktop's tool list data read as a protocol tool list: only the
// members the result type defines pass; nothing when the data does not fit.
std::optional<core::json::Value> read_tool_list(const core::json::Value& data);

class AssistantBridge : public ToolHandler {
 public:
  AssistantBridge(std::string profile_path, DesktopClient& client)
      : profile_path_(std::move(profile_path)), client_(client) {}

  core::json::Value server_description() const override;
  std::uint64_t list_tools(Reply reply) override;
  std::uint64_t call_tool(std::string name, std::optional<core::json::Value> arguments,
                          Reply reply) override;
  void cancel(std::uint64_t token) override { client_.cancel(token); }

 private:
  std::string profile_path_;
  DesktopClient& client_;
};

}  // namespace quadrel
