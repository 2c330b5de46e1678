/*
 * Breaks a list of items into rows and gives each item its rectangle. One routine, place, both
 * measures and lays out, so the height reported for a width comes from the same row breaks that
 * setGeometry applies. The layout owns its items from addItem until takeAt hands one back. Items
 * that report themselves empty, such as hidden widgets, take neither room nor spacing in a row.
 */
#include "widgets/flow_layout.h"

#include <algorithm>

namespace zelvan::ui {

FlowLayout::FlowLayout(QWidget* parent, int spacing, Qt::Alignment rowAlignment)
    : QLayout(parent), spacing_(spacing), rowAlignment_(rowAlignment) {
  // Without this the style's default margins would surround the rows.
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  for (QLayoutItem* item : items_) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.push_back(item); }

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<std::size_t>(index)];
  items_.erase(items_.begin() + index);
  return item;
}

namespace {

// An item's size in a row `width` wide: its size hint, no wider than the
// row, and as high as it needs at that width when it wraps what it holds.
QSize fitted(const QLayoutItem* item, int width) {
  QSize size = item->sizeHint();
  if (size.width() <= width) return size;
  size.setWidth(width);
  // A hint of 300 by 20 that needs a height of 60 in a row of 120 becomes 120 by 60; the height
  // never drops below the hint's.
  if (item->hasHeightForWidth()) size.setHeight(std::max(size.height(), item->heightForWidth(width)));
  return size;
}

}  // namespace

int FlowLayout::heightForWidth(int width) const { return place(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
  QSize size;
  // The widest and the highest minimum, not a sum: 80 by 20 and 50 by 30 give 80 by 30.
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins margins = contentsMargins();
  return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const {
  int width = 0;
  int height = 0;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    width += (width ? spacing_ : 0) + item->sizeHint().width();
    height = std::max(height, item->sizeHint().height());
  }
  const QMargins margins = contentsMargins();
  return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  place(rect, true);
}

int FlowLayout::place(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  int y = area.y();
  std::size_t rowStart = 0;
  int height = 0;
  // Lays out one row once its items are known, aligned in its height.
  const auto finishRow = [&](std::size_t end) {
    if (!apply) return;
    int x = area.x();
    for (std::size_t i = rowStart; i < end; ++i) {
      QLayoutItem* item = items_[i];
      if (item->isEmpty()) continue;
      const QSize size = fitted(item, area.width());
      // An item 20 high in a row 30 high starts 5 below the row's top when centred.
      const int top = rowAlignment_ & Qt::AlignVCenter ? y + (height - size.height()) / 2 : y;
      item->setGeometry(QRect(QPoint(x, top), size));
      x += size.width() + spacing_;
    }
  };
  int x = area.x();
  for (std::size_t i = 0; i < items_.size(); ++i) {
    QLayoutItem* item = items_[i];
    if (item->isEmpty()) continue;
    const QSize size = fitted(item, std::max(1, area.width()));
    // The first item of a row never wraps, however narrow the area. With spacing 8 and a width of
    // 100, items 40 wide start at 0 and 48; a third would end at 136, so it opens a new row.
    if (x > area.x() && x + size.width() > area.x() + area.width()) {
      // Must come before y, rowStart and height change, since the lambda reads them by reference.
      finishRow(i);
      y += height + spacing_;
      rowStart = i;
      x = area.x();
      height = 0;
    }
    x += size.width() + spacing_;
    height = std::max(height, size.height());
  }
  // No later item wraps to close the last row, so it is closed here.
  finishRow(items_.size());
  const QMargins margins = contentsMargins();
  return y + height - rect.y() + margins.bottom();
}

}  // namespace zelvan::ui
