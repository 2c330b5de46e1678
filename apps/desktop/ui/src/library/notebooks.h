// The user interface's client for the engine's notebook folders, and the
// value it keeps for one folder.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "json/value.h"

namespace zelvan::ui {

class NotebookFolder {
 public:
  // A folder object of the engine: "id" and "name" texts, "version",
  // "created_at_unix_ms" and "updated_at_unix_ms" integers, "count" any
  // number (absent or null is 0). Anything else fails, as a malformed reply.
  static NotebookFolder fromJson(const core::json::Value& folder);

  const QString& id() const { return id_; }
  std::int64_t version() const { return version_; }
  const QString& name() const { return name_; }
  std::int64_t count() const { return count_; }

  bool operator==(const NotebookFolder&) const = default;

 private:
  QString id_;
  std::int64_t version_ = 0;
  QString name_;
  std::int64_t count_ = 0;
};

// Commands go as {"op": "notebooks", "command": map tagged "action"}; the
// engine's failures pass to the caller unchanged, among them the refusal of
// a change to a folder that another device changed since it was read.
// Changes carry "now_ms", the clock's wall time in whole milliseconds. Names
// are sent as they are: trimming and empty-name checks belong to the screens.
class Notebooks {
 public:
  Notebooks(NotebookApi& api, channel::Clock& clock) : api_(api), clock_(clock) {}

  // The folders in the engine's order.
  QCoro::Task<std::vector<NotebookFolder>> list();
  QCoro::Task<NotebookFolder> create(QString name);
  // Renames the folder as it was read ("expected_version").
  QCoro::Task<NotebookFolder> rename(NotebookFolder folder, QString name);
  // Deletes the folder as it was read.
  QCoro::Task<> remove(NotebookFolder folder);
  // Files note records into a folder (none: out of every folder); each change
  // carries the folder the note was in as it was read ("before").
  QCoro::Task<> assign(std::vector<core::json::Value> documents, std::optional<QString> notebookId);

 private:
  QCoro::Task<core::json::Value> send(core::json::Value command);

  NotebookApi& api_;
  channel::Clock& clock_;
};

}  // namespace zelvan::ui
