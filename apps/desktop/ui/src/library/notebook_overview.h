// The client of the engine's "notebook_overview" commands for one notebook:
// the overview, its revisions, the pinned revision, a corrected section,
// the automatic-update preference and the overview's mind map. Each command
// holds "action" and "notebook_id" first, then its own keys in order. It
// keeps no state; failures of the engine reach the caller unchanged and a
// reply that should be a map and is not fails with FormatError.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "json/value.h"

namespace zelvan::ui {

class NotebookOverview {
 public:
  NotebookOverview(NotebookApi& backend, channel::Clock& clock, QString notebookId)
      : backend_(backend), clock_(clock), notebookId_(std::move(notebookId)) {}

  NotebookApi& backend() const { return backend_; }
  const QString& notebookId() const { return notebookId_; }

  // Sends `action` with the members of `extra` (a map) after the notebook;
  // the reply data unchanged.
  QCoro::Task<core::json::Value> call(const char* action, core::json::Value extra = core::json::Value::object());

  // The overview reply.
  QCoro::Task<core::json::Value> get();
  // One page of revisions, newest first: "outputs" and "next" (the cursor
  // of the next older page, or null). `before` is none for the newest page.
  QCoro::Task<core::json::Value> versions(std::optional<std::int64_t> before);
  // Pins a revision; none follows the latest again.
  QCoro::Task<> select(std::optional<QString> revisionId);
  // Saves a corrected section: {section: {"before": items as received,
  // "value": texts}}.
  QCoro::Task<> edit(QString revisionId, core::json::Value patch);
  QCoro::Task<> setAutoUpdate(bool enabled);
  // A mind-map command on the overview's map; a shared notebook's goes
  // with its owner's account. The map's reply unchanged.
  QCoro::Task<core::json::Value> map(core::json::Value command, std::optional<QString> ownerAccount);

 private:
  NotebookApi& backend_;
  channel::Clock& clock_;
  QString notebookId_;
};

}  // namespace zelvan::ui
