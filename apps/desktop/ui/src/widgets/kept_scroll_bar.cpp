#include "widgets/kept_scroll_bar.h"

#include <QGuiApplication>
#include <QPainter>
#include <QStyleOptionSlider>

namespace zelvan::ui {

KeptScrollBar::KeptScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent) {}

void KeptScrollBar::paintEvent(QPaintEvent* event) {
  // Under the pointer or held, the bar shows which of its parts is hovered
  // or pressed, which only it knows: it is drawn as any bar.
  if (underMouse() || isSliderDown() || QGuiApplication::mouseButtons() != Qt::NoButton) {
    picture_ = QPixmap();
    QScrollBar::paintEvent(event);
    return;
  }
  QStyleOptionSlider option;
  initStyleOption(&option);
  option.subControls = QStyle::SC_All;
  option.activeSubControls = QStyle::SC_None;
  const Key key{size(),
                option.orientation,
                option.direction,
                option.minimum,
                option.maximum,
                option.sliderPosition,
                option.pageStep,
                int(option.state),
                option.upsideDown,
                option.palette.cacheKey(),
                style(),
                devicePixelRatioF()};
  if (picture_.isNull() || key != key_) {
    picture_ = QPixmap(size() * key.ratio);
    picture_.setDevicePixelRatio(key.ratio);
    picture_.fill(Qt::transparent);
    QPainter painter(&picture_);
    style()->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, this);
    key_ = key;
  }
  QPainter painter(this);
  painter.drawPixmap(0, 0, picture_);
}

}  // namespace zelvan::ui
