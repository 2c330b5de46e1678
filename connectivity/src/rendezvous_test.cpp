/*
 * Exercises the rendezvous functions at two levels. The table tests register and match admissions
 * on a hand-moved clock, so each deadline is hit to the millisecond. The transport tests join two
 * loopback endpoints and read the outcome from error kinds, close reasons and stream limits. An
 * attempt's slot ties the two together: whether it is still owned, ended or past its deadline
 * decides what the table accepts and what becomes of a connection offered to it.
 */
#include "rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "lib/accept_loop.h"
#include "lib/peer_test_support.h"
#include "lib/peer_transport.h"
#include "platform/clock.h"

namespace quadrel::rendezvous {
namespace {

using namespace std::chrono_literals;

// Ids built from the same byte are equal, so the small numbers in the tests stand for distinct
// peers.
EndpointId peer_of(std::uint8_t fill) {
  EndpointId id{};
  id.fill(fill);
  return id;
}

std::string introduction_of(int n) { return "introduction-" + std::to_string(n); }

// A table on a pinned clock, with the slots the test keeps alive.
class AdmissionTableTest : public ::testing::Test {
 protected:
  // Turns left_ms into an absolute deadline on the pinned clock. Zero gives a deadline equal to
  // now and a negative value one already past. A granted slot is also stored in kept_, so it
  // outlives a caller that discards the result.
  core::Expected<std::shared_ptr<AttemptSlot>, FailureKind> admit(int introduction, std::uint8_t peer,
                                                                  Purpose purpose = Purpose::Sync,
                                                                  bool answering = false, std::int64_t left_ms = 1000,
                                                                  const std::string& account = "account") {
    auto slot = register_admission(table_, introduction_of(introduction), account, peer_of(peer), purpose, answering,
                                   now_ + left_ms);
    if (slot) kept_.push_back(*slot);
    return slot;
  }
  // An empty result means the admission was granted, so EXPECT_FALSE(refusal(...)) reads as
  // "accepted", while comparing with a kind checks the exact refusal.
  static std::optional<FailureKind> refusal(const core::Expected<std::shared_ptr<AttemptSlot>, FailureKind>& slot) {
    return slot ? std::nullopt : std::optional<FailureKind>(slot.error());
  }

  // Declared before clock_, whose callback reads it: members are built in this order and destroyed
  // in reverse, so the callback never sees a dead value.
  std::atomic<std::int64_t> now_{5000000};
  core::platform::testing::ScopedMonotonicClock clock_{[this] { return now_.load(); }};
  AdmissionTable table_;
  // Holds granted slots in the order of granting; refused admissions take no index. Tests rely on
  // this when they pick a slot by number or drop the newest with pop_back.
  std::vector<std::shared_ptr<AttemptSlot>> kept_;
};

TEST_F(AdmissionTableTest, RegistrationsAreRefusedInOrder) {
  // A deadline equal to now is already too late. Neither refusal leaves an entry behind, as
  // introduction 1 can still be admitted just below.
  EXPECT_EQ(refusal(admit(1, 1, Purpose::Sync, false, 0)), FailureKind::Unreachable);
  EXPECT_EQ(refusal(admit(1, 1, Purpose::Sync, false, -1)), FailureKind::Unreachable);

  // The same introduction and account, even once its attempt ended; another
  // account may take the same introduction id.
  ASSERT_TRUE(admit(1, 1));
  end_connection_attempt(*kept_.back());
  // Peer 2 has no attempt of its own, so the repeated introduction and account are what cause this
  // refusal.
  EXPECT_EQ(refusal(admit(1, 2)), FailureKind::Deferred);
  EXPECT_FALSE(refusal(admit(1, 3, Purpose::Sync, false, 1000, "other account")));

  // A live attempt for the same peer and purpose; once it ended, or was
  // dropped by its task, the next is taken; another purpose always.
  ASSERT_TRUE(admit(2, 4));
  EXPECT_EQ(refusal(admit(3, 4)), FailureKind::Deferred);
  EXPECT_FALSE(refusal(admit(4, 4, Purpose::DesktopAi)));
  // Index 2 is introduction 2: the grants so far are 1, 1 for the other account, 2 and 4, while
  // the refused 3 was not kept.
  end_connection_attempt(*kept_[2]);
  EXPECT_FALSE(refusal(admit(5, 4)));
  // Drops the last pointer the test holds to introduction 5's slot, without ending the attempt.
  // The entry then no longer blocks peer 4 for Sync, so introduction 6 is accepted.
  kept_.pop_back();
  EXPECT_FALSE(refusal(admit(6, 4)));

  // Four live answering attempts refuse a fifth; initiators are not counted.
  std::vector<std::shared_ptr<AttemptSlot>> answering;
  for (int i = 0; i < 4; ++i) {
    // Each attempt has its own id and peer, which rules out the duplicate checks and leaves the
    // number of answering attempts to decide the fifth.
    auto slot = admit(10 + i, static_cast<std::uint8_t>(10 + i), Purpose::Sync, true);
    ASSERT_TRUE(slot);
    answering.push_back(*slot);
  }
  EXPECT_EQ(refusal(admit(20, 20, Purpose::Sync, true)), FailureKind::Deferred);
  EXPECT_FALSE(refusal(admit(21, 21)));
  // The same slot is shared with kept_, so ending it through this pointer frees one of the four
  // answering places even though both vectors still own it.
  end_connection_attempt(*answering[1]);
  EXPECT_FALSE(refusal(admit(22, 22, Purpose::Sync, true)));
}

TEST_F(AdmissionTableTest, AFullTableCountsEndedAttemptsUntilTheirDeadline) {
  for (int i = 0; i < static_cast<int>(kMaxAdmissions); ++i) {
    // Deadlines are staggered by one millisecond, so a later step of the clock can expire exactly
    // one entry. Introduction 100, used below, is a new id only while kMaxAdmissions is at most
    // 100.
    ASSERT_TRUE(admit(i, static_cast<std::uint8_t>(i), Purpose::Sync, false, 1000 + i));
    end_connection_attempt(*kept_.back());
  }
  EXPECT_EQ(refusal(admit(100, 100)), FailureKind::Deferred);
  now_ += 1000;  // the first deadline is reached: pruned, the others kept in order
  EXPECT_FALSE(refusal(admit(100, 100)));
  // One entry left and one came in, so the table is full again. Introduction 0 expired at exactly
  // +1000, introduction 1 is due at +1001 and has moved to the front, and the newcomer is at the
  // back.
  ASSERT_EQ(table_.size(), kMaxAdmissions);
  EXPECT_EQ(table_.front().introduction_id, introduction_of(1));
  EXPECT_EQ(table_.back().introduction_id, introduction_of(100));

  // Pruning ends the attempts of the entries it removes.
  now_ += 5000;
  auto live = admit(200, 200, Purpose::Sync, false, 100);
  ASSERT_TRUE(live);
  now_ += 100;
  // Reaching the deadline does not by itself finish the attempt; the next registration prunes the
  // entry and ends it. That is why the same slot is checked before and after admitting 201.
  ASSERT_FALSE((*live)->finished.value());
  EXPECT_FALSE(refusal(admit(201, 201)));
  EXPECT_TRUE((*live)->finished.value());
  EXPECT_EQ(table_.size(), 1U);
}

TEST_F(AdmissionTableTest, ASignalMatchesOnlyALivePermittedInitiatorOfTheAccount) {
  lib::Authorization access;
  access.peers.insert(peer_of(1));
  access.peers.insert(peer_of(2));
  access.flags.sync_allowed = true;
  // Peer 1 gets three entries with three different purposes, because a second live attempt for the
  // same peer and purpose would be refused. Each entry fails to match for a different reason.
  ASSERT_TRUE(admit(1, 1, Purpose::Enrollment, true));                   // answering
  ASSERT_TRUE(admit(2, 1, Purpose::Sync, false, 1000, "other account"));  // another account
  ASSERT_TRUE(admit(3, 1, Purpose::DesktopAi));                           // processing not allowed
  ASSERT_TRUE(admit(4, 3, Purpose::Sync));                                // peer not authorized
  EXPECT_FALSE(match_admission(table_, "account", peer_of(1), access, now_));
  EXPECT_FALSE(match_admission(table_, "account", peer_of(3), access, now_));
  access.flags.processing_allowed = true;
  EXPECT_TRUE(match_admission(table_, "account", peer_of(1), access, now_));
  // The entry was admitted with 1000 ms left, so now_ + 1000 is exactly its deadline, and that
  // instant no longer matches.
  EXPECT_FALSE(match_admission(table_, "account", peer_of(1), access, now_ + 1000));  // past its deadline
  // Index 2 is introduction 3, the DesktopAi entry that matched a moment ago.
  end_connection_attempt(*kept_[2]);
  EXPECT_FALSE(match_admission(table_, "account", peer_of(1), access, now_));

  ASSERT_TRUE(admit(5, 2, Purpose::SharedSync, false));
  EXPECT_TRUE(match_admission(table_, "account", peer_of(2), access, now_));
  kept_.pop_back();  // dropped by its task
  EXPECT_FALSE(match_admission(table_, "account", peer_of(2), access, now_));
}

// Each case alters one copy of the same introduction. The merged deadline is the earlier of the
// current one and the refresh time plus the time allowed: 10000 + 15000 is 25000, so 20000 stays,
// while 10000 + 2000 gives 12000. Candidates may change freely, but a changed identity field is
// refused, as is a time outside 1 to 15000.
TEST(RefreshedIntroductions, KeepTheirIdentityAndOnlyMoveTheDeadlineEarlier) {
  Introduction current;
  current.id = "i";
  current.account_id = "a";
  current.purpose = Purpose::Sync;
  current.local_revocation_generation = 3;
  current.connect_within_ms = 15000;
  current.peer = {5, "d", "e", {{"192.0.2.1", 9}}};
  using Change = void (*)(Introduction&);
  const struct {
    const char* label;
    Change change;
    std::optional<FailureKind> kind;
    std::int64_t deadline;  // current 20000, refreshed at 10000
  } cases[] = {
      {"same", [](Introduction&) {}, std::nullopt, 20000},
      {"new candidates, shorter time", [](Introduction& i) { i.peer.candidates = {{"198.51.100.7", 4}}; i.connect_within_ms = 2000; },
       std::nullopt, 12000},
      {"time allowed 1", [](Introduction& i) { i.connect_within_ms = 1; }, std::nullopt, 10001},
      {"time allowed 0", [](Introduction& i) { i.connect_within_ms = 0; }, FailureKind::Protocol, 0},
      {"time allowed 15001", [](Introduction& i) { i.connect_within_ms = 15001; }, FailureKind::Protocol, 0},
      {"another id", [](Introduction& i) { i.id = "j"; }, FailureKind::Identity, 0},
      {"another account", [](Introduction& i) { i.account_id = "b"; }, FailureKind::Identity, 0},
      {"another purpose", [](Introduction& i) { i.purpose = Purpose::DesktopAi; }, FailureKind::Identity, 0},
      {"a scope", [](Introduction& i) { i.shared_scope.emplace(); }, FailureKind::Identity, 0},
      {"no local generation", [](Introduction& i) { i.local_revocation_generation.reset(); }, FailureKind::Identity, 0},
      {"another peer device", [](Introduction& i) { i.peer.device_id = "x"; }, FailureKind::Identity, 0},
      {"another peer endpoint", [](Introduction& i) { i.peer.endpoint_id = "x"; }, FailureKind::Identity, 0},
      {"another peer generation", [](Introduction& i) { i.peer.revocation_generation = 6; }, FailureKind::Identity, 0},
  };
  for (const auto& k : cases) {
    Introduction refreshed = current;
    k.change(refreshed);
    const auto merged = merge_refreshed_introduction(current, refreshed, 20000, 10000);
    if (k.kind) {
      ASSERT_FALSE(merged) << k.label;
      EXPECT_EQ(merged.error(), *k.kind) << k.label;
    } else {
      ASSERT_TRUE(merged) << k.label;
      EXPECT_EQ(*merged, k.deadline) << k.label;
    }
  }
}

// Two transports on loopback: slots holding real connections, admissions
// and the signal connections the table answers.
class RendezvousTransportTest : public ::testing::Test {
 protected:
  RendezvousTransportTest() : left_(runtime_.bind(1)), right_(runtime_.bind(2)) {}
  ~RendezvousTransportTest() override {
    // Both endpoints are shut down while runtime_ can still run the work. It is declared first, so
    // it is also destroyed after the two transports.
    runtime_.run(lib::shutdown_endpoint(left_));
    runtime_.run(lib::shutdown_endpoint(right_));
  }
  std::shared_ptr<quic::Connection> dialled() { return runtime_.connect(*left_, *right_).first; }
  // Waits until the connection has closed, so it would block on one that nobody closes.
  // Connections expected to stay open are checked with close_info() instead.
  std::string closed_reason(const std::shared_ptr<quic::Connection>& connection) {
    return runtime_.run(connection->closed()).reason;
  }

  lib::testing::PeerRuntime runtime_;
  std::shared_ptr<lib::PeerTransport> left_;
  std::shared_ptr<lib::PeerTransport> right_;
};

TEST_F(RendezvousTransportTest, AnEndedOrExpiredSlotClosesWhatItIsOffered) {
  AttemptSlot ended(core::platform::monotonic_ms() + 60000);
  end_connection_attempt(ended);
  auto offered = dialled();
  const Outcome refused = store_connection_attempt(ended, offered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), FailureKind::Authorization);
  EXPECT_EQ(closed_reason(offered), kAttemptEndedReason);
  EXPECT_EQ(release_connection(ended), nullptr);

  // The deadline is the current time, so it has been reached by the time the connection is
  // offered. The error differs from that of an ended slot, but the connection is closed with the
  // same reason.
  AttemptSlot expired(core::platform::monotonic_ms());
  auto late = dialled();
  EXPECT_EQ(store_connection_attempt(expired, late).error(), FailureKind::Unreachable);
  EXPECT_EQ(closed_reason(late), kAttemptEndedReason);
}

TEST_F(RendezvousTransportTest, AHeldConnectionIsHandedOnOpenOrClosedAtTheEnd) {
  AttemptSlot slot(core::platform::monotonic_ms() + 60000);
  auto first = dialled();
  auto second = dialled();
  ASSERT_TRUE(store_connection_attempt(slot, first));
  ASSERT_TRUE(store_connection_attempt(slot, second));  // replaces, without closing
  EXPECT_EQ(release_connection(slot), second);

  // The slot can be filled again after a release, and first is still usable because being replaced
  // did not close it.
  ASSERT_TRUE(store_connection_attempt(slot, first));
  end_connection_attempt(slot);
  // Ending twice is harmless: the slot stays finished, and the connection it held has been closed
  // and let go.
  end_connection_attempt(slot);
  EXPECT_TRUE(slot.finished.value());
  EXPECT_EQ(closed_reason(first), kAttemptEndedReason);
  EXPECT_EQ(release_connection(slot), nullptr);
  EXPECT_FALSE(second->close_info());  // its closes would have come before the first's
}

TEST(DirectAddresses, OnePerDistinctReadableCandidate) {
  const auto addresses = direct_addresses({{"192.0.2.1", 9}, {"192.0.2.1", 9}, {"192.0.2.1", 10}, {"not an address", 9},
                                           {"2001:db8::1", 9}});
  // Of five candidates, the repeated one and the unreadable one are dropped. A different port on
  // the same address counts as distinct, and the order of the input is kept.
  ASSERT_EQ(addresses.size(), 3U);
  EXPECT_EQ(addresses[1], asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 10));
  EXPECT_EQ(addresses[2].address().to_string(), "2001:db8::1");
}

// Each kind of dial negotiates its protocol; a signal connection leaves
// the side it reaches no stream to open.
TEST_F(RendezvousTransportTest, DialsTakeTheProtocolAndSettingsOfTheirKind) {
  const asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"), right_->endpoint->local_address().port());
  const struct {
    Purpose purpose;
    bool signal;
    std::string_view protocol;
    bool streams_allowed;
  } cases[] = {
      {Purpose::Sync, false, lib::kDirectProtocol, true},
      {Purpose::DesktopAi, false, lib::kDirectProtocol, true},
      {Purpose::Enrollment, false, lib::kDirectProtocol, true},
      {Purpose::SharedSync, false, lib::kSharedProtocol, true},
      {Purpose::SharedSync, true, lib::kRendezvousProtocol, false},
      {Purpose::DesktopAi, true, lib::kRendezvousProtocol, false},
  };
  for (const auto& k : cases) {
    // The accept has to be pending before the dial runs, since run() waits for the dial to
    // complete.
    auto accepting = runtime_.spawn(right_->endpoint->accept());
    auto dialled = runtime_.run(dial_peer(left_->endpoint, right_->endpoint->id(), {address}, k.purpose, k.signal));
    ASSERT_TRUE(dialled) << k.protocol;
    auto accepted = accepting.get();
    ASSERT_TRUE(accepted);
    // The accepted side learns how many streams it may open from the dialler's transport
    // parameters, so the handshake must finish before the limits are read.
    ASSERT_TRUE(runtime_.run((*accepted)->handshake()));
    EXPECT_EQ((*dialled)->protocol(), k.protocol);
    // The purpose chooses the protocol for an ordinary dial, but a signal overrides it: SharedSync
    // appears with both. The accepted side may open one-way streams except on a signal, and
    // two-way streams on none of them.
    EXPECT_EQ((*accepted)->uni_streams_left() > 0, k.streams_allowed) << k.protocol;
    EXPECT_EQ((*accepted)->try_open_bidi(), false) << k.protocol;
  }

  // Another key at the address is no way to the peer.
  auto wrong = runtime_.run(dial_peer(left_->endpoint, peer_of(9), {address}, Purpose::Sync, false));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), FailureKind::Unreachable);
}

TEST_F(RendezvousTransportTest, TheIntroductionIdTravelsAloneAndAsWritten) {
  // Mixed case on purpose: the comparison below fails if either end normalises the text.
  const std::string id = "1B4E28BA-2FA1-11d2-883F-000000000009";
  auto [dialled, accepted] = runtime_.connect(*left_, *right_, lib::kDirectProtocol);
  ASSERT_TRUE(dialled && accepted);
  auto reading = runtime_.spawn(lib::read_introduction_id(accepted));
  ASSERT_TRUE(runtime_.run(send_introduction_id(dialled, id)));
  const auto read = reading.get();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, id);

  dialled->close(0, "");
  // Waits for the close to take effect, so the send that follows meets a closed connection and
  // reports Closed.
  runtime_.run(dialled->closed());
  EXPECT_EQ(runtime_.run(send_introduction_id(dialled, id)).error(), FailureKind::Closed);
}

// With these flags set, the tests below see Sync accepted for an authorized peer and DesktopAi
// turned away.
constexpr std::uint32_t kSyncOnly = 1U << 8;

// The initiator's side of the signal: `left_` expects `right_` to dial it.
TEST_F(RendezvousTransportTest, AdmissionsFollowTheSessionAndThePermissionRule) {
  const std::string own = lib::endpoint_id_text(left_->endpoint->id());
  const EndpointId peer = right_->endpoint->id();
  lib::set_network_flags(*left_, kSyncOnly);
  const auto deadline = core::platform::monotonic_ms() + 60000;
  const struct {
    const char* label;
    std::string endpoint;
    Purpose purpose;
    std::optional<FailureKind> kind;
  } cases[] = {
      {"peer not authorized", own, Purpose::Sync, FailureKind::Authorization},
      {"shared sync needs no authorized peer", own, Purpose::SharedSync, std::nullopt},
      {"another session's endpoint", lib::endpoint_id_text(peer), Purpose::SharedSync, FailureKind::Authorization},
      {"processing not allowed", own, Purpose::DesktopAi, FailureKind::Authorization},
  };
  int introduction = 0;
  for (const auto& k : cases) {
    const auto slot = admit_peer(*left_, "account", k.endpoint, introduction_of(++introduction), peer, k.purpose,
                                 false, deadline);
    EXPECT_EQ(slot ? std::nullopt : std::optional<FailureKind>(slot.error()), k.kind) << k.label;
  }
  // Refused cases add no entry. The shared sync entry is still counted although its slot was
  // released when its loop step ended.
  EXPECT_EQ(left_->admissions.size(), 1U);
}

TEST_F(RendezvousTransportTest, ASignalConnectionIsClosedWithWhatTheTableSays) {
  const std::string own = lib::endpoint_id_text(left_->endpoint->id());
  const EndpointId peer = right_->endpoint->id();
  lib::authorize_endpoint(*left_, peer);
  lib::set_network_flags(*left_, kSyncOnly);
  const struct {
    const char* label;
    Purpose purpose;
    bool answering;
    std::string account;
    std::string endpoint;  // the session's, as the accept loop gives it
    std::string_view reason;
  } cases[] = {
      {"expected", Purpose::Sync, false, "account", own, kRendezvousComplete},
      {"admitted as the answering side", Purpose::Sync, true, "account", own, kRendezvousDenied},
      {"of another account", Purpose::Sync, false, "other account", own, kRendezvousDenied},
      {"for processing while it is off", Purpose::DesktopAi, false, "account", own, kRendezvousDenied},
      {"for another session", Purpose::Sync, false, "account", lib::endpoint_id_text(peer), kRendezvousDenied},
      {"with nothing admitted", Purpose::Enrollment, false, "", own, kRendezvousDenied},
  };
  int introduction = 0;
  for (const auto& k : cases) {
    // Declared outside the locked block so that it lives through finish_rendezvous; an entry whose
    // slot has been dropped would not match.
    std::shared_ptr<AttemptSlot> slot;
    {
      const std::lock_guard lock(left_->attempts_mutex);
      left_->admissions.clear();
      if (!k.account.empty()) {
        // Registers directly in the table rather than through admit_peer, whose permission check
        // would refuse the DesktopAi case before there was an entry to test.
        slot = *register_admission(left_->admissions, introduction_of(++introduction), k.account, peer, k.purpose,
                                   k.answering, core::platform::monotonic_ms() + 60000);
      }
    }
    auto [dialled, accepted] = runtime_.connect(*right_, *left_, lib::kRendezvousProtocol);
    ASSERT_TRUE(accepted) << k.label;
    // True means the connection was a signal and has been dealt with, whether or not it was
    // expected. The dialling side sees the answer in the close reason, and the denied cases all
    // share one, so it cannot tell them apart.
    EXPECT_TRUE(finish_rendezvous(*left_, "account", k.endpoint, *accepted)) << k.label;
    const auto info = runtime_.run(dialled->closed());
    EXPECT_TRUE(info.by_peer) << k.label;
    EXPECT_EQ(info.code, 0U) << k.label;
    EXPECT_EQ(info.reason, k.reason) << k.label;
    if (slot) {
      EXPECT_FALSE(slot->finished.value()) << k.label;  // the table is left as it was
    }
  }

  auto [dialled, accepted] = runtime_.connect(*right_, *left_, lib::kDirectProtocol);
  // A connection of another protocol is not taken: the result is false and the connection stays
  // open for other handling.
  EXPECT_FALSE(finish_rendezvous(*left_, "account", own, *accepted));
  EXPECT_FALSE(accepted->close_info());
}

}  // namespace
}  // namespace quadrel::rendezvous
