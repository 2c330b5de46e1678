// The review of saved versions: the list of items whose edits conflict or
// that keep earlier saved versions, and the page of one item where the user
// compares its versions field by field and chooses the one to use. Nothing
// is merged; the other versions stay saved. Both pages stop every request
// and disable every control while the notebook is busy, and read again once
// it is free.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "devices/sync_conflicts.h"
#include "json/value.h"

class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace zelvan::ui {

class ChangeSignal;

// A confirmation asked before a version is chosen.
struct VersionQuestion {
  QString title;
  QString text;
  QString confirm;
};
// Answers true for the confirm button, false for "Cancel" and nothing when
// the dialog was closed otherwise.
using VersionAsk = std::function<QCoro::Task<std::optional<bool>>(VersionQuestion)>;
// The dialog of the system: "Cancel" and the filled confirm button.
QCoro::Task<std::optional<bool>> askWithDialog(QWidget* parent, VersionQuestion question);

// The sentence shown for a failed list, read or choice.
QString versionReviewError(const std::exception_ptr& failure);

struct VersionReviewSetup {
  SyncConflicts* conflicts = nullptr;
  // Notified on each change of its state; may be null when the opener calls
  // `activity` itself.
  ChangeSignal* changes = nullptr;
  // True while review must pause.
  std::function<bool()> paused;
  // Unset: the system's dialog.
  VersionAsk ask;
};

// The page of one listed item.
class ConflictReview final : public QWidget {
  Q_OBJECT

 public:
  ConflictReview(VersionReviewSetup setup, core::json::Value item, bool history, QWidget* parent = nullptr);

  QCoro::Task<> load(bool more = false);
  QCoro::Task<> choose(core::json::Value version);
  // Follows a change of the pause test.
  void activity();

  const std::vector<core::json::Value>& versions() const { return versions_; }
  bool dirty() const { return dirty_; }

 signals:
  // The page ends: true after a version was chosen, false on "Back".
  void finished(bool chosen);

 private:
  std::function<bool()> allowedFor(std::int64_t generation);
  static bool current(const QPointer<ConflictReview>& self, std::int64_t generation);
  void fail(const std::exception_ptr& failure);
  void redraw();
  QWidget* versionCard(const core::json::Value& version, bool enabled);

  VersionReviewSetup setup_;
  core::json::Value item_;
  bool history_;
  std::vector<core::json::Value> versions_;
  QStringList expected_;
  std::optional<std::int64_t> next_;
  bool loading_ = false;
  bool choosing_ = false;
  bool dirty_ = false;
  bool wasPaused_ = false;
  std::optional<QString> error_;
  std::int64_t generation_ = 0;
  QVBoxLayout* column_ = nullptr;
  QWidget* refresh_ = nullptr;
};

// The screen "Review saved versions".
class SyncConflictsScreen final : public QWidget {
  Q_OBJECT

 public:
  // `onResolved` is awaited after a version was chosen.
  SyncConflictsScreen(VersionReviewSetup setup, std::function<QCoro::Task<>()> onResolved,
                      QWidget* parent = nullptr);

  QCoro::Task<> load(bool more = false);
  // Conflicts (false) or saved versions (true).
  void setHistory(bool history);
  void review(core::json::Value item);
  void activity();

  // The review page shown above the list, or null.
  ConflictReview* openReview() const { return review_; }
  const std::vector<core::json::Value>& items() const { return items_; }

 private:
  std::function<bool()> allowedFor(std::int64_t generation);
  static bool current(const QPointer<SyncConflictsScreen>& self, std::int64_t generation);
  QCoro::Task<> reviewEnded(bool chosen);
  void redraw();
  QWidget* itemRow(const core::json::Value& item, bool paused);
  static QString checkProgressText(int steps);

  VersionReviewSetup setup_;
  std::function<QCoro::Task<>()> onResolved_;
  std::vector<core::json::Value> items_;
  bool history_ = false;
  bool loading_ = false;
  bool preparing_ = false;
  // The requests of this load that answered an empty page still preparing,
  // and the line that tells them.
  int checkSteps_ = 0;
  QPointer<QLabel> checkProgress_;
  std::optional<QString> error_;
  std::optional<QString> notice_;
  std::optional<std::int64_t> next_;
  std::int64_t generation_ = 0;
  bool wasPaused_ = false;
  QStackedLayout* pages_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QWidget* refresh_ = nullptr;
  QPointer<ConflictReview> review_;
};

}  // namespace zelvan::ui
