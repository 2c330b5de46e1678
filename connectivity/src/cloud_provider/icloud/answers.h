// What every CloudKit database request shares: the readers of its answer
// (the retry delay, the successor web-auth token, the error body and its
// authentication codes, the verdict on status and body) and the check of
// texts taken from CloudKit answers or listing cursors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_provider/provider.h"
#include "json/value.h"

namespace quadrel::cloud_provider::icloud {

using AnswerHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxSuccessorBytes = 16384;

// The first "retry-after" header as whole seconds, at most 86400: one
// leading "+" allowed; a date, a sign "-", a fraction or spaces give none.
std::optional<std::uint32_t> retry_after(const AnswerHeaders& headers);

// The token that replaces the one sent: the single
// "x-apple-cloudkit-web-auth-token", else the single
// "x-apple-cloudkit-session", else none. Two values of the header read, or
// a value that is not 1 to 16384 bytes of 33 to 126: Unauthorized.
ProviderResult<std::optional<core::text::SecureString>> next_web_auth_token(const AnswerHeaders& headers);

// The failure a CloudKit error body or record names by "serverErrorCode",
// with the delay of its "retryAfter" (an unsigned integer, at most
// 86400); none without the member.
std::optional<ProviderError> read_error_body(const core::json::Value& value);

// An object whose "serverErrorCode" is one of the three authentication
// codes.
bool is_authentication_error(const core::json::Value& value);

// The JSON of a 200 answer, or the failure of the answer: the error body
// first (with its own delay, whatever the status), then the status (with
// the header's delay).
ProviderResult<core::json::Value> classify_answer(long status, std::optional<std::uint32_t> retry_after,
                                                  std::string_view body);

// 1 to `max_bytes` bytes holding no character below U+0020 nor in
// U+007F..U+009F.
bool is_clean_text(std::string_view text, std::size_t max_bytes);

// "database/1/iCloud.app.quadrel/" + environment + "/private/" +
// operation, relative to the web-services root.
std::string database_path(std::string_view environment, std::string_view operation);

}  // namespace quadrel::cloud_provider::icloud
