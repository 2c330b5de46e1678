/*
 * Pins down what a new connectivity state holds, how its retry time is reported, and when its
 * notifier wakes a waiting coroutine. One test moves a fake monotonic clock and reads the state
 * both directly, under its mutex, and through the JSON status. The other polls a local io_context
 * by hand, so that the counter shows after each step whether the watcher was woken.
 */
#include "client_connectivity.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>

#include "platform/clock.h"

namespace quadrel::client_connectivity {
namespace {

asio::awaitable<void> watch_once(std::shared_ptr<ConnectivityState> state, std::uint64_t seen, std::atomic<int>* woken) {
  co_await state->notifier.changed(seen);
  ++*woken;
}

TEST(ConnectivityStateTest, ANewStateChecksAtOnce) {
  std::atomic<std::int64_t> now{7000};
  const core::platform::testing::ScopedMonotonicClock clock([&] { return now.load(); });
  const auto state = new_connectivity_state();
  {
    const std::lock_guard lock(state->mutex);
    const ConnectivityRecord& record = state->record;
    EXPECT_EQ(record.phase, "checking");
    EXPECT_EQ(record.next_attempt_ms, 7000);
    EXPECT_FALSE(record.check_running);
    EXPECT_FALSE(record.attempt_started_ms);
    EXPECT_FALSE(record.configuration);
    EXPECT_FALSE(record.check_text);
    EXPECT_EQ(record.counter, 0u);
  }
  const core::json::Value status = connectivity_status(*state);
  EXPECT_EQ(status.find("phase")->as_string(), "checking");
  EXPECT_EQ(status.find("retry_after_ms")->to_u64(), 0u);
  now += 5000;
  // The attempt time of 7000 is now 5000 ms in the past, and the wait is reported as 0, not as a
  // negative number.
  EXPECT_EQ(connectivity_status(*state).find("retry_after_ms")->to_u64(), 0u);
  {
    const std::lock_guard lock(state->mutex);
    state->record.next_attempt_ms = now + 1500;
  }
  EXPECT_EQ(connectivity_status(*state).find("retry_after_ms")->to_u64(), 1500u);
}

TEST(ConnectivityStateTest, CreatingWakesNobodyAndTheFirstChangeWakesAWatcher) {
  asio::io_context io;
  std::atomic<int> woken{0};
  const auto state = new_connectivity_state();
  asio::co_spawn(asio::make_strand(io), watch_once(state, state->notifier.version(), &woken), asio::detached);
  io.poll();  // runs the watcher until it waits
  EXPECT_EQ(woken, 0);
  // A second state for another session leaves this one's watcher alone.
  const auto other = new_connectivity_state();
  other->notifier.advance();
  // An io_context that stopped for lack of work runs nothing until it is restarted, and the zero
  // below would then prove nothing.
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 0);
  state->notifier.advance();
  io.restart();
  io.run_for(std::chrono::seconds(5));  // returns once the watcher ended
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace quadrel::client_connectivity
