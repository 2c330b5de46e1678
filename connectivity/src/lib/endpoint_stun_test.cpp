// The endpoint's STUN probe through its own socket, the receive hook that
// diverts the answer before QUIC, its addresses and its relay set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/peer_test_support.h"
#include "lib/quic_endpoint.h"
#include "platform/clock.h"
#include "testing/stun_responder.h"
#include "testing/wait.h"

namespace quadrel::lib::quic {
namespace {

using quadrel::testing::StunResponder;
using namespace std::chrono_literals;

// Builds the smallest valid request: type in bytes 0 and 1, length 0 in bytes 2 and 3, the magic
// cookie in bytes 4 to 7 and the transaction id in bytes 8 to 19. The tests below damage single
// bytes by these offsets, and the fill tells one probe's request from another's.
std::vector<std::uint8_t> probe_request(std::uint8_t id_fill) {
  std::vector<std::uint8_t> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  request.resize(20, id_fill);
  return request;
}

asio::ip::udp::endpoint loopback(std::uint16_t port) {
  return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// An answer with the request's own transaction id.
std::optional<std::vector<std::uint8_t>> echo_answer(const std::vector<std::uint8_t>& request) {
  // Always holds a value, which is why tests dereference the result unchecked; the optional is
  // there because a responder may also return nothing and stay silent.
  return quadrel::testing::stun_response(request, {{0x0020, quadrel::testing::ipv4_address_value({203, 0, 113, 7}, 4242)}});
}

// Gives each test one endpoint on loopback, whose single probe slot, addresses and relay set the
// tests examine. Probes are started as futures, so a test can move the clock, start a second probe
// or close the endpoint while one is still waiting.
class EndpointStunTest : public ::testing::Test {
 protected:
  EndpointStunTest() { endpoint_ = bind_at("127.0.0.1"); }
  ~EndpointStunTest() override {
    // Some tests have already closed the endpoint, so this relies on a second close being
    // accepted. The null check covers a failed bind, for which bind_at returns no endpoint.
    if (endpoint_) runtime_.run(endpoint_->close());
  }

  std::shared_ptr<Endpoint> bind_at(const std::string& address) {
    EndpointConfig config;
    config.secret_key.fill(9);
    config.protocols = {"quadrel/direct/1"};
    config.local = asio::ip::udp::endpoint(asio::ip::make_address(address), 0);
    auto bound = Endpoint::bind(runtime_.context().get_executor(), config);
    EXPECT_TRUE(bound);
    return bound ? *bound : nullptr;
  }

  std::future<StunReply> probe(std::uint16_t port, std::vector<std::uint8_t> request,
                               std::chrono::nanoseconds limit = 1800ms) {
    return runtime_.spawn(endpoint_->stun_probe(loopback(port), std::move(request), limit));
  }

  testing::PeerRuntime runtime_;
  std::shared_ptr<Endpoint> endpoint_;
};

void expect_failure(const StunReply& reply, StunProbeErrorKind kind, const std::string& text) {
  // Must be an ASSERT: reading the error of a reply that succeeded is not valid, so the function
  // has to stop here.
  ASSERT_FALSE(reply) << text;
  EXPECT_EQ(reply.error().kind, kind) << text;
  EXPECT_EQ(reply.error().text, text);
}

TEST_F(EndpointStunTest, AProbeChecksItsRequestTimeLimitAndServer) {
  StunResponder server(echo_answer);
  std::vector<std::uint8_t> attribute_request = probe_request(1);
  // Byte 3 is the low byte of the length, so the header now promises 8 bytes of attributes that
  // the 20-byte request doesn't carry. The longer request further down is the reverse: 28 bytes
  // with a length of 0.
  attribute_request[3] = 8;
  std::vector<std::uint8_t> no_cookie = probe_request(1);
  no_cookie[7] = 0x43;
  std::vector<std::uint8_t> response_type = probe_request(1);
  response_type[1] = 0x01;
  response_type[0] = 0x01;
  std::vector<std::uint8_t> longer = probe_request(1);
  longer.resize(28, 0);
  // Every refused row differs from an acceptable probe in its limit, its port or its request. The
  // time limit is tested on both sides of its edge: exactly 3 s passes, 1 ns more is refused, and
  // so are zero and negative limits.
  const struct {
    const char* name;
    std::vector<std::uint8_t> request;
    std::chrono::nanoseconds limit;
    std::uint16_t port;
    bool accepted;
  } cases[] = {
      {"three seconds", probe_request(1), 3s, server.port(), true},
      {"one nanosecond past three seconds", probe_request(1), 3s + 1ns, server.port(), false},
      {"no time", probe_request(1), 0ns, server.port(), false},
      {"negative time", probe_request(1), -1ms, server.port(), false},
      {"port zero", probe_request(1), 1s, 0, false},
      {"a length above zero", attribute_request, 1s, server.port(), false},
      {"a request with attributes", longer, 1s, server.port(), false},
      {"no magic cookie", no_cookie, 1s, server.port(), false},
      {"not a request", response_type, 1s, server.port(), false},
      {"too short", std::vector<std::uint8_t>(8, 0), 1s, server.port(), false},
  };
  for (const auto& c : cases) {
    const StunReply reply = probe(c.port, c.request, c.limit).get();
    if (c.accepted) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().text;
      EXPECT_EQ(*reply, *echo_answer(c.request)) << c.name;
    } else {
      expect_failure(reply, StunProbeErrorKind::InvalidInput, "invalid STUN probe");
    }
  }
}

TEST_F(EndpointStunTest, OnlyTheProbedServersAnswerWithTheSentIdEndsTheProbe) {
  const auto wrong_id = [](const std::vector<std::uint8_t>& request) {
    auto other = request;
    // Flips the last byte of the transaction id in a copy, so the answer is well formed in every
    // way but belongs to a request that was never sent.
    other[19] ^= 0xFF;
    return echo_answer(other);
  };
  const auto not_stun = [](const std::vector<std::uint8_t>& request) {
    auto answer = *echo_answer(request);
    answer[0] |= 0x40;  // first byte 64 or more: a QUIC packet's
    return std::optional(answer);
  };
  const auto no_cookie = [](const std::vector<std::uint8_t>& request) {
    auto answer = *echo_answer(request);
    answer[4] = 0;
    return std::optional(answer);
  };
  const auto too_short = [](const std::vector<std::uint8_t>& request) {
    // One byte short of the 20-byte header, cut from the request itself.
    return std::optional(std::vector<std::uint8_t>(request.begin(), request.begin() + 19));
  };
  const auto too_long = [](const std::vector<std::uint8_t>& request) {
    // The size is 20 bytes of header, 4 of attribute header and 2028 of value, 2052 in all. The
    // longest answer accepted, below, has 2024 and so comes to 2048. Both values are multiples of
    // 4 and need no padding.
    auto answer = quadrel::testing::stun_response(request, {{0x8022, std::vector<std::uint8_t>(2028, 'x')}});
    return std::optional(answer);
  };
  const auto longest = [](const std::vector<std::uint8_t>& request) {
    auto answer = quadrel::testing::stun_response(request, {{0x8022, std::vector<std::uint8_t>(2024, 'x')}});
    return std::optional(answer);
  };
  const struct {
    const char* name;
    StunResponder::Reply reply;
    bool other_port;
    bool diverted;
  } cases[] = {
      {"the same id from the server", echo_answer, false, true},
      {"2048 bytes", longest, false, true},
      {"another transaction id", wrong_id, false, false},
      {"the same id from another port", echo_answer, true, false},
      {"a first byte of 64", not_stun, false, false},
      {"no cookie", no_cookie, false, false},
      {"19 bytes", too_short, false, false},
      {"2052 bytes", too_long, false, false},
  };
  for (const auto& c : cases) {
    StunResponder server(c.reply, c.other_port);
    const auto request = probe_request(7);
    // With a limit of 400 ms an unanswered probe also makes its second send at 250 ms, so an
    // answer of the wrong kind is ignored twice before the timeout.
    const StunReply reply = probe(server.port(), request, 400ms).get();
    if (c.diverted) {
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(*reply, *c.reply(request)) << c.name;
      // A single send shows that the first answer ended the probe, before the resend due at 250
      // ms.
      EXPECT_EQ(server.received().size(), 1U) << c.name;
    } else {
      // Every case runs on the same endpoint: a probe that ended frees it.
      expect_failure(reply, StunProbeErrorKind::TimedOut, "STUN probe timed out");
    }
  }
}

TEST_F(EndpointStunTest, ASilentServerGetsThreeSendsAndTheProbeTimesOut) {
  std::atomic<std::int64_t> now_ms{1000};
  // Pinned before the probe starts, so the probe's times count from 1000.
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now_ms.load(); });
  StunResponder server(nullptr);
  auto probing = probe(server.port(), probe_request(3));
  const auto wait_for_sends = [&](std::size_t sends) {
    // The result is ignored on purpose: when too few sends arrive, the count returned below is
    // wrong and the caller's comparison reports it.
    quadrel::testing::wait_until([&] { return server.received().size() >= sends; });
    // Nothing more goes out before the next send is due.
    std::this_thread::sleep_for(60ms);
    return server.received().size();
  };
  // Sends are due 0, 250 and 750 ms after the start. Each later one is checked 1 ms before it is
  // due and at its time: 1249 still shows one send, 1250 shows two. At 2799 the default limit of
  // 1800 ms has 1 ms left, so the probe must still be waiting.
  const struct {
    std::int64_t at_ms;
    std::size_t sends;
  } steps[] = {{1000, 1}, {1249, 1}, {1250, 2}, {1749, 2}, {1750, 3}, {2799, 3}};
  for (const auto& step : steps) {
    now_ms = step.at_ms;
    EXPECT_EQ(wait_for_sends(step.sends), step.sends) << step.at_ms;
    EXPECT_EQ(probing.wait_for(0s), std::future_status::timeout) << step.at_ms;
  }
  now_ms = 2800;
  expect_failure(probing.get(), StunProbeErrorKind::TimedOut, "STUN probe timed out");
  const auto sent = server.received();
  ASSERT_EQ(sent.size(), 3U);
  // Resends repeat the request byte for byte, transaction id included, so an answer to any of the
  // three would match.
  for (const auto& datagram : sent) EXPECT_EQ(datagram.bytes, probe_request(3));
  // The source port proves that the probe left through the endpoint's own socket; sin_port is in
  // network byte order, hence htons.
  EXPECT_EQ(sent[0].from.sin_port, htons(endpoint_->local_address().port()));
}

TEST_F(EndpointStunTest, ASecondProbeWhileOneWaitsIsBusyAndTheFirstGoesOn) {
  std::atomic<int> seen{0};
  // Silent to the first send, answering the second (at 250 ms).
  StunResponder server([&](const std::vector<std::uint8_t>& request) -> std::optional<std::vector<std::uint8_t>> {
    if (seen++ == 0) return std::nullopt;
    return echo_answer(request);
  });
  auto first = probe(server.port(), probe_request(4));
  // Once the server has the first send, the first probe surely holds the slot, so the second can't
  // overtake it and be the one that waits.
  ASSERT_TRUE(quadrel::testing::wait_until([&] { return !server.received().empty(); }));
  expect_failure(probe(server.port(), probe_request(5)).get(), StunProbeErrorKind::WouldBlock, "STUN probe busy");
  const StunReply reply = first.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, *echo_answer(probe_request(4)));
  // The slot is free again.
  EXPECT_TRUE(probe(server.port(), probe_request(6)).get());
}

TEST_F(EndpointStunTest, ClosingTheEndpointEndsAWaitingProbeAndRefusesNewOnes) {
  StunResponder server(nullptr);
  // The limit is the longest allowed, so that the close ends the probe and not its timeout.
  auto waiting = probe(server.port(), probe_request(8), 3s);
  ASSERT_TRUE(quadrel::testing::wait_until([&] { return !server.received().empty(); }));
  runtime_.run(endpoint_->close());
  expect_failure(waiting.get(), StunProbeErrorKind::Other, "endpoint closed");
  // The request itself is valid; after the close a probe is refused with the same error as
  // malformed input, not with the error that the waiting probe got.
  expect_failure(probe(server.port(), probe_request(9)).get(), StunProbeErrorKind::InvalidInput, "invalid STUN probe");
}

TEST_F(EndpointStunTest, TheEndpointNamesItsBoundAndDirectAddresses) {
  EXPECT_EQ(endpoint_->bound_addresses(), std::vector{endpoint_->local_address()});
  EXPECT_EQ(endpoint_->direct_addresses(), std::vector{endpoint_->local_address()});

  auto everywhere = bind_at("0.0.0.0");
  ASSERT_TRUE(everywhere);
  EXPECT_EQ(everywhere->bound_addresses(), std::vector{everywhere->local_address()});
  // On a host with no IPv4 address besides loopback the list may be empty, and the loop then
  // checks nothing. What it does list must be concrete addresses a peer could dial, although the
  // socket is bound to the wildcard.
  for (const auto& address : everywhere->direct_addresses()) {
    EXPECT_EQ(address.port(), everywhere->local_address().port());
    EXPECT_TRUE(address.address().is_v4());
    EXPECT_FALSE(address.address().is_loopback());
    EXPECT_FALSE(address.address().is_unspecified());
  }
  // Closed by hand because the fixture closes only its own endpoint.
  runtime_.run(everywhere->close());
}

TEST_F(EndpointStunTest, TheRelaySetHoldsEachUrlOnceAndNoneAfterTheClose) {
  const auto first = std::make_shared<const std::string>("https://relay.example/");
  // The same text behind a different pointer: the set has to compare URLs by content for this to
  // count as a duplicate.
  const auto same_bytes = std::make_shared<const std::string>("https://relay.example/");
  const auto second = std::make_shared<const std::string>("https://other.example/");
  const std::uint64_t before = endpoint_->relays().version();
  runtime_.run(endpoint_->add_relay(first));
  runtime_.run(endpoint_->add_relay(same_bytes));
  runtime_.run(endpoint_->add_relay(second));
  EXPECT_GT(endpoint_->relays().version(), before);
  auto entries = endpoint_->relays().value();
  ASSERT_EQ(entries.size(), 2U);
  // Compares pointers, not text: the entry keeps the string it was first added with, and the
  // duplicate doesn't replace it.
  EXPECT_EQ(entries[0].url, first);
  EXPECT_EQ(*entries[1].url, *second);
  for (const auto& entry : entries) EXPECT_EQ(entry.state, RelayState::Disconnected);

  runtime_.run(endpoint_->remove_relay(same_bytes));
  entries = endpoint_->relays().value();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(*entries[0].url, *second);

  runtime_.run(endpoint_->close());
  runtime_.run(endpoint_->add_relay(first));
  // The one entry left is the second URL, which the close didn't remove; had the late add counted,
  // there would be two.
  EXPECT_EQ(endpoint_->relays().value().size(), 1U);
}

}  // namespace
}  // namespace quadrel::lib::quic
