/*
 * Checks how `decode_each` divides rows among threads: first the thread count for given rows and
 * processors, then a real run that counts the calls per index.
 */
#include "store/decode_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace zelvan {
namespace {

TEST(DecodeAhead, RowsAreSharedOutInRunsOfAtLeastTheRunLength) {
  struct Case {
    std::size_t rows;
    std::size_t processors;
    std::size_t threads;
  };
  // 1023 rows hold three full runs of 256, so three threads; 5000 hold 19, capped at four. Zero
  // processors, which `hardware_concurrency` may report when it cannot tell, still gives one
  // thread.
  const Case cases[] = {
      {0, 8, 1},    {1, 8, 1},    {511, 8, 1},   {512, 8, 2},   {1023, 8, 3},
      {1024, 8, 4}, {5000, 8, 4}, {5000, 2, 2},  {5000, 1, 1},  {5000, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store::decode_threads(c.rows, c.processors), c.threads) << c.rows << " rows, " << c.processors;
  }
}

// Every index is decoded exactly once, whatever the count; a large count
// is shared among threads where the machine has several.
TEST(DecodeAhead, EachRowIsDecodedOnce) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{700}, std::size_t{5000}}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> decoded(count);
    std::mutex guard;
    std::set<std::thread::id> threads;
    store::decode_each(count, [&](std::size_t i) {
      decoded[i].fetch_add(1);
      // The set is shared by all decoding threads, so inserting needs the lock; the counters are
      // atomic.
      const std::lock_guard<std::mutex> lock(guard);
      threads.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(decoded[i].load(), 1) << i;
    // With no rows nothing records a thread id, although `decode_threads` still answers 1.
    EXPECT_EQ(threads.size(), count == 0 ? 0 : store::decode_threads(count, std::thread::hardware_concurrency()));
  }
}

}  // namespace
}  // namespace zelvan
