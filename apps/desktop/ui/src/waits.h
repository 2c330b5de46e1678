// Waiting on the program's clock, and work that runs on with nobody
// awaiting it; both for the coroutines of the main worker.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QCoro/QCoroTask>

#include <functional>

#include "channel/src/clock.h"
#include "storage_scheduler.h"

namespace zelvan::ui {

// Completes `delay` after the call, when the clock's one-shot timer fires.
inline QCoro::Task<> afterDelay(channel::Clock& clock, channel::Clock::Duration delay) {
  Latch elapsed;
  clock.oneShot(delay, [elapsed]() mutable { elapsed.open(); });
  co_await elapsed;
}

// Runs `step` on the next turn of the main worker's event loop.
inline void nextTurn(std::function<void()> step) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(step), Qt::QueuedConnection);
}

// Completes on the next turn of the main worker's event loop.
inline QCoro::Task<> afterOneTurn() {
  Latch turned;
  nextTurn([turned]() mutable { turned.open(); });
  co_await turned;
}

// Runs a task to its end, dropping its failure.
inline QCoro::Task<> runDetached(QCoro::Task<> task) {
  try {
    co_await task;
  } catch (...) {
  }
}

// Opens when the dialog has finished or gone.
inline Latch whenFinished(QDialog* dialog) {
  Latch closed;
  QObject::connect(dialog, &QDialog::finished, dialog, [closed]() mutable { closed.open(); });
  QObject::connect(dialog, &QObject::destroyed, [closed]() mutable { closed.open(); });
  return closed;
}

}  // namespace zelvan::ui
