// Waits on the library's one clock, the monotonic clock of the core seam,
// which tests pin and advance: a wait sleeps in short real slices and
// re-reads the clock after each, so a pinned clock that moves on ends it
// within one slice.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/clock.h"

namespace quadrel::lib {

inline constexpr std::int64_t kClockSliceMs = 25;

inline asio::awaitable<void> sleep_until_ms(std::int64_t deadline_ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::int64_t now = core::platform::monotonic_ms(); now < deadline_ms; now = core::platform::monotonic_ms()) {
    timer.expires_after(std::chrono::milliseconds(std::min(deadline_ms - now, kClockSliceMs)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// One real slice, whatever the clock says: for waits that look at
// something besides the clock between their looks at it.
inline asio::awaitable<void> sleep_one_slice(std::int64_t slice_ms = kClockSliceMs) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(slice_ms));
  co_await timer.async_wait(asio::use_awaitable);
}

inline asio::awaitable<void> sleep_for_ms(std::int64_t duration_ms) {
  co_await sleep_until_ms(core::platform::monotonic_ms() + duration_ms);
}

}  // namespace quadrel::lib
