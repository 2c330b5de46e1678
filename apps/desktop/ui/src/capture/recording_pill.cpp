/*
 * Draws the collapsed pill as a wide text button holding the state dot, the elapsed time and the
 * state word, with a separate stop button beside it. The constructor builds the widgets once,
 * without values; refresh() then fills them from inputs_, and runs again after setInputs() or a
 * change of parent. Clicks go back out through the actions held in inputs_.
 */
#include "capture/recording_pill.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "capture/recording_view_parts.h"
#include "records/note.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

using namespace recording_view_parts;

HeroCapturePill::HeroCapturePill(HeroCapturePillInputs inputs, QWidget* parent)
    : QFrame(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("heroCapturePill"));
  setProperty("captureRole", QStringLiteral("pill"));
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(16);
  shadow->setOffset(0, 4);
  shadow->setColor(QColor(0, 0, 0, 60));
  setGraphicsEffect(shadow);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(6, 4, 6, 4);
  body_ = themedButton(QString(), "text", this);
  body_->setProperty("captureRole", QStringLiteral("pillBody"));
  auto* inside = new QHBoxLayout(body_);
  inside->setContentsMargins(12, 0, 8, 0);
  dot_ = new StateDot(body_);
  inside->addWidget(dot_);
  elapsed_ = new ElapsedLabel(16, body_);
  // The labels inside the button let the mouse through, so that a click on the time or the word
  // still lands on body_.
  elapsed_->setAttribute(Qt::WA_TransparentForMouseEvents);
  inside->addWidget(elapsed_);
  state_ = new QLabel(body_);
  state_->setProperty("captureRole", QStringLiteral("muted"));
  state_->setAttribute(Qt::WA_TransparentForMouseEvents);
  inside->addWidget(state_);
  auto* more = new QLabel(body_);
  more->setPixmap(makeIcon(Icon::expandMore, CaptureColors::of(Brightness::light).muted, 18).pixmap(18, 18));
  more->setAttribute(Qt::WA_TransparentForMouseEvents);
  inside->addWidget(more);
  // The action is read from inputs_ at the click, so a later setInputs() needs no new connection.
  connect(body_, &QPushButton::clicked, this, [this] { call(inputs_.onExpand); });
  row->addWidget(body_);
  stop_ = iconButton(QStringLiteral("Stop recording"), Icon::stop, "record", this);
  stop_->setProperty("captureRole", QStringLiteral("record"));
  stop_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(stop_, &QPushButton::clicked, this, [this] { call(inputs_.onStop); });
  row->addWidget(stop_);
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  setStyleSheet(captureSheet(CaptureColors::around(this)));
  refresh();
}

void HeroCapturePill::setInputs(HeroCapturePillInputs inputs) {
  inputs_ = std::move(inputs);
  refresh();
}

void HeroCapturePill::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  // The colours depend on where the pill sits, so a new parent calls for a new style sheet and a
  // new dot colour.
  if (event->type() == QEvent::ParentChange) {
    setStyleSheet(captureSheet(CaptureColors::around(this)));
    refresh();
  }
}

void HeroCapturePill::refresh() {
  const CaptureColors colors = CaptureColors::around(this);
  // The header declares these two only as QWidget and QLabel; the casts hold because the
  // constructor makes exactly a StateDot and an ElapsedLabel.
  static_cast<StateDot*>(dot_)->set(!inputs_.paused, colors.recording);
  static_cast<ElapsedLabel*>(elapsed_)->showTime(inputs_.elapsedMs);
  const QString word = inputs_.paused ? kPaused : kRecording;
  setTextOnce(state_, word);
  // The body reads as one button: what it shows, and where it leads.
  setAccessibleNameOnce(body_, formatTime(inputs_.elapsedMs) + QLatin1Char(' ') + word);
  const QString description = QStringLiteral("Show the recording panel");
  if (body_->accessibleDescription() != description) body_->setAccessibleDescription(description);
  setTip(stop_, inputs_.stopping ? QStringLiteral("Saving recording") : QStringLiteral("Stop recording"));
  // While stopping, the button stays in place but disabled, so a second click cannot call onStop
  // again; the body can still expand the panel.
  stop_->setEnabled(!inputs_.stopping);
}

}  // namespace zelvan::ui
