/*
 * Judges whether a peer connection may carry traffic and ends it when it may not. Two locks are
 * involved: the one in Authorization guards the ids and flags shared by the sessions, and the one
 * in each PeerSession guards its lease tracker and readiness writes. The functions here take them
 * one after the other, not nested. A lease sets the deadline, the checks compare it with the
 * session's own clock, and ending a session stores a final readiness value and closes the
 * connection.
 */
#include "lib/peer_session.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/clock.h"

namespace quadrel::lib {

namespace {

// Compares b with the room left above a, so the test itself cannot wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Any nonzero byte counts as set: 0x00010001 gives stopped and processing allowed, with sync not
// allowed.
NetworkFlags NetworkFlags::unpack(std::uint32_t packed) {
  NetworkFlags flags;
  flags.stopped = (packed & 0xFFU) != 0;
  flags.sync_allowed = ((packed >> 8) & 0xFFU) != 0;
  flags.processing_allowed = ((packed >> 16) & 0xFFU) != 0;
  flags.spare = static_cast<std::uint8_t>(packed >> 24);
  return flags;
}

bool NetworkFlags::same_gates(const NetworkFlags& other) const {
  return stopped == other.stopped && sync_allowed == other.sync_allowed &&
         processing_allowed == other.processing_allowed;
}

bool purpose_enabled(const NetworkFlags& flags, Purpose purpose) {
  switch (purpose) {
    case Purpose::Enrollment:
      return true;
    case Purpose::DesktopAi:
      return flags.processing_allowed;
    case Purpose::Sync:
    case Purpose::SharedSync:
      return flags.sync_allowed;
  }
  // A purpose with no case above is denied.
  return false;
}

std::size_t EndpointIdHash::operator()(const EndpointId& id) const noexcept {
  // The ids are public keys: any eight of their bytes are spread well.
  std::size_t value = 0;
  // memcpy puts no alignment demand on the id's bytes, which a cast to std::size_t would.
  std::memcpy(&value, id.data(), sizeof(value));
  return value;
}

bool Authorization::permits_locked(const EndpointId& peer, Purpose purpose) const {
  if (flags.stopped) return false;
  // Shared sync skips the id lookup, so revoking an id does not touch it; the stop flag and the
  // sync flag still do.
  if (purpose != Purpose::SharedSync && peers.count(peer) == 0) return false;
  return purpose_enabled(flags, purpose);
}

bool LeaseTracker::accept(const Lease& lease, std::uint64_t start, std::uint64_t now) {
  const std::uint64_t lease_end = saturating_add(start, lease.valid_for_ms);
  // The lease runs from start, not from its arrival: 800 ms from 0 is taken at 799 and refused at
  // 800. A deadline of 0 means no lease was taken yet, since a taken lease is never zero long. A
  // renewal must arrive before the deadline in force.
  const bool refused = now < start || ended_ || start < last_start_ms_ || lease.valid_for_ms == 0 ||
                       lease.valid_for_ms > kMaxLeaseMs || now >= lease_end || (deadline_ms_ != 0 && now >= deadline_ms_) ||
                       lease.account_id != identity_.account_id ||
                       lease.introduction_id != identity_.introduction_id || lease.purpose != identity_.purpose ||
                       lease.local_device_id != identity_.local_device_id ||
                       lease.peer_device_id != identity_.peer_device_id;
  if (refused) {
    // The deadline and last start keep their old values, so expiry can still be judged after a
    // refusal.
    end();
    return false;
  }
  last_start_ms_ = start;
  deadline_ms_ = lease_end;
  ready_ = lease.ready;
  return true;
}

// Members initialize in the order the class declares them: readiness reads tracker_in before it is
// moved from, and identity_ is copied from the tracker member once that is built.
PeerSession::PeerSession(EndpointId peer, std::shared_ptr<quic::Connection> connection,
                         std::optional<core::sharing::SharedScope> shared_scope, std::int64_t started_ms,
                         std::shared_ptr<Authorization> authorization, LeaseTracker tracker_in)
    : readiness(tracker_in.ready() ? kReady : kNotReady),
      tracker(std::move(tracker_in)),
      identity_(tracker.identity()),
      connection_(std::move(connection)),
      peer_id_(peer),
      shared_scope_(std::move(shared_scope)),
      started_ms_(started_ms),
      authorization_(std::move(authorization)) {}

std::uint64_t PeerSession::clock_ms() const {
  const std::int64_t elapsed = core::platform::monotonic_ms() - started_ms_;
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

void end_session(PeerSession& session, std::uint8_t value) {
  const std::lock_guard lock(session.mutex);
  session.tracker.end();
  // Returning true even when the held value stays still counts as an update.
  session.readiness.update([value](std::uint8_t& held) {
    if (held < kEndedUnauthorized) held = value;
    return true;
  });
  if (session.connection()) session.connection()->close(0, kSessionEndedReason);
}

bool peer_session_ended(const PeerSession& session) { return session.readiness.value() >= kEndedUnauthorized; }

bool session_authorized(PeerSession& session) {
  auto& authorization = *session.authorization();
  const std::lock_guard lock(authorization.mutex);
  return authorization.permits_locked(session.peer_id(), session.purpose());
}

// The flags and the id lookup are copied out under the first lock, so the second is taken with the
// first released.
Outcome check_connection_valid(PeerSession& session) {
  bool found = false;
  NetworkFlags flags;
  {
    auto& authorization = *session.authorization();
    const std::lock_guard lock(authorization.mutex);
    found = authorization.peers.count(session.peer_id()) != 0;
    flags = authorization.flags;
  }
  bool valid = false;
  {
    const std::lock_guard lock(session.mutex);
    const std::uint64_t now = session.clock_ms();
    const auto& tracker = session.tracker;
    const Purpose purpose = tracker.identity().purpose;
    valid = !tracker.ended() && tracker.ready() && tracker.last_start_ms() <= now && now < tracker.deadline_ms() &&
            !flags.stopped && (found || purpose == Purpose::SharedSync) && purpose_enabled(flags, purpose);
  }
  if (valid) return {};
  // Runs after both scopes have closed, because the call locks the same non-recursive mutexes
  // again.
  return refuse(check_lease_expiry(session));
}

// A stored end value decides first, then the permission rule, then the deadline. A permitted
// session whose lease is unexpired but not ready therefore reports Authorization.
FailureKind check_lease_expiry(PeerSession& session) {
  const std::uint8_t value = session.readiness.value();
  if (value == kEndedUnauthorized) return FailureKind::Authorization;
  if (value > kEndedUnauthorized) return FailureKind::Closed;
  if (!session_authorized(session)) return FailureKind::Authorization;
  const std::lock_guard lock(session.mutex);
  return session.clock_ms() >= session.tracker.deadline_ms() ? FailureKind::Closed : FailureKind::Authorization;
}

SessionHold::~SessionHold() {
  if (session_) end_session(*session_, kEndedUnauthorized);
}

}  // namespace quadrel::lib
