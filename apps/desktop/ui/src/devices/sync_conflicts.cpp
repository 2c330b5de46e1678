/*
 * Builds the engine's "conflicts" requests that list, read and resolve saved versions, and hands
 * back the replies. list, get and resolve each fill a command object and pass it to send, which
 * wraps it in the request and awaits the engine. The caller's test goes along the whole way: send
 * asks it before the call, gives it to callWhile, and asks it again afterwards.
 */
#include "devices/sync_conflicts.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "engine/storage_failure.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

StorageFailure reviewPaused() { return {"cancelled", "Review paused."}; }

Value conflictAction(const char* action) {
  Value command = Value::object();
  command.set("action", action);
  return command;
}

// The "kind" and "key" of a conflict, as the engine listed them.
void identify(Value& command, const Value& conflict) {
  // Both names are set in every case: a conflict that is no object, or lacks one, yields null for
  // it.
  for (const char* name : {"kind", "key"}) {
    const Value* field = conflict.is_object() ? conflict.find(name) : nullptr;
    command.set(name, field ? *field : Value());
  }
}

}  // namespace

QCoro::Task<Value> SyncConflicts::send(Value command, Allowed allowed) {
  if (!allowed()) throw reviewPaused();
  Value request = Value::object();
  request.set("op", "conflicts");
  request.set("command", std::move(command));
  // A review that ended while its request waited or ran ends paused,
  // whatever the engine or the queue answered.
  std::optional<Value> reply;
  // Kept rather than rethrown at once, so that the test below comes first: a "capture_priority"
  // failure after the review ended surfaces as "cancelled".
  std::exception_ptr failure;
  try {
    // The test is passed without a move because it is asked again after the reply.
    reply = co_await api_.callWhile(std::move(request), allowed);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!allowed()) throw reviewPaused();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*reply);
}

QCoro::Task<Value> SyncConflicts::list(Value after, Allowed allowed, bool history) {
  Value command = conflictAction("list");
  command.set("after", std::move(after));
  command.set("history", history);
  const Value reply = co_await send(std::move(command), std::move(allowed));
  if (!reply.is_object()) throw std::runtime_error("the notebook answered a malformed conflict page");
  co_return reply;
}

QCoro::Task<Value> SyncConflicts::get(Value conflict, Value before, Allowed allowed, bool history) {
  Value command = conflictAction("get");
  identify(command, conflict);
  command.set("before", std::move(before));
  command.set("history", history);
  const Value reply = co_await send(std::move(command), std::move(allowed));
  if (!reply.is_object()) throw std::runtime_error("the notebook answered a malformed conflict");
  co_return reply;
}

QCoro::Task<> SyncConflicts::resolve(Value conflict, QStringList expected, QString chosen, Allowed allowed,
                                     bool restore) {
  Value versions = Value::array();
  for (const QString& version : expected) versions.push(version.toStdString());
  Value command = conflictAction("resolve");
  identify(command, conflict);
  // The engine compares these with its own versions, so they go out as given.
  command.set("expected", std::move(versions));
  command.set("chosen", chosen.toStdString());
  command.set("restore", restore);
  co_await send(std::move(command), std::move(allowed));
}

}  // namespace zelvan::ui
