// The browser sign-in and the renewal of a stored session through the
// exports, against the scripted account service. Both clocks are pinned
// and moved by the tests, so the long waits take no time.
#include "client_browser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "client_login.h"
#include "platform/clock.h"
#include "testing/transport_fixture.h"
#include "text/base64.h"
#include "text/digest.h"
#include "url/url.h"

namespace quadrel {
namespace {

using core::json::Value;
using namespace quadrel::testing;

// The four tokens differ in letter and mostly in length, so a header or a record shows at once
// which one it carries. Their lengths stay between the 39 and 65 characters that the tests below
// use as refused refresh tokens.
const std::string kOldToken(43, 'T');
const std::string kNewToken(43, 'N');
const std::string kNewRefresh(44, 'F');
const std::string kOldRefresh(45, 'R');
constexpr const char* kLoopback = "http://127.0.0.1:8123/auth/callback";
// Milliseconds. The pinned wall clock starts here, and `record()` counts its expiry times from the
// same value, so expected records can be compared as exact text.
constexpr std::int64_t kWallStart = 1800000000000;

// The defaults make an answer that is accepted: an hour for the access token, a day for the
// refresh token. A test spoils one property through the arguments and leaves the others alone. The
// lifetimes are durations, not points in time; the client turns them into expiry times.
std::string tokens_answer(std::uint64_t expires = 3600000, std::uint64_t refresh_expires = 86400000,
                          const std::string& token = kNewToken, bool verified = true, const std::string& pad = "") {
  // The `pad` member appears only when `pad` is not empty, so the size test measures an answer
  // with a pad of one character and extends it from there.
  return R"({"token":")" + token + R"(","refresh_token":")" + kNewRefresh + R"(","expires_in_ms":)" +
         std::to_string(expires) + R"(,"refresh_expires_in_ms":)" + std::to_string(refresh_expires) +
         R"(,"account_id":")" + kAccountId + R"(","active":true,"email_verified":)" + (verified ? "true" : "false") +
         (pad.empty() ? "" : R"(,"pad":")" + pad + "\"") + "}";
}

// What the service says about the bearer of a token. Passing another endpoint plays a token that
// belongs to a different device.
std::string identity_answer(const std::string& endpoint = own_endpoint()) {
  return R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(1) +
         R"(","endpoint_id":")" + endpoint + "\"}";
}

// The decoded value of the query pair `name` of an address.
std::string query_value(const std::string& url, const std::string& name) {
  // The "&" in front of both the key and the query makes the first pair match like the later ones,
  // and keeps `state` from matching the tail of a longer name. Without a "?" in the address, `npos
  // + 1` wraps to 0 and the whole text is searched.
  const std::string key = "&" + name + "=";
  const std::string query = "&" + url.substr(url.find('?') + 1);
  const std::size_t at = query.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  // For the last pair `find` gives `npos`, and the huge count that results is cut by `substr` to
  // the end of the text.
  return core::url::form_decode(std::string_view(query).substr(start, query.find('&', start) - start));
}

// Drives one handle through its JSON commands while the scripted service records what arrives.
// Work goes on in the background after a command returns, so helpers that look for its outcome
// poll until it shows.
class BrowserSignIn : public TransportFixture {
 protected:
  BrowserSignIn() { script_service(); }

  // Standing replies under which a whole sign-in succeeds. Tests override one with `on`, or put a
  // single reply ahead of it with `queue`, after which the standing one answers again.
  void script_service() {
    service_.on("POST", "/v1/auth/token", ServiceReply(200, tokens_answer()));
    // Echoes the endpoint of the request, so the same script serves this handle and a second
    // handle of another identity.
    service_.on("POST", "/v1/devices", [](const ServiceRequest& request) {
      const Value body = parsed(request.body);
      return ServiceReply(200, R"({"device_id":")" + device_uuid(1) + R"(","endpoint_id":")" +
                                   body.find("endpoint_id")->as_string() + "\"}");
    });
    // The list already names this handle's endpoint; workspace tests replace it where the device
    // has to be unknown.
    service_.on("GET", "/v1/devices", ServiceReply(200, roster_text({{device_uuid(1), own_endpoint()}})));
    service_.on("GET", "/v1/session", ServiceReply(200, identity_answer()));
    service_.on("POST", "/v1/logout", ServiceReply(200, "{}"));
  }

  // `extra` starts with its own comma and lands inside the options object. The certificate passes
  // through the JSON writer because PEM text has line breaks that must be escaped.
  std::string options(const std::string& redirect = kLoopback, const std::string& extra = "") const {
    return R"({"url":")" + service_.url() + R"(","certificate":)" + text_of(Value(service_.ca_pem())) +
           R"(,"website":"https://web.example.com/","redirect_uri":")" + redirect +
           R"(","name":"Laptop","platform":"linux","intent":"signin")" + extra + "}";
  }
  // Here `extra` lands beside `options`, at the level of the command, which is where
  // `claim_unbound` belongs.
  std::string begin_command(const std::string& action = "browser_login", const std::string& extra = "") const {
    return R"({"action":")" + action + R"(","options":)" + options() + extra + "}";
  }

  // Begins a sign-in: its id and authorize address.
  std::pair<std::uint64_t, std::string> begin(std::uint64_t handle, const std::string& text) {
    EXPECT_EQ(command(handle, text), kOk) << text;
    const Value s = parsed(poll(handle));
    // The address is readable as soon as the command has returned, so one poll is enough. If it is
    // missing, the test is marked as failed and gets id 0 with an empty address, rather than
    // following a null pointer.
    const Value* authorization = s.find("status")->find("authorization");
    if (authorization == nullptr || !authorization->is_object()) {
      ADD_FAILURE() << text_of(s);
      return {0, ""};
    }
    return {*authorization->find("id")->to_u64(), authorization->find("url")->as_string()};
  }
  std::pair<std::uint64_t, std::string> begin(const std::string& text) { return begin(handle_, text); }

  // Hands back the raw result of the command without checking it, since many callers expect a
  // refusal.
  std::string callback(std::uint64_t id, const std::string& url) const {
    return command(handle_, R"({"action":"browser_callback","id":)" + std::to_string(id) + R"(,"url":)" +
                                text_of(Value(url)) + "}");
  }
  // The accepted form of a callback: a code of 40 characters and the state read back from the
  // authorize address, which ties the answer to this sign-in.
  std::string code_callback(std::uint64_t id, const std::string& authorize_url) const {
    return callback(id, std::string(kLoopback) + "?code=" + std::string(40, 'c') + "&state=" +
                            query_value(authorize_url, "state"));
  }

  // The session the handle offers, once it shows.
  Value offered(std::uint64_t handle) const {
    // The lambda ignores the snapshot it is given and polls `handle` itself, because the offer may
    // belong to an adopting handle and not to the fixture's own. On a timeout the expectation
    // fails and an empty value comes back.
    Value out;
    EXPECT_TRUE(until([&](const Value&) {
      const Value s = parsed(poll(handle));
      if (s.find("session")->is_null()) return false;
      out = *s.find("session");
      return true;
    }));
    return out;
  }
  // The id is copied as JSON text from the offer, so the acknowledgment names exactly the offer
  // that was read. Until it arrives, a sign-in or a renewal does not go on.
  void acknowledge(std::uint64_t handle, const Value& session) const {
    EXPECT_EQ(command(handle, R"({"action":"session_saved","id":)" + text_of(*session.find("id")) + "}"), kOk);
  }
  bool online(std::uint64_t handle) const {
    return until([&](const Value&) { return phase_of(parsed(poll(handle))) == "online"; });
  }

  // Filters by bearer token, so that a logout of the new tokens can't be confused with one of the
  // stored token.
  std::vector<ServiceRequest> logouts_with(const std::string& token) const {
    std::vector<ServiceRequest> out;
    for (const auto& request : service_.requests_to("/v1/logout")) {
      if (request.headers.at("authorization") == "Bearer " + token) out.push_back(request);
    }
    return out;
  }
  // The logout request is sent in the background and may arrive after the status has already
  // changed, hence the wait.
  bool logged_out(const std::string& token) const {
    return until([&](const Value&) { return !logouts_with(token).empty(); });
  }

  // Moves the pinned clocks on.
  void advance(std::int64_t ms) { monotonic_offset_ += ms; }

  // Atomic because the clocks can be read on other threads while a test, or a reply handler of the
  // service, moves them. They are declared before the clocks whose lambdas read them, so they are
  // destroyed after those.
  std::atomic<std::int64_t> wall_offset_{0};
  std::atomic<std::int64_t> monotonic_offset_{0};
  // Stands still unless a test changes `wall_offset_`; token expiry is judged by it.
  core::platform::testing::ScopedClock wall_{[this] { return kWallStart + wall_offset_.load(); }};
  // Runs on with real time plus the offset. Short waits and polls therefore still make progress,
  // while `advance` jumps over the long ones.
  core::platform::testing::ScopedMonotonicClock monotonic_{[this] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + monotonic_offset_.load();
  }};
};

// First the shape of the address, then commands that must be refused while a sign-in is pending,
// and last the less usual options that are accepted.
TEST_F(BrowserSignIn, TheAuthorizeAddressShowsAndRefusedOptionsChangeNothing) {
  const auto [id, url] = begin(begin_command());
  EXPECT_EQ(status().find("phase")->as_string(), "awaiting_browser");
  EXPECT_EQ(text_of(*status().find("authorization")),
            R"({"id":)" + std::to_string(id) + R"(,"url":)" + text_of(Value(url)) + "}");
  EXPECT_EQ(url.substr(0, url.find('?')), "https://web.example.com/authorize");
  // The prefix has 44 characters, including the closing "&": 24 for the client id pair, 1, 18 for
  // the response type pair, 1.
  EXPECT_EQ(url.substr(url.find('?') + 1, 44), "client_id=quadrel-native&response_type=code&");
  EXPECT_EQ(query_value(url, "state").size(), 43u);
  // 43 characters is the length of 32 bytes in base64url without padding, here a SHA-256 digest.
  EXPECT_EQ(query_value(url, "code_challenge").size(), 43u);
  EXPECT_EQ(query_value(url, "intent"), "signin");

  // The whole status is compared as text, so a refused command may neither end the pending sign-in
  // nor change its id or address.
  const std::string before = text_of(status());
  // The first four vary the redirect address: a host name in place of the literal address, port 0,
  // a port with a leading zero, and 65536, one past the highest port. Then come an unknown member
  // in the options, a number where `claim_unbound` takes a boolean, and a certificate given as
  // null.
  const std::string refused[] = {
      R"({"action":"browser_login","options":)" + options("http://localhost:8123/auth/callback") + "}",
      R"({"action":"browser_login","options":)" + options("http://127.0.0.1:0/auth/callback") + "}",
      R"({"action":"browser_login","options":)" + options("http://127.0.0.1:080/auth/callback") + "}",
      R"({"action":"browser_login","options":)" + options("http://127.0.0.1:65536/auth/callback") + "}",
      R"({"action":"browser_login","options":)" + options(kLoopback, R"(,"extra":"")") + "}",
      R"({"action":"browser_login_workspace","claim_unbound":1,"options":)" + options() + "}",
      R"({"action":"browser_login","options":{"url":"u","certificate":null,"website":"w","redirect_uri":"r",)"
      R"("name":"n","platform":"linux","intent":"signin"}})",
  };
  for (const auto& text : refused) {
    EXPECT_EQ(command(handle_, text), kRefused) << text;
    EXPECT_EQ(text_of(status()), before) << text;
  }
  // The replaced lengths include the quotes: 7 for "linux", 8 for "Laptop". Refused are a platform
  // in another case, a name of 65 characters and a name made of spaces.
  std::string linux_upper = begin_command();
  linux_upper.replace(linux_upper.find("\"linux\""), 7, "\"Linux\"");
  std::string long_name = begin_command();
  long_name.replace(long_name.find("\"Laptop\""), 8, "\"" + std::string(65, 'n') + "\"");
  std::string blank_name = begin_command();
  blank_name.replace(blank_name.find("\"Laptop\""), 8, "\"   \"");
  for (const auto& text : {linux_upper, long_name, blank_name}) {
    EXPECT_EQ(command(handle_, text), kRefused) << text;
    EXPECT_EQ(text_of(status()), before) << text;
  }

  // The IPv6 loopback at the highest port, the app link, no certificate.
  std::string no_certificate = begin_command();
  // Cuts from the key up to the next member, comma included, so the JSON stays valid. Leaving the
  // certificate out is accepted, whereas null is not.
  no_certificate.erase(no_certificate.find(R"("certificate":)"),
                       no_certificate.find(R"("website")") - no_certificate.find(R"("certificate":)"));
  for (const auto& text : {R"({"action":"browser_login","options":)" + options("http://[::1]:65535/auth/callback") + "}",
                           R"({"action":"browser_login","options":)" + options("quadrel://auth/callback") + "}",
                           no_certificate}) {
    // Each accepted command replaces the sign-in before it and gets an id above the first one.
    const auto [next, next_url] = begin(text);
    EXPECT_GT(next, id) << text;
  }
}

TEST_F(BrowserSignIn, RefusedCallbacksLeaveTheSignInPending) {
  const auto [id, url] = begin(begin_command());
  const std::string state = query_value(url, "state");
  const std::string code(40, 'c');
  const std::string base = kLoopback;
  // Each case departs from the accepted form in one point: a foreign state with a code, a foreign
  // state with an error, an unknown parameter, a fragment, a code together with an error, a code
  // of 39 characters, another id, and another host than the one in the redirect address.
  const struct {
    std::uint64_t id;
    std::string url;
  } cases[] = {
      {id, base + "?code=" + code + "&state=" + std::string(43, 'x')},
      {id, base + "?error=access_denied&state=" + std::string(43, 'x')},
      {id, base + "?code=" + code + "&state=" + state + "&scope=all"},
      {id, base + "?code=" + code + "&state=" + state + "#x"},
      {id, base + "?code=" + code + "&state=" + state + "&error=access_denied"},
      {id, base + "?code=" + std::string(39, 'c') + "&state=" + state},
      {id + 1, base + "?code=" + code + "&state=" + state},
      {id, "http://127.0.0.9:8123/auth/callback?code=" + code + "&state=" + state},
  };
  const std::string before = text_of(status());
  // All cases run against the same pending sign-in; a single one that used it up would make the
  // later comparisons fail.
  for (const auto& c : cases) {
    EXPECT_EQ(callback(c.id, c.url), kRefused) << c.url;
    EXPECT_EQ(text_of(status()), before) << c.url;
  }
  // A refused callback stops inside the client: no code is offered to the service.
  EXPECT_TRUE(service_.requests().empty());

  // The order of the parameters does not matter. With the right state, `access_denied` ends the
  // sign-in at once and without an error in the status.
  EXPECT_EQ(callback(id, base + "?state=" + state + "&error=access_denied"), kOk);
  EXPECT_EQ(text_of(*status().find("phase")), "\"signed_out\"");
  EXPECT_EQ(status().find("error"), nullptr);
  // The same address would have been accepted before; now its sign-in is over and the id no longer
  // counts.
  EXPECT_EQ(callback(id, base + "?code=" + code + "&state=" + state), kRefused);
}

// Follows the whole path: callback, token request, enrollment of the device, offer of the record,
// acknowledgment, online.
TEST_F(BrowserSignIn, AValidCodeSignsInOnceTheHostHoldsTheSession) {
  const auto [id, url] = begin(begin_command());
  ASSERT_EQ(code_callback(id, url), kOk);
  // Reading the phase right after the command does not race with the exchange: "exchanging" lasts
  // until the host acknowledges the record, as checked again below.
  const Value exchanging = status();
  EXPECT_EQ(exchanging.find("phase")->as_string(), "exchanging");
  // Once the callback is taken the id stays, but the address is gone from the status.
  EXPECT_EQ(text_of(*exchanging.find("authorization")), R"({"id":)" + std::to_string(id) + "}");

  const Value session = offered(handle_);
  const auto token = service_.requests_to("/v1/auth/token");
  ASSERT_EQ(token.size(), 1u);
  // This request carries no bearer token; the code and the verifier in the body stand for the
  // sign-in.
  EXPECT_EQ(token[0].headers.count("authorization"), 0u);
  const Value grant = parsed(token[0].body);
  // The verifier differs from run to run, so it is read from the body and put into the expected
  // text. The comparison then fixes the remaining members and their order.
  const std::string verifier = grant.find("code_verifier")->as_string();
  EXPECT_EQ(token[0].body, R"({"grant_type":"authorization_code","code":")" + std::string(40, 'c') +
                               R"(","code_verifier":")" + verifier +
                               R"(","client_id":"quadrel-native","redirect_uri":")" + kLoopback + "\"}");
  // Ties the two halves together: the challenge in the browser's address is the digest of the
  // verifier that is shown only now.
  EXPECT_EQ(core::text::encode_base64url(core::text::sha256(verifier)), query_value(url, "code_challenge"));
  const auto enrollment = service_.requests_to("/v1/devices");
  ASSERT_EQ(enrollment.size(), 1u);
  EXPECT_EQ(enrollment[0].method, "POST");
  EXPECT_EQ(enrollment[0].headers.at("authorization"), "Bearer " + kNewToken);
  EXPECT_EQ(parsed(enrollment[0].body).find("endpoint_id")->as_string(), own_endpoint());

  const Value& record = *session.find("value");
  EXPECT_EQ(record.find("token")->as_string(), kNewToken);
  EXPECT_EQ(record.find("device_id")->as_string(), device_uuid(1));
  const Value& refresh = *record.find("refresh");
  EXPECT_EQ(refresh.find("token")->as_string(), kNewRefresh);
  // 86400000 - 3600000 = 82800000. Taking the difference cancels the moment from which both
  // lifetimes are counted.
  EXPECT_EQ(*refresh.find("refresh_expires_at_ms")->to_u64() - *refresh.find("access_expires_at_ms")->to_u64(),
            82800000u);
  EXPECT_FALSE(refresh.find("spent")->as_bool());
  EXPECT_EQ(status().find("phase")->as_string(), "exchanging");  // not before the host holds it

  acknowledge(handle_, session);
  EXPECT_TRUE(online(handle_));
  // A sign-in that succeeds must not sign out the tokens it has just handed to the host.
  EXPECT_TRUE(service_.requests_to("/v1/logout").empty());
}

// Every case ends before the enrollment, and the error code tells an unusable answer from a
// refusal and from an outage.
TEST_F(BrowserSignIn, TokenAnswersThatEndTheSignIn) {
  const std::string padded = tokens_answer(3600000, 86400000, kNewToken, true, "p");
  // The size without any pad characters is `padded.size() - 1`, so the pad needs 4097 minus that.
  // If `padded` had 250 bytes, the pad would be 3848 characters, and 249 + 3848 = 4097.
  const std::string over = tokens_answer(3600000, 86400000, kNewToken, true, std::string(4097 - padded.size() + 1, 'p'));
  ASSERT_EQ(over.size(), 4097u);
  // After the oversized answer come a lifetime of zero, an access token one millisecond over a
  // day, a refresh token one millisecond over 60 days, an unverified email address and a token of
  // 39 characters. All of these arrive with status 200 and still count as no usable answer.
  const struct {
    ServiceHandler reply;
    std::string code;
  } cases[] = {
      {[&](const ServiceRequest&) { return ServiceReply(200, over); }, "connection_unavailable"},
      {[](const ServiceRequest&) { return ServiceReply(200, tokens_answer(0)); }, "connection_unavailable"},
      {[](const ServiceRequest&) { return ServiceReply(200, tokens_answer(86400001)); }, "connection_unavailable"},
      {[](const ServiceRequest&) { return ServiceReply(200, tokens_answer(1, 5184000001)); }, "connection_unavailable"},
      {[](const ServiceRequest&) { return ServiceReply(200, tokens_answer(1, 1, kNewToken, false)); },
       "connection_unavailable"},
      {[](const ServiceRequest&) { return ServiceReply(200, tokens_answer(1, 1, std::string(39, 'N'))); },
       "connection_unavailable"},
      {[](const ServiceRequest&) { return ServiceReply(401, ""); }, "not_authorized"},
      {[](const ServiceRequest&) { return ServiceReply(503, ""); }, "service_unavailable"},
      {[this](const ServiceRequest&) {
         // The wall clock moves 2000 ms while the service is answering, but the token lasts 1500
         // ms. It has run out by the time it arrives, which is reported as "not_authorized" and
         // not as a malformed answer.
         wall_offset_ += 2000;
         return ServiceReply(200, tokens_answer(1500));
       },
       "not_authorized"},
  };
  for (const auto& c : cases) {
    // Forgets the requests of the previous case, so the check for enrollments speaks of this one
    // alone.
    service_.clear_requests();
    service_.on("POST", "/v1/auth/token", c.reply);
    const auto [id, url] = begin(begin_command());
    ASSERT_EQ(code_callback(id, url), kOk);
    EXPECT_TRUE(signed_out_with(c.code)) << c.code;
    EXPECT_TRUE(snapshot().find("session")->is_null());
    EXPECT_TRUE(service_.requests_to("/v1/devices").empty()) << c.code;
  }
}

// From the exchange on the service has live tokens, so a later failure has to revoke them and not
// merely forget them.
TEST_F(BrowserSignIn, AFailureAfterTheExchangeSignsTheNewTokensOut) {
  // Queued for one request; the second sign-in of this test enrolls normally.
  service_.queue("POST", "/v1/devices", ServiceReply(403, "refused"));
  const auto [id, url] = begin(begin_command());
  ASSERT_EQ(code_callback(id, url), kOk);
  EXPECT_TRUE(signed_out_with("not_authorized"));
  EXPECT_TRUE(logged_out(kNewToken));
  EXPECT_TRUE(snapshot().find("session")->is_null());

  // The host never acknowledges the record.
  service_.clear_requests();
  const auto [next, next_url] = begin(begin_command());
  ASSERT_EQ(code_callback(next, next_url), kOk);
  (void)offered(handle_);
  // No logout yet: the one found after the clock moves can then only stem from the wait running
  // out.
  EXPECT_TRUE(logouts_with(kNewToken).empty());
  // The offer had to show first, so that the clock jumps while the record is waiting for its
  // acknowledgment.
  advance(client_browser::kSaveWaitMs);
  EXPECT_TRUE(signed_out_with("connection_unavailable"));
  EXPECT_TRUE(snapshot().find("session")->is_null());
  EXPECT_TRUE(logged_out(kNewToken));
}

// A logout while the code is exchanged: the task finishes, finds the
// generation moved on, signs the new tokens out and leaves the status as
// the logout set it.
TEST_F(BrowserSignIn, ALogoutDuringTheExchangeLeavesNoSession) {
  // The delay keeps the token request open long enough for the logout to come in between.
  service_.queue("POST", "/v1/auth/token", ServiceReply(200, tokens_answer()).delayed(std::chrono::milliseconds(300)));
  const auto [id, url] = begin(begin_command());
  ASSERT_EQ(code_callback(id, url), kOk);
  // Waits until the service has seen the request. A logout before that point could stop the
  // sign-in without any tokens being issued.
  ASSERT_TRUE(until([&](const Value&) { return !service_.requests_to("/v1/auth/token").empty(); }));
  ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
  EXPECT_TRUE(logged_out(kNewToken));
  // Read only after the late tokens were signed out. An earlier snapshot could pass before the
  // task had received anything it might leave behind.
  const Value after = snapshot();
  EXPECT_EQ(phase_of(after), "signed_out");
  EXPECT_EQ(after.find("status")->find("error"), nullptr);
  EXPECT_TRUE(after.find("session")->is_null());
}

TEST_F(BrowserSignIn, ASignInWithoutCallbackExpires) {
  const auto [first, first_url] = begin(begin_command());
  // A second sign-in on the same handle takes the place of the first, whose correct callback is
  // then refused.
  const auto [id, url] = begin(begin_command());
  EXPECT_EQ(code_callback(first, first_url), kRefused);  // superseded
  // Stops one second short. The clock also runs with real time, so that second leaves room for the
  // sleep below, which gives a premature expiry the time to show.
  advance(account_browser::kSignInLifetimeMs - 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(status().find("phase")->as_string(), "awaiting_browser");
  // Together the two steps make up the full lifetime.
  advance(1000);
  EXPECT_TRUE(signed_out_with("browser_expired"));
  EXPECT_EQ(code_callback(id, url), kRefused);
  // Without a callback there was no code to exchange, hence no tokens and nothing to sign out.
  EXPECT_TRUE(service_.requests().empty());
}

// The source handle gets the tokens but enrolls no device; a second handle takes the sign-in over
// and finishes it under its own endpoint.
TEST_F(BrowserSignIn, AWorkspaceSignInWaitsForItsAdopter) {
  // The account knows the adopter's endpoint, not this one's.
  service_.on("GET", "/v1/devices", ServiceReply(200, roster_text({{device_uuid(1), endpoint_of(8)}})));
  const auto [id, url] = begin(begin_command("browser_login_workspace"));
  // A plain copy for the lambda below, since a structured binding can't be captured before C++20.
  const std::uint64_t sign_in = id;
  ASSERT_EQ(code_callback(id, url), kOk);
  ASSERT_TRUE(until([](const Value& s) { return phase_of(s) == "awaiting_workspace"; }));
  // What the host needs for its choice and for the takeover: account, id and service.
  // `existing_identity` is false because the list holds another endpoint and the command asked for
  // no claim.
  EXPECT_EQ(text_of(*status().find("workspace")), R"({"account_id":")" + std::string(kAccountId) +
                                                      R"(","existing_identity":false,"id":)" + std::to_string(id) +
                                                      R"(,"service":")" + service_.url() + "\"}");
  EXPECT_TRUE(service_.requests_to("/v1/devices").size() == 1u);  // the list only: no enrollment asked for
  EXPECT_TRUE(snapshot().find("session")->is_null());

  // Another handle, of another identity, takes it over.
  const std::uint8_t key[32] = {8, 1, 2, 3};
  // A key of its own gives this handle the identity of `endpoint_of(8)`, the one on the service's
  // list. The key bytes not listed are zero.
  const std::uint64_t adopter = quadrel_transport_create(key, sizeof key);
  // The takeover has to name the source handle, the id, the account and the service. The
  // additional member `more` is tolerated here, unlike an unknown member in the sign-in options.
  const auto adopt = [&](const std::string& service) {
    return command(adopter, R"({"action":"adopt_browser_login","source":)" + std::to_string(handle_) + R"(,"id":)" +
                                std::to_string(sign_in) + R"(,"account_id":")" + kAccountId + R"(","service":")" +
                                service + R"(","more":1})");
  };
  std::string without_slash = service_.url();
  without_slash.pop_back();
  // The service address is compared as written, so a missing final slash is enough for a refusal.
  // That refusal does not use the sign-in up: the next call succeeds, and the one after it finds
  // nothing left to take.
  EXPECT_EQ(adopt(without_slash), kRefused);
  EXPECT_EQ(adopt(service_.url()), kOk);
  EXPECT_EQ(adopt(service_.url()), kRefused);
  const Value session = offered(adopter);
  const auto enrollment = service_.requests_to("/v1/devices");
  // The newest request is the adopter's enrollment; the first one was the source reading the list.
  ASSERT_EQ(enrollment.back().method, "POST");
  EXPECT_EQ(parsed(enrollment.back().body).find("endpoint_id")->as_string(), endpoint_of(8));
  EXPECT_EQ(session.find("value")->find("endpoint_id")->as_string(), endpoint_of(8));
  acknowledge(adopter, session);
  EXPECT_TRUE(online(adopter));
  EXPECT_EQ(phase_of(snapshot()), "awaiting_workspace");  // the source stays as it was
  // The tokens now serve the adopter, so the source must not sign them out.
  EXPECT_TRUE(service_.requests_to("/v1/logout").empty());
  // The test created this handle itself and so has to close it.
  quadrel_transport_close(adopter);
}

TEST_F(BrowserSignIn, TheWorkspaceChoiceKnowsThisDevice) {
  // The four outcomes: the list has this endpoint, so nothing is enrolled; it does not, and the
  // claim enrolls it; the service answers the claim with 409, which only means there is no
  // existing identity; and without a claim no enrollment is tried.
  const struct {
    std::vector<RosterDevice> roster;
    std::string claim;
    std::optional<ServiceReply> enrollment;
    bool existing;
    bool enrolled;
  } cases[] = {
      {{RosterDevice{device_uuid(1), own_endpoint()}}, R"(,"claim_unbound":true)", std::nullopt, true, false},
      {{RosterDevice{device_uuid(2), endpoint_of(2)}}, R"(,"claim_unbound":true)", std::nullopt, true, true},
      {{RosterDevice{device_uuid(2), endpoint_of(2)}}, R"(,"claim_unbound":true)",
       ServiceReply(409, "identity_unavailable"), false, true},
      {{RosterDevice{device_uuid(2), endpoint_of(2)}}, R"(,"claim_unbound":false)", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    service_.clear_requests();
    const std::string roster = roster_text(c.roster);
    service_.on("GET", "/v1/devices", ServiceReply(200, roster));
    // A case without its own reply gets the standing one, which accepts the enrollment.
    if (c.enrollment) service_.queue("POST", "/v1/devices", *c.enrollment);
    const auto [id, url] = begin(begin_command("browser_login_workspace", c.claim));
    ASSERT_EQ(code_callback(id, url), kOk);
    ASSERT_TRUE(until([](const Value& s) { return phase_of(s) == "awaiting_workspace"; })) << roster;
    EXPECT_EQ(status().find("workspace")->find("existing_identity")->as_bool(), c.existing) << roster;
    std::size_t posts = 0;
    // Reading the list and enrolling share one path, so only the POST requests are counted, each
    // adding 1.
    for (const auto& request : service_.requests_to("/v1/devices")) posts += request.method == "POST";
    EXPECT_EQ(posts, c.enrolled ? 1u : 0u) << roster;
  }

  // Another refusal of the enrollment ends the sign-in.
  service_.clear_requests();
  // Unlike the 409 above, a 403 is no answer to the question of identity. It ends the sign-in and
  // the tokens are signed out.
  service_.queue("POST", "/v1/devices", ServiceReply(403, "refused"));
  const auto [id, url] = begin(begin_command("browser_login_workspace", R"(,"claim_unbound":true)"));
  ASSERT_EQ(code_callback(id, url), kOk);
  EXPECT_TRUE(signed_out_with("not_authorized"));
  EXPECT_TRUE(logged_out(kNewToken));
}

// Tokens waiting for an adopter are live, so a cancellation and the end of the lifetime both have
// to revoke them.
TEST_F(BrowserSignIn, AnUnadoptedWorkspaceSignInIsSignedOut) {
  for (const bool cancelled : {true, false}) {
    service_.clear_requests();
    const auto [id, url] = begin(begin_command("browser_login_workspace"));
    ASSERT_EQ(code_callback(id, url), kOk);
    ASSERT_TRUE(until([](const Value& s) { return phase_of(s) == "awaiting_workspace"; }));
    // Cancelling an id that is not the current one reports success and changes nothing, so a late
    // cancellation can't hit a newer sign-in.
    EXPECT_EQ(command(handle_, R"({"action":"browser_cancel","id":)" + std::to_string(id + 1) + "}"), kOk);
    EXPECT_EQ(phase_of(snapshot()), "awaiting_workspace");
    if (cancelled) {
      EXPECT_EQ(command(handle_, R"({"action":"browser_cancel","id":)" + std::to_string(id) + "}"), kOk);
    } else {
      // The sign-in lifetime also limits the wait for an adopter, not just the wait for the
      // browser.
      advance(account_browser::kSignInLifetimeMs);
    }
    EXPECT_TRUE(until([](const Value& s) { return phase_of(s) == "signed_out"; })) << cancelled;
    EXPECT_TRUE(logged_out(kNewToken)) << cancelled;
    // Exactly one logout per round; the requests were cleared at its start.
    EXPECT_EQ(logouts_with(kNewToken).size(), 1u) << cancelled;
  }
}

// A sign-in withdraws only its own offer, and nobody is told it was saved.
TEST(ClearLoginState, RemovesOnlyTheOfferOfItsId) {
  client::ClientState state;
  bool told = false;
  // Works on the bare state, without a handle or a service. The state is fresh, so 0 is its
  // current generation, and the call returns the id of the offer.
  const auto first = client::store_session_save(state, 0, {}, [&] { told = true; });
  ASSERT_TRUE(first);
  client_browser::clear_login_state(state, *first + 1);
  ASSERT_TRUE(state.state.pending_save);
  EXPECT_EQ(state.state.pending_save->id, *first);

  // A new offer replaces the pending one, and the first callback is not run by that.
  const auto second = client::store_session_save(state, 0, {}, [&] { told = true; });
  ASSERT_TRUE(second);
  client_browser::clear_login_state(state, *first);  // replaced already: stays
  ASSERT_TRUE(state.state.pending_save);
  client_browser::clear_login_state(state, *second);
  EXPECT_FALSE(state.state.pending_save);
  // An acknowledgment that comes after the withdrawal finds no offer, so `told` stays false.
  client::handle_session_saved(state, *second);
  EXPECT_FALSE(told);
  // A task that began under another generation gets no id and leaves no offer behind.
  EXPECT_FALSE(client::store_session_save(state, 1, {}, nullptr));  // another generation
  EXPECT_FALSE(state.state.pending_save);
}

// ---- Renewal of a stored session ---------------------------------------------------

class Renewal : public BrowserSignIn {
 protected:
  // A stored session as the host would hand it back. The expiry times count from `kWallStart`, so
  // moving the wall clock ages the record.
  std::string record(const std::string& refresh_token = kOldRefresh, bool spent = false,
                     std::int64_t refresh_left_ms = 86400000) const {
    // The access token has 30 seconds left, and the tests show such a session being renewed even
    // though the service still accepts it. The minimum keeps it from outliving the refresh token:
    // with 1 ms left for that, both end at `kWallStart + 1`.
    const std::int64_t access_left_ms = std::min<std::int64_t>(30000, refresh_left_ms);
    return R"({"url":")" + service_.url() + R"(","certificate":)" + text_of(Value(service_.ca_pem())) +
           R"(,"token":")" + kOldToken + R"(","account_id":")" + kAccountId + R"(","device_id":")" + device_uuid(1) +
           R"(","endpoint_id":")" + own_endpoint() + R"(","refresh":{"token":")" + refresh_token +
           R"(","access_expires_at_ms":)" + std::to_string(kWallStart + access_left_ms) + R"(,"refresh_expires_at_ms":)" +
           std::to_string(kWallStart + refresh_left_ms) + R"(,"spent":)" + (spent ? "true" : "false") + "}}";
  }
  std::string resume(const std::string& session) const { return R"({"action":"resume","session":)" + session + "}"; }
};

// A refresh token is good for one use. The host must store that it is spent before it is sent;
// otherwise a stop in between would leave a record that offers a used token again.
TEST_F(Renewal, TheRefreshTokenIsSpentOnlyOnceTheHostHoldsTheSpentCopy) {
  ASSERT_EQ(command(handle_, resume(record())), kOk);
  const Value spent = offered(handle_);
  EXPECT_EQ(phase_of(snapshot()), "refreshing");
  // The stored access token is probed first, without the trust version header that the later check
  // of the new token carries.
  const auto probe = service_.requests_to("/v1/session");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].headers.at("authorization"), "Bearer " + kOldToken);
  EXPECT_EQ(probe[0].headers.count("x-quadrel-trust-version"), 0u);
  // Everything as stored but the refresh token, emptied, and "spent".
  EXPECT_EQ(text_of(*spent.find("value")),
            R"({"account_id":")" + std::string(kAccountId) + R"(","certificate":)" + text_of(Value(service_.ca_pem())) +
                R"(,"device_id":")" + device_uuid(1) + R"(","endpoint_id":")" + own_endpoint() +
                R"(","refresh":{"access_expires_at_ms":)" + std::to_string(kWallStart + 30000) +
                R"(,"refresh_expires_at_ms":)" + std::to_string(kWallStart + 86400000) +
                R"(,"spent":true,"token":""},"token":")" + kOldToken + R"(","url":")" + service_.url() + "\"}");
  // A pause in real time, so that a grant sent without the acknowledgment would have arrived by
  // now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(service_.requests_to("/v1/auth/token").empty());

  acknowledge(handle_, spent);
  const Value renewed = offered(handle_);
  // Different ids prove that this is a second offer and not the spent copy read once more.
  ASSERT_NE(text_of(*renewed.find("id")), text_of(*spent.find("id")));
  const auto grant = service_.requests_to("/v1/auth/token");
  ASSERT_EQ(grant.size(), 1u);
  // The offered copy had its refresh token emptied, so the client kept the real one for this
  // request.
  EXPECT_EQ(grant[0].body, R"({"grant_type":"refresh_token","refresh_token":")" + kOldRefresh + "\"}");
  EXPECT_EQ(grant[0].headers.count("authorization"), 0u);
  const auto check = service_.requests_to("/v1/session");
  // The first is the probe, the second the check of the new token before its record is offered.
  ASSERT_EQ(check.size(), 2u);
  EXPECT_EQ(check[1].headers.at("authorization"), "Bearer " + kNewToken);
  EXPECT_EQ(check[1].headers.at("x-quadrel-trust-version"), "1");
  const Value& value = *renewed.find("value");
  EXPECT_EQ(value.find("token")->as_string(), kNewToken);
  EXPECT_EQ(value.find("refresh")->find("token")->as_string(), kNewRefresh);
  EXPECT_FALSE(value.find("refresh")->find("spent")->as_bool());
  // The renewal, like the sign-in, is complete only when the host has acknowledged the new record.
  EXPECT_EQ(phase_of(snapshot()), "refreshing");

  acknowledge(handle_, renewed);
  EXPECT_TRUE(online(handle_));
  EXPECT_TRUE(service_.requests_to("/v1/logout").empty());
}

// The status alone decides, the body being just "x". Both 401 and 200 lead to the spent copy,
// while 403 and 404 end the session with the refresh token unused.
TEST_F(Renewal, TheProbeDecidesWhetherTheTokenIsSpent) {
  const struct {
    int status;
    bool spends;
  } cases[] = {{401, true}, {200, true}, {404, false}, {403, false}};
  for (const auto& c : cases) {
    service_.clear_requests();
    service_.queue("GET", "/v1/session", ServiceReply(c.status, "x"));
    ASSERT_EQ(command(handle_, resume(record())), kOk);
    if (c.spends) {
      const Value spent = offered(handle_);
      EXPECT_TRUE(spent.find("value")->find("refresh")->find("spent")->as_bool()) << c.status;
    } else {
      EXPECT_TRUE(signed_out_with("not_authorized")) << c.status;
      EXPECT_TRUE(snapshot().find("session")->is_null()) << c.status;
    }
    // No spent copy is acknowledged in this loop, so no grant may go out in any of the cases.
    EXPECT_TRUE(service_.requests_to("/v1/auth/token").empty()) << c.status;
  }

  // An unavailable service: "waiting", and the probe again 4 seconds later.
  service_.clear_requests();
  service_.queue("GET", "/v1/session", ServiceReply(503, ""));
  ASSERT_EQ(command(handle_, resume(record())), kOk);
  ASSERT_TRUE(until([](const Value& s) { return phase_of(s) == "waiting" && error_of(s) == "service_unavailable"; }));
  // The account stays visible while waiting: an outage does not sign the user out.
  EXPECT_EQ(status().find("account_id")->as_string(), kAccountId);
  EXPECT_TRUE(snapshot().find("session")->is_null());
  advance(client::kResumeRetryMs);
  const Value spent = offered(handle_);
  // The failed probe and its repetition.
  EXPECT_EQ(service_.requests_to("/v1/session").size(), 2u);
  EXPECT_TRUE(spent.find("value")->find("refresh")->find("spent")->as_bool());
}

TEST_F(Renewal, RecordsThatCannotBeRenewedSendNothing) {
  // A record already marked as spent, then refresh tokens of 39 and 65 characters. The last one
  // has an acceptable length of 44, so it is the dot that rules it out.
  const std::string records[] = {
      record("", true),
      record(std::string(39, 'R')),
      record(std::string(65, 'R')),
      record(std::string(43, 'R') + "."),
  };
  for (const auto& r : records) {
    ASSERT_EQ(command(handle_, resume(r)), kOk) << r;
    EXPECT_TRUE(signed_out_with("not_authorized")) << r;
    EXPECT_TRUE(snapshot().find("session")->is_null()) << r;
  }
  // Nothing was cleared between the records, so this covers all four: not even the probe is sent.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Renewal, ARenewalThatStopsAfterTheSpentCopyNeverSendsTheToken) {
  // The host does not store the spent copy.
  ASSERT_EQ(command(handle_, resume(record())), kOk);
  (void)offered(handle_);
  // Here a missed acknowledgment ends in "not_authorized", whereas a browser sign-in reports
  // "connection_unavailable".
  advance(client_browser::kSaveWaitMs);
  EXPECT_TRUE(signed_out_with("not_authorized"));
  EXPECT_TRUE(snapshot().find("session")->is_null());
  EXPECT_TRUE(service_.requests_to("/v1/auth/token").empty());

  // The refresh token ran out meanwhile.
  ASSERT_EQ(command(handle_, resume(record(kOldRefresh, false, 1))), kOk);
  // The refresh token expires at `kWallStart + 1`, and the clock now shows exactly that value,
  // which already counts as expired.
  wall_offset_ += 1;
  acknowledge(handle_, offered(handle_));
  EXPECT_TRUE(signed_out_with("not_authorized"));
  // The requests have not been cleared since the start of the test, so neither of the two attempts
  // sent a grant.
  EXPECT_TRUE(service_.requests_to("/v1/auth/token").empty());
  // Put back, because the records that follow count from `kWallStart` again.
  wall_offset_ = 0;

  // A check of the new token that fails signs it out; so does a new
  // record the host does not store.
  const ServiceReply checks[] = {ServiceReply(503, ""), ServiceReply(200, identity_answer(endpoint_of(3)))};
  for (const auto& check : checks) {
    service_.clear_requests();
    ASSERT_EQ(command(handle_, resume(record())), kOk);
    const Value spent = offered(handle_);
    // Queued only after the spent copy shows. The probe uses the same path and would otherwise
    // take the reply meant for the check of the new token.
    service_.queue("GET", "/v1/session", check);
    acknowledge(handle_, spent);
    EXPECT_TRUE(signed_out_with("not_authorized")) << check.status;
    EXPECT_TRUE(logged_out(kNewToken)) << check.status;
  }
  service_.clear_requests();
  ASSERT_EQ(command(handle_, resume(record())), kOk);
  const Value spent = offered(handle_);
  acknowledge(handle_, spent);
  // Plain `offered` would accept any offer. This waits for one with another id, so the clock moves
  // while the new record, not the spent copy, is pending.
  ASSERT_TRUE(until([&](const Value& s) {
    return !s.find("session")->is_null() && text_of(*s.find("session")->find("id")) != text_of(*spent.find("id"));
  }));
  advance(client_browser::kSaveWaitMs);
  EXPECT_TRUE(signed_out_with("not_authorized"));
  EXPECT_TRUE(logged_out(kNewToken));

  // A grant for another account: its tokens are signed out all the same.
  service_.clear_requests();
  std::string other = tokens_answer();
  // 36 is the length of a UUID in text form; the answer stays well formed and names a different
  // account.
  other.replace(other.find(kAccountId), 36, device_uuid(5));
  service_.queue("POST", "/v1/auth/token", ServiceReply(200, other));
  ASSERT_EQ(command(handle_, resume(record())), kOk);
  acknowledge(handle_, offered(handle_));
  EXPECT_TRUE(signed_out_with("not_authorized"));
  EXPECT_TRUE(logged_out(kNewToken));
  // The foreign account is noticed in the grant itself, so the new token is signed out without
  // being checked first.
  EXPECT_EQ(service_.requests_to("/v1/session").size(), 1u);  // the probe only
}

}  // namespace
}  // namespace quadrel
