#include "lib/accept_loop.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "lib/peer_test_support.h"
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

// Device 2 accepts on its endpoint; device 1 connects. Both are in the
// account's roster, and each has authorized the other.
class AcceptLoopTest : public ::testing::Test {
 protected:
  AcceptLoopTest() {
    dialler_ = runtime_.bind(1);
    acceptor_ = runtime_.bind(2);
    for (auto* t : {&dialler_, &acceptor_}) set_network_flags(**t, 1U << 8);
    authorize_endpoint(*acceptor_, dialler_->endpoint->id());
    service_.on("GET", "/v1/devices",
                ServiceReply(200, roster_text({{device_uuid(1), endpoint_id_text(dialler_->endpoint->id())},
                                               {device_uuid(2), endpoint_id_text(acceptor_->endpoint->id())}})));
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
  }

  std::string introduction_text(const std::string& id = kId) {
    return R"({"id":")" + id + R"(","account_id":")" + kAccountId +
           R"(","purpose":"sync","connect_within_ms":10000,"peer":{"revocation_generation":0,"device_id":")" +
           device_uuid(1) + R"(","endpoint_id":")" + endpoint_id_text(dialler_->endpoint->id()) +
           R"(","candidates":[]},"local_revocation_generation":0})";
  }
  std::string claim_answer() {
    return R"({"lease_token":"t","ready":true,"valid_for_ms":3000,"account_id":")" + std::string(kAccountId) +
           R"(","introduction_id":")" + kId + R"(","purpose":"sync","local_device_id":")" + device_uuid(2) +
           R"(","peer_device_id":")" + device_uuid(1) + "\"}";
  }
  std::size_t routed() {
    const std::lock_guard lock(mutex_);
    return routed_.size();
  }

  AccountService service_;
  testing::PeerRuntime runtime_;
  std::shared_ptr<PeerTransport> dialler_;
  std::shared_ptr<PeerTransport> acceptor_;
  account::AccountClient account_;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::vector<SessionGuard> routed_;
  std::future<void> loop_;
};

TEST_F(AcceptLoopTest, AProvenPeerIsHandedOver) {
  service_.on("GET", "/v1/introductions/" + kId, ServiceReply(200, introduction_text()));
  service_.on("POST", "/v1/introductions/" + kId + "/claim", ServiceReply(200, claim_answer()));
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

}  // namespace
}  // namespace quadrel::lib
