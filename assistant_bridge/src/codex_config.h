// Edits a coding agent's TOML configuration for the desktop: one JSON
// request in, one JSON reply out. Only the bridge's own server entry
// changes; every other byte of the document is kept as it was.
#pragma once

#include <string>
#include <string_view>

namespace quadrel::codex_config {

inline constexpr std::size_t kRequestMaxBytes = 7340032;
inline constexpr std::size_t kDocumentMaxBytes = 1048576;
inline constexpr std::size_t kEntryTextMaxBytes = 16384;

// The reply to one request, as written.
std::string handle(std::string_view request);

// Reads the request from `in_fd` to its end, writes the reply to `out_fd`.
void run(int in_fd, int out_fd);

}  // namespace quadrel::codex_config
