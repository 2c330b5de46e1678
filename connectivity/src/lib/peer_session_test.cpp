/*
 * Checks the lease rule, the permission rule and the way sessions, connection attempts, relay and
 * STUN results react when flags or authorized ids change. The tracker tests pass times in
 * directly, while the fixture replaces the monotonic clock with a counter the tests advance by
 * hand, so deadlines are hit to the millisecond. Sessions built by the fixture share the
 * transport's Authorization, but the transport ends only those that a test registers. Tests that
 * bind a real endpoint must release it before their local io_context is destroyed.
 */
#include "lib/peer_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "lib/peer_transport.h"
#include "platform/clock.h"

namespace quadrel::lib {
namespace {

// The names match those in lease(), so a lease is refused for its identity only where a test
// changes one side.
LeaseIdentity identity(Purpose purpose = Purpose::Sync) {
  return LeaseIdentity{"account", "intro", "local", "peer", purpose};
}

// The purpose is fixed to Sync; a tracker for another purpose needs it overwritten, as the
// fixture's session() does.
Lease lease(std::uint64_t valid_for_ms, bool ready = true) {
  Lease l;
  l.ready = ready;
  l.valid_for_ms = valid_for_ms;
  l.account_id = "account";
  l.introduction_id = "intro";
  l.purpose = Purpose::Sync;
  l.local_device_id = "local";
  l.peer_device_id = "peer";
  return l;
}

// Filling the whole id with one byte makes ids with different fills unequal and equal fills the
// same peer.
EndpointId id_of(std::uint8_t fill) {
  EndpointId id{};
  id.fill(fill);
  return id;
}

TEST(LeaseTracker, FirstLeases) {
  struct Case {
    std::uint64_t valid_for_ms;
    std::uint64_t now;
    bool taken;
  };
  // Both edges of the length are covered: 0 is refused and 1 taken, 5000 (kMaxLeaseMs) is taken
  // and 5001 refused.
  const Case cases[] = {
      {0, 0, false},    {1, 0, true},      {5000, 0, true}, {5001, 0, false},
      {800, 799, true}, {800, 800, false},  // the answer came as late as the lease lasts
  };
  for (const auto& c : cases) {
    LeaseTracker tracker(identity());
    EXPECT_EQ(tracker.accept(lease(c.valid_for_ms), 0, c.now), c.taken) << c.valid_for_ms << " at " << c.now;
    EXPECT_EQ(tracker.ended(), !c.taken);
    if (c.taken) {
      // The start is 0 here, so the deadline equals the lease's length.
      EXPECT_EQ(tracker.deadline_ms(), c.valid_for_ms);
    }
  }
}

TEST(LeaseTracker, AWrongNameEndsTheTrackerForGood) {
  using Change = void (*)(Lease&);
  // Each change touches one field. The device ids are replaced by the name that belongs to the
  // other side, so a check that ignored which side a name stands on would be caught.
  const Change changes[] = {
      [](Lease& l) { l.account_id = "other"; },      [](Lease& l) { l.introduction_id = "other"; },
      [](Lease& l) { l.purpose = Purpose::DesktopAi; }, [](Lease& l) { l.local_device_id = "peer"; },
      [](Lease& l) { l.peer_device_id = "local"; },
  };
  for (const auto change : changes) {
    LeaseTracker tracker(identity());
    Lease wrong = lease(3000);
    change(wrong);
    EXPECT_FALSE(tracker.accept(wrong, 0, 10));
    EXPECT_TRUE(tracker.ended());
    // This lease matches in every field, so only the ended mark left by the first refusal can turn
    // it down.
    EXPECT_FALSE(tracker.accept(lease(3000), 0, 10));
    EXPECT_FALSE(tracker.ready());
  }
}

TEST(LeaseTracker, Renewals) {
  struct Case {
    std::uint64_t start;
    std::uint64_t now;
    bool taken;
  };
  // The first lease runs from 1000 to 3000.
  const Case cases[] = {
      {2500, 2600, true},   // renewed in time
      {900, 2600, false},   // begun before the last accepted start
      {2500, 3000, false},  // arrived at the deadline of the lease in force
      {2600, 2500, false},  // answered before it was asked
  };
  for (const auto& c : cases) {
    LeaseTracker tracker(identity());
    // The first lease is not ready, so ready() being true later can only come from the renewal.
    ASSERT_TRUE(tracker.accept(lease(2000, false), 1000, 1000));
    EXPECT_EQ(tracker.accept(lease(2000), c.start, c.now), c.taken) << c.start << " " << c.now;
    if (c.taken) {
      // Counted from the request's start: 2500 + 2000 gives 4500, although the answer came at
      // 2600.
      EXPECT_EQ(tracker.deadline_ms(), c.start + 2000);
      EXPECT_EQ(tracker.last_start_ms(), c.start);
      EXPECT_TRUE(tracker.ready());
    }
  }
  LeaseTracker saturating(identity());
  const auto top = std::numeric_limits<std::uint64_t>::max();
  // A plain sum of top - 10 and 5000 would wrap to 4989, and the lease would look long expired.
  // Held at top, the end is still later than now, so the lease is taken.
  EXPECT_TRUE(saturating.accept(lease(5000), top - 10, top - 5));
  EXPECT_EQ(saturating.deadline_ms(), top);
}

class SessionTest : public ::testing::Test {
 protected:
  // Returns a session that is not registered with the transport and has no connection, which
  // end_session allows for. Its start is the present fake time, so its clock begins at 0 and the
  // first lease, accepted at 0, ends at valid_for_ms.
  std::shared_ptr<PeerSession> session(Purpose purpose, EndpointId peer, std::uint64_t valid_for_ms = 3000,
                                       bool ready = true) {
    LeaseTracker tracker(identity(purpose));
    Lease first = lease(valid_for_ms, ready);
    first.purpose = purpose;
    EXPECT_TRUE(tracker.accept(first, 0, 0));
    return std::make_shared<PeerSession>(peer, nullptr, std::nullopt, core::platform::monotonic_ms(),
                                         transport_.authorization, std::move(tracker));
  }
  std::uint8_t readiness(const std::shared_ptr<PeerSession>& s) { return s->readiness.value(); }

  // Declared before the clock that reads it, and the clock before the transport. Destruction runs
  // the other way, so the transport goes while the fake clock is still in place.
  std::atomic<std::int64_t> now_{1000000};
  core::platform::testing::ScopedMonotonicClock clock_{[this] { return now_.load(); }};
  PeerTransport transport_;
};

// Each constant sets the lowest bit of the byte that unpack() reads for that flag.
constexpr std::uint32_t kSync = 1U << 8;
constexpr std::uint32_t kProcessing = 1U << 16;
constexpr std::uint32_t kStopped = 1U;

TEST_F(SessionTest, ThePermissionRule) {
  struct Case {
    std::uint32_t flags;
    bool authorized;
    Purpose purpose;
    bool permitted;
  };
  // Enrollment needs no flag but does need an authorized id, while shared sync needs the flag and
  // no id. Stopped overrides both. The last row fills the spare byte to show that it grants
  // nothing.
  const Case cases[] = {
      {kStopped | kSync | kProcessing, true, Purpose::Enrollment, false},
      {0, true, Purpose::Enrollment, true},
      {0, false, Purpose::Enrollment, false},
      {kSync, true, Purpose::Sync, true},
      {kProcessing, true, Purpose::Sync, false},
      {kProcessing, true, Purpose::DesktopAi, true},
      {kSync, true, Purpose::DesktopAi, false},
      {kSync, false, Purpose::SharedSync, true},
      {kSync | kStopped, false, Purpose::SharedSync, false},
      {kProcessing, false, Purpose::SharedSync, false},
      {kSync | kProcessing | (0xFFU << 24), false, Purpose::Sync, false},
  };
  for (const auto& c : cases) {
    Authorization authorization;
    authorization.flags = NetworkFlags::unpack(c.flags);
    if (c.authorized) authorization.peers.insert(id_of(7));
    // The lock is not taken because the object is local to this pass and no other thread can reach
    // it.
    EXPECT_EQ(authorization.permits_locked(id_of(7), c.purpose), c.permitted)
        << c.flags << " " << c.authorized << " " << static_cast<int>(c.purpose);
  }
}

TEST_F(SessionTest, FlagsAdvanceTheAccessWatchOnlyWhenAGateChanges) {
  const std::uint64_t start = transport_.access_watch.value();
  set_network_flags(transport_, kSync);
  EXPECT_EQ(transport_.access_watch.value(), start + 1);
  set_network_flags(transport_, kSync);
  // Only the spare byte differs from the flags in force, which same_gates() ignores, so the count
  // must not move.
  set_network_flags(transport_, kSync | (5U << 24));
  EXPECT_EQ(transport_.access_watch.value(), start + 1);
  // The same flags again still re-apply the rule.
  auto sync = session(Purpose::Sync, id_of(1));
  register_session(transport_, sync);
  // id_of(1) was never authorized, so the rule refuses the session even though sync is allowed and
  // no gate changed.
  set_network_flags(transport_, kSync);
  EXPECT_EQ(readiness(sync), kEndedUnauthorized);
}

TEST_F(SessionTest, FlagsThatForbidRelaysWithdrawTheRelay) {
  set_network_flags(transport_, kSync);
  ASSERT_TRUE(update_relay(transport_, "https://relay.invalid"));
  ASSERT_TRUE(transport_.relay_watch.value());
  // The expiry is measured on the fake clock, which has not moved since the update.
  EXPECT_EQ(transport_.relay_watch.value()->expires_ms, now_.load() + kRelayLifetimeMs);
  const std::uint64_t probes = transport_.probe_watch.value();
  // With neither sync nor processing allowed, traffic_allowed() is false. The relay must go, a new
  // probe must be asked for and the generation must advance.
  set_network_flags(transport_, 0);
  EXPECT_FALSE(transport_.relay_watch.value());
  EXPECT_EQ(transport_.probe_watch.value(), probes + 1);
  EXPECT_EQ(transport_.relay_generation->load(), 1U);
  const Outcome refused = update_relay(transport_, "https://relay.invalid");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FailureKind::Authorization);
  // Processing alone is enough for traffic_allowed(), so a relay is accepted again, and it must
  // carry the generation as it stands after the withdrawal.
  set_network_flags(transport_, kProcessing);
  EXPECT_TRUE(update_relay(transport_, "https://relay.invalid"));
  EXPECT_EQ(transport_.relay_watch.value()->generation, transport_.relay_generation->load());
}

TEST_F(SessionTest, ARevokeEndsSyncButNotSharedSync) {
  set_network_flags(transport_, kSync);
  authorize_endpoint(transport_, id_of(1));
  // Authorizing the same id twice must leave one entry, so that the single revoke further down is
  // enough.
  authorize_endpoint(transport_, id_of(1));
  auto sync = session(Purpose::Sync, id_of(1));
  auto shared = session(Purpose::SharedSync, id_of(1));
  // This peer is never authorized either, yet the session stays ready to the end because the
  // transport does not know of it.
  auto other = session(Purpose::Sync, id_of(2));
  register_session(transport_, sync);
  register_session(transport_, shared);
  const std::uint64_t before = transport_.access_watch.value();
  // Revoking an id that is not there re-applies the rule all the same.
  revoke_endpoint(transport_, id_of(9));
  EXPECT_EQ(transport_.access_watch.value(), before);
  EXPECT_EQ(readiness(sync), kReady);
  revoke_endpoint(transport_, id_of(1));
  EXPECT_EQ(transport_.access_watch.value(), before + 1);
  EXPECT_EQ(readiness(sync), kEndedUnauthorized);
  EXPECT_EQ(readiness(shared), kReady);
  // The ended sync session has been removed from the registered ones and only the shared one is
  // left.
  EXPECT_EQ(transport_.peer_sessions.size(), 1U);
  EXPECT_EQ(readiness(other), kReady);  // never registered
  // The revoke could not end the shared session, but the stop flag is checked before the purpose
  // is considered.
  set_network_flags(transport_, kSync | kStopped);
  EXPECT_EQ(readiness(shared), kEndedUnauthorized);
}

TEST_F(SessionTest, TheFirstEndValueStays) {
  auto s = session(Purpose::Enrollment, id_of(1));
  const std::uint64_t version = s->readiness.version();
  end_session(*s, kEndedUnauthorized);
  // The held value is already an end value, so kEndedClosed is not stored, although it is the
  // higher number.
  end_session(*s, kEndedClosed);
  EXPECT_EQ(readiness(s), kEndedUnauthorized);
  EXPECT_EQ(s->readiness.version(), version + 2);  // both woke the waiters
  EXPECT_TRUE(s->tracker.ended());
}

TEST_F(SessionTest, ValidityAndTheEndReason) {
  authorize_endpoint(transport_, id_of(1));
  set_network_flags(transport_, kSync);
  auto s = session(Purpose::Sync, id_of(1), 3000);
  EXPECT_TRUE(check_connection_valid(*s));
  // The deadline itself is excluded: the lease of 3000 ms holds at 2999 and is over at 3000.
  now_ += 2999;
  EXPECT_TRUE(check_connection_valid(*s));
  now_ += 1;
  const Outcome expired = check_connection_valid(*s);
  ASSERT_FALSE(expired);
  // The peer is still permitted and no end value is stored, so the passed deadline is what yields
  // Closed.
  EXPECT_EQ(expired.error(), FailureKind::Closed);

  // A new session starts at the present fake time, so its lease has not expired. It fails only for
  // not being ready, which is reported as Authorization.
  auto waiting = session(Purpose::Sync, id_of(1), 3000, false);
  EXPECT_EQ(check_connection_valid(*waiting).error(), FailureKind::Authorization);
  auto unknown = session(Purpose::Sync, id_of(2));
  EXPECT_EQ(check_connection_valid(*unknown).error(), FailureKind::Authorization);
  // The stored end value is reported as it is: the peer is still permitted and the lease still
  // running, and neither is looked at.
  auto ended = session(Purpose::Sync, id_of(1));
  end_session(*ended, kEndedClosed);
  EXPECT_EQ(check_lease_expiry(*ended), FailureKind::Closed);
  EXPECT_FALSE(check_connection_valid(*ended));
}

TEST_F(SessionTest, TheLastGuardEndsTheSession) {
  auto s = session(Purpose::Sync, id_of(1));
  {
    auto guard = std::make_shared<SessionHold>(s);
    auto second = guard;
    // Drops one of two references to the same SessionHold, so its destructor does not run until
    // second leaves the scope. The test's own pointer keeps the session alive to be read
    // afterwards.
    guard.reset();
    EXPECT_EQ(readiness(s), kReady);
  }
  EXPECT_EQ(readiness(s), kEndedUnauthorized);
}

// A change of the flags ends the attempts it no longer permits; the
// transport's end ends them all. Entries stay until their deadline.
TEST_F(SessionTest, AttemptsEndWhenNoLongerPermittedAndAtTheEnd) {
  authorize_endpoint(transport_, id_of(1));
  set_network_flags(transport_, kProcessing | kSync);
  // Admits one attempt with a deadline 60 seconds ahead. The fake clock stands still in this test,
  // so no entry lapses while it runs.
  const auto admit = [&](const char* introduction, Purpose purpose) {
    const std::lock_guard lock(transport_.attempts_mutex);
    auto slot = rendezvous::register_admission(transport_.admissions, introduction, "account", id_of(1), purpose,
                                               false, core::platform::monotonic_ms() + 60000);
    EXPECT_TRUE(slot);
    // A fatal assertion cannot be used in a lambda that returns a value, so a failed admission
    // hands back null.
    return slot ? *slot : nullptr;
  };
  auto processing = admit("a", Purpose::DesktopAi);
  auto sync = admit("b", Purpose::Sync);
  admit("c", Purpose::Enrollment);  // its task dropped it at once
  // Removing the sync flag ends attempt b alone, since a needs only processing. All three entries
  // are still counted, the finished one among them.
  set_network_flags(transport_, kProcessing);
  EXPECT_FALSE(processing->finished.value());
  EXPECT_TRUE(sync->finished.value());
  EXPECT_EQ(transport_.admissions.size(), 3U);
  end_connection_attempts(transport_);
  EXPECT_TRUE(processing->finished.value());
}

// Observations as a finished check records them: from the endpoint's
// present local addresses, so they stay current.
void record_observed(PeerTransport& transport, const std::vector<asio::ip::udp::endpoint>& observed) {
  stun::record_probe(*transport.stun, observed, stun::local_addresses(*transport.stun));
}

TEST_F(SessionTest, ANetworkChangeDropsTheStunResultsOnlyWhileTrafficIsAllowed) {
  asio::io_context io;
  quic::EndpointConfig config;
  // Port 0 lets the system choose a free port, so the test does not depend on a fixed one.
  config.local = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  transport_.endpoint = *quic::Endpoint::bind(io.get_executor(), config);
  transport_.stun = std::make_shared<stun::StunProbeState>(transport_.endpoint);
  struct Case {
    std::uint32_t flags;
    bool allowed;
  };
  const Case cases[] = {{0, false}, {kStopped | kSync, false}, {kSync, true}, {kProcessing, true}};
  const asio::ip::udp::endpoint observed(asio::ip::make_address("192.0.2.1"), 9);
  for (const auto& c : cases) {
    // The flags are set before anything is recorded, because flags that forbid traffic would drop
    // the results and leave nothing for the network change to act on.
    set_network_flags(transport_, c.flags);
    record_observed(transport_, {observed});
    EXPECT_EQ(notify_network_change(transport_), c.allowed) << c.flags;
    // Where traffic is allowed, the change has dropped the result and no candidate remains. Where
    // it is not, the result is left in place and still listed.
    EXPECT_EQ(local_candidates(transport_).empty(), c.allowed) << c.flags;
    // Clears what a row that forbids traffic leaves behind, so each row starts without results.
    stun::reset_probe(*transport_.stun);
  }
  // Flags that forbid traffic drop them as well.
  set_network_flags(transport_, kSync);
  record_observed(transport_, {observed});
  set_network_flags(transport_, kStopped | kSync);
  EXPECT_TRUE(local_candidates(transport_).empty());
  // The io_context is local and is destroyed before the fixture's transport, so the endpoint that
  // runs on it must be released here. The STUN state was built from the endpoint and goes first.
  transport_.stun.reset();
  transport_.endpoint.reset();  // before its runtime goes
}

TEST_F(SessionTest, CandidatesAreTheCurrentObservationsInTheirOrder) {
  asio::io_context io;
  quic::EndpointConfig config;
  config.local = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  transport_.endpoint = *quic::Endpoint::bind(io.get_executor(), config);
  EXPECT_TRUE(local_candidates(transport_).empty());  // no store yet
  transport_.stun = std::make_shared<stun::StunProbeState>(transport_.endpoint);
  const std::vector<asio::ip::udp::endpoint> observed = {
      {asio::ip::make_address("198.51.100.7"), 40000},
      {asio::ip::make_address("2001:db8::7"), 40001},
      {asio::ip::make_address("192.0.2.1"), 11},  // a third is never kept
  };
  // Three observations go in, and the first two are expected back in the order given, one IPv4 and
  // one IPv6.
  record_observed(transport_, observed);
  const auto candidates = local_candidates(transport_);
  ASSERT_EQ(candidates.size(), 2U);
  EXPECT_EQ(candidates[0].ip, "198.51.100.7");
  EXPECT_EQ(candidates[0].port, 40000);
  EXPECT_EQ(candidates[1].ip, "2001:db8::7");
  // Observations lapse after 20 seconds, and the candidates with them.
  now_ += 20000;
  EXPECT_TRUE(local_candidates(transport_).empty());
  transport_.stun.reset();
  transport_.endpoint.reset();
}

}  // namespace
}  // namespace quadrel::lib
