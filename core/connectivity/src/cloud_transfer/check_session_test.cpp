// The cloud check as the signed-in session starts it, through the exports:
// one approved peer that is offline gets its check at once, the host is
// asked for the peer's links, and "cloud" -> "transfers" tells how it went
// and when the next try comes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_transfer/cloud_check.h"
#include "ffi/transports.h"
#include "testing/session_fixture.h"

namespace quadrel {
namespace check_session_tests {

using core::json::Value;
using namespace quadrel::testing;

class CheckSession : public SignIn {
 protected:
  CheckSession() {
    std::string roster = roster_text({{device_uuid(1), own_endpoint(), false, "2"}, {device_uuid(2), endpoint_of(2)}},
                                     kAccountId,
                                     R"("server_time_ms":)" + std::to_string(core::platform::now_unix_ms()) +
                                         R"(,"trust_version":1)");
    // The peer is offline: its check need not leave a direct sync time.
    const std::size_t peer = roster.find("\"id\":\"" + device_uuid(2) + "\"");
    const std::size_t online = roster.find("\"online\":true", peer);
    roster.replace(online, 13, "\"online\":false");
    service_.on("GET", "/v1/devices", ServiceReply(200, roster));
  }

  void start_session() {
    ASSERT_EQ(command(handle_, resume_command(kToken, own_endpoint())), kOk);
    ASSERT_TRUE(until([](const Value& s) { return s.find("trust")->is_object(); }));
    const auto id = snapshot().find("trust")->find("id")->to_u64();
    ASSERT_TRUE(id);
    const std::string approved = R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" +
                                 device_uuid(2) + R"(","endpoint_id":")" + endpoint_of(2) + "\"}";
    ASSERT_EQ(command(handle_, R"({"action":"trust_reply","id":)" + std::to_string(*id) +
                                   R"(,"reply":{"approved":[)" + approved + "]}}"),
              kOk);
  }
  // A new session's checks start afresh: what the client remembers of the
  // last one's would hold the next check back.
  void forget_cloud_checks() {
    const auto client = ffi::find_transport(handle_);
    const std::lock_guard lock(client->cloud_state.lock);
    client->cloud_state.state = cloud_transfer::CloudTransferState{};
  }
  static const Value* peer_transfer(const Value& snap) {
    const Value* transfers = snap.find("cloud")->find("transfers");
    return transfers == nullptr ? nullptr : transfers->find(device_uuid(2));
  }
  // The check's record request, once the poll shows it and the peer checking.
  Value links_request() {
    Value request;
    EXPECT_TRUE(until([&](const Value& s) {
      const Value* transfer = peer_transfer(s);
      const auto& requests = s.find("requests")->as_array();
      if (transfer == nullptr || text_of(*transfer) != R"({"phase":"checking"})" || requests.empty()) return false;
      request = requests.front();
      return true;
    }));
    return request;
  }
  std::string settled_transfer() {
    std::string seen;
    EXPECT_TRUE(until([&](const Value& s) {
      const Value* transfer = peer_transfer(s);
      if (transfer == nullptr || transfer->find("retry_after_seconds") == nullptr) return false;
      seen = text_of(*transfer);
      return true;
    }));
    return seen;
  }
};

TEST_F(CheckSession, TheLinksAnswerSettlesThePeersTransferStatus) {
  const std::string after_30 = std::to_string(30 + cloud_transfer::check_jitter_seconds(endpoint_of(2)));
  const std::string after_8 = std::to_string(8 + cloud_transfer::check_jitter_seconds(endpoint_of(2)));
  std::string too_many = R"({"result":"cloud","reply":{"result":"links","links":[)";
  const std::string link = R"({"integration":{"id":"6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff","provider":"google_drive",)"
                           R"("grant_id":"0f8fad5b-d9cb-469f-a165-70867728950e","enabled":true},"outgoing":true,)"
                           R"("active":false,"key_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff",)"
                           R"("data_namespace":")" + std::string(64, 'a') + R"(","receipt_namespace":")" +
                           std::string(64, 'b') +
                           R"(","prepared":[0,0],"uploaded":[0,0],"acknowledged":[0,0]})";
  for (int i = 0; i < 129; ++i) too_many += (i == 0 ? "" : ",") + link;
  too_many += "]}}";
  const struct {
    const char* label;
    std::string answer;  // the "reply" command's member after the id
    std::string status;
  } cases[] = {
      {"no links", R"("reply":{"result":"cloud","reply":{"result":"links","links":[]}})",
       R"({"cleanup":null,"phase":"waiting","retry_after_seconds":)" + after_30 + "}"},
      {"only an inactive link", R"("reply":{"result":"cloud","reply":{"result":"links","links":[)" + link + "]}}",
       R"({"cleanup":null,"phase":"waiting","retry_after_seconds":)" + after_30 + "}"},
      {"deferred", R"("error":"deferred")",
       R"({"cleanup":null,"phase":"paused","retry_after_seconds":)" + after_8 + "}"},
      {"rejected", R"("error":"rejected")",
       R"({"cleanup":null,"phase":"invalid_cloud_data","retry_after_seconds":)" + after_8 + "}"},
      {"129 links", R"("reply":)" + too_many,
       R"({"cleanup":null,"phase":"invalid_cloud_data","retry_after_seconds":)" + after_8 + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
    forget_cloud_checks();
    start_session();
    const Value request = links_request();
    ASSERT_TRUE(request.is_object());
    EXPECT_EQ(text_of(*request.find("command")), R"({"action":"cloud","command":{"action":"links"}})");
    EXPECT_EQ(text_of(*request.find("peer")), R"({"account_id":")" + std::string(kAccountId) +
                                                  R"(","device_id":")" + device_uuid(2) + R"(","endpoint_id":")" +
                                                  endpoint_of(2) + "\"}");
    ASSERT_EQ(command(handle_, R"({"action":"reply","id":)" + std::to_string(*request.find("id")->to_u64()) + "," +
                                   c.answer + "}"),
              kOk);
    EXPECT_EQ(settled_transfer(), c.status);
    EXPECT_TRUE(service_.requests_to("/v1/cloud/lease").empty());
  }
}

// With an active link the check asks the service for the lease of the
// pair; a refused lease ends it there: no credential is asked of the host
// and no renewal follows.
TEST_F(CheckSession, ARefusedLeaseEndsTheCheckBeforeTheCredential) {
  const std::string grant = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string link = R"({"integration":{"id":"6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff","provider":"google_drive",)"
                           R"("grant_id":")" + grant + R"(","enabled":true},"outgoing":true,"active":true,)"
                           R"("key_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","data_namespace":")" +
                           std::string(64, 'a') + R"(","receipt_namespace":")" + std::string(64, 'b') +
                           R"(","prepared":[0,0],"uploaded":[0,0],"acknowledged":[0,0]})";
  service_.on("POST", "/v1/cloud/lease", ServiceReply(409, R"({"detail":"try_later"})"));
  start_session();
  const Value request = links_request();
  ASSERT_TRUE(request.is_object());
  ASSERT_EQ(command(handle_, R"({"action":"reply","id":)" + std::to_string(*request.find("id")->to_u64()) +
                                 R"(,"reply":{"result":"cloud","reply":{"result":"links","links":[)" + link + "]}}}"),
            kOk);
  const std::string after_8 = std::to_string(8 + cloud_transfer::check_jitter_seconds(endpoint_of(2)));
  EXPECT_EQ(settled_transfer(),
            R"({"cleanup":null,"phase":"retry_later","retry_after_seconds":)" + after_8 + "}");
  const auto leases = service_.requests_to("/v1/cloud/lease");
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].headers.at("x-quadrel-cloud-lease-version"), "2");
  EXPECT_EQ(leases[0].headers.at("authorization"), "Bearer " + kToken);
  EXPECT_EQ(leases[0].body, R"({"peer":{"account_id":")" + std::string(kAccountId) + R"(","device_id":")" +
                                device_uuid(2) + R"(","endpoint_id":")" + endpoint_of(2) +
                                R"("},"provider":"google_drive","grant_id":")" + grant + R"("})");
  EXPECT_TRUE(snapshot().find("cloud")->find("requests")->as_array().empty());
}

}  // namespace check_session_tests
}  // namespace quadrel
