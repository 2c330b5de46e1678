// A transfer run against the scripted account service and a scripted
// host: what it opens before it moves anything (the lease and the
// provider access), its questions to the host under the lease, and the
// order and bounds of its steps.
#include "account_cloud.h"
#include "cloud_transfer/garbage_pass.h"
#include "cloud_transfer/link_receive.h"
#include "cloud_transfer/object_upload.h"
#include "cloud_transfer/provider_access.h"
#include "cloud_transfer/provider_operations.h"
#include "cloud_transfer/run_steps.h"
#include "cloud_transfer/transfer_lease.h"
#include "cloud_transfer/transfer_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <chrono>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "cloud_provider/icloud/cloudkit_fixture.h"
#include "json/parse.h"
#include "json/write.h"
#include "platform/clock.h"
#include "text/base64.h"
#include "text/digest.h"
#include "url/url.h"
#include "testing/account_fixture.h"
#include "testing/host_script.h"
#include "testing/transfer_sign_in.h"
#include "testing/wait.h"

namespace quadrel::cloud_transfer {
// A named namespace: coroutine frames hold some of the helpers' types.
namespace run_tests {

using quadrel::testing::device_uuid;
using quadrel::testing::endpoint_of;
using quadrel::testing::kAccountId;
using quadrel::testing::ServiceReply;

constexpr const char* kLeaseGrant = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kLeaseIntegration = "6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff";
constexpr const char* kForeignIntegration = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

// The defaults match LeaseFixture's integration. A test that changes the provider must pass it
// here too, or check_lease rejects the answer and the run does not start. Changing the purpose or
// the device is how the refusal cases get a well-formed answer with status 200 that still does not
// fit.
std::string lease_answer(const std::string& peer_device, const std::string& tail = R"("valid_for_ms":30000)",
                         const std::string& purpose = "cloud_sync", const std::string& provider = "google_drive") {
  return testing::cloud_lease_answer(peer_device, kLeaseGrant, tail, purpose, provider);
}

// Signed in against the scripted service, in front, sync on, one approved
// peer listed unrevoked.
class LeaseFixture : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the bodies can rely on being
  // signed in. Clearing the approval given here is how later tests make may_run fail.
  void SetUp() override {
    ASSERT_TRUE(testing::sign_in_for_transfers(*client, session, service, runtime.executor(), peer));
  }
  // Blocks until the lease is granted or refused. The generation is read at the call, so the lease
  // starts out current, and `integration` is read then as well: a test changes the member first
  // and acquires afterwards.
  LeaseResult acquire() {
    return runtime.run(acquire_transfer_lease(client, session, peer, integration, client->cloud_generation.load()));
  }
  // A lease held without the service: its expiry `ahead_ms` from now.
  TransferContext held_context(std::int64_t ahead_ms = 60000) {
    // The clock is read in milliseconds and scaled to the nanoseconds LeaseExpiry holds: 300 ms
    // ahead is now plus 300,000,000 ns. No renewal task stands behind this context, so the expiry
    // stays put, and what ends it is the fixture's `loss` sender, the time running out, or a
    // change to the client.
    const Instant expiry = (core::platform::monotonic_ms() + ahead_ms) * 1'000'000;
    return TransferContext{peer, client, session, std::make_shared<LeaseExpiry>(expiry), loss->watch(),
                           client->cloud_generation.load()};
  }
  static bool lost(const TransferContext& context) {
    // Either sign counts. renew_lease cancels explicitly when it leaves its loop, whereas a
    // renewal aborted in its sleep may only let the sending end go. The wait has to poll because
    // both happen on the runtime and not in the test's thread.
    return quadrel::testing::wait_until([&] {
      const cloud_provider::CancelState state = context.lease_loss->value();
      return state.cancelled || state.sender_gone;
    });
  }

  testing::AccountService service;
  testing::Runtime runtime;
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  PeerScope peer{kAccountId, device_uuid(2), endpoint_of(2)};
  CloudIntegration integration{kLeaseIntegration, core::cloud_sync::CloudProvider::GoogleDrive, kLeaseGrant, true};
  // Must stay alive while a context from held_context is in use, since a sender that is gone reads
  // as a lost lease. A cancelled sender is spent, so a test that cancels in a loop puts a new one
  // here for each case.
  std::unique_ptr<cloud_provider::CancelSender> loss = std::make_unique<cloud_provider::CancelSender>();
};

TEST_F(LeaseFixture, ARefusedLeaseSaysWhyAndStartsNoRenewal) {
  const struct {
    const char* label;
    std::function<ServiceReply()> reply;  // none: nothing may be sent
    std::string code;
  } cases[] = {
      {"busy service", [] { return ServiceReply(409, R"({"detail":"try_later"})"); }, "retry_later"},
      {"inactive account", [] { return ServiceReply(403, R"({"detail":"account_inactive"})"); },
       "account_unavailable"},
      {"grant gone", [] { return ServiceReply(409, R"({"detail":"invalid_grant"})"); }, "reauthorization_required"},
      {"expired link", [] { return ServiceReply(409, R"({"detail":"link_expired_retry"})"); }, "link_expired"},
      {"a lease of another purpose", [] { return ServiceReply(200, lease_answer(device_uuid(2), R"("valid_for_ms":30000)", "sync")); },
       "service_unavailable"},
      {"a lease for another device", [] { return ServiceReply(200, lease_answer(device_uuid(3))); },
       "service_unavailable"},
  };
  // One reply is queued and one request expected per case, so a retry inside acquire would show as
  // a count of 2. The last two cases answer 200 and get past the request; it is check_lease that
  // turns them into an account failure, reported with the same kind as a refusal by the service.
  for (const auto& c : cases) {
    service.clear_requests();
    service.queue("POST", "/v1/cloud/lease", c.reply());
    LeaseResult result = acquire();
    ASSERT_EQ(result.index(), 1u) << c.label;
    const auto& failure = std::get<cloud::TransferFailure>(result);
    EXPECT_EQ(failure.kind, cloud::kind::kAccountCloud) << c.label;
    EXPECT_EQ(cloud::error_code(failure), c.code) << c.label;
    EXPECT_EQ(service.requests_to("/v1/cloud/lease").size(), 1u) << c.label;
  }
  // No renewal follows a refusal.
  std::this_thread::sleep_for(std::chrono::milliseconds(kLeaseRenewalMs + 300));
  // The wait was 2,300 ms, one renewal period of 2,000 ms and some slack, so a renewal started by
  // one of the cases would have been sent by now. The one request counted is the last case's own,
  // as the list is cleared at the head of the loop.
  EXPECT_EQ(service.requests_to("/v1/cloud/lease").size(), 1u);

  // A peer no longer approved: nothing is asked.
  service.clear_requests();
  {
    // The lock is confined to its own block, so it is free again before the coroutine runs. With
    // no approved peer left, may_run fails ahead of the first request, which is why the kind is
    // kNotWanted rather than kAccountCloud and the service sees nothing at all.
    const std::lock_guard lock(client->main);
    client->state.approved_peers.clear();
  }
  LeaseResult refused = acquire();
  ASSERT_EQ(refused.index(), 1u);
  EXPECT_EQ(std::get<cloud::TransferFailure>(refused).kind, cloud::kind::kNotWanted);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(LeaseFixture, AHeldLeaseIsRenewedEveryTwoSecondsAndLetGoWithTheRun) {
  service.on("POST", "/v1/cloud/lease", ServiceReply(200, lease_answer(device_uuid(2))));
  LeaseResult result = acquire();
  ASSERT_EQ(result.index(), 0u);
  std::optional<TransferContext> kept;
  {
    // Moving the lease into this block makes the closing brace the moment it is dropped. The
    // moved-from lease left in `result` has no renewal handle any more, because the move
    // constructor empties it, so its later destruction aborts nothing a second time.
    const TransferLease lease = std::move(std::get<TransferLease>(result));
    // A copy of the context shares the expiry and the loss watch with the lease but does not hold
    // the renewal, so it can still observe the loss after the lease itself is gone.
    kept = lease.context();
    const auto requests = service.requests_to("/v1/cloud/lease");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"peer":{"account_id":")" + std::string(kAccountId) + R"(","device_id":")" +
                                    device_uuid(2) + R"(","endpoint_id":")" + endpoint_of(2) +
                                    R"("},"provider":"google_drive","grant_id":")" + kLeaseGrant + R"("})");
    EXPECT_EQ(requests[0].headers.at("x-quadrel-cloud-lease-version"), "2");
    const Instant first_expiry = lease.context().lease_expiry->get();
    EXPECT_TRUE(still_current(lease.context()));
    // The second request is the renewal, sent about two seconds after the first. It reaches the
    // service before its answer reaches renew_lease, so the new expiry is waited for separately
    // and not read straight away.
    ASSERT_TRUE(service.wait_for_requests(2));
    quadrel::testing::wait_until([&] { return lease.context().lease_expiry->get() > first_expiry; });
    EXPECT_GT(lease.context().lease_expiry->get(), first_expiry);
    EXPECT_TRUE(still_current(lease.context()));
  }
  // Let go with the run: the renewal ends, the lease counts as lost and
  // nothing more is asked.
  ASSERT_TRUE(lost(*kept));
  EXPECT_FALSE(still_current(*kept));
  // Counted only after the loss has been seen, since a renewal could still have been under way
  // when the block closed. From here on the count has to hold still for longer than one renewal
  // period.
  const std::size_t sent = service.requests_to("/v1/cloud/lease").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(kLeaseRenewalMs + 300));
  EXPECT_EQ(service.requests_to("/v1/cloud/lease").size(), sent);
}

TEST_F(LeaseFixture, AFailedRenewalLosesTheLeaseAndTheNextQuestionFailsAtOnce) {
  // The first answer grants the lease and the second fails the renewal. The lease object stays
  // alive through the test, so the loss observed comes from renew_lease breaking out of its loop
  // on the 503, and not from the lease being dropped.
  service.queue("POST", "/v1/cloud/lease", ServiceReply(200, lease_answer(device_uuid(2))));
  service.queue("POST", "/v1/cloud/lease", ServiceReply(503, "{}"));
  LeaseResult result = acquire();
  ASSERT_EQ(result.index(), 0u);
  const TransferLease lease = std::move(std::get<TransferLease>(result));
  ASSERT_TRUE(lost(lease.context()));
  EXPECT_FALSE(still_current(lease.context()));
  // still_current fails before ask_into is started, so the call returns although nobody plays the
  // host. The empty record queue at the end agrees with that: there is nothing for a host to pick
  // up.
  auto asked = runtime.run(ask_host_under_lease(lease.context(), core::cloud_sync::cloud_actions::Apply{}));
  ASSERT_EQ(asked.index(), 1u);
  EXPECT_EQ(std::get<cloud::TransferFailure>(asked).kind, cloud::kind::kNotWanted);
  const std::lock_guard lock(client->records.mutex);
  EXPECT_TRUE(client->records.queue.empty());
}

using AskResult = std::variant<core::cloud_sync::CloudReply, cloud::TransferFailure>;

TEST_F(LeaseFixture, AQuestionUnderTheLeaseTakesOnlyACloudReplyWhileTheLeaseHolds) {
  using Kind = client::HostAnswer::Kind;
  // Follows read_cloud_answer branch by branch. Anything but Answered gives kHostAnswered, with
  // the flag telling a refusal from a deferral; an answer whose result is not `cloud` gives
  // kProtocol, and so does a cloud reply that read_cloud_reply cannot take, here a step without
  // its `more`.
  const struct {
    const char* label;
    Kind kind;
    const char* reply;
    std::optional<std::uint16_t> failure;  // none: the reply "step"
    bool flag;
  } cases[] = {
      {"a cloud reply", Kind::Answered, R"({"result":"cloud","reply":{"result":"step","more":true}})", std::nullopt,
       false},
      {"deferred", Kind::Deferred, "null", cloud::kind::kHostAnswered, false},
      {"refused", Kind::Rejected, "null", cloud::kind::kHostAnswered, true},
      {"not a cloud reply", Kind::Answered, R"({"result":"ack"})", cloud::kind::kProtocol, false},
      {"a cloud reply that does not read", Kind::Answered, R"({"result":"cloud","reply":{"result":"step"}})",
       cloud::kind::kProtocol, false},
  };
  for (const auto& c : cases) {
    const TransferContext context = held_context();
    // Spawned, not run: the question stays open until this thread, playing the host, has taken the
    // request and replied. Waiting for the result first would leave nobody to answer.
    std::future<AskResult> asked = asio::co_spawn(
        asio::make_strand(runtime.executor()),
        ask_host_under_lease(context, core::cloud_sync::cloud_actions::Apply{}), asio::use_future);
    const auto request = testing::take_record_request(*client);
    ASSERT_TRUE(request) << c.label;
    EXPECT_EQ(request->peer, peer) << c.label;
    EXPECT_EQ(core::json::write(request->command).value(),
              R"({"action":"cloud","command":{"action":"apply","integration_id":"00000000-0000-0000-0000-000000000000"}})")
        << c.label;
    EXPECT_TRUE(client::handle_reply(*client, request->id,
                                     client::HostAnswer(c.kind, core::json::parse(c.reply).value())))
        << c.label;
    const AskResult result = asked.get();
    if (!c.failure) {
      ASSERT_EQ(result.index(), 0u) << c.label;
      const auto& reply = std::get<core::cloud_sync::CloudReply>(result);
      ASSERT_TRUE(std::holds_alternative<core::cloud_sync::cloud_results::Step>(reply)) << c.label;
      EXPECT_TRUE(std::get<core::cloud_sync::cloud_results::Step>(reply).more) << c.label;
      continue;
    }
    ASSERT_EQ(result.index(), 1u) << c.label;
    EXPECT_EQ(std::get<cloud::TransferFailure>(result).kind, *c.failure) << c.label;
    EXPECT_EQ(std::get<cloud::TransferFailure>(result).flag, c.flag) << c.label;
  }
}

TEST_F(LeaseFixture, ALeaseLostOrRunOutWhileTheHostIsSilentWithdrawsTheQuestion) {
  const struct {
    const char* label;
    std::int64_t ahead_ms;
    bool cancel;
  } cases[] = {{"lost", 60000, true}, {"run out", 300, false}};
  for (const auto& c : cases) {
    // Case one cancels its sender, and a cancelled sender would make the next context lost before
    // its question went out. The second case leaves its sender alone and lets the 300 ms expiry
    // pass instead, which until_lease_lost notices on one of its 50 ms looks.
    loss = std::make_unique<cloud_provider::CancelSender>();
    const TransferContext context = held_context(c.ahead_ms);
    std::future<AskResult> asked = asio::co_spawn(
        asio::make_strand(runtime.executor()),
        ask_host_under_lease(context, core::cloud_sync::cloud_actions::Apply{}), asio::use_future);
    ASSERT_TRUE(testing::take_record_request(*client)) << c.label;
    if (c.cancel) loss->cancel();
    // Bounded, so a question that is not withdrawn fails the test instead of hanging it in get().
    // The host gives no reply in either case.
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.label;
    const AskResult result = asked.get();
    ASSERT_EQ(result.index(), 1u) << c.label;
    EXPECT_EQ(std::get<cloud::TransferFailure>(result).kind, cloud::kind::kNotWanted) << c.label;
    const std::lock_guard lock(client->records.mutex);
    // Withdrawing must also clear the client's record of open questions, or a late reply from the
    // host would still find one to answer.
    EXPECT_TRUE(client->records.pending.empty()) << c.label;
  }
}

// ---- Provider access ----------------------------------------------------

std::string credential_answer(const std::string& integration_tail, const std::string& credential) {
  // `integration_tail` goes right behind the id's characters: it has to open with the quote that
  // closes the id and end with the brace that closes the integration object. `credential` is a
  // whole JSON object of its own.
  return R"({"result":"credential","integration":{"id":")" + std::string(kLeaseIntegration) + integration_tail +
         R"(,"credential":)" + credential + "}";
}
const std::string kDriveIntegration = R"(","provider":"google_drive","grant_id":")" + std::string(kLeaseGrant) +
                                      R"(","enabled":true})";
// Version 3 with refresh token ref-1 is the state before a refresh; refreshed_grant answers with
// version 4 and ref-2. The tests tell from these values which credential was sent, stored or
// cached.
const std::string kDriveCredential = R"({"grant_id":")" + std::string(kLeaseGrant) +
                                     R"(","provider":"google_drive","registration_id":"reg-1","credential_version":3,)"
                                     R"("refresh_token":"ref-1"})";
std::string refreshed_grant(const std::string& access_token = "fresh-token") {
  return R"({"state":"linked","grant_id":")" + std::string(kLeaseGrant) +
         R"(","provider":"google_drive","registration_id":"reg-1","credential_version":4,"access_token":")" +
         access_token +
         R"(","refresh_token":"ref-2","expires_in":3600,"access_expires_at_ms":1700000000000,)"
         R"("scope":"https://www.googleapis.com/auth/drive.appdata"})";
}

class AccessFixture : public LeaseFixture {
 protected:
  // Uses a held context, so no lease request shows up at the service and the refreshes can be
  // counted alone. It returns a future because open_provider_access stops at its question for the
  // credentials, which the test thread answers through host_answers.
  std::future<AccessResult> open() {
    return asio::co_spawn(asio::make_strand(runtime.executor()), open_provider_access(held_context(), integration),
                          asio::use_future);
  }
  // Answers the next integration request, which must be `action`.
  void host_answers(const char* action, client::HostAnswer answer, std::string* command = nullptr) {
    const auto request = testing::take_cloud_request(*client);
    ASSERT_TRUE(request) << action;
    EXPECT_EQ(request->command.find("action")->as_string(), action);
    if (command != nullptr) *command = core::json::write(request->command).value();
    client::handle_cloud_reply(*client, request->id, std::move(answer));
  }
  static client::HostAnswer answered(const std::string& text) {
    return client::HostAnswer(client::HostAnswer::Kind::Answered, core::json::parse(text).value());
  }
  void cache(Instant expires, std::uint64_t version, const char* token = "cached-token",
             core::cloud_sync::CloudProvider provider = core::cloud_sync::CloudProvider::GoogleDrive) {
    // Fills in what ties a cached token to kDriveCredential: grant, registration id and, by
    // default, provider. Expiry and version are left to the caller, because they decide whether
    // the token is reused. The entry is filed under the integration's id, with the state's lock
    // held for the change.
    AccessToken entry;
    entry.provider = provider;
    entry.grant_id = kLeaseGrant;
    entry.registration_id = "reg-1";
    entry.credential_version = version;
    entry.token = token;
    entry.expires = expires;
    const std::lock_guard lock(client->cloud_state.lock);
    put_access_token(client->cloud_state.state, kLeaseIntegration, std::move(entry), 0);
  }
  static std::string token_of(const AccessResult& result) {
    // std::get throws when the result is a failure or the access holds a CloudKit session, so this
    // fits only results that have opened with an access token.
    const auto& session = std::get<cloud_provider::ProviderSession>(std::get<ProviderAccess>(result).session);
    return std::string(session.token.begin(), session.token.end());
  }
};

TEST_F(AccessFixture, ARefreshedTokenIsStoredWithTheEngineBeforeItIsCachedAndUsed) {
  // One refresh answer only. Nothing is cached at this point, so the first opening must go through
  // credentials, refresh and update_credential, and only then hand out the token; the host's
  // answer to update_credential is what releases it.
  service.queue("POST", "/v1/cloud/oauth/refresh", ServiceReply(200, refreshed_grant()));
  auto opened = open();
  std::string asked;
  host_answers("credentials", answered(credential_answer(kDriveIntegration, kDriveCredential)), &asked);
  EXPECT_EQ(asked, R"({"action":"credentials","scope":{"account_id":")" + std::string(kAccountId) +
                       R"(","device_id":")" + device_uuid(1) + R"(","endpoint_id":")" + endpoint_of(1) +
                       R"("},"integration_id":")" + kLeaseIntegration + R"("})");
  std::string update;
  host_answers("update_credential", answered(R"({"result":"ack"})"), &update);
  EXPECT_NE(update.find(R"("credential":{"grant_id":")" + std::string(kLeaseGrant) +
                        R"(","provider":"google_drive","registration_id":"reg-1","credential_version":4,)"
                        R"("refresh_token":"ref-2"})"),
            std::string::npos)
      << update;
  const AccessResult result = opened.get();
  ASSERT_EQ(result.index(), 0u);
  EXPECT_EQ(token_of(result), "fresh-token");
  const auto refreshes = service.requests_to("/v1/cloud/oauth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].body, R"({"grant_id":")" + std::string(kLeaseGrant) + R"(","refresh_token":"ref-1"})");
  {
    const std::lock_guard lock(client->cloud_state.lock);
    const AccessToken& cached = client->cloud_state.state.access_tokens.at(kLeaseIntegration);
    EXPECT_EQ(cached.credential_version, 4u);
    EXPECT_EQ(std::string(cached.token.begin(), cached.token.end()), "fresh-token");
  }
  // The next run, with the credential the engine now keeps, takes the
  // cached token: no refresh, no update.
  std::string stored = kDriveCredential;
  // Rewrites the 22 characters `"credential_version":3` to version 4, the one the engine was told
  // to keep. The cached token carries version 4 too, so the pair fits; with the older text the
  // token would be newer than its credential and not be used, as the next test shows.
  stored.replace(stored.find("\"credential_version\":3"), 22, "\"credential_version\":4");
  auto again = open();
  host_answers("credentials", answered(credential_answer(kDriveIntegration, stored)));
  const AccessResult second = again.get();
  ASSERT_EQ(second.index(), 0u);
  EXPECT_EQ(token_of(second), "fresh-token");
  EXPECT_EQ(service.requests_to("/v1/cloud/oauth/refresh").size(), 1u);
}

TEST_F(AccessFixture, ACachedTokenServesOnlyItsCredentialWithMoreThanTenSecondsLeft) {
  // The time rule is probed from both sides with 11 and 9 seconds left. On versions the rule is
  // one-sided: a token from version 2 still serves the credential of version 3, while one from
  // version 4 does not, and a refresh is made even with 60 s left.
  const struct {
    const char* label;
    std::int64_t left_seconds;
    std::uint64_t version;  // the credential's is 3
    bool used;
  } cases[] = {
      {"11 s left", 11, 3, true},
      {"an older version", 11, 2, true},
      {"9 s left", 9, 3, false},
      {"a newer version than the credential", 60, 4, false},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    cache(core::platform::monotonic_ns() + c.left_seconds * kNanosPerSecond, c.version);
    // A refresh, when one is made, is refused: the run ends there.
    service.queue("POST", "/v1/cloud/oauth/refresh", ServiceReply(409, R"({"detail":"invalid_grant"})"));
    auto opened = open();
    host_answers("credentials", answered(credential_answer(kDriveIntegration, kDriveCredential)));
    const AccessResult result = opened.get();
    // The outcome itself tells which way it went: a reused token opens the access, while a refresh
    // meets the queued refusal. The cases all queue the same refusal, so one left unused by an
    // earlier case makes no difference to a later one.
    EXPECT_EQ(result.index(), c.used ? 0u : 1u) << c.label;
    if (c.used) {
      EXPECT_EQ(token_of(result), "cached-token") << c.label;
      service.clear_requests();
      continue;
    }
    EXPECT_EQ(cloud::error_code(std::get<cloud::TransferFailure>(result)), "reauthorization_required") << c.label;
    EXPECT_EQ(service.requests_to("/v1/cloud/oauth/refresh").size(), 1u) << c.label;
  }
}

TEST_F(AccessFixture, ACredentialThatDoesNotFitOrIsNotStoredEndsTheRunWithItsCode) {
  using Kind = client::HostAnswer::Kind;
  const std::string disabled = R"(","provider":"google_drive","grant_id":")" + std::string(kLeaseGrant) +
                               R"(","enabled":false})";
  // Same id and same grant as the run's integration, but with onedrive as the provider: what the
  // host returns has to match beyond its id.
  const std::string other_grant = R"(","provider":"onedrive","grant_id":")" + std::string(kLeaseGrant) +
                                  R"(","enabled":true})";
  // Not const, and the loop below takes each case by reference, because the host answers are moved
  // out of it. A case with an `update` goes past the refresh to the second question; the others
  // have to end at the credentials, and an update asked there would be left without an answer.
  struct {
    const char* label;
    client::HostAnswer credentials;
    std::optional<client::HostAnswer> update;  // none: no update is asked
    const char* code;
  } cases[] = {
      {"deferred by the host", client::HostAnswer(Kind::Deferred, {}), std::nullopt, "paused"},
      {"a disabled integration", answered(credential_answer(disabled, kDriveCredential)), std::nullopt,
       "invalid_cloud_data"},
      {"another integration", answered(credential_answer(other_grant, kDriveCredential)), std::nullopt,
       "invalid_cloud_data"},
      {"another answer", answered(R"({"result":"ack"})"), std::nullopt, "invalid_cloud_data"},
      {"the update refused", answered(credential_answer(kDriveIntegration, kDriveCredential)),
       client::HostAnswer(Kind::Rejected, {}), "invalid_cloud_data"},
      {"the update answered otherwise", answered(credential_answer(kDriveIntegration, kDriveCredential)),
       answered(R"({"result":"step","more":false})"), "invalid_cloud_data"},
  };
  for (auto& c : cases) {
    service.queue("POST", "/v1/cloud/oauth/refresh", ServiceReply(200, refreshed_grant()));
    auto opened = open();
    host_answers("credentials", std::move(c.credentials));
    if (c.update) host_answers("update_credential", std::move(*c.update));
    const AccessResult result = opened.get();
    ASSERT_EQ(result.index(), 1u) << c.label;
    EXPECT_EQ(cloud::error_code(std::get<cloud::TransferFailure>(result)), c.code) << c.label;
    const std::lock_guard lock(client->cloud_state.lock);
    // In the two update cases a fresh token has already arrived. It must not be cached unless the
    // engine has acknowledged the credential that came with it, or later runs would use a token
    // whose refresh token was not kept.
    EXPECT_TRUE(client->cloud_state.state.access_tokens.empty()) << c.label;
  }
}

TEST_F(AccessFixture, ARefreshFirstChecksThisDevicesIdsAgain) {
  // The session's client no longer names this device in the form a scope
  // must have: the refresh is never asked for.
  std::string& endpoint = session->account->endpoint_id;
  // Upper-cases the endpoint id in the session's own account, through the reference, so the code
  // under test sees it. The unsigned char parameter keeps toupper within the range it is defined
  // for. The assertion after it makes sure the changed id is really one that own_peer_reference
  // turns down.
  std::transform(endpoint.begin(), endpoint.end(), endpoint.begin(), [](unsigned char c) { return std::toupper(c); });
  ASSERT_FALSE(account_cloud::own_peer_reference(*session->account)) << endpoint;
  service.queue("POST", "/v1/cloud/oauth/refresh", ServiceReply(200, refreshed_grant()));
  auto opened = open();
  // The host is still asked for the credentials: the check sits between that answer and the
  // refresh. The failure therefore has the form of an account failure although the service was not
  // contacted.
  host_answers("credentials", answered(credential_answer(kDriveIntegration, kDriveCredential)));
  const AccessResult result = opened.get();
  ASSERT_EQ(result.index(), 1u);
  EXPECT_EQ(std::get<cloud::TransferFailure>(result),
            cloud::account_failure(cloud::account_error(cloud::AccountCloudKind::PeerOrProviderUnavailable)));
  EXPECT_TRUE(service.requests_to("/v1/cloud/oauth/refresh").empty());
  const std::lock_guard lock(client->cloud_state.lock);
  EXPECT_TRUE(client->cloud_state.state.access_tokens.empty());
}

TEST_F(AccessFixture, AnICloudCredentialMustNameOurContainerExactly) {
  integration.provider = core::cloud_sync::CloudProvider::ICloud;
  const std::string icloud = R"(","provider":"icloud","grant_id":")" + std::string(kLeaseGrant) + R"(","enabled":true})";
  // Builds a credential in which only three things vary: the container, the refresh token and the
  // web token. Both tokens have to be empty for the credential to be accepted.
  const auto credential = [](const std::string& container, const std::string& refresh, const std::string& web) {
    return R"({"grant_id":")" + std::string(kLeaseGrant) +
           R"(","provider":"icloud","registration_id":"reg-1","credential_version":2,"refresh_token":")" + refresh +
           R"(","cloudkit":{"container":")" + container +
           R"(","environment":"production","api_token":"api-token","web_auth_token":")" + web + R"("}})";
  };
  std::string one_off(core::cloud_sync::kCloudKitContainer);
  // Replaces the last letter by one it is certain to differ from, whatever the container's name
  // ends in, so the length and all other characters still agree. A comparison by prefix or by
  // length would let this one through.
  one_off.back() = one_off.back() == 'l' ? 'k' : 'l';
  const std::string ours(core::cloud_sync::kCloudKitContainer);
  const struct {
    const char* label;
    std::string credential;
    bool opened;
  } cases[] = {
      {"our container", credential(ours, "", ""), true},
      {"a container one letter off", credential(one_off, "", ""), false},
      {"with a refresh token", credential(ours, "ref", ""), false},
      {"with a web token", credential(ours, "", "web"), false},
  };
  for (const auto& c : cases) {
    auto opened = open();
    host_answers("credentials", answered(credential_answer(icloud, c.credential)));
    const AccessResult result = opened.get();
    EXPECT_EQ(result.index(), c.opened ? 0u : 1u) << c.label;
    if (!c.opened) {
      EXPECT_EQ(std::get<cloud::TransferFailure>(result).kind, cloud::kind::kProtocol) << c.label;
    } else {
      // The broker lends the token of exactly the credential opened.
      const ProviderAccess& access = std::get<ProviderAccess>(result);
      const CloudKitSession& cloudkit = std::get<CloudKitSession>(access.session);
      ASSERT_NE(access.cloudkit, nullptr);
      EXPECT_EQ(access.cloudkit->container, ours);
      EXPECT_EQ(access.cloudkit->api_token_sha256, cloudkit.api_token_sha256);
      EXPECT_EQ(access.cloudkit->environment, cloudkit.environment);
      EXPECT_EQ(access.cloudkit->grant_id, kLeaseGrant);
      EXPECT_EQ(access.cloudkit->credential_version, 2u);
      EXPECT_EQ(core::domain::format_uuid(access.cloudkit->integration_id), kLeaseIntegration);
    }
  }
  EXPECT_TRUE(service.requests().empty());
}

// ---- The run's steps --------------------------------------------------------

using core::cloud_sync::CloudChannel;
using core::cloud_sync::CloudObject;

// Answers every host request from a thread of its own: the credential of
// the run's integration, and per engine command the scripted replies in
// turn (a default when none is left); notes the commands' actions in order.
std::string quiet_run_reply(const std::string& action, const core::json::Value&) {
  // The host's part when nothing is scripted. Each action needs a reply of the kind the run
  // expects of it, and these say that there is nothing to do and nothing left, so whatever a test
  // sees beyond Done{false, false} comes from its own script.
  if (action == "prepare") return R"({"result":"prepared","object":null,"more":false})";
  if (action == "outgoing") return R"({"result":"objects","objects":[]})";
  return R"({"result":"step","more":false})";
}

testing::CloudHostOptions run_host() {
  // The credential is version 3, the version RunFixture caches its token with, so a run against
  // this host opens the provider without a refresh.
  testing::CloudHostOptions options = testing::replying_with(quiet_run_reply);
  options.credential = credential_answer(kDriveIntegration, kDriveCredential);
  return options;
}
// The same host for a run on iCloud: it lends CloudKit tokens as a host
// holding one.
testing::CloudHostOptions icloud_run_host() {
  testing::CloudHostOptions options = run_host();
  options.integration_default = [](const std::string& action, const core::json::Value& command) {
    return action.starts_with("cloudkit_") ? cloud_provider::icloud::testing::cloudkit_host_reply(command, true)
                                           : std::string(R"({"result":"ack"})");
  };
  return options;
}
using testing::ScriptedCloudHost;

std::string object_text(CloudChannel channel, char digit) {
  // The object id is one character repeated 64 times, so a test can name an object by that
  // character and read it back with object_id.front(). The size is fixed at 44 bytes.
  return R"({"integration_id":")" + std::string(kLeaseIntegration) + R"(","key_id":")" + kLeaseGrant +
         R"(","namespace":")" + std::string(64, '2') + R"(","channel":")" +
         (channel == CloudChannel::Receipt ? "receipt" : "delta") + R"(","object_id":")" + std::string(64, digit) +
         R"(","bytes":44,"uploaded":false})";
}
std::string objects_reply(const std::vector<std::string>& objects) {
  std::string out = R"({"result":"objects","objects":[)";
  for (std::size_t i = 0; i < objects.size(); ++i) out += (i == 0 ? "" : ",") + objects[i];
  return out + "]}";
}

// What the run's provider steps were asked, and what they answer.
struct StepLog {
  // Guards the log while the steps write it from the runtime. The tests read it without the lock,
  // but only after run() has returned and no step is left to write.
  std::mutex mutex;
  std::vector<std::string> received;  // namespaces, in order
  std::vector<std::vector<CloudObject>> uploads;
  int garbage = 0;
};

struct StepScript {
  // By default receiving changes nothing and uploading changes something, so in a test with no
  // other script a moved sync revision points to an upload. `during_receive` lets a test alter the
  // client in the middle of a link.
  TransferOutcome receive = Done{};
  TransferOutcome upload = Done{true, false};
  std::function<void()> during_receive;
};

asio::awaitable<TransferOutcome> logged_receive(std::shared_ptr<StepLog> log, StepScript script,
                                                std::string name_space) {
  {
    const std::lock_guard lock(log->mutex);
    log->received.push_back(std::move(name_space));
  }
  // Called after the log's lock is released, so the hook may take other locks or look at the log.
  // The link is already noted by then, which is how a test sees that the run got this far before
  // the hook took effect.
  if (script.during_receive) script.during_receive();
  co_return script.receive;
}
asio::awaitable<TransferOutcome> logged_garbage(std::shared_ptr<StepLog> log) {
  const std::lock_guard lock(log->mutex);
  ++log->garbage;
  co_return Done{};
}
asio::awaitable<TransferOutcome> logged_upload(std::shared_ptr<StepLog> log, StepScript script,
                                               std::vector<CloudObject> objects) {
  {
    const std::lock_guard lock(log->mutex);
    log->uploads.push_back(std::move(objects));
  }
  co_return script.upload;
}

RunSteps logged_steps(const std::shared_ptr<StepLog>& log, const StepScript& script) {
  RunSteps steps;
  // The lambda is not a coroutine itself. It hands copies of the log and the script to a coroutine
  // function that takes them by value, so they live in that coroutine's frame and do not depend on
  // the lambda object, which may be moved or destroyed in the meantime.
  steps.receive_link = [log, script](const RunScope&, const CloudLinkView&, std::string name_space) {
    return logged_receive(log, script, std::move(name_space));
  };
  steps.collect_garbage = [log](const RunScope&) { return logged_garbage(log); };
  steps.upload_objects = [log, script](const RunScope&, std::vector<CloudObject> objects) {
    return logged_upload(log, script, std::move(objects));
  };
  return steps;
}

// The two namespaces are neighbouring letters: data 'c' gives receipts 'd'. From the letter a step
// was called with, a test can tell both the link and which of its namespaces was used. The
// provider has to equal that of the run's integration, as run_links compares whole integrations.
CloudLinkView run_link(bool outgoing, char data, bool active = true,
                       core::cloud_sync::CloudProvider provider = core::cloud_sync::CloudProvider::GoogleDrive) {
  CloudLinkView link;
  link.integration = CloudIntegration{kLeaseIntegration, provider, kLeaseGrant, true};
  link.outgoing = outgoing;
  link.active = active;
  link.data_namespace = std::string(64, data);
  link.receipt_namespace = std::string(64, static_cast<char>(data + 1));
  return link;
}

class RunFixture : public AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // A standing lease answer and a token cached for an hour let a run pass its two openings with
    // no help from the test. The token's version must not be above that of the host's credential,
    // or the run would stop to ask for a refresh.
    service.on("POST", "/v1/cloud/lease", ServiceReply(200, lease_answer(device_uuid(2))));
    cache(core::platform::monotonic_ns() + 3600 * kNanosPerSecond, 3);
  }
  TransferOutcome run(std::vector<CloudLinkView> links, const StepScript& script = {}) {
    TransferRun transfer{peer, client, session, client->cloud_generation.load(), integration, std::move(links)};
    return runtime.run(run_transfer(std::move(transfer), logged_steps(log, script)));
  }
  // Runs one step of a run under a lease from the service, without
  // provider access (the steps' provider operations are the test's).
  template <class Step>
  TransferOutcome in_scope(Step step) {
    // The lease, the empty access and the scope are locals, and the scope only refers to the
    // others. That works because runtime.run returns after the step has finished; a step spawned
    // without waiting would be left with references to things already gone.
    LeaseResult leased = acquire();
    EXPECT_EQ(leased.index(), 0u);
    const TransferLease lease = std::move(std::get<TransferLease>(leased));
    ProviderAccess access;
    const RunScope scope{lease, access, integration};
    return runtime.run(step(scope));
  }
  std::string sync_revision() {
    const std::lock_guard lock(client->main);
    const core::json::Value* found = client->state.status.find("sync_revision");
    return found == nullptr ? "none" : core::json::write(*found).value();
  }

  std::shared_ptr<StepLog> log = std::make_shared<StepLog>();
};

TEST_F(RunFixture, TheOutgoingLinkIsReceivedFirstAndTwoLinksAtMost) {
  ScriptedCloudHost host(client, run_host());
  // The link lettered 'g' is inactive and drops out. Of the other three the outgoing 'c' moves to
  // the front and 'a' follows; 'e' is cut off as the third. The two receive calls thus get 'd',
  // the receipts of 'c', and 'a', the data of the first incoming link. Having an outgoing link
  // among the chosen ones is also why `prepare` is asked.
  const TransferOutcome outcome = run({run_link(false, 'a'), run_link(true, 'c'), run_link(false, 'e'),
                                       run_link(true, 'g', false)});
  EXPECT_EQ(outcome, TransferOutcome(Done{false, false}));
  // The outgoing link's receipts, then the incoming link's data.
  EXPECT_EQ(log->received, (std::vector<std::string>{std::string(64, 'd'), std::string(64, 'a')}));
  EXPECT_EQ(log->garbage, 1);
  EXPECT_EQ(host.actions(), (std::vector<std::string>{"apply", "collect_ready", "prepare", "outgoing"}));
  EXPECT_EQ(sync_revision(), "none");
}

TEST_F(RunFixture, TheEngineStepsKeepTheirBoundsAndTheFirstFailure) {
  const std::string step_more = R"({"result":"step","more":true})";
  std::vector<std::string> too_many(kMaxOutgoingObjects + 1, object_text(CloudChannel::Delta, 'b'));
  // The single link is incoming, so no case sees `prepare`. The four applies leave more = true
  // although the default collect says false. Four objects listed against an upload limit of two
  // also give more = true, and the batch '4', '1'. In the last case the apply loop ends after one
  // wrong reply, the collect is still asked, and the first of the two equal failures is kept.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> replies;
    StepScript steps;
    TransferOutcome outcome;
    std::vector<std::string> actions;
    std::vector<char> uploaded;  // the object ids' digits, in order
  } cases[] = {
      {"apply asked four times at most",
       {{"apply", step_more}, {"apply", step_more}, {"apply", step_more}, {"apply", step_more}},
       {},
       Done{false, true},
       {"apply", "apply", "apply", "apply", "collect_ready", "outgoing"},
       {}},
      {"33 outgoing objects",
       {{"outgoing", objects_reply(too_many)}},
       {},
       cloud::failure(cloud::kind::kProtocol),
       {"apply", "collect_ready", "outgoing"},
       {}},
      {"receipts go first, then the first delta",
       {{"outgoing", objects_reply({object_text(CloudChannel::Delta, '1'), object_text(CloudChannel::Delta, '2'),
                                    object_text(CloudChannel::Delta, '3'), object_text(CloudChannel::Receipt, '4')})}},
       {},
       Done{true, true},
       {"apply", "collect_ready", "outgoing"},
       {'4', '1'}},
      {"a failed listing leaves the other steps running",
       {{"outgoing", objects_reply({object_text(CloudChannel::Delta, '5')})}},
       StepScript{cloud::failure(7), Done{true, false}, {}},
       cloud::failure(7),
       {"apply", "collect_ready", "outgoing"},
       {'5'}},
      {"an unexpected collect reply is the first failure",
       {{"collect_ready", R"({"result":"ack"})"}, {"apply", R"({"result":"ack"})"}},
       {},
       cloud::failure(cloud::kind::kProtocol),
       {"apply", "collect_ready", "outgoing"},
       {}},
  };
  for (const auto& c : cases) {
    // A new log per case, so the upload list and the garbage count start from zero. The client is
    // shared by the cases, and its sync revision adds up across them.
    log = std::make_shared<StepLog>();
    ScriptedCloudHost host(client, run_host());
    for (const auto& [action, reply] : c.replies) host.script(action, reply);
    const TransferOutcome outcome = run({run_link(false, 'a')}, c.steps);
    EXPECT_EQ(outcome, c.outcome) << c.label;
    EXPECT_EQ(host.actions(), c.actions) << c.label;
    std::vector<char> uploaded;
    for (const auto& batch : log->uploads) {
      for (const CloudObject& object : batch) uploaded.push_back(object.object_id.front());
    }
    EXPECT_EQ(uploaded, c.uploaded) << c.label;
    EXPECT_EQ(log->garbage, 1) << c.label;
  }
  // Uploads changed something: the sync revision moved once per such run.
  EXPECT_EQ(sync_revision(), "2");
}

TEST_F(RunFixture, ALeaseLostDuringALinkEndsTheRunThere) {
  ScriptedCloudHost host(client, run_host());
  StepScript script;
  script.receive = Done{true, false};
  // Runs inside the first receive. Clearing the approved peers makes still_current fail at the
  // check behind that link, so the second link, the engine's steps and the garbage pass are not
  // reached. The step itself reports a change, and the test expects that to be dropped with the
  // run: the revision stays `none`.
  script.during_receive = [this] {
    const std::lock_guard lock(client->main);
    client->state.approved_peers.clear();
  };
  const TransferOutcome outcome = run({run_link(true, 'a'), run_link(false, 'c')}, script);
  EXPECT_EQ(outcome, TransferOutcome(cloud::failure(cloud::kind::kNotWanted)));
  EXPECT_EQ(log->received.size(), 1u);
  EXPECT_TRUE(host.actions().empty());
  EXPECT_EQ(log->garbage, 0);
  EXPECT_EQ(sync_revision(), "none");
}

TEST_F(RunFixture, ARefusedLeaseEndsTheRunBeforeAnythingIsAsked) {
  // Replaces the standing grant from SetUp. The run ends at the lease, ahead of
  // open_provider_access, which the request counter at the end shows: its last id is still 0, so
  // not even the credentials were asked for.
  service.on("POST", "/v1/cloud/lease", ServiceReply(409, R"({"detail":"try_later"})"));
  ScriptedCloudHost host(client, run_host());
  const TransferOutcome outcome = run({run_link(true, 'a')});
  ASSERT_TRUE(std::holds_alternative<cloud::TransferFailure>(outcome));
  EXPECT_EQ(cloud::error_code(std::get<cloud::TransferFailure>(outcome)), "retry_later");
  EXPECT_TRUE(host.actions().empty());
  EXPECT_TRUE(log->received.empty());
  const std::lock_guard lock(client->cloud_requests.mutex);
  EXPECT_EQ(client->cloud_requests.last_id, 0u);
}

TEST(UploadOrder, ReceiptsComeFirstAndTheFirstDeltaSecond) {
  const auto objects = [](const std::string& channels) {
    std::vector<CloudObject> out;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      CloudObject object;
      object.channel = channels[i] == 'r' ? CloudChannel::Receipt : CloudChannel::Delta;
      object.object_id = std::string(1, static_cast<char>('0' + i));
      out.push_back(object);
    }
    return out;
  };
  // In ddrd the partition alone gives 2013; the first delta is at index 1 already, so no swap
  // follows, and dddr goes the same way to 3012. Only rrrd reaches the swap. The inputs with one
  // channel or none check that a missing delta, a missing receipt or an empty list leaves the
  // order as it was.
  const struct {
    const char* channels;
    const char* order;  // the original positions
  } cases[] = {
      {"ddrd", "2013"}, {"rrrd", "0321"}, {"dddr", "3012"}, {"rrr", "012"}, {"ddd", "012"}, {"rd", "01"}, {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<CloudObject> ordered = objects(c.channels);
    order_receipts_first(ordered);
    std::string order;
    for (const CloudObject& object : ordered) order += object.object_id;
    EXPECT_EQ(order, c.order) << c.channels;
  }
}

// ---- Outgoing objects ----------------------------------------------------------

// Bytes that differ from part to part.
std::string object_bytes(std::size_t size) {
  // The pattern repeats after 251 bytes, a length that does not divide the part size of 32768: the
  // second part starts with the value 213 where the first starts with 0. A part stored twice or in
  // the wrong place therefore shows in the comparison.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}
std::string part_reply(const std::string& bytes, std::size_t offset, std::size_t length, bool eof) {
  // substr shortens a piece that runs past the end by itself. `eof` is a separate argument and not
  // worked out from the offset, so a test can make the flag disagree with the bytes.
  const std::string piece = bytes.substr(offset, length);
  const std::string data =
      core::text::encode_base64({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
  return R"({"result":"part","data":")" + data + R"(","eof":)" + (eof ? "true" : "false") + "}";
}
CloudObject outgoing_object(std::uint64_t bytes, char digit = 'b', const char* integration_id = kLeaseIntegration) {
  CloudObject object;
  // The size is set on its own, with no bytes attached, so the limits on size can be tested with
  // objects that have no content anywhere.
  object.integration_id = *core::domain::parse_uuid(integration_id);
  object.name_space = std::string(64, '2');
  object.channel = CloudChannel::Delta;
  object.object_id = std::string(64, digit);
  object.bytes = bytes;
  return object;
}
std::string read_at(char digit, std::size_t offset) {
  return R"({"action":"read","integration_id":")" + std::string(kLeaseIntegration) + R"(","object_id":")" +
         std::string(64, digit) + R"(","offset":)" + std::to_string(offset) + "}";
}
std::string uploaded_of(char digit) {
  return R"({"action":"uploaded","integration_id":")" + std::string(kLeaseIntegration) + R"(","object_id":")" +
         std::string(64, digit) + R"("})";
}

struct StoredLog {
  std::mutex mutex;
  std::vector<std::string> bytes;  // what the provider was given, per object
};

asio::awaitable<std::variant<cloud_provider::StoredObject, cloud::TransferFailure>> logged_store(
    std::shared_ptr<StoredLog> log, std::optional<cloud::TransferFailure> failure, std::string bytes) {
  {
    const std::lock_guard lock(log->mutex);
    log->bytes.push_back(std::move(bytes));
  }
  // The bytes are logged before the failure is returned, so a test can see that the provider was
  // reached even though the store did not succeed.
  if (failure) co_return *failure;
  co_return cloud_provider::StoredObject{};
}

class UploadFixture : public RunFixture {
 protected:
  TransferOutcome upload(std::vector<CloudObject> objects, std::size_t limit,
                         std::optional<cloud::TransferFailure> store_failure = std::nullopt) {
    StoreObject store = [log = stored, store_failure](const RunScope&, const CloudObject&, std::string bytes) {
      return logged_store(log, store_failure, std::move(bytes));
    };
    // Capturing by reference is enough here because in_scope waits for the upload before it
    // returns. `objects` and `store` are moved out on the way, so the step can be started once
    // only.
    return in_scope([&](const RunScope& scope) {
      return upload_outgoing_objects(scope, std::move(objects), limit, std::move(store));
    });
  }
  std::shared_ptr<StoredLog> stored = std::make_shared<StoredLog>();
};

TEST_F(UploadFixture, AnObjectIsReadInItsPartsInOrderThenStoredThenAcknowledged) {
  // 32768 and 32769 stand on either side of the part boundary: the first must be finished by one
  // part with eof set, the second needs another part of a single byte. In both the store comes
  // after the last part and `uploaded` after the store, so the engine is not told of an object the
  // provider does not have.
  const std::string whole = object_bytes(32769);
  const struct {
    const char* label;
    std::size_t bytes;
    std::vector<std::string> parts;
    std::vector<std::string> commands;
  } cases[] = {
      {"one part of 32768 bytes", 32768, {part_reply(whole, 0, 32768, true)}, {read_at('b', 0), uploaded_of('b')}},
      {"32769 bytes in two parts", 32769,
       {part_reply(whole, 0, 32768, false), part_reply(whole, 32768, 1, true)},
       {read_at('b', 0), read_at('b', 32768), uploaded_of('b')}},
  };
  for (const auto& c : cases) {
    stored = std::make_shared<StoredLog>();
    ScriptedCloudHost host(client, run_host());
    for (const std::string& part : c.parts) host.script("read", part);
    host.script("uploaded", R"({"result":"ack"})");
    EXPECT_EQ(upload({outgoing_object(c.bytes)}, 2), TransferOutcome(Done{true, false})) << c.label;
    EXPECT_EQ(host.commands(), c.commands) << c.label;
    ASSERT_EQ(stored->bytes.size(), 1u) << c.label;
    EXPECT_EQ(stored->bytes[0], whole.substr(0, c.bytes)) << c.label;
  }
}

TEST_F(UploadFixture, AnythingButTheNextPartOrAFittingRecordEndsTheCall) {
  const std::string whole = object_bytes(32769);
  // 32768 bytes make 10923 groups of four base64 characters, 43692 in all. Four more keep the text
  // well formed, so it is turned down for its length.
  const std::string long_data = R"({"result":"part","data":")" + std::string(kMaxPartText + 4, 'A') + R"(","eof":true})";
  // `reads` and `stored` mark how far each object gets. The foreign, empty and oversized objects
  // are refused before the host is asked for a part; a bad part ends the call after one read with
  // nothing stored; only the provider's own failure comes after the store was tried. No case may
  // reach `uploaded`, since the engine would then count the object as delivered.
  const struct {
    const char* label;
    CloudObject object;
    std::vector<std::string> parts;
    std::optional<cloud::TransferFailure> store_failure;
    std::uint16_t kind;
    std::size_t reads;
    bool stored;
  } cases[] = {
      {"eof before the last part", outgoing_object(32769), {part_reply(whole, 0, 32768, true)}, std::nullopt,
       cloud::kind::kProtocol, 1, false},
      {"no eof on the last part", outgoing_object(32768), {part_reply(whole, 0, 32768, false)}, std::nullopt,
       cloud::kind::kProtocol, 1, false},
      {"a short part", outgoing_object(32769), {part_reply(whole, 0, 32767, false)}, std::nullopt,
       cloud::kind::kProtocol, 1, false},
      {"a part text over 43692 bytes", outgoing_object(32768), {long_data}, std::nullopt, cloud::kind::kProtocol, 1,
       false},
      {"not base64", outgoing_object(3), {R"({"result":"part","data":"AB=C","eof":true})"}, std::nullopt,
       cloud::kind::kProtocol, 1, false},
      {"another reply", outgoing_object(3), {R"({"result":"ack"})"}, std::nullopt, cloud::kind::kProtocol, 1, false},
      {"another integration's object", outgoing_object(3, 'b', kForeignIntegration), {}, std::nullopt, cloud::kind::kProtocol,
       0, false},
      {"an empty object", outgoing_object(0), {}, std::nullopt, cloud::kind::kProtocol, 0, false},
      {"an object over 1 MiB", outgoing_object(1048577), {}, std::nullopt, cloud::kind::kProtocol, 0, false},
      {"the provider's failure", outgoing_object(3), {part_reply(whole, 0, 3, true)}, cloud::failure(5), 5, 1, true},
  };
  for (const auto& c : cases) {
    stored = std::make_shared<StoredLog>();
    ScriptedCloudHost host(client, run_host());
    for (const std::string& part : c.parts) host.script("read", part);
    const TransferOutcome outcome = upload({c.object}, 2, c.store_failure);
    ASSERT_TRUE(std::holds_alternative<cloud::TransferFailure>(outcome)) << c.label;
    EXPECT_EQ(std::get<cloud::TransferFailure>(outcome).kind, c.kind) << c.label;
    const auto actions = host.actions();
    EXPECT_EQ(static_cast<std::size_t>(std::count(actions.begin(), actions.end(), "read")), c.reads) << c.label;
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "uploaded"), 0) << c.label;
    EXPECT_EQ(stored->bytes.size(), c.stored ? 1u : 0u) << c.label;
  }
}

TEST_F(UploadFixture, TheLimitBoundsTheObjectsAndAnUnacknowledgedOneStopsTheRest) {
  const std::string whole = object_bytes(3);
  {
    // A limit of zero is a finished call, not an error: nothing is read and nothing changes.
    ScriptedCloudHost host(client, run_host());
    EXPECT_EQ(upload({outgoing_object(3)}, 0), TransferOutcome(Done{false, false}));
    EXPECT_TRUE(host.actions().empty());
  }
  {
    // Three objects and a limit of three, but the second `uploaded` gets a step instead of an ack.
    // The call ends there: 'd' is not read, and the failure stands even though 'b' was stored and
    // acknowledged.
    ScriptedCloudHost host(client, run_host());
    for (int i = 0; i < 2; ++i) host.script("read", part_reply(whole, 0, 3, true));
    host.script("uploaded", R"({"result":"ack"})");
    host.script("uploaded", R"({"result":"step","more":false})");
    const TransferOutcome outcome =
        upload({outgoing_object(3, 'b'), outgoing_object(3, 'c'), outgoing_object(3, 'd')}, 3);
    ASSERT_TRUE(std::holds_alternative<cloud::TransferFailure>(outcome));
    EXPECT_EQ(std::get<cloud::TransferFailure>(outcome).kind, cloud::kind::kProtocol);
    EXPECT_EQ(host.commands(),
              (std::vector<std::string>{read_at('b', 0), uploaded_of('b'), read_at('c', 0), uploaded_of('c')}));
  }
  {
    ScriptedCloudHost host(client, run_host());
    for (int i = 0; i < 2; ++i) host.script("read", part_reply(whole, 0, 3, true));
    for (int i = 0; i < 2; ++i) host.script("uploaded", R"({"result":"ack"})");
    // With the limit at two the third object is left over, and the uploader still reports no more.
    // Telling that there is more is up to the run, which compares the number listed with
    // kUploadsPerRun in take_upload.
    EXPECT_EQ(upload({outgoing_object(3, 'b'), outgoing_object(3, 'c'), outgoing_object(3, 'd')}, 2),
              TransferOutcome(Done{true, false}));
    EXPECT_EQ(host.actions(), (std::vector<std::string>{"read", "uploaded", "read", "uploaded"}));
  }
}

// ---- Garbage ---------------------------------------------------------------------

std::string gc_object(char digit, std::uint64_t bytes = 44) {
  return R"({"integration_id":")" + std::string(kLeaseIntegration) + R"(","key_id":")" + kLeaseGrant +
         R"(","namespace":")" + std::string(64, '2') + R"(","channel":"delta","object_id":")" + std::string(64, digit) +
         R"(","bytes":)" + std::to_string(bytes) + "}";
}
std::string garbage_reply(const std::vector<std::string>& objects, const char* next = "null") {
  // `next` is put in as raw JSON, so the text 7 becomes a number and the default becomes null,
  // which marks the end of the listing.
  std::string out = R"({"result":"garbage","objects":[)";
  for (std::size_t i = 0; i < objects.size(); ++i) out += (i == 0 ? "" : ",") + objects[i];
  return out + R"(],"next":)" + next + "}";
}
std::string permit_reply(const std::string& object) { return R"({"result":"garbage_permit","object":)" + object + "}"; }

using DeletionAnswer = std::variant<GarbageDeletion, cloud::TransferFailure>;

struct DeletionLog {
  std::mutex mutex;
  // An empty queue means success: logged_deletion then reports the object as deleted under the id
  // item-1. A test therefore lists only the answers that differ, in the order of the deletions.
  std::deque<DeletionAnswer> answers;  // in turn; deleted when none is left
  std::vector<std::optional<std::string>> known;  // the item ids handed in
};

asio::awaitable<DeletionAnswer> logged_deletion(std::shared_ptr<DeletionLog> log, std::optional<std::string> known) {
  const std::lock_guard lock(log->mutex);
  log->known.push_back(std::move(known));
  if (log->answers.empty()) co_return GarbageDeletion{std::string("item-1"), true, false};
  DeletionAnswer answer = std::move(log->answers.front());
  log->answers.pop_front();
  co_return answer;
}

class GarbageFixture : public RunFixture {
 protected:
  TransferOutcome pass() {
    DeleteGarbage remove = [log = deletions](const RunScope&, const core::cloud_sync::CloudGcObject&,
                                             std::optional<std::string> known) {
      return logged_deletion(log, std::move(known));
    };
    return in_scope([&](const RunScope& scope) { return collect_garbage(scope, std::move(remove)); });
  }
  void with_garbage_state(const std::function<void(CloudTransferState&, const PairKey&)>& step) {
    // The step runs with the cloud state locked and must not take that lock again. The key pairs
    // the peer's device with the integration: positions, waits and phases of the garbage pass are
    // kept per pair.
    const std::lock_guard lock(client->cloud_state.lock);
    step(client->cloud_state.state, PairKey{peer.device_id, kLeaseIntegration});
  }
  std::shared_ptr<DeletionLog> deletions = std::make_shared<DeletionLog>();
};

TEST_F(GarbageFixture, ACleanPassDeletesUnderTheEnginesPermitAndReportsIt) {
  ScriptedCloudHost host(client, run_host());
  host.script("garbage_list", garbage_reply({gc_object('a')}, "7"));
  host.script("garbage_authorize", permit_reply(gc_object('a')));
  host.script("garbage_deleted", R"({"result":"ack"})");
  // Starts the pair at position 3 with a wait that lies in the past, so the pass must begin, and
  // must ask for what comes after 3. Afterwards the position is the 7 the listing gave, and the
  // wait and its phase have been removed.
  with_garbage_state([](CloudTransferState& s, const PairKey& key) {
    s.garbage_positions[key] = 3;
    s.garbage_waits[key] = 0;  // passed
    s.garbage_phases[key] = "waiting";
  });
  // More is reported because the listing gave a next position. The deletion does not count as a
  // change: the flag stays false, so it would not move the sync revision by itself.
  EXPECT_EQ(pass(), TransferOutcome(Done{false, true}));
  const std::string id = kLeaseIntegration;
  EXPECT_EQ(host.commands(),
            (std::vector<std::string>{
                R"({"action":"garbage_list","integration_id":")" + id + R"(","after":3,"limit":2})",
                R"({"action":"garbage_authorize","integration_id":")" + id + R"(","object_id":")" +
                    std::string(64, 'a') + R"("})",
                R"({"action":"garbage_deleted","integration_id":")" + id + R"(","object_id":")" +
                    std::string(64, 'a') + R"("})"}));
  with_garbage_state([&](CloudTransferState& s, const PairKey& key) {
    EXPECT_EQ(s.garbage_positions[key], std::optional<std::uint64_t>(7));
    EXPECT_EQ(s.garbage_waits.count(key), 0u);
    EXPECT_EQ(s.garbage_phases.count(key), 0u);
    EXPECT_EQ(s.item_ids.at(ItemKey{peer.device_id, id, std::string(64, 'a')}).item_id, "item-1");
  });
}

TEST_F(GarbageFixture, WhatTheDataDoesNotBearPausesThePairAndWhatItDoesIsTheOutcome) {
  // The pass asks for two objects, so three in the answer count as bad data, as do a next position
  // equal to the current 5 and a permit for 45 bytes where 44 were listed. Such data gives no
  // failure: the outcome is a plain Done and the pair rests. A provider failure is the opposite,
  // an outcome with no pause. In the rate-limited case the second object is deleted all the same,
  // and failure 4 is reported at the end.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> replies;
    std::vector<DeletionAnswer> deletions;
    std::optional<std::uint64_t> position;
    TransferOutcome outcome;
    bool paused;
    std::vector<std::string> actions;
  } cases[] = {
      {"three objects listed",
       {{"garbage_list", garbage_reply({gc_object('a'), gc_object('b'), gc_object('c')})}},
       {}, std::nullopt, Done{}, true, {"garbage_list"}},
      {"the listing not moving on",
       {{"garbage_list", garbage_reply({gc_object('a')}, "5")}},
       {}, 5, Done{}, true, {"garbage_list"}},
      {"a permit for other bytes",
       {{"garbage_list", garbage_reply({gc_object('a')})}, {"garbage_authorize", permit_reply(gc_object('a', 45))}},
       {}, std::nullopt, Done{}, true, {"garbage_list", "garbage_authorize"}},
      {"not deleted yet, nothing against it",
       {{"garbage_list", garbage_reply({gc_object('a')})}, {"garbage_authorize", permit_reply(gc_object('a'))}},
       {GarbageDeletion{std::nullopt, false, false}}, std::nullopt, Done{false, true}, false,
       {"garbage_list", "garbage_authorize"}},
      {"something against the deletion",
       {{"garbage_list", garbage_reply({gc_object('a')})}, {"garbage_authorize", permit_reply(gc_object('a'))}},
       {GarbageDeletion{std::nullopt, false, true}}, std::nullopt, Done{}, true,
       {"garbage_list", "garbage_authorize"}},
      {"rate limited first, the second still deleted",
       {{"garbage_list", garbage_reply({gc_object('a'), gc_object('b')})},
        {"garbage_authorize", permit_reply(gc_object('a'))},
        {"garbage_authorize", permit_reply(gc_object('b'))},
        {"garbage_deleted", R"({"result":"ack"})"}},
       {cloud::failure(4)}, std::nullopt, cloud::failure(4), false,
       {"garbage_list", "garbage_authorize", "garbage_authorize", "garbage_deleted"}},
      {"gone at the provider",
       {{"garbage_list", garbage_reply({gc_object('a')})}, {"garbage_authorize", permit_reply(gc_object('a'))}},
       {cloud::failure(6)}, std::nullopt, cloud::failure(6), false, {"garbage_list", "garbage_authorize"}},
  };
  for (const auto& c : cases) {
    deletions = std::make_shared<DeletionLog>();
    for (const DeletionAnswer& answer : c.deletions) deletions->answers.push_back(answer);
    ScriptedCloudHost host(client, run_host());
    for (const auto& [action, reply] : c.replies) host.script(action, reply);
    with_garbage_state([&](CloudTransferState& s, const PairKey& key) {
      // Starts each case from an empty state, so a pause left by the case before cannot keep the
      // pass from running. Object 'a' gets a remembered item id, which must be handed to the first
      // deletion.
      s = CloudTransferState{};
      if (c.position) s.garbage_positions[key] = *c.position;
      s.item_ids[ItemKey{peer.device_id, kLeaseIntegration, std::string(64, 'a')}] = ItemId{"known", 0, 0};
    });
    // Taken ahead of the pass, so the pause, counted from some moment during it, has to end no
    // earlier than this plus the full length.
    const Instant before = core::platform::monotonic_ns();
    EXPECT_EQ(pass(), c.outcome) << c.label;
    EXPECT_EQ(host.actions(), c.actions) << c.label;
    with_garbage_state([&](CloudTransferState& s, const PairKey& key) {
      EXPECT_EQ(s.garbage_waits.count(key), c.paused ? 1u : 0u) << c.label;
      if (c.paused) {
        EXPECT_GE(s.garbage_waits[key], before + kGarbagePauseSeconds * kNanosPerSecond) << c.label;
        EXPECT_EQ(s.garbage_phases[key], "waiting") << c.label;
      }
      const bool gone = std::holds_alternative<cloud::TransferFailure>(c.outcome) &&
                        std::get<cloud::TransferFailure>(c.outcome).kind == 6;
      // Failure 6 means the item is gone at the provider, so the id remembered for it is of no
      // more use and has to be forgotten; the state held just that one.
      if (gone) {
        EXPECT_EQ(s.item_ids.size(), 0u) << c.label;
      }
    });
    if (!deletions->known.empty()) {
      EXPECT_EQ(deletions->known.front(), std::optional<std::string>("known")) << c.label;
    }
  }
  // While the pause lasts, a pass asks nothing.
  ScriptedCloudHost host(client, run_host());
  with_garbage_state([](CloudTransferState& s, const PairKey& key) {
    s.garbage_waits[key] = core::platform::monotonic_ns() + kNanosPerSecond * 60;
  });
  EXPECT_EQ(pass(), TransferOutcome(Done{}));
  EXPECT_TRUE(host.actions().empty());
}

// ---- Receiving -------------------------------------------------------------------

cloud_provider::StoredObject listed_object(char digit, std::uint64_t size) {
  cloud_provider::StoredObject object;
  // The namespace is the one ReceiveFixture::receive asks for. The digest is a repeated character
  // and not a hash of any content; the scripted provider does not compare the two.
  object.name_space = std::string(64, '2');
  object.digest = std::string(64, digit);
  object.id = std::string("item-") + digit;
  object.size = size;
  return object;
}
std::string offset_reply(std::uint64_t bytes) { return R"({"result":"offset","bytes":)" + std::to_string(bytes) + "}"; }
std::string received_reply(bool duplicate) {
  return std::string(R"({"result":"received","duplicate":)") + (duplicate ? "true" : "false") + R"(,"more":false})";
}

using PageAnswer = std::variant<ListedPage, cloud::TransferFailure>;
using DownloadAnswer = std::variant<std::string, cloud::TransferFailure>;

struct ProviderLog {
  std::mutex mutex;
  std::deque<PageAnswer> pages;
  std::vector<std::optional<std::string>> listed_from;
  std::optional<cloud::TransferFailure> download_failure;
  std::vector<std::string> downloaded;  // digests
};

asio::awaitable<PageAnswer> logged_page(std::shared_ptr<ProviderLog> log, std::optional<std::string> page) {
  const std::lock_guard lock(log->mutex);
  log->listed_from.push_back(std::move(page));
  // Takes the front without looking, so a test must have queued a page for each listing it sets
  // off. The page token is noted first; nullopt stands for a listing from the start.
  PageAnswer answer = std::move(log->pages.front());
  log->pages.pop_front();
  co_return answer;
}
asio::awaitable<DownloadAnswer> logged_download(std::shared_ptr<ProviderLog> log, cloud_provider::StoredObject object) {
  const std::lock_guard lock(log->mutex);
  log->downloaded.push_back(object.digest);
  if (log->download_failure) co_return *log->download_failure;
  // The content follows from the size alone, which is how part_at can work out the expected data
  // without sharing anything with the provider.
  co_return object_bytes(object.size);
}

class ReceiveFixture : public RunFixture {
 protected:
  TransferOutcome receive(bool outgoing = false, LinkMode mode = LinkMode::Receive) {
    ReceiveProvider provider;
    provider.list_page = [log = listing](const RunScope&, std::string, std::optional<std::string> page) {
      return logged_page(log, std::move(page));
    };
    provider.download = [log = listing](const RunScope&, cloud_provider::StoredObject object) {
      return logged_download(log, std::move(object));
    };
    // run_link with '1' gives a receipt namespace of '2's, and the namespace passed on is that
    // same string in both directions, so the pages from listed_object fit whatever `outgoing`
    // says.
    const CloudLinkView link = run_link(outgoing, '1');
    return in_scope(
        [&](const RunScope& scope) { return receive_link(scope, link, std::string(64, '2'), std::move(provider), mode); });
  }
  void with_state_reset() {
    // Forgets the queue and the page position. Without this an object left queued by one case
    // would be tried first in the next.
    const std::lock_guard lock(client->cloud_state.lock);
    client->cloud_state.state.listing_states.clear();
  }
  // The integration's provider is iCloud and the service leases it.
  void lease_icloud() {
    // Both sides have to change together: the integration the run asks with and the provider named
    // in the service's answer, since check_lease compares them.
    integration.provider = core::cloud_sync::CloudProvider::ICloud;
    service.on("POST", "/v1/cloud/lease",
               ServiceReply(200, lease_answer(device_uuid(2), R"("valid_for_ms":30000)", "cloud_sync", "icloud")));
  }
  std::size_t queued() {
    const std::lock_guard lock(client->cloud_state.lock);
    std::size_t count = 0;
    for (const auto& entry : client->cloud_state.state.listing_states) count += entry.second.queued.size();
    return count;
  }
  std::shared_ptr<ProviderLog> listing = std::make_shared<ProviderLog>();
};

std::string part_at(char digit, std::uint64_t offset, std::uint64_t size, std::uint64_t end) {
  const std::string bytes = object_bytes(size);
  return R"({"action":"receive_part","integration_id":")" + std::string(kLeaseIntegration) + R"(","object_id":")" +
         std::string(64, digit) + R"(","offset":)" + std::to_string(offset) + R"(,"data":")" +
         core::text::encode_base64(
             {reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset, static_cast<std::size_t>(end - offset)}) +
         R"("})";
}

TEST_F(ReceiveFixture, AnObjectGoesToTheEngineFromWhereTheEngineStands) {
  const std::string id = kLeaseIntegration;
  const std::string begin = R"({"action":"receive_begin","integration_id":")" + id + R"(","key_id":")" +
                            core::domain::format_uuid(core::domain::Uuid{}) +
                            R"(","channel":"delta","object_id":")" + std::string(64, 'a') + R"(","bytes":100000})";
  const std::string finish =
      R"({"action":"receive_finish","integration_id":")" + id + R"(","object_id":")" + std::string(64, 'a') + R"("})";
  const std::string cancel =
      R"({"action":"receive_cancel","integration_id":")" + id + R"(","object_id":")" + std::string(64, 'a') + R"("})";
  // Object 'a' has 100000 bytes and moves in parts of 32768. From 65536 the next part ends at
  // 98304 and the last holds the 1696 bytes up to 100000; a start at 40000 is on no part boundary
  // and is refused before a download. An offset of 100000 means all is held, so the download is
  // skipped.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> replies;
    std::optional<cloud::TransferFailure> download_failure;
    TransferOutcome outcome;
    std::vector<std::string> commands;
    std::size_t downloads;
    std::size_t queued_after;
  } cases[] = {
      {"all held already", {{"receive_begin", offset_reply(100000)}, {"receive_finish", received_reply(false)}},
       std::nullopt, Done{true, false}, {begin, finish}, 0, 0},
      {"from 65536", {{"receive_begin", offset_reply(65536)}, {"receive_part", offset_reply(98304)},
                      {"receive_part", offset_reply(100000)}, {"receive_finish", received_reply(false)}},
       std::nullopt, Done{true, false},
       {begin, part_at('a', 65536, 100000, 98304), part_at('a', 98304, 100000, 100000), finish}, 1, 0},
      {"a duplicate", {{"receive_begin", offset_reply(100000)}, {"receive_finish", received_reply(true)}},
       std::nullopt, Done{false, false}, {begin, finish}, 0, 0},
      {"an unaligned start", {{"receive_begin", offset_reply(40000)}}, std::nullopt,
       cloud::failure(cloud::kind::kProtocol), {begin, cancel}, 0, 0},
      {"a part counted otherwise", {{"receive_begin", offset_reply(98304)}, {"receive_part", offset_reply(99999)}},
       std::nullopt, cloud::failure(cloud::kind::kProtocol),
       {begin, part_at('a', 98304, 100000, 100000), cancel}, 1, 0},
      {"not found at the provider", {{"receive_begin", offset_reply(0)}}, cloud::failure(7), cloud::failure(7),
       {begin, cancel}, 1, 0},
      {"the provider unreachable", {{"receive_begin", offset_reply(0)}}, cloud::failure(14), cloud::failure(14),
       {begin}, 1, 1},
  };
  for (const auto& c : cases) {
    listing = std::make_shared<ProviderLog>();
    listing->pages.push_back(ListedPage{{listed_object('a', 100000)}, std::nullopt});
    listing->download_failure = c.download_failure;
    with_state_reset();
    ScriptedCloudHost host(client, run_host());
    for (const auto& [action, reply] : c.replies) host.script(action, reply);
    EXPECT_EQ(receive(), c.outcome) << c.label;
    EXPECT_EQ(host.commands(), c.commands) << c.label;
    EXPECT_EQ(listing->downloaded.size(), c.downloads) << c.label;
    // The two provider failures part ways here. Not found, 7, cancels the object with the engine
    // and takes it off the queue; unreachable, 14, may pass, so nothing is cancelled and the
    // object is still queued for the next run.
    EXPECT_EQ(queued(), c.queued_after) << c.label;
  }
}

TEST_F(ReceiveFixture, TheListingGoesOnWhereTheLastRunLeftIt) {
  // One call handles at most two objects and works off the queue before it lists again. Page one
  // fills the queue with three: the first call takes a and b, the second takes c and stops short
  // of listing p2, the third lists p2 and finishes. Three calls, two listings.
  listing->pages.push_back(ListedPage{{listed_object('a', 3), listed_object('b', 3), listed_object('c', 3)}, "p2"});
  listing->pages.push_back(ListedPage{{listed_object('d', 3)}, std::nullopt});
  listing->pages.push_back(cloud::failure(6));
  listing->pages.push_back(ListedPage{{}, std::nullopt});
  ScriptedCloudHost host(client, run_host());
  // An offset of 3 equals the objects' size, so the engine holds them already and no part has to
  // be scripted.
  for (int i = 0; i < 4; ++i) {
    host.script("receive_begin", offset_reply(3));
    host.script("receive_finish", received_reply(false));
  }
  EXPECT_EQ(receive(), TransferOutcome(Done{true, true}));  // a, b of page one
  EXPECT_EQ(receive(), TransferOutcome(Done{true, true}));  // c, page two still to list
  EXPECT_EQ(receive(), TransferOutcome(Done{true, false}));  // page two: d
  EXPECT_EQ(listing->listed_from,
            (std::vector<std::optional<std::string>>{std::nullopt, std::string("p2")}));
  // A listing gone at the provider forgets where it stood: the next run
  // lists from the start.
  EXPECT_EQ(receive(), TransferOutcome(cloud::failure(6)));
  EXPECT_EQ(receive(), TransferOutcome(Done{false, false}));
  EXPECT_EQ(listing->listed_from, (std::vector<std::optional<std::string>>{std::nullopt, std::string("p2"),
                                                                         std::nullopt, std::nullopt}));
}

// Replaying, each object is only named to the engine: nothing downloaded,
// nothing cancelled; an object the engine's answer shows unusable still
// leaves the queue, one failing for a passing reason stays in front.
TEST_F(ReceiveFixture, AReplayNamesEachObjectToTheEngineAndDownloadsNothing) {
  const auto replay_of = [](char digit, std::uint64_t bytes) {
    return R"({"action":"replay_known_delta","integration_id":")" + std::string(kLeaseIntegration) +
           R"(","key_id":")" + core::domain::format_uuid(core::domain::Uuid{}) + R"(","object_id":")" +
           std::string(64, digit) + R"(","bytes":)" + std::to_string(bytes) + "}";
  };
  const std::string known = R"({"result":"known","known":false,"receipt_queued":false})";
  const struct {
    const char* label;
    std::vector<std::string> replies;
    TransferOutcome outcome;
    std::vector<std::string> commands;
    std::size_t queued_after;
  } cases[] = {
      {"two of three", {known, known}, Done{false, true}, {replay_of('a', 5), replay_of('b', 0)}, 1},
      {"an answer of another kind", {R"({"result":"ack"})"}, cloud::failure(cloud::kind::kProtocol),
       {replay_of('a', 5)}, 2},
      {"the host finds it invalid", {}, cloud::host_failure(true), {replay_of('a', 5)}, 2},
  };
  // Three objects are listed each time and a call names two at most, which leaves one. In the
  // failing cases the call stops at 'a', but 'a' is off the queue, leaving 'b' and 'c': both an
  // unusable answer and a refusal are final for the object. 'b' with 0 bytes is named like the
  // others.
  for (const auto& c : cases) {
    listing = std::make_shared<ProviderLog>();
    listing->pages.push_back(
        ListedPage{{listed_object('a', 5), listed_object('b', 0), listed_object('c', 7)}, std::nullopt});
    with_state_reset();
    ScriptedCloudHost host(client, run_host());
    for (const std::string& reply : c.replies) host.script("replay_known_delta", reply);
    if (c.replies.empty()) host.refuse("replay_known_delta");
    EXPECT_EQ(receive(false, LinkMode::ReplayKnown), c.outcome) << c.label;
    EXPECT_EQ(host.commands(), c.commands) << c.label;
    EXPECT_TRUE(listing->downloaded.empty()) << c.label;
    EXPECT_EQ(queued(), c.queued_after) << c.label;
  }
}

// ---- A whole run -------------------------------------------------------------------

// One object in, one stale object out, one object up: every step of the
// run through the steps it is built with.
TEST_F(ReceiveFixture, AWholeRunReceivesCollectsAndUploadsInItsOrder) {
  // The listing ends with this page, the garbage listing has no next position and one object waits
  // for upload, so no step leaves anything over and the run ends with more = false.
  listing->pages.push_back(ListedPage{{listed_object('a', 3)}, std::nullopt});
  ScriptedCloudHost host(client, run_host());
  host.script("receive_begin", offset_reply(0));
  host.script("receive_part", offset_reply(3));
  host.script("receive_finish", received_reply(false));
  host.script("garbage_list", garbage_reply({gc_object('c')}));
  host.script("garbage_authorize", permit_reply(gc_object('c')));
  host.script("garbage_deleted", R"({"result":"ack"})");
  host.script("outgoing", objects_reply({object_text(CloudChannel::Receipt, 'e')}));
  const std::string receipt = object_bytes(44);
  host.script("read", part_reply(receipt, 0, 44, true));
  host.script("uploaded", R"({"result":"ack"})");

  ProviderOperations operations;
  // The operations are the seam between the steps and a provider. Filling them with the loggers
  // runs the receive, garbage and upload code as built by transfer_steps without a provider on the
  // network.
  operations.receive.list_page = [log = listing](const RunScope&, std::string, std::optional<std::string> page) {
    return logged_page(log, std::move(page));
  };
  operations.receive.download = [log = listing](const RunScope&, cloud_provider::StoredObject object) {
    return logged_download(log, std::move(object));
  };
  auto stored = std::make_shared<StoredLog>();
  operations.store = [stored](const RunScope&, const CloudObject&, std::string bytes) {
    return logged_store(stored, std::nullopt, std::move(bytes));
  };
  auto deletions = std::make_shared<DeletionLog>();
  operations.remove = [deletions](const RunScope&, const core::cloud_sync::CloudGcObject&,
                                  std::optional<std::string> known) { return logged_deletion(deletions, known); };
  // The outgoing link does two things here: its receipt namespace, '2's, is the one the listed
  // object lies in, and its presence makes the run ask `prepare`.
  TransferRun transfer{peer, client, session, client->cloud_generation.load(), integration, {run_link(true, '1')}};
  const TransferOutcome outcome = runtime.run(run_transfer(std::move(transfer), transfer_steps(std::move(operations))));

  EXPECT_EQ(outcome, TransferOutcome(Done{true, false}));
  EXPECT_EQ(host.actions(),
            (std::vector<std::string>{"receive_begin", "receive_part", "receive_finish", "apply", "collect_ready",
                                      "garbage_list", "garbage_authorize", "garbage_deleted", "prepare", "outgoing",
                                      "read", "uploaded"}));
  ASSERT_EQ(stored->bytes.size(), 1u);
  EXPECT_EQ(stored->bytes[0], receipt);
  // Receiving and uploading both changed something, and the revision still moves by one, at the
  // end of the run.
  EXPECT_EQ(sync_revision(), "1");
}

// The same run against a loopback Drive: the receipt listed, proved and
// handed to the engine, the stale object proved and deleted, the outgoing
// object looked up and uploaded, every provider request with the run's
// cached token.
TEST_F(ReceiveFixture, AWholeRunMovesObjectsThroughTheProvidersOperations) {
  testing::AccountService drive({"www.googleapis.com"});
  cloud_provider::ProviderSettings settings;
  settings.extra_roots_pem = drive.ca_pem();
  settings.connect_to = {"www.googleapis.com:443:127.0.0.1:" + std::to_string(drive.port())};

  const std::string receipts(64, '2');
  const std::string incoming = "abc";
  // The name holds the namespace and the SHA-256 of the content, so the hash has to be computed
  // from the bytes served: the run can hold a download against the digest in its name.
  const std::string incoming_name = "qd1-" + receipts + "-" + core::text::sha256_hex(incoming) + ".bin";
  const std::string drive_file = R"({"id":"in1","name":")" + incoming_name +
                                 R"(","size":"3","spaces":["appDataFolder"],"version":"4"})";
  const std::string outgoing = object_bytes(44);
  const std::string outgoing_id = core::text::sha256_hex(outgoing);
  const std::string outgoing_space(64, '5');
  const std::string outgoing_name = "qd1-" + outgoing_space + "-" + outgoing_id + ".bin";
  const std::string stale = "stale";
  const std::string stale_id = core::text::sha256_hex(stale);
  const std::string stale_name = "qd1-" + std::string(64, '2') + "-" + stale_id + ".bin";
  const std::string stale_file = R"({"id":"old1","name":")" + stale_name +
                                 R"(","size":"5","spaces":["appDataFolder"],"version":"9",)"
                                 R"("mimeType":"application/octet-stream"})";
  // Listings share one address and differ in their query alone, so the handler tells them apart by
  // the encoded text: `name contains` for a namespace, `name =` for a single object. Anything
  // else, such as the lookup ahead of the upload, gets an empty list, which means not there yet.
  const std::string listing_query = core::url::form_encode("trashed = false and name contains");
  const std::string stale_query = core::url::form_encode("name = '" + stale_name + "'");
  // Counts the listings of the stale name. The condition touches it only when the query matches,
  // so other listings do not use up the one time the object is found. It is atomic because the
  // handler is called from the service's side while the test's thread waits for the run.
  std::atomic<int> stale_lists{0};
  drive.on("GET", "/drive/v3/files", [&](const testing::ServiceRequest& request) {
    if (request.target.find(listing_query) != std::string::npos) {
      return ServiceReply(200, R"({"files":[)" + drive_file + "]}");
    }
    // The stale object's name is listed once before its delete, then found empty.
    if (request.target.find(stale_query) != std::string::npos && stale_lists++ == 0) {
      return ServiceReply(200, R"({"files":[)" + stale_file + "]}");
    }
    return ServiceReply(200, R"({"files":[]})");
  });
  // The same address serves the metadata or, with alt=media, the content. Both have to agree with
  // the size and hash in the engine's permit, or the object would not be proved.
  drive.on("GET", "/drive/v3/files/old1", [&](const testing::ServiceRequest& request) {
    if (request.target.find("alt=media") != std::string::npos) return ServiceReply(200, stale);
    return ServiceReply(200, stale_file);
  });
  drive.on("DELETE", "/drive/v3/files/old1", ServiceReply(204, ""));
  drive.on("GET", "/drive/v3/files/in1", [&](const testing::ServiceRequest& request) {
    if (request.target.find("alt=media") != std::string::npos) return ServiceReply(200, incoming);
    return ServiceReply(200, drive_file);
  });
  drive.on("POST", "/upload/drive/v3/files",
           ServiceReply(200, R"({"id":"up1","name":")" + outgoing_name + R"(","size":"44"})"));

  ScriptedCloudHost host(client, run_host());
  host.script("receive_begin", offset_reply(0));
  host.script("receive_part", offset_reply(3));
  host.script("receive_finish", received_reply(false));
  const std::string stale_object = R"({"integration_id":")" + std::string(kLeaseIntegration) + R"(","key_id":")" +
                                   kLeaseGrant + R"(","namespace":")" + std::string(64, '2') +
                                   R"(","channel":"delta","object_id":")" + stale_id + R"(","bytes":5})";
  host.script("garbage_list", garbage_reply({stale_object}));
  host.script("garbage_authorize", permit_reply(stale_object));
  host.script("garbage_deleted", R"({"result":"ack"})");
  host.script("outgoing", objects_reply({R"({"integration_id":")" + std::string(kLeaseIntegration) +
                                         R"(","key_id":")" + kLeaseGrant + R"(","namespace":")" + outgoing_space +
                                         R"(","channel":"delta","object_id":")" + outgoing_id +
                                         R"(","bytes":44,"uploaded":false})"}));
  host.script("read", part_reply(outgoing, 0, 44, true));
  host.script("uploaded", R"({"result":"ack"})");

  TransferRun transfer{peer, client, session, client->cloud_generation.load(), integration, {run_link(true, '1')}};
  const TransferOutcome outcome =
      runtime.run(run_transfer(std::move(transfer), transfer_steps(provider_operations()), settings));

  EXPECT_EQ(outcome, TransferOutcome(Done{true, false}));
  const std::vector<std::string> commands = host.commands();
  ASSERT_GE(commands.size(), 3u);
  // commands[1] is the receive_part, behind receive_begin: it must carry the downloaded bytes
  // themselves, not only the right offset.
  EXPECT_NE(commands[1].find(core::text::encode_base64({reinterpret_cast<const std::uint8_t*>(incoming.data()), 3})),
            std::string::npos);
  const std::vector<testing::ServiceRequest> requests = drive.requests();
  std::vector<std::string> seen;
  for (const testing::ServiceRequest& request : requests) {
    seen.push_back(request.method + " " + request.target.substr(0, request.target.find('?')));
    EXPECT_EQ(request.headers.at("authorization"), "Bearer cached-token") << request.target;
  }
  // Queries are cut off, so repeated addresses mark metadata and content fetches. The DELETE has
  // to come after the object's own reads, and the listing straight after it is the one that finds
  // the name gone. The upload looks its name up first and posts after that.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET /drive/v3/files", "GET /drive/v3/files/in1", "GET /drive/v3/files/in1",  // received
                      "GET /drive/v3/files", "GET /drive/v3/files/old1", "GET /drive/v3/files/old1",
                      "GET /drive/v3/files/old1", "GET /drive/v3/files/old1", "DELETE /drive/v3/files/old1",
                      "GET /drive/v3/files",  // deleted and gone
                      "GET /drive/v3/files", "POST /upload/drive/v3/files"}));  // uploaded
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().body.find(outgoing), std::string::npos);
  const std::vector<std::string> actions = host.actions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "garbage_deleted"), actions.end());
  EXPECT_EQ(actions.back(), "uploaded");
}

// A run against a loopback OneDrive: the receipt listed in the app
// folder and fetched by its path, the outgoing object looked up and put
// through an upload session, the session's PUT without the token.
TEST_F(ReceiveFixture, AWholeRunMovesObjectsThroughOneDrive) {
  // One local service answers for both names, since the upload address Graph hands out lies on
  // another host than Graph itself. Both therefore have to be named here and in connect_to.
  testing::AccountService graph({"graph.microsoft.com", "public.1drv.com"});
  cloud_provider::ProviderSettings settings;
  settings.extra_roots_pem = graph.ca_pem();
  const std::string to = ":443:127.0.0.1:" + std::to_string(graph.port());
  settings.connect_to = {"graph.microsoft.com" + to, "public.1drv.com" + to};
  // The provider has to read OneDrive throughout for the run to go as expected: in the
  // integration, the lease answer, the cached token, the credential from the host, and the link,
  // which run_links compares with the integration.
  integration.provider = core::cloud_sync::CloudProvider::OneDrive;
  service.on("POST", "/v1/cloud/lease",
             ServiceReply(200, lease_answer(device_uuid(2), R"("valid_for_ms":30000)", "cloud_sync", "onedrive")));
  cache(core::platform::monotonic_ns() + 3600 * kNanosPerSecond, 3, "cached-token",
        core::cloud_sync::CloudProvider::OneDrive);

  const std::string app_root = "/v1.0/me/drive/special/approot";
  const std::string incoming = "abc";
  const std::string incoming_name =
      "qd1-" + std::string(64, '2') + "-" + core::text::sha256_hex(incoming) + ".bin";
  const std::string outgoing = object_bytes(44);
  const std::string outgoing_space(64, '5');
  const std::string outgoing_name = "qd1-" + outgoing_space + "-" + core::text::sha256_hex(outgoing) + ".bin";
  // The root's id leads on to the children address: the run has to take ROOT!1 from this answer,
  // as no other listing address is served.
  graph.on("GET", app_root, ServiceReply(200, R"({"id":"ROOT!1","folder":{"childCount":1}})"));
  graph.on("GET", "/v1.0/me/drive/items/ROOT!1/children",
           ServiceReply(200, R"({"value":[{"id":"IN!1","name":")" + incoming_name +
                                 R"(","size":3,"eTag":"\"e1\"","file":{}}]})"));
  graph.on("GET", app_root + ":/" + incoming_name,
           ServiceReply(200, R"({"id":"IN!1","name":")" + incoming_name + R"(","size":3,"file":{}})"));
  graph.on("GET", app_root + ":/" + incoming_name + ":/content", ServiceReply(200, incoming));
  // The 404 says that the object is not there yet, and the upload session is opened after it.
  graph.on("GET", app_root + ":/" + outgoing_name, ServiceReply(404, "{}"));
  graph.on("POST", app_root + ":/" + outgoing_name + ":/createUploadSession",
           ServiceReply(200, R"({"uploadUrl":"https://public.1drv.com/up/s1?k=v"})"));
  // Served under the second host name, at the path from uploadUrl. Its 201 carries the finished
  // item with size 44, so one PUT completes the upload.
  graph.on("PUT", "/up/s1",
           ServiceReply(201, R"({"id":"UP!1","name":")" + outgoing_name + R"(","size":44,"file":{}})"));

  ScriptedCloudHost host(client, run_host());
  host.answer_credentials(credential_answer(
      R"(","provider":"onedrive","grant_id":")" + std::string(kLeaseGrant) + R"(","enabled":true})",
      R"({"grant_id":")" + std::string(kLeaseGrant) +
          R"(","provider":"onedrive","registration_id":"reg-1","credential_version":3,"refresh_token":"ref-1"})"));
  host.script("receive_begin", offset_reply(0));
  host.script("receive_part", offset_reply(3));
  host.script("receive_finish", received_reply(false));
  host.script("garbage_list", garbage_reply({}));
  host.script("outgoing", objects_reply({R"({"integration_id":")" + std::string(kLeaseIntegration) +
                                         R"(","key_id":")" + kLeaseGrant + R"(","namespace":")" + outgoing_space +
                                         R"(","channel":"delta","object_id":")" + core::text::sha256_hex(outgoing) +
                                         R"(","bytes":44,"uploaded":false})"}));
  host.script("read", part_reply(outgoing, 0, 44, true));
  host.script("uploaded", R"({"result":"ack"})");

  TransferRun transfer{peer,        client, session, client->cloud_generation.load(), integration,
                       {run_link(true, '1', true, core::cloud_sync::CloudProvider::OneDrive)}};
  const TransferOutcome outcome =
      runtime.run(run_transfer(std::move(transfer), transfer_steps(provider_operations()), settings));

  EXPECT_EQ(outcome, TransferOutcome(Done{true, false}));
  std::vector<std::string> seen;
  for (const testing::ServiceRequest& request : graph.requests()) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    seen.push_back(request.method + " " + path);
    if (path == "/up/s1") {
      // The session's address is its own permission, carried in the query, and the access token
      // must not go along to that other host.
      EXPECT_EQ(request.headers.count("authorization"), 0u);
      EXPECT_EQ(request.body, outgoing);
    } else {
      EXPECT_EQ(request.headers.at("authorization"), "Bearer cached-token") << request.target;
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "GET " + app_root, "GET /v1.0/me/drive/items/ROOT!1/children",        // listed
                      "GET " + app_root + ":/" + incoming_name,                              // proved
                      "GET " + app_root + ":/" + incoming_name + ":/content",               // fetched
                      "GET " + app_root + ":/" + outgoing_name,                             // not there yet
                      "POST " + app_root + ":/" + outgoing_name + ":/createUploadSession",  // opened
                      "PUT /up/s1"}));
  const std::vector<std::string> actions = host.actions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "uploaded");
  EXPECT_EQ(service.requests_to("/v1/cloud/oauth/refresh").size(), 0u);
}


// The engine's answer with the iCloud credential of the run's integration,
// on the CloudKit stand-in's environment.
std::string icloud_credential_answer() {
  // Both the refresh token and the web token must be empty for an iCloud credential to open; the
  // web token is lent by the host for one request at a time.
  return credential_answer(
      R"(","provider":"icloud","grant_id":")" + std::string(kLeaseGrant) + R"(","enabled":true})",
      R"({"grant_id":")" + std::string(kLeaseGrant) +
          R"(","provider":"icloud","registration_id":"reg-1","credential_version":3,"refresh_token":"",)"
          R"("cloudkit":{"container":")" + std::string(core::cloud_sync::kCloudKitContainer) +
          R"(","environment":"development","api_token":"api-token","web_auth_token":""}})");
}

// A run against a loopback CloudKit through the credential's broker: the
// receipt queried in its namespace, looked up and fetched from its asset
// address; the stale record proved and deleted by its change tag; the
// outgoing object looked up, its asset posted and its record saved. Every
// database request goes under a token lent for it alone, and every lending
// is settled with what CloudKit handed back.
TEST_F(ReceiveFixture, AWholeRunMovesObjectsThroughCloudKit) {
  namespace ck = cloud_provider::icloud::testing;
  // Answers queued with answer_with go out in turn to the database requests, so the queueing order
  // below has to be the order of the run's requests. The asset addresses are answered separately,
  // by path.
  ck::CloudKitStandIn cloudkit;
  lease_icloud();

  ck::StoredAsset incoming("abc");
  incoming.name_space = std::string(64, '2');
  incoming.path = "/asset/in";
  ck::StoredAsset stale("stale");
  stale.name_space = std::string(64, '2');
  stale.path = "/asset/old";
  stale.tag = "tag-9";
  ck::StoredAsset sent(object_bytes(44));
  sent.name_space = std::string(64, '5');
  const auto about = [](const ck::StoredAsset& asset, const std::string& member) {
    return R"({"records":[{"recordName":")" + asset.name() + "\"," + member + "}]}";
  };
  // Received: listed, looked up, fetched.
  cloudkit.answer_with(ServiceReply(200, R"({"records":[)" + incoming.record() + "]}")
                           .with_header("x-apple-cloudkit-web-auth-token", "next-1"));
  cloudkit.answer_with(ServiceReply(200, incoming.answer()));
  cloudkit.service.on("GET", incoming.path, ServiceReply(200, incoming.content));
  // Collected: proved, deleted, gone.
  cloudkit.answer_with(ServiceReply(200, stale.answer()));
  cloudkit.service.on("GET", stale.path, ServiceReply(200, stale.content));
  cloudkit.answer_with(ServiceReply(200, about(stale, R"("deleted":true)")));
  // After the delete the record is looked up once more, and NOT_FOUND is the answer that lets it
  // count as gone. The next NOT_FOUND is about another record, the outgoing one, and means that it
  // is still to be created.
  cloudkit.answer_with(ServiceReply(200, about(stale, R"("serverErrorCode":"NOT_FOUND")")));
  // Uploaded: not there yet, an upload address, the post, the save.
  cloudkit.answer_with(ServiceReply(200, about(sent, R"("serverErrorCode":"NOT_FOUND")")));
  cloudkit.answer_with(ServiceReply(200, R"({"tokens":[{"recordName":")" + sent.name() +
                                             R"(","fieldName":"ciphertext","url":"https://)" + ck::kAssetHost +
                                             R"(/upload/1"}]})"));
  // What the asset host returns here, with size and checksums, goes into the record saved
  // afterwards; the post itself has to carry the plain 44 bytes.
  cloudkit.service.on("POST", "/upload/1",
                      ServiceReply(200, R"({"singleFile":{"size":44,"fileChecksum":"fc","referenceChecksum":"rc",)"
                                        R"("wrappingKey":"wk","receipt":"rcpt"}})"));
  cloudkit.answer_with(ServiceReply(200, sent.answer()).with_header("x-apple-cloudkit-web-auth-token", "next-2"));

  ScriptedCloudHost host(client, icloud_run_host());
  host.answer_credentials(icloud_credential_answer());
  host.script("receive_begin", offset_reply(0));
  host.script("receive_part", offset_reply(3));
  host.script("receive_finish", received_reply(false));
  const std::string stale_object = R"({"integration_id":")" + std::string(kLeaseIntegration) + R"(","key_id":")" +
                                   kLeaseGrant + R"(","namespace":")" + stale.name_space +
                                   R"(","channel":"delta","object_id":")" + stale.digest() + R"(","bytes":5})";
  host.script("garbage_list", garbage_reply({stale_object}));
  host.script("garbage_authorize", permit_reply(stale_object));
  host.script("garbage_deleted", R"({"result":"ack"})");
  host.script("outgoing", objects_reply({R"({"integration_id":")" + std::string(kLeaseIntegration) +
                                         R"(","key_id":")" + kLeaseGrant + R"(","namespace":")" + sent.name_space +
                                         R"(","channel":"delta","object_id":")" + sent.digest() +
                                         R"(","bytes":44,"uploaded":false})"}));
  host.script("read", part_reply(sent.content, 0, 44, true));
  host.script("uploaded", R"({"result":"ack"})");

  TransferRun transfer{peer,        client, session, client->cloud_generation.load(), integration,
                       {run_link(true, '1', true, core::cloud_sync::CloudProvider::ICloud)}};
  const TransferOutcome outcome =
      runtime.run(run_transfer(std::move(transfer), transfer_steps(provider_operations()), cloudkit.settings()));

  EXPECT_EQ(outcome, TransferOutcome(Done{true, false}));
  const std::vector<std::string> commands = host.commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_NE(commands[1].find(core::text::encode_base64({reinterpret_cast<const std::uint8_t*>("abc"), 3})),
            std::string::npos);
  const std::vector<std::string> actions = host.actions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "garbage_deleted"), actions.end());
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "uploaded");

  // The database requests carry both tokens in their query; the asset
  // addresses are reached bare.
  const std::string tokens = "?ckAPIToken=api-token&ckWebAuthToken=tok%2B%2F%3D";
  std::vector<std::string> seen;
  // Counts the requests below /database/, because each of those borrows a token; the asset traffic
  // is left out. The number sizes the expected list of borrowings further down.
  std::size_t database_requests = 0;
  for (const testing::ServiceRequest& request : cloudkit.service.requests()) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    seen.push_back(request.method + " " + path);
    EXPECT_EQ(request.headers.count("authorization"), 0u) << path;
    if (path.starts_with("/database/")) {
      ++database_requests;
      EXPECT_EQ(request.target, path + tokens);
    } else {
      EXPECT_EQ(request.target, path);
    }
  }
  // Eleven requests, eight of them to the database; counted from 0, positions 2, 4 and 9 are the
  // two asset fetches and the asset post. The checks below rely on those positions, 5 for the
  // delete and 9 for the post.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "POST " + std::string(ck::kQueryPath), "POST " + std::string(ck::kLookupPath),
                      "GET /asset/in",  // received
                      "POST " + std::string(ck::kLookupPath), "GET /asset/old", "POST " + std::string(ck::kModifyPath),
                      "POST " + std::string(ck::kLookupPath),  // deleted and gone
                      "POST " + std::string(ck::kLookupPath), "POST " + std::string(ck::kAssetsPath),
                      "POST /upload/1", "POST " + std::string(ck::kModifyPath)}));  // uploaded
  const std::vector<testing::ServiceRequest> requests = cloudkit.service.requests();
  ASSERT_EQ(requests.size(), seen.size());
  // The delete names the change tag the record had when it was proved, so a record changed in the
  // meantime would not be deleted by it.
  EXPECT_NE(requests[5].body.find(R"("operationType":"delete","record":{"recordName":")" + stale.name() +
                                  R"(","recordChangeTag":"tag-9"})"),
            std::string::npos);
  EXPECT_EQ(requests[9].body, sent.content);

  // Each database request's token was lent for it and settled after it,
  // with the successor CloudKit handed back.
  std::vector<std::string> asked;
  // Joins the action and, for a settlement, its outcome into one line, so the order and the
  // content of the lending are compared together.
  for (const core::json::Value& command : host.integration_commands()) {
    std::string line = command.find("action")->as_string();
    if (const core::json::Value* given = command.find("outcome")) line += " " + core::json::write(*given).value();
    asked.push_back(line);
  }
  std::vector<std::string> expected{"credentials"};
  // For eight database requests this makes sixteen lines after `credentials`, a reserve and a
  // settle for each in turn. Only the first and the last answers came with a new web token, next-1
  // and next-2; the others settle with null. A second reserve ahead of a settle would break the
  // pattern.
  for (std::size_t i = 0; i < database_requests; ++i) {
    expected.push_back("cloudkit_reserve");
    expected.push_back(std::string("cloudkit_settle {\"kind\":\"response\",\"successor\":") +
                       (i == 0 ? "\"next-1\"" : i + 1 == database_requests ? "\"next-2\"" : "null") + "}");
  }
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(service.requests_to("/v1/cloud/oauth/refresh").size(), 0u);
}

// The CloudKit listing left at its marker is where the next run goes on,
// under a new session of the same credential.
TEST_F(ReceiveFixture, TheNextRunGoesOnFromCloudKitsMarker) {
  namespace ck = cloud_provider::icloud::testing;
  ck::CloudKitStandIn cloudkit;
  lease_icloud();
  ck::StoredAsset incoming("abc");
  incoming.name_space = std::string(64, '2');
  // The marker in the first page is what makes the first run report more work. It has a space in
  // it, so it must travel as JSON text just as it came. The last answer queued, for the second
  // run's query, is empty and without a marker, which ends the listing.
  cloudkit.answer_with(ServiceReply(200, R"({"records":[)" + incoming.record() + R"(],"continuationMarker":"m 1"})"));
  cloudkit.answer_with(ServiceReply(200, incoming.answer()));
  cloudkit.service.on("GET", incoming.path, ServiceReply(200, incoming.content));
  cloudkit.answer_with(ServiceReply(200, R"({"records":[]})"));

  ScriptedCloudHost host(client, icloud_run_host());
  host.answer_credentials(icloud_credential_answer());
  host.script("receive_begin", offset_reply(0));
  host.script("receive_part", offset_reply(3));
  host.script("receive_finish", received_reply(false));
  for (int i = 0; i < 2; ++i) host.script("garbage_list", garbage_reply({}));
  // Each call builds a new TransferRun and opens the provider afresh, so the marker can pass from
  // one run to the next only through the state kept in the client.
  const auto run_once = [&] {
    TransferRun transfer{peer,        client, session, client->cloud_generation.load(), integration,
                         {run_link(true, '1', true, core::cloud_sync::CloudProvider::ICloud)}};
    return runtime.run(run_transfer(std::move(transfer), transfer_steps(provider_operations()), cloudkit.settings()));
  };
  EXPECT_EQ(run_once(), TransferOutcome(Done{true, true}));
  EXPECT_EQ(run_once(), TransferOutcome(Done{false, false}));
  const std::vector<testing::ServiceRequest> requests = cloudkit.service.requests();
  // The first run makes three requests: query, lookup and asset fetch. The fourth is the second
  // run's query, the one that has to carry the marker.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body.find("continuationMarker"), std::string::npos);
  EXPECT_NE(requests[3].body.find(R"("continuationMarker":"m 1")"), std::string::npos);
}

}  // namespace run_tests
}  // namespace quadrel::cloud_transfer
