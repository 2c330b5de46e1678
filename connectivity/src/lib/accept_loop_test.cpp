#include "lib/accept_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "lib/peer_test_support.h"
#include "platform/clock.h"
#include "testing/account_fixture.h"
#include "testing/account_service.h"
#include "testing/wait.h"

namespace quadrel::lib {
namespace {

using namespace std::chrono_literals;
using quadrel::testing::AccountService;
using quadrel::testing::device_uuid;
using quadrel::testing::kAccountId;
using quadrel::testing::roster_text;
using quadrel::testing::ServiceReply;

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

asio::awaitable<Outcome> send_text(std::shared_ptr<quic::Connection> connection, std::string text) {
  auto stream = co_await connection->open_uni();
  if (!stream) co_return refuse(stream.error());
  co_return co_await connection->write_all(*stream, quic::StreamBytes(text.begin(), text.end()));
}

// Passes the dialler's first datagram on to the accepting endpoint, and
// nothing the dialler sends after it, so the accepting end never sees the
// handshake complete; everything the accepting end sends goes back.
class FirstFlightRelay {
 public:
  explicit FirstFlightRelay(asio::ip::udp::endpoint upstream) : upstream_(upstream) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    address_ = socket_.local_endpoint();
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FirstFlightRelay() {
    io_.stop();
    thread_.join();
  }
  FirstFlightRelay(const FirstFlightRelay&) = delete;
  FirstFlightRelay& operator=(const FirstFlightRelay&) = delete;
  asio::ip::udp::endpoint address() const { return address_; }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_, [this](asio::error_code error, std::size_t size) {
      if (error) return;
      asio::error_code ignored;
      if (from_ == upstream_) {
        if (dialler_) socket_.send_to(asio::buffer(buffer_.data(), size), *dialler_, 0, ignored);
      } else if (!dialler_) {
        dialler_ = from_;
        socket_.send_to(asio::buffer(buffer_.data(), size), upstream_, 0, ignored);
      }
      receive();
    });
  }

  asio::io_context io_;
  asio::ip::udp::socket socket_{io_};
  asio::ip::udp::endpoint upstream_;
  asio::ip::udp::endpoint address_;
  asio::ip::udp::endpoint from_;
  std::optional<asio::ip::udp::endpoint> dialler_;
  std::array<std::uint8_t, 65536> buffer_{};
  std::thread thread_;
};

std::int64_t real_monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Device 2 accepts on its endpoint; devices 1 and 3 connect. All are in
// the account's roster, and the acceptor has authorized both others.
class AcceptLoopTest : public ::testing::Test {
 protected:
  AcceptLoopTest() {
    dialler_ = runtime_.bind(1);
    acceptor_ = runtime_.bind(2);
    other_ = runtime_.bind(3);
    for (auto* t : {&dialler_, &acceptor_, &other_}) set_network_flags(**t, 1U << 8);
    authorize_endpoint(*acceptor_, dialler_->endpoint->id());
    authorize_endpoint(*acceptor_, other_->endpoint->id());
    service_.on("GET", "/v1/devices",
                ServiceReply(200, roster_text({{device_uuid(1), endpoint_id_text(dialler_->endpoint->id())},
                                               {device_uuid(2), endpoint_id_text(acceptor_->endpoint->id())},
                                               {device_uuid(3), endpoint_id_text(other_->endpoint->id())}})));
    auto built = account::build_client(service_.url(), service_.ca_pem(), endpoint_id_text(acceptor_->endpoint->id()),
                                       runtime_.context().get_executor());
    EXPECT_TRUE(built);
    built->token.assign(43, 't');
    built->account_id = kAccountId;
    built->device_id = device_uuid(2);
    account_ = std::move(*built);
    EXPECT_TRUE(runtime_.run(account::sync_devices(account_)));

    AcceptContext context{acceptor_, account_, [this] { return running_.load(); },
                          [this](SessionGuard guard) {
                            const std::lock_guard lock(mutex_);
                            routed_.push_back(std::move(guard));
                          }};
    loop_ = runtime_.spawn(accept_incoming(std::move(context)));
  }
  ~AcceptLoopTest() override {
    running_ = false;
    runtime_.run(shutdown_endpoint(acceptor_));
    EXPECT_EQ(loop_.wait_for(5s), std::future_status::ready);
    {
      const std::lock_guard lock(mutex_);
      routed_.clear();
    }
    runtime_.run(shutdown_endpoint(dialler_));
    runtime_.run(shutdown_endpoint(other_));
  }

  // An introduction of device 1 (the dialler), or of device 3.
  std::string introduction_text(const std::string& id = kId, int device = 1) {
    const auto& peer = device == 1 ? dialler_ : other_;
    return R"({"id":")" + id + R"(","account_id":")" + kAccountId +
           R"(","purpose":"sync","connect_within_ms":10000,"peer":{"revocation_generation":0,"device_id":")" +
           device_uuid(device) + R"(","endpoint_id":")" + endpoint_id_text(peer->endpoint->id()) +
           R"(","candidates":[]},"local_revocation_generation":0})";
  }
  std::string claim_answer(const std::string& id = kId, int device = 1, bool ready = true) {
    return R"({"lease_token":"t","ready":)" + std::string(ready ? "true" : "false") +
           R"(,"valid_for_ms":5000,"account_id":")" + std::string(kAccountId) + R"(","introduction_id":")" + id +
           R"(","purpose":"sync","local_device_id":")" + device_uuid(2) + R"(","peer_device_id":")" +
           device_uuid(device) + "\"}";
  }
  // The service knows the introduction and lets it be claimed.
  void introduce(const std::string& id = kId, int device = 1, bool ready = true) {
    service_.on("GET", "/v1/introductions/" + id, ServiceReply(200, introduction_text(id, device)));
    service_.on("POST", "/v1/introductions/" + id + "/claim", ServiceReply(200, claim_answer(id, device, ready)));
  }
  std::size_t routed() {
    const std::lock_guard lock(mutex_);
    return routed_.size();
  }

  // The clock the loop's limits read: real time, which a test may move on.
  // It outlives everything below.
  std::atomic<std::int64_t> clock_ahead_ms_{0};
  core::platform::testing::ScopedMonotonicClock clock_{[this] { return real_monotonic_ms() + clock_ahead_ms_.load(); }};
  AccountService service_;
  testing::PeerRuntime runtime_;
  std::shared_ptr<PeerTransport> dialler_;
  std::shared_ptr<PeerTransport> acceptor_;
  std::shared_ptr<PeerTransport> other_;
  account::AccountClient account_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::vector<SessionGuard> routed_;
  std::future<void> loop_;
};

TEST_F(AcceptLoopTest, AProvenPeerIsHandedOver) {
  introduce();
  auto connection = runtime_.dial(*dialler_, *acceptor_);
  ASSERT_TRUE(connection);
  EXPECT_TRUE(runtime_.run(send_text(connection, kId)));
  ASSERT_TRUE(quadrel::testing::wait_until([this] { return routed() != 0; }));
  ASSERT_EQ(routed(), 1U);
  EXPECT_EQ(acceptor_->peer_sessions.size(), 1U);
  EXPECT_FALSE(connection->close_info());
}

TEST_F(AcceptLoopTest, RefusalsCarryTheirReasons) {
  service_.on("GET", "/v1/introductions/" + kId, ServiceReply(200, introduction_text()));
  std::string upper = kId;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string no_hyphen = kId;
  no_hyphen[23] = 'a';
  std::string not_hex = kId;
  not_hex[0] = 'g';
  struct Case {
    std::string label;
    std::string protocol;
    std::optional<std::string> id;  // none: nothing is sent
    std::string reason;
  };
  const Case cases[] = {
      {"later version", "quadrel/direct/2", std::nullopt, "unknown protocol"},
      {"no protocol of ours", "other", std::nullopt, "unknown protocol"},
      {"37 bytes", std::string(kDirectProtocol), kId + "0", "authorization required"},
      {"hyphen missing", std::string(kDirectProtocol), no_hyphen, "authorization required"},
      {"not hexadecimal", std::string(kDirectProtocol), not_hex, "authorization required"},
      // Upper case reads, but the service knows the id in lower case only.
      {"upper case", std::string(kDirectProtocol), upper, "authorization required"},
      {"shared, not an id", std::string(kSharedProtocol), std::string("x"), "scoped authorization required"},
  };
  for (const auto& c : cases) {
    auto connection = runtime_.dial(*dialler_, *acceptor_, c.protocol);
    ASSERT_TRUE(connection) << c.label;
    if (c.id) static_cast<void>(runtime_.run(send_text(connection, *c.id)));
    const auto info = runtime_.run(connection->closed());
    EXPECT_TRUE(info.by_peer) << c.label;
    EXPECT_EQ(info.code, 0U) << c.label;
    EXPECT_EQ(info.reason, c.reason) << c.label;
  }
  EXPECT_EQ(routed(), 0U);
  EXPECT_EQ(service_.requests_to("/v1/introductions/" + upper).size(), 1U);
}

TEST_F(AcceptLoopTest, AnUnauthorizedPeerIsRefusedBeforeAnyStream) {
  revoke_endpoint(*acceptor_, dialler_->endpoint->id());
  auto connection = runtime_.dial(*dialler_, *acceptor_);
  ASSERT_TRUE(connection);
  EXPECT_EQ(runtime_.run(connection->closed()).reason, "authorization required");
  EXPECT_TRUE(service_.requests_to("/v1/introductions/" + kId).empty());
}

TEST_F(AcceptLoopTest, AnUnknownIntroductionIsRefusedAndForgetsNothing) {
  service_.on("GET", "/v1/introductions/" + kId, ServiceReply(404, ""));
  ASSERT_TRUE(account::session_window(account_));
  auto connection = runtime_.dial(*dialler_, *acceptor_);
  ASSERT_TRUE(connection);
  static_cast<void>(runtime_.run(send_text(connection, kId)));
  EXPECT_EQ(runtime_.run(connection->closed()).reason, "authorization required");
  EXPECT_TRUE(account::session_window(account_));
}

TEST_F(AcceptLoopTest, APeerThatSendsNothingIsRefusedAfterThreeSeconds) {
  auto connection = runtime_.dial(*dialler_, *acceptor_);
  ASSERT_TRUE(connection);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime_.run(connection->closed()).reason, "authorization required");
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 2900ms);
}

// A handshake that does not complete within 10 s is given up without a
// word to the peer, and the next connection is taken.
TEST_F(AcceptLoopTest, AHandshakeThatRunsOutIsAbandonedWithNothingSent) {
  introduce();
  const FirstFlightRelay relay(
      asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), acceptor_->endpoint->local_address().port()));
  // The dialler's handshake completes; the acceptor's waits for a flight
  // the relay keeps back.
  auto dialled = runtime_.run(
      dialler_->endpoint->connect(acceptor_->endpoint->id(), {relay.address()}, std::string(kDirectProtocol)));
  ASSERT_TRUE(dialled);
  const std::shared_ptr<quic::Connection> stalled = *dialled;
  clock_ahead_ms_ += kHandshakeLimitMs;

  auto next = runtime_.dial(*dialler_, *acceptor_);
  ASSERT_TRUE(next);
  EXPECT_TRUE(runtime_.run(send_text(next, kId)));
  ASSERT_TRUE(quadrel::testing::wait_until([this] { return routed() != 0; }));
  // A close would have been on its way before the next connection was taken.
  std::this_thread::sleep_for(300ms);
  const auto info = stalled->close_info();
  EXPECT_FALSE(info && info->by_peer) << info->code << " " << info->reason;
}

// A direct peer whose lease is renewed but never turns ready holds the
// one-at-a-time queue for 15 s at most; then the peer behind it is taken.
TEST_F(AcceptLoopTest, APeerWhoseLeaseNeverTurnsReadyGivesWayToTheNext) {
  const std::string stalled_id = "6e2f0c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  const std::string renewals = "/v1/introductions/" + stalled_id + "/lease";
  introduce(stalled_id, 3, false);
  service_.on("POST", renewals, ServiceReply(200, claim_answer(stalled_id, 3, false)));
  introduce();

  auto stalled = runtime_.dial(*other_, *acceptor_);
  ASSERT_TRUE(stalled);
  EXPECT_TRUE(runtime_.run(send_text(stalled, stalled_id)));
  ASSERT_TRUE(quadrel::testing::wait_until(
      [&] { return !service_.requests_to("/v1/introductions/" + stalled_id + "/claim").empty(); }));
  auto next = runtime_.dial(*dialler_, *acceptor_);
  ASSERT_TRUE(next);
  EXPECT_TRUE(runtime_.run(send_text(next, kId)));

  // The clock runs five times faster than real time, up to twice the limit.
  const std::int64_t claimed_ms = core::platform::monotonic_ms();
  while (routed() == 0 && core::platform::monotonic_ms() - claimed_ms < 2 * kReadyWaitLimitMs) {
    std::this_thread::sleep_for(10ms);
    clock_ahead_ms_ += 40;
  }
  const std::int64_t held_ms = core::platform::monotonic_ms() - claimed_ms;
  ASSERT_EQ(routed(), 1U);
  {
    const std::lock_guard lock(mutex_);
    EXPECT_EQ(routed_[0]->session()->peer_id(), dialler_->endpoint->id());
  }
  // The stalled peer's lease stayed in force meanwhile; the wait alone
  // gave up on it.
  EXPECT_GE(held_ms, kReadyWaitLimitMs - 1000);
  EXPECT_GT(service_.requests_to(renewals).size(), 5U);
  EXPECT_TRUE(runtime_.run(stalled->closed()).by_peer);
}

}  // namespace
}  // namespace quadrel::lib
