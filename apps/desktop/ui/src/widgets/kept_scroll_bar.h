// A scroll bar that keeps the last picture its style drew of it and shows
// that picture again while nothing it is drawn from has changed (its size,
// orientation, direction, range, position, page, state, palette, style and
// pixel ratio) and the pointer is off it and no button is held. A page
// shown again, or a window drawn twice in one frame, then copies the bar
// instead of filling its gradients anew, which the raster engine spreads
// over its worker threads for every long bar.
#pragma once

#include <QPixmap>
#include <QScrollBar>

namespace zelvan::ui {

class KeptScrollBar final : public QScrollBar {
 public:
  explicit KeptScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // What the picture was drawn from.
  struct Key {
    QSize size;
    Qt::Orientation orientation = Qt::Vertical;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    int minimum = 0;
    int maximum = 0;
    int position = 0;
    int page = 0;
    int state = 0;
    bool upsideDown = false;
    qint64 palette = 0;
    const void* style = nullptr;
    qreal ratio = 1;
    bool operator==(const Key&) const = default;
  };

  Key key_;
  QPixmap picture_;
};

}  // namespace zelvan::ui
