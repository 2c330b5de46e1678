/*
 * Keeps a full message and derives from it what a banner shows, and puts short-lived labels on a
 * window. The banner never overwrites the message it was given: a change of width, font or style
 * runs the same layout step again, so widening brings back text that narrowing had cut. The
 * details dialog reads the full message too. Dismissing only calls the caller's callback; the
 * banner does not hide itself. The short-lived label has no link to the banner and is removed by
 * the given clock.
 */
#include "widgets/workspace_message.h"

#include <QAccessible>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include "widgets/accessible_roles.h"
#include "widgets/controls.h"

namespace zelvan::ui {

namespace message_parts {

constexpr int kSide = 16;
constexpr int kTop = 10;
constexpr char kToastName[] = "transientMessage";

void announce(QWidget* widget) {
  QAccessibleEvent event(widget, QAccessible::Alert);
  QAccessible::updateAccessibility(&event);
}

}  // namespace message_parts

// Lets QTextLayout break the text, copies the lines before the last allowed one, and fits the
// remainder into that last one. With four lines, the first three are copied and the fourth is
// elided. `lines` must be at least 1.
QString elideToLines(const QString& text, const QFont& font, int width, int lines) {
  QString flowing = text;
  // QTextLayout breaks at a line separator, not at a line feed. One character replaces one, so the
  // layout's offsets stay valid in `flowing`.
  flowing.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(flowing, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList shown;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(std::max(1, width));
    if (shown.size() == lines - 1) {
      // The last line that fits: what is left, cut to the width.
      QString rest = flowing.mid(line.textStart());
      // Asked only after the width is set, since the next line starts where this one ends.
      const bool more = layout.createLine().isValid();
      rest.replace(QChar::LineSeparator, QLatin1Char(' '));
      const QFontMetrics metrics(font);
      QString last = metrics.elidedText(rest.trimmed(), Qt::ElideRight, std::max(1, width));
      if (more && !last.endsWith(QChar(0x2026))) last += QChar(0x2026);
      shown << last;
      break;
    }
    // A line's length includes its trailing spaces and its separator; left in, the separator would
    // add a second break to the joined text. A blank line becomes an empty piece and is kept.
    QString piece = flowing.mid(line.textStart(), line.textLength());
    while (!piece.isEmpty() && (piece.back().isSpace() || piece.back() == QChar::LineSeparator)) piece.chop(1);
    shown << piece;
  }
  layout.endLayout();
  return shown.join(QLatin1Char('\n'));
}

WorkspaceMessage::WorkspaceMessage(QString message, std::function<void()> onDismiss, QWidget* parent)
    : QWidget(parent), message_(std::move(message)), onDismiss_(std::move(onDismiss)) {
  setProperty("role", QStringLiteral("banner"));
  // A plain QWidget subclass paints a style sheet background only with this attribute.
  setAttribute(Qt::WA_StyledBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(message_parts::kSide, message_parts::kTop, message_parts::kSide, message_parts::kTop);
  text_ = new QLabel(this);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The whole message, so a screen reader is not limited to the cut text.
  text_->setAccessibleName(message_);
  // Told as every message of what an action did is: a notification.
  announceAsNotice(text_);
  column->addWidget(text_);
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  details_ = themedButton(QStringLiteral("Details"), "text", this);
  dismiss_ = themedButton(QStringLiteral("Dismiss"), "text", this);
  actions->addWidget(details_);
  actions->addWidget(dismiss_);
  column->addLayout(actions);
  connect(details_, &QPushButton::clicked, this, &WorkspaceMessage::openDetails);
  connect(dismiss_, &QPushButton::clicked, this, [this] {
    if (onDismiss_) onDismiss_();
  });
  // Comes last because it uses the label and the details button.
  layOut(width());
}

QString WorkspaceMessage::shownText() const { return text_->text(); }

// Chooses the form for a width: 599 is narrow, 600 is not. At 320 the text gets 320 - 2 * 16 = 288
// pixels. The width is recorded so that resizeEvent can tell whether anything changed.
void WorkspaceMessage::layOut(int width) {
  laidOutWidth_ = width;
  narrow_ = width < kNarrowBelow;
  details_->setVisible(narrow_);
  if (narrow_) {
    // The lines are already broken; wrapping them again could give more than kNarrowLines.
    text_->setWordWrap(false);
    text_->setText(elideToLines(message_, text_->font(), width - 2 * message_parts::kSide, kNarrowLines));
  } else {
    text_->setWordWrap(true);
    text_->setText(message_);
  }
}

void WorkspaceMessage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A change of height alone moves no line break.
  if (width() != laidOutWidth_) layOut(width());
}

void WorkspaceMessage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Line breaks depend on the font, so this runs even at an unchanged width.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) layOut(width());
}

void WorkspaceMessage::openDetails() {
  if (dialog_) return;
  auto* dialog = new QDialog(this);
  // Deleting the dialog clears the QPointer `dialog_`, which lets openDetails open a new one.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAttribute(Qt::WA_WindowPropagation);
  dialog->setWindowTitle(QStringLiteral("Details"));
  dialog->setAccessibleName(QStringLiteral("Details"));
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(styledLabel(QStringLiteral("Details"), "title", dialog));
  auto* text = new QPlainTextEdit(message_, dialog);
  text->setReadOnly(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text->setAccessibleName(QStringLiteral("Message details"));
  column->addWidget(text);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* close = themedButton(QStringLiteral("Close"), "text");
  buttons->addButton(close, QDialogButtonBox::RejectRole);
  connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  column->addWidget(buttons);
  dialog->resize(480, 360);
  dialog_ = dialog;
  // Returns at once, unlike exec(), so the dialog outlives this call.
  dialog->open();
}

void showTransientMessage(QWidget* anchor, const QString& text, channel::Clock& clock,
                          channel::Clock::Duration duration) {
  QWidget* window = anchor->window();
  const QString name = QLatin1String(message_parts::kToastName);
  // Found by object name, so a new message replaces the former one instead of covering it.
  for (QLabel* former : window->findChildren<QLabel*>(name, Qt::FindDirectChildrenOnly)) delete former;
  auto* toast = new QLabel(text, window);
  toast->setObjectName(name);
  toast->setProperty("role", QStringLiteral("toast"));
  toast->setAccessibleName(text);
  announceAsNotice(toast);
  toast->setWordWrap(true);
  toast->setMaximumWidth(std::max(200, window->width() - 48));
  // The position below is computed from the size, so the label must have its final size first.
  toast->adjustSize();
  toast->move((window->width() - toast->width()) / 2, window->height() - toast->height() - 24);
  toast->show();
  toast->raise();
  message_parts::announce(toast);
  // The label may be gone before the time is up, replaced or deleted with its window. The pointer
  // is then null and the delete does nothing, so an old timer cannot remove a newer message.
  QPointer<QLabel> shown = toast;
  clock.oneShot(duration, [shown] { delete shown.data(); });
}

}  // namespace zelvan::ui
