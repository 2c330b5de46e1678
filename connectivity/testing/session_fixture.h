// The signed-in tests' fixture: a transport driven through the exports
// against a scripted account service that signs this device in, lists it
// with one more device, and answers details, presence, shared peers and
// logout.
#pragma once

#include <string>

#include "platform/clock.h"
#include "testing/transport_fixture.h"

namespace quadrel::testing {

using core::json::Value;

inline const std::string kToken(43, 'T');

class SignIn : public TransportFixture {
 protected:
  SignIn() { script_signed_in_service(); }

  // A service that signs this device in and lists it.
  void script_signed_in_service() {
    service_.on("POST", "/v1/login",
                ServiceReply(200, R"({"account_id":")" + std::string(kAccountId) + R"(","token":")" + kToken + "\"}"));
    service_.on("POST", "/v1/devices", [](const ServiceRequest& request) {
      const Value body = parsed(request.body);
      return ServiceReply(200, R"({"device_id":")" + device_uuid(1) + R"(","endpoint_id":")" +
                                   body.find("endpoint_id")->as_string() + "\"}");
    });
    service_.on("GET", "/v1/devices", [](const ServiceRequest&) { return roster_now(); });
    service_.on("GET", "/v1/account",
                ServiceReply(200, R"({"account_id":")" + std::string(kAccountId) + R"(","email_masked":"a***@example.com"})"));
    service_.on("POST", "/v1/logout", ServiceReply(200, "{}"));
    service_.on("POST", "/v1/presence", ServiceReply(200, "{}"));
    // Shared sync's passes find no peers; a refusal would drop the
    // session's clock sample.
    service_.on("GET", "/v1/shared-peers", ServiceReply(200, R"({"peers":[]})"));
    service_.on("GET", "/v1/session", ServiceReply(200, R"({"account_id":")" + std::string(kAccountId) +
                                                             R"(","device_id":")" + device_uuid(1) +
                                                             R"(","endpoint_id":")" + own_endpoint() + "\"}"));
  }

  // The roster of this device and one other, with the service's time now.
  static ServiceReply roster_now() {
    return ServiceReply(200, roster_text({{device_uuid(1), own_endpoint(), false, "2"}, {device_uuid(2), endpoint_of(2)}},
                                         kAccountId,
                                         R"("server_time_ms":)" + std::to_string(core::platform::now_unix_ms()) +
                                             R"(,"trust_version":1)"));
  }

  std::string login_command(const std::string& url, const std::string& certificate) const {
    Value options = Value::object();
    options.append("url", Value(url));
    options.append("certificate", Value(certificate));
    options.append("login", Value("someone@example.com"));
    options.append("password", Value("correct horse"));
    options.append("name", Value("Laptop"));
    options.append("platform", Value("linux"));
    Value command = Value::object();
    command.append("action", Value("login"));
    command.append("options", std::move(options));
    return text_of(command);
  }
  std::string login_command() const { return login_command(service_.url(), service_.ca_pem()); }

  std::string resume_command(const std::string& token, const std::string& endpoint) const {
    return R"({"action":"resume","session":{"url":")" + service_.url() + R"(","certificate":)" +
           text_of(Value(service_.ca_pem())) + R"(,"token":")" + token + R"(","account_id":")" + kAccountId +
           R"(","device_id":")" + device_uuid(1) + R"(","endpoint_id":")" + endpoint + "\"}}";
  }

  // Approves the pending trust request with the given peers (a JSON list).
  void approve_trust(const std::string& approved = "[]") {
    ASSERT_TRUE(until([](const Value& s) { return !s.find("trust")->is_null(); }));
    const auto id = snapshot().find("trust")->find("id")->to_u64();
    ASSERT_TRUE(id);
    EXPECT_EQ(command(handle_, R"({"action":"trust_reply","id":)" + std::to_string(*id) +
                                   R"(,"reply":{"approved":)" + approved + "}}"),
              kOk);
  }

  // Login, trust approved, details fetched.
  void sign_in(const std::string& approved = "[]") {
    ASSERT_EQ(command(handle_, login_command()), kOk);
    approve_trust(approved);
    ASSERT_TRUE(until([](const Value& s) {
      const Value* active = s.find("status")->find("active");
      return phase_of(s) == "online" && active != nullptr && active->is_bool() && active->as_bool();
    }));
  }
};

}  // namespace quadrel::testing
