// Stacks of pages of which one shows at a time.
#pragma once

#include <QWidget>

namespace zelvan::ui {

class ShownPageLayout;

// A stack whose sizes are its shown page's alone, as the shown page alone
// is laid out: the pages it hides are not asked (a hidden page of many rows
// would be measured on each layout pass of the shown one). Its size hint
// holds the shown page's height for the hint's width; it tells the layout
// around it of no height for other widths.
//
// Another page is shown as any widget is: the one shown before is hidden
// and the new one painted once. (A stacked widget turns the updates of all
// its pages off and on around the switch, which asks every widget of the
// page shown to paint itself on its own, again beside the page.)
class ShownPageStack : public QWidget {
  Q_OBJECT

 public:
  explicit ShownPageStack(QWidget* parent = nullptr);

  // The stack takes `page` as its child; the first page added shows, the
  // others are hidden until they are made current.
  int addWidget(QWidget* page);
  int insertWidget(int index, QWidget* page);
  // `page` leaves the stack (it stays the stack's child, hidden); the next
  // page shows in its place when it was the current one.
  void removeWidget(QWidget* page);

  int count() const;
  QWidget* widget(int index) const;
  int indexOf(const QWidget* page) const;
  int currentIndex() const;
  QWidget* currentWidget() const;

  // Shows the page at `index` and hides the one shown before. The focus
  // that was on the page hidden goes to the new page: to the widget that
  // had its focus, else to its first control, else to the page itself.
  void setCurrentIndex(int index);
  void setCurrentWidget(QWidget* page);

 signals:
  void currentChanged(int index);
  void widgetRemoved(int index);

 private:
  ShownPageLayout* pages_;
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
