// "Review recovered versions": the versions that a recovery from an old
// server set aside because this device had its own different copy, and the
// page of one of them beside the current version, to keep it as a
// separate note or to keep the current version and mark it reviewed.
// Both pages pause while the notebook is busy and read again once it is
// free; work overtaken by a pause, a newer load or the page closing is
// dropped without a word.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "devices/legacy_recovery_review.h"
#include "json/value.h"

class QBoxLayout;
class QStackedLayout;
class QVBoxLayout;

namespace zelvan::ui {

class ChangeSignal;

struct RecoveredVersionsSetup {
  std::shared_ptr<LegacyRecoveryReview> review;
  // Notifies each change of busy; may be null when the opener calls
  // `activity` itself.
  ChangeSignal* changes = nullptr;
  // True while the notebook is busy.
  std::function<bool()> busy;
  // Reloads the notebook's notes after a choice.
  std::function<QCoro::Task<>()> refresh;
};

// One set-aside version beside the current one.
class RecoveredVersionPage final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kSideBySideWidth = 760;

  RecoveredVersionPage(RecoveredVersionsSetup setup, core::json::Value item, QWidget* parent = nullptr);

  QCoro::Task<> load();
  QCoro::Task<> choose(bool keepSeparate);
  void activity();

  const std::optional<core::json::Value>& detail() const { return detail_; }
  bool stale() const { return stale_; }
  // Whether the two cards stand side by side.
  bool sideBySide() const;

 signals:
  // The page ends: with the answer of the choice made, or none on "Back".
  void finished(std::optional<core::json::Value> answer);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  LegacyRecoveryReview::Current currentFor(std::int64_t generation);
  static bool current(const QPointer<RecoveredVersionPage>& self, std::int64_t generation);
  void pause();
  void redraw();
  void placeCards();

  RecoveredVersionsSetup setup_;
  core::json::Value item_;
  std::optional<core::json::Value> detail_;
  std::optional<QString> error_;
  bool loading_ = false;
  bool choosing_ = false;
  bool paused_ = false;
  bool stale_ = false;
  std::int64_t generation_ = 0;
  QVBoxLayout* column_ = nullptr;
  QWidget* refresh_ = nullptr;
  QBoxLayout* cards_ = nullptr;
};

// The list of versions waiting for review.
class LegacyRecoveryScreen final : public QWidget {
  Q_OBJECT

 public:
  static inline const QString kPausedLine =
      QStringLiteral("Review pauses while recording or other notebook work is finishing.");

  explicit LegacyRecoveryScreen(RecoveredVersionsSetup setup, QWidget* parent = nullptr);

  QCoro::Task<> load(bool more = false);
  // Opens the page of a listed version above the list.
  void open(core::json::Value item);
  void activity();

  // An item's date as shown: its medium date, or "Date unavailable".
  static QString dateOf(const core::json::Value& item);

  const std::vector<core::json::Value>& items() const { return items_; }
  const std::optional<QString>& notice() const { return notice_; }
  RecoveredVersionPage* openVersion() const { return version_; }

 private:
  LegacyRecoveryReview::Current currentFor(std::int64_t generation);
  static bool current(const QPointer<LegacyRecoveryScreen>& self, std::int64_t generation);
  QCoro::Task<> versionClosed(std::optional<core::json::Value> answer);
  void redraw();

  RecoveredVersionsSetup setup_;
  std::vector<core::json::Value> items_;
  bool loading_ = false;
  bool paused_ = false;
  std::int64_t generation_ = 0;
  std::optional<std::int64_t> next_;
  std::optional<QString> error_;
  std::optional<QString> notice_;
  QStackedLayout* pages_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QWidget* refresh_ = nullptr;
  QPointer<RecoveredVersionPage> version_;
};

}  // namespace zelvan::ui
