// A test's wait for a state other threads bring about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quadrel::testing {

// Polls `done` every `every`, at most `limit`; whether it came true. A
// check that takes a snapshot of a whole client polls less often, so as not
// to take the cores of the threads it waits for.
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

// The interval of a check that takes a client's whole snapshot.
inline constexpr std::chrono::milliseconds kSnapshotPoll{10};

}  // namespace quadrel::testing
