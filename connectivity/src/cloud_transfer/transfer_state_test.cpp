/*
 * Exercises the bookkeeping of cloud transfers kept in a CloudTransferState: which integration
 * serves a peer next, how long one has to wait, and which table entries are dropped. Calls that
 * depend on time take the instant as an argument, so waits are checked to the nanosecond without
 * sleeping. A choice reads the peer's cursor and the wait tables and moves the cursor; pruning
 * drops entries by link, candidate, integration or peer; the put functions keep their tables
 * bounded. Several tests run one state through successive calls, so their later expectations rest
 * on what the earlier calls left behind.
 */
#include "cloud_transfer/transfer_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quadrel::cloud_transfer {
namespace {

// Instants count nanoseconds. Starting at 1000 s leaves room for instants before now as well as
// after it.
constexpr Instant kNow = 1'000 * kNanosPerSecond;
constexpr std::int64_t kS = kNanosPerSecond;

// The digit fills the first eight characters and the rest is fixed, so 'a' gives
// aaaaaaaa-0000-4000-8000-000000000000. Integrations of different digits therefore differ in
// nothing but the id, and sort by their digit.
CloudIntegration integration(char digit, bool enabled = true) {
  std::string id(8, digit);
  id += "-0000-4000-8000-000000000000";
  return CloudIntegration{id, core::cloud_sync::CloudProvider::GoogleDrive, "grant", enabled};
}

// Both namespaces derive from the integration's id, which lets tests spell out the listing keys a
// link should keep without asking the link.
CloudLinkView link(const CloudIntegration& of, bool active = true, bool outgoing = false) {
  CloudLinkView out;
  out.integration = of;
  out.active = active;
  out.outgoing = outgoing;
  out.data_namespace = "data-" + of.id;
  out.receipt_namespace = "receipts-" + of.id;
  return out;
}

std::vector<std::string> ids_of(const std::vector<CloudIntegration>& integrations) {
  std::vector<std::string> out;
  for (const CloudIntegration& i : integrations) out.push_back(i.id);
  return out;
}

// Duplicates are judged by the whole integration, not by its id: b's outgoing link repeats b and
// adds nothing, while a under another grant is listed a second time. The inactive link of a and
// the disabled c fall out, leaving b, a, a in the order of first appearance.
TEST(CandidateIntegrations, ActiveLinksOfEnabledIntegrationsOnceInFirstOrder) {
  const CloudIntegration a = integration('a'), b = integration('b');
  CloudIntegration a_other_grant = a;
  a_other_grant.grant_id = "other";
  const std::vector<CloudLinkView> links = {link(b),         link(a),        link(b, true, true),
                                            link(a, false),  link(integration('c', false)),
                                            link(a_other_grant)};
  EXPECT_EQ(ids_of(candidate_integrations(links)), (std::vector<std::string>{b.id, a.id, a.id}));
  EXPECT_TRUE(candidate_integrations({}).empty());
}

// The state is a member, so a cursor or wait left by one choose() is seen by the next call within
// the same test. Only the id is returned, which keeps the comparisons short.
struct ChoiceFixture : ::testing::Test {
  CloudTransferState state;
  std::vector<CloudIntegration> candidates = {integration('a'), integration('b'), integration('c')};
  std::optional<std::string> choose(Instant now = kNow) {
    auto chosen = choose_integration(state, "peer", candidates, now);
    return chosen ? std::optional<std::string>(chosen->id) : std::nullopt;
  }
};

// With three candidates, cursor 7 starts at 7 % 3 = 1. The stored value is the chosen index plus
// one, not the old cursor plus one: 7 becomes 2, and UINT64_MAX, which is divisible by 3, becomes
// 1 rather than overflowing. After the last candidate it stays at 3, which the next modulo takes
// back to 0.
TEST_F(ChoiceFixture, StartsAtTheCursorModuloTheCandidatesAndMovesPastTheChosen) {
  const struct {
    std::uint64_t cursor;
    std::size_t first;
  } cases[] = {{0, 0}, {2, 2}, {3, 0}, {7, 1}, {UINT64_MAX, 0}};
  for (const auto& c : cases) {
    state.sync_peers["peer"].cursor = c.cursor;
    EXPECT_EQ(choose(), candidates[c.first].id) << c.cursor;
    EXPECT_EQ(state.sync_peers["peer"].cursor, c.first + 1) << c.cursor;
  }
  // Round the list: a, b, c, a.
  state.sync_peers["peer"].cursor = 0;
  for (std::size_t i : {0, 1, 2, 0}) EXPECT_EQ(choose(), candidates[i].id);
}

// A wait is over at its very instant: not_before equal to now no longer holds the integration
// back, one nanosecond more does. Two tables are consulted, sync_backoff by peer and integration
// and retry_not_before by integration alone.
TEST_F(ChoiceFixture, WaitsHoldBackUntilTheirInstantIsReached) {
  state.sync_backoff[{"peer", candidates[0].id}].not_before = kNow;  // reached: chosen
  EXPECT_EQ(choose(), candidates[0].id);
  // The previous choice left the cursor at 1. Without this reset the search would begin at b and
  // a's wait would never be tested.
  state.sync_peers["peer"].cursor = 0;
  state.sync_backoff[{"peer", candidates[0].id}].not_before = kNow + 1;  // one nanosecond later: passed over
  state.sync_backoff[{"other", candidates[1].id}].not_before = kNow + kS;  // another peer's: no effect
  EXPECT_EQ(choose(), candidates[1].id);

  state.sync_peers["peer"].cursor = 0;
  // Here a is still held by its sync_backoff entry and b by this one, so the search has to pass
  // over two candidates, each stopped by a different table, before it reaches c.
  state.retry_not_before[candidates[1].id] = kNow + 1;
  state.retry_not_before[candidates[2].id] = kNow;  // reached: removed before the choice
  EXPECT_EQ(choose(), candidates[2].id);
  // A choice also tidies retry_not_before: the entry whose instant has come is erased, while b's,
  // still ahead, survives the same call.
  EXPECT_FALSE(state.retry_not_before.contains(candidates[2].id));
  EXPECT_TRUE(state.retry_not_before.contains(candidates[1].id));
}

// When nobody can be chosen the cursor must not move, otherwise a run of fruitless calls would
// shift whose turn it is. It stays at 2, and once the waits end c is first in line.
TEST_F(ChoiceFixture, AllWaitingChoosesNoneAndKeepsTheCursor) {
  state.sync_peers["peer"].cursor = 2;
  for (const CloudIntegration& c : candidates) state.retry_not_before[c.id] = kNow + kS;
  EXPECT_EQ(choose(), std::nullopt);
  EXPECT_EQ(state.sync_peers["peer"].cursor, 2U);
  EXPECT_EQ(choose(kNow + kS), candidates[2].id);  // picks up where the last left off

  // With no candidates there is nothing to take the modulo by, and the peer must not gain an entry
  // in sync_peers merely by being asked about.
  CloudTransferState empty_choice;
  EXPECT_EQ(choose_integration(empty_choice, "peer", {}, kNow), std::nullopt);
  EXPECT_TRUE(empty_choice.sync_peers.empty());
}

// Two peers times two integrations give four entries in each of the three tables. Only b has an
// active link for "peer", so that peer's entries for a are dropped and three remain, while the
// same integration under "other" is untouched. The choice is then made among one candidate: cursor
// 3 % 1 = 0, stored as 1.
TEST(MaintenanceChoice, PrunesThePeersTablesByItsLinksThenChooses) {
  CloudTransferState state;
  const CloudIntegration a = integration('a'), b = integration('b');
  for (const std::string peer : {"peer", "other"}) {
    for (const CloudIntegration& i : {a, b}) {
      state.maintenance_backoff[{peer, i.id}] = {};
      state.receipt_positions[{peer, i.id}] = 4;
      state.listing_states[{peer, "data-" + i.id, i.id, true}] = {};
    }
  }
  state.maintenance_cursors["peer"] = 3;
  const std::vector<CloudLinkView> links = {link(b), link(a, false)};
  auto chosen = cloud_maintenance::choose_integration(state, "peer", links, kNow);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->id, b.id);
  EXPECT_EQ(state.maintenance_cursors["peer"], 1U);
  EXPECT_EQ(state.maintenance_backoff.size(), 3U);
  EXPECT_FALSE(state.maintenance_backoff.contains({"peer", a.id}));
  EXPECT_FALSE(state.receipt_positions.contains({"peer", a.id}));
  EXPECT_FALSE(state.listing_states.contains({"peer", "data-" + a.id, a.id, true}));
  EXPECT_TRUE(state.listing_states.contains({"other", "data-" + a.id, a.id, true}));

  // Pruning comes before the choice and happens even when no link is left to choose from, so b's
  // entries for this peer go too and the counts fall from three to two.
  EXPECT_EQ(cloud_maintenance::choose_integration(state, "peer", {}, kNow), std::nullopt);
  EXPECT_EQ(state.maintenance_backoff.size(), 2U);  // the other peer's only
  EXPECT_EQ(state.receipt_positions.size(), 2U);
  EXPECT_EQ(state.listing_states.size(), 2U);
}

// One state passes through four kinds of pruning in turn, and the counts of each stage include
// what the stages before it left. Reordering the stages, or seeding another entry, changes the
// numbers further down.
TEST(PruningRules, EachRemovesOnlyWhatItNames) {
  CloudTransferState state;
  const CloudIntegration a = integration('a'), b = integration('b');
  // By links: an outgoing link's entry stays under its receipt namespace only.
  state.listing_states[{"peer", "receipts-" + a.id, a.id, false}] = {};
  // Of these four listings the outgoing link of a keeps the one under its receipt namespace. The
  // data listing of a goes although its integration is linked, b's goes for want of a link, and
  // the entry of "other" is out of reach of a call made for "peer".
  state.listing_states[{"peer", "data-" + a.id, a.id, true}] = {};
  state.listing_states[{"peer", "data-" + b.id, b.id, false}] = {};
  state.listing_states[{"other", "x", b.id, false}] = {};
  const std::vector<CloudLinkView> outgoing = {link(a, true, true)};
  prune_listings_by_links(state, "peer", outgoing);
  ASSERT_EQ(state.listing_states.size(), 2U);
  EXPECT_TRUE(state.listing_states.contains({"peer", "receipts-" + a.id, a.id, false}));
  EXPECT_TRUE(state.listing_states.contains({"other", "x", b.id, false}));

  // By candidates: only the integration id counts.
  for (const CloudIntegration& i : {a, b}) {
    state.sync_backoff[{"peer", i.id}] = {};
    state.garbage_positions[{"peer", i.id}] = 1;
    state.garbage_waits[{"peer", i.id}] = kNow;
    state.garbage_phases[{"peer", i.id}] = "waiting";
    state.item_ids[{"peer", i.id, "object"}] = {};
    state.sync_backoff[{"other", i.id}] = {};
  }
  // A disabled copy still protects a's entries, because pruning by candidates matches the id and
  // does not look at enabled.
  CloudIntegration a_disabled = a;
  a_disabled.enabled = false;
  const std::vector<CloudIntegration> only_a = {a_disabled};
  prune_sync_by_candidates(state, "peer", only_a);
  // Four back-offs were seeded, two for each peer, and only that of "peer" with b is dropped. The
  // other four tables held a and b for "peer" alone, so one entry remains in each.
  EXPECT_EQ(state.sync_backoff.size(), 3U);
  EXPECT_FALSE(state.sync_backoff.contains({"peer", b.id}));
  EXPECT_EQ(state.garbage_positions.size(), 1U);
  EXPECT_EQ(state.garbage_waits.size(), 1U);
  EXPECT_EQ(state.garbage_phases.size(), 1U);
  EXPECT_EQ(state.item_ids.size(), 1U);

  // Forgetting: the integration goes whatever its peer.
  state.access_tokens[a.id] = {};
  // Tokens and retry waits are keyed by the integration id alone, the other tables by peer and
  // integration. Forgetting has to reach both sorts of key.
  state.retry_not_before[a.id] = kNow;
  state.retry_not_before[b.id] = kNow;
  forget_integration(state, a.id);
  EXPECT_TRUE(state.access_tokens.empty());
  EXPECT_EQ(state.retry_not_before.size(), 1U);
  // Of the three back-offs left, a had one under each peer and both go. The listings fall from two
  // to one, since the receipts entry belonged to a and the "other" entry to b.
  EXPECT_EQ(state.sync_backoff.size(), 1U);
  EXPECT_TRUE(state.sync_backoff.contains({"other", b.id}));
  EXPECT_TRUE(state.garbage_positions.empty());
  EXPECT_EQ(state.listing_states.size(), 1U);

  // By peers: peers that are no candidate go; the transfer status stays.
  state.sync_peers["peer"] = {};
  state.sync_peers["other"] = {};
  state.next_maintenance["peer"] = kNow;
  state.maintenance_cursors["gone"] = 1;
  state.transfer_status["gone"] = core::json::Value::object();
  // The middle member of the scope is what the tables use as their peer key, so this list keeps
  // "other" and drops both "peer" and "gone".
  const std::vector<PeerScope> peers = {{"account", "other", "endpoint"}};
  prune_by_peers(state, peers);
  EXPECT_EQ(state.sync_peers.size(), 1U);
  EXPECT_TRUE(state.next_maintenance.empty());
  EXPECT_TRUE(state.maintenance_cursors.empty());
  EXPECT_EQ(state.listing_states.size(), 1U);
  EXPECT_EQ(state.transfer_status.size(), 1U);
  // An empty list means that no peer is a candidate, not that there is nothing to do: the entries
  // so far kept for "other" are removed as well.
  prune_by_peers(state, {});
  EXPECT_TRUE(state.sync_peers.empty());
  EXPECT_TRUE(state.sync_backoff.empty());
  EXPECT_TRUE(state.listing_states.empty());
}

// The three tables choose their victim differently: listings and item ids by oldest use, with the
// smaller key going on a tie, and tokens by expiry first, then by smallest id.
TEST(BoundedTables, DropTheLeastRecentlyUsedOrTheSmallestId) {
  CloudTransferState state;
  for (std::size_t i = 0; i < kMaxListingStates; ++i) {
    // Keys in descending order of their last use: the largest key is the oldest.
    put_listing_state(state, {"peer", "ns", std::to_string(1000 + i), false}, {}, kNow - static_cast<Instant>(i));
  }
  // Writing an existing key to a full table replaces the entry and renews its last use to kNow +
  // 5; no room has to be made for it.
  put_listing_state(state, {"peer", "ns", "1000", false}, {}, kNow + 5);  // an update drops nothing
  EXPECT_EQ(state.listing_states.size(), kMaxListingStates);
  // A new key does need room. The victim is the largest number, last used longest ago, which shows
  // that the age decides here and not the order of the keys.
  put_listing_state(state, {"peer", "ns", "new", false}, {}, kNow + 6);
  EXPECT_EQ(state.listing_states.size(), kMaxListingStates);
  EXPECT_FALSE(state.listing_states.contains({"peer", "ns", std::to_string(1000 + kMaxListingStates - 1), false}));
  EXPECT_EQ(state.listing_states.at({"peer", "ns", "1000", false}).last_used, kNow + 5);

  // Equal uses: the smaller key goes.
  for (std::size_t i = 0; i < kMaxItemIds; ++i) put_item_id(state, {"peer", "i", std::to_string(100 + i)}, {}, kNow);
  // The entries filled in above share kNow as their last use, so only the key can decide and "100"
  // makes way for "zzz".
  put_item_id(state, {"peer", "i", "zzz"}, {"item", kNow, 0}, kNow);
  EXPECT_EQ(state.item_ids.size(), kMaxItemIds);
  EXPECT_FALSE(state.item_ids.contains({"peer", "i", "100"}));
  EXPECT_EQ(state.item_ids.at({"peer", "i", "zzz"}).item_id, "item");

  // Tokens: the expired ones first, then the smallest id.
  for (std::size_t i = 0; i < kMaxAccessTokens; ++i) {
    AccessToken token;
    // The keys start at 100, so these two are "150" and "160". Expiring exactly at kNow already
    // counts as expired.
    token.expires = i == 50 || i == 60 ? kNow : kNow + kS;
    put_access_token(state, std::to_string(100 + i), std::move(token), kNow);
  }
  const auto fresh = [] {
    AccessToken token;
    token.expires = kNow + kS;
    return token;
  };
  put_access_token(state, "zzz", fresh(), kNow);
  // A full table's worth of tokens went in, the two expired ones went out and "zzz" came in: one
  // below the limit. The smallest id, "100", did not have to go.
  EXPECT_EQ(state.access_tokens.size(), kMaxAccessTokens - 1);
  EXPECT_FALSE(state.access_tokens.contains("150"));
  EXPECT_FALSE(state.access_tokens.contains("160"));
  EXPECT_TRUE(state.access_tokens.contains("100"));
  put_access_token(state, "zzy", fresh(), kNow);
  // "zzy" has just filled the last free place. No expired token is left to drop for this one, so
  // the smallest id goes.
  put_access_token(state, "zzx", fresh(), kNow);
  EXPECT_EQ(state.access_tokens.size(), kMaxAccessTokens);
  EXPECT_FALSE(state.access_tokens.contains("100"));
}

// An empty seconds stands for a provider that named no wait, which is a different case from a wait
// of zero.
cloud::TransferFailure provider_retry(std::optional<std::uint32_t> seconds,
                                      std::uint16_t kind = cloud::kind::kProviderRetry) {
  cloud::TransferFailure out = cloud::failure(kind);
  out.retry_after_s = seconds;
  return out;
}

// The wait recorded is the longer of the asked one and the back-off for the failure count: 1 s
// asked after 2 failures gives 20, 40 s after 4 gives 80, but 100 s after 2 stays 100. The
// back-off has reached 300 s at 9 failures, and an ask of 200000 s is cut to 86400. A failure that
// carries no asked wait records nothing, however many came before.
TEST(RetryNotBefore, RecordsTheLongerOfTheBackOffAndTheAskedWait) {
  const struct {
    cloud::TransferFailure failure;
    std::uint32_t failures;
    std::optional<std::int64_t> seconds;  // none: nothing recorded
  } cases[] = {
      {provider_retry(7200), 1, 7200},
      {provider_retry(200000), 1, 86400},
      {provider_retry(100), 2, 100},
      {provider_retry(1), 2, 20},
      {provider_retry(1), 9, 300},
      {provider_retry(3000, cloud::kind::kDriveBusy), 0, 3000},
      {provider_retry(std::nullopt), 3, std::nullopt},
      {provider_retry(std::nullopt, cloud::kind::kDriveBusy), 3, std::nullopt},
      {cloud::account_failure(cloud::retry_after(40)), 1, 40},
      {cloud::account_failure(cloud::retry_after(40)), 4, 80},
      {cloud::account_failure(cloud::account_error(cloud::AccountCloudKind::ServiceUnavailable)), 1, std::nullopt},
      {cloud::failure(cloud::kind::kProtocol), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new state for each row is needed, because a recorded wait is never shortened and a long
    // one from an earlier row would hide a shorter one.
    CloudTransferState state;
    note_retry_not_before(state, "i", c.failure, c.failures, kNow);
    if (!c.seconds) {
      EXPECT_TRUE(state.retry_not_before.empty()) << c.failure.kind;
    } else {
      ASSERT_TRUE(state.retry_not_before.contains("i")) << c.failure.kind;
      EXPECT_EQ(state.retry_not_before.at("i"), kNow + *c.seconds * kS) << c.failure.kind << " " << *c.seconds;
    }
  }
  CloudTransferState state;
  note_retry_not_before(state, "i", provider_retry(600), 1, kNow);
  // This ask would end 11 s after kNow, well before the 600 s already recorded, so the later
  // instant stands.
  note_retry_not_before(state, "i", provider_retry(10), 1, kNow + kS);  // never shortened
  EXPECT_EQ(state.retry_not_before.at("i"), kNow + 600 * kS);
}

// A device that is online with sync off (a) or revoked (c) is left out, while the offline b is
// taken although its sync is off. The allowed scope must match in account, device and endpoint, so
// the "other" account's e adds no second entry. The result runs b, d, e although the allowed list
// names them e, d, b.
TEST(CloudCandidates, TakesAllowedDevicesThatMaySync) {
  using core::account_trust::AccountDevice;
  const auto device = [](std::string id, bool online, bool sync, bool revoked = false) {
    AccountDevice out;
    out.id = std::move(id);
    // Built from out.id, because id has been moved from by now.
    out.endpoint_id = "e-" + out.id;
    out.online = online;
    out.sync_enabled = sync;
    out.revoked = revoked;
    return out;
  };
  const std::vector<AccountDevice> devices = {device("a", true, false), device("b", false, false),
                                              device("c", true, true, true), device("d", true, true),
                                              device("e", true, true)};
  const std::vector<PeerScope> allowed = {{"acct", "e", "e-e"}, {"acct", "d", "e-d"}, {"acct", "b", "e-b"},
                                          {"acct", "a", "e-a"}, {"acct", "c", "e-c"}, {"other", "e", "e-e"}};
  EXPECT_EQ(cloud_candidates("acct", devices, allowed),
            (std::vector<CandidatePeer>{{{"acct", "b", "e-b"}, false}, {{"acct", "d", "e-d"}, true},
                                        {{"acct", "e", "e-e"}, true}}));
  // The device d reports endpoint e-d, so an allowance for the same device at another endpoint
  // does not admit it.
  const std::vector<PeerScope> other_endpoint = {{"acct", "d", "elsewhere"}};
  EXPECT_TRUE(cloud_candidates("acct", devices, other_endpoint).empty());
}

}  // namespace
}  // namespace quadrel::cloud_transfer
