/*
 * Runs both sides of a rendezvous between two transports in one process, against a scripted
 * account service and, in some tests, a relay. The base fixture binds devices 1 and 2, gives them
 * clients with different tokens and keeps an accept loop running for device 2; the derived fixture
 * adds the relay. A test scripts the service's replies, runs a coroutine to its end on the shared
 * runtime, then looks at the result, the service's request log and the transports' admission
 * tables. Tests in which device 1 is signalled start a second accept loop and stop it themselves
 * before they return. The timed tests rest on the time an introduction allows and on the 2 s
 * between refreshes, so changing either moves the expected counts.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <mutex>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "client.h"
#include "client_rendezvous.h"
#include "json/parse.h"
#include "lib/accept_loop.h"
#include "lib/peer_test_support.h"
#include "rendezvous.h"
#include "testing/account_fixture.h"
#include "platform/clock.h"
#include "testing/account_service.h"
#include "testing/relay_server.h"
#include "testing/wait.h"

namespace quadrel::rendezvous {
namespace {

using namespace std::chrono_literals;
using lib::endpoint_id_text;
using quadrel::testing::AccountService;
using quadrel::testing::device_uuid;
using quadrel::testing::kAccountId;
using quadrel::testing::roster_text;
using quadrel::testing::ServiceReply;
using quadrel::testing::ServiceRequest;

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kInitiatorToken(43, 'i');
const std::string kResponderToken(43, 'r');
// With this flag alone, sync is permitted and Purpose::DesktopAi is refused; the cases below that
// expect Authorization for want of permission rely on both.
constexpr std::uint32_t kSyncOnly = 1U << 8;

// Device 1 (the initiator) asks for an introduction to device 2, whose
// accept loop takes the connection. The service answers each device from
// its own side, told apart by their tokens.
class IntroducedDevicesTest : public ::testing::Test {
 protected:
  // The transports are bound first because the authorizations and the clients are built from their
  // endpoint ids. The service's routes are in place before the accept loop starts, so a connection
  // it takes finds its claim and lease answered.
  IntroducedDevicesTest() {
    initiator_ = runtime_.bind(1);
    responder_ = runtime_.bind(2);
    for (auto* t : {&initiator_, &responder_}) lib::set_network_flags(**t, kSyncOnly);
    lib::authorize_endpoint(*initiator_, responder_->endpoint->id());
    lib::authorize_endpoint(*responder_, initiator_->endpoint->id());
    initiator_client_ = client_of(*initiator_, 1, kInitiatorToken);
    responder_client_ = client_of(*responder_, 2, kResponderToken);
    // Both devices fetch the same path; the token decides whether device 2 or device 1 is named as
    // the peer.
    service_.on("GET", "/v1/introductions/" + kId, [this](const ServiceRequest& r) {
      return ServiceReply(200, introduction_text(from_initiator(r)));
    });
    service_.on("POST", "/v1/introductions/" + kId + "/claim",
                [](const ServiceRequest& r) { return ServiceReply(200, lease_text(from_initiator(r), true)); });
    service_.on("POST", "/v1/introductions/" + kId + "/lease",
                [](const ServiceRequest& r) { return ServiceReply(200, lease_text(from_initiator(r), false)); });
    // The accept loop hands each session over from the runtime while the test reads the count on
    // its own thread, hence the lock. Keeping the guard keeps the session held until the
    // destructor clears the list.
    lib::AcceptContext context{responder_, responder_client_, [this] { return running_.load(); },
                               [this](lib::SessionGuard guard) {
                                 const std::lock_guard lock(mutex_);
                                 routed_.push_back(std::move(guard));
                               }};
    loop_ = runtime_.spawn(lib::accept_incoming(std::move(context)));
  }
  // The order matters: the flag is lowered and the endpoint shut so that the accept loop can end,
  // and its end is awaited because its callbacks use this object. After that no guard can be
  // added, so the kept ones are dropped, and the initiator's endpoint goes last.
  ~IntroducedDevicesTest() override {
    running_ = false;
    runtime_.run(lib::shutdown_endpoint(responder_));
    EXPECT_EQ(loop_.wait_for(5s), std::future_status::ready);
    {
      const std::lock_guard lock(mutex_);
      routed_.clear();
    }
    runtime_.run(lib::shutdown_endpoint(initiator_));
  }

  // The token, account id and device id are filled in by hand, which stands for a sign-in; the
  // token is what the service's handlers later read to tell the devices apart.
  account::AccountClient client_of(lib::PeerTransport& transport, unsigned device, const std::string& token) {
    auto built = account::build_client(service_.url(), service_.ca_pem(), endpoint_id_text(transport.endpoint->id()),
                                       runtime_.context().get_executor());
    EXPECT_TRUE(built);
    built->token.assign(token.begin(), token.end());
    built->account_id = kAccountId;
    built->device_id = device_uuid(device);
    return std::move(*built);
  }
  // Any token other than the initiator's counts as the responder's.
  static bool from_initiator(const ServiceRequest& request) {
    return request.headers.at("authorization") == "Bearer " + kInitiatorToken;
  }

  // The introduction as the given side sees it: the other device is its peer.
  std::string introduction_text(bool for_initiator, const std::string& purpose = "sync",
                                const std::string& within_ms = "10000", const std::string& candidate = "") {
    // With no candidate given, the peer's real port on loopback is named, so a dial can succeed.
    // The time and the candidate are pasted into the JSON unquoted: the time must read as a
    // number, and the candidate may be several objects joined by commas, since it lands inside the
    // array's brackets. Passing false to the initiator yields an introduction whose peer is the
    // initiator itself, which serves as a wrong answer.
    const auto& peer = for_initiator ? responder_ : initiator_;
    const std::string address =
        candidate.empty() ? R"({"ip":"127.0.0.1","port":)" + std::to_string(peer->endpoint->local_address().port()) + "}"
                          : candidate;
    return R"({"id":")" + kId + R"(","account_id":")" + kAccountId + R"(","purpose":")" + purpose +
           R"(","connect_within_ms":)" + within_ms + R"(,"peer":{"revocation_generation":0,"device_id":")" +
           device_uuid(for_initiator ? 2 : 1) + R"(","endpoint_id":")" + endpoint_id_text(peer->endpoint->id()) +
           R"(","candidates":[)" + address + R"(]},"local_revocation_generation":0})";
  }
  // A claim's answer carries the lease token, a renewal's does not. The local and peer device ids
  // swap with the side that asks, and the purpose is fixed to sync, so tests that get as far as a
  // lease must ask for sync.
  static std::string lease_text(bool for_initiator, bool with_token) {
    return std::string("{") + (with_token ? R"("lease_token":"t",)" : "") +
           R"("ready":true,"valid_for_ms":3000,"account_id":")" + kAccountId + R"(","introduction_id":")" + kId +
           R"(","purpose":"sync","local_device_id":")" + device_uuid(for_initiator ? 1 : 2) +
           R"(","peer_device_id":")" + device_uuid(for_initiator ? 2 : 1) + "\"}";
  }
  // Device 1's introduction as device 2's inbox announced it.
  InboxItem inbox_item() const {
    // The generations of 0 agree with those in introduction_text, so the fetched introduction
    // matches the item. The deadline is taken from the clock at each call: an item built later
    // allows a new 10 s.
    InboxItem item;
    item.id = kId;
    item.peer = {device_uuid(1), endpoint_id_text(initiator_->endpoint->id()), 0};
    item.local = {device_uuid(2), endpoint_id_text(responder_->endpoint->id()), 0};
    item.account_id = kAccountId;
    item.service = responder_client_.url_text();
    item.deadline_ms = core::platform::monotonic_ms() + 10000;
    item.purpose = Purpose::Sync;
    return item;
  }
  // Device 2 trusts the roster of both devices.
  void trust_both_on_responder() {
    // The assertion below returns from this helper alone; the calling test would carry on without
    // a roster.
    const auto roster = account::read_roster(*core::json::parse(
        roster_text({{device_uuid(1), endpoint_id_text(initiator_->endpoint->id())},
                     {device_uuid(2), endpoint_id_text(responder_->endpoint->id())}})));
    ASSERT_TRUE(roster);
    account::set_roster(responder_client_, *account::build_device_roster(responder_client_, *roster));
  }
  std::size_t routed() {
    const std::lock_guard lock(mutex_);
    return routed_.size();
  }
  // Blocks the test's thread until the attempt has ended, so what it leaves in the admission table
  // can be read straight afterwards.
  core::Expected<lib::SessionGuard, FailureKind> connect(Purpose purpose = Purpose::Sync) {
    return runtime_.run(connect_to_peer(initiator_client_, initiator_, device_uuid(2), purpose));
  }

  // Members are destroyed in reverse order, so the service and the runtime outlive the transports,
  // clients and guards declared after them.
  AccountService service_;
  lib::testing::PeerRuntime runtime_;
  std::shared_ptr<lib::PeerTransport> initiator_;
  std::shared_ptr<lib::PeerTransport> responder_;
  account::AccountClient initiator_client_;
  account::AccountClient responder_client_;
  // Shared by device 2's accept loop and the loops that tests start for device 1; lowering it
  // tells both to stop.
  std::atomic<bool> running_{true};
  // Guards routed_, which the accept loop's callback fills.
  std::mutex mutex_;
  std::vector<lib::SessionGuard> routed_;
  std::future<void> loop_;
};

TEST_F(IntroducedDevicesTest, AnIntroductionBecomesAProvenConnectionOnBothSides) {
  service_.queue("POST", "/v1/introductions", ServiceReply(200, introduction_text(true)));
  auto connected = connect();
  ASSERT_TRUE(connected) << failure_word(connected.error());
  const auto& session = (*connected)->session();
  EXPECT_EQ(session->peer_id(), responder_->endpoint->id());
  // The attempt has ended by now, yet the proven connection must be handed on open rather than
  // closed with it.
  EXPECT_FALSE(session->connection()->close_info());
  // Device 2 routes its session independently of device 1's return, so the count may still be 0
  // here and has to be waited for.
  EXPECT_TRUE(quadrel::testing::wait_until([this] { return routed() != 0; }));
  EXPECT_EQ(routed(), 1U);

  const auto asked = service_.requests_to("/v1/introductions");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].body, R"({"peer_id":")" + device_uuid(2) + R"(","purpose":"sync"})");
  // The attempt is over; its entry stays until its deadline.
  const std::lock_guard lock(initiator_->attempts_mutex);
  ASSERT_EQ(initiator_->admissions.size(), 1U);
  // The table's reference is weak. Usually the finished task has already released the slot and the
  // lock yields null; if the slot still exists, it must be marked finished.
  const auto slot = initiator_->admissions[0].slot.lock();
  EXPECT_TRUE(!slot || slot->finished.value());
}

TEST_F(IntroducedDevicesTest, AnIntroductionNotAsAskedEndsBeforeAnythingIsDialled) {
  // The cases follow the order of the checks: the reply's status, its form, its match with what
  // was asked, the permission, the admission. 15001 is one above the longest time allowed. In the
  // last case 1 ms is allowed and the reply takes 20 ms, so a deadline counted from the sending of
  // the request has passed before the admission is tried.
  const struct {
    const char* label;
    Purpose asked;
    ServiceReply reply;
    FailureKind kind;
  } cases[] = {
      {"service unavailable", Purpose::Sync, ServiceReply(503, ""), FailureKind::AccountUnavailable},
      {"not an introduction", Purpose::Sync, ServiceReply(200, "{}"), FailureKind::Protocol},
      {"too long to connect", Purpose::Sync, ServiceReply(200, introduction_text(true, "sync", "15001")),
       FailureKind::Protocol},
      {"an unspecified candidate", Purpose::Sync,
       ServiceReply(200, introduction_text(true, "sync", "10000", R"({"ip":"0.0.0.0","port":9})")),
       FailureKind::Protocol},
      {"another purpose", Purpose::Sync, ServiceReply(200, introduction_text(true, "desktop_ai")),
       FailureKind::Identity},
      {"another peer", Purpose::Sync, ServiceReply(200, introduction_text(false)), FailureKind::Identity},
      {"processing not allowed", Purpose::DesktopAi, ServiceReply(200, introduction_text(true, "desktop_ai")),
       FailureKind::Authorization},
      {"its time gone by the admission", Purpose::Sync,
       ServiceReply(200, introduction_text(true, "sync", "1")).delayed(20ms), FailureKind::Unreachable},
  };
  for (const auto& k : cases) {
    service_.queue("POST", "/v1/introductions", k.reply);
    const auto connected = connect(k.asked);
    ASSERT_FALSE(connected) << k.label;
    EXPECT_EQ(connected.error(), k.kind) << k.label;
  }
  // Not even the last case leaves an entry, because a deadline that is not after now is refused
  // before anything is appended.
  EXPECT_TRUE(initiator_->admissions.empty());
  EXPECT_TRUE(service_.requests_to("/v1/introductions/" + kId + "/claim").empty());
}

TEST_F(IntroducedDevicesTest, ASharedPeersIdsAreCheckedBeforeAndItsIntroductionAfter) {
  const std::string share = device_uuid(40);
  // The first two ids are wrong in form alone. For a share id of 36 characters, substr(1, 34)
  // drops the first and last and the braces take their places, so the length is still 36; the peer
  // id has its 32 digits but no hyphens. The third pair is well formed and is sent, but the answer
  // is an introduction within the account, not a shared one.
  const struct {
    const char* label;
    std::string share_id;
    std::string peer_id;
    bool sent;
    FailureKind kind;
  } cases[] = {
      {"share id braced", "{" + share.substr(1, 34) + "}", device_uuid(2), false, FailureKind::Protocol},
      {"peer id of 32 digits", share, "1b4e28ba2fa111d2883f000000000002", false, FailureKind::Protocol},
      {"an own introduction in answer", share, device_uuid(2), true, FailureKind::Identity},
  };
  for (const auto& k : cases) {
    // The log is emptied so that the count below belongs to this case.
    service_.clear_requests();
    // The refused cases leave their reply in the queue. The text is the same in each case, so it
    // does not matter which one answers the third.
    service_.queue("POST", "/v1/shared-introductions", ServiceReply(200, introduction_text(true)));
    const auto connected =
        runtime_.run(connect_to_shared_peer(initiator_client_, initiator_, k.share_id, k.peer_id));
    ASSERT_FALSE(connected) << k.label;
    EXPECT_EQ(connected.error(), k.kind) << k.label;
    const auto asked = service_.requests_to("/v1/shared-introductions");
    ASSERT_EQ(asked.size(), k.sent ? 1U : 0U) << k.label;
    if (k.sent) {
      EXPECT_EQ(asked[0].body, R"({"share_id":")" + k.share_id + R"(","peer_id":")" + k.peer_id + "\"}");
    }
  }
  EXPECT_TRUE(initiator_->admissions.empty());
}

// Two silent addresses, named in turn by each refresh: every refresh
// starts a new dial, so only the deadline ends the attempt.
TEST_F(IntroducedDevicesTest, ASilentPeerIsRedialledAndRefreshedAtMostSixTimesUntilTheDeadline) {
  // This context is never run and the sockets are never read: datagrams pile up unanswered, and
  // the bound ports cannot be taken by anything that would reply.
  asio::io_context unread;
  std::vector<asio::ip::udp::socket> silent;
  for (int i = 0; i < 2; ++i) {
    silent.emplace_back(unread, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  // Even numbers name the first socket and odd ones the second. The first introduction uses 0 and
  // refresh n uses n, so refresh 1 names the second socket, refresh 2 the first, and no refresh
  // repeats the address being dialled.
  const auto candidate_of = [&](std::size_t i) {
    return R"({"ip":"127.0.0.1","port":)" + std::to_string(silent[i % 2].local_endpoint().port()) + "}";
  };
  std::atomic<std::size_t> refreshes{0};
  service_.on("GET", "/v1/introductions/" + kId, [&](const ServiceRequest&) {
    return ServiceReply(200, introduction_text(true, "sync", "15000", candidate_of(++refreshes)));
  });
  service_.queue("POST", "/v1/introductions", ServiceReply(200, introduction_text(true, "sync", "15000", candidate_of(0))));
  const auto started = std::chrono::steady_clock::now();
  const auto connected = connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), FailureKind::Unreachable);
  // The deadline is 15 s after the start, and a refresh cannot extend it, since the earlier
  // deadline is kept. Ending before 14 s would mean the attempt gave up early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 14s);
  // Refreshes fall at about 2, 4, 6, 8, 10 and 12 s. A seventh would fit at 14 s, before the
  // deadline, so the count of six shows the limit at work and not the lack of time.
  EXPECT_EQ(refreshes.load(), static_cast<std::size_t>(kMaxRefreshes));
  const std::lock_guard lock(initiator_->attempts_mutex);
  ASSERT_EQ(initiator_->admissions.size(), 1U);
  EXPECT_TRUE(initiator_->admissions[0].slot.expired());
}

// The connections a dial opened toward a silent socket: the destination
// connection ids of the QUIC Initial packets that reached it. A dial keeps
// its id while it retransmits; a new dial picks another.
std::set<std::string> dials_seen(asio::ip::udp::socket& socket) {
  // A set, so the retransmissions of one dial count once. A silent socket never sends a server's
  // id for the client to adopt, so the id the client chose lasts as long as its dial.
  std::set<std::string> ids;
  std::array<std::uint8_t, 2048> datagram{};
  // Receiving only while bytes are waiting keeps the blocking call from hanging. The socket is
  // left empty, so a second call would not see the same dials.
  while (socket.available() > 0) {
    asio::ip::udp::endpoint from;
    const std::size_t size = socket.receive_from(asio::buffer(datagram), from);
    // A long header whose type is Initial: flags, version, id length, id.
    if (size < 6 || (datagram[0] & 0xb0) != 0x80) continue;
    // The mask above keeps the long-header bit and the two type bits and ignores the fixed bit:
    // 0xc3 gives 0x80 and passes as Initial, 0xe3 gives 0xa0 and is skipped, and a short header
    // gives a value without 0x80. Byte 0 holds the flags, bytes 1 to 4 the version, byte 5 the
    // length of the destination id, which starts at byte 6.
    const std::size_t length = datagram[5];
    // The length comes from the datagram itself, so it is checked against the bytes received
    // before the id is copied.
    if (size < 6 + length) continue;
    ids.emplace(datagram.begin() + 6, datagram.begin() + 6 + static_cast<std::ptrdiff_t>(length));
  }
  return ids;
}

// A refresh compares the set of direct addresses with the one dialled:
// the same candidates in another order keep the running dial, one more
// candidate starts another. The first refresh comes 2 s into the dial, the
// next 2 s after it, until the deadline passes.
TEST_F(IntroducedDevicesTest, ARefreshRedialsOnlyForAnotherSetOfAddresses) {
  // The first dial names sockets 0 and 1. {1, 0, 1} is still that set once the repeat is dropped,
  // while {1, 2, 0} adds a third. Socket 0 is in every list, so it sees each dial. In the last
  // case the refresh at 2 s redials, and the one at 4 s finds the set already dialled, which makes
  // two dials and not three.
  const struct {
    const char* name;
    std::vector<std::size_t> refreshed;  // the silent sockets a refresh names
    std::size_t dials;                   // seen at the first socket
  } cases[] = {
      {"the same candidates", {0, 1}, 1},
      {"the same candidates in another order", {1, 0}, 1},
      {"a candidate named twice", {1, 0, 1}, 1},
      {"one more candidate", {1, 2, 0}, 2},
  };
  for (const auto& c : cases) {
    asio::io_context unread;
    std::vector<asio::ip::udp::socket> silent;
    for (int i = 0; i < 3; ++i) {
      silent.emplace_back(unread, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    }
    const auto candidates = [&](const std::vector<std::size_t>& sockets) {
      std::string out;
      for (const std::size_t i : sockets) {
        if (!out.empty()) out += ",";
        out += R"({"ip":"127.0.0.1","port":)" + std::to_string(silent[i].local_endpoint().port()) + "}";
      }
      return out;
    };
    const std::string refreshed = candidates(c.refreshed);
    std::atomic<std::size_t> refreshes{0};
    // Registered anew in each round, replacing the handler that refers to the previous round's
    // locals.
    service_.on("GET", "/v1/introductions/" + kId, [&](const ServiceRequest&) {
      ++refreshes;
      return ServiceReply(200, introduction_text(true, "sync", "5000", refreshed));
    });
    service_.queue("POST", "/v1/introductions", ServiceReply(200, introduction_text(true, "sync", "5000", candidates({0, 1}))));
    const auto connected = connect();
    ASSERT_FALSE(connected) << c.name;
    EXPECT_EQ(connected.error(), FailureKind::Unreachable) << c.name;
    // Without this, a case expecting one dial would also pass if no refresh had taken place.
    EXPECT_GE(refreshes.load(), 1U) << c.name;
    EXPECT_EQ(dials_seen(silent[0]).size(), c.dials) << c.name;
  }
}

// Both devices keep the relay of the tests; the initiator's is the relay in
// force. The introduction names only a candidate that reads nothing.
class RelayedDevicesTest : public IntroducedDevicesTest {
 protected:
  RelayedDevicesTest() {
    for (auto* t : {&initiator_, &responder_}) runtime_.run((*t)->endpoint->add_relay(url_));
    // Both endpoints must be registered before a test dials, or the relay would not yet know the
    // responder when the initiator's dial arrives.
    EXPECT_TRUE(quadrel::testing::wait_until([this] { return relay_.registered().size() == 2; }));
    service_.on("GET", "/v1/introductions/" + kId, [this](const ServiceRequest& r) {
      // Device 2's fetches get the plain introduction and are not counted, so refreshes_ holds the
      // initiator's refreshes alone.
      if (!from_initiator(r)) return ServiceReply(200, introduction_text(false));
      ++refreshes_;
      // The relay is published before the reply is returned, so it is in force when the initiator
      // acts on this refresh. The candidate does not change, so the new relay is the one reason
      // left to redial.
      if (publish_on_refresh_) static_cast<void>(lib::update_relay(*initiator_, *url_));
      return ServiceReply(200, introduction_text(true, "sync", "15000", blocked_candidate()));
    });
    service_.queue("POST", "/v1/introductions",
                   ServiceReply(200, introduction_text(true, "sync", "15000", blocked_candidate())));
  }
  std::string blocked_candidate() const {
    return R"({"ip":"127.0.0.1","port":)" + std::to_string(blocked_.local_endpoint().port()) + "}";
  }
  void expect_connected_through_the_relay() {
    const auto connected = connect();
    ASSERT_TRUE(connected) << failure_word(connected.error());
    EXPECT_EQ((*connected)->session()->peer_id(), responder_->endpoint->id());
    // The named candidate never answers, and forwarded traffic confirms that the connection took
    // the relay.
    EXPECT_GT(relay_.forwarded(), 0U);
    EXPECT_TRUE(quadrel::testing::wait_until([this] { return routed() == 1; }));
  }

  quadrel::testing::RelayServer relay_;
  // Reads relay_ in its initializer, so it must stay declared after it; blocked_ depends on
  // unread_ in the same way.
  std::shared_ptr<const std::string> url_ = std::make_shared<const std::string>(relay_.url());
  asio::io_context unread_;
  asio::ip::udp::socket blocked_{unread_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> publish_on_refresh_{false};
  std::atomic<std::size_t> refreshes_{0};
};

TEST_F(RelayedDevicesTest, APeerWithoutADirectPathIsDialledThroughTheRelayInForce) {
  ASSERT_TRUE(lib::update_relay(*initiator_, *url_));
  expect_connected_through_the_relay();
  // The relay is part of the first dial, so the connection is made before the first refresh is due
  // at 2 s.
  EXPECT_EQ(refreshes_.load(), 0U);
}

TEST_F(RelayedDevicesTest, ARelayPublishedWhileDiallingIsDialledAfterTheNextRefresh) {
  publish_on_refresh_ = true;
  expect_connected_through_the_relay();
  // The first dial has just the silent address and gets nowhere. The refresh at 2 s brings the
  // relay, and the redial must succeed before a second refresh at 4 s.
  EXPECT_EQ(refreshes_.load(), 1U);
}

// Device 2 answers an introduction its inbox announced: the initiator,
// device 1, expects it and its accept loop closes the signal connection.
TEST_F(IntroducedDevicesTest, AnAnsweredIntroductionSignalsTheInitiator) {
  trust_both_on_responder();
  // The fixture accepts for device 2 alone, so device 1 needs a loop of its own here. A signal
  // connection is closed and yields no session, so the callback has nothing to keep.
  lib::AcceptContext context{initiator_, initiator_client_, [this] { return running_.load(); },
                             [](lib::SessionGuard) {}};
  auto initiator_loop = runtime_.spawn(lib::accept_incoming(std::move(context)));
  // The table refers to the slot weakly; this pointer keeps the admission live while device 2
  // answers. Dropping it would have the signal denied.
  std::shared_ptr<AttemptSlot> expecting;
  {
    const std::lock_guard lock(initiator_->attempts_mutex);
    // Registered as not answering, because admissions a device made by answering are passed over
    // when an incoming signal is matched.
    expecting = *register_admission(initiator_->admissions, kId, kAccountId, responder_->endpoint->id(),
                                    Purpose::Sync, false, core::platform::monotonic_ms() + 10000);
  }
  const auto item_for = [this] { return inbox_item(); };
  const Outcome answered = runtime_.run(respond_to_introduction(responder_client_, responder_, item_for()));
  ASSERT_TRUE(answered) << failure_word(answered.error());
  ASSERT_EQ(service_.requests_to("/v1/introductions/" + kId).size(), 1U);
  EXPECT_EQ(service_.requests_to("/v1/introductions/" + kId)[0].headers.at("authorization"),
            "Bearer " + kResponderToken);
  {
    const std::lock_guard lock(responder_->attempts_mutex);
    ASSERT_EQ(responder_->admissions.size(), 1U);
    EXPECT_TRUE(responder_->admissions[0].answering);
    EXPECT_TRUE(responder_->admissions[0].slot.expired());
  }
  EXPECT_FALSE(expecting->finished.value());  // the initiator's attempt goes on

  // The same introduction is not answered twice; a peer no longer
  // authorized is not answered at all.
  EXPECT_EQ(runtime_.run(respond_to_introduction(responder_client_, responder_, item_for())).error(),
            FailureKind::Deferred);
  lib::revoke_endpoint(*responder_, initiator_->endpoint->id());
  InboxItem other = item_for();
  // A new id keeps the duplicate rule out of the way, so the refusal comes from the permission,
  // which is looked at before the admission is registered.
  other.id = "0f8fad5b-d9cb-469f-a165-70867728950f";
  EXPECT_EQ(runtime_.run(respond_to_introduction(responder_client_, responder_, other)).error(),
            FailureKind::Authorization);
  EXPECT_EQ(service_.requests_to("/v1/introductions/" + kId).size(), 1U);
  // The loop's callbacks read this fixture and the future is local, so the loop is stopped and
  // awaited here, before the destructor runs.
  running_ = false;
  runtime_.run(lib::shutdown_endpoint(initiator_));
  EXPECT_EQ(initiator_loop.wait_for(5s), std::future_status::ready);
}

// The answer looks at the peer's permission again once the introduction is
// fetched: a permission lost meanwhile ends it before anything is sent to
// the introduction's address.
TEST_F(IntroducedDevicesTest, APermissionLostWhileTheIntroductionIsFetchedEndsTheAnswerUndialled) {
  trust_both_on_responder();
  asio::io_context listener_io;
  asio::ip::udp::socket listener(listener_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string candidate = R"({"ip":"127.0.0.1","port":)" + std::to_string(listener.local_endpoint().port()) + "}";
  // Each change is made inside the service's handler, after the answer has been admitted and
  // before the introduction reaches it, so only a second look at the permission can catch it.
  const struct {
    const char* name;
    std::function<void()> during_fetch;
    std::optional<FailureKind> refused;  // none: dialled until the deadline
  } cases[] = {
      {"the initiator revoked", [this] { lib::revoke_endpoint(*responder_, initiator_->endpoint->id()); },
       FailureKind::Authorization},
      {"peer activity paused", [this] { lib::set_network_flags(*responder_, 1U | kSyncOnly); },
       FailureKind::Authorization},
      {"sync no longer allowed", [this] { lib::set_network_flags(*responder_, 0); }, FailureKind::Authorization},
      // Last: the dropped dial's closing datagrams may come late.
      {"nothing changes", nullptr, std::nullopt},
  };
  unsigned n = 0;
  for (const auto& c : cases) {
    // Restores what the previous case took away, so that the admission succeeds and the case's own
    // change decides the result.
    lib::set_network_flags(*responder_, kSyncOnly);
    lib::authorize_endpoint(*responder_, initiator_->endpoint->id());
    // Admissions of earlier cases stay in the table and would defer a repeated id, so each case
    // has its own. Counting from 10 keeps the suffix at two digits: the ids end in 289510 to
    // 289513.
    const std::string id = "0f8fad5b-d9cb-469f-a165-7086772895" + std::to_string(10 + n++);
    service_.on("GET", "/v1/introductions/" + id, [&, id](const ServiceRequest&) {
      if (c.during_fetch) c.during_fetch();
      // Allowing 1000 ms ends the undisturbed case after about a second instead of the item's 10
      // s. That is also before the first refresh at 2 s, so a single fetch is expected there as
      // well.
      std::string text = introduction_text(false, "sync", "1000", candidate);
      text.replace(text.find(kId), kId.size(), id);
      return ServiceReply(200, text);
    });
    InboxItem item = inbox_item();
    item.id = id;
    const Outcome answered = runtime_.run(respond_to_introduction(responder_client_, responder_, item));
    ASSERT_FALSE(answered) << c.name;
    EXPECT_EQ(answered.error(), c.refused.value_or(FailureKind::Unreachable)) << c.name;
    EXPECT_EQ(service_.requests_to("/v1/introductions/" + id).size(), 1U) << c.name;
    asio::error_code error;
    // The socket is the introduction's sole candidate, so waiting bytes mean that a dial was
    // started; a refused answer must leave it empty.
    const std::size_t waiting = listener.available(error);
    EXPECT_EQ(waiting > 0, !c.refused.has_value()) << c.name;
    // Drained so that one case's datagrams are not counted in the next.
    while (listener.available(error) > 0) {
      std::array<char, 2048> datagram{};
      listener.receive(asio::buffer(datagram), 0, error);
    }
  }
}

// Device 2's session loop finds device 1's introduction in its inbox and
// answers it once: the answer is admitted, fetches the introduction with
// device 2's credentials and ends; the same item on the next page is
// remembered and not answered again.
TEST_F(IntroducedDevicesTest, TheSessionLoopAnswersAnAnnouncedIntroductionOnce) {
  trust_both_on_responder();
  const std::string initiator_endpoint = endpoint_id_text(initiator_->endpoint->id());
  // The recipient has to be device 2 with its own endpoint, and the item carries the id that the
  // service's introduction route and device 1's admission use.
  const std::string page = R"({"version":1,"account_id":")" + std::string(kAccountId) +
                           R"(","recipient":{"device_id":")" + device_uuid(2) + R"(","endpoint_id":")" +
                           endpoint_id_text(responder_->endpoint->id()) +
                           R"(","revocation_generation":0},"items":[{"id":")" + kId +
                           R"(","purpose":"sync","initiator":{"device_id":")" + device_uuid(1) +
                           R"(","endpoint_id":")" + initiator_endpoint +
                           R"(","revocation_generation":0},"connect_within_ms":10000}]})";
  service_.on("GET", "/v1/introduction-inbox?limit=8", ServiceReply(200, page));
  lib::AcceptContext accepting{initiator_, initiator_client_, [this] { return running_.load(); },
                               [](lib::SessionGuard) {}};
  auto initiator_loop = runtime_.spawn(lib::accept_incoming(std::move(accepting)));
  std::shared_ptr<AttemptSlot> expecting;
  {
    const std::lock_guard lock(initiator_->attempts_mutex);
    expecting = *register_admission(initiator_->admissions, kId, kAccountId, responder_->endpoint->id(),
                                    Purpose::Sync, false, core::platform::monotonic_ms() + 10000);
  }

  auto client = std::make_shared<client::ClientState>();
  auto context = std::make_shared<client::SessionContext>();
  context->account_id = kAccountId;
  context->device_id = device_uuid(2);
  context->endpoint_id = endpoint_id_text(responder_->endpoint->id());
  context->account = responder_client_;
  context->transport = responder_;
  {
    // The session is assembled under the client's main lock, before the loop is started, so the
    // loop's first look finds it complete.
    const std::lock_guard lock(client->main);
    auto& state = client->state;
    state.session = context;
    state.status = *core::json::parse(R"({"phase":"online","active":true})");
    state.trusted_snapshot = core::account_trust::AccountTrustSnapshot{};
    state.session_active = true;
    // The approved scope names the same account, device and endpoint as the page's initiator.
    state.approved_peers = {core::account_trust::PeerScope{kAccountId, device_uuid(1), initiator_endpoint}};
  }
  auto loop = runtime_.spawn(client_rendezvous::run_inbox_loop(client, context));
  // True once the answer has been admitted and has ended: the entry outlives the attempt, while
  // its slot goes with the task that held it.
  const auto answered = [&] {
    const std::lock_guard lock(responder_->attempts_mutex);
    return responder_->admissions.size() == 1 && responder_->admissions[0].answering &&
           responder_->admissions[0].slot.expired();
  };
  ASSERT_TRUE(quadrel::testing::wait_until(answered));
  const auto asked = [this] { return service_.requests_to("/v1/introduction-inbox?limit=8").size(); };
  // The result is ignored because the next check reports a timeout together with the count. A
  // second request for the page means the same item is being announced again.
  quadrel::testing::wait_until([&] { return asked() >= 2; });
  EXPECT_GE(asked(), 2U);
  const auto fetched = service_.requests_to("/v1/introductions/" + kId);
  ASSERT_EQ(fetched.size(), 1U) << "answered once";
  EXPECT_EQ(fetched[0].headers.at("authorization"), "Bearer " + kResponderToken);
  // The signal reached device 1 without ending the attempt it was waiting in.
  EXPECT_FALSE(expecting->finished.value());

  // The generation is raised before the notice, so a loop woken by it finds the new value and
  // ends; the other way round it could wake, see no change and wait again.
  client->generation.fetch_add(1);
  client->access_changed.notify();
  EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
  running_ = false;
  runtime_.run(lib::shutdown_endpoint(initiator_));
  EXPECT_EQ(initiator_loop.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace quadrel::rendezvous
