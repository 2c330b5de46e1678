// The mind map of a notebook's overview, served to the ordinary mind-map
// view: collapsing a branch stays with this object, every other map command
// travels inside a "notebook_overview" command, and every command of
// another family goes to the backend unchanged.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

#include "engine/backend.h"
#include "json/value.h"
#include "library/notebook_overview.h"

namespace zelvan::ui {

class NotebookMapApi final : public NotebookApi {
 public:
  // `ownerAccount` is set for a notebook that another account shares.
  explicit NotebookMapApi(NotebookOverview api, std::optional<QString> ownerAccount = std::nullopt)
      : api_(std::move(api)), ownerAccount_(std::move(ownerAccount)) {}

  QCoro::Task<core::json::Value> call(core::json::Value command) override;

  // The collapsed branches, in the order they were collapsed.
  const QStringList& collapsedIds() const { return collapsedIds_; }

 private:
  NotebookOverview api_;
  std::optional<QString> ownerAccount_;
  QStringList collapsedIds_;
};

}  // namespace zelvan::ui
