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

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <typeinfo>

#include "channel/src/clock.h"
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

namespace wait_parts {

// Told of every failure that escaped a detached task, with the line logged
// for it. The test programs install one that fails the test under way.
using EscapeReport = void (*)(const QString& line);
inline EscapeReport& escapeReport() {
  static EscapeReport report = nullptr;
  return report;
}

// What a failure is, never what it says (that may hold what the user
// wrote): a storage failure's code, an exception's type.
inline QString failureKind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StorageFailure& error) {
    return QStringLiteral("storage failure ") + error.code();
  } catch (const std::exception& error) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), &std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : typeid(error).name());
  } catch (...) {
    return QStringLiteral("an exception of an unknown type");
  }
}

}  // namespace wait_parts

// Thrown at a wait of a coroutine tied to an object (see `Lifetime`) when
// the object has gone, or no longer wants the work, by the time the wait
// ends: the coroutine goes no further. Work cancelled, no failure: no
// handler typed for the engine's failures takes it.
struct OwnerGone {};

namespace wait_parts {

// Whether a failure is work cancelled (the program ending, its clock gone,
// the object the work was for gone): no failure of the work itself.
inline bool cancelledWork(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StorageFailure& error) {
    return error.code() == StorageFailure::cancelled().code();
  } catch (const OwnerGone&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The place a task was started or a failure was let go, for the log.
inline QString place(const char* function, const char* file, int line) {
  return QStringLiteral("%1 (%2:%3)").arg(QString::fromUtf8(function), QString::fromUtf8(file)).arg(line);
}

}  // namespace wait_parts

// For a handler that goes on without the failure it caught (a best-effort
// clean-up, a step tried again later, a failure the screen shows by its own
// means): logs what the failure is and where it was let go, never what it
// says. Work cancelled is not logged. Call it only inside a handler.
inline void logCaught(const char* function = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
                      int line = __builtin_LINE()) {
  const std::exception_ptr failure = std::current_exception();
  if (!failure || wait_parts::cancelledWork(failure)) return;
  qWarning().noquote() << QStringLiteral("quadrel tasks: %1 went on after a failure: %2")
                              .arg(wait_parts::place(function, file, line), wait_parts::failureKind(failure));
}

// Waits for a step whose failure does not stop the caller (a clean-up, a
// cancel, one of several shutdowns): a failure is logged as logCaught logs
// it, with the place of the call.
inline QCoro::Task<> settled(QCoro::Task<> task, const char* function = __builtin_FUNCTION(),
                             const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  try {
    co_await task;
  } catch (...) {
    logCaught(function, file, line);
  }
}

// Runs a task to its end. Nobody awaits it, so a failure that reaches here
// was shown nowhere: it is logged with the place that started the task, and
// told to the escape report if there is one. Work cancelled (the program
// ending, its clock gone) is not a failure.
// (The place comes from the compiler's builtins, which a default argument
// takes at the call: this standard library's source_location needs a newer
// clang.)
inline QCoro::Task<> runDetached(QCoro::Task<> task, const char* function = __builtin_FUNCTION(),
                                 const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  std::exception_ptr failure;
  try {
    co_await task;
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (wait_parts::cancelledWork(failure)) co_return;
  const QString logged = QStringLiteral("quadrel tasks: the task started by %1 failed: %2")
                             .arg(wait_parts::place(function, file, line), wait_parts::failureKind(failure));
  qWarning().noquote() << logged;
  if (const wait_parts::EscapeReport report = wait_parts::escapeReport()) report(logged);
}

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
