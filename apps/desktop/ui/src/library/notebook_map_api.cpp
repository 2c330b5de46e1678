/*
 * Routes each request by its op and, for mind maps, by its action. A collapse edits an ordered id
 * list here and is answered with an empty map; another map command leaves with that list written
 * over its own collapsed_ids. Since call is no coroutine, a malformed command throws from the call
 * itself, not when the task is awaited.
 */
#include "library/notebook_map_api.h"

#include "engine/format_error.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

QCoro::Task<Value> answeredHere() { co_return Value::object(); }

}  // namespace

QCoro::Task<Value> NotebookMapApi::call(Value request) {
  const Value* op = request.is_object() ? request.find("op") : nullptr;
  if (!op || !op->is_string() || op->as_string() != "mind_map") return api_.backend().call(std::move(request));
  const Value* given = request.find("command");
  if (!given || !given->is_object()) throw FormatError("a mind-map command is not a map");
  Value command = *given;
  const Value* action = command.find("action");
  if (action && action->is_string() && action->as_string() == "collapse") {
    const Value* id = command.find("id");
    if (!id || !id->is_string()) throw FormatError("a collapse names no node");
    const QString node = QString::fromStdString(id->as_string());
    const Value* collapsed = command.find("collapsed");
    // A missing or non-boolean flag expands, just like false.
    if (!collapsed || !collapsed->is_bool() || !collapsed->as_bool()) {
      collapsedIds_.removeAll(node);
    } else if (!collapsedIds_.contains(node)) {
      collapsedIds_.append(node);
    }
    return answeredHere();
  }
  Value ids = Value::array();
  for (const QString& node : collapsedIds_) ids.push(node.toStdString());
  command.set("collapsed_ids", std::move(ids));
  return api_.map(std::move(command), ownerAccount_);
}

}  // namespace zelvan::ui
