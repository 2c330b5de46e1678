/*
 * Checks how starts, endings, foreground entries and run requests change the slot's generation,
 * its task handle and its foreground count. Cases about bookkeeping register a task that ends at
 * once, as the slot keeps the handle until the registration is released. Cases about aborting use
 * a task that waits on a long timer and fulfils a promise once it is cut short.
 */
#include "cloud_transfer/task_slot.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "testing/account_fixture.h"
#include "testing/wait.h"

namespace quadrel::cloud_transfer {
namespace {

// A task that waits until it is aborted, then says so.
asio::awaitable<void> wait_to_be_aborted(std::shared_ptr<std::promise<void>> ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  // The terminal cancellation makes the wait throw. Swallowing that lets the coroutine reach the
  // promise; no await may come after the catch, since by default the next one in a cancelled
  // coroutine throws again.
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (...) {
  }
  ended->set_value();
}

asio::awaitable<void> does_nothing() { co_return; }

asio::awaitable<void> marks_that_it_ran(std::shared_ptr<std::atomic<bool>> ran) {
  ran->store(true);
  co_return;
}

struct SlotFixture : ::testing::Test {
  testing::Runtime runtime;
  std::shared_ptr<CloudTaskSlot> slot = std::make_shared<CloudTaskSlot>();
  // holds_task stays true after this coroutine has finished, because only a release, an entry or a
  // request empties the slot.
  TaskHandle idle_task() { return spawn_abortable(runtime.executor(), does_nothing()); }
  bool holds_task() {
    std::lock_guard lock(slot->lock);
    return slot->task.has_value();
  }
};

// Starters hold the slot's lock while they spawn, often on one of the
// executor's own threads; a task ending at its first step takes that lock,
// so it must never run before its starter returns.
TEST_F(SlotFixture, ATaskStartedFromTheExecutorsThreadRunsOnlyAfterItsStarterReturns) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> ran_inline;
  asio::post(runtime.executor(), [&] {
    const TaskHandle handle = spawn_abortable(runtime.executor(), marks_that_it_ran(ran));
    // Read while still inside the handler on an executor thread, where spawning directly could run
    // the coroutine inline and set the flag already.
    ran_inline.set_value(ran->load());
  });
  EXPECT_FALSE(ran_inline.get_future().get());
  EXPECT_TRUE(quadrel::testing::wait_until([&] { return ran->load(); }));
}

TEST_F(SlotFixture, ATaskEndingNormallyFreesTheSlot) {
  TaskRegistration registration = register_task(slot, idle_task(), /*is_check=*/true);
  EXPECT_EQ(registration.generation(), 1U);
  EXPECT_TRUE(holds_task());
  EXPECT_TRUE(slot->is_check);
  registration.release();
  EXPECT_FALSE(holds_task());
  { TaskRegistration dropped = register_task(slot, idle_task(), false); }
  EXPECT_FALSE(holds_task());
  // The two starts raised the generation from 0 to 2; neither release changed it.
  EXPECT_EQ(slot->generation, 2U);
}

TEST_F(SlotFixture, AnOlderTaskEndingLeavesTheNewerOnesHandle) {
  TaskRegistration old_task = register_task(slot, idle_task(), false);
  TaskRegistration newer = register_task(slot, idle_task(), false);
  // This registration carries generation 1 while the slot stands at 2, so the release leaves the
  // newer handle in place.
  old_task.release();
  EXPECT_TRUE(holds_task());
  // A request cut the newer one short: its end leaves the slot alone too.
  ForegroundEntry entry = enter_foreground(slot, /*forced=*/false);
  EXPECT_TRUE(entry.aborted);
  // The entry raised the generation to 3 and this start makes it 4. The release of the one
  // numbered 2 therefore finds no match, and only the third empties the slot.
  TaskRegistration third = register_task(slot, idle_task(), false);
  newer.release();
  EXPECT_TRUE(holds_task());
  third.release();
  EXPECT_FALSE(holds_task());
}

TEST_F(SlotFixture, ReleasingAfterTheClientWentDoesNothing) {
  TaskRegistration registration = register_task(slot, idle_task(), false);
  // Drops the only strong reference, so the registration's weak pointer can no longer be locked.
  slot.reset();
  registration.release();  // must not fail
}

TEST_F(SlotFixture, ForegroundHoldsCountAndLeaveOnceEach) {
  {
    ForegroundEntry first = enter_foreground(slot, false);
    ForegroundEntry second = enter_foreground(slot, false);
    EXPECT_FALSE(first.aborted);
    EXPECT_EQ(slot->foreground, 2U);
    ForegroundHold moved = std::move(second.hold);
    second.hold = ForegroundHold();  // the moved-from hold leaves nothing
    EXPECT_EQ(slot->foreground, 2U);
  }
  EXPECT_EQ(slot->foreground, 0U);
  // Each entry raised the generation even though the slot was empty. Leaving lowers only the
  // foreground count.
  EXPECT_EQ(slot->generation, 2U);
}

TEST_F(SlotFixture, AnUnforcedEntryLeavesACloudCheckRunning) {
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  TaskRegistration check = register_task(slot, spawn_abortable(runtime.executor(), wait_to_be_aborted(ended)), true);
  {
    ForegroundEntry unforced = enter_foreground(slot, false);
    EXPECT_FALSE(unforced.aborted);
    EXPECT_TRUE(holds_task());
    // An unforced entry against a check returns before the generation is raised, so the check's
    // registration can still give the slot back.
    EXPECT_EQ(slot->generation, check.generation());
  }
  ForegroundEntry forced = enter_foreground(slot, true);
  EXPECT_TRUE(forced.aborted);
  EXPECT_FALSE(holds_task());
  // The abort is posted to the task's strand, so its effect has to be awaited; the limit keeps a
  // missed abort from hanging the test.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(SlotFixture, ARunRequestStopsMaintenanceAlwaysAndACheckOnlyWhenForced) {
  const struct {
    const char* label;
    bool task;
    bool is_check;
    bool forced;
    bool stopped;
    std::uint64_t generation;  // after the start's 1
  } cases[] = {
      {"empty slot, unforced", false, false, false, false, 2},
      {"maintenance, unforced", true, false, false, true, 2},
      {"cloud check, unforced", true, true, false, false, 1},
      {"cloud check, forced", true, true, true, true, 2},
  };
  for (const auto& c : cases) {
    slot = std::make_shared<CloudTaskSlot>();
    // Registering a task raises 0 to 1, so rows with and without a task both stand at generation 1
    // when the request comes.
    slot->generation = c.task ? 0 : 1;
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    // Held outside the if, so the registration does not give the slot back before the checks
    // below.
    std::optional<TaskRegistration> running;
    if (c.task) {
      running.emplace(register_task(slot, spawn_abortable(runtime.executor(), wait_to_be_aborted(ended)), c.is_check));
    }
    request_run(*slot, c.forced);
    EXPECT_EQ(holds_task(), c.task && !c.stopped) << c.label;
    EXPECT_EQ(slot->generation, c.generation) << c.label;
    EXPECT_EQ(slot->foreground, 0U) << c.label;
    // Without this the surviving check would sit on its one-hour timer and the wait below would
    // time out.
    if (c.task && !c.stopped) request_run(*slot, true);  // the test's own clean-up
    if (c.task) {
      EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.label;
    }
  }
}

}  // namespace
}  // namespace quadrel::cloud_transfer
