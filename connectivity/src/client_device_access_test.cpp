// Taking a device off the account and letting it back in, through the
// exports against the scripted account service: the call, the entry the
// host sees, and the session round that follows every outcome.
#include "client_device_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "testing/session_fixture.h"

namespace quadrel {
namespace {

using core::json::Value;
using namespace quadrel::testing;

// A peer listed with an id in upper-case hexadecimal digits.
const std::string kUpperDevice = "1B4E28BA-2FA1-11D2-883F-0000000000AB";

class DeviceAccess : public SignIn {
 protected:
  DeviceAccess() {
    service_.on("GET", "/v1/devices", [](const ServiceRequest&) {
      return ServiceReply(200, roster_text({{device_uuid(1), own_endpoint(), false, "2"},
                                            {device_uuid(2), endpoint_of(2)},
                                            {kUpperDevice, endpoint_of(3)}},
                                           kAccountId,
                                           R"("server_time_ms":)" + std::to_string(core::platform::now_unix_ms()) +
                                               R"(,"trust_version":1)"));
    });
  }

  static std::string peer(const std::string& device, const std::string& endpoint) {
    return R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device + R"(","endpoint_id":")" +
           endpoint + "\"}";
  }
  std::string device_access(const std::string& peer_text, bool revoked) {
    return command(handle_, R"({"action":"device_access","peer":)" + peer_text +
                                R"(,"revoked":)" + (revoked ? "true" : "false") + "}");
  }
  // Waits for the entry to leave "pending" and returns it.
  Value finished_entry() {
    Value entry;
    EXPECT_TRUE(until([&](const Value& s) {
      const Value* found = s.find("status")->find("device_access");
      if (found == nullptr || found->find("phase")->as_string() == "pending") return false;
      entry = *found;
      return true;
    }));
    return entry;
  }
  // The requests after the sign-in, as "METHOD target".
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const ServiceRequest& request : service_.requests()) out.push_back(request.method + " " + request.target);
    return out;
  }
  // Whether a roster request follows the first request to `call`
  // ("METHOD target").
  bool roster_fetched_after(const std::string& call) const {
    return until([&](const Value&) {
      const auto all = sent();
      const auto at = std::find(all.begin(), all.end(), call);
      return at != all.end() && std::find(at + 1, all.end(), "GET /v1/devices") != all.end();
    });
  }
};

TEST_F(DeviceAccess, EachRequestedStateMakesItsCallAndARoundFollows) {
  struct Case {
    const char* label;
    std::string device;
    std::string endpoint;
    bool revoked;
    std::string method;
    std::string target;
    std::string body;
  } cases[] = {
      {"revoke", device_uuid(2), endpoint_of(2), true, "DELETE", "/v1/devices/" + device_uuid(2), ""},
      {"upper case kept", kUpperDevice, endpoint_of(3), true, "DELETE", "/v1/devices/" + kUpperDevice, ""},
      {"restore", device_uuid(2), endpoint_of(2), false, "POST", "/v1/devices/" + device_uuid(2) + "/restore", "{}"},
  };
  sign_in();
  for (const Case& c : cases) {
    service_.on(c.method, c.target, ServiceReply(200, std::string(R"({"revoked":)") + (c.revoked ? "true" : "false") +
                                                          R"(,"extra":1})"));
    service_.clear_requests();
    ASSERT_EQ(device_access(peer(c.device, c.endpoint), c.revoked), kOk) << c.label;
    const Value entry = finished_entry();
    // The poll writes its keys in sorted order.
    EXPECT_EQ(text_of(entry), R"({"error":null,"peer":)" + peer(c.device, c.endpoint) + R"(,"phase":"done","revoked":)" +
                                  (c.revoked ? "true" : "false") + "}")
        << c.label;
    ASSERT_TRUE(roster_fetched_after(c.method + " " + c.target)) << c.label;
    const auto requests = service_.requests_to(c.target);
    ASSERT_EQ(requests.size(), 1u) << c.label;
    EXPECT_EQ(requests[0].method, c.method) << c.label;
    EXPECT_EQ(requests[0].body, c.body) << c.label;
    EXPECT_EQ(requests[0].headers.at("x-quadrel-trust-version"), "1") << c.label;
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + kToken) << c.label;
  }
}

TEST_F(DeviceAccess, AFailedCallGivesItsCodeAndTheRoundStillRuns) {
  struct Case {
    const char* label;
    bool revoked;
    ServiceReply reply;
    std::string code;
  } cases[] = {
      {"answer says otherwise", true, ServiceReply(200, R"({"revoked":false})"), "connection_unavailable"},
      {"answer without the key", true, ServiceReply(200, R"({"state":"revoked"})"), "connection_unavailable"},
      {"answer not an object", false, ServiceReply(200, "[false]"), "connection_unavailable"},
      {"unknown device", false, ServiceReply(404, R"({"detail":"not found"})"), "not_authorized"},
      {"service down", true, ServiceReply(503, "{}"), "service_unavailable"},
      {"too many requests", false, ServiceReply(429, "{}"), "service_unavailable"},
      {"inactive account", true, ServiceReply(403, R"({"detail":"account_inactive"})"), "account_inactive"},
  };
  sign_in();
  const std::string target = "/v1/devices/" + device_uuid(2);
  for (const Case& c : cases) {
    service_.on(c.revoked ? "DELETE" : "POST", c.revoked ? target : target + "/restore", c.reply);
    service_.clear_requests();
    ASSERT_EQ(device_access(peer(device_uuid(2), endpoint_of(2)), c.revoked), kOk) << c.label;
    const Value entry = finished_entry();
    EXPECT_EQ(entry.find("phase")->as_string(), "failed") << c.label;
    EXPECT_EQ(entry.find("error")->as_string(), c.code) << c.label;
    EXPECT_TRUE(roster_fetched_after((c.revoked ? "DELETE " : "POST ") + (c.revoked ? target : target + "/restore")))
        << c.label;
  }
}

TEST_F(DeviceAccess, ASecondCommandIsRefusedWhileTheFirstIsPending) {
  sign_in();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  service_.on("DELETE", "/v1/devices/" + device_uuid(2), [released](const ServiceRequest&) {
    released.wait();
    return ServiceReply(200, R"({"revoked":true})");
  });
  service_.on("DELETE", "/v1/devices/" + kUpperDevice, ServiceReply(200, R"({"revoked":true})"));
  ASSERT_EQ(device_access(peer(device_uuid(2), endpoint_of(2)), true), kOk);
  ASSERT_TRUE(until([&](const Value&) { return !service_.requests_to("/v1/devices/" + device_uuid(2)).empty(); }));
  EXPECT_NE(device_access(peer(kUpperDevice, endpoint_of(3)), true), kOk);
  release.set_value();
  EXPECT_EQ(finished_entry().find("peer")->find("device_id")->as_string(), device_uuid(2));
  ASSERT_EQ(device_access(peer(kUpperDevice, endpoint_of(3)), true), kOk);
  EXPECT_TRUE(until([](const Value& s) {
    const Value* entry = s.find("status")->find("device_access");
    return entry != nullptr && entry->find("phase")->as_string() == "done" &&
           entry->find("peer")->find("device_id")->as_string() == kUpperDevice;
  }));
}

}  // namespace
}  // namespace quadrel
