// Stacks of pages of which one shows at a time.
#pragma once

#include <QStackedWidget>

class QLayoutItem;

namespace zelvan::ui {

// A stack whose sizes are its shown page's alone, as the shown page alone
// is laid out: the pages it hides are not asked (a hidden page of many rows
// would be measured on each layout pass of the shown one). Its size hint
// holds the shown page's height for the hint's width; it tells the layout
// around it of no height for other widths, which its stacked layout would
// ask of every page.
class ShownPageStack : public QStackedWidget {
  Q_OBJECT

 public:
  explicit ShownPageStack(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override;

 private:
  QLayoutItem* shownItem() const;
};

// A screen with the pages it opens above it, inside the same window: the
// top page alone is shown, under a "Back" button that returns to the one
// below it.
class PageStack final : public ShownPageStack {
  Q_OBJECT

 public:
  explicit PageStack(QWidget* parent = nullptr);
  ~PageStack() override;

  // The screen at the bottom, set once; the stack owns it.
  void setBase(QWidget* base);
  QWidget* base() const { return base_; }
  // Shows `page` above the others; the stack owns it. A page destroyed
  // elsewhere leaves the stack.
  void push(QWidget* page);
  // The pages above the base, the top one last.
  QList<QWidget*> pages() const;

 private:
  void remove(QWidget* frame);

  QWidget* base_ = nullptr;
};

}  // namespace zelvan::ui
