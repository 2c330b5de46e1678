// The dialog of a notebook overview's revisions: the newest page first,
// older pages appended on request, each revision marked as the user's
// correction or a model draft with its local time; the user pins one or
// goes back to following the latest, and a successful choice closes it.
// Replies that arrive after it closed are dropped.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/storage_scheduler.h"
#include "json/value.h"
#include "library/notebook_overview.h"

class QVBoxLayout;

namespace zelvan::ui {

class OverviewVersions final : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kWidth = 600;

  // Loads the first page on the next turn of the event loop.
  OverviewVersions(NotebookOverview api, std::optional<QString> selectedRevisionId, QWidget* parent = nullptr);
  ~OverviewVersions() override;

  // Opens the dialog over `parent` and completes once it has closed.
  static QCoro::Task<> ask(QWidget* parent, NotebookOverview api, std::optional<QString> selectedRevisionId);

  // The next page (the first when none was loaded), appended.
  QCoro::Task<> load();
  // Pins a revision, or follows the latest again with none; closes on
  // success.
  QCoro::Task<> select(std::optional<QString> revisionId);

  const std::vector<core::json::Value>& versions() const { return versions_; }
  bool loading() const { return loading_; }
  const std::optional<std::int64_t>& next() const { return next_; }
  const std::optional<QString>& error() const { return error_; }
  const OneShot<bool>& closed() const { return closed_; }

  void done(int result) override;

 private:
  bool stillOpen() const { return !closed_.done(); }
  void redraw();
  QWidget* entry(const core::json::Value& revision, QWidget* parent);

  NotebookOverview api_;
  std::optional<QString> selected_;
  std::vector<core::json::Value> versions_;
  bool loading_ = false;
  std::optional<std::int64_t> next_;
  std::optional<QString> error_;
  OneShot<bool> closed_;
  QVBoxLayout* content_ = nullptr;
};

}  // namespace zelvan::ui
