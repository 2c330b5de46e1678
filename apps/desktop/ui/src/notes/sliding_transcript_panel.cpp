/*
 * Slides a widget in and out by changing the width of the viewport around it, while the content
 * inside keeps its full width and is merely clipped. set() stores the width and wanted state, then
 * animates or jumps. Both ways end in apply(), which records the fraction, sizes the view and
 * hides it at zero.
 */
#include "notes/sliding_transcript_panel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVariantAnimation>

#include <cmath>

#include "notes/workspace_shell.h"

namespace zelvan::ui {

namespace {

constexpr int kPanelMotionMs = 220;

}  // namespace

SlidingTranscriptPanel::SlidingTranscriptPanel(QWidget* child, const WorkspaceShell& shell, qreal fraction,
                                               QWidget* parent)
    : QWidget(parent),
      shell_(shell),
      content_(new QWidget(this)),
      motion_(new QVariantAnimation(this)),
      open_(fraction > 0) {
  setObjectName(QStringLiteral("transcript-panel-viewport"));
  auto* row = new QHBoxLayout(content_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* divider = new QFrame(content_);
  divider->setFrameShape(QFrame::VLine);
  divider->setFixedWidth(1);
  row->addWidget(divider);
  if (child) row->addWidget(child, 1);
  motion_->setEasingCurve(QEasingCurve::InOutCubic);
  connect(motion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { apply(value.toReal()); });
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  // width_ is still 0 here, so even a fraction of 1 shows one pixel until set() brings the width.
  apply(fraction);
}

QSize SlidingTranscriptPanel::sizeHint() const {
  return {static_cast<int>(std::lround(fraction_ * (width_ + 1))), content_->sizeHint().height()};
}

void SlidingTranscriptPanel::set(bool open, qreal width) {
  width_ = width;
  const bool changed = open != open_;
  open_ = open;
  const qreal target = open ? 1 : 0;
  const int duration = shell_.motionMs(*this, kPanelMotionMs);
  // A repeated call mid-slide lets the motion run on; its next step already uses the new width_.
  if (!changed && motion_->state() == QAbstractAnimation::Running) return;
  if (!changed || duration <= 0) {
    motion_->stop();
    apply(target);
    return;
  }
  motion_->stop();
  motion_->setDuration(duration);
  // Starts from the present fraction, so a reversal halfway does not jump.
  motion_->setStartValue(fraction_);
  motion_->setEndValue(target);
  if (open) show();
  motion_->start();
}

void SlidingTranscriptPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  content_->setGeometry(0, 0, static_cast<int>(std::lround(width_ + 1)), height());
}

void SlidingTranscriptPanel::apply(qreal fraction) {
  fraction_ = fraction;
  // The extra pixel is the divider: width 300 at fraction 0.5 gives 150.5, rounded to 151.
  const int visible = static_cast<int>(std::lround(fraction * (width_ + 1)));
  setFixedWidth(visible);
  content_->setGeometry(0, 0, static_cast<int>(std::lround(width_ + 1)), height());
  // Closed, it takes no input or focus and leaves the accessibility tree;
  // its content stays as it was.
  setVisible(visible > 0);
}

}  // namespace zelvan::ui
