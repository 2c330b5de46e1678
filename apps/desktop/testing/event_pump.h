// Runs the event loop until a condition holds, for tests whose peers are
// real sockets or processes (their own waits are not on the fake clock).
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <chrono>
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

// Moves the fake `clock` a `step` a turn and runs the event loop (and the
// deletions it has put off) until `done` holds; whether it does. What it waits for may run on threads or in
// other processes in real time, however far the clock has moved, so its one
// limit is two minutes of real time, which only a hang reaches: a count of
// turns is used up by a slow step under load.
template <class Clock>
bool advanceUntil(Clock& clock, const std::function<bool()>& done,
                  std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  const QDeadlineTimer hang(std::chrono::minutes(2));
  while (!done() && !hang.hasExpired()) {
    clock.advance(step);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return done();
}

}  // namespace desktop_testing
