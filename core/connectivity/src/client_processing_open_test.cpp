#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "testing/session_fixture.h"

namespace quadrel::testing {
namespace {

// Device 2 of the signed-in account is a desktop that shares processing;
// this device approved it and chose it as its processing target. Device 3
// is listed too.
class ProcessingOpen : public SignIn {
 protected:
  ProcessingOpen() {
    service_.on("GET", "/v1/devices", [](const ServiceRequest&) {
      std::string roster = roster_text({{device_uuid(1), own_endpoint(), false, "2"},
                                                    {device_uuid(3), endpoint_of(3)},
                                                    {device_uuid(2), endpoint_of(2)}},
                                       kAccountId,
                                       R"("server_time_ms":)" + std::to_string(core::platform::now_unix_ms()) +
                                           R"(,"trust_version":1)");
      const std::string off = R"("desktop_ai":false)";
      roster.replace(roster.rfind(off), off.size(), R"("desktop_ai":true)");
      return ServiceReply(200, roster);
    });
  }

  std::string desktop_scope() const {
    return R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(2) +
           R"(","endpoint_id":")" + endpoint_of(2) + "\"}";
  }
  void choose_desktop() {
    sign_in("[" + desktop_scope() + "]");
    ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"processing_target":{"kind":"desktop","peer":)" +
                                   desktop_scope() + "}}}"),
              kOk);
  }
  // The error word of the open's reply entry, empty when none came.
  std::string open_error(std::uint64_t id) {
    std::string word;
    until([&](const Value& s) {
      for (const Value& entry : s.find("jobs")->find("replies")->as_array()) {
        const Value* error = entry.find("error");
        if (entry.find("id")->to_u64() == id && error != nullptr) word = error->as_string();
      }
      return !word.empty();
    });
    return word;
  }

  // The introduction the service answers this device with.
  static std::string introduction(const std::string& id, const std::string& purpose, const std::string& within_ms,
                                  unsigned peer_device, const std::string& ip) {
    return R"({"id":")" + id + R"(","account_id":")" + std::string(kAccountId) + R"(","purpose":")" + purpose +
           R"(","connect_within_ms":)" + within_ms + R"(,"peer":{"revocation_generation":0,"device_id":")" +
           device_uuid(peer_device) + R"(","endpoint_id":")" + endpoint_of(static_cast<std::uint8_t>(peer_device)) +
           R"(","candidates":[{"ip":")" + ip + R"(","port":4000}]},"local_revocation_generation":2})";
  }
};

TEST_F(ProcessingOpen, AnIntroductionNotAsAskedFailsTheOpenWithItsKindBeforeAnythingIsClaimed) {
  choose_desktop();
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const struct {
    const char* name;
    ServiceReply reply;
    std::string error;
  } cases[] = {
      {"service unavailable", ServiceReply(503, "{}"), "account_unavailable"},
      {"too long to connect", ServiceReply(200, introduction(id, "desktop_ai", "15001", 2, "127.0.0.1")), "protocol"},
      {"an id that is no UUID", ServiceReply(200, introduction("x" + id.substr(1), "desktop_ai", "5000", 2, "127.0.0.1")),
       "protocol"},
      {"an unspecified address", ServiceReply(200, introduction(id, "desktop_ai", "5000", 2, "0.0.0.0")), "protocol"},
      {"another listed peer", ServiceReply(200, introduction(id, "desktop_ai", "5000", 3, "127.0.0.1")), "identity"},
      {"another purpose", ServiceReply(200, introduction(id, "sync", "5000", 2, "127.0.0.1")), "identity"},
  };
  std::uint64_t call = 40;
  for (const auto& c : cases) {
    service_.clear_requests();
    service_.on("POST", "/v1/introductions", c.reply);
    ++call;
    ASSERT_EQ(command(handle_, R"({"action":"processing_open","id":)" + std::to_string(call) +
                                   R"(,"peer":)" + desktop_scope() + "}"),
              kOk)
        << c.name;
    EXPECT_EQ(open_error(call), c.error) << c.name;
    const auto asked = service_.requests_to("/v1/introductions");
    ASSERT_EQ(asked.size(), 1U) << c.name;
    EXPECT_EQ(asked[0].body, R"({"peer_id":")" + device_uuid(2) + R"(","purpose":"desktop_ai"})") << c.name;
    for (const auto& request : service_.requests()) {
      EXPECT_EQ(request.target.find("/claim"), std::string::npos) << c.name << " " << request.target;
    }
  }
}

}  // namespace
}  // namespace quadrel::testing
