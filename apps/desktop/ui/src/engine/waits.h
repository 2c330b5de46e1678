// Waiting on the program's clock, and work that runs on with nobody
// awaiting it; both for the coroutines of the main worker.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

#include "channel/src/clock.h"
#include "engine/storage_scheduler.h"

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

// The same, dropped when `context` has gone by then.
inline void nextTurn(QObject* context, std::function<void()> step) {
  QMetaObject::invokeMethod(context, std::move(step), Qt::QueuedConnection);
}

// Runs `step` on the turn after `object` is destroyed, never inside the
// destruction: there every guard of the object, and of a widget taking it
// down with its children, still reads it there while its parts are gone.
inline void afterDestroyed(QObject* object, std::function<void()> step) {
  QObject::connect(object, &QObject::destroyed, [step = std::move(step)]() mutable { nextTurn(std::move(step)); });
}

// Completes `answer` with `value` on the next turn. A dialog's destructor
// answers so: a waiter resumed inside the destruction would go on while
// the dialog, and a view taking it down with its children, still read as
// there behind their guards.
template <class T>
void completeLater(OneShot<T> answer, T value) {
  nextTurn([answer, value = std::move(value)]() mutable { answer.complete(std::move(value)); });
}

// Completes on the next turn of the main worker's event loop.
inline QCoro::Task<> afterOneTurn() {
  Latch turned;
  nextTurn([turned]() mutable { turned.open(); });
  co_await turned;
}

// Owns a QObject and lets it go on a later turn: it may be inside one of
// its own signals further up the stack (a process that has just ended).
struct DeleteLater {
  void operator()(QObject* object) const {
    if (object) object->deleteLater();
  }
};
template <class T>
using LaterOwned = std::unique_ptr<T, DeleteLater>;

// Runs a task to its end, dropping its failure.
inline QCoro::Task<> runDetached(QCoro::Task<> task) {
  try {
    co_await task;
  } catch (...) {
  }
}

// Opens when the dialog has finished, or on the turn after it has gone.
inline Latch whenFinished(QDialog* dialog) {
  Latch closed;
  QObject::connect(dialog, &QDialog::finished, dialog, [closed]() mutable { closed.open(); });
  afterDestroyed(dialog, [closed]() mutable { closed.open(); });
  return closed;
}

}  // namespace zelvan::ui
