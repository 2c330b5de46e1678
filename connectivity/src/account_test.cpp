#include "account.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "account_connectivity.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"

namespace quadrel::account {
namespace {

using core::json::Value;
using quadrel::testing::AccountService;
using quadrel::testing::device_uuid;
using quadrel::testing::endpoint_of;
using quadrel::testing::kAccountId;
using quadrel::testing::roster_text;
using quadrel::testing::RosterDevice;
using quadrel::testing::ServiceReply;

Value parsed(const std::string& text) {
  auto value = core::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : Value();
}

class AccountTest : public ::testing::Test {
 protected:
  AccountClient client(const std::string& token = std::string(43, 't')) {
    auto built = build_client(service_.url(), service_.ca_pem(), endpoint_, runtime_.executor());
    EXPECT_TRUE(built);
    built->token.assign(token.begin(), token.end());
    built->account_id = kAccountId;
    built->device_id = device_uuid(1);
    return std::move(*built);
  }

  core::Expected<Value, FailureKind> send(const AccountClient& c, http::Method method, const std::string& path,
                                          std::optional<Value> body = std::nullopt) {
    return runtime_.run(send_request(c, method, path, std::move(body)));
  }

  // A clock sample the next status would show.
  static bool confirmed(const AccountClient& c) { return session_window(c).has_value(); }

  std::string own_roster(const std::string& extra = R"("server_time_ms":1700000000000,"trust_version":1)") {
    return roster_text({{device_uuid(1), endpoint_}, {device_uuid(2), endpoint_of(2)}}, kAccountId, extra);
  }

  AccountService service_;
  testing::Runtime runtime_;
  std::string endpoint_ = endpoint_of(1);
};

TEST_F(AccountTest, BuildingRefusesAnyServiceButAnHttpsOriginAndBadRoots) {
  const struct {
    std::string url;
    std::string certificate;
    bool builds;
  } cases[] = {
      {"https://accounts.example.com/", "", true},
      {"https://accounts.example.com", "", true},
      {"https://" + std::string(2035, 'a') + ".com/", "", true},
      {"https://" + std::string(2036, 'a') + ".com/", "", false},
      {"https://accounts.example.com/api/", "", false},
      {"http://accounts.example.com/", "", false},
      {"https://accounts.example.com/?q", "", false},
      {"https://accounts.example.com/#f", "", false},
      {"https://user@accounts.example.com/", "", false},
      {"https://user:pw@accounts.example.com/", "", false},
      {"not a url", "", false},
      {"https://accounts.example.com/", "no certificate here", false},
      {"https://accounts.example.com/", std::string(16385, 'a'), false},
      {"https://accounts.example.com/", "\xff", false},
  };
  for (const auto& c : cases) {
    const auto built = build_client(c.url, c.certificate, endpoint_, runtime_.executor());
    EXPECT_EQ(bool(built), c.builds) << c.url.substr(0, 40) << " " << c.certificate.size();
    if (!built) {
      EXPECT_EQ(built.error(), FailureKind::Configuration);
    }
  }
  EXPECT_TRUE(build_client(service_.url(), service_.ca_pem(), endpoint_, runtime_.executor()));
}

TEST_F(AccountTest, RequestsCarryTheTrustHeaderTheBearerAndTheVersionFields) {
  service_.on("POST", "/v1/devices", ServiceReply(200, "{}"));
  service_.on("POST", "/v1/presence", ServiceReply(200, "{}"));
  service_.on("POST", "/v1/login", ServiceReply(200, "{}"));
  service_.on("GET", "/v1/session", ServiceReply(200, "{}"));
  const AccountClient signed_in = client();
  const AccountClient fresh = client("");
  ASSERT_TRUE(send(fresh, http::Method::Post, "v1/login", parsed(R"({"login":"l","password":"p"})")));
  ASSERT_TRUE(send(signed_in, http::Method::Post, "v1/devices", parsed(R"({"endpoint_id":"e","protocol_version":2})")));
  ASSERT_TRUE(send(signed_in, http::Method::Post, "v1/presence", parsed("{}")));
  ASSERT_TRUE(send(signed_in, http::Method::Get, "v1/session"));
  const auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& request : seen) EXPECT_EQ(request.headers.at("x-quadrel-trust-version"), "1");
  EXPECT_EQ(seen[0].headers.at("authorization").substr(0, 6), "Bearer");
  EXPECT_EQ(seen[0].body, R"({"login":"l","password":"p"})");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
  const std::string version = account_connectivity::app_version();
  EXPECT_EQ(seen[1].body, R"({"endpoint_id":"e","protocol_version":"1","app_version":")" + version + "\"}");
  EXPECT_EQ(seen[1].headers.at("authorization"), "Bearer " + std::string(43, 't'));
  EXPECT_EQ(seen[2].body, R"({"protocol_version":"1","app_version":")" + version + "\"}");
  EXPECT_EQ(seen[3].headers.count("content-type"), 0u);
}

// A path that leaves the service's origin sends nothing.
TEST_F(AccountTest, PathsOutsideTheServiceOriginAreConfigurationFaults) {
  const AccountClient c = client();
  const std::string other_port = "https://127.0.0.1:" + std::to_string(service_.port() + 1) + "/v1/devices";
  for (const std::string& path :
       {std::string("https://other.example.com/v1/devices"), std::string("//other.example.com/v1/devices"),
        other_port, std::string("javascript:x")}) {
    const auto answer = send(c, http::Method::Get, path);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), FailureKind::Configuration) << path;
  }
  EXPECT_TRUE(service_.requests().empty());
}

// How every answer is classified, and whether it keeps the session's clock
// sample.
TEST_F(AccountTest, AnswersAreClassifiedByStatusAndRefusalText) {
  const std::string big(65536 - 2, 'x');
  const struct {
    const char* method;
    std::string path;
    int status;
    std::string body;
    std::optional<FailureKind> kind;  // none: success
    bool keeps_clock;
    bool with_token = true;
  } cases[] = {
      {"GET", "v1/devices", 200, "\"" + big + "\"", std::nullopt, true},
      {"GET", "v1/devices", 200, "\"" + big + "x\"", FailureKind::Protocol, true},
      {"GET", "v1/devices", 200, "{} \r\n\t", std::nullopt, true},
      {"GET", "v1/devices", 200, "{} x", FailureKind::Protocol, true},
      {"GET", "v1/devices", 204, "", FailureKind::Protocol, true},
      {"GET", "v1/devices", 429, "", FailureKind::AccountUnavailable, true},
      {"GET", "v1/devices", 503, "account_inactive", FailureKind::AccountUnavailable, true},
      {"GET", "v1/devices", 401, "", FailureKind::Authorization, false},
      {"GET", "v1/devices", 404, "", FailureKind::Authorization, false},
      {"GET", "v1/devices", 302, "", FailureKind::Authorization, false},
      {"GET", "v1/devices", 403, "account_inactive", FailureKind::AccountInactive, false},
      {"GET", "v1/devices", 403, R"({"detail":"account_inactive","note":1})", FailureKind::AccountInactive, false},
      {"GET", "v1/devices", 403, "ACCOUNT_INACTIVE", FailureKind::Authorization, false},
      {"GET", "v1/devices", 403, "account_inactive\n", FailureKind::Authorization, false},
      {"GET", "v1/devices", 403, "account_inactive" + std::string(497, ' '), FailureKind::Authorization, false},
      {"GET", "v1/devices", 403, R"({"detail":"account_inactive"})" + std::string(571, ' '),
       FailureKind::Authorization, false},
      {"POST", "v1/devices", 409, "identity_unavailable", FailureKind::DeviceIdentityUnavailable, false},
      {"POST", "v1/devices", 409, R"({"detail":"identity_unavailable"})", FailureKind::DeviceIdentityUnavailable,
       false},
      {"GET", "v1/devices", 409, "identity_unavailable", FailureKind::Authorization, false},
      {"POST", "v1/devices", 409, "identity_unavailable", FailureKind::Authorization, false, false},
      {"POST", "v1/pairings", 409, "identity_unavailable", FailureKind::Authorization, false},
      {"GET", "v1/introductions/" + device_uuid(5), 410, "introduction_expired", FailureKind::Closed, false},
      {"GET", "v1/introductions/" + device_uuid(5), 410, "authorization_expired", FailureKind::Closed, false},
      {"GET", "v1/shared-introductions/" + device_uuid(5), 410, "introduction_expired",
       FailureKind::Authorization, false},
  };
  for (const auto& c : cases) {
    service_.on("GET", "/v1/devices", ServiceReply(200, own_roster()));
    AccountClient session = client(c.with_token ? std::string(43, 't') : "");
    if (c.with_token) {
      ASSERT_TRUE(runtime_.run(sync_devices(session)));
      ASSERT_TRUE(confirmed(session));
    }
    service_.queue(c.method, "/" + c.path, ServiceReply(c.status, c.body));
    const auto method = std::string(c.method) == "POST" ? http::Method::Post : http::Method::Get;
    const auto answer =
        send(session, method, c.path, method == http::Method::Post ? std::optional<Value>(Value::object()) : std::nullopt);
    const std::string label = std::string(c.method) + " " + c.path + " " + std::to_string(c.status) + " " +
                              std::to_string(c.body.size());
    if (c.kind) {
      ASSERT_FALSE(answer) << label;
      EXPECT_EQ(answer.error(), *c.kind) << label;
    } else {
      EXPECT_TRUE(answer) << label;
    }
    if (c.with_token) {
      EXPECT_EQ(confirmed(session), c.keeps_clock) << label;
    }
  }
}

// The peer names what an introduction request asks about: a refusal gives
// its kind and keeps the session's clock sample.
TEST_F(AccountTest, PeerRequestsForgetNothingWhenRefused) {
  const std::string path = "v1/introductions/" + device_uuid(5);
  const struct {
    int status;
    std::string body;
    FailureKind kind;
  } cases[] = {
      {404, "", FailureKind::Authorization},
      {401, "", FailureKind::Authorization},
      {403, "account_inactive", FailureKind::AccountInactive},
      {410, "introduction_expired", FailureKind::Closed},
      {503, "", FailureKind::AccountUnavailable},
  };
  service_.on("GET", "/v1/devices", ServiceReply(200, own_roster()));
  AccountClient session = client();
  ASSERT_TRUE(runtime_.run(sync_devices(session)));
  for (const auto& c : cases) {
    service_.queue("GET", "/" + path, ServiceReply(c.status, c.body));
    const auto answer = runtime_.run(fetch_checked_introduction(session, device_uuid(5), false));
    ASSERT_FALSE(answer) << c.status;
    EXPECT_EQ(answer.error(), c.kind) << c.status;
    EXPECT_TRUE(confirmed(session)) << c.status;
  }
  // The next roster request still carries the same token.
  service_.clear_requests();
  ASSERT_TRUE(runtime_.run(sync_devices(session)));
  EXPECT_EQ(service_.requests_to("/v1/devices").at(0).headers.at("authorization"), "Bearer " + std::string(43, 't'));
}

// The device id is checked before anything is sent; the call's refusals
// classify as every session request's do.
TEST_F(AccountTest, DeviceAccessChecksTheIdFirstAndTheAnswerAfter) {
  const struct {
    const char* label;
    std::string id;
    FailureKind kind;
  } refused_before_sending[] = {
      {"braced", "{" + device_uuid(2) + "}", FailureKind::Protocol},
      {"hyphen misplaced", "1b4e28ba2-fa1-11d2-883f-000000000002", FailureKind::Protocol},
      {"not hexadecimal", "1b4e28ba-2fa1-11d2-883f-00000000000g", FailureKind::Protocol},
      {"path in the id", "1b4e28ba-2fa1-11d2-883f-0000000/0002", FailureKind::Protocol},
      {"empty", "", FailureKind::Protocol},
      {"this device", device_uuid(1), FailureKind::Configuration},
  };
  service_.on("GET", "/v1/devices", ServiceReply(200, own_roster()));
  AccountClient session = client();
  ASSERT_TRUE(runtime_.run(sync_devices(session)));
  service_.clear_requests();
  for (const auto& c : refused_before_sending) {
    for (const bool revoked : {true, false}) {
      const Outcome outcome = runtime_.run(change_device_access(session, c.id, revoked));
      ASSERT_FALSE(outcome) << c.label;
      EXPECT_EQ(outcome.error(), c.kind) << c.label;
    }
  }
  EXPECT_TRUE(service_.requests().empty());

  // A refusal of the service forgets the session's confirmation; an
  // overloaded service keeps it.
  const std::string restore = "/v1/devices/" + device_uuid(2) + "/restore";
  service_.queue("POST", restore, ServiceReply(429, ""));
  EXPECT_EQ(runtime_.run(change_device_access(session, device_uuid(2), false)).error(), FailureKind::AccountUnavailable);
  EXPECT_TRUE(confirmed(session));
  service_.queue("POST", restore, ServiceReply(404, ""));
  EXPECT_EQ(runtime_.run(change_device_access(session, device_uuid(2), false)).error(), FailureKind::Authorization);
  EXPECT_FALSE(confirmed(session));
}

TEST_F(AccountTest, LogoutDropsTheClockSampleEvenWhenTheServiceIsGone) {
  service_.on("GET", "/v1/devices", ServiceReply(200, own_roster()));
  service_.on("POST", "/v1/logout", ServiceReply(200, "{\"any\":[1]}"));
  AccountClient c = client();
  ASSERT_TRUE(runtime_.run(sync_devices(c)));
  ASSERT_TRUE(confirmed(c));
  EXPECT_TRUE(runtime_.run(logout(c)));
  EXPECT_FALSE(confirmed(c));
  EXPECT_EQ(service_.requests_to("/v1/logout").at(0).body, "{}");

  ASSERT_TRUE(runtime_.run(sync_devices(c)));
  ASSERT_TRUE(confirmed(c));
  AccountClient gone = c;  // the same session, its service unreachable
  gone.url = *core::url::parse("https://127.0.0.1:1/");
  const auto outcome = runtime_.run(logout(gone));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), FailureKind::AccountUnavailable);
  EXPECT_FALSE(confirmed(c));
}

TEST(AccountVersionFields, TheApplicationVersionForm) {
  for (const char* valid : {"1.2.3", "1.2.3+4", "0001.0.0+123456789", "10.20.30"}) {
    EXPECT_TRUE(account_connectivity::valid_app_version(valid)) << valid;
  }
  for (const char* invalid : {"1.2", "1.2.3.4", "12345.0.0", "1.2.3+", "1.2.3+1234567890", "1.2.3+4+5", "1.2.3-beta",
                              " 1.2.3", "", "1..3", "a.b.c"}) {
    EXPECT_FALSE(account_connectivity::valid_app_version(invalid)) << invalid;
  }
  const struct {
    const char* description;
    const char* version;
  } descriptions[] = {
      {"name: app\nversion: 2.0.1+77\r\nother: 1\n", "2.0.1+77"},
      {"version:\t1.0.0 \xC2\xA0\n", "1.0.0"},
      {"version: next\nversion: 1.2.3\n", "0.1.0"},
      {" version: 1.2.3\n", "0.1.0"},
      {"", "0.1.0"},
  };
  for (const auto& d : descriptions) EXPECT_EQ(account_connectivity::app_version_of(d.description), d.version);

  const Value array = parsed("[1]");
  EXPECT_EQ(account_connectivity::add_version_fields("v1/devices", array), array);
  const Value object = parsed(R"({"a":1})");
  for (const char* unchanged : {"v1/devices/x", "v1/presence?x=1", "v1/login", "v1/devicesx"}) {
    EXPECT_EQ(account_connectivity::add_version_fields(unchanged, object), object) << unchanged;
  }
}

// Clock readings: {wall in 100-ns units, monotonic}; `at` and `at_us` read
// both clocks the given time after the same start.
constexpr std::uint64_t kWall0 = 17000000000000000;  // 100-ns units
ClockReading at_us(std::int64_t us, std::int64_t wall_us_extra = 0) {
  return ClockReading{kWall0 + static_cast<std::uint64_t>((us + wall_us_extra) * 10),
                      std::chrono::microseconds(1000000 + us)};
}
ClockReading at(std::int64_t ms) { return at_us(ms * 1000); }

TEST(AccountClock, TheWindowFollowsTheSampleAndLapses) {
  const SessionKey key{"https://a/", "acc", "dev", "end"};
  const std::uint64_t server = 1800000000000;

  ClockState state;
  auto pending = begin_clock_sample(state, at(0));
  record_clock_sample(state, pending, at(200), key, server);
  ASSERT_TRUE(state.sample);
  EXPECT_EQ(current_clock_window(state, key, at(500)), (AccountClockWindow{server + 49, server + 752, 59500}));
  EXPECT_TRUE(current_clock_window(state, key, at(59999)));
  EXPECT_FALSE(current_clock_window(state, key, at(60000)));
  EXPECT_FALSE(state.sample);  // a lapsed window drops its sample

  const struct {
    std::int64_t answered_after_ms;
    std::optional<std::uint64_t> server_time_ms;
    bool stored;
  } samples[] = {
      {5000, server, true},        {5001, server, false},        {10, std::nullopt, false},
      {10, std::uint64_t{0}, false}, {10, kMaxServerTimeMs, true}, {10, kMaxServerTimeMs + 1, false},
  };
  for (const auto& s : samples) {
    ClockState fresh;
    const auto sent = begin_clock_sample(fresh, at(0));
    record_clock_sample(fresh, sent, at(s.answered_after_ms), key, s.server_time_ms);
    EXPECT_EQ(fresh.sample.has_value(), s.stored) << s.answered_after_ms;
  }

  // A wall clock moved by more than 250 ms against the monotonic one.
  ClockState jumped;
  record_clock_sample(jumped, begin_clock_sample(jumped, at(0)), at(100), key, server);
  ASSERT_TRUE(jumped.sample);
  EXPECT_TRUE(current_clock_window(jumped, key, at_us(1100000, 250000)));
  const std::uint64_t before = jumped.generation;
  EXPECT_FALSE(current_clock_window(jumped, key, at_us(1100000, 250001)));
  EXPECT_EQ(jumped.generation, before + 1);
  // Another session's key finds no window.
  record_clock_sample(jumped, begin_clock_sample(jumped, at(0)), at(100), key, server);
  EXPECT_FALSE(current_clock_window(jumped, SessionKey{"https://a/", "acc", "dev", "other"}, at(200)));

  // Of two overlapping checks only the later one records; a clear between
  // a check's start and its answer leaves nothing.
  ClockState overlapping;
  const auto first = begin_clock_sample(overlapping, at(0));
  const auto second = begin_clock_sample(overlapping, at(10));
  record_clock_sample(overlapping, second, at(20), key, server + 1);
  record_clock_sample(overlapping, first, at(30), key, server);
  ASSERT_TRUE(overlapping.sample);
  EXPECT_EQ(overlapping.sample->server_time_ms, server + 1);
  const auto cleared = begin_clock_sample(overlapping, at(40));
  clear_clock_sample(overlapping);
  record_clock_sample(overlapping, cleared, at(50), key, server);
  EXPECT_FALSE(overlapping.sample);
  ClockState saturated;
  saturated.generation = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_FALSE(begin_clock_sample(saturated, at(0)));
}

// The clocks are read finer than milliseconds, and the rules hold at the
// edges that lie between two of them.
TEST(AccountClock, TheRulesHoldBetweenMilliseconds) {
  const SessionKey key{"https://a/", "acc", "dev", "end"};
  const std::uint64_t server = 1800000000000;
  const auto sampled = [&](std::int64_t answered_us) {
    ClockState state;
    record_clock_sample(state, begin_clock_sample(state, at(0)), at_us(answered_us), key, server);
    return state;
  };
  const struct {
    const char* label;
    std::int64_t answered_us;
    bool stored;
  } exchanges[] = {
      {"5 s exactly", 5000000, true},
      {"5.0004 s", 5000400, false},
      {"a microsecond past 5 s", 5000001, false},
  };
  for (const auto& e : exchanges) EXPECT_EQ(sampled(e.answered_us).sample.has_value(), e.stored) << e.label;

  ClockState state = sampled(200400);
  ASSERT_TRUE(state.sample);
  const struct {
    const char* label;
    std::int64_t status_us;
    std::uint64_t wall_ahead = 0;  // 100-ns units the wall clock moved more
    std::optional<AccountClockWindow> window;
  } statuses[] = {
      // 59.9995 s after the send: valid for 0.5 ms, cut to none.
      {"59.9995 s", 59999500, 0, std::nullopt},
      {"59.9989 s", 59998900, 0, AccountClockWindow{server + 59798 - 310, server + 201 + 59799 + 310 + 1, 1}},
      // e1 = 0.5004 s: tolerance 251; e2 = 0.3 s; the exchange of 200.4 ms
      // counts as 201.
      {"0.5004 s", 500400, 0, AccountClockWindow{server + 300 - 251, server + 201 + 300 + 251 + 1, 59499}},
      {"a wall clock 250 ms ahead", 1000000, 2500000, AccountClockWindow{server + 799 - 251, server + 201 + 800 + 251 + 1, 59000}},
      {"a wall clock 250.0001 ms ahead", 1000000, 2500001, std::nullopt},
  };
  for (const auto& c : statuses) {
    ClockState copy = state;
    ClockReading now = at_us(c.status_us);
    now.wall += c.wall_ahead;
    EXPECT_EQ(current_clock_window(copy, key, now), c.window) << c.label;
  }
}

// The device list: what fails the request, what it returns, and whether
// the answer confirms the session.
TEST_F(AccountTest, TheDeviceListIsCheckedAgainstTheSession) {
  std::vector<RosterDevice> many;
  many.push_back({device_uuid(1), endpoint_});
  for (unsigned i = 2; many.size() < 64; ++i) many.push_back({device_uuid(i), endpoint_of(static_cast<std::uint8_t>(i))});
  std::vector<RosterDevice> too_many = many;
  too_many.push_back({device_uuid(99), endpoint_of(99)});
  std::string upper_own = device_uuid(1);
  for (char& ch : upper_own) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string hyphenless = "1b4e28ba2fa111d2883f000000000002";
  const std::string ok_extra = R"("server_time_ms":1700000000000,"trust_version":1)";
  const std::string own = endpoint_;
  const struct {
    std::string label;
    std::string body;
    std::optional<FailureKind> kind;
    bool confirms;
  } cases[] = {
      {"64 devices", roster_text(many), std::nullopt, true},
      {"65 devices", roster_text(too_many), FailureKind::Protocol, false},
      {"another account", roster_text({{device_uuid(1), own}}, device_uuid(7)), FailureKind::Protocol, false},
      {"an upper-case id", roster_text({{device_uuid(1), own}, {upper_own.substr(0, 35) + "9", endpoint_of(3)}}),
       std::nullopt, true},
      {"a hyphenless id", roster_text({{device_uuid(1), own}, {hyphenless, endpoint_of(3)}}), FailureKind::Protocol,
       false},
      {"an endpoint that is no key", roster_text({{device_uuid(1), own}, {device_uuid(2), std::string(64, 'f')}}),
       FailureKind::Protocol, false},
      {"trust version 256", roster_text({{device_uuid(1), own}}, kAccountId, R"("trust_version":256)"),
       FailureKind::Protocol, false},
      {"a repeated member", roster_text({{device_uuid(1), own}}, kAccountId, ok_extra + R"(,"active":true)"),
       FailureKind::Protocol, false},
      {"an unknown member", roster_text({{device_uuid(1), own}}, kAccountId, ok_extra + R"(,"later":{"x":1})"),
       std::nullopt, true},
      {"trust version 2", roster_text({{device_uuid(1), own}}, kAccountId, R"("server_time_ms":5,"trust_version":2)"),
       std::nullopt, false},
      {"no trust version", roster_text({{device_uuid(1), own}}, kAccountId, R"("server_time_ms":5)"), std::nullopt,
       false},
      {"inactive", roster_text({{device_uuid(1), own}}, kAccountId, ok_extra, false), std::nullopt, false},
      {"a shared endpoint", roster_text({{device_uuid(1), own}, {device_uuid(2), endpoint_of(2)},
                                         {device_uuid(3), endpoint_of(2)}}),
       std::nullopt, false},
      {"this device revoked", roster_text({{device_uuid(1), own, true}}), std::nullopt, false},
      {"generation 2^53", roster_text({{device_uuid(1), own, false, "9007199254740992"}}), std::nullopt, false},
      {"no generation", roster_text({{device_uuid(1), own, false, ""}}), std::nullopt, false},
      {"server time 0", roster_text({{device_uuid(1), own}}, kAccountId, R"("server_time_ms":0,"trust_version":1)"),
       std::nullopt, false},
      {"server time a text", roster_text({{device_uuid(1), own}}, kAccountId,
                                         R"("server_time_ms":"1700000000000","trust_version":1)"),
       std::nullopt, false},
      {"no server time", roster_text({{device_uuid(1), own}}, kAccountId, R"("trust_version":1)"), std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    AccountClient session = client();
    service_.on("GET", "/v1/devices", ServiceReply(200, own_roster()));
    ASSERT_TRUE(runtime_.run(sync_devices(session)));
    service_.queue("GET", "/v1/devices", ServiceReply(200, c.body));
    const auto roster = runtime_.run(sync_devices(session));
    if (c.kind) {
      ASSERT_FALSE(roster) << c.label;
      EXPECT_EQ(roster.error(), *c.kind) << c.label;
    } else {
      EXPECT_TRUE(roster) << c.label;
    }
    EXPECT_EQ(confirmed(session), c.confirms) << c.label;
  }
}

// The service may write an endpoint id in any text of its key: each reads
// as that key, and the roster keeps it as the service wrote it. Its rules
// and its entries then compare the texts byte for byte: one key under two
// texts is two endpoints, this device listed under another text than its
// own is not listed, and an entry is named by its own text only.
TEST_F(AccountTest, TheDeviceListKeepsEveryEndpointIdAsTheServiceWroteIt) {
  auto listed_texts = testing::endpoint_texts(endpoint_of(2));
  ASSERT_EQ(listed_texts.size(), 4u);
  auto asked_texts = listed_texts;
  asked_texts.push_back({"another device's id", endpoint_of(3)});
  for (const auto& listed : listed_texts) {
    AccountClient session = client();
    service_.queue("GET", "/v1/devices",
                   ServiceReply(200, roster_text({{device_uuid(1), endpoint_},
                                                  {device_uuid(2), listed.text, false, "4"},
                                                  {device_uuid(3), endpoint_of(3)}})));
    const auto roster = runtime_.run(sync_devices(session));
    ASSERT_TRUE(roster) << listed.label;
    ASSERT_EQ(roster->devices.size(), 3u);
    EXPECT_EQ(roster->devices[1].endpoint_id, listed.text) << listed.label;
    EXPECT_TRUE(confirmed(session)) << listed.label;
    const auto snapshot = build_device_roster(session, *roster);
    ASSERT_TRUE(snapshot) << listed.label;
    EXPECT_EQ(snapshot->devices[1].binding.endpoint_id, listed.text) << listed.label;
    set_roster(session, *snapshot);
    for (const auto& asked : asked_texts) {
      const Outcome entry = check_roster_entry(session, device_uuid(2), asked.text, 4);
      EXPECT_EQ(bool(entry), asked.text == listed.text) << listed.label << ", " << asked.label;
      if (!entry) EXPECT_EQ(entry.error(), FailureKind::Authorization) << listed.label << ", " << asked.label;
    }
    EXPECT_EQ(check_roster_entry(session, device_uuid(2), "e", 4).error(), FailureKind::Authorization);

    // The key again under the same text is shared; under another it is not.
    service_.queue("GET", "/v1/devices",
                   ServiceReply(200, roster_text({{device_uuid(1), endpoint_}, {device_uuid(2), endpoint_of(2)},
                                                  {device_uuid(3), listed.text}})));
    const auto twice = runtime_.run(sync_devices(session));
    ASSERT_TRUE(twice) << listed.label;
    const auto two = build_device_roster(session, *twice);
    EXPECT_EQ(bool(two), listed.text != endpoint_of(2)) << listed.label;
    if (!two) EXPECT_EQ(two.error(), FailureKind::Protocol) << listed.label;
  }
  // This device under another text of its own key.
  for (const auto& own : testing::endpoint_texts(endpoint_)) {
    AccountClient session = client();
    service_.queue("GET", "/v1/devices", ServiceReply(200, roster_text({{device_uuid(1), own.text}})));
    const auto roster = runtime_.run(sync_devices(session));
    ASSERT_TRUE(roster) << own.label;
    EXPECT_EQ(confirmed(session), own.text == endpoint_) << own.label;
    const auto snapshot = build_device_roster(session, *roster);
    EXPECT_EQ(bool(snapshot), own.text == endpoint_) << own.label;
    if (!snapshot) EXPECT_EQ(snapshot.error(), FailureKind::Identity) << own.label;
  }
}

// An answer more than 5 seconds after its request confirms nothing; the
// clocks move only through the seam.
TEST_F(AccountTest, ALateDeviceListConfirmsNothing) {
  std::atomic<std::int64_t> shift{0};
  const core::platform::testing::ScopedClock wall([&] { return 1700000000000 + shift.load(); });
  const core::platform::testing::ScopedMonotonicClock monotonic([&] { return 5000000 + shift.load(); });
  for (const std::int64_t delay : {5000, 5001}) {
    service_.on("GET", "/v1/devices", [&, delay](const testing::ServiceRequest&) {
      shift += delay;
      return ServiceReply(200, own_roster());
    });
    AccountClient session = client();
    ASSERT_TRUE(runtime_.run(sync_devices(session)));
    EXPECT_EQ(confirmed(session), delay == 5000) << delay;
  }
}

TEST_F(AccountTest, TheRosterRulesAndEntryChecks) {
  const AccountClient c = client();
  const std::string own = endpoint_;
  const auto roster_of = [&](const std::string& text) { return *read_roster(parsed(text)); };
  const struct {
    std::string label;
    std::string text;
    std::optional<FailureKind> kind;
  } cases[] = {
      {"fine, another device revoked", roster_text({{device_uuid(1), own}, {device_uuid(2), endpoint_of(2), true, "4"}}),
       std::nullopt},
      {"trust version 2", roster_text({{device_uuid(1), own}}, kAccountId, R"("trust_version":2)"),
       FailureKind::AccountUnavailable},
      {"no trust version", roster_text({{device_uuid(1), own}}, kAccountId, ""), FailureKind::AccountUnavailable},
      {"no generation", roster_text({{device_uuid(1), own}, {device_uuid(2), endpoint_of(2), false, "null"}}),
       FailureKind::Protocol},
      {"repeated id", roster_text({{device_uuid(1), own}, {device_uuid(1), endpoint_of(2)}}), FailureKind::Protocol},
      {"repeated endpoint, not this device's",
       roster_text({{device_uuid(1), own}, {device_uuid(2), endpoint_of(2)}, {device_uuid(3), endpoint_of(2)}}),
       FailureKind::Protocol},
      {"this device only revoked", roster_text({{device_uuid(1), own, true}}), FailureKind::Identity},
      {"empty", roster_text({}), FailureKind::Identity},
      {"this device under another endpoint", roster_text({{device_uuid(1), endpoint_of(9)}}), FailureKind::Identity},
  };
  for (const auto& k : cases) {
    const auto snapshot = build_device_roster(c, roster_of(k.text));
    if (k.kind) {
      ASSERT_FALSE(snapshot) << k.label;
      EXPECT_EQ(snapshot.error(), *k.kind) << k.label;
    } else {
      ASSERT_TRUE(snapshot) << k.label;
    }
  }
  const auto snapshot =
      build_device_roster(c, roster_of(roster_text({{device_uuid(1), own, false, "3"}, {device_uuid(2), endpoint_of(2), true, "4"}})));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*core::json::write(core::account_trust::account_trust_snapshot_value(*snapshot)),
            R"({"version":1,"service":")" + service_.url() + R"(","account_id":")" + kAccountId +
                R"(","own":{"account_id":")" + kAccountId + R"(","device_id":")" + device_uuid(1) +
                R"(","endpoint_id":")" + own + R"("},"devices":[{"binding":{"device_id":")" + device_uuid(1) +
                R"(","endpoint_id":")" + own + R"(","generation":3},"revoked":false},{"binding":{"device_id":")" +
                device_uuid(2) + R"(","endpoint_id":")" + endpoint_of(2) + R"(","generation":4},"revoked":true}]})");

  // Without a roster only generation 0 passes; with one, an unrevoked entry
  // of that binding.
  EXPECT_TRUE(check_roster_entry(c, device_uuid(5), "e", 0));
  EXPECT_EQ(check_roster_entry(c, device_uuid(5), "e", 1).error(), FailureKind::Authorization);
  EXPECT_EQ(check_roster_entry(c, device_uuid(5), "e", kGenerationLimit).error(), FailureKind::Protocol);
  EXPECT_EQ(check_roster_entry(c, device_uuid(5), "e", std::nullopt).error(), FailureKind::Protocol);
  set_roster(c, *snapshot);
  const AccountClient copy = c;  // copies share the roster
  EXPECT_TRUE(check_roster_entry(copy, device_uuid(1), own, 3));
  EXPECT_EQ(check_roster_entry(copy, device_uuid(1), own, 0).error(), FailureKind::Authorization);
  EXPECT_EQ(check_roster_entry(copy, device_uuid(2), endpoint_of(2), 4).error(), FailureKind::Authorization);
  EXPECT_EQ(check_roster_entry(copy, device_uuid(1), own, kGenerationLimit - 1).error(), FailureKind::Authorization);
}

// A fetched introduction: the id's form before anything is sent, the
// path of its kind, and the answer checked and carrying the id asked for.
TEST_F(AccountTest, AFetchedIntroductionIsCheckedAgainstWhatWasAsked) {
  const AccountClient c = client();
  const std::string peer = endpoint_of(2);
  set_roster(c, *build_device_roster(c, *read_roster(parsed(roster_text(
                                            {{device_uuid(1), endpoint_, false, "3"}, {device_uuid(2), peer, false, "5"}})))));
  const auto answer = [&](const std::string& id, int local_generation = 3) {
    return R"({"local_revocation_generation":)" + std::to_string(local_generation) + R"(,"id":")" + id +
           R"(","account_id":")" + kAccountId +
           R"(","purpose":"sync","connect_within_ms":15000,"peer":{"revocation_generation":5,"device_id":")" +
           device_uuid(2) + R"(","endpoint_id":")" + peer + R"(","candidates":[]}})";
  };
  const std::string id = device_uuid(9);
  const std::string upper = "1B4E28BA-2FA1-11D2-883F-000000000009";
  const struct {
    const char* label;
    std::string asked;
    bool shared;
    std::string target;  // empty: nothing sent
    std::string body;
    std::optional<FailureKind> kind;
  } cases[] = {
      {"own", id, false, "/v1/introductions/" + id, answer(id), std::nullopt},
      {"upper case sent as given", upper, false, "/v1/introductions/" + upper, answer(upper), std::nullopt},
      {"answer for another id", id, false, "/v1/introductions/" + id, answer(device_uuid(8)), FailureKind::Protocol},
      {"answer differing in case", upper, false, "/v1/introductions/" + upper, answer(id), FailureKind::Protocol},
      {"answer failing its check", id, false, "/v1/introductions/" + id, answer(id, 4), FailureKind::Authorization},
      {"shared answer checked as shared", id, true, "/v1/shared-introductions/" + id, answer(id), FailureKind::Identity},
      {"braced id", "{" + id + "}", false, "", "", FailureKind::Protocol},
      {"hyphen misplaced", "1b4e28ba2-fa1-11d2-883f-000000000009", false, "", "", FailureKind::Protocol},
  };
  for (const auto& step : cases) {
    service_.clear_requests();
    if (!step.target.empty()) service_.queue("GET", step.target, ServiceReply(200, step.body));
    const auto fetched = runtime_.run(fetch_checked_introduction(c, step.asked, step.shared));
    if (step.kind) {
      ASSERT_FALSE(fetched) << step.label;
      EXPECT_EQ(fetched.error(), *step.kind) << step.label;
    } else {
      ASSERT_TRUE(fetched) << step.label;
      EXPECT_EQ(fetched->id, step.asked) << step.label;
    }
    const auto sent = service_.requests();
    if (step.target.empty()) {
      EXPECT_TRUE(sent.empty()) << step.label;
    } else {
      ASSERT_EQ(sent.size(), 1U) << step.label;
      EXPECT_EQ(sent[0].target, step.target) << step.label;
    }
  }
}

// An inbox item's introduction: the item checked before anything is sent,
// the introduction matched against it, the connect deadline the earlier of
// the item's and the fetch's start plus the time allowed.
TEST_F(AccountTest, AnInboxItemsIntroductionMatchesTheItemAndMeetsInTime) {
  const AccountClient c = client();
  const auto roster = build_device_roster(c, *read_roster(parsed(roster_text({{device_uuid(1), endpoint_, false, "3"},
                                                                               {device_uuid(2), endpoint_of(2), false, "5"},
                                                                               {device_uuid(3), endpoint_of(3), false, "5"},
                                                                               {device_uuid(4), endpoint_of(4), true, "5"}}))));
  ASSERT_TRUE(roster);
  set_roster(c, *roster);
  const std::string upper = "1B4E28BA-2FA1-11D2-883F-00000000000A";
  const std::string target = "/v1/introductions/" + upper;
  struct Answer {
    std::string local_generation = "3";  // "" leaves it out
    std::string purpose = "sync";
    std::uint64_t within_ms = 15000;
    unsigned peer = 2;
  };
  const auto answer = [&](const Answer& a) {
    std::string text = "{";
    if (!a.local_generation.empty()) text += R"("local_revocation_generation":)" + a.local_generation + ",";
    return text + R"("id":")" + upper + R"(","account_id":")" + kAccountId + R"(","purpose":")" + a.purpose +
           R"(","connect_within_ms":)" + std::to_string(a.within_ms) + R"(,"peer":{"revocation_generation":5,)" +
           R"("device_id":")" + device_uuid(a.peer) + R"(","endpoint_id":")" + endpoint_of(static_cast<std::uint8_t>(a.peer)) +
           R"(","candidates":[]}})";
  };
  const auto item_for = [&](std::int64_t left_ms) {
    InboxItem item;
    item.id = upper;
    item.peer = {device_uuid(2), endpoint_of(2), 5};
    item.local = {device_uuid(1), endpoint_, 3};
    item.account_id = kAccountId;
    item.service = c.url_text();
    item.deadline_ms = core::platform::monotonic_ms() + left_ms;
    item.purpose = Purpose::Sync;
    return item;
  };
  using Change = std::function<void(InboxItem&)>;
  const struct {
    const char* label;
    Change change;
    std::optional<ServiceReply> reply;  // none: nothing may be sent
    std::optional<FailureKind> kind;
    std::int64_t deadline_from_start_ms;  // of a success
  } cases[] = {
      {"meets by the item's deadline", nullptr, ServiceReply(200, answer({})), std::nullopt, 10000},
      {"meets within the time allowed", nullptr, ServiceReply(200, answer({.within_ms = 2000})), std::nullopt, 2000},
      {"another service", [](InboxItem& i) { i.service = "https://other.example.com/"; }, std::nullopt,
       FailureKind::Identity, 0},
      {"another account", [](InboxItem& i) { i.account_id = device_uuid(7); }, std::nullopt, FailureKind::Identity, 0},
      {"another local endpoint", [](InboxItem& i) { i.local.endpoint_id = endpoint_of(9); }, std::nullopt,
       FailureKind::Identity, 0},
      {"local generation not the roster's", [](InboxItem& i) { i.local.revocation_generation = 2; }, std::nullopt,
       FailureKind::Authorization, 0},
      {"revoked peer", [](InboxItem& i) { i.peer = {device_uuid(4), endpoint_of(4), 5}; }, std::nullopt,
       FailureKind::Authorization, 0},
      {"own item with a scope", [](InboxItem& i) { i.shared_scope.emplace(); }, std::nullopt, FailureKind::Identity, 0},
      {"shared item without one", [](InboxItem& i) { i.purpose = Purpose::SharedSync; }, std::nullopt,
       FailureKind::Identity, 0},
      {"deadline passed", [](InboxItem& i) { i.deadline_ms -= 10001; }, std::nullopt, FailureKind::Unreachable, 0},
      {"service unavailable", nullptr, ServiceReply(503, ""), FailureKind::AccountUnavailable, 0},
      {"no local generation", nullptr, ServiceReply(200, answer({.local_generation = ""})), FailureKind::Protocol, 0},
      {"another purpose", [](InboxItem& i) { i.purpose = Purpose::DesktopAi; }, ServiceReply(200, answer({})),
       FailureKind::Identity, 0},
      {"another peer", nullptr, ServiceReply(200, answer({.peer = 3})), FailureKind::Identity, 0},
      {"time allowed spent in the fetch", nullptr,
       ServiceReply(200, answer({.within_ms = 1})).delayed(std::chrono::milliseconds(30)), FailureKind::Unreachable, 0},
  };
  for (const auto& k : cases) {
    service_.clear_requests();
    if (k.reply) service_.queue("GET", target, *k.reply);
    InboxItem item = item_for(10000);
    if (k.change) k.change(item);
    const std::int64_t before = core::platform::monotonic_ms();
    const auto fetched = runtime_.run(fetch_item_introduction(c, item));
    const std::int64_t after = core::platform::monotonic_ms();
    if (k.kind) {
      ASSERT_FALSE(fetched) << k.label;
      EXPECT_EQ(fetched.error(), *k.kind) << k.label;
    } else {
      ASSERT_TRUE(fetched) << k.label;
      EXPECT_EQ(fetched->introduction.id, upper) << k.label;
      const std::int64_t expected = std::min(item.deadline_ms, before + k.deadline_from_start_ms);
      EXPECT_GE(fetched->connect_deadline_ms, expected - (after - before) - 1) << k.label;
      EXPECT_LE(fetched->connect_deadline_ms, expected + (after - before) + 1) << k.label;
    }
    const auto sent = service_.requests();
    if (!k.reply) {
      EXPECT_TRUE(sent.empty()) << k.label;
    } else {
      ASSERT_EQ(sent.size(), 1U) << k.label;
      EXPECT_EQ(sent[0].target, target) << k.label;
    }
  }

  // An item with half a second left gives up on a slower answer at its
  // deadline, and a roster changed during the fetch fails the second
  // look at the item.
  service_.queue("GET", target, ServiceReply(200, answer({})).delayed(std::chrono::milliseconds(1500)));
  const std::int64_t started = core::platform::monotonic_ms();
  const auto late = runtime_.run(fetch_item_introduction(c, item_for(500)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), FailureKind::Unreachable);
  EXPECT_LT(core::platform::monotonic_ms() - started, 1200);
  // The fetch itself tells a deadline that passed from a failure.
  service_.queue("GET", target, ServiceReply(200, answer({})).delayed(std::chrono::milliseconds(1500)));
  EXPECT_FALSE(runtime_.run(fetch_checked_introduction(c, item_for(500))).has_value());
  service_.queue("GET", target, ServiceReply(503, ""));
  const auto unavailable = runtime_.run(fetch_checked_introduction(c, item_for(10000)));
  ASSERT_TRUE(unavailable.has_value());
  ASSERT_FALSE(*unavailable);
  EXPECT_EQ(unavailable->error(), FailureKind::AccountUnavailable);

  service_.on("GET", target, [&](const quadrel::testing::ServiceRequest&) {
    AccountTrustSnapshot changed = *roster;
    changed.version = 2;
    set_roster(c, changed);
    return ServiceReply(200, answer({}));
  });
  const auto changed = runtime_.run(fetch_item_introduction(c, item_for(10000)));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), FailureKind::Identity);
}

// An introduction is checked before any connection is tried; the first
// failing check decides.
TEST_F(AccountTest, IntroductionsAreCheckedInOrder) {
  const AccountClient c = client();
  const std::string own = endpoint_;
  const std::string peer = endpoint_of(2);
  set_roster(c, *build_device_roster(
                    c, *read_roster(parsed(roster_text({{device_uuid(1), own, false, "3"}, {device_uuid(2), peer, false, "5"}})))));
  const std::string text = R"({"local_revocation_generation":3,"id":")" + device_uuid(9) + R"(","account_id":")" +
                           kAccountId + R"(","purpose":"sync","connect_within_ms":15000,"peer":{)" +
                           R"("revocation_generation":5,"device_id":")" + device_uuid(2) + R"(","endpoint_id":")" + peer +
                           R"(","candidates":[{"ip":"192.0.2.1","port":9}]}})";
  const auto validated = [&](const std::string& text) -> std::optional<FailureKind> {
    auto read = read_introduction(parsed(text));
    EXPECT_TRUE(read) << text;
    if (!read) return FailureKind::Storage;
    const auto outcome = validate_introduction(c, *read);
    return outcome ? std::optional<FailureKind>() : outcome.error();
  };
  EXPECT_EQ(validated(text), std::nullopt);
  Introduction base = *read_introduction(parsed(text));
  const auto with = [&](auto change) {
    Introduction changed = base;
    change(changed);
    const auto outcome = validate_introduction(c, changed);
    return outcome ? std::optional<FailureKind>() : outcome.error();
  };
  EXPECT_EQ(with([](Introduction& i) { for (char& ch : i.id) ch = static_cast<char>(std::toupper(ch)); }), std::nullopt);
  EXPECT_EQ(with([](Introduction& i) { std::swap(i.id[8], i.id[9]); }), FailureKind::Protocol);
  EXPECT_EQ(with([](Introduction& i) { i.local_revocation_generation = 4; }), FailureKind::Authorization);
  EXPECT_EQ(with([](Introduction& i) { i.local_revocation_generation.reset(); }), FailureKind::Protocol);
  EXPECT_EQ(with([](Introduction& i) { i.peer.revocation_generation = kGenerationLimit; }), FailureKind::Protocol);
  EXPECT_EQ(with([](Introduction& i) { i.peer.device_id = device_uuid(3); }), FailureKind::Authorization);
  EXPECT_EQ(with([](Introduction& i) { i.account_id = device_uuid(3); }), FailureKind::Protocol);
  for (const std::uint64_t within : {0ull, 15001ull}) {
    EXPECT_EQ(with([&](Introduction& i) { i.connect_within_ms = within; }), FailureKind::Protocol) << within;
  }
  EXPECT_EQ(with([](Introduction& i) { i.peer.candidates.clear(); }), std::nullopt);
  EXPECT_EQ(with([](Introduction& i) { i.peer.candidates.assign(8, {"10.0.0.1", 1}); }), std::nullopt);
  EXPECT_EQ(with([](Introduction& i) { i.peer.candidates.assign(9, {"10.0.0.1", 1}); }), FailureKind::Protocol);
  const struct {
    const char* ip;
    std::uint16_t port;
    bool passes;
  } candidates[] = {
      {"239.1.2.3", 1, false}, {"240.0.0.1", 1, true}, {"224.0.0.1", 1, false}, {"0.0.0.0", 1, false},
      {"127.0.0.1", 1, true},  {"ff02::1", 1, false},  {"fe80::1", 1, true},    {"::", 1, false},
      {"10.0.0.1", 0, false},  {"255.255.255.255", 1, true},
  };
  for (const auto& k : candidates) {
    EXPECT_EQ(!with([&](Introduction& i) { i.peer.candidates = {{k.ip, k.port}}; }).has_value(), k.passes) << k.ip;
  }
  // Reading: an address text only, the array form of exactly the members.
  std::string named = text;
  EXPECT_FALSE(read_introduction(parsed(named.replace(named.find("192.0.2.1"), 9, "host.example"))));
  EXPECT_TRUE(read_lease(parsed(R"([true,1000,"a","i","sync","l","p"])")));
  EXPECT_FALSE(read_lease(parsed(R"([true,1000,"a","i","sync","l"])")));
  EXPECT_FALSE(read_lease(parsed(R"([true,1000,"a","i","pairing","l","p"])")));

  const std::string lease = R"("ready":true,"valid_for_ms":1000,"account_id":"a","introduction_id":"i",)"
                            R"("purpose":"desktop_ai","local_device_id":"l","peer_device_id":"p")";
  const auto grant = read_lease_grant(parsed("{" + lease + R"(,"lease_token":"secret","later":1})"));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->lease_token, "secret");
  EXPECT_EQ(grant->lease.purpose, Purpose::DesktopAi);
  EXPECT_FALSE(read_lease_grant(parsed("{" + lease + "}")));
  EXPECT_FALSE(read_lease_grant(parsed("{" + lease + R"(,"lease_token":"a","lease_token":"b"})")));
  EXPECT_FALSE(read_lease_grant(parsed("{" + lease + R"(,"lease_token":1})")));

  EXPECT_EQ(*core::json::write(candidate_json({"2001:DB8:0:0:0:0:0:1", 443})), R"({"ip":"2001:db8::1","port":443})");
  EXPECT_EQ(*core::json::write(candidate_json({"192.0.2.1", 9})), R"({"ip":"192.0.2.1","port":9})");
}

TEST(AccountRecords, EnrollmentSummaryAndCloudLeaseForms) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case enrollments[] = {
      {"object with an unknown member", R"({"device_id":"d","endpoint_id":"e","x":null})", true},
      {"array of two", R"(["d","e"])", true},
      {"array of one", R"(["d"])", false},
      {"array of three", R"(["d","e","x"])", false},
      {"without endpoint", R"({"device_id":"d"})", false},
      {"device id a number", R"({"device_id":1,"endpoint_id":"e"})", false},
  };
  for (const Case& c : enrollments) EXPECT_EQ(bool(read_enrollment(parsed(c.text))), c.reads) << c.name;

  const Case summaries[] = {
      {"extra member", R"({"account_id":"a","email_masked":"m","x":[1]})", true},
      {"array", R"(["a","m"])", true},
      {"array of three", R"(["a","m","x"])", false},
      {"email null", R"({"account_id":"a","email_masked":null})", false},
  };
  for (const Case& c : summaries) {
    EXPECT_EQ(bool(read_account_details(parsed(c.text), "a")), c.reads) << c.name;
  }

  const std::string rest =
      R"("ready":true,"purpose":"cloud_sync","account_id":"a","local_device_id":"l","local_endpoint_id":"le",)"
      R"("peer_device_id":"p","peer_endpoint_id":"pe","grant_id":"g")";
  const auto lease = [&](const std::string& members) { return "{" + rest + "," + members + "}"; };
  const Case leases[] = {
      {"minimal", lease(R"("provider":"onedrive","valid_for_ms":0)"), true},
      {"generations null and given",
       lease(R"("provider":"icloud","valid_for_ms":1,"local_revocation_generation":2,"peer_revocation_generation":null)"),
       true},
      {"provider as an object", lease(R"("provider":{"icloud":null},"valid_for_ms":1)"), true},
      {"provider object with a value", lease(R"("provider":{"icloud":{}},"valid_for_ms":1)"), false},
      {"provider capitalised", lease(R"("provider":"OneDrive","valid_for_ms":1)"), false},
      {"provider unknown", lease(R"("provider":"dropbox","valid_for_ms":1)"), false},
      {"extra member", lease(R"("provider":"onedrive","valid_for_ms":1,"x":1)"), false},
      {"valid for -1", lease(R"("provider":"onedrive","valid_for_ms":-1)"), false},
      {"valid for 1.5", lease(R"("provider":"onedrive","valid_for_ms":1.5)"), false},
      {"repeated member", lease(R"("provider":"onedrive","valid_for_ms":1,"grant_id":"g")"), false},
      {"without grant", R"({"ready":true,"purpose":"p","account_id":"a","local_device_id":"l","local_endpoint_id":"le","peer_device_id":"p","peer_endpoint_id":"pe","provider":"icloud","valid_for_ms":1})", false},
      {"trailing text", lease(R"("provider":"onedrive","valid_for_ms":1)") + " x", false},
      {"array of twelve", R"([null,3,false,"p","a","l","le","p","pe","google_drive","g",9])", true},
      {"array of eleven", R"([null,3,false,"p","a","l","le","p","pe","google_drive","g"])", false},
  };
  for (const Case& c : leases) EXPECT_EQ(bool(read_lease_wire(c.text)), c.reads) << c.name;
  const auto read = read_lease_wire(lease(R"("provider":{"icloud":null},"valid_for_ms":7)"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->provider, core::cloud_sync::CloudProvider::ICloud);
  EXPECT_FALSE(read->local_revocation_generation);
  EXPECT_EQ(read->valid_for_ms, 7u);

  const std::string digits = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_sync_token(digits));
  for (const std::string& bad : {std::string("0123456789Abcdef0123456789abcdef"), digits.substr(1), digits + "0",
                                 std::string(), digits + digits}) {
    EXPECT_FALSE(is_sync_token(bad)) << bad;
  }
}

TEST(AccountRecords, DetailsTokensAndKeyTexts) {
  const std::string other = device_uuid(3);
  const auto details = [](const std::string& email, const std::string& account = kAccountId) {
    return read_account_details(parsed("{\"account_id\":\"" + account + "\",\"email_masked\":\"" + email +
                                       "\",\"extra\":1}"),
                                kAccountId);
  };
  std::string two_byte;
  for (int i = 0; i < 130; ++i) two_byte += "\xC3\xA9";
  const struct {
    std::string email;
    std::optional<FailureKind> kind;
  } emails[] = {
      {std::string(260, 'a'), std::nullopt}, {std::string(261, 'a'), FailureKind::Protocol},
      {two_byte, std::nullopt},              {"a\\tb", FailureKind::Protocol},
      {"a\\nb", FailureKind::Protocol},      {"a\xC2\x85" "b", FailureKind::Protocol},
      {"a\xC2\xA0" "b", std::nullopt},       {"", FailureKind::Protocol},
  };
  for (const auto& e : emails) {
    const auto read = details(e.email);
    EXPECT_EQ(read ? std::optional<FailureKind>() : read.error(), e.kind) << e.email.size();
  }
  EXPECT_EQ(details("a***@example.com", other).error(), FailureKind::Identity);
  EXPECT_EQ(read_account_details(parsed(R"({"account_id":1,"email_masked":"a"})"), kAccountId).error(),
            FailureKind::Protocol);
  EXPECT_EQ(*core::json::write(account_details_value("a***@example.com")), R"({"email_masked":"a***@example.com"})");

  for (const std::size_t length : {40u, 64u}) EXPECT_TRUE(is_token_text(std::string(length, 'A')));
  for (const std::string& bad : {std::string(39, 'a'), std::string(65, 'a'), std::string(40, 'a') + ".",
                                std::string(40, 'a') + "+", std::string(40, 'a') + "\xC3\xA9"}) {
    EXPECT_FALSE(is_token_text(bad));
  }
  const auto token = random_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 43u);
  EXPECT_TRUE(is_token_text(*token));

  const std::string key = endpoint_of(4);
  std::string upper = key;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(is_endpoint_key_text(key));
  EXPECT_TRUE(is_endpoint_key_text(upper));
  EXPECT_FALSE(is_endpoint_key_text(key.substr(1)));
  EXPECT_FALSE(is_endpoint_key_text(std::string(64, '0')));
  // The key's unpadded base32, in letters of either case, names it too.
  std::uint8_t bytes[32];
  ASSERT_TRUE(core::text::from_hex(key, bytes));
  const std::string base32 = quadrel::testing::base32_of(bytes);
  ASSERT_EQ(base32.size(), 52u);
  std::string base32_upper = base32;
  for (char& ch : base32_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string base32_mixed = base32;
  for (std::size_t i = 0; i < base32_mixed.size(); i += 2) {
    base32_mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(base32_mixed[i])));
  }
  // The last digit carries one bit of the key ("a" or "q"); the four after
  // it must be zero.
  std::string trailing_bits = base32;
  ++trailing_bits.back();
  const std::uint8_t no_point[32] = {};
  const struct {
    const char* label;
    std::string text;
    bool read;
  } forms[] = {
      {"lower case", base32, true},
      {"upper case", base32_upper, true},
      {"mixed case", base32_mixed, true},
      {"a digit short", base32.substr(1), false},
      {"a digit more", base32 + "a", false},
      {"padded", base32 + "====", false},
      {"a digit outside the alphabet", "1" + base32.substr(1), false},
      {"bits set past the key", trailing_bits, false},
      {"no curve point", quadrel::testing::base32_of(no_point), false},
  };
  for (const auto& f : forms) EXPECT_EQ(is_endpoint_key_text(f.text), f.read) << f.label;
  EXPECT_TRUE(is_uuid_text("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
  EXPECT_FALSE(is_uuid_text("1b4e28ba2-fa1-11d2-883f-0016d3cca427"));
}

// The three checks of cloud-control messages, each at its edges.
TEST_F(AccountTest, CloudControlChecksHoldAtTheirEdges) {
  const auto message = [](std::size_t text_bytes) {  // {"m":"..."}: 8 bytes besides the text
    Value value = Value::object();
    value.set("m", Value(std::string(text_bytes, 'x')));
    return value;
  };
  const struct {
    std::size_t text_bytes;
    bool passes;
  } sizes[] = {{0, true}, {kMaxControlMessageBytes - 8, true}, {kMaxControlMessageBytes - 7, false}, {200000, false}};
  for (const auto& k : sizes) {
    const Outcome checked = check_control_message_size(message(k.text_bytes));
    EXPECT_EQ(bool(checked), k.passes) << k.text_bytes;
    if (!checked) {
      EXPECT_EQ(checked.error(), FailureKind::Protocol);
    }
  }
  Value escaped = Value::object();  // counted as written: each control byte takes six
  escaped.set("m", Value(std::string(kMaxControlMessageBytes / 6, '\x01')));
  EXPECT_FALSE(check_control_message_size(escaped));

  const std::string digest(64, 'a');
  const struct {
    const char* label;
    std::optional<std::string> digest;
    std::uint64_t number;
    bool passes;
  } digests[] = {
      {"absent", std::nullopt, 0, true},
      {"lower case with a number", "0123456789abcdef" + std::string(48, 'f'), 1, true},
      {"number 0", digest, 0, false},
      {"upper case", std::string(64, 'A'), 1, false},
      {"63 digits", std::string(63, 'a'), 1, false},
      {"65 digits", std::string(65, 'a'), 1, false},
      {"not hexadecimal", std::string(63, 'a') + "g", 1, false},
  };
  for (const auto& k : digests) EXPECT_EQ(bool(check_numbered_digest(k.digest, k.number)), k.passes) << k.label;

  const struct {
    const char* label;
    std::optional<std::string> field;
    bool passes;
  } ids[] = {
      {"hyphenated", device_uuid(3), true},
      {"upper case", "1B4E28BA-2FA1-11D2-883F-000000000003", true},
      {"absent", std::nullopt, false},
      {"plain digits", "1b4e28ba2fa111d2883f000000000003", false},
      {"braced", "{" + device_uuid(3) + "}", false},
      {"hyphen misplaced", "1b4e28ba2-fa1-11d2-883f-000000000003", false},
      {"not hexadecimal", "1b4e28ba-2fa1-11d2-883f-00000000000g", false},
  };
  for (const auto& k : ids) EXPECT_EQ(bool(check_uuid_field(k.field)), k.passes) << k.label;
}

}  // namespace
}  // namespace quadrel::account
