// The shared channel between two accounts' devices on 127.0.0.1: the
// owner's device accepts on its endpoint, the recipient's connects through
// a shared introduction of the scripted service, which answers each device
// from its own side (told apart by their tokens); each device's host
// answers the requests its client queues.
#include "shared_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_login.h"
#include "client_sharing.h"
#include "ffi/transports.h"
#include "json/parse.h"
#include "json/write.h"
#include "lib/accept_loop.h"
#include "lib/peer_test_support.h"
#include "rendezvous.h"
#include "testing/account_fixture.h"
#include "testing/account_service.h"
#include "testing/shared_hosts.h"
#include "testing/wait.h"

namespace quadrel::shared_transport {
namespace {

using namespace std::chrono_literals;
using core::json::Value;
using lib::endpoint_id_text;
using quadrel::testing::AccountService;
using quadrel::testing::device_uuid;
using quadrel::testing::ServiceReply;
using quadrel::testing::ServiceRequest;
using quadrel::testing::SharedHost;
using quadrel::testing::wait_until;

// A UUID of 36 characters in lower case. The refusal cases are cut from it: one character longer,
// one shorter, upper case, and one byte replaced.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
using quadrel::testing::kOwnerAccount;
using quadrel::testing::kOwnerDevice;
using quadrel::testing::kRecipientAccount;
using quadrel::testing::kRecipientDevice;
const std::string& kShare = quadrel::testing::kShareId;
const std::string kOwnerToken(43, 'o');
const std::string kRecipientToken(43, 'r');
constexpr std::uint32_t kSyncAllowed = quadrel::testing::kPeerSyncAllowed;
constexpr const char* kScopedReason = "scoped authorization required";

// Anything without the owner's exact bearer token counts as the recipient, a request with no
// authorization header included.
bool from_owner(const ServiceRequest& request) {
  const auto found = request.headers.find("authorization");
  return found != request.headers.end() && found->second == "Bearer " + kOwnerToken;
}

// A client signed in for one side, its session bound to the transport,
// and a host thread answering every record request it queues.
class SignedInSide {
 public:
  SignedInSide(account::AccountClient account, std::shared_ptr<lib::PeerTransport> transport, SharedHost& host)
      : host_(host) {
    // The ids are copied out first, because account is moved into the context three lines further
    // on. The host thread is already running by now, but it touches the request queue and not the
    // state filled in here, which is written under the client's main lock.
    context->account_id = account.account_id;
    context->device_id = account.device_id;
    context->endpoint_id = account.endpoint_id;
    context->account = std::move(account);
    context->transport = std::move(transport);
    const std::lock_guard lock(client->main);
    auto& state = client->state;
    state.session = context;
    state.status = *core::json::parse(R"({"phase":"online","active":true})");
    state.session_active = true;
  }
  ~SignedInSide() {
    // The thread must be joined before its std::thread is destroyed, which would otherwise
    // terminate the program. It finishes the batch it has taken, then sees the flag.
    stopping_ = true;
    thread_.join();
  }
  SignedInSide(const SignedInSide&) = delete;
  SignedInSide& operator=(const SignedInSide&) = delete;

  // Gives 0 when the status has no such member or it is no unsigned number, so 0 reads as no sync
  // counted yet.
  std::uint64_t sync_revision() const {
    const std::lock_guard lock(client->main);
    const Value* revision = client->state.status.find("sync_revision");
    return revision != nullptr ? revision->to_u64().value_or(0) : 0;
  }

  std::shared_ptr<client::ClientState> client = std::make_shared<client::ClientState>();
  std::shared_ptr<client::SessionContext> context = std::make_shared<client::SessionContext>();

 private:
  void answer_until_stopped() {
    while (!stopping_) {
      std::deque<client::RecordHostRequest> taken;
      {
        const std::lock_guard lock(client->records.mutex);
        // The queue is swapped out under its lock and answered without it, so the client can queue
        // further requests while the host works or a reply is being handled.
        taken.swap(client->records.queue);
      }
      for (const client::RecordHostRequest& request : taken) {
        auto reply = host_.answer(request.command);
        // A host failure of any kind reaches the client as Deferred; an answer replaces this
        // default.
        client::HostAnswer answer(client::HostAnswer::Kind::Deferred, Value());
        if (reply) answer = client::HostAnswer(client::HostAnswer::Kind::Answered, std::move(*reply));
        client::handle_reply(*client, request.id, std::move(answer));
      }
      if (taken.empty()) std::this_thread::sleep_for(1ms);
    }
  }

  SharedHost& host_;
  std::atomic<bool> stopping_{false};
  // Declared last on purpose: the thread starts during member initialisation and uses client,
  // host_ and stopping_, which must all exist by then.
  std::thread thread_{[this] { answer_until_stopped(); }};
};

class SharedTransportTest : public ::testing::Test {
 protected:
  SharedTransportTest() {
    // The sessions of accepted connections run on the library's runtime.
    const std::array<std::uint8_t, 32> key{9};
    ffi::close_transport(ffi::create_transport(key));
    owner_ = runtime_.bind(2);
    recipient_ = runtime_.bind(1);
    for (auto* t : {&owner_, &recipient_}) lib::set_network_flags(**t, kSyncAllowed);
    scope_ = quadrel::testing::share_between(*owner_, *recipient_);
    // Id and port are copied out as plain values, which the service's answers use in place of the
    // transports.
    owner_address_ = {endpoint_id_text(owner_->endpoint->id()), owner_->endpoint->local_address().port()};
    recipient_address_ = {endpoint_id_text(recipient_->endpoint->id()), recipient_->endpoint->local_address().port()};

    owner_side_ = std::make_unique<SignedInSide>(client_of(*owner_, kOwnerAccount, kOwnerDevice, kOwnerToken), owner_,
                                                 owner_host_);
    recipient_side_ = std::make_unique<SignedInSide>(
        client_of(*recipient_, kRecipientAccount, kRecipientDevice, kRecipientToken), recipient_, recipient_host_);

    // The recipient creates the introduction, and each device then reads and claims it under the
    // same id. The token of the request decides which side's view comes back, so one set of routes
    // serves both devices.
    service_.on("POST", "/v1/shared-introductions",
                [this](const ServiceRequest& r) { return ServiceReply(200, introduction_text(from_owner(r))); });
    service_.on("GET", "/v1/shared-introductions/" + kId,
                [this](const ServiceRequest& r) { return ServiceReply(200, introduction_text(from_owner(r))); });
    service_.on("POST", "/v1/shared-introductions/" + kId + "/claim",
                [this](const ServiceRequest& r) { return ServiceReply(200, lease_text(from_owner(r), true)); });
    // Renewals have the shape of a claim but carry no lease token.
    service_.on("POST", "/v1/shared-introductions/" + kId + "/lease",
                [this](const ServiceRequest& r) { return ServiceReply(200, lease_text(from_owner(r), false)); });

    // The loop gets a copy of the owner's account client, and its two callbacks capture this
    // fixture. The destructor therefore waits for the loop to end before the members go.
    lib::AcceptContext context{owner_, *owner_side_->context->account, [this] { return running_.load(); },
                               [this](lib::SessionGuard guard) { route(std::move(guard)); }};
    loop_ = runtime_.spawn(lib::accept_incoming(std::move(context)));
  }
  ~SharedTransportTest() override {
    // The flag falls before the endpoint is shut down, so the accept loop finds it down when it
    // wakes. The loop must have ended before anything it calls into is destroyed.
    running_ = false;
    runtime_.run(lib::shutdown_endpoint(owner_));
    EXPECT_EQ(loop_.wait_for(5s), std::future_status::ready);
    runtime_.run(lib::shutdown_endpoint(recipient_));
    // The owner's sessions end with its endpoint, and their tasks let go.
    wait_until([this] { return owner_side_->client.use_count() == 1; });
    EXPECT_EQ(owner_side_->client.use_count(), 1);
  }

  account::AccountClient client_of(lib::PeerTransport& transport, const std::string& account,
                                   const std::string& device, const std::string& token) {
    auto built = account::build_client(service_.url(), service_.ca_pem(), endpoint_id_text(transport.endpoint->id()),
                                       runtime_.context().get_executor());
    EXPECT_TRUE(built);
    built->token.assign(token.begin(), token.end());
    built->account_id = account;
    built->device_id = device;
    return std::move(*built);
  }

  // Each side's introduction names the other device as its peer.
  std::string introduction_text(bool for_owner) {
    // The two views mirror each other: the owner's has the owner's account and the recipient's
    // device, endpoint and port, and the recipient's the reverse. The scope is the same text in
    // both.
    const Address& peer = for_owner ? recipient_address_ : owner_address_;
    std::string peer_endpoint = peer.endpoint_id;
    // The override changes the owner's view alone, so the recipient's own view stays correct while
    // the owner's check of the peer fails.
    if (for_owner && !introduced_peer_.empty()) peer_endpoint = introduced_peer_;
    return R"({"id":")" + kId + R"(","account_id":")" + (for_owner ? kOwnerAccount : kRecipientAccount) +
           R"(","purpose":"shared_sync","connect_within_ms":10000,"peer":{"revocation_generation":0,"device_id":")" +
           (for_owner ? kRecipientDevice : kOwnerDevice) + R"(","endpoint_id":")" + peer_endpoint +
           R"(","candidates":[{"ip":"127.0.0.1","port":)" + std::to_string(peer.port) +
           R"(}]},"local_revocation_generation":0,"shared_scope":)" + scope_text() + "}";
  }
  // A lease lasts 3000 ms, so a session that goes on for longer depends on the lease route. Local
  // and peer device swap with the side that asks.
  std::string lease_text(bool for_owner, bool claim) {
    return std::string("{") + (claim ? R"("lease_token":"t",)" : "") + R"("shared_scope":)" + scope_text() +
           R"(,"ready":true,"valid_for_ms":3000,"account_id":")" + (for_owner ? kOwnerAccount : kRecipientAccount) +
           R"(","introduction_id":")" + kId + R"(","purpose":"shared_sync","local_device_id":")" +
           (for_owner ? kOwnerDevice : kRecipientDevice) + R"(","peer_device_id":")" +
           (for_owner ? kRecipientDevice : kOwnerDevice) + "\"}";
  }
  std::string scope_text() const { return *core::json::write(core::sharing::shared_scope_value(scope_)); }

  void route(lib::SessionGuard guard) {
    {
      // The lock covers just the counter and is released before the client takes over the session.
      // The count rises first, so a test that sees it must still wait for the session's effects.
      const std::lock_guard lock(mutex_);
      ++routed_;
    }
    client::route_incoming_connection(owner_side_->client, owner_side_->context, std::move(guard));
  }
  std::size_t routed() {
    const std::lock_guard lock(mutex_);
    return routed_;
  }

  // Read by the service's answers: they outlive its threads, which a late
  // lease request may still keep busy while the test ends, and the answers
  // read no transport, which goes before them.
  struct Address {
    std::string endpoint_id;
    std::uint16_t port = 0;
  };
  Address owner_address_;
  Address recipient_address_;
  core::sharing::SharedScope scope_;
  std::string introduced_peer_;  // set: the endpoint the owner's introduction names
  AccountService service_;
  // Members are destroyed in reverse order: the runtime outlives the transports bound to it and is
  // itself outlived by the service.
  lib::testing::PeerRuntime runtime_;
  std::shared_ptr<lib::PeerTransport> owner_;
  std::shared_ptr<lib::PeerTransport> recipient_;
  // The hosts stand before the sides, whose threads use them by reference; the sides go first and
  // join those threads.
  SharedHost owner_host_;
  SharedHost recipient_host_;
  std::unique_ptr<SignedInSide> owner_side_;
  std::unique_ptr<SignedInSide> recipient_side_;
  // Atomic because the test's thread clears it while the accept loop reads it on the runtime.
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::size_t routed_ = 0;
  std::future<void> loop_;
};

TEST_F(SharedTransportTest, ARecipientResumesASnapshotFromTheOwnerAndBothCountTheSync) {
  recipient_host_.resume = 65536;
  auto connected = runtime_.run(rendezvous::connect_to_shared_peer(*recipient_side_->context->account, recipient_,
                                                                    kShare, kOwnerDevice));
  ASSERT_TRUE(connected) << failure_word(connected.error());
  // Kept before the guard is moved into the session run, so that the ended session and its
  // connection can still be examined.
  const std::shared_ptr<lib::PeerSession> session = (*connected)->session();
  const Outcome pulled = runtime_.run(
      client_sharing::run_shared_session(recipient_side_->client, recipient_side_->context, std::move(*connected)));
  ASSERT_TRUE(pulled) << failure_word(pulled.error());
  EXPECT_EQ(owner_host_.steps(), (std::vector<std::string>{"snapshot", "part:2", "part:3"}));
  EXPECT_EQ(recipient_host_.steps(), (std::vector<std::string>{"begin", "receive", "receive", "finish"}));
  EXPECT_EQ(recipient_host_.received, owner_host_.snapshot.substr(65536));
  EXPECT_EQ(recipient_side_->sync_revision(), 1U);
  // The recipient has counted the sync by the time its run returns. The owner counts in a task of
  // its own, hence the wait.
  EXPECT_TRUE(wait_until([this] { return owner_side_->sync_revision() != 0; }));
  EXPECT_EQ(owner_side_->sync_revision(), 1U);
  EXPECT_EQ(routed(), 1U);
  // The session ended as refused, closing the connection.
  EXPECT_EQ(session->readiness.value(), lib::kEndedUnauthorized);
  const auto closed = runtime_.run(session->connection()->closed());
  // The recipient closes the connection itself when its session ends, so the close is not the
  // peer's.
  EXPECT_FALSE(closed.by_peer);
  EXPECT_EQ(closed.code, 0U);
  EXPECT_EQ(closed.reason, lib::kSessionEndedReason);
}

TEST_F(SharedTransportTest, ASessionWhileSharedSyncIsNotAllowedEndsAndCountsNothing) {
  auto connected = runtime_.run(rendezvous::connect_to_shared_peer(*recipient_side_->context->account, recipient_,
                                                                    kShare, kOwnerDevice));
  ASSERT_TRUE(connected) << failure_word(connected.error());
  {
    // Set after connecting, so the introduction still succeeds and it is the session run that
    // refuses. Neither host is meant to see a step from the recipient, yet the session must be
    // ended all the same.
    const std::lock_guard lock(recipient_side_->client->main);
    recipient_side_->client->state.preferences.capturing = true;
  }
  const std::shared_ptr<lib::PeerSession> session = (*connected)->session();
  const Outcome pulled = runtime_.run(
      client_sharing::run_shared_session(recipient_side_->client, recipient_side_->context, std::move(*connected)));
  EXPECT_FALSE(pulled);
  EXPECT_EQ(session->readiness.value(), lib::kEndedUnauthorized);
  EXPECT_TRUE(recipient_host_.steps().empty());
  EXPECT_EQ(recipient_side_->sync_revision(), 0U);
  EXPECT_EQ(owner_side_->sync_revision(), 0U);
}

TEST_F(SharedTransportTest, APassReachesTheOwnersDeviceAndAppliesItsSnapshot) {
  // The recipient's list: a share of its own account, which only it
  // serves, and the owner's device with its sync token.
  const std::string own_share = device_uuid(60);
  service_.on("GET", "/v1/shared-peers",
              ServiceReply(200, R"({"peers":[{"owner_account":")" + kRecipientAccount + R"(","share_id":")" +
                                    own_share + R"(","device_id":")" + kOwnerDevice + R"(","endpoint_id":")" +
                                    scope_.owner_endpoint + R"("},{"owner_account":")" + kOwnerAccount +
                                    R"(","share_id":")" + kShare + R"(","device_id":")" + kOwnerDevice +
                                    R"(","endpoint_id":")" + scope_.owner_endpoint + R"(","sync_token":"t1"}]})"));
  // Returns the delay until the next pass, which is the busy one both after a sync and after a
  // pass that left the peer alone.
  const auto pass = [this] {
    return runtime_.run(client_sharing::run_shared_pass(recipient_side_->client, recipient_side_->context));
  };
  EXPECT_EQ(pass(), client_sharing::kBusyPassDelayMs);
  // One request and not two, because the share owned by the recipient's own account is passed
  // over. requests_to goes by the whole path, so reads and claims of the introduction are not
  // counted here.
  const auto asked = service_.requests_to("/v1/shared-introductions");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_NE(asked[0].body.find(kShare), std::string::npos) << asked[0].body;
  EXPECT_EQ(asked[0].body.find(own_share), std::string::npos) << asked[0].body;
  // No resume point is set, so the transfer runs from part 0 through the short part 3, with one
  // receive for each.
  EXPECT_EQ(owner_host_.steps(), (std::vector<std::string>{"snapshot", "part:0", "part:1", "part:2", "part:3"}));
  EXPECT_EQ(recipient_host_.steps(),
            (std::vector<std::string>{"begin", "receive", "receive", "receive", "receive", "finish"}));
  EXPECT_EQ(recipient_host_.received, owner_host_.snapshot);
  EXPECT_EQ(recipient_side_->sync_revision(), 1U);
  EXPECT_TRUE(wait_until([this] { return owner_side_->sync_revision() != 0; }));
  EXPECT_EQ(owner_side_->sync_revision(), 1U);
  EXPECT_EQ(routed(), 1U);

  // The success counted: the next pass leaves the peer alone while its
  // sync token stays the same.
  EXPECT_EQ(pass(), client_sharing::kBusyPassDelayMs);
  // The list is fetched again, but its sync token is still "t1", so no second introduction is
  // asked for and the revision stays at 1.
  EXPECT_EQ(service_.requests_to("/v1/shared-peers").size(), 2U);
  EXPECT_EQ(service_.requests_to("/v1/shared-introductions").size(), 1U);
  EXPECT_EQ(recipient_side_->sync_revision(), 1U);
}

// Both parameters are taken by value, so they live in the coroutine frame across its suspensions.
asio::awaitable<Outcome> send_bytes(std::shared_ptr<lib::quic::Connection> connection, std::string bytes) {
  auto stream = co_await connection->open_uni();
  if (!stream) co_return refuse(stream.error());
  lib::quic::StreamBytes data(bytes.begin(), bytes.end());
  co_return co_await connection->write_all(*stream, std::move(data));
}

TEST_F(SharedTransportTest, EveryRefusalClosesWithTheScopedReason) {
  std::string upper = kId;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string not_utf8 = kId;
  // The byte 0xff cannot occur in UTF-8. The length stays at 36, so the encoding alone is what
  // gets this id refused.
  not_utf8[0] = '\xff';
  struct Case {
    const char* label;
    std::optional<std::string> sent;  // none: nothing is sent
    std::string asked;                // the introduction path asked, "" for none
    std::function<void()> before = nullptr;
  };
  const std::string path = "/v1/shared-introductions/" + kId;
  // The cases without an asked path must fail before the service hears of them, be it for the
  // access, the form of the id or the time limit. The others fail at the fetched introduction or
  // later, after asking for it exactly once. A queued answer takes the place of the standing one
  // for a single request.
  const Case cases[] = {
      {"peer sync not allowed", kId, "", [this] { lib::set_network_flags(*owner_, 0); }},
      {"the device kept local", kId, "", [this] { lib::set_network_flags(*owner_, kSyncAllowed | 1U); }},
      {"37 bytes", kId + "0", ""},
      {"35 bytes", kId.substr(0, 35), ""},
      {"an empty stream", "", ""},
      {"not UTF-8", not_utf8, ""},
      // Nor can a bidirectional stream be opened in its place: the
      // endpoints give no credit for one.
      {"nothing within 3 s", std::nullopt, ""},
      {"an unknown introduction", kId, path, [this] { service_.queue("GET", "/v1/shared-introductions/" + kId, ServiceReply(404, "")); }},
      {"an inactive account", kId, path,
       [this] { service_.queue("GET", "/v1/shared-introductions/" + kId, ServiceReply(403, R"({"detail":"account_inactive"})")); }},
      {"another endpoint introduced", kId, path, [this] { introduced_peer_ = std::string(64, 'a'); }},
      {"the claim refused", kId, path,
       [this] { service_.queue("POST", "/v1/shared-introductions/" + kId + "/claim", ServiceReply(409, "")); }},
      // Upper case passes the first step; the service knows the id in
      // lower case only.
      {"upper case", upper, "/v1/shared-introductions/" + upper,
       [this, upper] { service_.queue("GET", "/v1/shared-introductions/" + upper, ServiceReply(404, "")); }},
  };
  for (const Case& c : cases) {
    service_.clear_requests();
    // Access and the introduced endpoint go back to normal first and then the case makes its
    // change; in the other order the reset would undo it.
    lib::set_network_flags(*owner_, kSyncAllowed);
    introduced_peer_.clear();
    if (c.before) c.before();
    auto connection = runtime_.dial(*recipient_, *owner_, lib::kSharedProtocol);
    ASSERT_TRUE(connection) << c.label;
    // The outcome of the send is left aside, since the owner may close the connection before the
    // bytes are through. What counts is the close that follows.
    if (c.sent) static_cast<void>(runtime_.run(send_bytes(connection, *c.sent)));
    const auto info = runtime_.run(connection->closed());
    EXPECT_TRUE(info.by_peer) << c.label;
    EXPECT_EQ(info.code, 0U) << c.label;
    EXPECT_EQ(info.reason, kScopedReason) << c.label;
    // A case that should ask nothing is checked against the usual path, where there must be no
    // request.
    const auto asked = service_.requests_to(c.asked.empty() ? path : c.asked);
    EXPECT_EQ(asked.size(), c.asked.empty() ? 0U : 1U) << c.label;
  }
  EXPECT_EQ(routed(), 0U);
  // A stranger's unknown id costs this device no credentials.
  const auto& token = owner_side_->context->account->token;
  EXPECT_EQ(std::string(token.begin(), token.end()), kOwnerToken);
}

TEST_F(SharedTransportTest, AnAccessChangeWhileTheIntroductionIsFetchedClosesAtOnce) {
  // The delayed answer is a valid one, so without the change of access the handling would go on to
  // the claim.
  service_.queue("GET", "/v1/shared-introductions/" + kId,
                 ServiceReply(200, introduction_text(true)).delayed(3s));
  auto connection = runtime_.dial(*recipient_, *owner_, lib::kSharedProtocol);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(runtime_.run(send_bytes(connection, kId)));
  // Waiting for the request to arrive places the change of access inside the fetch. Made earlier,
  // it would be caught by the check at the very start.
  ASSERT_TRUE(wait_until([this] { return !service_.requests_to("/v1/shared-introductions/" + kId).empty(); }));
  ASSERT_EQ(service_.requests_to("/v1/shared-introductions/" + kId).size(), 1U);
  lib::set_network_flags(*owner_, 0);
  const auto info = runtime_.run(connection->closed());
  EXPECT_EQ(info.reason, kScopedReason);
  // No claim may follow an access that has ended, even though the introduction itself was in
  // order.
  EXPECT_TRUE(service_.requests_to("/v1/shared-introductions/" + kId + "/claim").empty());
}

TEST_F(SharedTransportTest, AStalledSharedPeerHoldsUpNoOtherConnection) {
  // A stranger names the introduction and the service is slow to answer
  // the owner for it: its connection waits in its own handling while a
  // recipient connects and is served.
  service_.queue("GET", "/v1/shared-introductions/" + kId, ServiceReply(200, introduction_text(true)).delayed(20s));
  auto stranger = runtime_.bind(3);
  lib::set_network_flags(*stranger, kSyncAllowed);
  auto stalled = runtime_.dial(*stranger, *owner_, lib::kSharedProtocol);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(runtime_.run(send_bytes(stalled, kId)));
  // The slow answer must be taken by the stranger's connection before the recipient connects;
  // otherwise the owner's fetch for the recipient could draw it and stall instead.
  ASSERT_TRUE(wait_until([this] { return !service_.requests_to("/v1/shared-introductions/" + kId).empty(); }));
  auto stalled_end = runtime_.spawn(stalled->closed());

  auto connected = runtime_.run(rendezvous::connect_to_shared_peer(*recipient_side_->context->account, recipient_,
                                                                    kShare, kOwnerDevice));
  ASSERT_TRUE(connected) << failure_word(connected.error());
  EXPECT_TRUE(wait_until([this] { return routed() == 1; }));
  // A wait of 0 s just looks: the stranger's connection is still open although the recipient has
  // been routed.
  EXPECT_EQ(stalled_end.wait_for(0s), std::future_status::timeout);

  // The stalled handling still ends with the access it waited under.
  lib::set_network_flags(*owner_, 0);
  // The 10 s allowed here are shorter than the 20 s delay of the answer, so the end is put down to
  // the change of access and not to the service replying.
  ASSERT_EQ(stalled_end.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stalled_end.get().reason, kScopedReason);
  EXPECT_EQ(routed(), 1U);
  // This endpoint belongs to the test alone, and the fixture's destructor shuts down just its own
  // two.
  runtime_.run(lib::shutdown_endpoint(stranger));
}

}  // namespace
}  // namespace quadrel::shared_transport
