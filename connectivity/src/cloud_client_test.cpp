// The cloud operations driven through the exports, this test as the host,
// against the scripted account service.
#include <gtest/gtest.h>

#include <atomic>

#include "ffi/transports.h"
#include "platform/clock.h"
#include "testing/session_fixture.h"
#include "testing/wait.h"

namespace quadrel::testing {
namespace {

const std::string kState(43, 's');
const std::string kChallenge(43, 'c');
constexpr const char* kLinkId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kGrantId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The monotonic clock running on, `ahead` milliseconds in front.
std::unique_ptr<core::platform::testing::ScopedMonotonicClock> clock_ahead_by(const std::atomic<std::int64_t>& ahead) {
  return std::make_unique<core::platform::testing::ScopedMonotonicClock>([&ahead] {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() + ahead.load();
  });
}

struct HostRequest {
  std::uint64_t id = 0;
  Value command;
};

class CloudOperations : public SignIn {
 protected:
  CloudOperations() {
    service_.on("GET", "/v1/cloud/providers", ServiceReply(200, providers()));
  }

  static std::string providers(const std::string& icloud = R"({"provider":"icloud","available":false,"reason":"provider_not_implemented"})") {
    return R"({"providers":[{"provider":"google_drive","available":true,"registration_id":"reg-g","scope":"https://www.googleapis.com/auth/drive.appdata"},)"
           R"({"provider":"onedrive","available":false,"scope":"offline_access https://graph.microsoft.com/Files.ReadWrite.AppFolder"},)" +
           icloud + "]}";
  }
  std::string google_address(const std::string& extra = "") const {
    return "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=abc"
           "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.appdata&redirect_uri=" +
           core::url::form_encode(service_.url() + "v1/cloud/oauth/callback/google_drive") +
           "&code_challenge_method=S256&prompt=consent&state=" + kState + "&code_challenge=" + kChallenge +
           "&access_type=offline" + extra;
  }
  std::string begun(const std::string& address, const std::string& link = kLinkId,
                    const std::string& expires = "600000") const {
    return R"({"link_id":")" + link + R"(","authorization_url":)" + text_of(Value(address)) +
           R"(,"expires_in_ms":)" + expires + "}";
  }

  std::string start(std::uint64_t id, const std::string& request) {
    return command(handle_, R"({"action":"cloud","id":)" + std::to_string(id) + R"(,"request":)" + request + "}");
  }
  std::string done(std::uint64_t id) {
    return command(handle_, R"({"action":"cloud_done","id":)" + std::to_string(id) + "}");
  }
  std::string reply(std::uint64_t id, const std::string& members) {
    return command(handle_, R"({"action":"cloud_reply","id":)" + std::to_string(id) + "," + members + "}");
  }
  // A poll whose handed-out host requests are kept for next_request().
  Value look() {
    Value s = snapshot();
    for (const Value& entry : s.find("cloud")->find("requests")->as_array()) listed_.push_back(entry);
    return s;
  }
  bool look_until(const std::function<bool(const Value&)>& done) {
    return quadrel::testing::wait_until_snapshot([&] { return done(look()); });
  }
  Value operation() { return *look().find("cloud")->find("operation"); }

  // The next host request the polls hand out.
  HostRequest next_request() {
    HostRequest out;
    const bool found = look_until([&](const Value&) { return !listed_.empty(); });
    EXPECT_TRUE(found);
    if (!found) return out;
    out.id = *listed_.front().find("id")->to_u64();
    out.command = *listed_.front().find("command");
    listed_.erase(listed_.begin());
    return out;
  }
  // The operation once it is no longer pending.
  Value finished() {
    Value last;
    EXPECT_TRUE(look_until([&](const Value& s) {
      last = *s.find("cloud")->find("operation");
      return last.is_object() && last.find("phase")->as_string() != "pending";
    }));
    return last;
  }
  std::string outcome() {
    const Value op = finished();
    if (!op.is_object()) return "<none>";
    return op.find("phase")->as_string() == "done" ? text_of(*op.find("value")) : op.find("error")->as_string();
  }
  // Runs the request to its end, answering the host requests in turn.
  std::string run(std::uint64_t id, const std::string& request, const std::vector<std::string>& answers) {
    EXPECT_EQ(start(id, request), kOk);
    for (const std::string& answer : answers) EXPECT_EQ(reply(next_request().id, answer), kOk);
    std::string out = outcome();
    EXPECT_EQ(done(id), kOk);
    return out;
  }
  // The text with every object's members in name order, as polls write them.
  static std::string sorted(const std::string& text) {
    return core::json::write(parsed(text), core::json::MemberOrder::Sorted).value_or("<unreadable>");
  }
  std::string scope_text() const {
    return R"({"account_id":")" + std::string(kAccountId) + R"(","device_id":")" + device_uuid(1) +
           R"(","endpoint_id":")" + own_endpoint() + "\"}";
  }

  // The transport's cloud bookkeeping, changed or read under its lock.
  void with_cloud_state(const std::function<void(cloud_transfer::CloudTransferState&)>& step) {
    const auto client = ffi::find_transport(handle_);
    ASSERT_NE(client, nullptr);
    const std::lock_guard lock(client->cloud_state.lock);
    step(client->cloud_state.state);
  }

  std::vector<Value> listed_;
};

constexpr const char* kStep = R"("reply":{"result":"step","more":false})";
constexpr const char* kAck = R"("reply":{"result":"ack"})";

TEST_F(CloudOperations, CommandsAndRepliesThatDoNotReadAreRefusedAndChangeNothing) {
  sign_in();
  struct Case {
    std::string text;
    const char* answer;
  } cases[] = {
      {R"({"action":"cloud","id":1,"request":{"action":"disable","integration_id":"no-uuid"}})", kRefused},
      {R"({"action":"cloud","id":1,"request":{"action":"disable","integration_id":")" + std::string(kGrantId) +
           R"(","extra":1}})", kRefused},
      {R"({"action":"cloud","id":1,"request":{"action":"begin"}})", kRefused},
      {R"({"action":"cloud","id":1,"request":{"action":"begin","provider":"OneDrive"}})", kRefused},
      {R"({"action":"cloud","id":1,"request":{"action":"claim","link_id":5}})", kRefused},
      {R"({"action":"cloud","id":1,"request":["disable",")" + std::string(kGrantId) + R"(",1]})", kRefused},
      {R"({"action":"cloud","id":-1,"request":{"action":"list"}})", kRefused},
      {R"({"action":"cloud_done","id":"1"})", kRefused},
      {R"({"action":"cloud_reply","id":1,"reply":{"result":"ack","result":"ack"}})", kRefused},
      {R"({"action":"cloud_reply","id":1,"reply":{"result":"cloudkit_busy","retry_after_ms":1.5}})", kRefused},
      {R"({"action":"cloud_reply","id":1,"reply":{"result":"cloudkit_busy","retry_after_ms":-1}})", kRefused},
      {R"({"action":"cloud_reply","id":1,"reply":{"result":"integrations","integrations":[{"id":")" +
           std::string(kGrantId) + R"(","provider":"onedrive","grant_id":"g","enabled":true,"more":1}]}})",
       kRefused},
      {R"({"action":"cloud_reply","id":1,"reply":{"result":"ack","extra":1}})", kOk},
      {R"({"action":"cloud_reply","id":1,"reply":["cloudkit_busy",10]})", kOk},
      {R"({"action":"cloud_reply","id":1,"reply":null,"error":"Deferred"})", kOk},
      {R"({"action":"cloud_reply","id":1})", kOk},
      {R"({"action":"cloud_done","id":1})", kOk},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command(handle_, c.text), c.answer) << c.text;
    EXPECT_TRUE(operation().is_null()) << c.text;
  }
}

TEST_F(CloudOperations, ListAsksTheHostToCleanUpThenListsEachRequestOnce) {
  sign_in();
  ASSERT_EQ(start(7, R"({"action":"list","ignored":true})"), kOk);
  EXPECT_EQ(text_of(operation()), R"({"id":7,"phase":"pending"})");
  const HostRequest cleanup = next_request();
  EXPECT_EQ(cleanup.id, 1u);
  EXPECT_EQ(text_of(cleanup.command), R"({"action":"cleanup_revoked","scope":)" + scope_text() + "}");
  EXPECT_TRUE(look().find("cloud")->find("requests")->as_array().empty());
  EXPECT_TRUE(listed_.empty());
  ASSERT_EQ(reply(cleanup.id, kStep), kOk);
  const HostRequest list = next_request();
  EXPECT_EQ(list.id, 2u);
  EXPECT_EQ(text_of(list.command), R"({"action":"list","scope":)" + scope_text() + "}");
  const std::string integration =
      R"({"id":")" + std::string(kGrantId) + R"(","provider":"onedrive","grant_id":"g-1","enabled":true})";
  ASSERT_EQ(reply(list.id, R"("reply":["integrations",[{"enabled":true,"grant_id":"g-1","provider":{"onedrive":null},"id":"{)" +
                               std::string("0F8FAD5B-D9CB-469F-A165-70867728950E") + R"(}"}]])"),
            kOk);
  EXPECT_EQ(outcome(), sorted(R"({"integrations":[)" + integration + "]}"));
  // The finished operation stays until acknowledged, and holds the slot.
  EXPECT_EQ(start(8, R"({"action":"list"})"), kRefused);
  EXPECT_EQ(done(8), kOk);
  EXPECT_EQ(*finished().find("id")->to_u64(), 7u);
  EXPECT_EQ(done(7), kOk);
  EXPECT_TRUE(operation().is_null());

  struct Case {
    std::string answer;
    std::string outcome;
  } cases[] = {
      {kAck, "invalid_cloud_data"},
      {R"("error":"rejected")", "invalid_cloud_data"},
      {R"("reply":null)", "invalid_cloud_data"},
      {R"("error":"deferred","reply":{"result":"integrations","integrations":[]})", "paused"},
  };
  std::uint64_t id = 10;
  for (const Case& c : cases) EXPECT_EQ(run(++id, R"({"action":"list"})", {kStep, c.answer}), c.outcome) << c.answer;
}

TEST_F(CloudOperations, AnAskNobodyAnswersEndsAfterTwentySecondsAndItsLateReplyIsIgnored) {
  sign_in();
  std::atomic<std::int64_t> ahead{0};
  const auto clock = clock_ahead_by(ahead);
  ASSERT_EQ(start(1, R"({"action":"list"})"), kOk);
  const HostRequest cleanup = next_request();
  ahead = 19000;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(text_of(operation()), R"({"id":1,"phase":"pending"})");
  ahead = 20100;
  EXPECT_EQ(outcome(), "paused");
  EXPECT_EQ(reply(cleanup.id, kStep), kOk);
  EXPECT_EQ(outcome(), "paused");
  EXPECT_TRUE(look().find("cloud")->find("requests")->as_array().empty());
  EXPECT_TRUE(listed_.empty());
}

TEST_F(CloudOperations, DisableSendsTheIdInItsOwnFormThenCleansUp) {
  sign_in();
  const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  with_cloud_state([&](cloud_transfer::CloudTransferState& state) {
    for (const std::string& integration : {std::string(kGrantId), other}) {
      state.sync_backoff[{"peer", integration}] = cloud_transfer::Backoff{5, 2};
      state.garbage_waits[{"peer", integration}] = 9;
      state.retry_not_before[integration] = 7;
    }
  });
  ASSERT_EQ(start(3, R"({"action":"disable","integration_id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}"})"), kOk);
  const HostRequest disable = next_request();
  EXPECT_EQ(text_of(disable.command),
            sorted(R"({"action":"disable","scope":)" + scope_text() + R"(,"integration_id":")" + kGrantId + "\"}"));
  ASSERT_EQ(reply(disable.id, kAck), kOk);
  const HostRequest cleanup = next_request();
  EXPECT_EQ(cleanup.command.find("action")->as_string(), "cleanup_revoked");
  ASSERT_EQ(reply(cleanup.id, kStep), kOk);
  EXPECT_EQ(outcome(), R"({"disabled":true,"provider_revoked":false})");
  ASSERT_EQ(done(3), kOk);
  // The switched-off integration's bookkeeping is gone, the other's stays.
  with_cloud_state([&](cloud_transfer::CloudTransferState& state) {
    const cloud_transfer::PairKey gone{"peer", kGrantId};
    const cloud_transfer::PairKey kept{"peer", other};
    EXPECT_EQ(state.sync_backoff.count(gone), 0u);
    EXPECT_EQ(state.garbage_waits.count(gone), 0u);
    EXPECT_EQ(state.retry_not_before.count(kGrantId), 0u);
    EXPECT_EQ(state.sync_backoff.count(kept), 1u);
    EXPECT_EQ(state.garbage_waits.count(kept), 1u);
    EXPECT_EQ(state.retry_not_before.count(other), 1u);
  });
  // A refused clean-up fails the operation although the host switched it off.
  EXPECT_EQ(run(4, R"(["disable",")" + std::string(kGrantId) + "\"]", {kAck, R"("error":"rejected")"}),
            "invalid_cloud_data");
}

TEST_F(CloudOperations, AnOperationIsTakenOnlyWhenItMayRun) {
  sign_in();
  // A second one while the first waits, and after it finished.
  ASSERT_EQ(start(1, R"({"action":"list"})"), kOk);
  EXPECT_EQ(start(2, R"({"action":"list"})"), kRefused);
  EXPECT_EQ(*operation().find("id")->to_u64(), 1u);
  // A foreground change ends the waiting ask.
  (void)next_request();
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{"foreground":false}})"), kOk);
  EXPECT_EQ(outcome(), "paused");
  EXPECT_EQ(start(2, R"({"action":"list"})"), kRefused);
  ASSERT_EQ(done(1), kOk);

  struct Case {
    std::string preferences;
    std::string request;
    const char* answer;
  } cases[] = {
      {R"({"foreground":false})", R"({"action":"list"})", kRefused},
      {R"({"capturing":true})", R"({"action":"list"})", kRefused},
      {R"({"capturing":true})", R"({"action":"disable","integration_id":")" + std::string(kGrantId) + "\"}",
       kRefused},
      {R"({"keep_on_device":true})", R"({"action":"providers"})", kRefused},
      {R"({"keep_on_device":true})", R"({"action":"begin","provider":"google_drive"})", kRefused},
      {R"({"keep_on_device":true})", R"({"action":"list"})", kOk},
  };
  std::uint64_t id = 10;
  for (const Case& c : cases) {
    ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":)" + c.preferences + "}"), kOk);
    EXPECT_EQ(start(++id, c.request), c.answer) << c.preferences << " " << c.request;
    if (c.answer == kOk) {
      EXPECT_EQ(*operation().find("id")->to_u64(), id);
    } else {
      EXPECT_TRUE(operation().is_null()) << c.request;
    }
  }
  // Signed out: refused, and a running operation's slot is emptied.
  ASSERT_EQ(command(handle_, R"({"action":"logout"})"), kOk);
  EXPECT_TRUE(operation().is_null());
  ASSERT_EQ(command(handle_, R"({"action":"preferences","preferences":{}})"), kOk);
  EXPECT_EQ(start(20, R"({"action":"list"})"), kRefused);
  EXPECT_TRUE(operation().is_null());
}

TEST_F(CloudOperations, ProvidersAreFetchedWithTheHeadersAndChecked) {
  sign_in();
  EXPECT_EQ(run(1, R"({"action":"providers"})", {}),
            sorted(R"({"providers":[{"provider":"google_drive","available":true,"registration_id":"reg-g","scope":"https://www.googleapis.com/auth/drive.appdata"},)"
            R"({"provider":"onedrive","available":false,"registration_id":null,"scope":"offline_access https://graph.microsoft.com/Files.ReadWrite.AppFolder"},)"
            R"({"provider":"icloud","available":false,"registration_id":null,"scope":null,"reason":"provider_not_implemented"}]})"));
  const auto sent = service_.requests_to("/v1/cloud/providers");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].headers.at("x-quadrel-trust-version"), "1");
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer " + kToken);
  EXPECT_EQ(sent[0].headers.at("accept"), "application/json");
  EXPECT_EQ(sent[0].headers.count("x-quadrel-cloud-lease-version"), 0u);

  const std::string two = R"({"providers":[{"provider":"google_drive","available":true,"registration_id":"r","scope":"https://www.googleapis.com/auth/drive.appdata"},{"provider":"icloud","available":false,"reason":"provider_not_implemented"}]})";
  struct Case {
    ServiceReply answer;
    std::string outcome;
  } cases[] = {
      {ServiceReply(200, two), "service_unavailable"},
      {ServiceReply(302, "").with_header("Location", "https://elsewhere.test/"), "service_unavailable"},
      {ServiceReply(200, providers() + std::string(65537 - providers().size(), ' ')), "service_unavailable"},
      {ServiceReply(429, ""), "retry_later"},
      {ServiceReply(403, R"({"detail":"account_inactive"})"), "account_unavailable"},
  };
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    service_.queue("GET", "/v1/cloud/providers", c.answer);
    EXPECT_EQ(run(++id, R"({"action":"providers"})", {}), c.outcome) << c.answer.status;
  }
}

TEST_F(CloudOperations, BeginHandsTheCheckedAddressOnUnchanged) {
  sign_in();
  const std::string address = google_address();
  service_.queue("POST", "/v1/cloud/oauth/begin", ServiceReply(200, begun(address)));
  std::string origin = service_.url();
  origin.pop_back();
  EXPECT_EQ(run(1, R"({"action":"begin","provider":"google_drive"})", {}),
            sorted(R"({"link_id":")" + std::string(kLinkId) + R"(","authorization_url":)" + text_of(Value(address)) +
                   R"(,"service_origin":")" + origin + R"(","provider":"google_drive"})"));
  const auto sent = service_.requests_to("/v1/cloud/oauth/begin");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"provider":"google_drive"})");
  EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");

  struct Case {
    std::string request;
    std::string answer;  // "" when nothing is asked of the service
    std::string outcome;
  } cases[] = {
      {R"({"action":"begin","provider":"google_drive"})", begun(google_address("&login_hint=a")), "service_unavailable"},
      {R"({"action":"begin","provider":"google_drive"})", begun(address, kLinkId, "600001"), "service_unavailable"},
      {R"({"action":"begin","provider":"google_drive"})", begun(address, kLinkId, "0"), "service_unavailable"},
      {R"({"action":"begin","provider":"google_drive"})", begun(address, "3F2504E0-4F89-41D3-9A0C-0305E82C3301"),
       "service_unavailable"},
      {R"({"action":"begin","provider":"onedrive"})", "", "provider_unavailable"},
      {R"({"action":"begin","provider":"icloud"})", "", "provider_unavailable"},
  };
  std::uint64_t id = 1;
  for (const Case& c : cases) {
    if (!c.answer.empty()) service_.queue("POST", "/v1/cloud/oauth/begin", ServiceReply(200, c.answer));
    EXPECT_EQ(run(++id, c.request, {}), c.outcome) << c.request << " " << c.answer;
  }
  EXPECT_EQ(service_.requests_to("/v1/cloud/oauth/begin").size(), 5u);
}

TEST_F(CloudOperations, AClaimStaysPendingUntilTheGrantIsStoredWithoutItsAccessToken) {
  sign_in();
  const std::string claim_path = "/v1/cloud/oauth/" + std::string(kLinkId) + "/claim";
  // A link never begun is not sent.
  EXPECT_EQ(run(1, R"({"action":"claim","link_id":")" + std::string(kLinkId) + "\"}", {}), "link_expired");
  EXPECT_TRUE(service_.requests_to(claim_path).empty());

  service_.queue("POST", "/v1/cloud/oauth/begin", ServiceReply(200, begun(google_address())));
  ASSERT_NE(run(2, R"({"action":"begin","provider":"google_drive"})", {}).find(kLinkId), std::string::npos);
  const std::string claim = R"({"action":"claim","link_id":")" + std::string(kLinkId) + "\"}";
  service_.queue("POST", claim_path, ServiceReply(200, R"({"state":"pending"})"));
  EXPECT_EQ(run(3, claim, {}), R"({"pending":true})");

  const std::string grant = R"({"state":"linked","grant_id":")" + std::string(kGrantId) +
                            R"(","provider":"google_drive","registration_id":"reg-g","credential_version":1,)"
                            R"("access_token":"access-secret","refresh_token":"refresh-secret","expires_in":3600,)"
                            R"("access_expires_at_ms":1700000000000,"scope":"https://www.googleapis.com/auth/drive.appdata"})";
  with_cloud_state([](cloud_transfer::CloudTransferState& state) {
    state.check_not_before = 11;
    state.sync_peers["peer"].not_before = 12;
    state.sync_backoff[{"peer", kGrantId}] = cloud_transfer::Backoff{13, 3};
  });
  const auto waits_cleared = [&] {
    bool cleared = false;
    with_cloud_state([&](cloud_transfer::CloudTransferState& state) {
      const cloud_transfer::Backoff& pair = state.sync_backoff[{"peer", kGrantId}];
      cleared = !state.check_not_before && !state.sync_peers["peer"].not_before && !pair.not_before;
      EXPECT_EQ(pair.failures, 3u);
    });
    return cleared;
  };
  // A deferred configure keeps the link claimable, and the waits.
  service_.queue("POST", claim_path, ServiceReply(200, grant));
  EXPECT_EQ(run(4, claim, {R"("error":"deferred")"}), "paused");
  EXPECT_FALSE(waits_cleared());
  service_.queue("POST", claim_path, ServiceReply(200, grant));
  ASSERT_EQ(start(5, claim), kOk);
  const HostRequest configure = next_request();
  EXPECT_EQ(text_of(configure.command),
            sorted(R"({"action":"configure","scope":)" + scope_text() + R"(,"integration":{"id":")" + kGrantId +
                R"(","provider":"google_drive","grant_id":")" + kGrantId +
                R"(","enabled":true},"credential":{"grant_id":")" + kGrantId +
                R"(","provider":"google_drive","registration_id":"reg-g","credential_version":1,"refresh_token":"refresh-secret"}})"));
  ASSERT_EQ(reply(configure.id, kAck), kOk);
  EXPECT_EQ(outcome(), sorted(R"({"integration":{"id":")" + std::string(kGrantId) +
                              R"(","provider":"google_drive","grant_id":")" + kGrantId +
                              R"(","enabled":true},"pending":false})"));
  ASSERT_EQ(done(5), kOk);
  // A stored integration lets the cloud work start at once.
  EXPECT_TRUE(waits_cleared());
  const auto claims = service_.requests_to(claim_path);
  ASSERT_EQ(claims.size(), 3u);
  EXPECT_TRUE(claims[0].body.empty());
  // Used up: the next claim is not sent.
  EXPECT_EQ(run(6, claim, {}), "link_expired");
  EXPECT_EQ(service_.requests_to(claim_path).size(), 3u);
}

TEST_F(CloudOperations, AnExpiredLinkIsDroppedAndAFullTableRefusesANewOne) {
  sign_in();
  std::atomic<std::int64_t> ahead{0};
  const auto clock = clock_ahead_by(ahead);
  const std::string address = google_address();
  const auto link = [](int n) { return "3f2504e0-4f89-41d3-9a0c-0305e82c330" + std::to_string(n); };
  std::uint64_t id = 0;
  for (int n = 1; n <= 4; ++n) {
    service_.queue("POST", "/v1/cloud/oauth/begin", ServiceReply(200, begun(address, link(n), n == 1 ? "1000" : "600000")));
    ASSERT_NE(run(++id, R"({"action":"begin","provider":"google_drive"})", {}).find(link(n)), std::string::npos);
  }
  service_.queue("POST", "/v1/cloud/oauth/begin", ServiceReply(200, begun(address, link(5))));
  EXPECT_EQ(run(++id, R"({"action":"begin","provider":"google_drive"})", {}), "paused");
  ahead = 2000;  // the first link has expired
  EXPECT_EQ(run(++id, R"({"action":"claim","link_id":")" + link(1) + "\"}", {}), "link_expired");
  service_.queue("POST", "/v1/cloud/oauth/begin", ServiceReply(200, begun(address, link(6))));
  EXPECT_NE(run(++id, R"({"action":"begin","provider":"google_drive"})", {}).find(link(6)), std::string::npos);
  // The service says the link has run out: it is gone.
  service_.queue("POST", "/v1/cloud/oauth/" + link(2) + "/claim", ServiceReply(410, R"({"detail":"link_expired_retry"})"));
  EXPECT_EQ(run(++id, R"({"action":"claim","link_id":")" + link(2) + "\"}", {}), "link_expired");
  EXPECT_EQ(run(++id, R"({"action":"claim","link_id":")" + link(2) + "\"}", {}), "link_expired");
  EXPECT_EQ(service_.requests_to("/v1/cloud/oauth/" + link(2) + "/claim").size(), 1u);
}

}  // namespace
}  // namespace quadrel::testing
