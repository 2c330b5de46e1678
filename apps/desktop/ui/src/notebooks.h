// The user interface's client for the engine's notebook folders, and the
// value it keeps for one folder.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <vector>

#include "backend.h"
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

 private:
  QString id_;
  std::int64_t version_ = 0;
  QString name_;
  std::int64_t count_ = 0;
};

// Commands go as {"op": "notebooks", "command": map tagged "action"}; the
// engine's failures pass to the caller unchanged.
class Notebooks {
 public:
  explicit Notebooks(NotebookApi& api) : api_(api) {}

  // The folders in the engine's order.
  QCoro::Task<std::vector<NotebookFolder>> list();

 private:
  NotebookApi& api_;
};

}  // namespace zelvan::ui
