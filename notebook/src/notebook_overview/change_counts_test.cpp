/*
 * Pins both counts on small literal maps, passing the same pair in either order because neither
 * count is symmetric.
 */
#include "notebook_overview/change_counts.h"

#include <gtest/gtest.h>

namespace zelvan::notebook_overview {
namespace {

TEST(ChangeCounts, NewlyDoneNeedsAnEarlierStateThatWasNotDone) {
  const StateMap earlier = {{"a", "pending"}, {"b", "done"}, {"c", "running"}, {"d", "Done"}};
  const StateMap now = {{"a", "done"},   // pending -> done: counts
                        {"b", "done"},   // was already done
                        {"c", "failed"}, // not done now
                        {"d", "done"},   // "Done" is not "done": counts
                        {"e", "done"}};  // no earlier state
  EXPECT_EQ(count_newly_done(earlier, now), 2u);
  // Swapped, only b is done in the second map, and it was done in the first too, so nothing
  // counts.
  EXPECT_EQ(count_newly_done(now, earlier), 0u);
  EXPECT_EQ(count_newly_done({}, now), 0u);
}

TEST(ChangeCounts, NewKeysAreThoseTheOtherMapLacks) {
  const StateMap earlier = {{"a", "x"}, {"b", "y"}};
  const StateMap now = {{"b", "changed"}, {"c", "x"}, {"d", "x"}};
  // c and d are new; b is in both maps, and its changed value does not matter.
  EXPECT_EQ(count_new_keys(now, earlier), 2u);
  EXPECT_EQ(count_new_keys(earlier, now), 1u);
  EXPECT_EQ(count_new_keys(now, now), 0u);
  EXPECT_EQ(count_new_keys({}, now), 0u);
}

}  // namespace
}  // namespace zelvan::notebook_overview
