#include "codex_config.h"

#include <unistd.h>

#include <cerrno>

namespace quadrel::codex_config {

std::string handle(std::string_view) { return R"({"code":"invalid_configuration","ok":false})"; }

void run(int in_fd, int out_fd) {
  std::string request;
  bool failed = false;
  char buffer[65536];
  while (request.size() <= kRequestMaxBytes) {
    const ssize_t n = ::read(in_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string reply = failed || request.size() > kRequestMaxBytes
                                ? handle("")
                                : handle(request);
  std::size_t written = 0;
  while (written < reply.size()) {
    const ssize_t n = ::write(out_fd, reply.data() + written, reply.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace quadrel::codex_config
