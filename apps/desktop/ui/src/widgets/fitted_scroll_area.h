// A scroll area that asks for the size of what it shows, and of its scroll
// bars while they show: a layout gives it that size, up to its maximum, and
// it scrolls only beyond it.
#pragma once

#include <QScrollArea>

namespace zelvan::ui {

class FittedScrollArea final : public QScrollArea {
 public:
  explicit FittedScrollArea(QWidget* parent = nullptr);
  // What it shows, whole. What it may not scroll sideways (its horizontal
  // bar always off) and that wraps to its width is as high as it is at the
  // width it is shown; the rest keeps the height it asks for, and scrolls
  // sideways where it is narrower.
  QSize sizeHint() const override;
  // It may be narrower than what it shows, which then scrolls sideways,
  // but no lower; what wraps to its width may be lower, and scrolls down.
  // (A layout gives it less than it asks only where its vertical size
  // policy lets it shrink.)
  QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool wrapsToWidth() const;
};

}  // namespace zelvan::ui
