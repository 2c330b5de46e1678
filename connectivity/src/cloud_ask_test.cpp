// Asking the host for the engine's cloud integrations, and closing a
// CloudKit reservation, on a client state this test plays the host of.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "cloud_client.h"
#include "cloudkit_credentials.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/wait.h"

namespace quadrel::cloud_client {
namespace {

using client::HostAnswer;
using core::cloud_sync::CloudKitOutcome;
using core::cloud_sync::OutcomeKind;
namespace actions = core::cloud_sync::integration_actions;
using quadrel::testing::wait_until;

Value parsed(const std::string& text) { return *core::json::parse(text); }

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::shared_ptr<std::promise<T>> out) {
  out->set_value(co_await std::move(work));
}
// Starts the work on the runtime; its result arrives in the future.
template <class T>
std::future<T> spawn(asio::any_io_executor executor, asio::awaitable<T> work) {
  auto out = std::make_shared<std::promise<T>>();
  auto future = out->get_future();
  asio::co_spawn(asio::make_strand(executor), deliver(std::move(work), std::move(out)), asio::detached);
  return future;
}

class HostAsks : public ::testing::Test {
 protected:
  HostAsks() {
    session->account_id = "acc";
    session->device_id = "dev";
    session->endpoint_id = "end";
    const std::lock_guard lock(client->main);
    client->state.session = session;
    client->state.session_active = true;
    client->state.status = parsed(R"({"phase":"online"})");
  }

  std::future<Result<Value>> ask(CloudIntegrationCommand command) {
    return spawn(runtime.executor(), ask_host(client, session, std::move(command), false, Asker::Worker));
  }
  static CloudIntegrationCommand list() { return actions::List{{"acc", "dev", "end"}}; }

  // The ids queued for the host, oldest first, taken as a poll takes them.
  std::vector<std::uint64_t> take_queued() {
    std::vector<std::uint64_t> ids;
    const std::lock_guard lock(client->cloud_requests.mutex);
    for (const auto& request : client->cloud_requests.queue) ids.push_back(request.id);
    client->cloud_requests.queue.clear();
    return ids;
  }
  std::size_t waiting() {
    const std::lock_guard lock(client->cloud_requests.mutex);
    return client->cloud_requests.pending.size();
  }
  bool until_waiting(std::size_t count) {
    return wait_until([&] { return waiting() == count; });
  }
  // Answers the first request that comes.
  std::uint64_t answer_next(HostAnswer::Kind kind, const std::string& reply = "{}") {
    std::vector<std::uint64_t> ids;
    const bool asked = wait_until([&] {
      ids = take_queued();
      return !ids.empty();
    });
    if (!asked) {
      ADD_FAILURE() << "nothing was asked";
      return 0;
    }
    client::handle_cloud_reply(*client, ids.front(), HostAnswer(kind, parsed(reply)));
    return ids.front();
  }

  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  testing::Runtime runtime;
};

std::uint16_t kind_of(const Result<Value>& result) { return result ? 0xffff : result.error().kind; }

TEST_F(HostAsks, NumbersStartAtOneAndAFifthWaitingAskQueuesNothing) {
  std::vector<std::future<Result<Value>>> asks;
  for (int i = 0; i < 4; ++i) asks.push_back(ask(list()));
  ASSERT_TRUE(until_waiting(4));
  EXPECT_EQ(take_queued(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  auto fifth = ask(list());
  EXPECT_EQ(kind_of(fifth.get()), cloud::kind::kNotWanted);
  EXPECT_TRUE(take_queued().empty());

  client::handle_cloud_reply(*client, 2, HostAnswer(HostAnswer::Kind::Answered, parsed(R"({"result":"ack"})")));
  const auto answered = asks[1].get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(core::json::write(*answered).value_or(""), R"({"result":"ack"})");
  auto next = ask(list());
  ASSERT_TRUE(until_waiting(4));
  EXPECT_EQ(take_queued(), (std::vector<std::uint64_t>{5}));

  // A reset closes every waiting ask at once.
  (void)client::reset_session(*client, false, false, 0);
  for (auto* waiting_ask : {&asks[0], &asks[2], &asks[3], &next}) {
    ASSERT_EQ(waiting_ask->wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(kind_of(waiting_ask->get()), cloud::kind::kNotWanted);
  }
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(HostAsks, RefusedAndDeferredAnswersAndTheCloudKitConversions) {
  struct Case {
    HostAnswer::Kind answer;
    Asker asker;
    TransferFailure expected;
  } cases[] = {
      {HostAnswer::Kind::Rejected, Asker::Worker, cloud::host_failure(true)},
      {HostAnswer::Kind::Deferred, Asker::Worker, cloud::host_failure(false)},
      {HostAnswer::Kind::Deferred, Asker::CloudKit, cloud::failure(cloud::kind::kCancelled)},
      {HostAnswer::Kind::Rejected, Asker::CloudKit,
       TransferFailure{cloud::kind::kDriveBusy, false, std::uint32_t{1}, {}}},
  };
  for (const Case& c : cases) {
    auto asked = spawn(runtime.executor(), ask_host(client, session, list(), false, c.asker));
    answer_next(c.answer);
    const auto result = asked.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << int(c.answer);
  }
}

TEST_F(HostAsks, InTheBackgroundOnlyTheClosingOfAReservationWaitsOn) {
  auto listed = ask(list());
  CloudIntegrationCommand settle = core::cloud_sync::CloudKitSettle{{"acc", "dev", "end"}, 1, {}, {}, "g", 1, {}};
  auto settling = ask(std::move(settle));
  ASSERT_TRUE(until_waiting(2));
  client->cloud_generation.fetch_add(1);
  {
    const std::lock_guard lock(client->main);
    client->state.preferences.foreground = false;
  }
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(kind_of(listed.get()), cloud::kind::kNotWanted);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(waiting(), 1u);
  // Signed out: it ends too.
  {
    const std::lock_guard lock(client->main);
    client->state.status = parsed(R"({"phase":"signed_out"})");
  }
  ASSERT_EQ(settling.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(kind_of(settling.get()), cloud::kind::kNotWanted);
}

// ---- Closing a CloudKit reservation -------------------------------------------------

using cloudkit_credentials::Closed;
using cloudkit_credentials::CloudKitContext;
using cloudkit_credentials::Reservation;

class CloudKitClosing : public HostAsks {
 protected:
  CloudKitClosing() {
    context->client = client;
    context->session = session;
    context->integration_id = *core::domain::parse_uuid("6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff");
    context->grant_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    context->container = "iCloud.app.quadrel";
    context->api_token_sha256 = std::string(64, 'a');
    context->credential_version = 3;
    context->open.push_back({request_id, 9, 3});
  }
  Reservation reservation() const { return {request_id, "iCloud.app.quadrel", std::string(64, 'a'), ""}; }
  std::future<Closed> settle(OutcomeKind kind, Reservation which) {
    CloudKitOutcome outcome;
    outcome.kind = kind;
    return spawn(runtime.executor(), cloudkit_credentials::settle(context, std::move(which), outcome));
  }
  std::future<Closed> reject() {
    return spawn(runtime.executor(), cloudkit_credentials::reject(context, reservation()));
  }
  static std::string settled(int version, bool available) {
    return R"({"result":"cloudkit_settled","credential_version":)" + std::to_string(version) +
           R"(,"available":)" + (available ? "true" : "false") + "}";
  }

  core::domain::Uuid request_id = *core::domain::parse_uuid("5a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff");
  std::shared_ptr<CloudKitContext> context = std::make_shared<CloudKitContext>();
};

TEST_F(CloudKitClosing, AReservationNotOpenIsNotSent) {
  Reservation unknown = reservation();
  unknown.request_id = *core::domain::parse_uuid("4a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff");
  Reservation other_credential = reservation();
  other_credential.api_token_sha256 = std::string(64, 'b');
  for (const Reservation& which : {unknown, other_credential}) {
    const Closed closed = settle(OutcomeKind::NotSent, which).get();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, cloud::kind::kStop);
  }
  EXPECT_TRUE(take_queued().empty());
}

TEST_F(CloudKitClosing, TheSettleCarriesTheReservationAndTheRepliesAreRecorded) {
  auto first = settle(OutcomeKind::Response, reservation());
  std::vector<std::uint64_t> ids;
  EXPECT_TRUE(wait_until([&] {
    const std::lock_guard lock(client->cloud_requests.mutex);
    for (const auto& request : client->cloud_requests.queue) {
      EXPECT_EQ(core::json::write(request.command, core::json::MemberOrder::Sorted).value_or(""),
                R"({"action":"cloudkit_settle","credential_version":3,"generation":9,)"
                R"("grant_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                R"("integration_id":"6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff",)"
                R"("outcome":{"kind":"response","successor":null},)"
                R"("request_id":"5a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff",)"
                R"("scope":{"account_id":"acc","device_id":"dev","endpoint_id":"end"}})");
      ids.push_back(request.id);
    }
    client->cloud_requests.queue.clear();
    return !ids.empty();
  }));
  ASSERT_EQ(ids.size(), 1u);
  client::handle_cloud_reply(*client, ids[0], HostAnswer(HostAnswer::Kind::Answered, parsed(settled(7, false))));
  EXPECT_TRUE(first.get());
  auto second = settle(OutcomeKind::NotSent, reservation());
  answer_next(HostAnswer::Kind::Answered, settled(5, true));
  EXPECT_TRUE(second.get());
  EXPECT_EQ(context->credential_version, 7u);
  EXPECT_FALSE(context->available);

  struct Case {
    bool reject;
    OutcomeKind outcome;
    std::string reply;
    std::optional<std::uint16_t> failure;
  } cases[] = {
      {false, OutcomeKind::NotSent, settled(8, true), std::nullopt},
      {false, OutcomeKind::AuthenticationRejected, settled(8, true), cloud::kind::kDriveBusy},
      {false, OutcomeKind::AuthenticationRejected, settled(9, false), std::nullopt},
      {false, OutcomeKind::Uncertain, settled(0, true), cloud::kind::kMalformed},
      {false, OutcomeKind::Uncertain, R"({"result":"ack"})", cloud::kind::kMalformed},
      {true, OutcomeKind::NotSent, settled(10, true), cloud::kind::kDriveBusy},
      {true, OutcomeKind::NotSent, settled(10, false), std::nullopt},
  };
  for (const Case& c : cases) {
    auto closing = c.reject ? reject() : settle(c.outcome, reservation());
    answer_next(HostAnswer::Kind::Answered, c.reply);
    const Closed closed = closing.get();
    EXPECT_EQ(closed ? std::optional<std::uint16_t>() : std::optional(closed.error().kind), c.failure) << c.reply;
    if (!closed && closed.error().kind == cloud::kind::kDriveBusy) {
      EXPECT_EQ(closed.error().retry_after_s, 1u);
    }
  }
}

// ---- Borrowing a CloudKit token -------------------------------------------------------

using cloudkit_credentials::CloudKitLease;
using cloudkit_credentials::CredentialScope;
using cloudkit_credentials::Lent;

class CloudKitLending : public CloudKitClosing {
 protected:
  static constexpr std::uint64_t kNow = 1700000000000;

  CloudKitLending() { context->environment = "development"; }
  CredentialScope scope() const { return {"iCloud.app.quadrel", std::string(64, 'a'), "development"}; }
  std::future<Lent<CloudKitLease>> reserve(CredentialScope which) {
    return spawn(runtime.executor(), cloudkit_credentials::reserve(context, std::move(which)));
  }
  // Waits for the reservation ask, checks what it carries, and answers it
  // with `reply`, "$ID" standing for the request id it carried.
  std::string answer_reserve(std::string reply) {
    std::optional<std::pair<std::uint64_t, Value>> asked;
    const bool came = wait_until([&] {
      const std::lock_guard lock(client->cloud_requests.mutex);
      if (client->cloud_requests.queue.empty()) return false;
      asked.emplace(client->cloud_requests.queue.front().id, client->cloud_requests.queue.front().command);
      client->cloud_requests.queue.clear();
      return true;
    });
    if (!came) {
      ADD_FAILURE() << "nothing was asked";
      return {};
    }
    const Value& command = asked->second;
    const Value* id = command.find("request_id");
    if (id == nullptr || !id->is_string()) {
      ADD_FAILURE() << "no request id";
      return {};
    }
    const std::string request_id = id->as_string();
    Value expected = parsed(R"({"action":"cloudkit_reserve","api_token_sha256":")" + std::string(64, 'a') +
                            R"(","container":"iCloud.app.quadrel","credential_version":3,)"
                            R"("environment":"development","grant_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                            R"("integration_id":"6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff","now_ms":)" +
                            std::to_string(kNow) + R"(,"request_id":")" + request_id +
                            R"(","scope":{"account_id":"acc","device_id":"dev","endpoint_id":"end"}})");
    EXPECT_EQ(core::json::write(command, core::json::MemberOrder::Sorted).value_or(""),
              core::json::write(expected, core::json::MemberOrder::Sorted).value_or(""));
    // A random version-4 id, written lower-case and hyphenated.
    EXPECT_EQ(request_id.size(), 36u);
    EXPECT_EQ(request_id[14], '4');
    EXPECT_EQ(request_id, core::domain::format_uuid(*core::domain::parse_uuid(request_id)));
    for (std::size_t at = reply.find("$ID"); at != std::string::npos; at = reply.find("$ID")) {
      reply.replace(at, 3, request_id);
    }
    client::handle_cloud_reply(*client, asked->first, HostAnswer(HostAnswer::Kind::Answered, parsed(reply)));
    return request_id;
  }
  static std::string reserved(const std::string& id, std::uint64_t generation, std::uint64_t version,
                              const std::string& token, std::uint64_t until) {
    return R"({"result":"cloudkit_reserved","request_id":")" + id + R"(","generation":)" +
           std::to_string(generation) + R"(,"credential_version":)" + std::to_string(version) +
           R"(,"web_auth_token":")" + token + R"(","lease_until_ms":)" + std::to_string(until) + "}";
  }

  core::platform::testing::ScopedClock clock{[] { return std::int64_t(kNow); }};
};

TEST_F(CloudKitLending, AnotherCredentialOrNoTokenAsksNothing) {
  struct Case {
    CredentialScope scope;
    bool available;
    std::uint16_t failure;
  } cases[] = {
      {{"iCloud.app.quadrel", std::string(64, 'b'), "development"}, true, cloud::kind::kStop},
      {{"iCloud.app.quadrel", std::string(64, 'a'), "production"}, true, cloud::kind::kStop},
      {{"iCloud.app.other", std::string(64, 'a'), "development"}, true, cloud::kind::kStop},
      {scope(), false, cloud::kind::kReauthorization},
  };
  for (const Case& c : cases) {
    context->available = c.available;
    const auto lent = reserve(c.scope).get();
    ASSERT_FALSE(lent);
    EXPECT_EQ(lent.error().kind, c.failure) << c.scope.environment;
    EXPECT_TRUE(take_queued().empty());
  }
}

TEST_F(CloudKitLending, TheHostsAnswerIsJudgedAgainstTheRequest) {
  const std::string request = "6a1b0e64-3c2d-4f7a-8e9b-000000000000";
  struct Case {
    std::string reply;
    std::optional<std::uint16_t> failure;
    std::optional<std::uint32_t> retry_after_s;
  } cases[] = {
      {reserved("$ID", 4, 3, "tok+/=", kNow + 1), std::nullopt, std::nullopt},
      {reserved(request, 4, 3, "tok", kNow + 1), cloud::kind::kMalformed, std::nullopt},
      {reserved("$ID", 4, 2, "tok", kNow + 1), cloud::kind::kMalformed, std::nullopt},
      {reserved("$ID", 0, 3, "tok", kNow + 1), cloud::kind::kMalformed, std::nullopt},
      {reserved("$ID", 4, 3, "tok", kNow), cloud::kind::kMalformed, std::nullopt},
      {reserved("$ID", 4, 3, "", kNow + 1), cloud::kind::kReauthorization, std::nullopt},
      {reserved("$ID", 4, 3, "t k", kNow + 1), cloud::kind::kReauthorization, std::nullopt},
      {reserved("$ID", 4, 3, std::string(16385, 't'), kNow + 1), cloud::kind::kReauthorization, std::nullopt},
      {R"({"result":"cloudkit_busy","retry_after_ms":0})", cloud::kind::kDriveBusy, 1},
      {R"({"result":"cloudkit_busy","retry_after_ms":1000})", cloud::kind::kDriveBusy, 1},
      {R"({"result":"cloudkit_busy","retry_after_ms":1001})", cloud::kind::kDriveBusy, 2},
      {R"({"result":"cloudkit_busy","retry_after_ms":18446744073709551615})", cloud::kind::kDriveBusy, 90},
      {settled(3, true), cloud::kind::kMalformed, std::nullopt},
      {settled(0, false), cloud::kind::kMalformed, std::nullopt},
      {R"({"result":"ack"})", cloud::kind::kMalformed, std::nullopt},
  };
  for (const Case& c : cases) {
    auto lending = reserve(scope());
    const std::string id = answer_reserve(c.reply);
    const auto lent = lending.get();
    const auto kind = lent ? std::optional<std::uint16_t>() : std::optional(lent.error().kind);
    EXPECT_EQ(kind, c.failure) << c.reply.substr(0, 120);
    if (!lent) {
      EXPECT_EQ(lent.error().retry_after_s, c.retry_after_s) << c.reply;
      // A refused lending leaves no lease to settle.
      EXPECT_FALSE(cloudkit_credentials::find_lease(*context, *core::domain::parse_uuid(id)));
      continue;
    }
    EXPECT_EQ(std::string(lent->web_auth_token.begin(), lent->web_auth_token.end()), "tok+/=");
    EXPECT_EQ(core::domain::format_uuid(lent->request_id), id);
    const auto lease = cloudkit_credentials::find_lease(*context, lent->request_id);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->generation, 4u);
    EXPECT_EQ(lease->credential_version, 3u);
  }
}

TEST_F(CloudKitLending, AnUnavailableSettlementIsKeptAndANewerVersionMovesTheBrokerOn) {
  auto lending = reserve(scope());
  answer_reserve(settled(5, false));
  const auto lent = lending.get();
  ASSERT_FALSE(lent);
  EXPECT_EQ(lent.error().kind, cloud::kind::kReauthorization);
  EXPECT_EQ(context->credential_version, 5u);
  EXPECT_FALSE(context->available);
  // No token now: the host is not asked until a settlement says otherwise.
  EXPECT_EQ(reserve(scope()).get().error().kind, cloud::kind::kReauthorization);
  EXPECT_TRUE(take_queued().empty());

  context->available = true;
  context->credential_version = 3;
  auto newer = reserve(scope());
  answer_reserve(reserved("$ID", 2, 8, "tok", kNow + 5));
  ASSERT_TRUE(newer.get());
  EXPECT_EQ(context->credential_version, 8u);
}

TEST_F(CloudKitLending, TheRingKeepsTheNewestLeasesAndLookingLeavesThem) {
  context->open.clear();
  std::vector<core::domain::Uuid> ids;
  for (std::size_t i = 0; i <= cloudkit_credentials::kMaxLeases; ++i) {
    auto lending = reserve(scope());
    answer_reserve(reserved("$ID", i + 1, 3, "tok", kNow + 1));
    auto lent = lending.get();
    ASSERT_TRUE(lent);
    ids.push_back(lent->request_id);
  }
  EXPECT_EQ(context->open.size(), cloudkit_credentials::kMaxLeases);
  EXPECT_EQ(cloudkit_credentials::find_lease(*context, ids.front()).error().kind, cloud::kind::kStop);
  for (int twice = 0; twice < 2; ++twice) {
    const auto second = cloudkit_credentials::find_lease(*context, ids[1]);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->generation, 2u);
  }
  // The oldest lease can no longer be settled.
  Reservation gone = reservation();
  gone.request_id = ids.front();
  gone.environment = "development";
  EXPECT_EQ(settle(OutcomeKind::NotSent, gone).get().error().kind, cloud::kind::kStop);
  EXPECT_TRUE(take_queued().empty());
}

TEST(CloudKitLeases, AZeroRequestIdOrAnUnusableTokenGivesNoLease) {
  const core::domain::Uuid some = *core::domain::parse_uuid("5a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff");
  struct Case {
    core::domain::Uuid id;
    std::string token;
    bool lent;
  } cases[] = {
      {some, "t", true},
      {some, std::string(16384, '~'), true},
      {core::domain::Uuid{}, "t", false},
      {some, "t\x7f", false},
      {some, std::string(16385, 't'), false},
  };
  for (const Case& c : cases) {
    const auto lease = cloudkit_credentials::make_lease(c.id, core::text::SecureString(c.token.begin(), c.token.end()));
    EXPECT_EQ(bool(lease), c.lent) << c.token.size();
    if (!lease) {
      EXPECT_EQ(lease.error().kind, cloud::kind::kReauthorization);
    }
  }
}

}  // namespace
}  // namespace quadrel::cloud_client
