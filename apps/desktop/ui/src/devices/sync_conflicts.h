// The user interface's client for the review of conflicts that syncing
// between devices left: one page of them, one with its versions, and the
// resolution with the version the user chose. The screens pass their own test
// of whether the review is still wanted into every call: nothing is sent
// when it says no, a request still queued is dropped, and a reply that
// arrives after the review ended is dropped too ("cancelled", "Review
// paused."). It keeps no state.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>

#include "engine/backend.h"
#include "json/value.h"

namespace zelvan::ui {

class SyncConflicts {
 public:
  using Allowed = std::function<bool()>;

  explicit SyncConflicts(NotebookApi& api) : api_(api) {}

  // One page of conflicts after the cursor (null: the first page).
  QCoro::Task<core::json::Value> list(core::json::Value after, Allowed allowed, bool history);
  // One conflict ("kind" and "key" of a listed one) with its versions.
  QCoro::Task<core::json::Value> get(core::json::Value conflict, core::json::Value before, Allowed allowed,
                                     bool history);
  // Applies the chosen version; `expected` are the versions the user
  // reviewed, so that the engine refuses when the conflict has changed.
  QCoro::Task<> resolve(core::json::Value conflict, QStringList expected, QString chosen, Allowed allowed,
                        bool restore);

 private:
  QCoro::Task<core::json::Value> send(core::json::Value command, Allowed allowed);

  NotebookApi& api_;
};

}  // namespace zelvan::ui
