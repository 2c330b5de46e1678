#include "lib/quic_endpoint.h"

#include <gtest/gtest.h>

#include "lib/peer_test_support.h"

#include "lib/peer_test_support.h"

#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quadrel::lib::quic {
namespace {

const std::vector<std::string> kProtocols = {"quadrel/direct/1", "quadrel/shared/1", "quadrel/rendezvous/1"};

SecretKey key_of(std::uint8_t fill) {
  SecretKey key{};
  key.fill(fill);
  return key;
}

// Two endpoints on 127.0.0.1 on a runtime of two workers.
class QuicEndpointTest : public ::testing::Test {
 protected:
  QuicEndpointTest() {
    server_ = bind(key_of(1));
    client_ = bind(key_of(2));
  }
  ~QuicEndpointTest() override {
    runtime_.run(server_->close());
    runtime_.run(client_->close());
    server_.reset();
    client_.reset();
  }

  std::shared_ptr<Endpoint> bind(SecretKey key, std::vector<std::string> protocols = kProtocols) {
    EndpointConfig config;
    config.secret_key = key;
    config.protocols = std::move(protocols);
    config.local = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto bound = Endpoint::bind(runtime_.context().get_executor(), config);
    EXPECT_TRUE(bound);
    return bound ? *bound : nullptr;
  }


  // A connection from the client to the server, both handshakes done.
  struct Pair {
    std::shared_ptr<Connection> dialled;
    std::shared_ptr<Connection> accepted;
  };
  Pair connect(const std::string& protocol = "quadrel/direct/1") {
    auto accepting = runtime_.spawn(server_->accept());
    auto dialled = runtime_.run(client_->connect(server_->id(), {server_->local_address()}, protocol));
    EXPECT_TRUE(dialled);
    EXPECT_EQ(accepting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto accepted = accepting.get();
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(runtime_.run((*accepted)->handshake()));
    return Pair{*dialled, *accepted};
  }

  static asio::awaitable<Outcome> send_message(std::shared_ptr<Connection> connection, StreamBytes bytes) {
    auto stream = co_await connection->open_uni();
    if (!stream) co_return refuse(stream.error());
    co_return co_await connection->write_all(*stream, std::move(bytes));
  }
  static asio::awaitable<core::Expected<StreamBytes, FailureKind>> receive_message(
      std::shared_ptr<Connection> connection, std::size_t limit) {
    auto stream = co_await connection->accept_uni();
    if (!stream) co_return refuse(stream.error());
    co_return co_await connection->read_to_end(*stream, limit);
  }

  testing::PeerRuntime runtime_;
  std::shared_ptr<Endpoint> server_;
  std::shared_ptr<Endpoint> client_;
};

TEST_F(QuicEndpointTest, BothEndsProveTheirKeysAndExportEqualBytes) {
  EXPECT_EQ(server_->id(), public_key_of(key_of(1)));
  auto pair = connect();
  EXPECT_EQ(pair.dialled->peer_id(), server_->id());
  EXPECT_EQ(pair.accepted->peer_id(), client_->id());
  EXPECT_EQ(pair.dialled->protocol(), "quadrel/direct/1");
  EXPECT_EQ(pair.accepted->protocol(), "quadrel/direct/1");
  EXPECT_TRUE(pair.accepted->incoming());
  EXPECT_FALSE(pair.dialled->incoming());

  const std::vector<std::uint8_t> context = {'i', 'd'};
  const auto ours = pair.dialled->export_keying_material("label", context, 32);
  const auto theirs = pair.accepted->export_keying_material("label", context, 32);
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(*ours, *theirs);
  const std::vector<std::uint8_t> other = {'i', 'e'};
  EXPECT_NE(*ours, *pair.accepted->export_keying_material("label", other, 32));
}

TEST_F(QuicEndpointTest, TheSameKeyAlwaysGivesTheSameEndpointId) {
  auto again = bind(key_of(1));
  EXPECT_EQ(again->id(), server_->id());
  EXPECT_NE(client_->id(), server_->id());
  runtime_.run(again->close());
}

TEST_F(QuicEndpointTest, DiallingAnotherKeyIsRefusedAsIdentity) {
  auto accepting = runtime_.spawn(server_->accept());
  auto dialled = runtime_.run(client_->connect(client_->id(), {server_->local_address()}, "quadrel/direct/1"));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error(), FailureKind::Identity);
}

TEST_F(QuicEndpointTest, AnUnknownProtocolCompletesWithNoneSelected) {
  auto pair = connect("quadrel/unknown/9");
  EXPECT_EQ(pair.accepted->protocol(), "");
  pair.accepted->close(0, "unknown protocol");
  const CloseInfo info = runtime_.run(pair.dialled->closed());
  EXPECT_TRUE(info.by_peer);
  EXPECT_TRUE(info.application);
  EXPECT_EQ(info.code, 0U);
  EXPECT_EQ(info.reason, "unknown protocol");
}

TEST_F(QuicEndpointTest, MessagesTravelOnePerUnidirectionalStream) {
  auto pair = connect();
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{300000}}) {
    StreamBytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    auto receiving = runtime_.spawn(receive_message(pair.accepted, 1 << 20));
    EXPECT_TRUE(runtime_.run(send_message(pair.dialled, bytes))) << size;
    auto received = receiving.get();
    ASSERT_TRUE(received) << size;
    EXPECT_EQ(*received, bytes) << size;
  }
}

TEST_F(QuicEndpointTest, BurstsOfTwoConnectionsAtOnceEachReachTheirOwnReader) {
  // Two dialling endpoints send at the same time, so the server's socket
  // holds datagrams of both connections; each message arrives whole, on
  // its own connection, and each reader's credit reaches its own sender.
  auto first = connect();
  auto other = bind(key_of(4));
  auto accepting = runtime_.spawn(server_->accept());
  auto dialled = runtime_.run(other->connect(server_->id(), {server_->local_address()}, "quadrel/direct/1"));
  ASSERT_TRUE(dialled);
  auto taken = accepting.get();
  ASSERT_TRUE(taken);
  ASSERT_TRUE(runtime_.run((*taken)->handshake()));
  StreamBytes one(700000);
  StreamBytes two(500000);
  for (std::size_t i = 0; i < one.size(); ++i) one[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  for (std::size_t i = 0; i < two.size(); ++i) two[i] = static_cast<std::uint8_t>(i * 5 + 1);
  auto receiving_one = runtime_.spawn(receive_message(first.accepted, 1 << 20));
  auto receiving_two = runtime_.spawn(receive_message(*taken, 1 << 20));
  auto sending_one = runtime_.spawn(send_message(first.dialled, one));
  auto sending_two = runtime_.spawn(send_message(*dialled, two));
  EXPECT_TRUE(sending_one.get());
  EXPECT_TRUE(sending_two.get());
  auto received_one = receiving_one.get();
  auto received_two = receiving_two.get();
  ASSERT_TRUE(received_one && received_two);
  EXPECT_EQ(*received_one, one);
  EXPECT_EQ(*received_two, two);
  EXPECT_EQ((*taken)->peer_id(), other->id());
  runtime_.run(other->close());
}

TEST_F(QuicEndpointTest, AStreamOverItsLimitIsAProtocolFault) {
  auto pair = connect();
  auto receiving = runtime_.spawn(receive_message(pair.accepted, 65536));
  auto sending = runtime_.spawn(send_message(pair.dialled, StreamBytes(65537, 1)));
  auto received = receiving.get();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), FailureKind::Protocol);
  pair.accepted->close(0, "session ended");
  static_cast<void>(sending.get());
  EXPECT_EQ(runtime_.run(pair.dialled->closed()).reason, "session ended");
}

TEST_F(QuicEndpointTest, PeersGetNoBidirectionalAndSixteenUnidirectionalStreams) {
  auto pair = connect();
  EXPECT_FALSE(pair.dialled->try_open_bidi());
  EXPECT_FALSE(pair.accepted->try_open_bidi());
  EXPECT_EQ(pair.dialled->uni_streams_left(), 16U);
  std::vector<std::int64_t> streams;
  for (int i = 0; i < 16; ++i) {
    auto stream = runtime_.run(pair.dialled->open_uni());
    ASSERT_TRUE(stream);
    streams.push_back(*stream);
  }
  EXPECT_EQ(pair.dialled->uni_streams_left(), 0U);
  // One stream ends; the peer's credit for the next one follows.
  auto receiving = runtime_.spawn(receive_message(pair.accepted, 16));
  EXPECT_TRUE(runtime_.run(pair.dialled->write_all(streams.front(), {1, 2, 3})));
  EXPECT_TRUE(receiving.get());
  EXPECT_TRUE(runtime_.run(pair.dialled->open_uni()));
}

TEST_F(QuicEndpointTest, ClosingTheEndpointEndsItsConnections) {
  auto pair = connect();
  runtime_.run(server_->close());
  EXPECT_TRUE(server_->is_closed());
  const CloseInfo info = runtime_.run(pair.dialled->closed());
  EXPECT_TRUE(info.by_peer);
  EXPECT_FALSE(runtime_.run(server_->accept()));
  EXPECT_FALSE(runtime_.run(pair.accepted->open_uni()));
}

TEST(QuicEndpointBind, AnAddressInUseIsUnreachable) {
  asio::io_context io;
  EndpointConfig config;
  config.secret_key = key_of(3);
  config.local = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto first = Endpoint::bind(io.get_executor(), config);
  ASSERT_TRUE(first);
  config.local = (*first)->local_address();
  auto second = Endpoint::bind(io.get_executor(), config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), FailureKind::Unreachable);
}

}  // namespace
}  // namespace quadrel::lib::quic
