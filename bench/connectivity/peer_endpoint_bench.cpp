// The peer endpoint over loopback UDP: one stream's throughput (16 MiB on
// one unidirectional stream until the sender saw it all acknowledged) and a
// 64 KiB frame's round trip (one stream each way, read to its end), through
// two endpoints bound as the transport binds them, beside a bare pair of
// QUIC connections moving the same bytes with the same transport
// parameters and the same TLS 1.3 configuration (raw Ed25519 public keys
// proven both ways, one application protocol), driven on one thread. The
// stream runs once more with a STUN probe pending on the receiving
// endpoint, whose receive hook then looks at every datagram.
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

#include "bench_endpoint_pair.h"
#include "stun.h"

namespace {

namespace quic = quadrel::lib::quic;

constexpr std::size_t kStreamBytes = 16 * 1024 * 1024;
constexpr std::size_t kFrameBytes = 64 * 1024;

const std::vector<std::uint8_t>& payload(std::size_t size) {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> made(kStreamBytes);
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
    return made;
  }();
  static const std::vector<std::uint8_t> frame(bytes.begin(), bytes.begin() + kFrameBytes);
  return size == kFrameBytes ? frame : bytes;
}

// ---- through the endpoint ----------------------------------------------------

using bench_endpoints::EndpointPair;

asio::awaitable<bool> sendStream(std::shared_ptr<quic::Connection> connection, std::size_t size) {
  auto stream = co_await connection->open_uni();
  if (!stream) co_return false;
  const auto& source = payload(size);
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
    total += chunk->bytes.size();
    if (chunk->finished) co_return total;
  }
}

// Reads one frame and sends it back.
asio::awaitable<bool> echoFrame(std::shared_ptr<quic::Connection> connection) {
  auto stream = co_await connection->accept_uni();
  if (!stream) co_return false;
  auto frame = co_await connection->read_to_end(*stream, kFrameBytes);
  if (!frame || frame->size() != kFrameBytes) co_return false;
  auto back = co_await connection->open_uni();
  if (!back) co_return false;
  co_return static_cast<bool>(co_await connection->write_all(*back, std::move(*frame)));
}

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
    if (!sent || received.get() != kStreamBytes) {
      state.SkipWithError("the stream failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

// A STUN probe toward a server that never answers, so that one is pending
// on the receiving endpoint all through the stream: its receive hook then
// has a probe to match every datagram against, and none is the reply.
asio::awaitable<bool> probeUnanswered(std::shared_ptr<quadrel::lib::PeerTransport> transport,
                                      asio::ip::udp::endpoint silent) {
  auto request = quadrel::stun::binding_request();
  if (!request) co_return false;
  auto reply = co_await transport->endpoint->stun_probe(silent, std::move(request->bytes), quic::kMaxStunProbeTime);
  co_return !reply;
}

void BM_EndpointStreamWhileProbing(benchmark::State& state) {
  EndpointPair pair;
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  asio::io_context silent_io;
  asio::ip::udp::socket silent(silent_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::future<bool> probe = pair.runtime.spawn(probeUnanswered(pair.server, silent.local_endpoint()));
  for (auto _ : state) {
    // A probe that ran out is replaced (outside the timing, like the stream's set-up).
    if (probe.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      state.PauseTiming();
      probe = pair.runtime.spawn(probeUnanswered(pair.server, silent.local_endpoint()));
      state.ResumeTiming();
    }
    auto received = pair.runtime.spawn(drainStream(pair.accepted));
    const bool sent = pair.runtime.run(sendStream(pair.dialled, kStreamBytes));
    if (!sent || received.get() != kStreamBytes) {
      state.SkipWithError("the stream failed");
      break;
    }
  }
  if (!probe.get()) state.SkipWithError("the probe was answered");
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
    const std::vector<std::uint8_t> frame = pair.server.in;
    if (!pair.send(pair.server, pair.client, frame.data(), frame.size(), true) ||
        pair.client.in.size() != kFrameBytes) {
      state.SkipWithError("the frame did not come back");
      break;
    }
  }
}

BENCHMARK(BM_BareStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndpointStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EndpointStreamWhileProbing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareFrameRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EndpointFrameRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
