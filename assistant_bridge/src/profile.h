// The assistant profile the desktop writes for each connected assistant: its
// loopback endpoint and the bearer token of the assistant's grant. Read
// afresh for every desktop request, never cached.
#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"
#include "text/secure.h"
#include "url/url.h"

namespace quadrel {

inline constexpr std::size_t kProfileMaxBytes = 4096;
inline constexpr std::size_t kTokenBytes = 43;

struct Profile {
  core::url::Url endpoint;
  core::text::SecureString token;  // wiped over its capacity when released
};

// Error codes: "profile_unavailable" (cannot be read) or "invalid_profile".
core::Expected<Profile, std::string> read_profile(const std::string& path);

// The profile check on text already read, for the reader above.
core::Expected<Profile, std::string> parse_profile(std::string_view text);

}  // namespace quadrel
