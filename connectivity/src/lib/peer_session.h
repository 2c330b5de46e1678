// One proven peer connection: the identity the account service vouched
// for, the lease in force with the rule that takes or refuses a lease, the
// session's own clock and the one-byte readiness value every user of the
// connection watches. Also the transport's permission rule, which judges a
// peer for a purpose from the authorized endpoint ids and the network flags.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "account_rendezvous.h"
#include "failure.h"
#include "lib/quic_endpoint.h"
#include "lib/watch.h"
#include "sharing/shared_scope.h"

namespace quadrel::lib {

using account_rendezvous::Lease;
using account_rendezvous::Purpose;
using quic::EndpointId;

// The longest lease the account service may grant.
inline constexpr std::uint64_t kMaxLeaseMs = 5000;

// The four network flags, packed byte 0 lowest: stopped, sync allowed,
// processing allowed and a spare byte no rule reads.
struct NetworkFlags {
  bool stopped = false;
  bool sync_allowed = false;
  bool processing_allowed = false;
  std::uint8_t spare = 0;

  static NetworkFlags unpack(std::uint32_t packed);
  // Whether the first three equal (the spare byte wakes nobody).
  bool same_gates(const NetworkFlags& other) const;
  // Relays and STUN results are of use only while peer traffic is allowed.
  bool traffic_allowed() const { return !stopped && (sync_allowed || processing_allowed); }
};

// Whether the flags enable the purpose: enrollment always, desktop
// processing with processing allowed, the two syncs with sync allowed.
bool purpose_enabled(const NetworkFlags& flags, Purpose purpose);

struct EndpointIdHash {
  std::size_t operator()(const EndpointId& id) const noexcept;
};

// The transport's authorized endpoint ids and network flags under one lock,
// shared with every peer session.
struct Authorization {
  std::mutex mutex;
  std::unordered_set<EndpointId, EndpointIdHash> peers;
  NetworkFlags flags;

  // The permission rule, with the lock held: not stopped, the peer
  // authorized or the purpose shared sync, and the purpose enabled.
  bool permits_locked(const EndpointId& peer, Purpose purpose) const;
};

// What every lease of one connection must name.
struct LeaseIdentity {
  std::string account_id;
  std::string introduction_id;
  std::string local_device_id;
  std::string peer_device_id;
  Purpose purpose = Purpose::Sync;
};

class LeaseTracker {
 public:
  explicit LeaseTracker(LeaseIdentity identity) : identity_(std::move(identity)) {}

  // Takes the lease (true) or refuses it (false), `start` and `now` on the
  // session's clock. A refusal ends the tracker: it refuses every later
  // lease.
  bool accept(const Lease& lease, std::uint64_t start, std::uint64_t now);
  void end() {
    ended_ = true;
    ready_ = false;
  }

  const LeaseIdentity& identity() const { return identity_; }
  std::uint64_t deadline_ms() const { return deadline_ms_; }
  std::uint64_t last_start_ms() const { return last_start_ms_; }
  bool ready() const { return ready_; }
  bool ended() const { return ended_; }

 private:
  LeaseIdentity identity_;
  std::uint64_t deadline_ms_ = 0;
  std::uint64_t last_start_ms_ = 0;
  bool ready_ = false;
  bool ended_ = false;
};

// The readiness values: a lease in force, ready, and the two end values.
enum Readiness : std::uint8_t {
  kNotReady = 0,
  kReady = 1,
  kEndedUnauthorized = 2,
  kEndedClosed = 3,
};

class PeerSession {
 public:
  // `peer` is the endpoint id the connection's handshake proved.
  PeerSession(EndpointId peer, std::shared_ptr<quic::Connection> connection,
              std::optional<core::sharing::SharedScope> shared_scope,
              std::int64_t started_ms, std::shared_ptr<Authorization> authorization, LeaseTracker tracker);

  const LeaseIdentity& identity() const { return identity_; }
  Purpose purpose() const { return identity_.purpose; }
  const std::shared_ptr<quic::Connection>& connection() const { return connection_; }
  const EndpointId& peer_id() const { return peer_id_; }
  const std::optional<core::sharing::SharedScope>& shared_scope() const { return shared_scope_; }
  const std::shared_ptr<Authorization>& authorization() const { return authorization_; }

  // Whole milliseconds since the session's start on the monotonic clock,
  // never negative.
  std::uint64_t clock_ms() const;

  // Written only under `mutex`.
  Watch<std::uint8_t> readiness;
  std::mutex mutex;
  LeaseTracker tracker;

 private:
  LeaseIdentity identity_;
  std::shared_ptr<quic::Connection> connection_;
  EndpointId peer_id_{};
  std::optional<core::sharing::SharedScope> shared_scope_;
  std::int64_t started_ms_ = 0;
  std::shared_ptr<Authorization> authorization_;
};

// Ends the session: the tracker is marked ended, the value is stored only
// while no end value is (the first one stays), every waiter is woken and the
// connection closes with code 0 and "session ended".
void end_session(PeerSession& session, std::uint8_t value);
// Whether an end value is stored.
bool peer_session_ended(const PeerSession& session);
// Whether the permission rule still allows the session's peer for the
// purpose it was introduced for.
bool session_authorized(PeerSession& session);
// Success while the lease in force is ready and the peer is permitted;
// otherwise the reason the session is unusable.
Outcome check_connection_valid(PeerSession& session);
// The reason a session is unusable: "authorization" or "closed".
FailureKind check_lease_expiry(PeerSession& session);

// One holder's reference to a session; the session ends (value 2) when the
// last holder lets go.
class SessionHold {
 public:
  explicit SessionHold(std::shared_ptr<PeerSession> session) : session_(std::move(session)) {}
  ~SessionHold();
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  const std::shared_ptr<PeerSession>& session() const { return session_; }

 private:
  std::shared_ptr<PeerSession> session_;
};
using SessionGuard = std::shared_ptr<SessionHold>;

inline constexpr std::string_view kSessionEndedReason = "session ended";

}  // namespace quadrel::lib
