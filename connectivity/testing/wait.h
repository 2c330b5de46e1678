// A test's wait for a state other threads bring about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quadrel::testing {

// Polls `done` every `every`, at most `limit`; whether it came true.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

// wait_until for a check that takes a client's whole snapshot: every 10 ms,
// so as not to take the cores of the threads it waits for.
inline bool wait_until_snapshot(const std::function<bool()>& done,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return wait_until(done, limit, std::chrono::milliseconds(10));
}

}  // namespace quadrel::testing
