/*
 * Turns the headers, status and body of a CloudKit answer into plain values or a ProviderError.
 * classify_answer parses the body and asks read_error_body first, so a failure told in JSON
 * outranks the status, even a 200; the status decides only when the body names none. The two
 * header readers collect their values through values_of. The functions keep no state between
 * calls, so their order is the caller's choice.
 */
#include "cloud_provider/icloud/answers.h"

#include <algorithm>

#include "cloud_provider/field_checks.h"
#include "cloud_sync/credential.h"
#include "json/parse.h"

namespace quadrel::cloud_provider::icloud {

namespace {

// An empty value passes, since all_of holds on nothing; parse_decimal and validate_token have the
// last word on it.
bool visible_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// Every value of the header.
std::vector<std::string_view> values_of(const AnswerHeaders& headers, std::string_view name) {
  // The views point into `headers` and keep its order, so they must not outlive it.
  std::vector<std::string_view> values;
  for (const auto& [header, value] : headers) {
    // The comparison is exact, so a header is found only when its name is stored in lowercase.
    if (header == name) values.push_back(value);
  }
  return values;
}

// Status 0 marks a failure named by the body rather than by the HTTP status.
ProviderError with_delay(ProviderErrorKind kind, std::optional<std::uint32_t> delay, long status = 0) {
  return ProviderError{kind, delay, status};
}

}  // namespace

std::optional<std::uint32_t> retry_after(const AnswerHeaders& headers) {
  const std::vector<std::string_view> values = values_of(headers, "retry-after");
  // A first value that is unusable is not made up for by a second: "x" then "9" gives none.
  if (values.empty() || !visible_or_tab(values.front())) return std::nullopt;
  const std::optional<std::uint64_t> seconds = parse_decimal(values.front());
  if (!seconds) return std::nullopt;
  // The cap is applied in 64 bits, before narrowing: 4294967297 gives 86400, where narrowing first
  // would leave 1.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*seconds, kMaxRetryAfterSeconds));
}

ProviderResult<std::optional<core::text::SecureString>> next_web_auth_token(const AnswerHeaders& headers) {
  std::vector<std::string_view> values = values_of(headers, "x-apple-cloudkit-web-auth-token");
  // Read only when the first header is absent altogether; a bad web-auth value is refused even
  // beside a good session value.
  if (values.empty()) values = values_of(headers, "x-apple-cloudkit-session");
  // No successor is a success holding an empty optional, distinct from a failure.
  if (values.empty()) return std::optional<core::text::SecureString>();
  // Two values are refused even when equal. Space and tab still pass here; validate_token judges
  // them.
  if (values.size() > 1 || !visible_or_tab(values.front())) return fail_with(ProviderErrorKind::Unauthorized);
  auto token = validate_token(core::text::SecureString(values.front().begin(), values.front().end()));
  if (!token) return core::fail(token.error());
  return std::optional<core::text::SecureString>(std::move(*token));
}

std::optional<ProviderError> read_error_body(const core::json::Value& value) {
  const core::json::Value* code = value.is_object() ? value.find("serverErrorCode") : nullptr;
  if (code == nullptr) return std::nullopt;
  std::optional<std::uint32_t> delay;
  // Read before the code is judged, so an unknown code carries its delay too. A value such as -1
  // or 1.5 loses only the delay, not the failure.
  if (const core::json::Value* after = value.find("retryAfter"); after != nullptr) {
    if (const std::optional<std::uint64_t> seconds = after->to_u64()) {
      delay = static_cast<std::uint32_t>(std::min<std::uint64_t>(*seconds, kMaxRetryAfterSeconds));
    }
  }
  // A code such as 7 is still a failure; returning none would let a 200 pass as a good answer.
  if (!code->is_string()) return with_delay(ProviderErrorKind::InvalidData, delay);
  struct Code {
    std::string_view word;
    ProviderErrorKind kind;
  };
  static constexpr Code kCodes[] = {
      {"ACCESS_DENIED", ProviderErrorKind::Unauthorized},
      {"AUTHENTICATION_FAILED", ProviderErrorKind::Unauthorized},
      {"AUTHENTICATION_REQUIRED", ProviderErrorKind::Unauthorized},
      {"THROTTLED", ProviderErrorKind::RateLimited},
      {"QUOTA_EXCEEDED", ProviderErrorKind::StorageFull},
      {"NOT_FOUND", ProviderErrorKind::NotFound},
      {"EXISTS", ProviderErrorKind::Conflict},
      {"CONFLICT", ProviderErrorKind::Conflict},
      {"VALIDATING_REFERENCE_ERROR", ProviderErrorKind::Conflict},
      {"INTERNAL_ERROR", ProviderErrorKind::ServerError},
      {"TRY_AGAIN_LATER", ProviderErrorKind::ServerError},
  };
  // Matching is case-sensitive: "throttled" finds no entry and ends as InvalidData.
  for (const Code& known : kCodes) {
    if (code->as_string() == known.word) return with_delay(known.kind, delay);
  }
  return with_delay(ProviderErrorKind::InvalidData, delay);
}

// These words repeat the Unauthorized entries of kCodes, so a change to one list needs the same in
// the other.
bool is_authentication_error(const core::json::Value& value) {
  const core::json::Value* code = value.is_object() ? value.find("serverErrorCode") : nullptr;
  if (code == nullptr || !code->is_string()) return false;
  const std::string& word = code->as_string();
  return word == "ACCESS_DENIED" || word == "AUTHENTICATION_FAILED" || word == "AUTHENTICATION_REQUIRED";
}

ProviderResult<core::json::Value> classify_answer(long status, std::optional<std::uint32_t> retry_after,
                                                  std::string_view body) {
  auto parsed = core::json::parse(body);
  if (parsed) {
    // A 401 whose body says THROTTLED is RateLimited with status 0. The header's delay is not used
    // here, even when the body gives none.
    if (std::optional<ProviderError> error = read_error_body(*parsed)) return core::fail(*error);
  }
  const auto by_status = [&](ProviderErrorKind kind) { return core::fail(with_delay(kind, retry_after, status)); };
  if (status == 200) {
    if (!parsed) return core::fail(with_delay(ProviderErrorKind::InvalidData, retry_after, status));
    return std::move(parsed).value();
  }
  if (status == 401 || status == 403 || status == 421) return by_status(ProviderErrorKind::Unauthorized);
  if (status == 409 || status == 412) return by_status(ProviderErrorKind::Conflict);
  // 507 must be tested before the 5xx range, which would make it a ServerError.
  if (status == 413 || status == 507) return by_status(ProviderErrorKind::StorageFull);
  if (status == 429) return by_status(ProviderErrorKind::RateLimited);
  if (status >= 500 && status <= 599) return by_status(ProviderErrorKind::ServerError);
  if (status >= 300 && status <= 399) return by_status(ProviderErrorKind::Redirect);
  // Reached by 201 and 404 alike: success is exactly 200, and NotFound comes only from a body's
  // code.
  return by_status(ProviderErrorKind::HttpStatus);
}

// The limit counts bytes, not characters: "café" in UTF-8 takes 5.
bool is_clean_text(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && !has_control_character(text);
}

// Both arguments are inserted as given, without escaping; the operation brings its own inner
// slash, as in "records/query".
std::string database_path(std::string_view environment, std::string_view operation) {
  std::string path = "database/1/";
  path += core::cloud_sync::kCloudKitContainer;
  path += '/';
  path += environment;
  path += "/private/";
  path += operation;
  return path;
}

}  // namespace quadrel::cloud_provider::icloud
