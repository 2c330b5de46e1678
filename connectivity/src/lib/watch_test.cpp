#include "lib/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace quadrel::lib {
namespace {

// Waits for the next change of `watch`, or for `timeout` to pass first.
asio::awaitable<void> change_or_timeout(std::shared_ptr<Watch<int>> watch, std::chrono::milliseconds timeout,
                                        std::shared_ptr<int> changes) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  const std::uint64_t seen = watch->version();
  const auto raced = co_await (watch->changed(seen) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 0) ++*changes;
}

// A writer on another thread, after the context of the task that waited
// has ended (as a blocking lookup answers after its waiter's deadline):
// the write reaches no channel of that context.
void write_from_another_thread(Watch<int>& watch, int value) {
  std::thread writer([&watch, value] { watch.set(value); });
  writer.join();
}

TEST(WatchTest, AWriteFromAnotherThreadWakesTheWaiter) {
  auto watch = std::make_shared<Watch<int>>(0);
  auto changes = std::make_shared<int>(0);
  asio::io_context context;
  asio::co_spawn(context, change_or_timeout(watch, std::chrono::hours(1), changes), asio::detached);
  context.poll();
  write_from_another_thread(*watch, 1);
  context.run();
  EXPECT_EQ(*changes, 1);
  EXPECT_EQ(watch->value(), 1);
}

TEST(WatchTest, AWaitThatEndedLeavesNothingForLaterWriters) {
  // Timed out: the wait lost its race and its context is gone.
  auto watch = std::make_shared<Watch<int>>(0);
  auto changes = std::make_shared<int>(0);
  {
    asio::io_context context;
    asio::co_spawn(context, change_or_timeout(watch, std::chrono::milliseconds(1), changes), asio::detached);
    context.run();
  }
  write_from_another_thread(*watch, 1);
  EXPECT_EQ(*changes, 0);

  // Still waiting when its context was destroyed.
  {
    asio::io_context context;
    asio::co_spawn(context, change_or_timeout(watch, std::chrono::hours(1), changes), asio::detached);
    context.poll();
  }
  write_from_another_thread(*watch, 2);
  EXPECT_EQ(*changes, 0);
  EXPECT_EQ(watch->value(), 2);
}

// As a task waiting on a member of an object that is destroyed first.
asio::awaitable<void> change_of_member_or_timeout(Watch<int>& watch, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  static_cast<void>(co_await (watch.changed(0) || timer.async_wait(asio::use_awaitable)));
}

TEST(WatchTest, AWaitMayEndAfterItsWatch) {
  asio::io_context context;
  auto watch = std::make_unique<Watch<int>>(0);
  asio::co_spawn(context, change_of_member_or_timeout(*watch, std::chrono::milliseconds(1)), asio::detached);
  context.poll();
  watch.reset();
  context.run();
  SUCCEED();
}

}  // namespace
}  // namespace quadrel::lib
