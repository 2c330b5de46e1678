// The connectivity configuration: reading its object and array forms, the
// acceptance checks, STUN server URLs and the relay URL.
#include "account_connectivity.h"

#include <gtest/gtest.h>

#include <string>

#include "stun.h"

namespace quadrel::account_connectivity {
namespace {

// Each member holds raw JSON text rather than a value, so a test can put in a wrong type, a null
// or the array form of a nested object. The defaults form a configuration that is both readable
// and accepted, and a test changes just the member it is about.
struct ConfigText {
  std::string protocol_version = "1";
  std::string stun = "[{\"url\":\"stun:stun.example.org\",\"transport\":\"udp\"}]";
  std::string relay_url;  // empty: absent
  std::string presence_ms = "20000";
  std::string intro_ms = "15000";
  std::string lease_ms = "5000";
  // Interval plus jitter is 19999 here, just under the 20000 of presence_ms. Raising either by one
  // breaks the acceptance check.
  std::string heartbeat = "{\"interval_ms\":15000,\"jitter_ms\":4999}";
  std::string backoff = "{\"initial_ms\":2000,\"max_ms\":30000}";
  // The quotes are part of the text, so replacing it with null gives a JSON null and not the
  // string "null".
  std::string app_version = "\"1.2.3\"";
  std::string credentials;  // empty: absent
  std::string extra;        // members appended as written

  // The two optional members are written only when they have text, which keeps "absent" apart from
  // an explicit null. extra lands right before the closing brace and has to bring its own leading
  // comma.
  std::string text() const {
    std::string out = "{\"protocol_version\":" + protocol_version + ",\"stun\":" + stun;
    if (!relay_url.empty()) out += ",\"relay_url\":" + relay_url;
    out += ",\"presence_ms\":" + presence_ms + ",\"intro_ms\":" + intro_ms + ",\"lease_ms\":" + lease_ms +
           ",\"heartbeat\":" + heartbeat + ",\"backoff\":" + backoff + ",\"min_supported_app_version\":" + app_version;
    if (!credentials.empty()) out += ",\"stun_credentials\":" + credentials;
    return out + extra + "}";
  }
};

// Starts from fresh defaults on each call, so a row's verdict comes from its own change and not
// from that of another row.
template <class Change>
std::string config_with(Change change) {
  ConfigText text;
  change(text);
  return text.text();
}

// Repeats one and the same entry count times, with a comma before all but the first; a count of 0
// would give an empty list.
std::string stun_list(const std::string& url, const std::string& transport = "udp", int count = 1) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    out += std::string(i == 0 ? "" : ",") + "{\"url\":\"" + url + "\",\"transport\":\"" + transport + "\"}";
  }
  return out + "]";
}

// Covers reading alone; whether the values are acceptable is a separate step. Unknown keys are
// skipped even when repeated, but a known key given twice is refused although both values agree.
// The array form needs exactly ten values, so a null has to be written for an absent relay or
// absent credentials: nine and eleven are refused. Numbers must be plain non-negative integers, so
// 5000.0 and 5e3 fail although they equal 5000, and 4294967296 is one more than 32 bits hold.
TEST(ConnectivityConfig, TheBodyReadsAsAnObjectOrAnArray) {
  const std::string array_form =
      "[1,[[\"stun:stun.example.org:19302\",\"udp\"]],null,20000,15000,5000,[15000,4999],[250,1000],\"10.0.12+4567\","
      "null]";
  const struct {
    const char* name;
    std::string body;
    bool reads;
  } cases[] = {
      {"the object form", ConfigText{}.text(), true},
      {"an unknown key, even twice", config_with([](auto& c) { c.extra = ",\"x\":[1,{}],\"x\":null"; }), true},
      {"the array form", array_form, true},
      {"line feeds around it", "\n\t " + ConfigText{}.text() + "\r\n\n", true},
      {"a known key twice", config_with([](auto& c) { c.extra = ",\"lease_ms\":5000"; }), false},
      {"a required key missing", config_with([](auto& c) { c.extra = ""; c.app_version = "null"; }), false},
      {"a character after it", ConfigText{}.text() + "x", false},
      {"nine values", "[1,[],null,20000,15000,5000,[15000,4999],[250,1000],\"1.2.3\"]", false},
      {"eleven values", "[1,[],null,20000,15000,5000,[15000,4999],[250,1000],\"1.2.3\",null,1]", false},
      {"a fraction", config_with([](auto& c) { c.lease_ms = "5000.0"; }), false},
      {"an exponent", config_with([](auto& c) { c.lease_ms = "5e3"; }), false},
      {"a negative number", config_with([](auto& c) { c.protocol_version = "-1"; }), false},
      {"a number as a string", config_with([](auto& c) { c.presence_ms = "\"20000\""; }), false},
      {"a version past 32 bits", config_with([](auto& c) { c.protocol_version = "4294967296"; }), false},
      {"a relay that is no string", config_with([](auto& c) { c.relay_url = "1"; }), false},
      {"a heartbeat of one value", config_with([](auto& c) { c.heartbeat = "[15000]"; }), false},
      {"a heartbeat member twice",
       config_with([](auto& c) { c.heartbeat = "{\"interval_ms\":1000,\"jitter_ms\":0,\"jitter_ms\":0}"; }), false},
      {"a STUN entry without transport", config_with([](auto& c) { c.stun = "[{\"url\":\"stun:a.example\"}]"; }), false},
      {"a string", "\"config\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_config(c.body).has_value(), c.reads) << c.name;

  // Reads the array form back to show that positions map to the right members: the second
  // heartbeat value is the jitter, the first back-off value the initial delay, and the null in
  // third place an absent relay.
  const auto read = parse_config(array_form);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->stun.size(), 1U);
  EXPECT_EQ(read->stun[0].url, "stun:stun.example.org:19302");
  EXPECT_FALSE(read->relay_url);
  EXPECT_EQ(read->heartbeat.jitter_ms, 4999U);
  EXPECT_EQ(read->backoff.initial_ms, 250U);
}

// The rows sit on either side of the limits. Interval plus jitter must stay below 20000: 14999 +
// 5000 = 19999 passes, 15000 + 5000 does not. The back-off may start at 250 but not 249, its
// maximum may equal neither 3600001 nor anything below the initial delay, and one to four STUN
// servers are taken, even identical ones. Some rows give heartbeat and back-off as arrays inside
// the object form, which reads as well.
TEST(ConnectivityConfig, TheAcceptanceChecks) {
  const struct {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"the defaults", ConfigText{}.text(), true},
      {"a null relay", config_with([](auto& c) { c.relay_url = "null"; }), true},
      {"null credentials", config_with([](auto& c) { c.credentials = "null"; }), true},
      {"empty credentials", config_with([](auto& c) { c.credentials = "{}"; }), false},
      {"presence 20001", config_with([](auto& c) { c.presence_ms = "20001"; }), false},
      {"protocol 2", config_with([](auto& c) { c.protocol_version = "2"; }), false},
      {"intro 15001", config_with([](auto& c) { c.intro_ms = "15001"; }), false},
      {"lease 4999", config_with([](auto& c) { c.lease_ms = "4999"; }), false},
      {"heartbeat 15000 + 5000", config_with([](auto& c) { c.heartbeat = "[15000,5000]"; }), false},
      {"heartbeat 14999 + 5000", config_with([](auto& c) { c.heartbeat = "[14999,5000]"; }), true},
      {"heartbeat interval 999", config_with([](auto& c) { c.heartbeat = "[999,0]"; }), false},
      {"jitter 10001", config_with([](auto& c) { c.heartbeat = "[1000,10001]"; }), false},
      {"backoff 250 to 1000", config_with([](auto& c) { c.backoff = "[250,1000]"; }), true},
      {"backoff 60000 to 59999", config_with([](auto& c) { c.backoff = "[60000,59999]"; }), false},
      {"backoff 2000 to 1000", config_with([](auto& c) { c.backoff = "[2000,1000]"; }), false},
      {"backoff 249", config_with([](auto& c) { c.backoff = "[249,1000]"; }), false},
      {"backoff max 3600001", config_with([](auto& c) { c.backoff = "[250,3600001]"; }), false},
      {"version 10.0.12+4567", config_with([](auto& c) { c.app_version = "\"10.0.12+4567\""; }), true},
      {"version 1.2", config_with([](auto& c) { c.app_version = "\"1.2\""; }), false},
      {"version 1.2.3+", config_with([](auto& c) { c.app_version = "\"1.2.3+\""; }), false},
      {"version v1.2.3", config_with([](auto& c) { c.app_version = "\"v1.2.3\""; }), false},
      {"no STUN server", config_with([](auto& c) { c.stun = "[]"; }), false},
      {"four STUN servers", config_with([](auto& c) { c.stun = stun_list("stun:a.example", "udp", 4); }), true},
      {"five STUN servers", config_with([](auto& c) { c.stun = stun_list("stun:a.example", "udp", 5); }), false},
      {"transport tcp", config_with([](auto& c) { c.stun = stun_list("stun:a.example", "tcp"); }), false},
      {"transport UDP", config_with([](auto& c) { c.stun = stun_list("stun:a.example", "UDP"); }), false},
      {"a bad STUN URL", config_with([](auto& c) { c.stun = stun_list("stun:A.example"); }), false},
  };
  for (const auto& c : cases) {
    auto read = parse_config(c.body);
    // Reading has to succeed in the refused rows too. Otherwise a body the parser rejects would
    // pass for one that the acceptance check turned down.
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(check_config(std::move(*read)).has_value(), c.accepted) << c.name;
  }
}

// Without a port the result is 3478, but a colon with nothing after it is refused rather than
// given that default. 019302 fails for its leading zero, though the number would fit. The host
// must be a lower-case name of at least two labels, no label may be empty or have a hyphen at
// either end, and the last needs two letters or more without digits; that rules out localhost,
// a.e, a.e1 and the IPv4 address.
TEST(ConnectivityConfig, StunServerUrls) {
  const struct {
    const char* url;
    const char* host;  // null: refused
    std::uint16_t port;
  } cases[] = {
      {"stun:stun.l.example", "stun.l.example", 3478},
      {"stun:stun.l.example:19302", "stun.l.example", 19302},
      {"stun:a-b.example:65535", "a-b.example", 65535},
      {"stun:stun.example:0", nullptr, 0},
      {"stun:stun.example:019302", nullptr, 0},
      {"stun:stun.example:65536", nullptr, 0},
      {"stun:stun.example:", nullptr, 0},
      {"stun:stun.example:1:2", nullptr, 0},
      {"stun:Stun.example", nullptr, 0},
      {"stun:192.0.2.1", nullptr, 0},
      {"stun:localhost", nullptr, 0},
      {"stun:-a.example", nullptr, 0},
      {"stun:a-.example", nullptr, 0},
      {"stun:a..example", nullptr, 0},
      {"stun:a.example.", nullptr, 0},
      {"stun:a.e", nullptr, 0},
      {"stun:a.e1", nullptr, 0},
      {"turn:a.example", nullptr, 0},
      {"stun:", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = stun::parse_server_url(c.url);
    // A null host marks a refusal. The continue is needed because the lines below read the parsed
    // value.
    if (c.host == nullptr) {
      EXPECT_FALSE(parsed) << c.url;
      continue;
    }
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port) << c.url;
  }
  // One label of 254 characters exceeds both the 63 that DNS allows a label and the 253 of a whole
  // name, so this shows that overlong hosts are refused without telling which limit applies.
  EXPECT_FALSE(stun::parse_server_url("stun:" + std::string(254, 'a') + ".example"));
}

// The relay must share scheme, host and port with the service, whose own path /api/ plays no part.
// Leaving out the port means 443 for https, which is not 8443. Beyond the origin nothing but an
// optional single slash is taken: a path, query, fragment or user name leads to refusal.
TEST(ConnectivityConfig, TheRelayIsTheServicesOwnOriginWithThePathSlash) {
  const auto service = *core::url::parse("https://account.example:8443/api/");
  const struct {
    const char* relay;
    bool accepted;
  } cases[] = {
      {"https://account.example:8443/", true},
      {"https://account.example:8443", true},
      {"https://account.example:8443/relay", false},
      {"https://account.example:8443/?a=1", false},
      {"https://account.example:8443/#f", false},
      {"https://user@account.example:8443/", false},
      {"https://account.example:9443/", false},
      {"https://account.example/", false},
      {"http://account.example:8443/", false},
      {"https://other.example:8443/", false},
      {"relay", false},
  };
  for (const auto& c : cases) {
    // Wraps the relay in quotes to make it a JSON string. Even "relay" reads as one, so its
    // refusal comes from check_relay_url and not from the parser.
    auto read = parse_config(config_with([&](auto& t) { t.relay_url = std::string("\"") + c.relay + "\""; }));
    ASSERT_TRUE(read) << c.relay;
    const auto relay = check_relay_url(service, *read);
    if (c.accepted) {
      ASSERT_TRUE(relay) << c.relay;
      // The outer dereference opens the result, the inner one the optional relay. The text comes
      // back as it was written, so the form without the slash does not gain one.
      EXPECT_EQ(**relay, c.relay);
    } else {
      ASSERT_FALSE(relay) << c.relay;
      EXPECT_EQ(relay.error(), FailureKind::Configuration);
    }
  }
  // An absent relay is no error: the check succeeds and hands back an empty optional, so a caller
  // has to test both layers before using the URL.
  const auto none = check_relay_url(service, *parse_config(ConfigText{}.text()));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace quadrel::account_connectivity
