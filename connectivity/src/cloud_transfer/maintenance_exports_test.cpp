// Cloud work seen through the exports: a signed-in transport whose peer
// is approved and online gets a cloud check once their direct sync waits, which host commands push
// aside; no direct sync happens, so no maintenance reaches the host.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/session_fixture.h"

namespace quadrel::cloud_maintenance {
namespace {

using core::json::Value;
using testing::device_uuid;
using testing::endpoint_of;
using testing::kAccountId;

const char* const kLinksCommand = R"({"action":"cloud","command":{"action":"links"}})";

class CloudWorkThroughExports : public testing::SignIn {
 protected:
  // The peer's endpoint sorts after this device's: this device starts
  // their direct syncs, which find no way to it and wait.
  CloudWorkThroughExports() : peer_endpoint_(later_endpoint()) {
    service_.on("GET", "/v1/devices", [this](const testing::ServiceRequest&) {
      return testing::ServiceReply(
          200, testing::roster_text({{device_uuid(1), testing::own_endpoint(), false, "2"}, {device_uuid(2), peer_endpoint_}},
                                    kAccountId,
                                    R"("server_time_ms":)" + std::to_string(core::platform::now_unix_ms()) +
                                        R"(,"trust_version":1)"));
    });
  }
  static std::string later_endpoint() {
    for (std::uint8_t seed = 30;; ++seed) {
      if (endpoint_of(seed) > testing::own_endpoint()) return endpoint_of(seed);
    }
  }

  std::string peer() const {
    return R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(2) +
           R"(","endpoint_id":")" + peer_endpoint_ + "\"}";
  }
  // A poll hands each host request out once: every poll here goes through
  // this, which keeps the record commands shown and the last poll.
  const Value& look(const Value& polled) {
    for (const Value& request : polled.find("requests")->as_array()) {
      shown_.emplace_back(testing::text_of(*request.find("command")), request.find("id")->to_u64().value_or(0));
    }
    last_ = polled;
    return last_;
  }
  bool observed(const std::function<bool()>& done) {
    return until([&](const Value& s) {
      look(s);
      return done();
    });
  }
  std::optional<std::uint64_t> shown_id(const std::string& command) const {
    for (const auto& [text, id] : shown_) {
      if (text == command) return id;
    }
    return std::nullopt;
  }
  std::string device_entry(const char* where, const char* key) const {
    if (!last_.is_object()) return "";
    const Value* holder = std::string_view(where) == "peers" ? last_.find("status")->find("peers")
                                                             : last_.find("cloud")->find("transfers");
    const Value* entry = holder != nullptr ? holder->find(device_uuid(2)) : nullptr;
    if (entry != nullptr && key != nullptr) entry = entry->find(key);
    return entry != nullptr && entry->is_string() ? entry->as_string() : "";
  }
  std::string peer_state() const { return device_entry("peers", nullptr); }
  std::string transfer_phase() const { return device_entry("transfers", "phase"); }
  // One session round, done once its presence went out.
  void next_round() {
    const std::size_t presences = service_.requests_to("/v1/presence").size();
    ASSERT_EQ(testing::command(handle_, R"({"action":"refresh"})"), testing::kOk);
    ASSERT_TRUE(observed([&] { return service_.requests_to("/v1/presence").size() > presences; }));
  }

  const std::string peer_endpoint_;
  std::vector<std::pair<std::string, std::uint64_t>> shown_;
  Value last_;

  // A check waits for its links; `push_aside` is sent; the late answer to
  // the links changes nothing.
  void check_pushed_aside_by(const std::string& push_aside) {
    sign_in("[" + peer() + "]");
    // The peer is online; once its direct sync waits, the cloud helps.
    look(snapshot());
    for (int round = 0; round < 5 && peer_state() != "waiting"; ++round) next_round();
    ASSERT_EQ(peer_state(), "waiting");
    ASSERT_TRUE(observed([&] { return shown_id(kLinksCommand).has_value(); }));
    const std::uint64_t id = *shown_id(kLinksCommand);
    look(snapshot());
    EXPECT_EQ(transfer_phase(), "checking");
    ASSERT_EQ(testing::command(handle_, push_aside), testing::kOk);
    ASSERT_EQ(testing::command(handle_, R"({"action":"reply","id":)" + std::to_string(id) +
                                   R"(,"reply":{"result":"cloud","reply":{"result":"links","links":[]}}})"),
              testing::kOk);
    // The check ends having recorded nothing (its "checking" taken back
    // as it ends, however late its thread runs), and nothing but the links
    // was asked.
    EXPECT_TRUE(observed([&] { return transfer_phase().empty(); }));
    for (const auto& [text, asked] : shown_) EXPECT_EQ(text, kLinksCommand);
    EXPECT_TRUE(service_.requests_to("/v1/cloud/lease").empty());
  }
};

TEST_F(CloudWorkThroughExports, ABackgroundSyncRequestStopsAWaitingCheck) {
  check_pushed_aside_by(R"({"action":"background_sync","duration_ms":30000})");
}

TEST_F(CloudWorkThroughExports, APreferenceChangeStopsAWaitingCheck) {
  check_pushed_aside_by(R"({"action":"preferences","preferences":{"capturing":true}})");
}

}  // namespace
}  // namespace quadrel::cloud_maintenance
