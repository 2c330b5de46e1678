// The frames of one peer exchange moved in turn between two devices, for
// the benchmarks of the peer channels: sessions leased from now on each
// end of an endpoint pair, the frames through the endpoint's frame writer
// and reader, and the same frames through a bare pair of QUIC connections.
// Each frame is read on arrival by the channel's own reader, then wiped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_bare_quic.h"
#include "bench_endpoint_pair.h"
#include "lib/peer_frames.h"
#include "lib/peer_transport.h"
#include "platform/clock.h"
#include "text/secure.h"

namespace bench_frames {

namespace quic = quadrel::lib::quic;

// Reads one received frame as its channel would; false when it does not.
using FrameReader = bool (*)(const quic::StreamBytes&);

// A session whose lease is fresh from now, registered with `transport`.
inline std::shared_ptr<quadrel::lib::PeerSession> leasedSession(
    quadrel::lib::PeerTransport& transport, std::shared_ptr<quic::Connection> connection, const std::string& account,
    const char* local, const char* peer, quadrel::lib::Purpose purpose,
    std::optional<core::sharing::SharedScope> scope) {
  quadrel::lib::LeaseTracker tracker(quadrel::lib::LeaseIdentity{account, "intro", local, peer, purpose});
  quadrel::lib::Lease lease;
  lease.ready = true;
  lease.valid_for_ms = quadrel::lib::kMaxLeaseMs;
  lease.account_id = account;
  lease.introduction_id = "intro";
  lease.purpose = purpose;
  lease.local_device_id = local;
  lease.peer_device_id = peer;
  tracker.accept(lease, 0, 0);
  const quadrel::lib::EndpointId peerId = connection->peer_id();
  auto session = std::make_shared<quadrel::lib::PeerSession>(peerId, std::move(connection), std::move(scope),
                                                             core::platform::monotonic_ms(), transport.authorization,
                                                             std::move(tracker));
  quadrel::lib::register_session(transport, session);
  return session;
}

// The frames through the endpoint's frame writer and reader alone, the
// first from `asking`: the transport's share of the exchange.
inline asio::awaitable<bool> moveFrames(std::shared_ptr<quadrel::lib::PeerSession> asking,
                                        std::shared_ptr<quadrel::lib::PeerSession> answering,
                                        const std::vector<std::string>* frames, FrameReader read) {
  for (std::size_t i = 0; i < frames->size(); ++i) {
    const std::shared_ptr<quadrel::lib::PeerSession>& from = i % 2 == 0 ? asking : answering;
    const std::shared_ptr<quadrel::lib::PeerSession>& to = i % 2 == 0 ? answering : asking;
    const std::string& frame = (*frames)[i];
    quic::StreamBytes bytes(frame.begin(), frame.end());
    const quadrel::Outcome sent = co_await quadrel::lib::send_frame(from, std::move(bytes));
    if (!sent) co_return false;
    auto received = co_await quadrel::lib::recv_frame(to, std::chrono::milliseconds(20000));
    if (!received) co_return false;
    const bool readable = read(*received);
    core::text::wipe(received->data(), received->size());
    if (!readable) co_return false;
  }
  co_return true;
}

// The same frames through the bare pair, the first from its client.
inline bool moveBareFrames(bare_quic::BarePair& pair, const std::vector<std::string>& frames, FrameReader read) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    bare_quic::BarePeer& from = i % 2 == 0 ? pair.client : pair.server;
    bare_quic::BarePeer& to = i % 2 == 0 ? pair.server : pair.client;
    const auto* data = reinterpret_cast<const std::uint8_t*>(frames[i].data());
    if (!pair.send(from, to, data, frames[i].size(), true)) return false;
    const quic::StreamBytes bytes(to.in.begin(), to.in.end());
    core::text::wipe(to.in.data(), to.in.size());
    if (!read(bytes)) return false;
  }
  return true;
}

}  // namespace bench_frames
