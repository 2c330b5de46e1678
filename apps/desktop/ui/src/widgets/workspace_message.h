// The banner of the notebook's current message above the workspace, until
// the user dismisses it; on a narrow area the text is cut after four lines
// and offered whole in a dialog. And the short-lived message that a view
// shows at the bottom of its window.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

#include "channel/src/clock.h"

#include <QDialog>
class QLabel;
class QPushButton;

namespace zelvan::ui {

class WorkspaceMessage final : public QWidget {
  Q_OBJECT

 public:
  WorkspaceMessage(QString message, std::function<void()> onDismiss, QWidget* parent = nullptr);

  // Narrow below this width.
  static constexpr int kNarrowBelow = 600;
  static constexpr int kNarrowLines = 4;

  bool narrow() const { return narrow_; }
  // The text as shown: whole, or cut with an ellipsis when narrow.
  QString shownText() const;
  QPushButton* detailsButton() const { return details_; }
  QPushButton* dismissButton() const { return dismiss_; }
  // The open details dialog, if any.
  QDialog* detailsDialog() const { return dialog_; }
  void openDetails();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void layOut(int width);

  QString message_;
  std::function<void()> onDismiss_;
  QLabel* text_;
  QPushButton* details_;
  QPushButton* dismiss_;
  QPointer<QDialog> dialog_;
  bool narrow_ = false;
  int laidOutWidth_ = -1;
};

// `text` at `lines` lines at most of `width` in `font`; the last one ends
// with an ellipsis when the text goes on.
QString elideToLines(const QString& text, const QFont& font, int width, int lines);

// Shows `text` at the bottom of the window of `anchor` for `duration` of
// `clock`, announced to screen readers as a notification.
void showTransientMessage(QWidget* anchor, const QString& text, channel::Clock& clock,
                          channel::Clock::Duration duration);

}  // namespace zelvan::ui
