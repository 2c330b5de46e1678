// The signed-in session's rounds through the exports, against the
// scripted account service: the host's trust confirmation, presence, the
// change hint, the record-sync start and their failures. A "refresh"
// command starts the next round at once.
#include "client_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "client_trust.h"
#include "ffi/transports.h"
#include "testing/session_fixture.h"

namespace quadrel {
namespace {

using core::json::Value;
using namespace quadrel::testing;

const std::string kHint = "00112233445566778899aabbccddeeff";

// A peer device whose endpoint id sorts after this device's (this device
// starts their exchanges), and one that sorts before.
std::string later_endpoint() {
  for (std::uint8_t seed = 30;; ++seed) {
    if (endpoint_of(seed) > own_endpoint()) return endpoint_of(seed);
  }
}

class Session : public SignIn {
 protected:
  Session() {
    service_.on("GET", "/v1/devices", [this](const ServiceRequest&) {
      const std::lock_guard lock(roster_mutex_);
      return ServiceReply(200, roster_);
    });
    set_roster({{device_uuid(1), own_endpoint(), false, "2"}, {device_uuid(2), later_endpoint()}});
  }

  void set_roster(const std::vector<RosterDevice>& devices, bool active = true) {
    std::string text = roster_text(devices, kAccountId,
                                   R"("server_time_ms":)" + std::to_string(core::platform::now_unix_ms()) +
                                       R"(,"trust_version":1)",
                                   active);
    // Device 2 publishes a sync token.
    const std::string marker = "\"id\":\"" + device_uuid(2) + "\"";
    if (const auto at = text.find(marker); at != std::string::npos) {
      text.insert(at + marker.size(), R"(,"sync_token":"ffeeddccbbaa99887766554433221100")");
    }
    const std::lock_guard lock(roster_mutex_);
    roster_ = text;
  }

  std::string peer2() const {
    return R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(2) +
           R"(","endpoint_id":")" + later_endpoint() + "\"}";
  }
  std::string own_peer() const {
    return R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(1) +
           R"(","endpoint_id":")" + own_endpoint() + "\"}";
  }

  void resume() { ASSERT_EQ(command(handle_, resume_command(kToken, own_endpoint())), kOk); }
  void next_round() { ASSERT_EQ(command(handle_, R"({"action":"refresh"})"), kOk); }
  bool active() const {
    const Value now = status();
    const Value* value = now.find("active");
    return value != nullptr && value->is_bool() && value->as_bool();
  }
  bool presences_reach(std::size_t count) const {
    return until([&](const Value&) { return service_.requests_to("/v1/presence").size() >= count; });
  }
  Value presence(std::size_t index) const { return parsed(service_.requests_to("/v1/presence").at(index).body); }
  // Answers the trust request that waits with id `id`.
  void reply_trust(std::uint64_t id, const std::string& payload) {
    ASSERT_TRUE(until([&](const Value& s) {
      const Value* trust = s.find("trust");
      return trust->is_object() && trust->find("id")->to_u64() == id;
    })) << id;
    EXPECT_EQ(command(handle_, R"({"action":"trust_reply","id":)" + std::to_string(id) + "," + payload + "}"), kOk);
  }
  // Answers the next record request the poll hands out.
  Value answer_request(const std::string& reply) {
    Value request;
    EXPECT_TRUE(until([&](const Value& s) {
      const auto& requests = s.find("requests")->as_array();
      if (requests.empty()) return false;
      request = requests.front();
      return true;
    }));
    if (request.is_object()) {
      EXPECT_EQ(command(handle_, R"({"action":"reply","id":)" + std::to_string(*request.find("id")->to_u64()) +
                                     R"(,"reply":)" + reply + "}"),
                kOk);
    }
    return request;
  }
  std::string peer_state(const std::string& device) const {
    const Value now = status();
    const Value* peers = now.find("peers");
    const Value* state = peers != nullptr ? peers->find(device) : nullptr;
    return state != nullptr && state->is_string() ? state->as_string() : "";
  }

  std::mutex roster_mutex_;
  std::string roster_;
};

TEST_F(Session, TheFirstRosterWaitsForTheHostAndItsApprovalMakesTheSessionActive) {
  resume();
  ASSERT_TRUE(until([](const Value& s) { return s.find("trust")->is_object(); }));
  const Value waiting = snapshot();
  const Value& trust = *waiting.find("trust");
  EXPECT_EQ(trust.find("id")->to_u64(), 1u);
  const Value& proposed = *trust.find("snapshot");
  EXPECT_EQ(text_of(*proposed.find("own")), own_peer());
  ASSERT_EQ(proposed.find("devices")->as_array().size(), 2u);
  EXPECT_EQ(text_of(proposed.find("devices")->as_array()[1]),
            R"({"binding":{"device_id":")" + device_uuid(2) + R"(","endpoint_id":")" + later_endpoint() +
                R"(","generation":0},"revoked":false})");
  EXPECT_TRUE(waiting.find("status")->find("trust_pending")->as_bool());
  EXPECT_FALSE(waiting.find("status")->find("active")->as_bool());
  EXPECT_TRUE(service_.requests_to("/v1/presence").empty());

  reply_trust(1, R"("reply":{"approved":[]})");
  ASSERT_TRUE(presences_reach(1));
  ASSERT_TRUE(until([](const Value& s) { return s.find("status")->find("account") != nullptr; }));
  const Value online = status();
  EXPECT_TRUE(online.find("active")->as_bool());
  EXPECT_FALSE(online.find("trust_pending")->as_bool());
  EXPECT_EQ(online.find("devices")->as_array().size(), 2u);
  EXPECT_EQ(text_of(*online.find("account")), R"({"email_masked":"a***@example.com"})");
  EXPECT_TRUE(snapshot().find("trust")->is_null());

  const Value body = presence(0);
  EXPECT_TRUE(body.find("candidates")->is_array());
  EXPECT_LE(body.find("candidates")->as_array().size(), 8u);
  EXPECT_TRUE(body.find("sync_enabled")->as_bool());
  EXPECT_FALSE(body.find("desktop_ai")->as_bool());
  EXPECT_EQ(body.find("protocol_version")->as_string(), "1");
  EXPECT_EQ(body.find("app_version")->as_string(), "0.1.0");
  EXPECT_EQ(body.find("sync_token"), nullptr);
  EXPECT_EQ(service_.requests_to("/v1/presence").at(0).method, "POST");

  // An unchanged roster asks nothing.
  next_round();
  ASSERT_TRUE(presences_reach(2));
  EXPECT_TRUE(snapshot().find("trust")->is_null());
  EXPECT_TRUE(active());
}

TEST_F(Session, ARefusedOrMalformedApprovalLeavesTheTrustPendingAndTheNextRoundAsksAgain) {
  set_roster({{device_uuid(1), own_endpoint(), false, "2"}, {device_uuid(2), later_endpoint()},
              {device_uuid(3), endpoint_of(3), true}});
  const std::string other_account = R"({"account_id":")" + device_uuid(9) + R"(","device_id":")" + device_uuid(2) +
                                    R"(","endpoint_id":")" + later_endpoint() + "\"}";
  const std::string revoked = R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(3) +
                              R"(","endpoint_id":")" + endpoint_of(3) + "\"}";
  std::string moved = peer2();
  moved.replace(moved.find(later_endpoint()), later_endpoint().size(), endpoint_of(4));
  const std::string payloads[] = {
      R"("reply":{"approved":[)" + own_peer() + "]}",
      R"("error":"declined")",
      R"("error":"declined","reply":{"approved":[]})",
      R"("reply":{"approved":[)" + other_account + "]}",
      R"("reply":{"approved":[)" + revoked + "]}",
      R"("reply":{"approved":[)" + moved + "]}",
  };
  resume();
  std::uint64_t id = 1;
  for (const std::string& payload : payloads) {
    reply_trust(id, payload);
    EXPECT_TRUE(until([](const Value& s) {
      return s.find("trust")->is_null() && error_of(s) == "connection_unavailable";
    })) << payload;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // an approval would land by now
    const Value after = status();
    EXPECT_EQ(after.find("phase")->as_string(), "online") << payload;
    EXPECT_TRUE(after.find("trust_pending")->as_bool()) << payload;
    EXPECT_FALSE(after.find("active")->as_bool()) << payload;
    EXPECT_TRUE(service_.requests_to("/v1/presence").empty()) << payload;
    next_round();
    ++id;
  }
  // Approvals that land while the host decides make its answer stale.
  ASSERT_TRUE(until([&](const Value& s) { return s.find("trust")->is_object(); }));
  ASSERT_EQ(command(handle_, R"({"action":"approvals","peers":[)" + peer2() + "]}"), kOk);
  reply_trust(id, R"("reply":{"approved":[)" + peer2() + "]}");
  EXPECT_TRUE(until([](const Value& s) { return s.find("trust")->is_null() && error_of(s) == "connection_unavailable"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(status().find("trust_pending")->as_bool());
  EXPECT_FALSE(active());
  next_round();
  ++id;

  // A reply to an id no longer pending changes nothing, and is accepted.
  ASSERT_TRUE(until([&](const Value& s) { return s.find("trust")->is_object(); }));
  EXPECT_EQ(command(handle_, R"({"action":"trust_reply","id":1,"reply":{"approved":[]}})"), kOk);
  EXPECT_TRUE(status().find("trust_pending")->as_bool());
  reply_trust(id, R"("reply":{"approved":[)" + peer2() + "]}");
  EXPECT_TRUE(until([&](const Value&) { return active(); }));
  EXPECT_FALSE(status().find("trust_pending")->as_bool());
}

TEST_F(Session, ChangeTokensGoOutOnlyOnceTheServiceUnderstandsThem) {
  service_.on("POST", "/v1/presence", ServiceReply(200, R"({"sync_change_version":1})"));
  // The peer's direct sync waits, which would let a cloud check ask the
  // host for its links: none starts, the host hears only change hints.
  const cloud_transfer::ForegroundEntry no_cloud_task =
      cloud_transfer::enter_foreground(ffi::find_transport(handle_)->cloud_tasks, false);
  resume();
  reply_trust(1, R"("reply":{"approved":[)" + peer2() + "]}");
  ASSERT_TRUE(presences_reach(1));
  EXPECT_EQ(presence(0).find("sync_token"), nullptr) << "the first presence never carries one";
  EXPECT_TRUE(snapshot().find("requests")->as_array().empty());

  const struct {
    std::string hint;
    bool sent;
  } rounds[] = {
      {R"({"result":"change_hint","hint":{"token":")" + kHint + R"(","pending":false}})", true},
      {R"({"result":"change_hint","hint":{"token":")" + kHint + R"(","pending":true}})", false},
      {R"({"result":"change_hint","hint":{"token":"00112233445566778899AABBCCDDEEFF","pending":false}})", false},
      {R"({"result":"ack"})", false},
  };
  std::size_t presences = 1;
  for (const auto& r : rounds) {
    next_round();
    const Value request = answer_request(r.hint);
    ASSERT_TRUE(request.is_object()) << r.hint;
    EXPECT_EQ(text_of(*request.find("command")), R"({"action":"change_hint"})");
    EXPECT_EQ(text_of(*request.find("peer")), peer2());
    ASSERT_TRUE(presences_reach(++presences)) << r.hint;
    const Value sent = presence(presences - 1);
    const Value* token = sent.find("sync_token");
    EXPECT_EQ(token != nullptr, r.sent) << r.hint;
    if (token != nullptr) {
      EXPECT_EQ(token->as_string(), kHint);
    }
  }

  // A host that does not answer within a second: presence goes without.
  next_round();
  ASSERT_TRUE(presences_reach(++presences));
  EXPECT_EQ(presence(presences - 1).find("sync_token"), nullptr);

  // While capturing the host is asked nothing.
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"capturing":true}})"), kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  (void)snapshot();  // whatever the waiter left queued
  next_round();
  ASSERT_TRUE(presences_reach(++presences));
  EXPECT_TRUE(snapshot().find("requests")->as_array().empty());
  EXPECT_FALSE(presence(presences - 1).find("sync_enabled")->as_bool());
}

TEST_F(Session, ATokenRefusedAsUnauthorizedIsSentOnceMoreWithout) {
  service_.on("POST", "/v1/presence", ServiceReply(200, R"({"sync_change_version":1})"));
  resume();
  reply_trust(1, R"("reply":{"approved":[)" + peer2() + "]}");
  ASSERT_TRUE(presences_reach(1));
  service_.queue("POST", "/v1/presence", ServiceReply(401, "unauthorized"));
  service_.queue("POST", "/v1/presence", ServiceReply(200, R"({"sync_change_version":1})"));
  next_round();
  answer_request(R"({"result":"change_hint","hint":{"token":")" + kHint + R"(","pending":false}})");
  ASSERT_TRUE(presences_reach(3));
  EXPECT_EQ(presence(1).find("sync_token")->as_string(), kHint);
  EXPECT_EQ(presence(2).find("sync_token"), nullptr);
  EXPECT_TRUE(until([&](const Value&) { return active(); }));
}

TEST_F(Session, AnInactiveAccountSendsNoPresenceButStillFetchesItsDetails) {
  set_roster({{device_uuid(1), own_endpoint(), false, "2"}, {device_uuid(2), later_endpoint()}}, false);
  resume();
  reply_trust(1, R"("reply":{"approved":[]})");
  ASSERT_TRUE(until([&](const Value&) { return !service_.requests_to("/v1/account").empty(); }));
  ASSERT_TRUE(until([](const Value& s) { return s.find("status")->find("account") != nullptr; }));
  EXPECT_FALSE(active());
  EXPECT_EQ(phase_of(snapshot()), "online");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(service_.requests_to("/v1/presence").empty());
  EXPECT_TRUE(status().find("peers")->as_object().empty());
}

TEST_F(Session, APeerThatCannotBeReachedWaitsAndKeepOnDeviceStartsNoExchange) {
  resume();
  reply_trust(1, R"("reply":{"approved":[)" + peer2() + "]}");
  EXPECT_TRUE(until([&](const Value&) { return peer_state(device_uuid(2)) == "waiting"; }));
  EXPECT_EQ(status().find("sync_revision"), nullptr);

  // Kept on the device: presence says so, and no exchange is tried.
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"keep_on_device":true}})"), kOk);
  {
    const auto client = ffi::find_transport(handle_);
    const std::lock_guard lock(client->main);
    client->state.status.find("peers")->as_object().clear();
  }
  const std::size_t before = service_.requests_to("/v1/presence").size();
  next_round();
  ASSERT_TRUE(presences_reach(before + 1));
  EXPECT_FALSE(presence(before).find("sync_enabled")->as_bool());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(peer_state(device_uuid(2)), "");
}

// The service may write the peer's key in another text than the library
// does: the status and the host's trust request show it as written, and
// the host approves the device by that text only. An approval naming it by
// another text of its key, or by another device's key, is refused and the
// next round asks again.
TEST_F(Session, AnApprovalNamesTheRostersPeerByTheTextTheServiceWrote) {
  auto texts = endpoint_texts(later_endpoint());
  ASSERT_EQ(texts.size(), 4u);
  const std::string listed = texts[1].text;
  texts.push_back({"another device's id", endpoint_of(3)});
  set_roster({{device_uuid(1), own_endpoint(), false, "2"}, {device_uuid(2), listed}});
  resume();
  ASSERT_TRUE(until([](const Value& s) { return s.find("trust")->is_object(); }));
  const Value asked = snapshot();
  const Value& proposed = *asked.find("trust")->find("snapshot");
  EXPECT_EQ(proposed.find("devices")->as_array().at(1).find("binding")->find("endpoint_id")->as_string(), listed);
  const auto approving = [&](const std::string& endpoint) {
    std::string approved = peer2();
    approved.replace(approved.find(later_endpoint()), later_endpoint().size(), endpoint);
    return R"("reply":{"approved":[)" + approved + "]}";
  };
  std::uint64_t id = 0;
  for (const auto& text : texts) {
    if (text.text == listed) continue;
    reply_trust(++id, approving(text.text));
    next_round();
    EXPECT_TRUE(until([&](const Value& s) {
      const Value* trust = s.find("trust");
      return trust->is_object() && trust->find("id")->to_u64() == id + 1;
    })) << text.label;
    EXPECT_FALSE(active()) << text.label;
  }
  reply_trust(++id, approving(listed));
  ASSERT_TRUE(until([&](const Value&) { return active(); }));
  const Value shown = status();
  EXPECT_EQ(shown.find("devices")->as_array().at(1).find("endpoint_id")->as_string(), listed);
  const Value& desktop = shown.find("processing")->find("desktops")->as_array().at(0);
  EXPECT_EQ(desktop.find("target")->find("peer")->find("endpoint_id")->as_string(), listed);
}

TEST_F(Session, ALogoutWhileTheHostDecidesEndsEverythingAtOnce) {
  resume();
  ASSERT_TRUE(until([](const Value& s) { return s.find("trust")->is_object(); }));
  const std::uint64_t id = *snapshot().find("trust")->find("id")->to_u64();
  ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
  const Value after = snapshot();
  EXPECT_TRUE(after.find("trust")->is_null());
  EXPECT_TRUE(after.find("session")->is_null());
  EXPECT_TRUE(after.find("requests")->as_array().empty());
  EXPECT_EQ(text_of(*after.find("status")->find("phase")), "\"signed_out\"");
  ASSERT_TRUE(until([&](const Value&) { return !service_.requests_to("/v1/logout").empty(); }));

  EXPECT_EQ(command(handle_, R"({"action":"trust_reply","id":)" + std::to_string(id) + R"(,"reply":{"approved":[]}})"),
            kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Value later = snapshot();
  EXPECT_EQ(text_of(*later.find("status")->find("phase")), "\"signed_out\"");
  EXPECT_EQ(later.find("status")->find("error"), nullptr);
  EXPECT_TRUE(service_.requests_to("/v1/presence").empty());
}

TEST_F(Session, AHostThatDoesNotAnswerInTwentySecondsLeavesTheSessionInactive) {
  std::atomic<std::int64_t> now_ms{core::platform::monotonic_ms()};
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now_ms.load(); });
  resume();
  ASSERT_TRUE(until([](const Value& s) { return s.find("trust")->is_object(); }));
  now_ms += client_trust::kTrustAnswerMs - 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(snapshot().find("trust")->is_object());
  now_ms += 1;
  EXPECT_TRUE(until([](const Value& s) { return s.find("trust")->is_null() && error_of(s) == "connection_unavailable"; }));
  EXPECT_FALSE(active());
  EXPECT_TRUE(status().find("trust_pending")->as_bool());
}

TEST_F(Session, RoundsTakeTheSyncPeersInTurn) {
  std::vector<std::string> later;
  for (std::uint8_t seed = 30; later.size() < 3; ++seed) {
    if (endpoint_of(seed) > own_endpoint()) later.push_back(endpoint_of(seed));
  }
  std::vector<RosterDevice> devices = {{device_uuid(1), own_endpoint(), false, "2"}};
  std::string approved;
  for (unsigned i = 0; i < later.size(); ++i) {
    devices.push_back({device_uuid(i + 2), later[i]});
    approved += std::string(i > 0 ? "," : "") + R"({"account_id":")" + kAccountId + R"(","device_id":")" +
                device_uuid(i + 2) + R"(","endpoint_id":")" + later[i] + "\"}";
  }
  set_roster(devices);
  // A cloud check would hold the session's one sync permit while it
  // waits for a host that never answers here: none starts.
  const auto client = ffi::find_transport(handle_);
  const cloud_transfer::ForegroundEntry no_cloud_task = cloud_transfer::enter_foreground(client->cloud_tasks, false);
  resume();
  reply_trust(1, R"("reply":{"approved":[)" + approved + "]}");
  for (const unsigned expected : {2u, 3u, 4u, 2u}) {
    EXPECT_TRUE(until([&](const Value&) { return peer_state(device_uuid(expected)) == "waiting"; })) << expected;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
      const std::lock_guard lock(client->main);
      Value& peers = *client->state.status.find("peers");
      EXPECT_EQ(peers.as_object().size(), 1u) << expected;  // one exchange per round
      peers.as_object().clear();
    }
    next_round();
  }
}

TEST_F(Session, ARoundThatFindsTheSyncPermitTakenLeavesThePeerItsTurn) {
  const std::string third = [] {
    for (std::uint8_t seed = 31;; ++seed) {
      if (endpoint_of(seed) > own_endpoint() && endpoint_of(seed) != later_endpoint()) return endpoint_of(seed);
    }
  }();
  set_roster({{device_uuid(1), own_endpoint(), false, "2"}, {device_uuid(2), later_endpoint()}, {device_uuid(3), third}});
  const auto client = ffi::find_transport(handle_);
  const cloud_transfer::ForegroundEntry no_cloud_task = cloud_transfer::enter_foreground(client->cloud_tasks, false);
  resume();
  std::shared_ptr<client::SessionContext> context;
  ASSERT_TRUE(until([&](const Value&) {
    const std::lock_guard lock(client->main);
    context = client->state.session;
    return context != nullptr;
  }));
  // Another exchange holds the permit through the first round.
  std::optional<client::PermitHold> other = context->sync_permit.try_take();
  ASSERT_TRUE(other);
  reply_trust(1, R"("reply":{"approved":[)" + peer2() + R"(,{"account_id":")" + kAccountId + R"(","device_id":")" +
                     device_uuid(3) + R"(","endpoint_id":")" + third + "\"}]}");
  ASSERT_TRUE(presences_reach(1));
  ASSERT_TRUE(until([&](const Value&) { return !context->round_permit.taken(); }));
  EXPECT_EQ(peer_state(device_uuid(2)), "");
  EXPECT_EQ(peer_state(device_uuid(3)), "");
  other.reset();
  // The next round goes to the first peer, whose turn the first round
  // did not use.
  next_round();
  EXPECT_TRUE(until([&](const Value&) { return peer_state(device_uuid(2)) == "waiting"; }));
  EXPECT_EQ(peer_state(device_uuid(3)), "");
}

TEST_F(Session, AnAccessTokenAboutToRunOutIsRenewedInsteadOfARound) {
  std::atomic<std::int64_t> wall_ms{1800000000000};
  const core::platform::testing::ScopedClock wall([&] { return wall_ms.load(); });
  std::string command_text = resume_command(kToken, own_endpoint());
  const std::string refresh = R"(,"refresh":{"token":")" + std::string(43, 'R') + R"(","access_expires_at_ms":)" +
                              std::to_string(wall_ms.load() + 61000) + R"(,"refresh_expires_at_ms":)" +
                              std::to_string(wall_ms.load() + 86400000) + R"(,"spent":false})";
  command_text.insert(command_text.size() - 2, refresh);
  ASSERT_EQ(command(handle_, command_text), kOk) << command_text;
  reply_trust(1, R"("reply":{"approved":[]})");
  ASSERT_TRUE(presences_reach(1));  // 61 s left: an ordinary round
  const std::size_t rosters = service_.requests_to("/v1/devices").size();
  const std::size_t checks = service_.requests_to("/v1/session").size();
  wall_ms += 2000;  // 59 s left
  next_round();
  EXPECT_TRUE(until([](const Value& s) { return phase_of(s) == "refreshing"; }));
  EXPECT_TRUE(until([&](const Value&) { return service_.requests_to("/v1/session").size() > checks; }));
  EXPECT_EQ(service_.requests_to("/v1/devices").size(), rosters);
}

}  // namespace
}  // namespace quadrel
