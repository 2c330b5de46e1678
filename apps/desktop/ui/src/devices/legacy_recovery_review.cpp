/*
 * Sends the engine's "legacy_recovery" commands and words their failures for the screens. The four
 * operations differ in their action and the one member they carry; they share a private call that
 * asks the caller's predicate before sending and again once the answer is in. A pause is thrown as
 * a StorageFailure with the code "cancelled", so reviewError words it like a refusal from the
 * engine.
 */
#include "devices/legacy_recovery_review.h"

#include <utility>

#include "engine/backend.h"
#include "engine/format_error.h"
#include "engine/storage_failure.h"

namespace zelvan::ui {

using core::json::Value;

namespace {

StorageFailure reviewPaused() { return {QStringLiteral("cancelled"), LegacyRecoveryReview::kPaused}; }

// For example "get" with "id" and "r1" gives
// {"op":"legacy_recovery","command":{"action":"get","id":"r1"}}.
Value reviewCommand(const char* action, const char* member, Value value) {
  Value inner = Value::object();
  inner.set("action", action);
  inner.set(member, std::move(value));
  Value command = Value::object();
  command.set("op", "legacy_recovery");
  command.set("command", std::move(inner));
  return command;
}

}  // namespace

QCoro::Task<Value> LegacyRecoveryReview::call(Value command, Current current) {
  if (!current()) throw reviewPaused();
  // The backend takes a copy, since `current` itself is asked again after the wait.
  std::function<bool()> allowed = current;
  Value answer = co_await backend_.callWhile(std::move(command), std::move(allowed));
  // The predicate may have turned false during the wait, and then even a good answer counts as a
  // pause.
  if (!current()) throw reviewPaused();
  if (!answer.is_object()) throw FormatError("The recovered versions answer is not an object.");
  co_return answer;
}

QCoro::Task<Value> LegacyRecoveryReview::list(Value after, Current current) {
  return call(reviewCommand("list", "after", std::move(after)), std::move(current));
}

QCoro::Task<Value> LegacyRecoveryReview::get(QString id, Current current) {
  return call(reviewCommand("get", "id", id.toStdString()), std::move(current));
}

QCoro::Task<Value> LegacyRecoveryReview::keepCopy(QString id, Current current) {
  return call(reviewCommand("keep_copy", "id", id.toStdString()), std::move(current));
}

QCoro::Task<Value> LegacyRecoveryReview::dismiss(QString id, Current current) {
  return call(reviewCommand("dismiss", "id", id.toStdString()), std::move(current));
}

QString reviewError(const std::exception_ptr& failure) {
  const QString otherwise = QStringLiteral("The recovered versions could not be read. Please retry.");
  try {
    // An exception_ptr can only be looked into by throwing it again, so `failure` must not be
    // null.
    std::rethrow_exception(failure);
  } catch (const StorageFailure& storage) {
    const QString& code = storage.code();
    // "cancelled" is also the code of this client's own pause.
    if (code == QLatin1String("capture_priority") || code == QLatin1String("cancelled"))
      return QStringLiteral("Review pauses while recording or other notebook work is finishing.");
    if (code == QLatin1String("conflict")) return QStringLiteral("This version changed. Refresh before choosing again.");
    if (code == QLatin1String("not_found"))
      return QStringLiteral("This recovered version is no longer available. Refresh the list.");
    if (code == QLatin1String("storage_pressure"))
      return QStringLiteral("Free some storage, then try again. Your saved versions are unchanged.");
    return otherwise;
  } catch (...) {
    return otherwise;
  }
}

}  // namespace zelvan::ui
