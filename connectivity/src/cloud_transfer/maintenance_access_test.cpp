// The maintenance run's way in, through the whole run against the scripted
// account service and a scripted host, on a pinned monotonic clock: the
// peer it may act for, the lease and its keeper, the credential asked of
// the host and the access token cached or refreshed, and for iCloud the
// container rules. The phases after it are the test's own quiet steps.
#include "cloud_transfer/maintenance_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/host_script.h"
#include "testing/transfer_sign_in.h"

namespace quadrel::cloud_maintenance {
// A named namespace: coroutine frames hold some of the helpers' types.
namespace maintenance_access_tests {

using cloud_transfer::AccessToken;
using cloud_transfer::CloudIntegration;
using cloud_transfer::Done;
using cloud_transfer::kNanosPerSecond;
using core::cloud_sync::CloudProvider;
using testing::device_uuid;
using testing::endpoint_of;
using testing::kAccountId;
using testing::ScriptedCloudHost;
using testing::ServiceReply;

// One grant runs through the lease answer, the integration and the credential, so the access steps
// see matching values unless a case alters one of them on purpose.
constexpr const char* kGrant = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kIntegration = "6a1b0e64-3c2d-4f7a-8e9b-aabbccddeeff";
// The pinned clock's start in milliseconds. Deadlines in the cache are in nanoseconds, so this
// instant is 7,000,000,000,000 there.
constexpr std::int64_t kStartMs = 7'000'000;

// Answers the engine's questions with empty pages or a step without more to do. A run that gets
// past the access phase therefore ends as Done{false, false}, which is what the tests compare
// with.
std::string quiet_reply(const std::string& action, const core::json::Value&) {
  if (action == "maintenance_receipts") return R"({"result":"objects_page","objects":[],"next":null})";
  if (action == "garbage_list") return R"({"result":"garbage","objects":[],"next":null})";
  return R"({"result":"step","more":false})";
}

// Builds the integration as a JSON object. The id and grant are fixed to those of the fixture's
// own integration, so a case can differ in the provider or the enabled flag alone.
std::string integration_text(const char* provider, bool enabled = true) {
  return R"({"id":")" + std::string(kIntegration) + R"(","provider":")" + provider + R"(","grant_id":")" + kGrant +
         R"(","enabled":)" + (enabled ? "true" : "false") + "}";
}
// The version goes in as a bare JSON number. It decides whether a cached token may serve and
// whether a refreshed grant counts as newer.
std::string drive_credential(std::uint64_t version, const char* registration = "reg-1") {
  return R"({"grant_id":")" + std::string(kGrant) + R"(","provider":"google_drive","registration_id":")" +
         registration + R"(","credential_version":)" + std::to_string(version) + R"(,"refresh_token":"ref-1"})";
}
// Both the refresh token and the web-auth token are written even when empty, so a case tests their
// content and not the absence of the field. An accepted credential has both empty.
std::string icloud_credential(const std::string& container, std::uint64_t version, const std::string& refresh,
                              const std::string& web) {
  return R"({"grant_id":")" + std::string(kGrant) +
         R"(","provider":"icloud","registration_id":"reg-1","credential_version":)" + std::to_string(version) +
         R"(,"refresh_token":")" + refresh + R"(","cloudkit":{"container":")" + container +
         R"(","environment":"production","api_token":"api-token","web_auth_token":")" + web + R"("}})";
}
// Both arguments are JSON objects already and are inserted without quotes. Passing a plain id or
// token here would make the answer unparsable.
std::string credential_answer(const std::string& integration, const std::string& credential) {
  return R"({"result":"credential","integration":)" + integration + R"(,"credential":)" + credential + "}";
}
// The service's refreshed grant: version 4, the token good for `expires_in` s.
std::string refreshed_grant(std::uint64_t expires_in = 3600, const char* registration = "reg-1") {
  // The version is 4 whatever the arguments, so the grant is newer than drive_credential(3) and no
  // newer than drive_credential(4). Tests use that difference to tell a usable renewal from a
  // refused one.
  return R"({"state":"linked","grant_id":")" + std::string(kGrant) + R"(","provider":"google_drive","registration_id":")" +
         registration + R"(","credential_version":4,"access_token":"fresh-token","refresh_token":"ref-2","expires_in":)" +
         std::to_string(expires_in) +
         R"(,"access_expires_at_ms":1700000000000,"scope":"https://www.googleapis.com/auth/drive.appdata"})";
}
// An integration id of the cache, below ours in byte order for n < 4096.
std::string small_integration(unsigned n) {
  // Twelve hex digits and the terminating zero.
  char tail[13];
  // The zero padding makes byte order agree with number order: 7 gives a tail of 000000000007,
  // below 00000000000a for 10. The leading zeros of the whole id also keep it below kIntegration,
  // which starts with 6.
  std::snprintf(tail, sizeof tail, "%012x", n);
  return std::string("00000000-0000-4000-8000-") + tail;
}

// Signed in against the scripted service for device 1, the peer device 2
// approved and listed, the clock pinned and moved by the test.
class MaintenanceAccess : public ::testing::Test {
 protected:
  // Leaves the service with a lease reply that suits the run. A test about leases, or about
  // iCloud, registers or queues its own reply afterwards.
  void SetUp() override {
    ASSERT_TRUE(testing::sign_in_for_transfers(*client, session, service, runtime.executor(), peer));
    service.on("POST", "/v1/cloud/lease", ServiceReply(200, testing::cloud_lease_answer(device_uuid(2), kGrant)));
  }
  // Starts the run on the runtime's executor and returns at once, so the test can move the clock
  // or watch requests while the run is pending. The members `peer` and `integration` are read
  // here, hence a test changes them before calling. The three replaced steps return Done
  // immediately and leave the outcome to the access phase and the engine's answers.
  std::future<TransferOutcome> start_run(cloud_provider::ProviderSettings settings = {}) {
    // The generation is read at the start of each run, so the run carries the client's value of
    // that moment.
    cloud_transfer::TransferRun run{peer, client, session, client->cloud_generation.load(), integration, {}};
    cloud_transfer::RunSteps steps;
    steps.receive_link = [](const RunScope&, const cloud_transfer::CloudLinkView&, std::string) { return done(); };
    steps.collect_garbage = [](const RunScope&) { return done(); };
    steps.upload_objects = [](const RunScope&, std::vector<core::cloud_sync::CloudObject>) { return done(); };
    // The run gets a strand of its own, so its handlers do not run concurrently with each other
    // even if several threads serve the executor.
    return asio::co_spawn(asio::make_strand(runtime.executor()),
                          maintenance_run(std::move(run), std::move(steps), std::move(settings)), asio::use_future);
  }
  // Blocks the test's thread until the run ends. Time that must pass during such a run has to be
  // added from a host or service callback.
  TransferOutcome run_once(cloud_provider::ProviderSettings settings = {}) {
    return start_run(std::move(settings)).get();
  }
  // A static coroutine without captures, so its frame depends neither on the fixture nor on the
  // lambdas that return it.
  static asio::awaitable<TransferOutcome> done() { co_return Done{}; }

  // Puts an entry for the default Drive grant and registration into the cache, replacing one under
  // the same id. Only the lifetime, version and token vary. A `left_ms` of 0 gives an entry that
  // runs out at the present instant.
  void cache(const std::string& id, std::int64_t left_ms, std::uint64_t version, const char* token = "cached-token") {
    AccessToken entry;
    entry.provider = CloudProvider::GoogleDrive;
    entry.grant_id = kGrant;
    entry.registration_id = "reg-1";
    entry.credential_version = version;
    entry.token = token;
    // Milliseconds to nanoseconds, counted from the pinned clock as it stands now. With 11000 left
    // at the start: (7,000,000 + 11,000) * 1,000,000 = 7,011,000,000,000.
    entry.expires = (now_ms.load() + left_ms) * 1'000'000;
    const std::lock_guard lock(client->cloud_state.lock);
    client->cloud_state.state.access_tokens[id] = std::move(entry);
  }
  // Returns a copy taken under the lock, so the caller can examine the entry after the lock is
  // released and while a run may change the map.
  std::optional<AccessToken> cached(const std::string& id) {
    const std::lock_guard lock(client->cloud_state.lock);
    const auto found = client->cloud_state.state.access_tokens.find(id);
    if (found == client->cloud_state.state.access_tokens.end()) return std::nullopt;
    return found->second;
  }
  std::size_t cache_size() {
    const std::lock_guard lock(client->cloud_state.lock);
    return client->cloud_state.state.access_tokens.size();
  }
  // Copies the token's characters into a std::string, which the tests can compare with a literal.
  static std::string token_text(const AccessToken& entry) { return std::string(entry.token.begin(), entry.token.end()); }

  // Atomic because the clock is read by the run while the test, a host callback or a service
  // handler moves it. It stands first among the members so that it is destroyed last, after the
  // pinned clock whose function reads it.
  std::atomic<std::int64_t> now_ms{kStartMs};
  // Declared before the runtime and so destroyed after it: the clock stays pinned until the
  // runtime is gone.
  core::platform::testing::ScopedMonotonicClock pinned{[this] { return now_ms.load(); }};
  testing::AccountService service;
  testing::Runtime runtime;
  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> session = std::make_shared<client::SessionContext>();
  PeerScope peer{kAccountId, device_uuid(2), endpoint_of(2)};
  // The integration the run is started for. The credential answer has to agree with its provider,
  // and the iCloud test changes that provider before its runs.
  CloudIntegration integration{kIntegration, CloudProvider::GoogleDrive, kGrant, true};
};

// Each case shares just one of the two values with this device, so a check of the id alone or of
// the endpoint alone would let one case through.
TEST_F(MaintenanceAccess, APeerWithThisDevicesIdOrEndpointFailsBeforeAnythingIsSent) {
  const struct {
    const char* label;
    PeerScope peer;
  } cases[] = {
      {"this device's id", {kAccountId, device_uuid(1), endpoint_of(2)}},
      {"this device's endpoint", {kAccountId, device_uuid(2), endpoint_of(1)}},
  };
  for (const auto& c : cases) {
    // Set before signing in, because both the sign-in and run_once() take the fixture's peer.
    peer = c.peer;
    ASSERT_TRUE(testing::sign_in_for_transfers(*client, session, service, runtime.executor(), peer)) << c.label;
    ScriptedCloudHost host(client, testing::replying_with(quiet_reply));
    const TransferOutcome outcome = run_once();
    ASSERT_TRUE(std::holds_alternative<cloud::TransferFailure>(outcome)) << c.label;
    EXPECT_EQ(std::get<cloud::TransferFailure>(outcome).kind, cloud::kind::kAccountCloud) << c.label;
    // SetUp has scripted a good lease reply, so an empty request list shows that the run stopped
    // before asking for the lease and not because the lease was refused.
    EXPECT_TRUE(service.requests().empty()) << c.label;
    EXPECT_TRUE(host.integration_actions().empty()) << c.label;
    EXPECT_TRUE(host.actions().empty()) << c.label;
  }
}

// An entry serves when its registration matches, its version is no higher than the credential's
// and more than 10 s remain. The boundary is strict: 10,001 ms serves, 10,000 ms is refreshed.
// With the credential at version 3, an entry of version 2 serves and one of version 4 does not.
TEST_F(MaintenanceAccess, ACachedTokenServesItsCredentialWithMoreThanTenSecondsLeftAndAnUnusableOneIsKindOne) {
  const struct {
    const char* label;
    std::int64_t left_ms;
    std::uint64_t cached_version;  // the credential's is 3
    const char* registration;      // the credential's
    const char* token;
    std::optional<std::uint16_t> failure;  // none: the run goes on
    bool refreshed;
  } cases[] = {
      {"11 s left", 11000, 3, "reg-1", "cached-token", std::nullopt, false},
      {"10 s and a millisecond left", 10001, 3, "reg-1", "cached-token", std::nullopt, false},
      {"10 s left", 10000, 3, "reg-1", "cached-token", std::nullopt, true},
      {"a credential newer than the entry", 60000, 2, "reg-1", "cached-token", std::nullopt, false},
      {"a credential older than the entry", 60000, 4, "reg-1", "cached-token", std::nullopt, true},
      {"another registration", 60000, 3, "reg-2", "cached-token", std::nullopt, true},
      {"a cached token that breaks the token rule", 60000, 3, "reg-1", "cached token", 1, false},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    {
      const std::lock_guard lock(client->cloud_state.lock);
      client->cloud_state.state.access_tokens.clear();
    }
    cache(kIntegration, c.left_ms, c.cached_version, c.token);
    // The grant repeats the credential's registration, since a grant for a different one is
    // refused. Without this the "another registration" case would end in a failure instead of
    // showing a refresh.
    service.on("POST", "/v1/cloud/oauth/refresh", ServiceReply(200, refreshed_grant(3600, c.registration)));
    ScriptedCloudHost host(client, testing::replying_with(quiet_reply));
    host.answer_credentials(credential_answer(integration_text("google_drive"), drive_credential(3, c.registration)));
    const TransferOutcome outcome = run_once();
    if (c.failure) {
      ASSERT_TRUE(std::holds_alternative<cloud::TransferFailure>(outcome)) << c.label;
      EXPECT_EQ(std::get<cloud::TransferFailure>(outcome).kind, *c.failure) << c.label;
    } else {
      EXPECT_EQ(outcome, TransferOutcome(Done{false, false})) << c.label;
    }
    EXPECT_EQ(service.requests_to("/v1/cloud/oauth/refresh").size(), c.refreshed ? 1u : 0u) << c.label;
    const std::vector<std::string> asked = host.integration_actions();
    // The order matters: the credential is asked for first, and the host is asked to store the
    // renewal only after the service has answered. A run served from the cache asks for the
    // credential alone.
    EXPECT_EQ(asked, c.refreshed ? (std::vector<std::string>{"credentials", "update_credential"})
                                 : std::vector<std::string>{"credentials"})
        << c.label;
    const std::optional<AccessToken> entry = cached(kIntegration);
    ASSERT_TRUE(entry) << c.label;
    // In the failing case the malformed token is expected to be still in the cache: the run
    // neither replaces nor removes it.
    EXPECT_EQ(token_text(*entry), c.refreshed ? "fresh-token" : c.token) << c.label;
    EXPECT_EQ(entry->credential_version, c.refreshed ? 4u : c.cached_version) << c.label;
  }
}

// Four cache states are each followed by one refresh. What has run out is removed first, whether
// or not the cache is full; a live entry is given up only if there is still no room for a new id.
TEST_F(MaintenanceAccess, ARefreshMakesRoomByDroppingWhatExpiredThenTheSmallestIntegration) {
  // Fills the cache with `live` entries, each with 600 s left, and optionally adds ours. The count
  // after it is `live`, or `live` + 1 with ours.
  const auto fill = [&](unsigned live, bool ours_cached) {
    {
      const std::lock_guard lock(client->cloud_state.lock);
      client->cloud_state.state.access_tokens.clear();
    }
    for (unsigned i = 0; i < live; ++i) cache(small_integration(i), 600000, 1);
    // Ours, when cached, is of a version the credential does not reach:
    // the run refreshes it.
    if (ours_cached) cache(kIntegration, 600000, 9);
  };
  // Runs once with a credential of version 3 and checks that the renewed token of version 4 is in
  // the cache. A failed ASSERT in here leaves just this lambda, and the test goes on with its own
  // checks.
  const auto refresh = [&] {
    service.on("POST", "/v1/cloud/oauth/refresh", ServiceReply(200, refreshed_grant()));
    ScriptedCloudHost host(client, testing::replying_with(quiet_reply));
    host.answer_credentials(credential_answer(integration_text("google_drive"), drive_credential(3)));
    EXPECT_EQ(run_once(), TransferOutcome(Done{false, false}));
    const std::optional<AccessToken> entry = cached(kIntegration);
    ASSERT_TRUE(entry);
    EXPECT_EQ(token_text(*entry), "fresh-token");
    EXPECT_EQ(entry->credential_version, 4u);
  };

  // Full with 128 others: the smallest leaves, the next one stays.
  fill(cloud_transfer::kMaxAccessTokens, false);
  // 128 entries and a new one would make 129, so one has to leave. The count returns to 128 and id
  // 0 is the one missing.
  refresh();
  EXPECT_EQ(cache_size(), cloud_transfer::kMaxAccessTokens);
  EXPECT_FALSE(cached(small_integration(0)));
  EXPECT_TRUE(cached(small_integration(1)));

  // Ours among them: replaced, nothing else removed.
  fill(cloud_transfer::kMaxAccessTokens - 1, true);
  // 127 others and ours fill all 128 places. Writing under an id already present needs no new
  // place, so even the smallest entry survives.
  refresh();
  EXPECT_EQ(cache_size(), cloud_transfer::kMaxAccessTokens);
  EXPECT_TRUE(cached(small_integration(0)));

  // Full, one of them run out: that one leaves, the smallest stays.
  fill(cloud_transfer::kMaxAccessTokens, false);
  // Overwrites id 7, so the count is still 128 but one entry has no time left. Removing it frees
  // the place, and id 0 is not sacrificed.
  cache(small_integration(7), 0, 1);
  refresh();
  EXPECT_EQ(cache_size(), cloud_transfer::kMaxAccessTokens);
  EXPECT_FALSE(cached(small_integration(7)));
  EXPECT_TRUE(cached(small_integration(0)));

  // Room to spare: what ran out leaves all the same.
  fill(3, false);
  cache(small_integration(1), 0, 1);
  refresh();
  // Three entries less the expired one, plus ours, make three again. An unchanged size alone would
  // not show the removal, hence the check on id 1 below.
  EXPECT_EQ(cache_size(), 3u);
  EXPECT_FALSE(cached(small_integration(1)));
}

// Goes through the host's two answers in turn. A deferral and a refusal give different host
// failures, an answer of the wrong shape is a protocol failure, and a refreshed token enters the
// cache only when the host acknowledged it and it is still good at that point.
TEST_F(MaintenanceAccess, TheHostsAnswersDecideAndOnlyAnAcknowledgedRefreshIsCached) {
  using Kind = client::HostAnswer::Kind;
  const std::string drive = credential_answer(integration_text("google_drive"), drive_credential(3));
  // Not const, unlike the tables of the other tests, because the loop moves the scripted answers
  // out of it.
  struct {
    const char* label;
    client::HostAnswer credentials;
    std::optional<client::HostAnswer> update;  // none: no update is asked
    // Works together with `expires_in`. When storing takes 1000 ms, a token good for 1 s has
    // nothing left and the run fails, while one good for 2 s has a second left and is used. The 10
    // s margin for cached tokens is not asked of a token just refreshed.
    std::int64_t update_takes_ms;              // the clock moves on while the host stores it
    std::uint64_t expires_in;
    TransferOutcome outcome;
  } cases[] = {
      {"the credential deferred", client::HostAnswer(Kind::Deferred, {}), std::nullopt, 0, 3600,
       cloud::host_failure(false)},
      {"the credential refused", client::HostAnswer(Kind::Rejected, {}), std::nullopt, 0, 3600,
       cloud::host_failure(true)},
      {"another answer for the credential", ScriptedCloudHost::answered(R"({"result":"ack"})"), std::nullopt, 0,
       3600, cloud::failure(cloud::kind::kProtocol)},
      {"a disabled integration",
       ScriptedCloudHost::answered(credential_answer(integration_text("google_drive", false), drive_credential(3))),
       std::nullopt, 0, 3600, cloud::failure(cloud::kind::kProtocol)},
      {"another provider's integration",
       ScriptedCloudHost::answered(credential_answer(integration_text("onedrive"), drive_credential(3))),
       std::nullopt, 0, 3600, cloud::failure(cloud::kind::kProtocol)},
      {"the update refused", ScriptedCloudHost::answered(drive), client::HostAnswer(Kind::Rejected, {}), 0, 3600,
       cloud::host_failure(true)},
      {"the update deferred", ScriptedCloudHost::answered(drive), client::HostAnswer(Kind::Deferred, {}), 0, 3600,
       cloud::host_failure(false)},
      {"the update answered otherwise", ScriptedCloudHost::answered(drive),
       ScriptedCloudHost::answered(R"({"result":"step","more":false})"), 0, 3600,
       cloud::failure(cloud::kind::kProtocol)},
      {"the token run out while the host stored it", ScriptedCloudHost::answered(drive),
       ScriptedCloudHost::answered(R"({"result":"ack"})"), 1000, 1, cloud::failure(cloud::kind::kProtocol)},
      {"the token good a moment longer", ScriptedCloudHost::answered(drive),
       ScriptedCloudHost::answered(R"({"result":"ack"})"), 1000, 2, Done{false, false}},
  };
  for (auto& c : cases) {
    {
      const std::lock_guard lock(client->cloud_state.lock);
      client->cloud_state.state.access_tokens.clear();
    }
    service.on("POST", "/v1/cloud/oauth/refresh", ServiceReply(200, refreshed_grant(c.expires_in)));
    const std::int64_t takes = c.update_takes_ms;
    // Moves the clock at the moment the host is asked to store the credential, which lies between
    // the arrival of the token and its entry into the cache.
    ScriptedCloudHost host(client, testing::replying_with(quiet_reply, [this, takes](const std::string& action) {
                             if (action == "update_credential") now_ms += takes;
                           }));
    const bool updates = c.update.has_value();
    host.answer_integration("credentials", std::move(c.credentials));
    // An answer is scripted only where the update is expected. The list of actions below proves
    // that the other cases ended before it.
    if (updates) host.answer_integration("update_credential", std::move(*c.update));
    EXPECT_EQ(run_once(), c.outcome) << c.label;
    const std::vector<std::string> asked = host.integration_actions();
    EXPECT_EQ(asked, updates ? (std::vector<std::string>{"credentials", "update_credential"})
                              : std::vector<std::string>{"credentials"})
        << c.label;
    // The cache was emptied for this case, so an entry can only come from this run. It must exist
    // exactly when the run ended as Done.
    EXPECT_EQ(cached(kIntegration).has_value(), std::holds_alternative<Done>(c.outcome)) << c.label;
  }
}

TEST_F(MaintenanceAccess, ARefreshedTokenTheHostStoredIsCachedEvenWhenTheProviderCannotBeReached) {
  // A provider address that does not parse: the run fails after the host
  // has stored the renewed credential, and the token it came with is kept
  // for the next run instead of being refreshed again.
  cloud_provider::ProviderSettings unusable;
  // The bad address is noticed only after the refresh is complete, which is the order this test
  // depends on: a failure before the refresh would leave nothing to cache.
  unusable.google_drive_base = "no address";
  service.on("POST", "/v1/cloud/oauth/refresh", ServiceReply(200, refreshed_grant()));
  ScriptedCloudHost host(client, testing::replying_with(quiet_reply));
  host.answer_credentials(credential_answer(integration_text("google_drive"), drive_credential(3)));
  EXPECT_EQ(run_once(unusable), TransferOutcome(cloud::failure(cloud::kind::kMalformed)));
  EXPECT_EQ(host.integration_actions(), (std::vector<std::string>{"credentials", "update_credential"}));
  const std::optional<AccessToken> entry = cached(kIntegration);
  ASSERT_TRUE(entry);
  EXPECT_EQ(token_text(*entry), "fresh-token");
  EXPECT_EQ(entry->credential_version, 4u);

  // The next run takes it from the cache: no second refresh.
  service.clear_requests();
  // The credential is now at version 4, like the renewal the host stored. Were it still 3, the
  // cached entry of version 4 would be too new for it and the run would refresh again.
  host.answer_credentials(credential_answer(integration_text("google_drive"), drive_credential(4)));
  EXPECT_EQ(run_once(), TransferOutcome(Done{false, false}));
  EXPECT_TRUE(service.requests_to("/v1/cloud/oauth/refresh").empty());
}

// A usable iCloud credential names our container and the run's grant, has a version above 0 and
// leaves both token fields empty. The cases break one of these at a time, starting from a
// credential that opens.
TEST_F(MaintenanceAccess, AnICloudCredentialMustBeOurContainersAndCarryNoOtherToken) {
  integration.provider = CloudProvider::ICloud;
  // Replaces the reply from SetUp with a lease that names icloud, in line with the provider set
  // above.
  service.on("POST", "/v1/cloud/lease",
             ServiceReply(200, testing::cloud_lease_answer(device_uuid(2), kGrant, R"("valid_for_ms":30000)",
                                                           "cloud_sync", "icloud")));
  const std::string ours(core::cloud_sync::kCloudKitContainer);
  std::string one_off = ours;
  // Changes the third character from the end to a, or to b if it was a already. The result has the
  // same length and is sure to differ, so a comparison by length or by prefix would not be enough
  // to catch it.
  one_off[one_off.size() - 3] = one_off[one_off.size() - 3] == 'a' ? 'b' : 'a';
  const struct {
    const char* label;
    std::string credential;
    bool opens;
  } cases[] = {
      {"our container", icloud_credential(ours, 2, "", ""), true},
      {"a container one letter off", icloud_credential(one_off, 2, "", ""), false},
      {"a web-auth token", icloud_credential(ours, 2, "", "web"), false},
      {"a refresh token", icloud_credential(ours, 2, "ref", ""), false},
      {"version 0", icloud_credential(ours, 0, "", ""), false},
      {"another grant", [&] {
         std::string other = icloud_credential(ours, 2, "", "");
         // Turns the first digit of the grant from 0 to 1 in the credential alone. The integration
         // around it and the lease still carry kGrant.
         other.replace(other.find(kGrant), 1, "1");
         return other;
       }(), false},
      {"a Drive credential", [&] {
         std::string drive = icloud_credential(ours, 2, "", "");
         // The first "icloud" in the text is the provider's value, so this alone is replaced and
         // the cloudkit part stays. The integration in the same answer still says icloud, which
         // makes the two disagree.
         drive.replace(drive.find("icloud"), 6, "google_drive");
         return drive;
       }(), false},
  };
  for (const auto& c : cases) {
    ScriptedCloudHost host(client, testing::replying_with(quiet_reply));
    host.answer_credentials(credential_answer(integration_text("icloud"), c.credential));
    const TransferOutcome outcome = run_once();
    EXPECT_EQ(outcome, c.opens ? TransferOutcome(Done{false, false}) : cloud::failure(cloud::kind::kProtocol))
        << c.label;
    // The run goes on to the engine only with a session opened.
    EXPECT_EQ(host.actions().empty(), !c.opens) << c.label;
  }
  // Covers all the cases together: neither the accepted credential nor a refused one leads to a
  // token refresh.
  EXPECT_TRUE(service.requests_to("/v1/cloud/oauth/refresh").empty());
}

// A lease the service refuses, names for someone else or that has run out
// by the time its answer arrives ends the run with the service's reason:
// the host is asked nothing, no second lease is asked and no keeper renews.
TEST_F(MaintenanceAccess, ALeaseRefusedOrRunOutOnArrivalEndsTheRunBeforeTheCredential) {
  using cloud::AccountCloudKind;
  const std::string lease = testing::cloud_lease_answer(device_uuid(2), kGrant);
  const struct {
    const char* label;
    testing::ServiceHandler answer;
    AccountCloudKind why;
  } cases[] = {
      {"the service busy", [](const testing::ServiceRequest&) { return ServiceReply(409, R"({"detail":"try_later"})"); },
       AccountCloudKind::RetryAfter},
      {"the grant revoked",
       [](const testing::ServiceRequest&) { return ServiceReply(409, R"({"detail":"invalid_grant"})"); },
       AccountCloudKind::ReauthorizationRequired},
      {"a lease for another device",
       [](const testing::ServiceRequest&) { return ServiceReply(200, testing::cloud_lease_answer(device_uuid(3), kGrant)); },
       AccountCloudKind::PeerOrProviderUnavailable},
      {"a lease under another grant",
       [](const testing::ServiceRequest&) {
         return ServiceReply(200, testing::cloud_lease_answer(device_uuid(2), "1f8fad5b-d9cb-469f-a165-70867728950e"));
       },
       AccountCloudKind::PeerOrProviderUnavailable},
      // The service takes the lease's whole 30 s to answer.
      {"a lease run out on arrival",
       [this, lease](const testing::ServiceRequest&) {
         // The time passes after the request was sent and before its answer is read. The lease
         // counts as expired on arrival, so its 30 s cannot be counted from the moment the answer
         // comes in.
         now_ms += 30000;
         return ServiceReply(200, lease);
       },
       AccountCloudKind::LeaseExpired},
  };
  // A usable token is cached for an hour, so a run that wrongly went past the lease would meet no
  // other obstacle and show up in the host's lists. The cases move the clock by 40 s in total, 30
  // s in one handler and 2 s after each of five runs, far less than the hour.
  cache(kIntegration, 3600000, 3);
  for (const auto& c : cases) {
    service.clear_requests();
    service.on("POST", "/v1/cloud/lease", c.answer);
    ScriptedCloudHost host(client, testing::replying_with(quiet_reply));
    host.answer_credentials(credential_answer(integration_text("google_drive"), drive_credential(3)));
    const TransferOutcome outcome = run_once();
    ASSERT_TRUE(std::holds_alternative<cloud::TransferFailure>(outcome)) << c.label;
    const auto& failure = std::get<cloud::TransferFailure>(outcome);
    EXPECT_EQ(failure.kind, cloud::kind::kAccountCloud) << c.label;
    EXPECT_EQ(failure.account.kind, c.why) << c.label;
    EXPECT_TRUE(host.integration_actions().empty()) << c.label;
    EXPECT_TRUE(host.actions().empty()) << c.label;
    // Two seconds on, nothing renews what was never held.
    now_ms += 2000;
    // Real time, not the pinned clock: a keeper, if there were one, gets 100 ms to notice the
    // moved clock and send its request. An event that must not happen cannot be waited for in
    // another way here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service.requests_to("/v1/cloud/lease").size(), 1u) << c.label;
  }
}

// A refresh the service or the stored credential does not allow is the
// service's failure; the host is not asked to store anything and nothing
// is cached.
TEST_F(MaintenanceAccess, ARefreshRefusedAnywhereEndsTheRunWithNothingStoredOrCached) {
  using cloud::AccountCloudKind;
  const struct {
    const char* label;
    std::string credential;
    ServiceReply refresh;
    // False where the credential itself rules the refresh out. The service would have answered
    // that case with a good grant, so the failure comes from the check made before sending.
    bool sent;  // whether the refresh reaches the service
    AccountCloudKind why;
  } cases[] = {
      {"the grant revoked", drive_credential(3), ServiceReply(409, R"({"detail":"invalid_grant"})"), true,
       AccountCloudKind::ReauthorizationRequired},
      {"the service busy", drive_credential(3), ServiceReply(409, R"({"detail":"try_later"})"), true,
       AccountCloudKind::RetryAfter},
      {"a grant of another registration", drive_credential(3), ServiceReply(200, refreshed_grant(3600, "reg-2")), true,
       AccountCloudKind::Invalid},
      {"a grant no newer than the credential", drive_credential(4), ServiceReply(200, refreshed_grant()), true,
       AccountCloudKind::Invalid},
      {"a token that breaks the token rule", drive_credential(3),
       ServiceReply(200, [] {
         // Puts a space where the hyphen was, keeping the length of 11. The rest of the grant
         // stays valid, so the token alone is the reason for refusing it.
         std::string grant = refreshed_grant();
         grant.replace(grant.find("fresh-token"), 11, "fresh token");
         return grant;
       }()),
       true, AccountCloudKind::Invalid},
      {"a credential without its refresh token",
       R"({"grant_id":")" + std::string(kGrant) +
           R"(","provider":"google_drive","registration_id":"reg-1","credential_version":3,"refresh_token":""})",
       ServiceReply(200, refreshed_grant()), false, AccountCloudKind::Invalid},
  };
  for (const auto& c : cases) {
    service.clear_requests();
    {
      // An empty cache forces the refresh in each case and lets the size check at the end count
      // only what this run added.
      const std::lock_guard lock(client->cloud_state.lock);
      client->cloud_state.state.access_tokens.clear();
    }
    service.on("POST", "/v1/cloud/oauth/refresh", c.refresh);
    ScriptedCloudHost host(client, testing::replying_with(quiet_reply));
    host.answer_credentials(credential_answer(integration_text("google_drive"), c.credential));
    const TransferOutcome outcome = run_once();
    ASSERT_TRUE(std::holds_alternative<cloud::TransferFailure>(outcome)) << c.label;
    const auto& failure = std::get<cloud::TransferFailure>(outcome);
    EXPECT_EQ(failure.kind, cloud::kind::kAccountCloud) << c.label;
    EXPECT_EQ(failure.account.kind, c.why) << c.label;
    EXPECT_EQ(service.requests_to("/v1/cloud/oauth/refresh").size(), c.sent ? 1u : 0u) << c.label;
    // The update is missing from the list: a grant has to pass its checks before the host is asked
    // to store it.
    EXPECT_EQ(host.integration_actions(), std::vector<std::string>{"credentials"}) << c.label;
    EXPECT_TRUE(host.actions().empty()) << c.label;
    EXPECT_EQ(cache_size(), 0u) << c.label;
  }
}

// The host's first engine question held until the test lets go; let go
// at the latest when the test ends, so that the host can stop.
struct HeldQuestion {
  std::mutex mutex;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
  // Called from the host's callback and blocks it without a time limit, so release() must follow
  // on every path. The wait gives up the mutex, which lets wait_reached() and release() proceed.
  // Both flags stay set, so a later call returns at once after the release.
  void hold() {
    std::unique_lock lock(mutex);
    reached = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  // Tests the flag and not just the signal, so it also succeeds when hold() was entered earlier.
  // After 10 s of real time it returns false and the test can fail instead of hanging.
  bool wait_reached() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return reached; });
  }
  void release() {
    {
      // The flag is set under the mutex so that the change cannot fall between the check and the
      // sleep of the waiting thread, which would then miss the notification.
      const std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
};
// Releases the question on any way out of the scope, including the early return of a failed
// ASSERT. It holds a reference, so the question must be declared before it.
struct ReleaseOnExit {
  HeldQuestion& question;
  ~ReleaseOnExit() { question.release(); }
};

TEST_F(MaintenanceAccess, TheLeaseIsRenewedEveryTwoSecondsWhileTheRunWaitsAndItsLossEndsTheRun) {
  service.clear_requests();
  // The replies are used in order: the first for the lease the run starts with, the second for a
  // renewal that succeeds, the third for the renewal that fails.
  service.queue("POST", "/v1/cloud/lease", ServiceReply(200, testing::cloud_lease_answer(device_uuid(2), kGrant)));
  service.queue("POST", "/v1/cloud/lease", ServiceReply(200, testing::cloud_lease_answer(device_uuid(2), kGrant)));
  service.queue("POST", "/v1/cloud/lease", ServiceReply(503, "{}"));
  // With a cached token the run reaches the engine without a refresh, and 600 s is ample for the
  // few seconds by which the clock moves here.
  cache(kIntegration, 600000, 3);
  HeldQuestion held;
  ScriptedCloudHost host(client, testing::replying_with(quiet_reply, [&](const std::string& action) {
                           if (action == "reconcile_direct") held.hold();
                         }));
  // Declared after the host, so it is destroyed before it. The other order would have the host
  // stopping while its callback is still blocked in hold().
  const ReleaseOnExit release{held};
  host.answer_credentials(credential_answer(integration_text("google_drive"), drive_credential(3)));
  std::future<TransferOutcome> outcome = start_run();
  ASSERT_TRUE(held.wait_reached());
  // However long the wait took in real time, the pinned clock has not moved, so the keeper has had
  // no reason to renew and the first lease is the only request.
  EXPECT_EQ(service.requests_to("/v1/cloud/lease").size(), 1u);
  // The clock moves on 2 s at a time until the keeper, done with what it
  // did before, has slept its next 2 s and asked again; never as far as
  // a lease's 30 s.
  const auto renewed = [&](std::size_t leases) {
    // At most six steps of 2 s, so 12 s per call and 24 s for both calls, below the lease's 30 s.
    // An expired lease can therefore not be what ends the run. The loop stops as soon as the
    // wanted request has arrived.
    for (int i = 0; i < 6 && service.requests_to("/v1/cloud/lease").size() < leases; ++i) {
      now_ms += 2000;
      static_cast<void>(service.wait_for_requests(leases, std::chrono::seconds(2)));
    }
    // Equality, so a keeper that asked more often than expected fails the test as well.
    return service.requests_to("/v1/cloud/lease").size() == leases;
  };
  ASSERT_TRUE(renewed(2));
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The next renewal fails: the question is withdrawn and the run ends.
  ASSERT_TRUE(renewed(3));
  // The question is still held at this point, so the run has to end without the host's answer.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The run ends as not wanted, unlike a lease refused at the start, which is reported with the
  // service's own reason.
  EXPECT_EQ(outcome.get(), TransferOutcome(cloud::failure(cloud::kind::kNotWanted)));
  // The keeper does not try again after the failed renewal.
  EXPECT_EQ(service.requests_to("/v1/cloud/lease").size(), 3u);
}

}  // namespace maintenance_access_tests
}  // namespace quadrel::cloud_maintenance
