/*
 * Supplies the random start of a race whose context brings no draw of its own, and the coroutine
 * that lets other work on the executor run.
 */
#include "lib/branch_race.h"

#include <array>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/random.h"

namespace quadrel::lib {

namespace {

// xorshift64*: fast, and good enough to pick which branch is looked at
// first.
struct FastRandom {
  std::uint64_t state = 0;
  std::uint64_t next() {
    // Zero marks an unseeded state; xorshift would also stay at zero forever, hence the constant
    // if seeding yields none.
    if (state == 0) {
      std::array<std::uint8_t, 8> seed{};
      if (core::platform::random_bytes(seed)) {
        for (const std::uint8_t b : seed) state = (state << 8) | b;
      }
      if (state == 0) state = 0x9E3779B97F4A7C15ull;
    }
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
};

thread_local FastRandom t_race_random;

}  // namespace

std::size_t fast_random_below(std::size_t n) {
  if (n <= 1) return 0;
  // Rejection keeps the draw uniform.
  const std::uint64_t bound = n;
  // The largest multiple of `bound` that fits. For 10 the six highest values are drawn again.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  std::uint64_t draw = t_race_random.next();
  while (draw >= limit) draw = t_race_random.next();
  return static_cast<std::size_t>(draw % bound);
}

asio::awaitable<void> yield_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace quadrel::lib
