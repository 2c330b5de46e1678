/*
 * Paints outline entries, opens action menus and keeps widgets only for the outline rows in view.
 * A new count, a resize and a scroll all lead to layOut, which compares the scroll position with
 * the built rows, retires those out of view and makes the ones that are lacking. A menu returns at
 * once and reports later through its callback.
 */
#include "mind_maps/mind_map_outline.h"

#include <QAction>
#include <QFontInfo>
#include <QMenu>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "mind_maps/mind_map_layout.h"

namespace zelvan::ui {

namespace {

constexpr int kMapMenuItemHeight = 48;

}  // namespace

// A menu of `items` under `anchor`, built now; the chosen item's value goes
// to `chosen`. It shows without waiting for the choice.
void popupMapMenu(QWidget* anchor, const std::vector<MapMenuItem>& items, std::function<void(QString)> chosen) {
  auto* menu = new QMenu(anchor);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setObjectName(QStringLiteral("map-menu"));
  // Named as the button it opens from: a screen reader tells whose it is.
  menu->setAccessibleName(anchor->accessibleName());
  menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: %1px; }").arg(kMapMenuItemHeight - 8));
  for (const MapMenuItem& item : items) {
    QAction* entry = menu->addAction(item.label);
    entry->setEnabled(item.enabled);
    // The value is copied because the choice comes after this function has returned; with the
    // anchor as context, the connection ends when the anchor is destroyed.
    QObject::connect(entry, &QAction::triggered, anchor, [chosen, value = item.value] { chosen(value); });
  }
  menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
}

void MapOutlineEntry::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const ThemeColors colors = mapColors(this);
  if (selected_ || hasFocus()) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(selected_ ? colors.primaryContainer : colors.surfaceContainerLow);
    painter.drawRoundedRect(rect(), 8, 8);
  }
  QFont title = font();
  title.setWeight(QFont::Medium);
  const QFontMetrics titleMetrics(title);
  QFont small = font();
  // QFontInfo gives a pixel size even when the font was set in points.
  small.setPixelSize(std::max(1, int(std::lround(QFontInfo(font()).pixelSize() * 0.85))));
  const QFontMetrics smallMetrics(small);
  const int width = std::max(0, this->width() - 16);
  // Centres the two lines as one block: height 48 with lines of 18 and 15 starts at 7.
  const int top = (height() - titleMetrics.height() - smallMetrics.height()) / 2;
  painter.setFont(title);
  painter.setPen(selected_ ? colors.onPrimaryContainer : colors.onSurface);
  painter.drawText(QRect(8, top, width, titleMetrics.height()), Qt::AlignVCenter | Qt::AlignLeft,
                   titleMetrics.elidedText(text(), Qt::ElideRight, width));
  painter.setFont(small);
  painter.setPen(colors.onSurfaceVariant);
  painter.drawText(QRect(8, top + titleMetrics.height(), width, smallMetrics.height()),
                   Qt::AlignVCenter | Qt::AlignLeft, smallMetrics.elidedText(subtitle_, Qt::ElideRight, width));
}

void MapOutline::layOut() {
  // Setting the scroll range can move the value and call back into here through scrollContentsBy,
  // which would change built_ halfway through.
  if (laying_) return;
  laying_ = true;
  QScrollBar* bar = verticalScrollBar();
  const int page = viewport()->height();
  bar->setRange(0, std::max(0, int(count_) * kMapOutlineRowHeight - page));
  bar->setPageStep(page);
  bar->setSingleStep(kMapOutlineRowHeight / 2);
  // Read after setRange, which may have lowered it for a shorter list.
  const int top = bar->value();
  const std::size_t first = std::size_t(top / kMapOutlineRowHeight);
  // With top 100 and page 200, rows 1 to 5 are built; the bound also holds when the list is empty.
  const std::size_t end = std::min(count_, std::size_t((top + page) / kMapOutlineRowHeight + 1));
  for (auto it = built_.begin(); it != built_.end();) {
    if (it->first < first || it->first >= end) {
      retire(it->second);
      it = built_.erase(it);
    } else {
      ++it;
    }
  }
  for (std::size_t index = first; index < end; ++index) {
    // A new index starts as a null pointer, which marks the row as still to be made; a kept row is
    // not made again, so changed content needs setCount.
    QWidget*& row = built_[index];
    if (!row) {
      row = make_(index, viewport());
      row->show();
    }
    // Kept rows are moved too, since their place depends on the scroll value.
    row->setGeometry(0, int(index) * kMapOutlineRowHeight - top, viewport()->width(), kMapOutlineRowHeight);
  }
  laying_ = false;
}

}  // namespace zelvan::ui
