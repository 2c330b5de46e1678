// The browser sign-in's account side: the options, the authorize address,
// the callback, the token request and the enrollment.
#include "account_browser.h"

#include <gtest/gtest.h>

#include <atomic>

#include "json/parse.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "testing/account_fixture.h"
#include "text/base64.h"
#include "text/digest.h"

namespace quadrel::account_browser {
namespace {

using core::json::Value;
using quadrel::testing::AccountService;
using quadrel::testing::device_uuid;
using quadrel::testing::endpoint_of;
using quadrel::testing::kAccountId;
using quadrel::testing::ServiceReply;
using quadrel::testing::ServiceRequest;

// Both tokens satisfy the form rule the answer is checked against. Tests that need a bad token
// pass their own, such as 39 letters, which is refused where these 43 are accepted.
const std::string kAccess(43, 'A');
const std::string kRefresh(50, 'r');

// Builds the object form of a token answer. `extra` is pasted in raw just before the closing
// brace, so it has to bring its own leading comma; that lets a case repeat a member, add an
// unknown one or pad the text to an exact size.
std::string tokens_text(const std::string& extra = "", std::uint64_t expires = 3600000,
                        std::uint64_t refresh_expires = 86400000, const std::string& token = kAccess,
                        bool verified = true) {
  return R"({"token":")" + token + R"(","refresh_token":")" + kRefresh + R"(","expires_in_ms":)" +
         std::to_string(expires) + R"(,"refresh_expires_in_ms":)" + std::to_string(refresh_expires) +
         R"(,"account_id":")" + kAccountId + R"(","active":false,"email_verified":)" + (verified ? "true" : "false") +
         extra + "}";
}

// The query pairs of an address, in order.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t question = url.find('?');
  if (question == std::string::npos) return out;
  std::string_view rest = std::string_view(url).substr(question + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    // On the last pair `amp` is npos, and substr then takes all that is left. The step at the end
    // of the loop turns the same npos into an empty view, which ends the loop.
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t equals = pair.find('=');
    // Names and values are decoded, so a comparison with these pairs doesn't show how a space or
    // an ampersand was written in the address. A test that cares about the spelling has to search
    // the raw text.
    out.emplace_back(core::url::form_decode(pair.substr(0, equals)), core::url::form_decode(pair.substr(equals + 1)));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return out;
}

// Shared by the tests that talk to the account service. Members are destroyed in reverse order, so
// the runtime goes while the service it was talking to still exists; keep `service_` declared
// first.
class AccountBrowserTest : public ::testing::Test {
 protected:
  // A set of options that begin_sign_in accepts. Cases change one field of it, so a refusal can be
  // put down to that field alone.
  BrowserLoginOptions options(const std::string& redirect = "http://127.0.0.1:8123/auth/callback") const {
    BrowserLoginOptions o;
    o.url = service_.url();
    o.certificate = service_.ca_pem();
    o.website = "https://web.example.com/";
    o.redirect_uri = redirect;
    o.name = "Laptop";
    o.platform = "linux";
    o.intent = "signin";
    return o;
  }
  PendingBrowserSignIn pending(const BrowserLoginOptions& o) {
    auto built = begin_sign_in(o, endpoint_, runtime_.executor());
    EXPECT_TRUE(built);
    // EXPECT_TRUE records the failure but lets the function go on, so a refused sign-in comes back
    // as an empty one instead of being dereferenced.
    return built ? std::move(*built) : PendingBrowserSignIn{};
  }
  // The client starts without a token. A test that needs a signed-in one assigns the token itself,
  // as the enrollment test does.
  AccountClient client() {
    auto built = account::build_client(service_.url(), service_.ca_pem(), endpoint_, runtime_.executor());
    EXPECT_TRUE(built);
    return std::move(*built);
  }
  // Runs one token request to its end on a fresh client. The grant text is sent as given, so the
  // answer's handling can be tested with a body as small as "{}".
  core::Expected<NativeTokens, FailureKind> request(const std::string& grant = "{}") {
    return runtime_.run(request_tokens(client(), core::text::SecureString(grant.begin(), grant.end())));
  }

  AccountService service_;
  testing::Runtime runtime_;
  std::string endpoint_ = endpoint_of(1);
};

TEST_F(AccountBrowserTest, OptionsAreCheckedInOrderBeforeAnythingIsDrawn) {
  std::atomic<int> draws{0};
  // Counts the draws and fills them with a fixed byte. The counter is what proves that a refused
  // option stops begin_sign_in before it asks for random bytes.
  const core::platform::testing::ScopedRandomSource random([&](std::span<std::uint8_t> out) {
    ++draws;
    std::fill(out.begin(), out.end(), std::uint8_t{1});
    return true;
  });
  // Sixty letters, two of two bytes, one of three and one of four: 64 code points, but 71 bytes
  // and 65 UTF-16 units. As this name must pass and one more "x" must fail, the limit has to count
  // code points.
  const std::string name64 = std::string(60, 'x') + "\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 64 characters
  // `change` is a plain function pointer, so its lambdas can't capture; the long name is handed in
  // as the second argument instead. The cases sit in pairs around a bound where there is one: port
  // 65535 passes and 65536 fails, 64 characters pass and 65 fail. The blank name holds an em space
  // between two ordinary spaces, so trimming ASCII blanks alone would not catch it.
  const struct {
    const char* what;
    void (*change)(BrowserLoginOptions&, const std::string&);
    bool accepted;
  } cases[] = {
      {"loopback", [](BrowserLoginOptions&, const std::string&) {}, true},
      {"ipv6 loopback, highest port", [](BrowserLoginOptions& o, const std::string&) { o.redirect_uri = "http://[::1]:65535/auth/callback"; }, true},
      {"app link", [](BrowserLoginOptions& o, const std::string&) { o.redirect_uri = "quadrel://auth/callback"; }, true},
      {"web callback page", [](BrowserLoginOptions& o, const std::string&) { o.redirect_uri = std::string(web_callback_url()); }, true},
      {"no certificate", [](BrowserLoginOptions& o, const std::string&) { o.certificate.clear(); }, true},
      {"64 characters", [](BrowserLoginOptions& o, const std::string& n) { o.name = n; }, true},
      {"signup", [](BrowserLoginOptions& o, const std::string&) { o.intent = "signup"; }, true},
      {"localhost", [](BrowserLoginOptions& o, const std::string&) { o.redirect_uri = "http://localhost:8123/auth/callback"; }, false},
      {"port 0", [](BrowserLoginOptions& o, const std::string&) { o.redirect_uri = "http://127.0.0.1:0/auth/callback"; }, false},
      {"port 080", [](BrowserLoginOptions& o, const std::string&) { o.redirect_uri = "http://127.0.0.1:080/auth/callback"; }, false},
      {"port 65536", [](BrowserLoginOptions& o, const std::string&) { o.redirect_uri = "http://[::1]:65536/auth/callback"; }, false},
      {"no port", [](BrowserLoginOptions& o, const std::string&) { o.redirect_uri = "http://127.0.0.1:/auth/callback"; }, false},
      {"other path", [](BrowserLoginOptions& o, const std::string&) { o.redirect_uri = "http://127.0.0.1:80/auth/callback/"; }, false},
      {"https loopback", [](BrowserLoginOptions& o, const std::string&) { o.redirect_uri = "https://127.0.0.1:80/auth/callback"; }, false},
      {"intent", [](BrowserLoginOptions& o, const std::string&) { o.intent = "login"; }, false},
      {"Linux", [](BrowserLoginOptions& o, const std::string&) { o.platform = "Linux"; }, false},
      {"65 characters", [](BrowserLoginOptions& o, const std::string& n) { o.name = n + "x"; }, false},
      {"blank name", [](BrowserLoginOptions& o, const std::string&) { o.name = " \xE2\x80\x83 "; }, false},
      {"tab in name", [](BrowserLoginOptions& o, const std::string&) { o.name = "Lap\ttop"; }, false},
      {"C1 control in name", [](BrowserLoginOptions& o, const std::string&) { o.name = "Lap\xC2\x85top"; }, false},
      {"http service", [](BrowserLoginOptions& o, const std::string&) { o.url = "http://127.0.0.1/"; }, false},
      {"website path", [](BrowserLoginOptions& o, const std::string&) { o.website = "https://web.example.com/x"; }, false},
      {"website query", [](BrowserLoginOptions& o, const std::string&) { o.website = "https://web.example.com/?a"; }, false},
      {"http website", [](BrowserLoginOptions& o, const std::string&) { o.website = "http://web.example.com/"; }, false},
  };
  for (const auto& c : cases) {
    BrowserLoginOptions o = options();
    c.change(o, name64);
    // Reset for each case, because an accepted case before this one has drawn bytes and would
    // spoil the check for zero.
    draws = 0;
    const auto built = begin_sign_in(o, endpoint_, runtime_.executor());
    EXPECT_EQ(bool(built), c.accepted) << c.what;
    if (!built) {
      EXPECT_EQ(built.error(), FailureKind::Configuration) << c.what;
      EXPECT_EQ(draws.load(), 0) << c.what;
    }
  }
}

TEST_F(AccountBrowserTest, TheAuthorizeAddressCarriesTheNinePairsAndTheProofKey) {
  int draw = 0;
  // Each draw is filled with its own number, so the bytes show which draw they came from: the
  // first gives the state, the second the verifier. Swapping the draws or splitting one into two
  // calls breaks the expectations below.
  const core::platform::testing::ScopedRandomSource random([&](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(++draw));
    return true;
  });
  BrowserLoginOptions o = options("http://[::1]:65535/auth/callback");
  o.name = "Ana's laptop & more";
  const std::int64_t before = core::platform::monotonic_ms();
  const PendingBrowserSignIn p = pending(o);
  const std::string state(p.state.begin(), p.state.end());
  const std::string verifier(p.verifier.begin(), p.verifier.end());
  EXPECT_EQ(state, core::text::encode_base64url(std::vector<std::uint8_t>(32, 1)));
  EXPECT_EQ(verifier, core::text::encode_base64url(std::vector<std::uint8_t>(32, 2)));
  // 32 bytes are 256 bits, and at 6 bits a character that makes 43 characters of base64url without
  // padding.
  ASSERT_EQ(state.size(), 43u);
  // The website option ends in a slash and the path is joined to it without doubling that slash.
  EXPECT_EQ(p.authorize_url.substr(0, p.authorize_url.find('?')), "https://web.example.com/authorize");
  // The vector is compared as a whole, so order, repeats and additional pairs count as well as the
  // values. The challenge is the SHA-256 of the verifier's 43 characters as text, not of the 32
  // bytes they encode; the service receives the text form in the exchange and has to reach the
  // same digest.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"client_id", "quadrel-native"},
      {"response_type", "code"},
      {"redirect_uri", "http://[::1]:65535/auth/callback"},
      {"state", state},
      {"code_challenge", core::text::encode_base64url(core::text::sha256(verifier))},
      {"code_challenge_method", "S256"},
      {"platform", "linux"},
      {"device_name", "Ana's laptop & more"},
      {"intent", "signin"},
  };
  EXPECT_EQ(query_pairs(p.authorize_url), expected);
  EXPECT_EQ(query_pairs(p.authorize_url)[4].second.size(), 43u);
  // Checked on the raw address, because decoding hides the form encoding: a space is written as
  // "+", the apostrophe as %27 and the ampersand as %26. An unescaped ampersand would cut the
  // device name short and start another pair.
  EXPECT_NE(p.authorize_url.find("device_name=Ana%27s+laptop+%26+more"), std::string::npos);
  // The monotonic clock runs freely here, so the deadline is held between a reading taken before
  // the call and one taken after it, each plus the ten minutes of kSignInLifetimeMs.
  EXPECT_GE(p.deadline_ms, before + kSignInLifetimeMs);
  EXPECT_LE(p.deadline_ms, core::platform::monotonic_ms() + kSignInLifetimeMs);
  EXPECT_TRUE(p.client.token.empty());
  EXPECT_EQ(p.client.endpoint_id, endpoint_);

  // The options are the plain accepted ones, so the refusal can come only from the failed draw. A
  // sign-in must not go on with a state or verifier that was never filled.
  const core::platform::testing::ScopedRandomSource broken([](std::span<std::uint8_t>) { return false; });
  const auto refused = begin_sign_in(options(), endpoint_, runtime_.executor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FailureKind::Configuration);
}

TEST_F(AccountBrowserTest, CallbacksAreReadAgainstThePendingSignIn) {
  const PendingBrowserSignIn loopback = pending(options());
  // Drawn separately from the loopback sign-in, so the two states differ. The cases below use one
  // sign-in's state on the other's callback as the wrong but well-formed value.
  const PendingBrowserSignIn web = pending(options(std::string(web_callback_url())));
  const std::string state(loopback.state.begin(), loopback.state.end());
  const std::string web_state(web.state.begin(), web.state.end());
  const std::string code(40, 'c');
  const std::string base = "http://127.0.0.1:8123/auth/callback";
  // The refusals show what is checked before what. A wrong address is `identity` even with the
  // right state; a wrong or absent state is `authorization`, also when the browser reports
  // access_denied, so a refusal counts only with the matching state. A sign-in begun with the web
  // page takes both that page and the app link, while a loopback one refuses the app link. The
  // last address passes kMaxCallbackBytes by its padding alone; it gives `authorization`, not the
  // `protocol` of an unknown pair, so length is judged before the query.
  const struct {
    const PendingBrowserSignIn* pending;
    std::string url;
    std::optional<FailureKind> refused;  // none: accepted
    bool denied;
  } cases[] = {
      {&loopback, base + "?code=" + code + "&state=" + state, std::nullopt, false},
      {&loopback, base + "?state=" + state + "&code=" + std::string(64, '-'), std::nullopt, false},
      {&loopback, base + "?state=" + state + "&error=access_denied", std::nullopt, true},
      {&web, "quadrel://auth/callback?code=" + code + "&state=" + web_state, std::nullopt, false},
      {&web, std::string(web_callback_url()) + "?code=" + code + "&state=" + web_state, std::nullopt, false},
      {&loopback, "quadrel://auth/callback?code=" + code + "&state=" + state, FailureKind::Identity, false},
      {&loopback, "http://127.0.0.2:8123/auth/callback?code=" + code + "&state=" + state, FailureKind::Identity, false},
      {&loopback, base + "?code=" + code + "&state=" + web_state, FailureKind::Authorization, false},
      {&loopback, base + "?code=" + code, FailureKind::Authorization, false},
      {&loopback, base + "?state=" + web_state + "&error=access_denied", FailureKind::Authorization, false},
      {&loopback, base + "?code=" + code + "&state=" + state + "&x=1", FailureKind::Protocol, false},
      {&loopback, base + "?code=" + code + "&state=" + state + "&state=" + state, FailureKind::Protocol, false},
      {&loopback, base + "?code=" + code + "&state=" + state + "#top", FailureKind::Protocol, false},
      {&loopback, base + "?code=" + code + "&state=" + state + "&error=access_denied", FailureKind::Protocol, false},
      {&loopback, base + "?state=" + state + "&error=server_error", FailureKind::Protocol, false},
      {&loopback, base + "?state=" + state, FailureKind::Protocol, false},
      {&loopback, base + "?code=" + std::string(39, 'c') + "&state=" + state, FailureKind::Protocol, false},
      {&loopback, base + "?code=" + std::string(39, 'c') + ".&state=" + state, FailureKind::Protocol, false},
      {&loopback, "http://me@127.0.0.1:8123/auth/callback?code=" + code + "&state=" + state, FailureKind::Protocol, false},
      {&loopback, "not an address", FailureKind::Protocol, false},
      {&loopback, base + "?code=" + code + "&state=" + state + "&" + std::string(2048, 'x'), FailureKind::Authorization, false},
  };
  for (const auto& c : cases) {
    const auto read = read_callback(*c.pending, c.url);
    // Has to be an ASSERT: the lines below read either the error or the value, and each exists
    // only on its own side.
    ASSERT_EQ(!read, c.refused.has_value()) << c.url;
    if (c.refused) {
      EXPECT_EQ(read.error(), *c.refused) << c.url;
    } else {
      // A user's refusal is a successful read with no code, not an error.
      EXPECT_EQ(!read->code, c.denied) << c.url;
    }
  }
  // The table only checks whether a code is there; this compares its text with the one sent.
  const auto first = read_callback(loopback, base + "?code=" + code + "&state=" + state);
  ASSERT_TRUE(first && first->code);
  EXPECT_EQ(std::string(first->code->begin(), first->code->end()), code);

  // Past the deadline nothing is read.
  const std::int64_t late = loopback.deadline_ms;
  // The clock stands exactly at the deadline, so the last millisecond that counts is the one
  // before it. The address is the one accepted just above, which leaves time as the only reason to
  // refuse.
  const core::platform::testing::ScopedMonotonicClock clock([=] { return late; });
  const auto expired = read_callback(loopback, base + "?code=" + code + "&state=" + state);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), FailureKind::Authorization);
}

TEST(NativeTokens, TheAnswerFormsAndRules) {
  // Decoding and the rules are judged apart. A repeated member or an array of six or eight fails
  // to decode, while a value out of range decodes and is then refused. Both lifetimes start at 1
  // and include their maximum: 86400000 passes and 86400001 fails. The refresh maximum of
  // 5184000000 doesn't fit in 32 bits, so these values must stay 64-bit all the way through. "+"
  // and "=" fail because the token alphabet is unpadded base64url.
  const struct {
    std::string text;
    bool decodes;
    bool acceptable;
  } cases[] = {
      {tokens_text(), true, true},
      {tokens_text(R"(,"other":[1])"), true, true},
      {R"([")" + kAccess + R"(",")" + kRefresh + R"(",1,1,")" + kAccountId + R"(",true,true])", true, true},
      {R"([")" + kAccess + R"(",")" + kRefresh + R"(",1,1,")" + kAccountId + R"(",true])", false, false},
      {R"([")" + kAccess + R"(",")" + kRefresh + R"(",1,1,")" + kAccountId + R"(",true,true,1])", false, false},
      {tokens_text(R"(,"token":")" + kAccess + "\""), false, false},
      {tokens_text(R"(,"active":null)"), false, false},
      {tokens_text("", 86400000, 5184000000), true, true},
      {tokens_text("", 0), true, false},
      {tokens_text("", 86400001), true, false},
      {tokens_text("", 1, 0), true, false},
      {tokens_text("", 1, 5184000001), true, false},
      {tokens_text("", 1, 1, std::string(39, 'A')), true, false},
      {tokens_text("", 1, 1, std::string(42, 'A') + "+"), true, false},
      {tokens_text("", 1, 1, std::string(42, 'A') + "="), true, false},
      {tokens_text("", 1, 1, kAccess, false), true, false},
  };
  for (const auto& c : cases) {
    const auto value = core::json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    const auto tokens = read_native_tokens(*value);
    EXPECT_EQ(bool(tokens), c.decodes) << c.text;
    if (tokens) {
      EXPECT_EQ(tokens_acceptable(*tokens), c.acceptable) << c.text;
    }
  }
  auto other_account = read_native_tokens(*core::json::parse(tokens_text()));
  // The last group has 11 digits instead of 12, so the id is one character short of a UUID.
  other_account->account_id = "7d444840-9dc0-11d1-b245-5ffdce74fad";
  EXPECT_FALSE(tokens_acceptable(*other_account));
}

TEST_F(AccountBrowserTest, TheTokenRequestSendsNoAuthorizationAndChecksItsAnswer) {
  std::atomic<std::int64_t> wall_offset{0};
  // A wall clock that moves only when `wall_offset` is changed, so the time an exchange takes is
  // set by the test and the reduced lifetimes can be compared exactly.
  const core::platform::testing::ScopedClock wall(
      [&] { return std::int64_t{1800000000000} + wall_offset.load(); });
  // The size with an empty pad is taken off 4096 and the rest filled with "p", so the answer lands
  // exactly on kMaxTokenAnswerBytes. The second case puts one space before the closing brace:
  // still valid JSON, but 4097 bytes, so only the limit can refuse it.
  const std::string padded = tokens_text(R"(,"pad":")" + std::string(4096 - tokens_text(R"(,"pad":"")").size(), 'p') + "\"");
  ASSERT_EQ(padded.size(), 4096u);
  const struct {
    ServiceReply reply;
    std::optional<FailureKind> refused;
  } cases[] = {
      {ServiceReply(200, padded), std::nullopt},
      {ServiceReply(200, padded.substr(0, padded.size() - 1) + " }"), FailureKind::Protocol},
      {ServiceReply(200, tokens_text("", 0)), FailureKind::Protocol},
      {ServiceReply(200, "not json"), FailureKind::Protocol},
      {ServiceReply(401, "denied"), FailureKind::Authorization},
      {ServiceReply(400, "invalid_grant"), FailureKind::Authorization},
      {ServiceReply(503, ""), FailureKind::AccountUnavailable},
      {ServiceReply(429, ""), FailureKind::AccountUnavailable},
  };
  for (const auto& c : cases) {
    service_.queue("POST", "/v1/auth/token", c.reply);
    const auto answer = request(R"({"grant_type":"refresh_token"})");
    ASSERT_EQ(!answer, c.refused.has_value()) << c.reply.status << " " << c.reply.body.size();
    if (c.refused) {
      EXPECT_EQ(answer.error(), *c.refused) << c.reply.status << " " << c.reply.body.size();
    } else {
      // Not reduced, because the wall clock stands still during these cases.
      EXPECT_EQ(answer->expires_in_ms, 3600000u);
    }
  }
  const ServiceRequest sent = service_.requests_to("/v1/auth/token").at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"grant_type":"refresh_token"})");
  EXPECT_EQ(sent.headers.count("authorization"), 0u);
  EXPECT_EQ(sent.headers.at("x-quadrel-trust-version"), "1");
  EXPECT_EQ(sent.headers.at("content-type"), "application/json");

  // The time the exchange took comes off both lifetimes; an answer later
  // than its access lifetime is refused.
  const auto late_reply = [&](std::uint64_t expires) {
    // Moves the clock by two seconds while the request is being answered, which the client sees as
    // the length of the exchange. `expires` is captured by value because the handler outlives the
    // call that made it.
    return [&wall_offset, expires](const ServiceRequest&) {
      wall_offset += 2000;
      return ServiceReply(200, tokens_text("", expires));
    };
  };
  service_.on("POST", "/v1/auth/token", late_reply(3600000));
  const auto reduced = request();
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->expires_in_ms, 3600000u - 2000u);
  EXPECT_EQ(reduced->refresh_expires_in_ms, 86400000u - 2000u);
  // A lifetime of 1500 ms is gone after an exchange of 2000 ms. The subtraction must not be done
  // blindly on unsigned values, where it would wrap to a huge lifetime.
  service_.on("POST", "/v1/auth/token", late_reply(1500));
  service_.on("POST", "/v1/logout", ServiceReply(200, "{}"));
  const auto used_up = request();
  ASSERT_FALSE(used_up);
  EXPECT_EQ(used_up.error(), FailureKind::Authorization);
  const auto logout = service_.requests_to("/v1/logout");
  ASSERT_EQ(logout.size(), 1u);  // what arrived is signed out
  EXPECT_EQ(logout[0].headers.at("authorization"), "Bearer " + kAccess);
}

TEST_F(AccountBrowserTest, AppliedTokensBecomeTheClientsSession) {
  const core::platform::testing::ScopedClock wall([] { return std::int64_t{1800000000000}; });
  auto tokens = read_native_tokens(*core::json::parse(tokens_text()));
  ASSERT_TRUE(tokens);
  AccountClient c = client();
  // The account in the answer differs from the expected one, so the client must be left untouched,
  // as the empty token shows.
  const Outcome other = apply_tokens(c, *tokens, std::string_view(device_uuid(9)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), FailureKind::Identity);
  EXPECT_TRUE(c.token.empty());

  ASSERT_TRUE(apply_tokens(c, *tokens, std::string_view(kAccountId)));
  EXPECT_EQ(std::string(c.token.begin(), c.token.end()), kAccess);
  EXPECT_EQ(c.account_id, kAccountId);
  ASSERT_TRUE(c.refresh);
  EXPECT_EQ(c.refresh->token, kRefresh);
  EXPECT_EQ(c.refresh->access_expires_at_ms, 1800000000000u + 3600000u);
  EXPECT_EQ(c.refresh->refresh_expires_at_ms, 1800000000000u + 86400000u);
  EXPECT_FALSE(c.refresh->spent);

  // Added to the current time this would wrap to 1799999999999, a time already past. No account is
  // expected here, so only the overflow can refuse it, and the old expiry must survive: both sums
  // have to be checked before anything is written.
  tokens->expires_in_ms = std::numeric_limits<std::uint64_t>::max();
  const Outcome overflow = apply_tokens(c, *tokens, std::nullopt);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), FailureKind::Protocol);
  EXPECT_EQ(c.refresh->access_expires_at_ms, 1800000000000u + 3600000u);  // kept
}

TEST_F(AccountBrowserTest, TheCodeExchangeSendsTheGrantOnlyBeforeTheDeadline) {
  service_.on("POST", "/v1/auth/token", ServiceReply(200, tokens_text()));
  PendingBrowserSignIn p = pending(options());
  const std::string verifier(p.verifier.begin(), p.verifier.end());
  const std::string code(40, 'c');
  // The sign-in is taken by value, so `p` keeps its verifier and deadline and can be used again
  // for the late attempt.
  const auto exchanged = runtime_.run(exchange_code(p, core::text::SecureString(code.begin(), code.end())));
  ASSERT_TRUE(exchanged);
  EXPECT_EQ(std::string(exchanged->token.begin(), exchanged->token.end()), kAccess);
  EXPECT_EQ(exchanged->account_id, kAccountId);
  EXPECT_EQ(service_.requests_to("/v1/auth/token").at(0).body,
            R"({"grant_type":"authorization_code","code":")" + code + R"(","code_verifier":")" + verifier +
                R"(","client_id":"quadrel-native","redirect_uri":"http://127.0.0.1:8123/auth/callback"})");

  // Exactly the deadline again, as for the callback. The service would still answer with good
  // tokens, so the request count of 1, left from the first exchange, is what shows that nothing
  // was sent.
  const std::int64_t late = p.deadline_ms;
  const core::platform::testing::ScopedMonotonicClock clock([=] { return late; });
  const auto expired = runtime_.run(exchange_code(p, core::text::SecureString(code.begin(), code.end())));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), FailureKind::Authorization);
  EXPECT_EQ(service_.requests_to("/v1/auth/token").size(), 1u);
}

TEST_F(AccountBrowserTest, EnrollmentRegistersTheEndpointOrChecksTheHeldDevice) {
  const auto enrollment = [&](const std::string& device, const std::string& endpoint) {
    return ServiceReply(200, R"({"device_id":")" + device + R"(","endpoint_id":")" + endpoint + "\"}");
  };
  const std::string other = endpoint_of(2);
  // A case without a reply expects no call to "v1/devices": a held device id is checked against
  // the client's own endpoint locally, and a malformed endpoint is refused before sending. An
  // answer naming another endpoint is `identity`, while a device id that is no UUID is `protocol`.
  const struct {
    const char* what;
    std::string endpoint;
    std::string held_device;
    std::optional<ServiceReply> reply;
    std::optional<FailureKind> refused;
  } cases[] = {
      {"registered", other, "", enrollment(device_uuid(3), other), std::nullopt},
      {"held, same endpoint", endpoint_, device_uuid(1), std::nullopt, std::nullopt},
      {"held, other endpoint", other, device_uuid(1), std::nullopt, FailureKind::Identity},
      {"not a key", std::string(64, 'z'), "", std::nullopt, FailureKind::Identity},
      {"answer for another endpoint", other, "", enrollment(device_uuid(3), endpoint_), FailureKind::Identity},
      {"device id no UUID", other, "", enrollment("3", other), FailureKind::Protocol},
      {"identity unavailable", other, "", ServiceReply(409, "identity_unavailable"), FailureKind::DeviceIdentityUnavailable},
      {"refused", other, "", ServiceReply(403, "nope"), FailureKind::Authorization},
  };
  service_.on("POST", "/v1/logout", ServiceReply(200, "{}"));
  for (const auto& c : cases) {
    // The counts below are per case, so requests left from the case before have to go first.
    service_.clear_requests();
    if (c.reply) service_.queue("POST", "/v1/devices", *c.reply);
    AccountClient a = client();
    // Gives the client a token that a failed enrollment can sign out. `a` is then passed by copy,
    // so the result is read from what comes back, not from `a`.
    a.token.assign(kAccess.begin(), kAccess.end());
    a.device_id = c.held_device;
    const auto enrolled = runtime_.run(enroll_or_log_out(a, c.endpoint, "Laptop", "linux"));
    ASSERT_EQ(!enrolled, c.refused.has_value()) << c.what;
    EXPECT_EQ(service_.requests_to("/v1/devices").size(), c.reply ? 1u : 0u) << c.what;
    // Checked in both directions: a failure signs out exactly once, including those found before
    // any enrollment request, and a success must leave the session alone.
    EXPECT_EQ(service_.requests_to("/v1/logout").size(), c.refused ? 1u : 0u) << c.what;
    if (c.refused) {
      EXPECT_EQ(enrolled.error(), *c.refused) << c.what;
    } else {
      EXPECT_EQ(enrolled->device_id, c.reply ? device_uuid(3) : device_uuid(1)) << c.what;
      EXPECT_EQ(enrolled->endpoint_id, c.endpoint) << c.what;
    }
    // Includes the two cases whose 200 answer is refused afterwards, since the request they send
    // is the same as that of a successful one.
    if (c.reply && c.reply->status == 200) {
      const auto body = core::json::parse(service_.requests_to("/v1/devices").at(0).body);
      ASSERT_TRUE(body) << c.what;
      EXPECT_EQ(body->find("endpoint_id")->as_string(), c.endpoint) << c.what;
      EXPECT_EQ(body->find("name")->as_string(), "Laptop") << c.what;
      EXPECT_EQ(body->find("platform")->as_string(), "linux") << c.what;
    }
  }
}

}  // namespace
}  // namespace quadrel::account_browser
