// A test's wait for a state other threads bring about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quadrel::testing {

// Polls `done` every millisecond, at most `limit`; whether it came true.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace quadrel::testing
