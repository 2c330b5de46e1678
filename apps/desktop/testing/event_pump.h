// Runs the event loop until a condition holds, for tests whose peers are
// real sockets or processes (their own waits are not on the fake clock).
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace desktop_testing {

// True once `done` holds; false after 20 s of real time without it. The
// answer is the last look's: a condition that turns the event loop itself
// (a look at the views that lets them settle) may not hold at a second look.
inline bool pumpUntil(const std::function<bool()>& done) {
  QElapsedTimer elapsed;
  elapsed.start();
  bool held = done();
  while (!held && elapsed.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    held = done();
  }
  return held;
}

}  // namespace desktop_testing
