// The readers every CloudKit request shares, on answers made up here.
#include "cloud_provider/icloud/answers.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace quadrel::cloud_provider::icloud {
namespace {

using Kind = ProviderErrorKind;

// Success becomes an empty optional, so one table column can hold both outcomes. The parsed JSON
// itself is not compared.
std::optional<ProviderError> failure_of(const ProviderResult<core::json::Value>& result) {
  return result ? std::nullopt : std::optional<ProviderError>(result.error());
}

// The large numbers pin two different limits: 86401 and 18446744073709551615 (the largest 64-bit
// value) are read and capped to 86400, while one more no longer fits 64 bits and gives none. The
// last two rows show that the first header decides alone, whether it is usable or not.
TEST(CloudKitAnswers, RetryAfterTakesWholeSecondsOfTheFirstHeaderOnly) {
  struct Case {
    AnswerHeaders headers;
    std::optional<std::uint32_t> delay;
  } cases[] = {
      {{}, std::nullopt},
      {{{"retry-after", "30"}}, 30},
      {{{"retry-after", "+30"}}, 30},
      {{{"retry-after", "30s"}}, std::nullopt},
      {{{"retry-after", "-30"}}, std::nullopt},
      {{{"retry-after", "+"}}, std::nullopt},
      {{{"retry-after", ""}}, std::nullopt},
      {{{"retry-after", "1.5"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"retry-after", "86401"}}, 86400},
      {{{"retry-after", "18446744073709551615"}}, 86400},
      {{{"retry-after", "18446744073709551616"}}, std::nullopt},
      {{{"retry-after", "5"}, {"retry-after", "9"}}, 5},
      {{{"retry-after", "x"}, {"retry-after", "9"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The first row has no headers, and front() on an empty vector is undefined, hence the check
    // before the value is printed.
    EXPECT_EQ(retry_after(c.headers), c.delay) << (c.headers.empty() ? "" : c.headers.front().second);
  }
}

// In the row with both headers the session one stands first, so the web-auth token must win by its
// name and not by its position. The doubled rows cover equal values as well as different ones,
// since the count alone is enough to refuse them.
TEST(CloudKitAnswers, TheSuccessorComesFromOneHeaderValueOfUsableBytes) {
  // Exactly at the limit, 16384 bytes; the row that adds one more "k" must be refused, which pins
  // the bound from both sides.
  const std::string longest(kMaxSuccessorBytes, 'k');
  struct Case {
    AnswerHeaders headers;
    // Kept apart from `token` because a missing header and a refused one both leave no token, yet
    // only the second is a failure.
    bool refused;
    std::optional<std::string> token;
  } cases[] = {
      {{}, false, std::nullopt},
      {{{"x-apple-cloudkit-web-auth-token", "next"}}, false, "next"},
      {{{"x-apple-cloudkit-session", "session"}}, false, "session"},
      {{{"x-apple-cloudkit-session", "session"}, {"x-apple-cloudkit-web-auth-token", "next"}}, false, "next"},
      {{{"x-apple-cloudkit-web-auth-token", longest}}, false, longest},
      {{{"x-apple-cloudkit-web-auth-token", longest + "k"}}, true, std::nullopt},
      {{{"x-apple-cloudkit-web-auth-token", "a"}, {"x-apple-cloudkit-web-auth-token", "a"}}, true, std::nullopt},
      {{{"x-apple-cloudkit-session", "a"}, {"x-apple-cloudkit-session", "b"}}, true, std::nullopt},
      {{{"x-apple-cloudkit-web-auth-token", ""}}, true, std::nullopt},
      {{{"x-apple-cloudkit-web-auth-token", "a b"}}, true, std::nullopt},
      {{{"x-apple-cloudkit-web-auth-token", "a\tb"}}, true, std::nullopt},
      {{{"x-apple-cloudkit-web-auth-token", "\xc3\xa9"}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto token = next_web_auth_token(c.headers);
    // An ASSERT, because the lines below read either the error or the value and need to know which
    // is there. The printed value is cut to 20 characters so that the longest token does not flood
    // the output.
    ASSERT_EQ(!token, c.refused) << (c.headers.empty() ? "" : c.headers.front().second.substr(0, 20));
    if (!token) {
      EXPECT_EQ(token.error().kind, Kind::Unauthorized);
      // A refused answer has no value to unwrap below.
      continue;
    }
    // Two layers are opened: `*token` is the optional inside the result, `**token` the
    // SecureString, whose characters are put in a plain string to compare with the table.
    const std::optional<std::string> got =
        *token ? std::optional<std::string>(std::string((*token)->begin(), (*token)->end())) : std::nullopt;
    EXPECT_EQ(got, c.token);
  }
}

// The rows settle who wins when sources disagree. With a header delay of 5 and a body "retryAfter"
// of 120 the result is 120; a 401 with THROTTLED in the body is RateLimited. With 429 and "{}" the
// JSON parses but names no code, so the status and the header's delay of 7 are used.
TEST(CloudKitAnswers, ErrorBodiesAndStatusesGiveTheirKindsAndDelays) {
  struct Case {
    long status;
    // Given as retry_after would return it, so header parsing plays no part in this test.
    std::optional<std::uint32_t> header_delay;
    std::string body;
    // The expected status is 0 where the body named the failure and the HTTP status where that
    // decided, so a row also tells which path was taken.
    std::optional<ProviderError> failure;
  } cases[] = {
      {200, std::nullopt, R"({"records":[]})", std::nullopt},
      {200, std::nullopt, "not json", ProviderError{Kind::InvalidData, std::nullopt, 200}},
      {200, 5, R"({"serverErrorCode":"THROTTLED","retryAfter":120})", ProviderError{Kind::RateLimited, 120, 0}},
      {200, std::nullopt, R"({"serverErrorCode":"THROTTLED","retryAfter":90000})",
       ProviderError{Kind::RateLimited, 86400, 0}},
      {200, std::nullopt, R"({"serverErrorCode":"THROTTLED","retryAfter":-1})",
       ProviderError{Kind::RateLimited, std::nullopt, 0}},
      {200, std::nullopt, R"({"serverErrorCode":"THROTTLED","retryAfter":1.5})",
       ProviderError{Kind::RateLimited, std::nullopt, 0}},
      {401, std::nullopt, R"({"serverErrorCode":"THROTTLED"})", ProviderError{Kind::RateLimited, std::nullopt, 0}},
      {200, std::nullopt, R"({"serverErrorCode":"AUTHENTICATION_REQUIRED"})",
       ProviderError{Kind::Unauthorized, std::nullopt, 0}},
      {200, std::nullopt, R"({"serverErrorCode":"QUOTA_EXCEEDED"})", ProviderError{Kind::StorageFull, std::nullopt, 0}},
      {200, std::nullopt, R"({"serverErrorCode":"NOT_FOUND"})", ProviderError{Kind::NotFound, std::nullopt, 0}},
      {200, std::nullopt, R"({"serverErrorCode":"VALIDATING_REFERENCE_ERROR"})",
       ProviderError{Kind::Conflict, std::nullopt, 0}},
      {200, std::nullopt, R"({"serverErrorCode":"TRY_AGAIN_LATER"})",
       ProviderError{Kind::ServerError, std::nullopt, 0}},
      {200, std::nullopt, R"({"serverErrorCode":"throttled"})", ProviderError{Kind::InvalidData, std::nullopt, 0}},
      {200, std::nullopt, R"({"serverErrorCode":7})", ProviderError{Kind::InvalidData, std::nullopt, 0}},
      {503, 30, "down", ProviderError{Kind::ServerError, 30, 503}},
      {507, std::nullopt, "", ProviderError{Kind::StorageFull, std::nullopt, 507}},
      {413, std::nullopt, "", ProviderError{Kind::StorageFull, std::nullopt, 413}},
      {421, std::nullopt, "", ProviderError{Kind::Unauthorized, std::nullopt, 421}},
      {412, std::nullopt, "", ProviderError{Kind::Conflict, std::nullopt, 412}},
      {429, 7, "{}", ProviderError{Kind::RateLimited, 7, 429}},
      {302, std::nullopt, "", ProviderError{Kind::Redirect, std::nullopt, 302}},
      {201, std::nullopt, "{}", ProviderError{Kind::HttpStatus, std::nullopt, 201}},
      {404, std::nullopt, "[]", ProviderError{Kind::HttpStatus, std::nullopt, 404}},
  };
  for (const Case& c : cases) {
    // The whole failure is compared, not only its kind; the status and body are printed because
    // several rows share a status.
    EXPECT_EQ(failure_of(classify_answer(c.status, c.header_delay, c.body)), c.failure) << c.status << " " << c.body;
  }
}

// The last two rows hold the right word in the wrong place, in an array and under another member,
// and must not count. The lowercase row shows that case matters.
TEST(CloudKitAnswers, OnlyTheThreeAuthenticationCodesCount) {
  struct Case {
    std::string value;
    bool authentication;
  } cases[] = {
      {R"({"serverErrorCode":"ACCESS_DENIED"})", true},
      {R"({"serverErrorCode":"AUTHENTICATION_FAILED"})", true},
      {R"({"serverErrorCode":"AUTHENTICATION_REQUIRED"})", true},
      {R"({"serverErrorCode":"NOT_FOUND"})", false},
      {R"({"serverErrorCode":"access_denied"})", false},
      {R"(["ACCESS_DENIED"])", false},
      {R"({"reason":"ACCESS_DENIED"})", false},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced without a check, so a new row must hold valid JSON.
    EXPECT_EQ(is_authentication_error(*core::json::parse(c.value)), c.authentication) << c.value;
  }
}

// The bytes c2 85 are U+0085, the control character of two bytes, and are refused; c2 a0 is
// U+00A0, the first character past the forbidden range, and passes. "abc" with a limit of 2 fails
// by length alone.
TEST(CloudKitAnswers, CleanTextsHoldNoControlCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    bool clean;
  } cases[] = {
      {"record-1", 16, true},  {"", 16, false},           {"abc", 2, false},
      {"a\x1f", 16, false},    {"a\x7f", 16, false},      {"a\xc2\x85", 16, false},
      {"a\xc2\xa0", 16, true}, {"caf\xc3\xa9", 16, true}, {"tab\there", 16, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_clean_text(c.text, c.max), c.clean) << c.text;
}

TEST(CloudKitAnswers, TheDatabasePathNamesTheContainerEnvironmentAndOperation) {
  // Two environments and two operations are used, so neither part can be a fixed text. The path
  // has no leading slash.
  EXPECT_EQ(database_path("development", "records/query"),
            "database/1/iCloud.app.quadrel/development/private/records/query");
  EXPECT_EQ(database_path("production", "assets/upload"),
            "database/1/iCloud.app.quadrel/production/private/assets/upload");
}

}  // namespace
}  // namespace quadrel::cloud_provider::icloud
