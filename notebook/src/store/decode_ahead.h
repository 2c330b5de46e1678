// Decoding many sealed rows at once, on a few threads: the first listing
// after a notebook opens decodes every row it reads, and each row's
// decoding (its payload opened, its record read) depends on its bytes alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace zelvan::store {

// At most this many threads decode at once, the calling one among them,
// each given at least kDecodeRunLength rows: fewer are decoded faster on
// the calling thread alone than a thread is started.
inline constexpr std::size_t kDecodeThreads = 4;
inline constexpr std::size_t kDecodeRunLength = 256;

// How many threads decode `count` rows on a machine of `processors`.
inline std::size_t decode_threads(std::size_t count, std::size_t processors) {
  return std::max<std::size_t>(1, std::min({kDecodeThreads, processors, count / kDecodeRunLength}));
}

// Runs `decode(i)` once for each i below `count`, each thread on its own
// run of indices; returns once every call has returned. `decode` may touch
// nothing shared with the other calls but what it only reads. A run whose
// thread cannot be started runs on the calling thread.
template <class Decode>
void decode_each(std::size_t count, Decode&& decode) {
  const std::size_t threads = decode_threads(count, std::thread::hardware_concurrency());
  const auto run = [&decode, count, threads](std::size_t part) {
    for (std::size_t i = count * part / threads; i < count * (part + 1) / threads; ++i) decode(i);
  };
  std::vector<std::thread> started;
  std::vector<std::size_t> inline_parts{0};
  for (std::size_t part = 1; part < threads; ++part) {
    try {
      started.emplace_back(run, part);
    } catch (const std::exception&) {
      inline_parts.push_back(part);
    }
  }
  for (const std::size_t part : inline_parts) run(part);
  for (std::thread& thread : started) thread.join();
}

}  // namespace zelvan::store
