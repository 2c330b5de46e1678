/*
 * Checks the idle bookkeeping on plain IdleTracker values, with the time passed in as a number, so
 * no clock takes part. The tests go from the token format and the key, through the limits of
 * idleness, to what changes the store apart from a recorded sync: a reset, an unsettled mark and a
 * trimmed peer list. The usual pattern is to take a key, record it at 1,000 ms and ask is_idle
 * about a later time.
 */
#include "client_idle.h"

#include <gtest/gtest.h>

#include <string>

namespace quadrel::client_idle {
namespace {

const std::string kLocal = "0123456789abcdef0123456789abcdef";
const std::string kPeer = "fedcba9876543210fedcba9876543210";
const std::string kKey = "peer-endpoint";

LocalToken local(std::string token = kLocal, bool pending = false) { return LocalToken{std::move(token), pending}; }

TEST(IdlePeers, OnlyTokensOfThirtyTwoLowerHexDigitsMakeAKey) {
  const struct {
    std::string token;
    bool valid;
  } cases[] = {
      {kLocal, true},
      {"0123456789abcdef0123456789abcdeF", false},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"", false},
  };
  const IdleTracker store;
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_token(c.token), c.valid) << c.token;
    // Each token stands in the local place first and in the peer's place next, with a valid one
    // opposite, so one bad token on either side is shown to be enough for no key.
    EXPECT_EQ(sync_key(store, local(c.token), kPeer).has_value(), c.valid) << c.token;
    EXPECT_EQ(sync_key(store, local(), c.token).has_value(), c.valid) << c.token;
  }
  EXPECT_FALSE(sync_key(store, std::nullopt, kPeer));
  EXPECT_FALSE(sync_key(store, local(), std::nullopt));
  // The hold flag is not the key's business.
  EXPECT_EQ(sync_key(store, local(kLocal, true), kPeer), (SyncKey{kLocal, kPeer, 0}));
}

// A peer synced cleanly at 1,000 ms under both tokens, asked about later.
TEST(IdlePeers, ACleanSyncKeepsThePeerIdleForLessThanThreeHundredWholeSeconds) {
  const struct {
    std::string label;
    std::int64_t now_ms;
    std::optional<LocalToken> local;
    std::optional<std::string> peer_token;
    bool unsettled;
    bool idle;
  } cases[] = {
      {"299 s", 1000 + 299999, local(), kPeer, false, true},
      {"300 s", 1000 + 300000, local(), kPeer, false, false},
      {"clock behind", 0, local(), kPeer, false, true},
      {"held", 2000, local(kLocal, true), kPeer, false, false},
      {"no local token", 2000, std::nullopt, kPeer, false, false},
      {"new local token", 2000, local("11111111111111111111111111111111"), kPeer, false, false},
      {"new peer token", 2000, local(), "22222222222222222222222222222222", false, false},
      {"peer token upper-case", 2000, local(), "FEDCBA9876543210FEDCBA9876543210", false, false},
      {"unsettled", 2000, local(), kPeer, true, false},
  };
  for (const auto& c : cases) {
    IdleTracker store;
    // The entry is recorded under the default tokens in every case; a case changes only the
    // question put to is_idle, or adds the mark.
    record_synced(store, kKey, sync_key(store, local(), kPeer), 1000);
    if (c.unsettled) mark_unsettled(store, kKey);
    EXPECT_EQ(is_idle(store, kKey, c.local, c.peer_token, c.now_ms), c.idle) << c.label;
  }
}

TEST(IdlePeers, AResetMakesEveryEarlierKeyStale) {
  IdleTracker store;
  const auto before = sync_key(store, local(), kPeer);
  record_synced(store, kKey, before, 1000);
  reset(store);
  EXPECT_TRUE(store.entries.empty());
  EXPECT_FALSE(is_idle(store, kKey, local(), kPeer, 2000));
  // A sync that began before the reset and ends after it records nothing.
  record_synced(store, kKey, before, 3000);
  EXPECT_TRUE(store.entries.empty());
  record_synced(store, kKey, std::nullopt, 3000);
  EXPECT_TRUE(store.entries.empty());
  // A key taken after the reset carries generation 1 like the store, so it is recorded; the
  // earlier one carried 0.
  record_synced(store, kKey, sync_key(store, local(), kPeer), 3000);
  EXPECT_TRUE(is_idle(store, kKey, local(), kPeer, 4000));
}

TEST(IdlePeers, UnsettledMarksStayUntilACleanSyncAndSurviveAReset) {
  IdleTracker store;
  mark_unsettled(store, kKey);
  reset(store);
  EXPECT_TRUE(store.unsettled.contains(kKey));
  record_synced(store, kKey, sync_key(store, local(), kPeer), 1000);
  // record_synced leaves the mark alone: the fresh entry does not count until the caller clears
  // the mark itself.
  EXPECT_FALSE(is_idle(store, kKey, local(), kPeer, 2000));
  clear_unsettled(store, kKey);
  EXPECT_TRUE(is_idle(store, kKey, local(), kPeer, 2000));
}

TEST(IdlePeers, RetainingForgetsPeersNotListed) {
  IdleTracker store;
  for (const char* key : {"a", "b", "c"}) {
    record_synced(store, key, sync_key(store, local(), kPeer), 1000);
    mark_unsettled(store, key);
  }
  // "x" has neither entry nor mark, and listing it creates none.
  retain_peers(store, {"b", "x"});
  EXPECT_EQ(store.entries.size(), 1u);
  EXPECT_TRUE(store.entries.contains("b"));
  EXPECT_EQ(store.unsettled, (std::set<std::string>{"b"}));
  retain_peers(store, {});
  EXPECT_TRUE(store.entries.empty());
  EXPECT_TRUE(store.unsettled.empty());
}

}  // namespace
}  // namespace quadrel::client_idle
