/*
 * Sends folder commands to the engine and turns folder replies into checked NotebookFolder values.
 * Each operation builds a command with notebooksAction, adds its keys and passes it to send, which
 * wraps it under the "notebooks" op. A malformed folder reply throws runtime_error. The changing
 * commands carry the clock's time, and renaming or deleting also sends the version of the folder
 * the caller holds.
 */
#include "library/notebooks.h"

#include <cmath>
#include <stdexcept>

namespace zelvan::ui {

namespace {

[[noreturn]] void malformedFolder() { throw std::runtime_error("the notebook answered a malformed folder"); }

// A missing key reads as null, so callers handle both alike. The result refers into folder or to
// the shared static null, so it must not outlive folder.
const core::json::Value& folderMember(const core::json::Value& folder, std::string_view key) {
  static const core::json::Value none;
  const core::json::Value* found = folder.find(key);
  return found ? *found : none;
}

std::int64_t requiredInteger(const core::json::Value& folder, std::string_view key) {
  const core::json::Value& value = folderMember(folder, key);
  // An integer that to_i64 cannot represent is refused like a missing one.
  const auto number = value.is_integer() ? value.to_i64() : std::nullopt;
  if (!number) malformedFolder();
  return *number;
}

QString requiredText(const core::json::Value& folder, std::string_view key) {
  const core::json::Value& value = folderMember(folder, key);
  if (!value.is_string()) malformedFolder();
  return QString::fromStdString(value.as_string());
}

core::json::Value notebooksAction(const char* action) {
  core::json::Value command = core::json::Value::object();
  command.set("action", action);
  return command;
}

// The folder a note record is filed in, none when it has no organisation
// or no folder.
core::json::Value filedIn(const core::json::Value& document) {
  const core::json::Value* organization = document.is_object() ? document.find("organization") : nullptr;
  const core::json::Value* folder =
      organization && organization->is_object() ? organization->find("notebook_id") : nullptr;
  return folder ? *folder : core::json::Value();
}

}  // namespace

NotebookFolder NotebookFolder::fromJson(const core::json::Value& folder) {
  if (!folder.is_object()) malformedFolder();
  NotebookFolder made;
  made.id_ = requiredText(folder, "id");
  made.name_ = requiredText(folder, "name");
  made.version_ = requiredInteger(folder, "version");
  // Called only for the check: a folder without whole-number timestamps is refused, but the values
  // are not kept.
  requiredInteger(folder, "created_at_unix_ms");
  requiredInteger(folder, "updated_at_unix_ms");
  // The count is optional: when it is missing or null, count_ keeps its default.
  const core::json::Value& count = folderMember(folder, "count");
  if (count.is_integer()) {
    const auto number = count.to_i64();
    if (!number) malformedFolder();
    made.count_ = *number;
  } else if (!count.is_null()) {
    // A fraction is cut toward zero, so 3.9 becomes 3. The comparison is negated so that NaN, for
    // which < is false, is refused too. The limit lies just below 2^63, about 9.223e18, from where
    // the cast would be undefined.
    const auto number = count.to_double();
    // Made whole within the 64-bit range; anything else is not a count.
    if (!number || !(std::fabs(*number) < 9.2e18)) malformedFolder();
    made.count_ = static_cast<std::int64_t>(std::trunc(*number));
  }
  return made;
}

QCoro::Task<core::json::Value> Notebooks::send(core::json::Value command) {
  core::json::Value request = core::json::Value::object();
  request.set("op", "notebooks");
  request.set("command", std::move(command));
  return api_.call(std::move(request));
}

QCoro::Task<std::vector<NotebookFolder>> Notebooks::list() {
  const core::json::Value reply = co_await send(notebooksAction("list"));
  if (!reply.is_array()) malformedFolder();
  std::vector<NotebookFolder> folders;
  // One malformed folder fails the whole list; no partial result is returned.
  for (const core::json::Value& folder : reply.as_array()) folders.push_back(NotebookFolder::fromJson(folder));
  co_return folders;
}

QCoro::Task<NotebookFolder> Notebooks::create(QString name) {
  core::json::Value command = notebooksAction("create");
  command.set("name", name.toStdString());
  command.set("now_ms", clock_.wallMs());
  co_return NotebookFolder::fromJson(co_await send(std::move(command)));
}

QCoro::Task<NotebookFolder> Notebooks::rename(NotebookFolder folder, QString name) {
  core::json::Value command = notebooksAction("rename");
  command.set("id", folder.id().toStdString());
  command.set("expected_version", folder.version());
  command.set("name", name.toStdString());
  command.set("now_ms", clock_.wallMs());
  co_return NotebookFolder::fromJson(co_await send(std::move(command)));
}

QCoro::Task<> Notebooks::remove(NotebookFolder folder) {
  core::json::Value command = notebooksAction("delete");
  command.set("id", folder.id().toStdString());
  command.set("expected_version", folder.version());
  command.set("now_ms", clock_.wallMs());
  co_await send(std::move(command));
}

QCoro::Task<> Notebooks::assign(std::vector<core::json::Value> documents, std::optional<QString> notebookId) {
  core::json::Value changes = core::json::Value::array();
  for (const core::json::Value& document : documents) {
    const core::json::Value* id = document.is_object() ? document.find("id") : nullptr;
    // Thrown while the changes are still being collected, so one note without an id means that
    // none is filed.
    if (!id || !id->is_string()) throw std::invalid_argument("a note to file has no id");
    core::json::Value change = core::json::Value::object();
    change.set("document_id", *id);
    // Records where the note was filed according to the caller's copy: a note in folder "F" gives
    // "before":"F", an unfiled one gives null.
    change.set("before", filedIn(document));
    changes.push(std::move(change));
  }
  core::json::Value command = notebooksAction("assign");
  // No target folder is sent as an explicit null.
  command.set("notebook_id", notebookId ? core::json::Value(notebookId->toStdString()) : core::json::Value());
  command.set("changes", std::move(changes));
  command.set("now_ms", clock_.wallMs());
  co_await send(std::move(command));
}

}  // namespace zelvan::ui
