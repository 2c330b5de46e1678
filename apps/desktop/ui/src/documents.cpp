/*
 * Builds each command as a tagged map, wraps it in its family's envelope and hands it to the
 * injected api, whose task carries the reply back. Methods that only forward return that task
 * without awaiting it; `list`, `create` and `rename` are coroutines because they check the input
 * or the reply themselves. Values taken from a caller's record, such as the old title or text, are
 * sent beside the new ones, so a record has to be passed as it was read.
 */
#include "documents.h"

#include <stdexcept>

namespace zelvan::ui {

namespace {

using core::json::Value;

Value familyRequest(const char* family, Value command) {
  Value request = Value::object();
  request.set("op", family);
  request.set("command", std::move(command));
  return request;
}

// The tag key is a parameter because the families differ: documents commands are tagged "op",
// output and generation_job commands "action".
Value tagged(const char* tag, const char* name) {
  Value command = Value::object();
  command.set(tag, name);
  return command;
}

std::string utf8(const QString& text) { return text.toStdString(); }

// The reference points into `map`, so the map must outlive it; the fallback is static and stays
// valid. A map that is no object yields the null value too, which lets lookups be nested without
// checks between them.
const Value& documentMember(const Value& map, std::string_view key) {
  static const Value none;
  const Value* found = map.is_object() ? map.find(key) : nullptr;
  return found ? *found : none;
}

}  // namespace

QCoro::Task<Value> Documents::call(Value command) { return api_.call(familyRequest("documents", std::move(command))); }

QCoro::Task<Value> Documents::get(QString id) {
  Value command = tagged("op", "get");
  command.set("id", utf8(id));
  return call(std::move(command));
}

QCoro::Task<Records> Documents::list(std::optional<Value> filter) {
  Value command = tagged("op", "list");
  command.set("query", "");
  if (filter) command.set("filter", std::move(*filter));
  const Value reply = co_await call(std::move(command));
  if (!reply.is_array()) throw std::runtime_error("the notebook answered a malformed note list");
  Records summaries;
  // Elements that are not objects are dropped without an error: [{...}, 3, {...}] gives two
  // records.
  for (const Value& summary : reply.as_array()) {
    if (summary.is_object()) summaries.push_back(summary);
  }
  co_return summaries;
}

QCoro::Task<QString> Documents::create(std::optional<QString> notebookId) {
  Value command = tagged("op", "create");
  command.set("title", "Untitled note");
  command.set("now_ms", clock_.wallMs());
  // Without a notebook the key is still sent, as null, unlike the filter in `list`, which is left
  // out.
  command.set("notebook_id", notebookId ? Value(utf8(*notebookId)) : Value());
  const Value reply = co_await call(std::move(command));
  // `id` refers into `reply`, which therefore has to stay a named local until the string is copied
  // out.
  const Value& id = documentMember(reply, "id");
  if (!id.is_string()) throw std::runtime_error("the notebook answered a new note without an id");
  co_return QString::fromStdString(id.as_string());
}

QCoro::Task<Value> Documents::rename(Value document, QString title) {
  const QString trimmed = title.trimmed();
  // Inside a coroutine this throw is stored in the task, so the caller meets it when awaiting,
  // like a failure from the engine. A title of three spaces ends here.
  if (trimmed.isEmpty()) throw StorageFailure("invalid_request", "Enter a note title.");
  Value command = tagged("op", "rename");
  command.set("id", documentMember(document, "id"));
  command.set("expected_title", documentMember(document, "title"));
  command.set("title", utf8(trimmed));
  command.set("now_ms", clock_.wallMs());
  co_return co_await call(std::move(command));
}

QCoro::Task<Value> Documents::editText(Value block, QString text) {
  Value command = tagged("op", "edit_text");
  command.set("block_id", documentMember(block, "id"));
  // A block without "data" or "text" sends null as "before".
  command.set("before", documentMember(documentMember(block, "data"), "text"));
  command.set("value", utf8(text));
  command.set("now_ms", clock_.wallMs());
  return call(std::move(command));
}

QCoro::Task<Value> Documents::addText(QString id, QString text) {
  Value command = tagged("op", "add_text");
  command.set("id", utf8(id));
  command.set("text", utf8(text));
  command.set("now_ms", clock_.wallMs());
  return call(std::move(command));
}

QCoro::Task<Value> Documents::currentOutput(QString documentId) {
  Value command = tagged("action", "get");
  command.set("document_id", utf8(documentId));
  return api_.call(familyRequest("output", std::move(command)));
}

QCoro::Task<Value> Documents::editOutput(QString documentId, QString section, Value before, QStringList value) {
  Value texts = Value::array();
  for (const QString& text : value) texts.push(utf8(text));
  Value change = Value::object();
  change.set("before", std::move(before));
  change.set("value", std::move(texts));
  Value patch = Value::object();
  // The patch holds one key, the section: for "s", {"s": {"before": ..., "value": [...]}}. An
  // empty list goes out as an empty array, not as null.
  patch.set(utf8(section), std::move(change));
  Value command = tagged("action", "edit");
  command.set("document_id", utf8(documentId));
  command.set("patch", std::move(patch));
  command.set("now_ms", clock_.wallMs());
  return api_.call(familyRequest("output", std::move(command)));
}

QCoro::Task<Value> Documents::outputs(QString documentId) {
  Value command = tagged("action", "outputs");
  command.set("document_id", utf8(documentId));
  // An explicit null in every request, so paging is not offered through this method.
  command.set("before", Value());
  return api_.call(familyRequest("generation_job", std::move(command)));
}

QCoro::Task<Value> Documents::selectOutput(QString documentId, std::optional<QString> revisionId) {
  Value command = tagged("action", "select");
  command.set("document_id", utf8(documentId));
  command.set("revision_id", revisionId ? Value(utf8(*revisionId)) : Value());
  return api_.call(familyRequest("output", std::move(command)));
}

QCoro::Task<Value> Documents::forRecording(QString recordingId) {
  Value command = tagged("op", "for_recording");
  command.set("recording_id", utf8(recordingId));
  return call(std::move(command));
}

}  // namespace zelvan::ui
