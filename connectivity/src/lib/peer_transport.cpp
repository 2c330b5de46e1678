/*
 * Decides which peers may hold connections, and ends the sessions and pending attempts of those
 * that may not. Flag changes and revocations update the authorization record under its mutex, then
 * sweep admissions and sessions against the permission rule. Relay publication takes the same
 * mutex, so no relay can slip in between a forbidding flag change and its withdrawal. Where locks
 * nest, the authorization mutex comes first, then the attempts or the sessions mutex, never both
 * of those together.
 */
#include "lib/peer_transport.h"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "platform/clock.h"
#include "text/digest.h"
#include "text/secure.h"

namespace quadrel::lib {

// The counter moves before the watch is emptied, so a task woken by the watch finds the generation
// already changed: a publication stamped 3 is stale once the counter reads 4.
void withdraw_relay(PeerTransport& transport) {
  transport.relay_generation->fetch_add(1, std::memory_order_acq_rel);
  transport.relay_watch.set(std::nullopt);
}

std::string endpoint_id_text(const EndpointId& id) { return core::text::to_hex(id); }

asio::awaitable<core::Expected<std::shared_ptr<PeerTransport>, FailureKind>> bind_endpoint(
    quic::SecretKey secret_key, asio::ip::udp::endpoint local) {
  quic::EndpointConfig config;
  config.secret_key = secret_key;
  core::text::wipe(secret_key.data(), secret_key.size());
  config.protocols = {std::string(kDirectProtocol), std::string(kSharedProtocol), std::string(kRendezvousProtocol)};
  config.local = local;
  auto executor = co_await asio::this_coro::executor;
  auto bound = quic::Endpoint::bind(executor, config);
  // Wiped before the result is checked, so the early return of a failed bind also leaves no key in
  // config.
  core::text::wipe(config.secret_key.data(), config.secret_key.size());
  if (!bound) co_return refuse(FailureKind::Unreachable);
  auto transport = std::make_shared<PeerTransport>();
  transport->endpoint = std::move(*bound);
  transport->stun = std::make_shared<stun::StunProbeState>(transport->endpoint);
  co_return transport;
}

void authorize_endpoint(PeerTransport& transport, const EndpointId& peer) {
  const std::lock_guard lock(transport.authorization->mutex);
  transport.authorization->peers.insert(peer);
}

void revoke_endpoint(PeerTransport& transport, const EndpointId& peer) {
  auto& authorization = *transport.authorization;
  const std::lock_guard lock(authorization.mutex);
  // Only a real removal advances the watch, but the sweep below runs either way.
  if (authorization.peers.erase(peer) != 0) transport.access_watch.advance();
  end_unpermitted(transport, authorization);
}

void set_network_flags(PeerTransport& transport, std::uint32_t packed) {
  const NetworkFlags flags = NetworkFlags::unpack(packed);
  auto& authorization = *transport.authorization;
  const std::lock_guard lock(authorization.mutex);
  // The old flags are compared before they are overwritten, and the new ones must be stored before
  // end_unpermitted, which judges by this record.
  if (!authorization.flags.same_gates(flags)) transport.access_watch.advance();
  authorization.flags = flags;
  if (!flags.traffic_allowed()) {
    transport.probe_watch.advance();
    if (transport.stun) stun::reset_probe(*transport.stun);
    withdraw_relay(transport);
  }
  end_unpermitted(transport, authorization);
}

// The callees run while these mutexes are held, so they must not call back into register_session
// or anything else here that takes the same locks.
void end_unpermitted(PeerTransport& transport, const Authorization& authorization) {
  {
    const std::lock_guard lock(transport.attempts_mutex);
    for (const auto& admission : transport.admissions) {
      if (authorization.permits_locked(admission.peer, admission.purpose)) continue;
      if (auto slot = admission.slot.lock()) rendezvous::end_connection_attempt(*slot);
    }
  }
  const std::lock_guard lock(transport.sessions_mutex);
  // Survivors replace the whole list, which drops ended and expired entries alike: of one
  // permitted, one expired and one forbidden session, only the first stays.
  std::vector<std::weak_ptr<PeerSession>> kept;
  for (const auto& entry : transport.peer_sessions) {
    auto session = entry.lock();
    if (!session) continue;
    if (authorization.permits_locked(session->peer_id(), session->purpose())) {
      kept.push_back(entry);
    } else {
      end_session(*session, kEndedUnauthorized);
    }
  }
  transport.peer_sessions = std::move(kept);
}

Outcome check_peer_authorization(PeerTransport& transport, std::string_view own_endpoint_id,
                                 const account_rendezvous::Introduction& introduction, const EndpointId& peer) {
  // Identity is settled before permission, so a mismatched id is reported as such even when the
  // peer is also unauthorized.
  if (endpoint_id_text(transport.endpoint->id()) != own_endpoint_id ||
      endpoint_id_text(peer) != introduction.peer.endpoint_id) {
    return refuse(FailureKind::Identity);
  }
  const std::lock_guard lock(transport.authorization->mutex);
  if (!transport.authorization->permits_locked(peer, introduction.purpose)) return refuse(FailureKind::Authorization);
  return {};
}

Outcome update_relay(PeerTransport& transport, std::string relay_url) {
  const std::lock_guard lock(transport.authorization->mutex);
  if (transport.authorization->flags.traffic_allowed()) {
    // Published at monotonic time 50000, the relay expires at 70000, or sooner if a withdrawal
    // moves the generation on.
    RelayPublication publication{std::move(relay_url), transport.relay_generation->load(std::memory_order_acquire),
                                 core::platform::monotonic_ms() + kRelayLifetimeMs};
    transport.relay_watch.set(std::move(publication));
    return {};
  }
  withdraw_relay(transport);
  return refuse(FailureKind::Authorization);
}

std::vector<account_rendezvous::Candidate> local_candidates(PeerTransport& transport) {
  std::vector<account_rendezvous::Candidate> candidates;
  if (!transport.stun) return candidates;
  for (const auto& address : stun::observed_addresses(*transport.stun)) {
    if (candidates.size() == kMaxLocalCandidates) break;
    candidates.push_back({address.address().to_string(), address.port()});
  }
  return candidates;
}

// The list holds only a weak pointer, so the caller must keep the session alive.
void register_session(PeerTransport& transport, const std::shared_ptr<PeerSession>& session) {
  const std::lock_guard lock(transport.sessions_mutex);
  transport.peer_sessions.push_back(session);
}

void end_connection_attempts(PeerTransport& transport) {
  const std::lock_guard lock(transport.attempts_mutex);
  for (const auto& admission : transport.admissions) {
    if (auto slot = admission.slot.lock()) rendezvous::end_connection_attempt(*slot);
  }
}

bool notify_network_change(PeerTransport& transport) {
  bool allowed = false;
  {
    const std::lock_guard lock(transport.authorization->mutex);
    allowed = transport.authorization->flags.traffic_allowed();
  }
  if (!allowed) return false;
  if (transport.stun) stun::reset_probe(*transport.stun);
  if (!transport.endpoint->is_closed()) transport.endpoint->notify_network_change();
  return true;
}

asio::awaitable<void> shutdown_endpoint(std::shared_ptr<PeerTransport> transport) {
  withdraw_relay(*transport);
  transport->access_watch.advance();
  end_connection_attempts(*transport);
  {
    // The inner scope releases the mutex before the co_await below; held across a suspension, it
    // could end up unlocked on another thread.
    const std::lock_guard lock(transport->sessions_mutex);
    for (const auto& entry : transport->peer_sessions) {
      if (auto session = entry.lock()) end_session(*session, kEndedUnauthorized);
    }
  }
  co_await transport->endpoint->close();
}

}  // namespace quadrel::lib
