// A layout that places its items in rows at their size hints, wrapping
// onto a new row where the next one would not fit. An item wider than the
// row gets the row's width and, if it wraps what it holds, the height it
// needs at that width.
#pragma once

#include <QLayout>
#include <QWidget>

#include <vector>

namespace zelvan::ui {

class FlowLayout final : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent, int spacing = 8, Qt::Alignment rowAlignment = Qt::AlignTop);
  ~FlowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int place(const QRect& rect, bool apply) const;
  std::vector<QLayoutItem*> items_;
  int spacing_;
  Qt::Alignment rowAlignment_;
};

}  // namespace zelvan::ui
