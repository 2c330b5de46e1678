// The past exports of one note, newest first, loaded page by page; the
// choices of any of them can be reused, and completed entries cleared in
// bounded batches.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "channel/src/clock.h"
#include "exports/note_exports.h"
#include "json/value.h"

class QScrollArea;
class QVBoxLayout;

namespace zelvan::ui {

struct NoteExportHistoryInputs {
  // The service of the sheet, unguarded.
  std::shared_ptr<NoteExports> exports;
  channel::Clock* clock = nullptr;
  QString documentId;
  // Whether the history may act now: the sheet is shown, not busy and allowed.
  std::function<bool()> allowed;
  // Fills the export form with an earlier selection.
  std::function<void(const core::json::Value&)> useChoices;
  // Asks whether to clear; the screen's own dialog when none is given.
  std::function<QCoro::Task<bool>()> confirm;
};

class NoteExportHistoryState final : public QObject {
  Q_OBJECT

 public:
  using Value = core::json::Value;

  explicit NoteExportHistoryState(NoteExportHistoryInputs inputs, QObject* parent = nullptr);
  ~NoteExportHistoryState() override;

  static QString formatLabel(const Value& format);
  static QString stateLabel(const QString& state);
  static QString stateExplanation(const QString& state);
  // "n segment was" / "n segments were" + " omitted because usable timing was unavailable."
  static QString skippedText(std::int64_t count);

  const std::vector<Value>& events() const { return events_; }
  std::optional<std::int64_t> next() const { return next_; }
  bool loading() const { return loading_; }
  bool clearing() const { return clearing_; }
  std::int64_t unreadable() const { return unreadable_; }
  std::optional<QString> error() const { return error_; }
  std::optional<QString> notice() const { return notice_; }
  bool allowed() const { return !in_.allowed || in_.allowed(); }
  const NoteExportHistoryInputs& inputs() const { return in_; }

  QCoro::Task<> load(bool more = false);
  QCoro::Task<> clear();
  void close();
  // The answer of allowed may have changed: the view draws again.
  void allowedChanged() { emit changed(); }

 signals:
  void changed();

 private:
  NoteExportHistoryInputs in_;
  bool shown_ = true;
  std::vector<Value> events_;
  std::optional<std::int64_t> next_;
  bool loading_ = true;
  bool clearing_ = false;
  std::int64_t unreadable_ = 0;
  std::optional<QString> error_;
  std::optional<QString> notice_;
};

// The History tab: loads the first page when it is built.
class NoteExportHistory final : public QWidget {
  Q_OBJECT

 public:
  explicit NoteExportHistory(NoteExportHistoryInputs inputs, QWidget* parent = nullptr);
  ~NoteExportHistory() override;
  NoteExportHistoryState& state() { return *state_; }

 private:
  void refresh();
  QWidget* eventCard(const core::json::Value& event);

  std::unique_ptr<NoteExportHistoryState> state_;
  QScrollArea* scroll_;
  QVBoxLayout* list_ = nullptr;
};

}  // namespace zelvan::ui
