// What the tests that run against the real engine and the test session's
// sound server share: a fresh notebook key, and the event loop run for real
// time (audio takes its time).
#pragma once

#include <QEventLoop>
#include <QRandomGenerator>
#include <QTimer>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "text/base64.h"

namespace desktop_testing {

// A random 32-byte notebook key in base64.
inline std::string randomNotebookKey() {
  std::array<std::uint8_t, 32> key{};
  QRandomGenerator::system()->generate(key.begin(), key.end());
  return core::text::encode_base64(key);
}

// Runs the event loop until `done` holds or `limit` of real time has passed;
// whether it holds.
inline bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  check.start(20);
  QTimer::singleShot(limit, &loop, &QEventLoop::quit);
  if (!done()) loop.exec();
  return done();
}

inline void runFor(std::chrono::milliseconds span) {
  runUntil([] { return false; }, span);
}

}  // namespace desktop_testing
