// The part of URL parsing the bridge needs: absolute "http" URLs read the
// way browsers read them (tabs and line breaks dropped, backslashes taken as
// slashes, IPv4 addresses in every numeric spelling, "." and ".." segments
// resolved, the default port dropped). Other schemes, bracketed hosts and
// hosts outside ASCII are refused rather than guessed at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quadrel::url {

struct HttpUrl {
  std::string username;
  std::string password;
  std::string host;                   // as serialised: dotted IPv4 or a lower-case name
  std::optional<std::uint16_t> port;  // nothing when absent or the default 80
  std::string path;                   // serialised, always starting with "/"
  std::optional<std::string> query;   // present also when empty ("?")
  std::optional<std::string> fragment;

  std::string serialize() const;
};

// Nothing when the text is no valid URL or its scheme is not "http".
std::optional<HttpUrl> parse_http(std::string_view text);

}  // namespace quadrel::url
