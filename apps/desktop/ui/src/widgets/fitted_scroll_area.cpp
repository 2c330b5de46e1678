#include "widgets/fitted_scroll_area.h"

#include <QEvent>
#include <QResizeEvent>
#include <QScrollBar>

namespace zelvan::ui {

FittedScrollArea::FittedScrollArea(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  horizontalScrollBar()->installEventFilter(this);
  verticalScrollBar()->installEventFilter(this);
}

QSize FittedScrollArea::sizeHint() const {
  const int frame = 2 * frameWidth();
  const QWidget* shown = widget();
  QSize size = shown ? shown->sizeHint() : QSize(0, 0);
  if (wrapsToWidth()) size.setHeight(shown->heightForWidth(viewport()->width()));
  size += QSize(frame, frame);
  if (verticalScrollBar()->isVisible()) size.rwidth() += verticalScrollBar()->sizeHint().width();
  if (horizontalScrollBar()->isVisible()) size.rheight() += horizontalScrollBar()->sizeHint().height();
  return size;
}

QSize FittedScrollArea::minimumSizeHint() const {
  // What wraps to its width scrolls down instead of sideways: it may be as
  // low as its layout needs.
  if (wrapsToWidth()) return {0, 0};
  return {0, sizeHint().height()};
}

bool FittedScrollArea::eventFilter(QObject* watched, QEvent* event) {
  const bool bar = (watched == horizontalScrollBar() || watched == verticalScrollBar()) &&
                   (event->type() == QEvent::Show || event->type() == QEvent::Hide);
  // What it shows asks for another size when its layout changes.
  if (bar || (watched == widget() && event->type() == QEvent::LayoutRequest)) updateGeometry();
  return QScrollArea::eventFilter(watched, event);
}

void FittedScrollArea::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  // What wraps to its width needs another height at another width.
  if (event->size().width() != event->oldSize().width() && wrapsToWidth()) updateGeometry();
}

bool FittedScrollArea::wrapsToWidth() const {
  return horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff && widget() && widget()->hasHeightForWidth();
}

}  // namespace zelvan::ui
