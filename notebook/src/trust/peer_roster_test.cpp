/*
 * Exercises the roster against a notebook opened in a temporary folder. Peer rows reach the table
 * either as hand-built JSON sealed by put_peer_row or through save_peer_decision, and the outcome
 * is read back with is_trusted_peer and load_peer. One fixture supplies the notebook, a fixed peer
 * and the JSON builder; a second extends it with row counts, rowids and revocation counters. Cases
 * about trust facts must sign in and store an account snapshot first, because an approval is
 * compared with the current snapshot when the question is asked.
 */
#include "trust/peer_roster.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "account_session/testing/session_fixture.h"
#include "sql/run.h"
#include "store/testing/notebook_fixture.h"
#include "trust/revocations.h"
#include "trust/testing/peer_rows.h"
#include "trust/testing/trust_fixture.h"

namespace zelvan::peers {
namespace {

using test_support::endpoint_of;
using test_support::own_endpoint;
using test_support::put_peer_row;

constexpr std::string_view kAccount = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
constexpr std::string_view kDevice = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Declaration order matters here: store_ opens the path of folder_, so the folder has to be built
// first, and on teardown the store is destroyed before the folder.
class PeerRosterTest : public ::testing::Test {
 protected:
  test_support::TempFolder folder_{"peers"};
  std::unique_ptr<NotebookStore> store_ = test_support::open_notebook(folder_.path());
  PeerScope peer_{std::string(kAccount), std::string(kDevice), endpoint_of(3)};

  // Pieces are spliced in unescaped. `approved` is a bare JSON literal ("true" or "false"),
  // `owner` gets its quotes here, and `extra` sits just before the closing brace, so it has to
  // start with a comma, as in `,"note":1`. The endpoint named is that of peer_, whatever row the
  // text is later put in.
  std::string record(std::string_view approved, std::string_view owner, std::string_view extra = "") {
    return std::string(R"({"account_id":")") + std::string(kAccount) + R"(","device_id":")" + std::string(kDevice) +
           R"(","endpoint_id":")" + peer_.endpoint_id + R"(","name":"Desk","approved":)" + std::string(approved) +
           R"(,"owner_endpoint_id":")" + std::string(owner) + "\"" + std::string(extra) + "}";
  }
};

TEST_F(PeerRosterTest, TrustsOnlyAnApprovedPeerOfThisDeviceUnderItsOwnIds) {
  EXPECT_EQ(is_trusted_peer(*store_, peer_).value(), false) << "no row at all";
  put_peer_row(*store_, peer_.endpoint_id, record("true", own_endpoint(*store_)));
  EXPECT_EQ(is_trusted_peer(*store_, peer_).value(), true);

  // Changing only the first digit (5f0c... to 6f0c...) leaves a well-formed UUID, so the scope
  // passes its form checks and the false comes from comparing ids, not from an InvalidIdentifier
  // error.
  PeerScope other_account = peer_;
  other_account.account_id = "6f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
  EXPECT_EQ(is_trusted_peer(*store_, other_account).value(), false);
  PeerScope other_device = peer_;
  other_device.device_id = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  EXPECT_EQ(is_trusted_peer(*store_, other_device).value(), false);

  // A caller that holds the signed-in session gets the same answers; the
  // approval is this device's only under the endpoint it wrote.
  account_session::AccountSession of_this_device = test_support::session_of(*store_);
  // Only the endpoint differs from the real session. The stored row names this device as owner, so
  // under a session for endpoint_of(9) the same row counts as written by someone else.
  account_session::AccountSession of_another = of_this_device;
  of_another.endpoint_id = endpoint_of(9);
  const struct {
    const PeerScope& peer;
    const account_session::AccountSession& session;
    bool trusted;
  } cases[] = {
      {peer_, of_this_device, true},
      {peer_, of_another, false},
      {other_account, of_this_device, false},
      {other_device, of_this_device, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_peer(*store_, c.peer, c.session).value(), c.trusted)
        << c.peer.account_id << " " << c.session.endpoint_id;
  }
}

TEST_F(PeerRosterTest, ADeclinedForeignOrUnconfirmableApprovalIsNoTrust) {
  const std::string own = own_endpoint(*store_);
  const std::string cases[] = {
      record("false", own),
      record("true", endpoint_of(9)),  // written by another device
      record("true", ""),              // owner absent
      // Trust facts recorded at approval cannot be confirmed without an
      // account trust snapshot.
      record("true", own,
             R"(,"trust":{"service":"https://a","own_device_id":"x","own_endpoint_id":"y",)"
             R"("own_generation":0,"peer_generation":0})"),
  };
  // put_peer_row replaces the payload of the same row on each pass, so no case sees what an
  // earlier one stored.
  for (const std::string& text : cases) {
    put_peer_row(*store_, peer_.endpoint_id, text);
    EXPECT_EQ(is_trusted_peer(*store_, peer_).value(), false) << text;
  }
  put_peer_row(*store_, peer_.endpoint_id, record("true", own, R"(,"trust":null,"note":1)"));
  EXPECT_EQ(is_trusted_peer(*store_, peer_).value(), true) << "null trust reads as none; unknown members pass";
}

TEST_F(PeerRosterTest, EndpointIdsAreCheckedBeforeAnyLookup) {
  struct Case {
    std::string endpoint;
    EngineError::Variant error;
  } cases[] = {
      {std::string(63, 'a'), EngineError::InvalidConfig},
      {std::string(65, 'a'), EngineError::InvalidConfig},
      {"A" + endpoint_of(3).substr(1), EngineError::InvalidConfig},
      {"end", EngineError::InvalidConfig},
      {std::string(64, '0'), EngineError::AuthenticationFailed},  // a point of small order
  };
  // No row is stored in this test, so a lookup would have answered false. Getting an error instead
  // shows the key was checked first. The "A" case keeps all 64 characters and fails on letter case
  // alone, while 64 zeros pass the form check and fail as a curve point.
  for (const Case& c : cases) {
    PeerScope peer = peer_;
    peer.endpoint_id = c.endpoint;
    auto trusted = is_trusted_peer(*store_, peer);
    ASSERT_FALSE(trusted) << c.endpoint;
    EXPECT_EQ(trusted.error().variant, c.error) << c.endpoint;
  }
}

TEST_F(PeerRosterTest, ARowThatIsNotItsEndpointsOwnIsRefused) {
  const std::string own = own_endpoint(*store_);
  // Sealed for another endpoint and copied into this row.
  put_peer_row(*store_, peer_.endpoint_id, record("true", own), endpoint_of(4));
  // The row is opened under "device-peer:" plus its own endpoint id, while this payload was sealed
  // with the id of endpoint_of(4), so the vault cannot authenticate it.
  EXPECT_EQ(is_trusted_peer(*store_, peer_).error().variant, EngineError::AuthenticationFailed);
  // Sealed for this row, but naming another endpoint.
  PeerScope moved = peer_;
  moved.endpoint_id = endpoint_of(4);
  // Here the seal matches the row, but record() still writes the endpoint of peer_ into the JSON.
  // The refusal therefore comes from comparing the named endpoint with the row's, not from the
  // vault.
  put_peer_row(*store_, moved.endpoint_id, record("true", own));
  EXPECT_EQ(is_trusted_peer(*store_, moved).error().variant, EngineError::AuthenticationFailed);
  // Not a decision at all.
  put_peer_row(*store_, peer_.endpoint_id, R"({"account_id":1})");
  EXPECT_EQ(is_trusted_peer(*store_, peer_).error().variant, EngineError::Json);
}

TEST_F(PeerRosterTest, AnApprovalWithTrustFactsHoldsExactlyWhileTheStoredSnapshotMatches) {
  const account_session::AccountSession session = test_support::session_of(*store_);
  test_support::sign_in(*store_, session);
  // Asked alone and with the signed-in session a caller holds: one answer.
  const auto trusted = [&](const PeerScope& peer) {
    // Both overloads must agree on success or failure, on the answer, and on the error variant.
    // The result without a session is handed back, so each expectation below covers the two paths
    // at once.
    auto alone = is_trusted_peer(*store_, peer);
    auto with_session = is_trusted_peer(*store_, peer, session);
    EXPECT_EQ(alone.has_value(), with_session.has_value());
    if (alone && with_session) {
      EXPECT_EQ(*alone, *with_session);
    } else if (!alone && !with_session) {
      EXPECT_EQ(alone.error().variant, with_session.error().variant);
    }
    return alone;
  };
  const std::string own = own_endpoint(*store_);
  // These facts agree with a snapshot made by snapshot_of(session, 1) that lists the peer at
  // generation 2. The steps below vary the peer's entry against them.
  const std::string facts = R"(,"trust":{"service":")" + session.url + R"(","own_device_id":")" + session.device_id +
                            R"(","own_endpoint_id":")" + own + R"(","own_generation":1,"peer_generation":2})";
  auto store_snapshot = [&](std::uint64_t peer_generation, bool revoked) {
    // Each call builds a fresh snapshot, so the peer is listed once, with just the generation and
    // revoked flag given here.
    account_trust::AccountTrustSnapshot snapshot = test_support::snapshot_of(session, 1);
    test_support::add_device(snapshot, peer_, peer_generation, revoked);
    ASSERT_TRUE(account_trust::store_snapshot(*store_, session, snapshot));
  };

  // The row is written once and then left alone: the answers that follow change only because the
  // snapshot does. Peer generation 2 matches the recorded 2, and 3 does not.
  put_peer_row(*store_, peer_.endpoint_id, record("true", own, facts));
  EXPECT_EQ(trusted(peer_).value(), false) << "facts recorded, no snapshot stored";
  store_snapshot(2, false);
  EXPECT_EQ(trusted(peer_).value(), true);
  store_snapshot(2, true);
  EXPECT_EQ(trusted(peer_).value(), false) << "revoked";
  store_snapshot(3, false);
  EXPECT_EQ(trusted(peer_).value(), false) << "rebound since the approval";
  // The stored JSON still says "approved":true. load_peer returns the row with the flag worked out
  // again, so a stale approval shows up as a declined peer, not as a missing one.
  auto listed = load_peer(*store_, peer_.endpoint_id);
  ASSERT_TRUE(listed && *listed);
  EXPECT_FALSE((*listed)->approved) << "reported as not approved";

  // Approved without facts: trusted only while both generations are 0.
  put_peer_row(*store_, peer_.endpoint_id, record("true", own));
  EXPECT_EQ(trusted(peer_).value(), false);
  account_trust::AccountTrustSnapshot zero = test_support::snapshot_of(session, 0);
  test_support::add_device(zero, peer_, 0);
  ASSERT_TRUE(account_trust::store_snapshot(*store_, session, zero));
  EXPECT_EQ(trusted(peer_).value(), true);

  // A stored snapshot that no longer loads fails the question.
  zero.devices[0].revoked = true;
  // Entry 0 is not the peer's. Storing this snapshot succeeds, but loading it fails, so the caller
  // gets an error here where a revoked peer entry gave a plain false.
  ASSERT_TRUE(account_trust::store_snapshot(*store_, session, zero));
  EXPECT_EQ(trusted(peer_).error().variant, EngineError::AuthenticationFailed);
}

// The key checks go further than "a point not of small order": a point with
// a small-order component is refused too. No device makes such a key.
TEST_F(PeerRosterTest, AKeyOutsideThePrimeOrderGroupIsRefused) {
  auto key = parse_endpoint_key(peer_.endpoint_id);
  ASSERT_TRUE(key);
  // (0, -1), the point of order 2.
  std::array<std::uint8_t, 32> order_two{};
  // The encoding is little-endian y = p - 1 with p = 2^255 - 19, that is 2^255 - 20: low byte 0xec
  // (256 - 20 = 236), 0xff in between, and 0x7f on top with the sign bit clear because x is 0.
  order_two.fill(0xff);
  order_two[0] = 0xec;
  order_two[31] = 0x7f;
  std::array<std::uint8_t, 32> mixed{};
  // The sum is a valid curve point and not of small order, yet it lies outside the prime-order
  // group. A check for small order alone would let it through.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), key->data(), order_two.data()), 0);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, mixed.data(), mixed.size());
  // Asked again (valid keys are remembered), each answer stays the same.
  for (int round = 0; round < 2; ++round) {
    // The second round would expose a refused key that had been remembered as valid, or a valid
    // one that came back changed.
    SCOPED_TRACE(round);
    auto refused = parse_endpoint_key(hex);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed);
    auto again = parse_endpoint_key(peer_.endpoint_id);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *key);
  }
}

class PeerDecisionTest : public PeerRosterTest {
 protected:
  PeerDecision decision(bool approved) const {
    return {peer_.account_id, peer_.device_id, peer_.endpoint_id, "Desk", approved};
  }
  std::int64_t rows() {
    return std::get<0>(sql::query_row<std::int64_t>(store_->db, sql::Sql("SELECT count(*) FROM device_peers"), {})
                           .value());
  }
  // Shows whether a later save updated the row in place or deleted and inserted it again.
  std::int64_t rowid(const std::string& endpoint) {
    return std::get<0>(sql::query_row<std::int64_t>(store_->db,
                                                    sql::Sql("SELECT rowid FROM device_peers WHERE endpoint_id=?1"),
                                                    {endpoint})
                           .value());
  }
  std::uint64_t revocations(const std::string& endpoint) { return test_support::revocation_count(*store_, endpoint); }
};

TEST_F(PeerDecisionTest, ChecksRunInOrderAndARefusalStoresNothing) {
  struct Case {
    const char* what;
    std::function<void(PeerDecision&)> change;
    EngineError::Variant error;
  } cases[] = {
      {"zero key before a bad id", [](PeerDecision& d) { d.endpoint_id = std::string(64, '0'); d.account_id = "x"; },
       EngineError::AuthenticationFailed},
      {"upper-case key", [](PeerDecision& d) { d.endpoint_id[0] = 'A'; d.name.clear(); },
       EngineError::InvalidConfig},
      {"account id before the name", [](PeerDecision& d) { d.account_id = "not-a-uuid"; d.name.clear(); },
       EngineError::InvalidIdentifier},
      {"device id", [](PeerDecision& d) { d.device_id = ""; }, EngineError::InvalidIdentifier},
      {"empty name", [](PeerDecision& d) { d.name.clear(); }, EngineError::InvalidConfig},
      {"257-byte name", [](PeerDecision& d) { d.name.assign(257, 'n'); }, EngineError::InvalidConfig},
      {"own endpoint", [this](PeerDecision& d) { d.endpoint_id = own_endpoint(*store_); },
       EngineError::InvalidConfig},
  };
  // Where a case has two faults with different error codes, the code returned tells which check
  // ran first: a zero key with a bad account id gives AuthenticationFailed, not InvalidIdentifier.
  for (const Case& c : cases) {
    // Declines are tried as well as approvals because a decline also counts a revocation, and the
    // checks have to come before that step.
    for (const bool approved : {true, false}) {
      PeerDecision d = decision(approved);
      c.change(d);
      auto saved = save_peer_decision(*store_, d);
      ASSERT_FALSE(saved) << c.what;
      EXPECT_EQ(saved.error().variant, c.error) << c.what;
    }
  }
  EXPECT_EQ(rows(), 0);
  // record_revocation creates this file on its first success, so its absence proves that no
  // refused decline got that far.
  EXPECT_FALSE(std::filesystem::exists(folder_ / cloud_sync::kRevocationsFileName)) << "no decline was counted";

  PeerDecision longest = decision(true);
  // 256 bytes is the longest name accepted, one below the 257 refused above.
  longest.name.assign(256, 'n');
  ASSERT_TRUE(save_peer_decision(*store_, longest));
  EXPECT_EQ(load_peer(*store_, peer_.endpoint_id).value()->name, longest.name);
}

TEST_F(PeerDecisionTest, OneRowPerEndpointKeepsItsRowidAndADeclineCountsARevocation) {
  // No snapshot stored: an approval is stored without trust facts.
  ASSERT_TRUE(save_peer_decision(*store_, decision(true)));
  EXPECT_TRUE(is_trusted_peer(*store_, peer_).value());
  const std::int64_t first = rowid(peer_.endpoint_id);
  // With a second row present, deleting and re-inserting the first would give it a new rowid,
  // since SQLite takes one above the largest in use. The unchanged rowid below thus proves an
  // update.
  PeerDecision other = decision(true);
  other.endpoint_id = endpoint_of(5);
  ASSERT_TRUE(save_peer_decision(*store_, other));

  ASSERT_TRUE(save_peer_decision(*store_, decision(false)));
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(rowid(peer_.endpoint_id), first);
  EXPECT_FALSE(is_trusted_peer(*store_, peer_).value());
  EXPECT_EQ(revocations(peer_.endpoint_id), 1u);
  // Declining an already declined peer counts again: the counter follows the decisions saved, not
  // changes of state.
  ASSERT_TRUE(save_peer_decision(*store_, decision(false)));
  EXPECT_EQ(revocations(peer_.endpoint_id), 2u);
  EXPECT_EQ(revocations(other.endpoint_id), 0u);

  // A revocation list that cannot be written stops the decline before the row.
  ASSERT_TRUE(save_peer_decision(*store_, decision(true)));
  // A non-empty directory now holds the pending file's name, so the new list cannot be written
  // there and record_revocation fails. The row keeps its earlier approval.
  std::filesystem::create_directories(folder_ / cloud_sync::kRevocationsPendingName / "inside");
  EXPECT_FALSE(save_peer_decision(*store_, decision(false)));
  EXPECT_TRUE(is_trusted_peer(*store_, peer_).value());
}

TEST_F(PeerDecisionTest, AnApprovalNeedsTheAccountToListThePeerAndKeepsItsTrustFacts) {
  const account_session::AccountSession session = test_support::session_of(*store_);
  test_support::sign_in(*store_, session);
  account_trust::AccountTrustSnapshot snapshot = test_support::snapshot_of(session, 1);
  ASSERT_TRUE(account_trust::store_snapshot(*store_, session, snapshot));
  // A snapshot is stored but does not list the peer, which refuses the approval. With no snapshot
  // at all, an approval is stored without facts instead.
  auto refused = save_peer_decision(*store_, decision(true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variant, EngineError::AuthenticationFailed);
  EXPECT_EQ(rows(), 0);

  test_support::add_device(snapshot, peer_, 4);
  ASSERT_TRUE(account_trust::store_snapshot(*store_, session, snapshot));
  ASSERT_TRUE(save_peer_decision(*store_, decision(true)));
  EXPECT_TRUE(is_trusted_peer(*store_, peer_).value());
  // Entry 1 is the peer added above. The approval recorded generation 4, so moving the entry to 5
  // ends the trust without touching the roster row.
  snapshot.devices[1].binding.generation = 5;
  ASSERT_TRUE(account_trust::store_snapshot(*store_, session, snapshot));
  EXPECT_FALSE(is_trusted_peer(*store_, peer_).value()) << "re-bound after the approval";
}

}  // namespace
}  // namespace zelvan::peers
