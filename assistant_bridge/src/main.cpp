// quadrel_mcp: serves the Model Context Protocol on standard input and
// output for an assistant client (--profile PATH), or edits a coding agent's
// configuration for the desktop (--codex-config).
#include <malloc.h>

#include <csignal>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "assistant_bridge.h"
#include "codex_config.h"
#include "desktop_client.h"
#include "mcp_server.h"

namespace {

int start_failure() {
  static constexpr std::string_view kMessage =
      "quadrel MCP bridge could not start. Open the desktop and check its assistant profile.\n";
  std::size_t written = 0;
  while (written < kMessage.size()) {
    const ssize_t n = ::write(STDERR_FILENO, kMessage.data() + written, kMessage.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away must end the service, not kill it mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  // Replies and messages of some MiB are made and freed for every call: keep
  // their memory in the heap for the next one instead of mapping fresh pages.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // A larger pipe to the client lets a reply of some MiB go out in a few writes
  // (nothing changes when the output is no pipe or the system says no).
  fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  if (argc == 2 && std::strcmp(argv[1], "--codex-config") == 0) {
    quadrel::codex_config::run(STDIN_FILENO, STDOUT_FILENO);
    return 0;
  }
  if (argc != 3 || std::strcmp(argv[1], "--profile") != 0) return start_failure();
  auto client = quadrel::DesktopClient::create();
  if (!client) return start_failure();
  quadrel::AssistantBridge bridge(argv[2], *client);
  quadrel::McpServer server(bridge, *client);
  if (server.run(STDIN_FILENO, STDOUT_FILENO) == quadrel::McpServer::End::StartFailed) {
    return start_failure();
  }
  return 0;
}
