// The cloud check as the signed-in session starts it, through the exports:
// one approved peer that is offline gets its check at once, the host is
// asked for the peer's links, and "cloud" -> "transfers" tells how it went
// and when the next try comes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud_sync/credential.h"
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
  // The host's next integration request, gathered from the polls (each
  // hands a request out once).
  Value cloud_request() {
    Value found;
    EXPECT_TRUE(until([&](const Value& s) {
      for (const Value& entry : s.find("cloud")->find("requests")->as_array()) handed_.push_back(entry);
      if (handed_.empty()) return false;
      found = handed_.front();
      handed_.erase(handed_.begin());
      return true;
    }));
    return found;
  }
  void answer(const Value& request, const char* reply_action, const std::string& members) {
    ASSERT_TRUE(request.is_object());
    ASSERT_EQ(command(handle_, std::string(R"({"action":")") + reply_action + R"(","id":)" +
                                   std::to_string(*request.find("id")->to_u64()) + "," + members + "}"),
              kOk);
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

  std::vector<Value> handed_;
};

constexpr const char* kGrant = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kIntegration = "6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff";

// The integration of the peer's link as the host names it.
std::string integration_text(const std::string& provider, bool enabled = true) {
  return R"({"id":")" + std::string(kIntegration) + R"(","provider":")" + provider + R"(","grant_id":")" + kGrant +
         R"(","enabled":)" + (enabled ? "true" : "false") + "}";
}

// One link of the peer to that integration.
std::string link_text(const std::string& provider, bool active) {
  return R"({"integration":)" + integration_text(provider) + R"(,"outgoing":true,"active":)" +
         (active ? "true" : "false") + R"(,"key_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","data_namespace":")" +
         std::string(64, 'a') + R"(","receipt_namespace":")" + std::string(64, 'b') +
         R"(","prepared":[0,0],"uploaded":[0,0],"acknowledged":[0,0]})";
}

std::string links_answer(const std::string& link) {
  return R"("reply":{"result":"cloud","reply":{"result":"links","links":[)" + link + "]}}";
}

// The service's lease of this device and the peer on `provider`.
std::string lease_text(const std::string& provider) {
  return R"({"local_revocation_generation":2,"peer_revocation_generation":0,"ready":true,"purpose":"cloud_sync",)"
         R"("account_id":")" + std::string(kAccountId) + R"(","local_device_id":")" + device_uuid(1) +
         R"(","local_endpoint_id":")" + own_endpoint() + R"(","peer_device_id":")" + device_uuid(2) +
         R"(","peer_endpoint_id":")" + endpoint_of(2) + R"(","provider":")" + provider + R"(","grant_id":")" + kGrant +
         R"(","valid_for_ms":30000})";
}

std::string own_scope() {
  return R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(1) +
         R"(","endpoint_id":")" + own_endpoint() + "\"}";
}

TEST_F(CheckSession, TheLinksAnswerSettlesThePeersTransferStatus) {
  const std::string after_30 = std::to_string(30 + cloud_transfer::check_jitter_seconds(endpoint_of(2)));
  const std::string after_8 = std::to_string(8 + cloud_transfer::check_jitter_seconds(endpoint_of(2)));
  std::string too_many = R"({"result":"cloud","reply":{"result":"links","links":[)";
  const std::string link = link_text("google_drive", false);
  for (int i = 0; i < 129; ++i) too_many += (i == 0 ? "" : ",") + link;
  too_many += "]}}";
  const struct {
    const char* label;
    std::string answer;  // the "reply" command's member after the id
    std::string status;
  } cases[] = {
      {"no links", R"("reply":{"result":"cloud","reply":{"result":"links","links":[]}})",
       R"({"cleanup":null,"phase":"waiting","retry_after_seconds":)" + after_30 + "}"},
      {"only an inactive link", links_answer(link),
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
  const std::string grant = kGrant;
  const std::string link = link_text("google_drive", true);
  service_.on("POST", "/v1/cloud/lease", ServiceReply(409, R"({"detail":"try_later"})"));
  start_session();
  const Value request = links_request();
  ASSERT_TRUE(request.is_object());
  answer(request, "reply", links_answer(link));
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

// Under the lease the check asks the host for the integration's
// credential; each answer that does not give it a usable, stored token
// ends the check with its code before any provider is reached.
TEST_F(CheckSession, TheCredentialAnswerSettlesTheCheckBeforeAnyProvider) {
  const std::string drive_credential = R"({"grant_id":")" + std::string(kGrant) +
                                       R"(","provider":"google_drive","registration_id":"reg-1",)"
                                       R"("credential_version":3,"refresh_token":"ref-1"})";
  std::string one_off(core::cloud_sync::kCloudKitContainer);
  one_off.back() = one_off.back() == 'l' ? 'k' : 'l';
  const std::string icloud_credential = R"({"grant_id":")" + std::string(kGrant) +
                                        R"(","provider":"icloud","registration_id":"reg-1","credential_version":2,)"
                                        R"("refresh_token":"","cloudkit":{"container":")" + one_off +
                                        R"(","environment":"production","api_token":"api-token",)"
                                        R"("web_auth_token":""}})";
  const auto credential = [](const std::string& integration, const std::string& stored) {
    return R"("reply":{"result":"credential","integration":)" + integration + R"(,"credential":)" + stored + "}";
  };
  const std::string refreshed = R"({"state":"linked","grant_id":")" + std::string(kGrant) +
                                R"(","provider":"google_drive","registration_id":"reg-1","credential_version":4,)"
                                R"("access_token":"fresh-token","refresh_token":"ref-2","expires_in":3600,)"
                                R"("access_expires_at_ms":1700000000000,)"
                                R"("scope":"https://www.googleapis.com/auth/drive.appdata"})";
  const struct {
    const char* label;
    std::string provider;
    std::string credentials;  // the host's answer to the credential request
    std::optional<ServiceReply> refresh;  // none: no refresh is made
    bool updated;                         // the refreshed credential is handed to the host, which refuses it
    std::string phase;
  } cases[] = {
      {"deferred", "google_drive", R"("error":"deferred")", std::nullopt, false, "paused"},
      {"a disabled integration", "google_drive", credential(integration_text("google_drive", false), drive_credential),
       std::nullopt, false, "invalid_cloud_data"},
      {"an iCloud container one letter off", "icloud", credential(integration_text("icloud"), icloud_credential),
       std::nullopt, false, "invalid_cloud_data"},
      {"the refresh refused", "google_drive", credential(integration_text("google_drive"), drive_credential),
       ServiceReply(409, R"({"detail":"invalid_grant"})"), false, "reauthorization_required"},
      {"the refreshed credential refused", "google_drive",
       credential(integration_text("google_drive"), drive_credential), ServiceReply(200, refreshed), true,
       "invalid_cloud_data"},
  };
  const std::string after_8 = std::to_string(8 + cloud_transfer::check_jitter_seconds(endpoint_of(2)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
    handed_.clear();
    service_.on("POST", "/v1/cloud/lease", ServiceReply(200, lease_text(c.provider)));
    service_.on("POST", "/v1/cloud/oauth/refresh", c.refresh.value_or(ServiceReply(500, "{}")));
    service_.clear_requests();
    start_session();
    answer(links_request(), "reply", links_answer(link_text(c.provider, true)));

    const Value asked = cloud_request();
    ASSERT_TRUE(asked.is_object());
    EXPECT_EQ(text_of(*asked.find("command")), R"({"action":"credentials","integration_id":")" +
                                                   std::string(kIntegration) + R"(","scope":)" + own_scope() + "}");
    answer(asked, "cloud_reply", c.credentials);
    if (c.updated) {
      const Value update = cloud_request();
      ASSERT_TRUE(update.is_object());
      EXPECT_EQ(text_of(*update.find("command")),
                R"({"action":"update_credential","credential":{"credential_version":4,"grant_id":")" +
                    std::string(kGrant) + R"(","provider":"google_drive","refresh_token":"ref-2",)"
                    R"("registration_id":"reg-1"},"integration_id":")" + kIntegration + R"(","scope":)" +
                    own_scope() + "}");
      answer(update, "cloud_reply", R"("error":"rejected")");
    }
    EXPECT_EQ(settled_transfer(), R"({"cleanup":null,"phase":")" + c.phase + R"(","retry_after_seconds":)" +
                                      after_8 + "}");
    const auto refreshes = service_.requests_to("/v1/cloud/oauth/refresh");
    ASSERT_EQ(refreshes.size(), c.refresh ? 1u : 0u);
    if (c.refresh) {
      EXPECT_EQ(refreshes[0].headers.at("authorization"), "Bearer " + kToken);
      EXPECT_EQ(refreshes[0].body, R"({"grant_id":")" + std::string(kGrant) + R"(","refresh_token":"ref-1"})");
    }
    EXPECT_TRUE(handed_.empty());
    const auto client = ffi::find_transport(handle_);
    const std::lock_guard lock(client->cloud_state.lock);
    EXPECT_TRUE(client->cloud_state.state.access_tokens.empty());
  }
}

// A check held at its links question while its session ends, or its
// reason to run goes: no check runs any more, and the peer's status does
// not say "checking".
TEST_F(CheckSession, ACheckEndedEarlyLeavesNoCheckingStatus) {
  const struct {
    const char* label;
    std::string command;
  } cases[] = {
      {"signed out", R"({"action":"logout"})"},
      {"kept on the device", R"({"action":"preferences","preferences":{"keep_on_device":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
    ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{}})"), kOk);
    start_session();
    ASSERT_TRUE(links_request().is_object());
    ASSERT_EQ(command(handle_, c.command), kOk);
    EXPECT_TRUE(until([](const Value& s) { return peer_transfer(s) == nullptr; }));
  }
}

// What the cloud checks kept goes with the session: signed in again, the
// peer is checked at once instead of 30 s after the last check.
TEST_F(CheckSession, ANewSessionChecksAfresh) {
  start_session();
  answer(links_request(), "reply", R"("reply":{"result":"cloud","reply":{"result":"links","links":[]}})");
  EXPECT_NE(settled_transfer().find(R"("phase":"waiting")"), std::string::npos);
  ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
  EXPECT_EQ(peer_transfer(snapshot()), nullptr);
  {
    const auto client = ffi::find_transport(handle_);
    const std::lock_guard lock(client->cloud_state.lock);
    EXPECT_TRUE(client->cloud_state.state.sync_peers.empty());
    EXPECT_FALSE(client->cloud_state.state.check_not_before);
  }
  start_session();
  EXPECT_TRUE(links_request().is_object());
}

// Kept on the device, the session checks no peer's cloud storage; let go
// of that, the next round checks the peer.
TEST_F(CheckSession, KeptOnTheDeviceNoCloudCheckStarts) {
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"keep_on_device":true}})"), kOk);
  start_session();
  // The second round's presence follows the first round's end, where a
  // check would have started.
  const auto presences_reach = [&](std::size_t count) {
    return until([&](const Value&) { return service_.requests_to("/v1/presence").size() >= count; });
  };
  ASSERT_TRUE(presences_reach(1));
  ASSERT_EQ(command(handle_, R"({"action":"refresh"})"), kOk);
  ASSERT_TRUE(presences_reach(2));
  const Value kept = snapshot();
  EXPECT_EQ(peer_transfer(kept), nullptr);
  EXPECT_TRUE(kept.find("requests")->as_array().empty());

  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"keep_on_device":false}})"), kOk);
  ASSERT_EQ(command(handle_, R"({"action":"refresh"})"), kOk);
  const Value request = links_request();
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(text_of(*request.find("command")), R"({"action":"cloud","command":{"action":"links"}})");
}

}  // namespace check_session_tests
}  // namespace quadrel
