// The version fields of the bodies of device and presence requests: the
// connectivity protocol's version and the application's, taken when the
// library is built from the "version:" line of the user-interface package
// description.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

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

}  // namespace quadrel::account_connectivity
