// A scroll area that asks for the size of what it shows, and of its scroll
// bars while they show: a layout gives it that size, up to its maximum, and
// it scrolls only beyond it.
#pragma once

#include <QScrollArea>

namespace zelvan::ui {

class FittedScrollArea final : public QScrollArea {
 public:
  explicit FittedScrollArea(QWidget* parent = nullptr);
  // What it shows, whole; for what wraps to its width, the height at the
  // width it shows it.
  QSize sizeHint() const override;
  // It may be narrower than what it shows, which then scrolls sideways,
  // but no lower.
  QSize minimumSizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
};

}  // namespace zelvan::ui
