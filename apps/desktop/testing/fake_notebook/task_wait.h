// Runs the event loop until a task has ended and gives its result or
// rethrows its failure. (QCoro::waitFor never returns when the task throws.)
#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>

#include <QByteArray>
#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/storage_failure.h"

namespace zelvan::testing {

namespace detail {

template <class T, class Stored>
QCoro::Task<> settle(QCoro::Task<T> task, std::optional<Stored>& result, std::exception_ptr& failure, bool& done,
                     QEventLoop& loop) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      result.emplace(true);
    } else {
      result.emplace(co_await task);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  done = true;
  loop.quit();
}

}  // namespace detail

template <class T>
T wait(QCoro::Task<T> task) {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::optional<Stored> result;
  std::exception_ptr failure;
  bool done = false;
  QEventLoop loop;
  detail::settle(std::move(task), result, failure, done, loop);
  if (!done) loop.exec();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The failure a task ends with; a task that succeeds gives the code
// "no_failure", which no expectation names.
template <class T>
ui::StorageFailure failureOf(QCoro::Task<T> task) {
  try {
    wait(std::move(task));
  } catch (const ui::StorageFailure& failure) {
    return failure;
  }
  return ui::StorageFailure("no_failure", "The task succeeded.");
}

// How a task started with `started` has ended so far, for tests that move a
// fake clock while it runs.
struct TaskOutcome {
  bool done = false;
  std::optional<ui::StorageFailure> failure;
  std::optional<QString> otherFailure;
  bool succeeded() const { return done && !failure && !otherFailure; }
  QByteArray describe() const {
    if (!done) return "still running";
    if (failure) return (failure->code() + ": " + failure->message()).toUtf8();
    return otherFailure.value_or(QStringLiteral("succeeded")).toUtf8();
  }
};

namespace detail {

inline QCoro::Task<> recordOutcome(QCoro::Task<> task, std::shared_ptr<TaskOutcome> outcome) {
  try {
    co_await task;
  } catch (const ui::StorageFailure& failure) {
    outcome->failure = failure;
  } catch (const std::exception& failure) {
    outcome->otherFailure = QString::fromUtf8(failure.what());
  }
  outcome->done = true;
}

}  // namespace detail

// Starts `task` and returns its outcome, filled in once it ends.
inline std::shared_ptr<TaskOutcome> started(QCoro::Task<> task) {
  auto outcome = std::make_shared<TaskOutcome>();
  detail::recordOutcome(std::move(task), outcome);
  return outcome;
}

}  // namespace zelvan::testing

// In a Qt test: compares a StorageFailure's code and message, each as text.
#define QCOMPARE_FAILURE(failure, expectedCode, expectedMessage)         \
  do {                                                                   \
    const ::zelvan::ui::StorageFailure seen = (failure);                 \
    QCOMPARE(seen.code(), QString(expectedCode));                        \
    QCOMPARE(seen.message(), QString(expectedMessage));                  \
  } while (false)
