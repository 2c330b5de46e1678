// Waiting on the program's clock, and work that runs on with nobody
// awaiting it; both for the coroutines of the main worker, and the end of
// those waits when the program ends.
#pragma once

#include <QCoreApplication>
#include <QDebug>
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QCoro/QCoroTask>

#include <atomic>
#include <functional>
#include <memory>

#include "channel/src/clock.h"
#include "engine/failure_log.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"

namespace zelvan::ui {

namespace wait_parts {

// How many turns asked for through `nextTurn` have not run yet.
inline std::atomic<int>& turnsAsked() {
  static std::atomic<int> asked = 0;
  return asked;
}

// Counted among the turns asked for while it, or a copy, lives.
struct AskedTurn {
  AskedTurn() { ++turnsAsked(); }
  AskedTurn(const AskedTurn&) { ++turnsAsked(); }
  AskedTurn& operator=(const AskedTurn&) = default;
  ~AskedTurn() { --turnsAsked(); }
};

// Rounds of left turns at most: a wait that asks for a turn on every turn
// must not hold the program's end.
constexpr int kLeftTurnRounds = 1000;

}  // namespace wait_parts

// Runs `step` on the next turn of the main worker's event loop.
inline void nextTurn(std::function<void()> step) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [asked = wait_parts::AskedTurn(), step = std::move(step)] { step(); },
      Qt::QueuedConnection);
}

namespace wait_parts {

// The end of a delay: elapsed when its timer fires, cancelled when the
// clock lets the timer go unfired (stopped, or the clock itself gone).
struct DelayEnd {
  Latch ended;
  bool elapsed = false;
};

// Held by the timer's callback and its copies: the last of them to go
// before the timer fired ends the wait cancelled, on the next turn, never
// inside the clock's destruction.
struct DelayTimer {
  explicit DelayTimer(std::shared_ptr<DelayEnd> end) : end(std::move(end)) {}
  DelayTimer(const DelayTimer&) = delete;
  DelayTimer& operator=(const DelayTimer&) = delete;
  ~DelayTimer() {
    if (!end->elapsed && QCoreApplication::instance())
      nextTurn([ended = end->ended]() mutable { ended.open(); });
  }
  std::shared_ptr<DelayEnd> end;
};

}  // namespace wait_parts

// Completes `delay` after the call, when the clock's one-shot timer fires.
// Fails "cancelled" when the timer will never fire: the waiter's frame ends
// instead of staying suspended for good, and nothing after the wait runs.
inline QCoro::Task<> afterDelay(channel::Clock& clock, channel::Clock::Duration delay) {
  auto end = std::make_shared<wait_parts::DelayEnd>();
  // Held by the callback alone: its going, not the frame's, tells the end.
  clock.oneShot(delay, [timer = std::make_shared<wait_parts::DelayTimer>(end)]() {
    timer->end->elapsed = true;
    timer->end->ended.open();
  });
  co_await end->ended;
  if (!end->elapsed) throw StorageFailure::cancelled();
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

// Opens when the dialog has finished, or on the turn after it has gone.
inline Latch whenFinished(QDialog* dialog) {
  Latch closed;
  QObject::connect(dialog, &QDialog::finished, dialog, [closed]() mutable { closed.open(); });
  afterDestroyed(dialog, [closed]() mutable { closed.open(); });
  return closed;
}

// Once the event loop has ended: runs the turns asked for that it did not
// run, and the turns they ask for in their turn. A coroutine waiting on one
// (a page's answer, a dialog's on the turn after it went) would otherwise
// stay suspended for good, its frame and all it holds never freed.
inline void runLeftTurns() {
  for (int round = 0; round < wait_parts::kLeftTurnRounds && wait_parts::turnsAsked() > 0; ++round)
    QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
}

// The end of the program's screens once its event loop has ended: the
// dialogs and pages over `window` go first (they read the screens), then
// `screens`, then the turns left are run, so that every wait on a page's
// answer ends, answered no. Never inside the window's destruction, whose
// children it walks.
inline void endScreens(QWidget& window, QWidget* screens) {
  QList<QPointer<QDialog>> pages;
  for (QDialog* page : window.findChildren<QDialog*>()) pages.append(page);
  for (const QPointer<QDialog>& page : pages) delete page.data();
  delete screens;
  runLeftTurns();
}

}  // namespace zelvan::ui
