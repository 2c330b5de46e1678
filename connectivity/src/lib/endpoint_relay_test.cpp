// The endpoint's relays against the relay server of the tests: a relay
// entry is connected exactly while the server confirms the registration,
// endpoints without a direct path connect and talk through the relay, and
// the peers' keys are still what the handshake proves.
#include "lib/quic_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib/peer_test_support.h"
#include "lib/relay_wire.h"
#include "platform/clock.h"
#include "testing/relay_server.h"
#include "testing/stun_responder.h"
#include "testing/wait.h"

namespace quadrel::lib::quic {
namespace {

const std::vector<std::string> kProtocols = {"quadrel/direct/1"};

using quadrel::testing::wait_until;

TEST(RelayWireTest, OnlyWholeMessagesOfTheirKindsSizeRead) {
  // Each field gets its own fill byte (7, 9, 3, 5), so a parser that swaps or misplaces two fields
  // fails a comparison instead of passing by luck.
  relay_wire::Id id{};
  id.fill(7);
  relay_wire::Nonce nonce{};
  nonce.fill(9);
  relay_wire::Signature signature{};
  signature.fill(3);
  relay_wire::Transaction transaction{};
  transaction.fill(5);
  const std::vector<std::uint8_t> datagram = {0xC0, 1, 2};
  const auto registering = relay_wire::register_message(id, nonce, signature);
  const auto read = relay_wire::parse(registering);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, relay_wire::Kind::Register);
  EXPECT_EQ(read->id, id);
  EXPECT_EQ(read->nonce, nonce);
  EXPECT_EQ(read->signature, signature);
  const auto confirmed = relay_wire::parse(relay_wire::registered(id, transaction, nonce));
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->kind, relay_wire::Kind::Registered);
  EXPECT_EQ(confirmed->id, id);
  EXPECT_EQ(confirmed->transaction, transaction);
  EXPECT_EQ(confirmed->nonce, nonce);
  const auto challenged = relay_wire::parse(relay_wire::challenge(transaction, nonce));
  ASSERT_TRUE(challenged);
  EXPECT_EQ(challenged->transaction, transaction);
  EXPECT_EQ(challenged->nonce, nonce);
  const auto sent = relay_wire::forward(relay_wire::Kind::Deliver, id, datagram);
  const auto delivered = relay_wire::parse(sent);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->id, id);
  EXPECT_EQ(std::vector<std::uint8_t>(delivered->payload.begin(), delivered->payload.end()), datagram);

  // Takes its bytes by value, so cutting one message leaves the original whole for the other
  // entries.
  const auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
  };
  auto other_magic = relay_wire::hello(id, transaction);
  other_magic[0] = 'X';
  auto unknown_kind = relay_wire::hello(id, transaction);
  // The kind is the byte right after the four magic bytes, at offset 4.
  unknown_kind[4] = 9;
  auto longer_hello = relay_wire::hello(id, transaction);
  longer_hello.push_back(0);
  // Each entry breaks one thing and keeps the rest well formed, so a parser that drops a single
  // check fails under that entry's name. Both directions of the size rule are covered: the hello
  // grows by one byte, the register loses one, and the forwarded message is cut back to its
  // overhead, which leaves a payload of zero bytes.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } broken[] = {
      {"nothing", {}},
      {"the magic alone", cut(relay_wire::hello(id, transaction), 4)},
      {"another magic", other_magic},
      {"an unknown kind", unknown_kind},
      {"a longer hello", longer_hello},
      {"a short challenge", cut(relay_wire::challenge(transaction, nonce), relay_wire::kHeadBytes + 47)},
      {"a hello without its transaction", cut(relay_wire::hello(id, transaction), relay_wire::kForwardOverhead)},
      {"a confirmation of the id alone", cut(relay_wire::registered(id, transaction, nonce), relay_wire::kForwardOverhead)},
      {"a register without its signature", cut(registering, registering.size() - 1)},
      {"a send without a datagram", cut(sent, relay_wire::kForwardOverhead)},
  };
  for (const auto& b : broken) EXPECT_FALSE(relay_wire::parse(b.bytes)) << b.name;
}

// Runs endpoints on loopback against one relay server, with the test thread blocking in run or
// going on after spawn. Tests bind endpoints with different key fills, join them to the relay,
// then dial by id. Every bound endpoint is also held here, so teardown closes it even when the
// test returned early from a failed ASSERT.
class EndpointRelayTest : public ::testing::Test {
 protected:
  // The body runs before the members are destroyed, so the closes still have a running runtime and
  // a live relay server.
  ~EndpointRelayTest() override {
    for (auto& endpoint : endpoints_) runtime_.run(endpoint->close());
  }

  // The fill byte is the endpoint's identity: equal fills would give two endpoints the same key,
  // so tests that need distinct peers pass 1, 2 and 3. Port 0 lets the system pick a free port.
  std::shared_ptr<Endpoint> bind(std::uint8_t key_fill) {
    EndpointConfig config;
    config.secret_key.fill(key_fill);
    config.protocols = kProtocols;
    config.local = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    auto bound = Endpoint::bind(runtime_.context().get_executor(), config);
    EXPECT_TRUE(bound);
    endpoints_.push_back(*bound);
    return *bound;
  }

  // Meaningful for a set of exactly one relay: with none, or with two, it reports Disconnected
  // whatever the entries say. A test that changes relays must therefore remove the old one first.
  static RelayState state_of(Endpoint& endpoint) {
    const auto entries = endpoint.relays().value();
    return entries.size() == 1 ? entries[0].state : RelayState::Disconnected;
  }
  bool registered(const Endpoint& endpoint) const {
    const auto ids = relay_.registered();
    return std::find(ids.begin(), ids.end(), endpoint.id()) != ids.end();
  }
  // Adds the relay and waits for the server's confirmation.
  bool join(Endpoint& endpoint) {
    runtime_.run(endpoint.add_relay(url_));
    // add_relay can finish before the server has confirmed anything, as the silent server test
    // shows, so both views are polled: the endpoint's own state and the server's list of ids. A
    // dial needs the second as much as the first, since the server can only forward to ids it
    // knows.
    return wait_until([&] { return state_of(endpoint) == RelayState::Connected && registered(endpoint); });
  }

  // Connection and bytes are taken by value because a coroutine keeps its parameters in its own
  // frame; a reference could dangle when the coroutine is spawned and outlives the caller's
  // expression.
  static asio::awaitable<Outcome> send_message(std::shared_ptr<Connection> connection, StreamBytes bytes) {
    auto stream = co_await connection->open_uni();
    if (!stream) co_return refuse(stream.error());
    co_return co_await connection->write_all(*stream, std::move(bytes));
  }
  static asio::awaitable<core::Expected<StreamBytes, FailureKind>> receive_message(
      std::shared_ptr<Connection> connection) {
    auto stream = co_await connection->accept_uni();
    if (!stream) co_return refuse(stream.error());
    // The limit of 1 << 20 is 1048576 bytes, well above the 200000 that exchange sends, so the
    // limit never decides the result here.
    co_return co_await connection->read_to_end(*stream, 1 << 20);
  }
  // One message each way, the first large enough to need many datagrams.
  void exchange(const std::shared_ptr<Connection>& from, const std::shared_ptr<Connection>& to) {
    StreamBytes large(200000);
    // The i / 257 term breaks the 256-byte repeat that i * 11 alone would have. Byte 1 is 11,
    // while byte 257 is 2827 + 1 = 2828, which is 12 after the cast, so chunks put together in the
    // wrong order don't compare equal.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 11 + i / 257);
    const StreamBytes small = {'o', 'k'};
    // The reader is spawned first because run blocks this thread until the write is done, and a
    // write this large may need the reader to free flow-control credit before it can finish.
    auto receiving = runtime_.spawn(receive_message(to));
    EXPECT_TRUE(runtime_.run(send_message(from, large)));
    auto received = receiving.get();
    // A failed ASSERT returns from exchange alone; the calling test goes on with its own checks.
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, large);
    auto answer = runtime_.spawn(receive_message(from));
    EXPECT_TRUE(runtime_.run(send_message(to, small)));
    auto answered = answer.get();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, small);
  }

  // Declared first and so destroyed last, after the endpoints and the relay. The initializer of
  // url_ reads relay_, which must therefore stay above it.
  testing::PeerRuntime runtime_;
  quadrel::testing::RelayServer relay_;
  std::shared_ptr<const std::string> url_ = std::make_shared<const std::string>(relay_.url());
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
};

TEST_F(EndpointRelayTest, EndpointsWithoutADirectPathConnectAndTalkThroughTheRelay) {
  // A socket that reads nothing stands for a direct address that a NAT or
  // a firewall blocks.
  asio::ip::udp::socket blocked(runtime_.context(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  struct Case {
    const char* name;
    std::vector<asio::ip::udp::endpoint> direct;
  };
  const std::vector<Case> cases = {{"no direct address", {}}, {"a blocked direct address", {blocked.local_endpoint()}}};
  auto server = bind(1);
  auto client = bind(2);
  ASSERT_TRUE(join(*server));
  ASSERT_TRUE(join(*client));
  for (const auto& c : cases) {
    // The server's counter runs on across cases, so each case measures from its own starting
    // value.
    const std::size_t forwarded = relay_.forwarded();
    // Accepting has to be under way before the dial, because run holds this thread until the dial
    // has ended.
    auto accepting = runtime_.spawn(server->accept());
    auto dialled = runtime_.run(client->connect(server->id(), c.direct, "quadrel/direct/1", std::nullopt, *url_));
    ASSERT_TRUE(dialled) << c.name;
    auto accepted = accepting.get();
    ASSERT_TRUE(accepted) << c.name;
    // The accepted side is handed over separately from its handshake; waiting for it here comes
    // before the checks of the peer's id and protocol, which the handshake establishes.
    ASSERT_TRUE(runtime_.run((*accepted)->handshake())) << c.name;
    EXPECT_EQ((*dialled)->peer_id(), server->id()) << c.name;
    EXPECT_EQ((*accepted)->peer_id(), client->id()) << c.name;
    EXPECT_EQ((*accepted)->protocol(), "quadrel/direct/1") << c.name;
    exchange(*dialled, *accepted);
    // At roughly 1500 bytes a datagram, 200000 bytes take about 134, so a rise of more than 100
    // shows that the message itself went through the relay and not just the handshake.
    EXPECT_GT(relay_.forwarded(), forwarded + 100) << c.name;
    (*dialled)->close(0, "done");
    // The reason given on the dialling side must arrive at the accepting side, which also proves
    // that this case's connection has ended before the next case starts.
    EXPECT_EQ(runtime_.run((*accepted)->closed()).reason, "done") << c.name;
  }
}

TEST_F(EndpointRelayTest, ARelayThatMisroutesCannotPassAnotherEndpointOffAsThePeer) {
  auto server = bind(1);
  auto client = bind(2);
  auto other = bind(3);
  ASSERT_TRUE(join(*server));
  ASSERT_TRUE(join(*client));
  // The third endpoint registers too, so the misrouted packets reach a live endpoint that can
  // answer with its own key. The dial then fails on that key, with Identity, and not for lack of a
  // path.
  ASSERT_TRUE(join(*other));
  relay_.misroute(server->id(), other->id());
  auto dialled = runtime_.run(client->connect(server->id(), {}, "quadrel/direct/1", std::nullopt, *url_));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error(), FailureKind::Identity);
}

TEST_F(EndpointRelayTest, ADialThroughARelayOutsideTheSetOrWithoutThePeerFindsNoPath) {
  auto server = bind(1);
  auto client = bind(2);
  ASSERT_TRUE(join(*client));
  // Not in the client's relay set: nothing is dialled at all.
  const auto elsewhere = runtime_.run(client->connect(server->id(), {}, "quadrel/direct/1", std::nullopt,
                                                      std::string("https://127.0.0.1:1/")));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), FailureKind::Unreachable);
  // Unreachable alone could also follow a failed attempt; the count of zero shows that this relay
  // forwarded nothing for the dial.
  EXPECT_EQ(relay_.forwarded(), 0U);
  // Removed from the set, the relay carries nothing more.
  runtime_.run(client->remove_relay(url_));
  EXPECT_TRUE(client->relays().value().empty());
  // The same URL would have been a usable relay a moment ago, since the client had joined it; only
  // the removal makes this dial fail.
  const auto removed = runtime_.run(client->connect(server->id(), {}, "quadrel/direct/1", std::nullopt, *url_));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), FailureKind::Unreachable);
  EXPECT_EQ(relay_.forwarded(), 0U);
}

TEST_F(EndpointRelayTest, DatagramsThatOnlyClaimTheRelaysAddressConnectNothing) {
  // A socket that registers no one stands for the relay: what it sends is
  // what anyone could send with the relay's address as the source, knowing
  // the endpoint's id but not the hello it never read.
  asio::ip::udp::socket forger(runtime_.context(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto forged_url =
      std::make_shared<const std::string>("https://127.0.0.1:" + std::to_string(forger.local_endpoint().port()) + "/");
  auto endpoint = bind(1);
  const asio::ip::udp::endpoint target = endpoint->local_address();
  // What the endpoint sent the forger next; nothing when it sent nothing.
  const auto next_datagram = [&]() -> std::vector<std::uint8_t> {
    // Waiting on available keeps the blocking receive below from hanging when the endpoint sends
    // nothing: the wait gives up and the result is empty.
    if (!wait_until([&] { return forger.available() > 0; })) return {};
    std::vector<std::uint8_t> received(2048);
    asio::ip::udp::endpoint from;
    received.resize(forger.receive_from(asio::buffer(received), from));
    return received;
  };
  runtime_.run(endpoint->add_relay(forged_url));
  ASSERT_FALSE(next_datagram().empty());  // the first hello: the endpoint knows the server now

  // Put together by hand as magic, kind and id, the same shape that the wire test gets by cutting
  // a confirmation short.
  std::vector<std::uint8_t> id_alone = {'Q', 'R', 'L', '1', static_cast<std::uint8_t>(relay_wire::Kind::Registered)};
  id_alone.insert(id_alone.end(), endpoint->id().begin(), endpoint->id().end());
  relay_wire::Transaction guessed{};
  relay_wire::Nonce chosen{};
  chosen.fill(0x5A);
  const struct {
    const char* name;
    std::vector<std::vector<std::uint8_t>> datagrams;
  } cases[] = {
      {"a confirmation of the id alone", {id_alone}},
      {"a confirmation with a guessed transaction", {relay_wire::registered(endpoint->id(), guessed, chosen)}},
      {"a challenge of its own, then its confirmation",
       {relay_wire::challenge(guessed, chosen), relay_wire::registered(endpoint->id(), guessed, chosen)}},
  };
  // The cases share one endpoint and nothing is reset between them, so a later case also shows
  // that the earlier datagrams left no half-finished registration to build on.
  for (const auto& c : cases) {
    for (const auto& datagram : c.datagrams) forger.send_to(asio::buffer(datagram), target);
    // A STUN probe answered from the same socket comes after them: once
    // it ends, the endpoint has read them.
    std::vector<std::uint8_t> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    // Fills up the 8 bytes to the 20 of a STUN header; the 12 added bytes are the transaction id,
    // which the answer has to repeat.
    request.resize(20, 0x33);
    // Spawned, not run, because this thread must play the STUN server while the probe waits. Three
    // seconds is the longest limit a probe accepts.
    auto probed = runtime_.spawn(endpoint->stun_probe(forger.local_endpoint(), request, std::chrono::seconds(3)));
    std::vector<std::uint8_t> seen;
    // The endpoint may send further relay messages to the same socket, so datagrams are skipped
    // until the probe's request turns up. An empty one means that nothing more came, and the
    // ASSERT below then fails.
    do {
      seen = next_datagram();
    } while (!seen.empty() && seen != request);
    ASSERT_EQ(seen, request) << c.name;
    forger.send_to(asio::buffer(quadrel::testing::stun_response(request, {})), target);
    ASSERT_TRUE(probed.get()) << c.name;
    EXPECT_EQ(state_of(*endpoint), RelayState::Disconnected) << c.name;
  }

  // The relay that did read the hello confirms.
  runtime_.run(endpoint->remove_relay(forged_url));
  EXPECT_TRUE(join(*endpoint));
}

TEST_F(EndpointRelayTest, TheRelayIsConnectedExactlyWhileTheServerConfirms) {
  // Atomic because the clock callback may be read on the runtime's threads while this thread
  // advances it, and declared before the clock that refers to it.
  std::atomic<std::int64_t> now{100000};
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now.load(); });
  relay_.set_silent(true);
  auto endpoint = bind(1);
  runtime_.run(endpoint->add_relay(url_));
  ASSERT_EQ(endpoint->relays().value().size(), 1U);
  // A silent server confirms nothing, however long the endpoint tries.
  for (int second = 0; second < 3; ++second) {
    now += 1000;
    // The pinned clock moves only by the line above; the real pause gives background waits time to
    // notice. A wait that sleeps in 25 ms slices looks at the clock about four times in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(state_of(*endpoint), RelayState::Disconnected);
  }
  // Once it answers, the next hello (a second later) registers.
  relay_.set_silent(false);
  now += 1000;
  ASSERT_TRUE(wait_until([&] { return state_of(*endpoint) == RelayState::Connected; }));
  EXPECT_TRUE(registered(*endpoint));
  // Renewals keep it connected past the lapse time.
  for (int renewal = 0; renewal < 4; ++renewal) {
    now += 5000;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(state_of(*endpoint), RelayState::Connected) << renewal;
  }
  // A server that stops answering is shown disconnected 15 s after its
  // last confirmation.
  relay_.set_silent(true);
  // The renewals ended at 124000, so this is 129000, only 5 s after the last confirmation: silence
  // alone must not disconnect yet. The step below reaches 139000, exactly 15 s after it, where the
  // entry has to lapse.
  now += 5000;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(state_of(*endpoint), RelayState::Connected);
  now += 10000;
  ASSERT_TRUE(wait_until([&] { return state_of(*endpoint) == RelayState::Disconnected; }));
  relay_.set_silent(false);
  now += 1000;
  EXPECT_TRUE(wait_until([&] { return state_of(*endpoint) == RelayState::Connected; }));
}

}  // namespace
}  // namespace quadrel::lib::quic
