// The record a signed-in session builds around its bound peer endpoint:
// the authorized endpoint ids and network flags that judge every peer
// connection, the watches that tell waiting tasks of a change, the
// published relay, the STUN results, and the live peer sessions and pending
// connection attempts, which end at once when they lose permission.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "account_rendezvous.h"
#include "failure.h"
#include "lib/peer_session.h"
#include "lib/quic_endpoint.h"
#include "lib/watch.h"
#include "rendezvous.h"
#include "stun.h"

namespace quadrel::lib {

// The application protocols every endpoint offers, in this order.
inline constexpr std::string_view kDirectProtocol = "quadrel/direct/1";
inline constexpr std::string_view kSharedProtocol = "quadrel/shared/1";
inline constexpr std::string_view kRendezvousProtocol = "quadrel/rendezvous/1";

// A published relay lapses this long after its publication.
inline constexpr std::int64_t kRelayLifetimeMs = 20000;
inline constexpr std::size_t kMaxLocalCandidates = 8;

struct RelayPublication {
  std::string url;
  std::uint64_t generation = 0;
  std::int64_t expires_ms = 0;  // on the monotonic clock
};

struct PeerTransport {
  CounterWatch probe_watch;
  std::shared_ptr<quic::Endpoint> endpoint;
  Watch<std::optional<RelayPublication>> relay_watch;
  std::shared_ptr<std::atomic<std::uint64_t>> relay_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Authorization> authorization = std::make_shared<Authorization>();
  CounterWatch access_watch;
  // The STUN-learned addresses, shared with the connectivity checks.
  std::shared_ptr<stun::StunProbeState> stun;
  std::mutex sessions_mutex;
  std::vector<std::weak_ptr<PeerSession>> peer_sessions;
  std::mutex attempts_mutex;
  rendezvous::AdmissionTable admissions;
};

// Binds the device's endpoint from its 32-byte secret key with the three
// protocols and the stream limits, and builds the record around it; a bind
// that fails is "unreachable" and leaves nothing behind. `local` is the
// socket's address (every interface, any port, unless a caller pins one).
asio::awaitable<core::Expected<std::shared_ptr<PeerTransport>, FailureKind>> bind_endpoint(
    quic::SecretKey secret_key, asio::ip::udp::endpoint local = {asio::ip::address_v4::any(), 0});

void authorize_endpoint(PeerTransport& transport, const EndpointId& peer);
// Removes the id (a present one advances the access watch), then ends what
// is no longer permitted.
void revoke_endpoint(PeerTransport& transport, const EndpointId& peer);
// Stores the packed flags; a change of one of the first three advances the
// access watch; flags that forbid relays withdraw the relay and the STUN
// results; then ends what is no longer permitted.
void set_network_flags(PeerTransport& transport, std::uint32_t packed);
// With the authorization lock held: ends the pending attempts and the live
// sessions the permission rule no longer allows.
void end_unpermitted(PeerTransport& transport, const Authorization& authorization);
// "identity" when this endpoint's id text differs from the one the account
// client holds, or the peer's from the one the introduction names (byte for
// byte); "authorization" when the rule forbids the introduction's purpose.
Outcome check_peer_authorization(PeerTransport& transport, std::string_view own_endpoint_id,
                                 const account_rendezvous::Introduction& introduction, const EndpointId& peer);
// Publishes the relay for 20 seconds while peer traffic is allowed;
// otherwise withdraws any relay and answers "authorization".
Outcome update_relay(PeerTransport& transport, std::string relay_url);
// Advances the relay generation, which voids every earlier publication at
// once, and empties the relay watch.
void withdraw_relay(PeerTransport& transport);
// The current STUN-learned addresses in their order, at most 8 (the
// endpoint has no port-mapped addresses to add).
std::vector<account_rendezvous::Candidate> local_candidates(PeerTransport& transport);
void register_session(PeerTransport& transport, const std::shared_ptr<PeerSession>& session);
// Ends the attempt of every admission in the table.
void end_connection_attempts(PeerTransport& transport);
// Withdraws the relay and access, ends every attempt and session, then
// closes the endpoint and waits for that.
asio::awaitable<void> shutdown_endpoint(std::shared_ptr<PeerTransport> transport);

// The network changed: while peer traffic is allowed, the STUN results are
// dropped and the endpoint probes its paths; answers whether it was.
bool notify_network_change(PeerTransport& transport);

// 64 lower-case hexadecimal digits.
std::string endpoint_id_text(const EndpointId& id);

}  // namespace quadrel::lib
