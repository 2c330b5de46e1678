// Failures that nobody awaits, or that a handler goes on without: what
// they are and where they were let go, in the log; a test program is told
// of those that escaped a detached task.
#pragma once

#include <QDebug>
#include <QString>
#include <QCoro/QCoroTask>

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "engine/storage_failure.h"

namespace zelvan::ui {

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

}  // namespace zelvan::ui
