// Runs the event loop until a condition holds, for tests whose peers are
// real sockets or processes (their own waits are not on the fake clock).
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

namespace desktop_testing {

// True once `done` holds; false after 20 s of real time without it.
inline bool pumpUntil(const std::function<bool()>& done) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done() && elapsed.elapsed() < 20000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  return done();
}

}  // namespace desktop_testing
