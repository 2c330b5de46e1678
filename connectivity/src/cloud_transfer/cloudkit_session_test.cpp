/*
 * Exercises open_cloudkit_session through its result: which tokens and roots it takes, which
 * failure wins when two apply, and how the client it builds treats a redirect. The token and root
 * cases need a runtime only for its executor, while the redirect case sends a request to a test
 * service.
 */
#include "cloud_transfer/cloudkit_session.h"

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>

#include "testing/account_fixture.h"
#include "testing/account_service.h"
#include "text/digest.h"

namespace quadrel::cloud_transfer {
namespace {

using core::text::SecureString;

// Empty for a session that opened, so a comparison with an expected kind fails without reading an
// error that is not there.
std::optional<std::uint16_t> kind_of(const core::Expected<CloudKitSession, cloud::TransferFailure>& opened) {
  if (opened) return std::nullopt;
  return opened.error().kind;
}

TEST(CloudKitSessionTest, TakesThePrintableTokenAsItIs) {
  testing::Runtime runtime;
  // The character is byte 126 and the length is 16384, so one token sits on both upper limits.
  const std::string longest(16384, '~');
  auto opened = open_cloudkit_session("development", SecureString(longest.begin(), longest.end()),
                                      runtime.executor());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->container, "iCloud.app.quadrel");
  EXPECT_EQ(opened->environment, "development");
  EXPECT_EQ(opened->api_token.size(), 16384U);
  EXPECT_EQ(opened->api_token_sha256, core::text::sha256_hex(longest));
  EXPECT_EQ(opened->root.serialize(), "https://api.apple-cloudkit.com/");

  // Each case breaks one rule: one byte too long, no bytes, a space (32), control bytes 10 and 9,
  // and two bytes above 126.
  const struct {
    std::string token;
  } refused[] = {{std::string(16385, 'a')}, {""}, {"with space"}, {"token\n"}, {"tab\tin"}, {"caf\xc3\xa9"}};
  for (const auto& c : refused) {
    EXPECT_EQ(kind_of(open_cloudkit_session("production", SecureString(c.token.begin(), c.token.end()),
                                            runtime.executor())),
              cloud::kind::kReauthorization)
        << c.token.size();
  }
}

TEST(CloudKitSessionTest, TheRootMustBeAnHttpsAddressEndingWithASlash) {
  testing::Runtime runtime;
  // The first root fails for its scheme alone, as it ends with a slash; the second is https and
  // fails for the missing slash alone.
  for (const std::string root : {"http://api.example/", "https://api.example/database", "not a url", ""}) {
    cloud_provider::ProviderSettings settings;
    settings.cloudkit_base = root;
    EXPECT_EQ(kind_of(open_cloudkit_session("production", SecureString("token"), runtime.executor(), settings)),
              cloud::kind::kMalformed)
        << root;
  }
  // The root is checked before the token.
  cloud_provider::ProviderSettings settings;
  settings.cloudkit_base = "http://api.example/";
  // An empty token by itself gives kReauthorization, so kMalformed here proves the order of the
  // two checks.
  EXPECT_EQ(kind_of(open_cloudkit_session("production", SecureString(""), runtime.executor(), settings)),
            cloud::kind::kMalformed);
}

// The client is taken by value, so the coroutine keeps it alive while the request is pending.
asio::awaitable<http::Result> send_get(std::shared_ptr<http::Client> client, core::url::Url url) {
  http::Request request;
  request.url = std::move(url);
  co_return co_await client->async_send(std::move(request), asio::use_awaitable);
}

TEST(CloudKitSessionTest, ARedirectReachesTheCallerUnfollowed) {
  testing::AccountService service;
  // The target answers too, so a client that followed the redirect would end with 200 instead of
  // 302.
  service.on("GET", "/database/1/moved", testing::ServiceReply(302, "").with_header("Location", "/elsewhere"));
  service.on("GET", "/elsewhere", testing::ServiceReply(200, "followed"));
  testing::Runtime runtime;
  cloud_provider::ProviderSettings settings;
  settings.cloudkit_base = service.url();
  // Lets the client accept the certificate of the test service.
  settings.extra_roots_pem = service.ca_pem();
  auto opened = open_cloudkit_session("production", SecureString("token"), runtime.executor(), settings);
  ASSERT_TRUE(opened);
  auto moved = core::url::parse("database/1/moved", opened->root);
  ASSERT_TRUE(moved);
  const http::Result answer = runtime.run(send_get(opened->http, *moved));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("location"), "/elsewhere");
  // The status alone would not show a request sent on the side, so the service's own record is
  // checked as well.
  EXPECT_TRUE(service.requests_to("/elsewhere").empty());
}

}  // namespace
}  // namespace quadrel::cloud_transfer
