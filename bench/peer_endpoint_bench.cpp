// The peer endpoint over loopback UDP: one stream's throughput (16 MiB on
// one unidirectional stream until the sender saw it all acknowledged) and a
// 64 KiB frame's round trip (one stream each way, read to its end), through
// two endpoints bound as the transport binds them, beside a bare pair of
// QUIC connections moving the same bytes with the same transport
// parameters and the same TLS 1.3 configuration (raw Ed25519 public keys
// proven both ways, one application protocol), driven on one thread.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include "bench_bare_quic.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "lib/peer_transport.h"
#include "lib/quic_endpoint.h"

namespace {

namespace quic = quadrel::lib::quic;

// Measures a stream and a frame round trip twice: through two PeerTransport endpoints and through
// a BarePair. On the endpoint side the benchmark thread blocks on futures while coroutines run on
// the two worker threads of Runtime; the receiving coroutine is spawned first, then the sending
// one is run to its end. EndpointPair owns that runtime, both transports and the two ends of one
// connection, which stays open over all iterations. Both sides take their bytes from payload().
constexpr std::size_t kStreamBytes = 16 * 1024 * 1024;
constexpr std::size_t kFrameBytes = 64 * 1024;

// Returns references to buffers built once, so callers may keep pointers into them. Sizes other
// than kFrameBytes get the full 16 MiB, so pass only the two constants.
const std::vector<std::uint8_t>& payload(std::size_t size) {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> made(kStreamBytes);
    // The i / 977 term shifts the pattern by one every 977 bytes, so it is no plain 256-byte
    // cycle. Byte 1000 is 31000 + 1 = 31001, which modulo 256 is 25.
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
    return made;
  }();
  static const std::vector<std::uint8_t> frame(bytes.begin(), bytes.begin() + kFrameBytes);
  return size == kFrameBytes ? frame : bytes;
}

// ---- through the endpoint ----------------------------------------------------

class Runtime {
 public:
  // The work guard keeps io_.run() from returning while nothing is queued; without it the workers
  // could end before the first task is spawned.
  Runtime() : work_(asio::make_work_guard(io_)) {
    for (auto& worker : workers_) worker = std::thread([this] { io_.run(); });
  }
  // The guard has to go first, or run() would never return and join() would wait forever. Joining
  // also ensures that no worker still uses io_ when it is destroyed.
  ~Runtime() {
    work_.reset();
    for (auto& worker : workers_) worker.join();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    auto out = std::make_shared<std::promise<T>>();
    auto future = out->get_future();
    // Each task gets a strand of its own, so one task never runs on two threads at once, while two
    // tasks, such as a sender and a receiver, can run in parallel.
    asio::co_spawn(asio::make_strand(io_), deliver(std::move(task), out), asio::detached);
    return future;
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the task is done, so whatever the task waits for must
    // already be spawned.
    return spawn(std::move(task)).get();
  }

 private:
  template <class T>
  static asio::awaitable<void> deliver(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> out) {
    // Passes the result on as a value, so a task must return something; a void task would not
    // compile here.
    out->set_value(co_await std::move(task));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread workers_[2];
};

struct EndpointPair {
  // Declared first and so destroyed last: the connections and transports are released while the
  // workers still run.
  Runtime runtime;
  std::shared_ptr<quadrel::lib::PeerTransport> client;
  std::shared_ptr<quadrel::lib::PeerTransport> server;
  std::shared_ptr<quic::Connection> dialled;
  std::shared_ptr<quic::Connection> accepted;

  static std::shared_ptr<quadrel::lib::PeerTransport> bound(Runtime& runtime, std::uint8_t fill) {
    quic::SecretKey key{};
    key.fill(fill);
    // Port 0 lets the system pick a free port, which open() then reads back. Failure to bind gives
    // null.
    auto made = runtime.run(
        quadrel::lib::bind_endpoint(key, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    return made ? *made : nullptr;
  }
  bool open() {
    client = bound(runtime, 1);
    server = bound(runtime, 2);
    if (!client || !server) return false;
    // Accepting is spawned before connecting, since run() blocks this thread and the other end has
    // to answer meanwhile.
    auto accepting = runtime.spawn(server->endpoint->accept());
    const asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"),
                                          server->endpoint->local_address().port());
    auto connected = runtime.run(client->endpoint->connect(server->endpoint->id(), {address},
                                                           std::string(quadrel::lib::kDirectProtocol)));
    auto taken = accepting.get();
    if (!connected || !taken) return false;
    dialled = *connected;
    accepted = *taken;
    // Waits for the accepting side's handshake too, so that none of it falls into the first timed
    // iteration.
    return static_cast<bool>(runtime.run(accepted->handshake()));
  }
  ~EndpointPair() {
    // Either transport may be null when open() stopped halfway.
    if (client) runtime.run(closeEndpoint(client));
    if (server) runtime.run(closeEndpoint(server));
  }
  // Returns a bool only because Runtime::run() needs a value to deliver.
  static asio::awaitable<bool> closeEndpoint(std::shared_ptr<quadrel::lib::PeerTransport> transport) {
    co_await transport->endpoint->close();
    co_return true;
  }
};

asio::awaitable<bool> sendStream(std::shared_ptr<quic::Connection> connection, std::size_t size) {
  auto stream = co_await connection->open_uni();
  if (!stream) co_return false;
  const auto& source = payload(size);
  // write_all takes its bytes by move, so each send works on a copy and the shared payload stays
  // whole.
  quic::StreamBytes bytes(source.begin(), source.end());
  const quadrel::Outcome written = co_await connection->write_all(*stream, std::move(bytes));
  co_return static_cast<bool>(written);
}

// Reads the next stream to its end; the bytes it held.
asio::awaitable<std::size_t> drainStream(std::shared_ptr<quic::Connection> connection) {
  auto stream = co_await connection->accept_uni();
  if (!stream) co_return 0;
  std::size_t total = 0;
  for (;;) {
    auto chunk = co_await connection->read_chunk(*stream);
    if (!chunk) co_return 0;
    // Counted before the finished flag is looked at, because the last chunk can carry bytes as
    // well. A failed read gives 0, which callers see as a wrong total.
    total += chunk->bytes.size();
    if (chunk->finished) co_return total;
  }
}

// Reads one frame and sends it back.
asio::awaitable<bool> echoFrame(std::shared_ptr<quic::Connection> connection) {
  // Streams go one way, so the frame returns on a second stream opened from this end.
  auto stream = co_await connection->accept_uni();
  if (!stream) co_return false;
  auto frame = co_await connection->read_to_end(*stream, kFrameBytes);
  if (!frame || frame->size() != kFrameBytes) co_return false;
  auto back = co_await connection->open_uni();
  if (!back) co_return false;
  co_return static_cast<bool>(co_await connection->write_all(*back, std::move(*frame)));
}

// Needs echoFrame() running on the other connection, otherwise the wait for the returning stream
// has nothing to end it.
asio::awaitable<bool> frameRoundTrip(std::shared_ptr<quic::Connection> connection) {
  if (!co_await sendStream(connection, kFrameBytes)) co_return false;
  auto stream = co_await connection->accept_uni();
  if (!stream) co_return false;
  auto frame = co_await connection->read_to_end(*stream, kFrameBytes);
  co_return frame && frame->size() == kFrameBytes;
}

void BM_EndpointStream(benchmark::State& state) {
  EndpointPair pair;
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    auto received = pair.runtime.spawn(drainStream(pair.accepted));
    const bool sent = pair.runtime.run(sendStream(pair.dialled, kStreamBytes));
    // When sending failed, the receiver's result is not waited for. The future comes from a
    // promise, so dropping it does not block either.
    if (!sent || received.get() != kStreamBytes) {
      state.SkipWithError("the stream failed");
      // SkipWithError only marks the run as failed; the break is what leaves the loop body.
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void BM_EndpointFrameRoundTrip(benchmark::State& state) {
  EndpointPair pair;
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    auto echoed = pair.runtime.spawn(echoFrame(pair.accepted));
    const bool back = pair.runtime.run(frameRoundTrip(pair.dialled));
    if (!back || !echoed.get()) {
      state.SkipWithError("the round trip failed");
      break;
    }
  }
}

// ---- the bare pair ------------------------------------------------------------

using bare_quic::BarePair;


void BM_BareStream(benchmark::State& state) {
  BarePair pair;
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    // Only the count in inBytes is checked here; the frame benchmark passes true and then reads
    // the received bytes from in.
    if (!pair.send(pair.client, pair.server, payload(kStreamBytes).data(), kStreamBytes, false) ||
        pair.server.inBytes != kStreamBytes) {
      state.SkipWithError("the stream failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void BM_BareFrameRoundTrip(benchmark::State& state) {
  BarePair pair;
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    if (!pair.send(pair.client, pair.server, payload(kFrameBytes).data(), kFrameBytes, true)) {
      state.SkipWithError("the frame did not arrive");
      break;
    }
    // Sends back what arrived and not the original payload, as echoFrame() does.
    const std::vector<std::uint8_t> frame = pair.server.in;
    if (!pair.send(pair.server, pair.client, frame.data(), frame.size(), true) ||
        pair.client.in.size() != kFrameBytes) {
      state.SkipWithError("the frame did not come back");
      break;
    }
  }
}

// Wall time is used because the endpoint's work happens on Runtime's threads, which the benchmark
// thread's CPU time would miss. The bare pair is timed in the same way to stay comparable.
BENCHMARK(BM_BareStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndpointStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareFrameRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EndpointFrameRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
