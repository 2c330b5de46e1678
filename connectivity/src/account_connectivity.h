// The version fields of the bodies of device and presence requests: the
// connectivity protocol's version and the application's, taken when the
// library is built from the "version:" line of the user-interface package
// description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "failure.h"
#include "json/value.h"
#include "url/url.h"

namespace quadrel::account_connectivity {

inline constexpr std::string_view kProtocolVersion = "1";
inline constexpr std::string_view kFallbackAppVersion = "0.1.0";

// Three dot-separated parts of 1 to 4 digits, optionally "+" and a build
// part of 1 to 9 digits; nothing else.
bool valid_app_version(std::string_view text);
// The version of a package description: the first line that begins with
// "version:", its rest trimmed of white space, when valid; else "0.1.0".
std::string app_version_of(std::string_view description);
// The application version the library was built with.
const std::string& app_version();

// For the paths "v1/devices" and "v1/presence" exactly and an object body:
// "protocol_version" and "app_version" set (replacing members of those
// names). Every other body comes back unchanged.
core::json::Value add_version_fields(std::string_view path, core::json::Value body);

// The connectivity configuration the account service sends.
struct Heartbeat {
  std::uint64_t interval_ms = 0;
  std::uint64_t jitter_ms = 0;
};
struct Backoff {
  std::uint64_t initial_ms = 0;
  std::uint64_t max_ms = 0;
};
struct StunServer {
  std::string url;
  std::string transport;
};
struct Config {
  std::uint32_t protocol_version = 0;
  std::vector<StunServer> stun;
  std::optional<std::string> relay_url;
  std::uint64_t presence_ms = 0;
  std::uint64_t intro_ms = 0;
  std::uint64_t lease_ms = 0;
  Heartbeat heartbeat;
  Backoff backoff;
  std::string min_supported_app_version;
  std::optional<core::json::Value> stun_credentials;
};

// One configuration from the whole body, as an object (unknown keys passed
// over, a known one twice fails) or as the array of its ten values; the
// nested objects alike. None when it does not read.
std::optional<Config> parse_config(std::string_view body);
// The configuration when every acceptance check passes, else none.
std::optional<Config> check_config(Config config);
// The relay: none when the configuration names none; "configuration" when
// it is not an https URL of the service's own origin with the path "/" and
// nothing else, or is over 2048 bytes.
core::Expected<std::optional<std::string>, FailureKind> check_relay_url(const core::url::Url& service,
                                                                      const Config& config);

}  // namespace quadrel::account_connectivity
