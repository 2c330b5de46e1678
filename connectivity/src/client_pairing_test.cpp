// Pairing steps through the exports against the scripted account service:
// each step's request, the checks every answer passes against the session
// and its roster, and what the host is handed.
#include "client_pairing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account_pairing.h"
#include "testing/session_fixture.h"

namespace quadrel {
namespace {

using core::json::Value;
using namespace quadrel::testing;

const std::string kPairing(64, 'a');
const std::string kProof(64, 'b');
const std::string kClaimProof(64, 'c');
const std::string kAccepted(64, 'd');

std::string scope(const std::string& account, const std::string& device, const std::string& endpoint) {
  return R"({"account_id":")" + account + R"(","device_id":")" + device + R"(","endpoint_id":")" + endpoint + "\"}";
}
// The signed-in roster lists this device at generation 2 and device 2 at 0.
std::string issuer() { return scope(kAccountId, device_uuid(2), endpoint_of(2)); }
std::string claimer() { return scope(kAccountId, device_uuid(1), own_endpoint()); }
std::string offer(const std::string& id = kPairing, const std::string& from = issuer(), const std::string& extra = "") {
  return R"({"id":")" + id + R"(","issuer":)" + from + R"(,"expires_at_ms":1700000600000,"proof":")" + kProof + "\"" +
         extra + "}";
}
std::string claim() { return R"({"peer":)" + claimer() + R"(,"proof":")" + kClaimProof + "\"}"; }
std::string binding(unsigned device, const std::string& endpoint, unsigned generation) {
  return R"({"device_id":")" + device_uuid(device) + R"(","endpoint_id":")" + endpoint + R"(","generation":)" +
         std::to_string(generation) + "}";
}

class Pairing : public SignIn {
 protected:
  std::string step(std::uint64_t id, const std::string& request) {
    return command(handle_, R"({"action":"pairing","id":)" + std::to_string(id) + R"(,"request":)" + request + "}");
  }
  // Waits for the operation of that id to finish and acknowledges it.
  Value finished(std::uint64_t id) {
    Value entry;
    EXPECT_TRUE(until([&](const Value& s) {
      const Value* found = s.find("status")->find("pairing_operation");
      if (found == nullptr || found->find("id")->to_u64() != id || found->find("phase")->as_string() == "pending") {
        return false;
      }
      entry = *found;
      return true;
    }));
    EXPECT_EQ(command(handle_, R"({"action":"pairing_done","id":)" + std::to_string(id) + "}"), kOk);
    return entry;
  }
};

TEST_F(Pairing, EachStepSendsItsPathAndBodyAndHandsOnTheCheckedView) {
  struct Case {
    const char* label;
    std::string request;
    std::string method;
    std::string target;
    std::string body;
    std::string answer;
    std::string value;  // the poll writes keys in sorted order
  } cases[] = {
      {"create", R"({"op":"create","proof":")" + kProof + R"(","expires_at_ms":1700000600000,"id":")" + kPairing + "\"}",
       "POST", "/v1/pairings", R"({"id":")" + kPairing + R"(","expires_at_ms":1700000600000,"proof":")" + kProof + "\"}",
       R"({"offer":)" + offer() + "}",
       R"({"accepted":null,"claim":null,"offer":{"expires_at_ms":1700000600000,"id":")" + kPairing +
           R"(","issuer":)" + issuer() + R"(,"proof":")" + kProof + "\"}}"},
      {"get", R"({"op":"get","id":")" + kPairing + "\"}", "GET", "/v1/pairings/" + kPairing, "",
       R"({"generations":null,"offer":)" + offer() + R"(,"claim":null,"accepted":null})",
       R"({"accepted":null,"claim":null,"offer":{"expires_at_ms":1700000600000,"id":")" + kPairing +
           R"(","issuer":)" + issuer() + R"(,"proof":")" + kProof + "\"}}"},
      {"claim", R"({"op":"claim","id":")" + kPairing + R"(","proof":")" + kClaimProof + "\"}", "POST",
       "/v1/pairings/" + kPairing + "/claim", R"({"proof":")" + kClaimProof + "\"}",
       R"({"offer":)" + offer() + R"(,"claim":)" + claim() + R"(,"generations":[)" + binding(2, endpoint_of(2), 0) +
           "," + binding(1, own_endpoint(), 2) + "]}",
       R"({"accepted":null,"claim":{"peer":)" + claimer() + R"(,"proof":")" + kClaimProof +
           R"("},"generations":[)" + binding(2, endpoint_of(2), 0) + "," + binding(1, own_endpoint(), 2) +
           R"(],"offer":{"expires_at_ms":1700000600000,"id":")" + kPairing + R"(","issuer":)" + issuer() +
           R"(,"proof":")" + kProof + "\"}}"},
      {"accept", R"({"op":"accept","id":")" + kPairing + R"(","proof":")" + kProof + "\"}", "POST",
       "/v1/pairings/" + kPairing + "/accept", R"({"proof":")" + kProof + "\"}",
       R"({"offer":)" + offer() + R"(,"claim":)" + claim() + R"(,"accepted":")" + kAccepted +
           R"(","generations":[)" + binding(2, endpoint_of(2), 0) + "," + binding(1, own_endpoint(), 2) + "]}",
       R"({"accepted":")" + kAccepted + R"(","claim":{"peer":)" + claimer() + R"(,"proof":")" + kClaimProof +
           R"("},"generations":[)" + binding(2, endpoint_of(2), 0) + "," + binding(1, own_endpoint(), 2) +
           R"(],"offer":{"expires_at_ms":1700000600000,"id":")" + kPairing + R"(","issuer":)" + issuer() +
           R"(,"proof":")" + kProof + "\"}}"},
      {"cancel", R"({"op":"cancel","id":")" + kPairing + "\"}", "DELETE", "/v1/pairings/" + kPairing, "",
       R"({"cancelled":true,"offer":1})", R"({"cancelled":true})"},
  };
  sign_in();
  std::uint64_t id = 10;
  for (const Case& c : cases) {
    service_.queue(c.method, c.target, ServiceReply(200, c.answer));
    service_.clear_requests();
    ASSERT_EQ(step(++id, c.request), kOk) << c.label;
    const Value entry = finished(id);
    EXPECT_EQ(entry.find("phase")->as_string(), "done") << c.label << " " << text_of(entry);
    const Value* value = entry.find("value");
    ASSERT_NE(value, nullptr) << c.label;
    EXPECT_EQ(text_of(*value), c.value) << c.label;
    const auto sent = service_.requests_to(c.target);
    ASSERT_EQ(sent.size(), 1u) << c.label;
    EXPECT_EQ(sent[0].method, c.method) << c.label;
    EXPECT_EQ(sent[0].body, c.body) << c.label;
    EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer " + kToken) << c.label;
  }
}

TEST_F(Pairing, AnAnswerThatFailsACheckHandsNothingOn) {
  const std::string other_account = "7d444840-9dc0-11d1-b245-5ffdce74fad3";
  struct Case {
    const char* label;
    std::string answer;
    std::string error;
  } cases[] = {
      {"offer id differing in case", R"({"offer":)" + offer(std::string(63, 'a') + "A") + "}", "connection_unavailable"},
      {"offer of another account", R"({"offer":)" + offer(kPairing, scope(other_account, device_uuid(2), endpoint_of(2))) + "}",
       "connection_unavailable"},
      {"offer proof upper case", R"({"offer":)" + offer() + "}", ""},  // replaced below
      {"accepted without claim", R"({"offer":)" + offer() + R"(,"accepted":")" + kAccepted + "\"}", "connection_unavailable"},
      {"issuer id not a UUID", R"({"offer":)" + offer(kPairing, scope(kAccountId, "device-2", endpoint_of(2))) + "}",
       "connection_unavailable"},
      {"issuer endpoint not a key", R"({"offer":)" + offer(kPairing, scope(kAccountId, device_uuid(2), std::string(64, 'f'))) + "}",
       "connection_unavailable"},
      {"claim proof malformed", R"({"offer":)" + offer() + R"(,"claim":{"peer":)" + claimer() + R"(,"proof":"short"}})",
       "connection_unavailable"},
      {"accepted malformed", R"({"offer":)" + offer() + R"(,"claim":)" + claim() + R"(,"accepted":"yes"})",
       "connection_unavailable"},
      {"one binding for two devices", R"({"offer":)" + offer() + R"(,"claim":)" + claim() + R"(,"generations":[)" +
                                          binding(2, endpoint_of(2), 0) + "]}",
       "connection_unavailable"},
      {"no binding for one device", R"({"offer":)" + offer() + R"(,"generations":[]})", "connection_unavailable"},
      {"bindings claimer first", R"({"offer":)" + offer() + R"(,"claim":)" + claim() + R"(,"generations":[)" +
                                     binding(1, own_endpoint(), 2) + "," + binding(2, endpoint_of(2), 0) + "]}",
       "connection_unavailable"},
      {"not on the roster at that generation", R"({"offer":)" + offer() + R"(,"generations":[)" +
                                                   binding(2, endpoint_of(2), 1) + "]}",
       "not_authorized"},
      {"claimer at generation 0 without bindings", R"({"offer":)" + offer() + R"(,"claim":)" + claim() + "}",
       "not_authorized"},
      {"generation beyond exact numbers", R"({"offer":)" + offer() + R"(,"generations":[{"device_id":")" +
                                              device_uuid(2) + R"(","endpoint_id":")" + endpoint_of(2) +
                                              R"(","generation":9007199254740992}]})",
       "connection_unavailable"},
      {"unknown member in the offer", R"({"offer":)" + offer(kPairing, issuer(), R"(,"note":1)") + "}",
       "connection_unavailable"},
      {"unknown member in the view", R"({"offer":)" + offer() + R"(,"state":"open"})", "connection_unavailable"},
      {"not an object", "[]", "connection_unavailable"},
  };
  cases[2].answer = R"({"offer":{"id":")" + kPairing + R"(","issuer":)" + issuer() +
                    R"(,"expires_at_ms":1,"proof":")" + std::string(64, 'B') + "\"}}";
  cases[2].error = "connection_unavailable";
  sign_in();
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    service_.queue("GET", "/v1/pairings/" + kPairing, ServiceReply(200, c.answer));
    ASSERT_EQ(step(++id, R"({"op":"get","id":")" + kPairing + "\"}"), kOk) << c.label;
    const Value entry = finished(id);
    EXPECT_EQ(entry.find("phase")->as_string(), "failed") << c.label;
    EXPECT_EQ(entry.find("value"), nullptr) << c.label;
    EXPECT_EQ(entry.find("error")->as_string(), c.error) << c.label;
  }
}

TEST_F(Pairing, AMalformedIdSendsNothingAndRefusalsKeepTheirCodes) {
  sign_in();
  service_.clear_requests();
  std::uint64_t id = 200;
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')}) {
    for (const std::string& request : {R"({"op":"get","id":")" + bad + "\"}", R"({"op":"cancel","id":")" + bad + "\"}",
                                       R"({"op":"claim","id":")" + bad + R"(","proof":")" + kProof + "\"}"}) {
      ASSERT_EQ(step(++id, request), kOk) << request;
      EXPECT_EQ(finished(id).find("error")->as_string(), "invalid_config") << request;
    }
  }
  // Session rounds may run meanwhile; no pairing request went out.
  for (const ServiceRequest& request : service_.requests()) {
    EXPECT_EQ(request.target.rfind("/v1/pairings", 0), std::string::npos) << request.target;
  }

  struct Refusal {
    const char* label;
    std::string method;
    std::string request;
    ServiceReply reply;
    std::string error;
    bool keeps_clock;
  } refusals[] = {
      {"cancel not confirmed", "DELETE", R"({"op":"cancel","id":")" + kPairing + "\"}",
       ServiceReply(200, R"({"cancelled":false})"), "connection_unavailable", true},
      {"cancel without the key", "DELETE", R"({"op":"cancel","id":")" + kPairing + "\"}", ServiceReply(200, "{}"),
       "connection_unavailable", true},
      {"overloaded", "GET", R"({"op":"get","id":")" + kPairing + "\"}", ServiceReply(429, ""), "service_unavailable", true},
      {"unknown offer", "GET", R"({"op":"get","id":")" + kPairing + "\"}", ServiceReply(404, ""), "not_authorized", false},
  };
  for (const Refusal& c : refusals) {
    // The next roster check brings a dropped clock back.
    if (snapshot().find("status")->find("account_clock")->is_null()) {
      ASSERT_EQ(command(handle_, R"({"action":"refresh"})"), kOk);
      ASSERT_TRUE(until([](const Value& s) { return !s.find("status")->find("account_clock")->is_null(); }))
          << c.label;
    }
    service_.queue(c.method, "/v1/pairings/" + kPairing, c.reply);
    ASSERT_EQ(step(++id, c.request), kOk) << c.label;
    const Value entry = finished(id);
    EXPECT_EQ(entry.find("error")->as_string(), c.error) << c.label;
    EXPECT_EQ(!snapshot().find("status")->find("account_clock")->is_null(), c.keeps_clock) << c.label;
  }
}

// A signed grant issued by `from`, joining `left` and `right`.
std::string grant(const std::string& from, const std::string& left, const std::string& right,
                  const std::string& id = device_uuid(90), const std::string& extra = "") {
  return R"({"grant":{"id":")" + id + R"(","service":"https://account.invalid/","issuer":)" + from + R"(,"left":)" +
         left + R"(,"right":)" + right + R"(,"issued_at_ms":1700000000000,"expires_at_ms":1700000600000)" + extra +
         R"(},"signature":")" + std::string(128, 'e') + "\"}";
}
std::string inbox(const std::vector<std::string>& grants, const std::string& extra = "") {
  std::string out = R"({"approvals":[)";
  for (std::size_t i = 0; i < grants.size(); ++i) out += (i > 0 ? "," : "") + grants[i];
  return out + "]" + extra + "}";
}
std::string fleet(const std::string& request) { return R"({"op":"fleet","request":)" + request + "}"; }

TEST_F(Pairing, AnInboxPassesOnlyWhenEveryGrantConcernsThisDevice) {
  const std::string other_account = "7d444840-9dc0-11d1-b245-5ffdce74fad3";
  const std::string self = claimer();
  const std::string peer = issuer();
  const std::string third = scope(kAccountId, device_uuid(3), endpoint_of(3));
  std::vector<std::string> full;
  for (unsigned i = 0; i < 64; ++i) full.push_back(grant(third, i % 2 == 0 ? self : peer, i % 2 == 0 ? peer : self, device_uuid(100 + i)));
  std::vector<std::string> over = full;
  over.push_back(grant(third, self, peer, device_uuid(200)));
  struct Case {
    const char* label;
    std::string answer;
    std::string error;  // empty: passes, handed on as the service sent it
  } cases[] = {
      {"empty", inbox({}), ""},
      {"64 grants in order", inbox(full), ""},
      {"this device on both sides", inbox({grant(third, self, self)}), ""},
      {"generations kept, null dropped", inbox({grant(third, self, peer, device_uuid(90), R"(,"generations":[])"),
                                               grant(third, peer, self, device_uuid(91), R"(,"generations":null)")}),
       ""},
      {"65 grants", inbox(over), "connection_unavailable"},
      {"issuer of another account", inbox({grant(third, self, peer), grant(scope(other_account, device_uuid(3), endpoint_of(3)), self, peer)}),
       "connection_unavailable"},
      {"this device with another endpoint", inbox({grant(third, scope(kAccountId, device_uuid(1), endpoint_of(4)), peer)}),
       "connection_unavailable"},
      {"not naming this device", inbox({grant(third, peer, third)}), "connection_unavailable"},
      {"second top-level key", inbox({}, R"(,"more":false)"), "connection_unavailable"},
      {"unknown grant member", inbox({grant(third, self, peer, device_uuid(90), R"(,"note":1)")}), "connection_unavailable"},
  };
  sign_in();
  std::uint64_t id = 300;
  for (const Case& c : cases) {
    service_.queue("GET", "/v1/pair-grants", ServiceReply(200, c.answer));
    ASSERT_EQ(step(++id, fleet(R"({"op":"inbox","extra":1})")), kOk) << c.label;
    const Value entry = finished(id);
    if (!c.error.empty()) {
      EXPECT_EQ(entry.find("error")->as_string(), c.error) << c.label;
      EXPECT_EQ(entry.find("value"), nullptr) << c.label;
      continue;
    }
    ASSERT_EQ(entry.find("phase")->as_string(), "done") << c.label << " " << text_of(entry);
    const Value sent = parsed(c.answer);
    const auto& handed = entry.find("value")->find("approvals")->as_array();
    const auto& given = sent.find("approvals")->as_array();
    ASSERT_EQ(handed.size(), given.size()) << c.label;
    for (std::size_t i = 0; i < given.size(); ++i) {
      EXPECT_EQ(handed[i].find("grant")->find("id")->as_string(), given[i].find("grant")->find("id")->as_string())
          << c.label;
      const Value* generations = given[i].find("grant")->find("generations");
      const Value* kept = handed[i].find("grant")->find("generations");
      EXPECT_EQ(kept != nullptr, generations != nullptr && !generations->is_null()) << c.label;
    }
  }
}

TEST_F(Pairing, FleetStepsCheckWhatTheySendFirst) {
  const std::string self = claimer();
  const std::string peer = issuer();
  const std::string third = scope(kAccountId, device_uuid(3), endpoint_of(3));
  const std::string upper = "1B4E28BA-2FA1-11D2-883F-0000000000AB";
  struct Case {
    const char* label;
    std::string request;
    std::string method;  // empty: refused with nothing sent
    std::string target;
    std::string body;
    std::string error;
  } cases[] = {
      {"publish own grant", R"({"op":"publish","approval":)" + grant(self, peer, third) + "}", "POST", "/v1/pair-grants",
       grant(self, peer, third), ""},
      {"publish another device's grant", R"({"op":"publish","approval":)" + grant(peer, self, third) + "}", "", "", "",
       "connection_unavailable"},
      {"acknowledge", R"({"op":"acknowledge","id":")" + upper + "\"}", "POST", "/v1/pair-grants/" + upper + "/ack", "{}", ""},
      {"cancel", R"({"op":"cancel","id":")" + device_uuid(9) + "\"}", "DELETE", "/v1/pair-grants/" + device_uuid(9), "", ""},
      {"acknowledge braced", R"({"op":"acknowledge","id":"{)" + device_uuid(9) + "}\"}", "", "", "", "connection_unavailable"},
      {"acknowledge hyphen misplaced", R"({"op":"acknowledge","id":"1b4e28ba2-fa1-11d2-883f-000000000009"})", "", "", "",
       "connection_unavailable"},
      {"cancel without hyphens", R"({"op":"cancel","id":"1b4e28ba2fa111d2883f000000000009"})", "", "", "",
       "connection_unavailable"},
  };
  sign_in();
  std::uint64_t id = 400;
  for (const Case& c : cases) {
    if (!c.method.empty()) service_.queue(c.method, c.target, ServiceReply(200, R"({"queued":true})"));
    service_.clear_requests();
    ASSERT_EQ(step(++id, fleet(c.request)), kOk) << c.label;
    const Value entry = finished(id);
    if (c.method.empty()) {
      EXPECT_EQ(entry.find("error")->as_string(), c.error) << c.label;
      for (const ServiceRequest& request : service_.requests()) {
        EXPECT_EQ(request.target.rfind("/v1/pair-grants", 0), std::string::npos) << c.label;
      }
      continue;
    }
    ASSERT_EQ(entry.find("phase")->as_string(), "done") << c.label << " " << text_of(entry);
    EXPECT_EQ(text_of(*entry.find("value")), R"({"queued":true})") << c.label;
    const auto sent = service_.requests_to(c.target);
    ASSERT_EQ(sent.size(), 1u) << c.label;
    EXPECT_EQ(sent[0].method, c.method) << c.label;
    if (c.body.empty()) {
      EXPECT_EQ(sent[0].body, "") << c.label;
    } else {
      EXPECT_EQ(text_of(parsed(sent[0].body)), text_of(parsed(c.body))) << c.label;
    }
  }
}

}  // namespace
}  // namespace quadrel
