/*
 * Fetches the notebook folders from the engine and turns the reply into values, all or nothing:
 * one folder out of shape fails the whole list. The awaited reply must be an array, and each
 * element passes through fromJson, whose member checks end in the same runtime_error. An empty
 * array gives an empty vector.
 */
#include "notebooks.h"

#include <cmath>
#include <stdexcept>

namespace zelvan::ui {

namespace {

[[noreturn]] void malformedFolder() { throw std::runtime_error("the notebook answered a malformed folder"); }

// An absent member reads as null, so callers treat both alike. The reference may point into
// `folder` and must not outlive it.
const core::json::Value& folderMember(const core::json::Value& folder, std::string_view key) {
  static const core::json::Value none;
  const core::json::Value* found = folder.find(key);
  return found ? *found : none;
}

std::int64_t requiredInteger(const core::json::Value& folder, std::string_view key) {
  const core::json::Value& value = folderMember(folder, key);
  // The type is tested before converting, so a float such as 4.0 is refused even though it is
  // whole.
  const auto number = value.is_integer() ? value.to_i64() : std::nullopt;
  if (!number) malformedFolder();
  return *number;
}

QString requiredText(const core::json::Value& folder, std::string_view key) {
  const core::json::Value& value = folderMember(folder, key);
  if (!value.is_string()) malformedFolder();
  return QString::fromStdString(value.as_string());
}

core::json::Value notebooksCommand(core::json::Value command) {
  core::json::Value request = core::json::Value::object();
  request.set("op", "notebooks");
  request.set("command", std::move(command));
  return request;
}

}  // namespace

NotebookFolder NotebookFolder::fromJson(const core::json::Value& folder) {
  if (!folder.is_object()) malformedFolder();
  NotebookFolder made;
  made.id_ = requiredText(folder, "id");
  made.name_ = requiredText(folder, "name");
  made.version_ = requiredInteger(folder, "version");
  // Both times must be present as integers, but their values are not kept.
  requiredInteger(folder, "created_at_unix_ms");
  requiredInteger(folder, "updated_at_unix_ms");
  const core::json::Value& count = folderMember(folder, "count");
  if (count.is_integer()) {
    const auto number = count.to_i64();
    if (!number) malformedFolder();
    made.count_ = *number;
  } else if (!count.is_null()) {
    // A fraction is cut towards zero: 2.9 gives 2, -2.9 gives -2. The negated comparison also
    // refuses NaN, and the bound lies just under 2^63, so the cast cannot overflow.
    const auto number = count.to_double();
    // Made whole within the 64-bit range; anything else is not a count.
    if (!number || !(std::fabs(*number) < 9.2e18)) malformedFolder();
    made.count_ = static_cast<std::int64_t>(std::trunc(*number));
  }
  return made;
}

QCoro::Task<std::vector<NotebookFolder>> Notebooks::list() {
  core::json::Value command = core::json::Value::object();
  command.set("action", "list");
  const core::json::Value reply = co_await api_.call(notebooksCommand(std::move(command)));
  if (!reply.is_array()) malformedFolder();
  std::vector<NotebookFolder> folders;
  for (const core::json::Value& folder : reply.as_array()) folders.push_back(NotebookFolder::fromJson(folder));
  co_return folders;
}

}  // namespace zelvan::ui
