// A screen with the pages it opens above it, inside the same window: the
// top page alone is shown, under a "Back" button that returns to the one
// below it.
#pragma once

#include <QStackedWidget>

namespace zelvan::ui {

class PageStack final : public QStackedWidget {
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
