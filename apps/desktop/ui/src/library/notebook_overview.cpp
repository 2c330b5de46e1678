/*
 * Builds engine requests in two layers: the operations fill a map with their own keys, and call
 * puts the action and notebook id in front and hands the result to the backend. The overview and
 * version reads also check the reply's shape, the map passes it on, and the writing operations
 * drop it.
 */
#include "library/notebook_overview.h"

#include "engine/format_error.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

Value requireOverviewMap(Value reply, const char* what) {
  if (!reply.is_object()) throw FormatError(std::string("the notebook answered ") + what + " that is not a map");
  return reply;
}

}  // namespace

QCoro::Task<Value> NotebookOverview::call(const char* action, Value extra) {
  if (!extra.is_object()) throw FormatError("the keys of an overview command are not a map");
  Value command = Value::object();
  command.set("action", action);
  command.set("notebook_id", notebookId_.toStdString());
  // An extra key named action or notebook_id would replace the one set above.
  for (core::json::Member& member : extra.as_object()) command.set(member.name, std::move(member.value));
  Value request = Value::object();
  request.set("op", "notebook_overview");
  request.set("command", std::move(command));
  return backend_.call(std::move(request));
}

QCoro::Task<Value> NotebookOverview::get() {
  co_return requireOverviewMap(co_await call("get"), "an overview");
}

QCoro::Task<Value> NotebookOverview::versions(std::optional<std::int64_t> before) {
  Value extra = Value::object();
  // The key is sent even without a cursor: 7 gives "before":7, none gives "before":null.
  extra.set("before", before ? Value(*before) : Value());
  co_return requireOverviewMap(co_await call("versions", std::move(extra)), "a page of overview versions");
}

QCoro::Task<> NotebookOverview::select(std::optional<QString> revisionId) {
  Value extra = Value::object();
  extra.set("revision_id", revisionId ? Value(revisionId->toStdString()) : Value());
  co_await call("select", std::move(extra));
}

QCoro::Task<> NotebookOverview::edit(QString revisionId, Value patch) {
  Value extra = Value::object();
  extra.set("revision_id", revisionId.toStdString());
  extra.set("patch", std::move(patch));
  extra.set("now_ms", clock_.wallMs());
  co_await call("edit", std::move(extra));
}

QCoro::Task<> NotebookOverview::setAutoUpdate(bool enabled) {
  Value extra = Value::object();
  extra.set("enabled", enabled);
  co_await call("auto_update", std::move(extra));
}

QCoro::Task<Value> NotebookOverview::map(Value command, std::optional<QString> ownerAccount) {
  Value extra = Value::object();
  // The owner goes in before the command to keep the key order; the same option picks the action
  // below.
  if (ownerAccount) extra.set("owner_account", ownerAccount->toStdString());
  extra.set("command", std::move(command));
  return call(ownerAccount ? "shared_map" : "map", std::move(extra));
}

}  // namespace zelvan::ui
