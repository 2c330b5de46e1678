// The controls of a screen that cannot be told from what they stand on:
// check boxes and radio buttons whose box or ring, and icons shown as
// pictures, whose strongest pixel reaches less than 3:1 against the colour
// around them (text has its own 4.5:1). Disabled controls are left out, as
// they are meant to be muted.
#pragma once

#include <QCheckBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QRadioButton>
#include <QRegion>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <algorithm>

#include "widget_lookup.h"
#include "widgets/controls.h"
#include "widgets/theme.h"

namespace desktop_testing {

namespace faint_controls_parts {

constexpr double kLeast = 3.0;
constexpr int kRing = 3;  // pixels around a part that tell its background
constexpr int kIconSide = 48;

// The colour most pixels of the ring around `part` have.
inline QColor around(const QImage& image, const QRect& part) {
  QHash<QRgb, int> counts;
  const QRect outer = part.adjusted(-kRing, -kRing, kRing, kRing).intersected(image.rect());
  for (int y = outer.top(); y <= outer.bottom(); ++y) {
    for (int x = outer.left(); x <= outer.right(); ++x) {
      if (!part.contains(x, y)) ++counts[image.pixel(x, y) & 0xffffff];
    }
  }
  QRgb most = 0;
  int seen = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
    if (it.value() > seen) {
      most = it.key();
      seen = it.value();
    }
  }
  return QColor(most);
}

// The strongest contrast of a pixel of `part` against its background.
inline double strongest(const QImage& image, const QRect& part) {
  const QColor background = around(image, part);
  double best = 1.0;
  const QRect inside = part.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      best = std::max(best, zelvan::ui::contrastRatio(QColor(image.pixel(x, y)), background));
    }
  }
  return best;
}

// The box or ring of a check box or radio button, or the whole of a
// switch, in `widget`'s own coordinates.
inline QRect markOf(QAbstractButton* button) {
  if (dynamic_cast<zelvan::ui::Switch*>(button)) return button->rect();
  QStyleOptionButton option;
  option.initFrom(button);
  const bool radio = qobject_cast<QRadioButton*>(button) != nullptr;
  return button->style()->subElementRect(radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator,
                                         &option, button);
}

}  // namespace faint_controls_parts

// The faint controls shown under `root`, one line each.
inline QStringList faintControls(QWidget* root) {
  using namespace faint_controls_parts;
  const QImage image = root->grab().toImage().scaled(root->size()).convertToFormat(QImage::Format_RGB32);
  QStringList found;
  const auto look = [&](QWidget* widget, const QRect& part, const QString& what) {
    // Only what shows whole: a part scrolled under its area's edge is not
    // drawn where it lies.
    if (!widget->isVisible() || !widget->isEnabled() || part.isEmpty()) return;
    if ((widget->visibleRegion() & part) != QRegion(part)) return;
    const QRect placed(widget->mapTo(root, part.topLeft()), part.size());
    if (!image.rect().contains(placed)) return;
    // Nor what a panel drawn over it hides.
    if (QWidget* top = root->childAt(placed.center()); top != widget && !widget->isAncestorOf(top)) return;
    const double ratio = strongest(image, placed);
    if (ratio >= kLeast) return;
    QString name = accessibleName(widget);
    if (name.isEmpty()) name = widget->objectName();
    found << QStringLiteral("%1 \"%2\" at %3,%4 reaches %5:1")
                 .arg(what, name)
                 .arg(placed.x())
                 .arg(placed.y())
                 .arg(ratio, 0, 'f', 2);
  };
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    if (!qobject_cast<QCheckBox*>(button) && !qobject_cast<QRadioButton*>(button)) continue;
    look(button, markOf(button), QString::fromLatin1(button->metaObject()->className()));
  }
  for (QLabel* label : root->findChildren<QLabel*>()) {
    // Icons, not pictures the user put in.
    if (label->pixmap().isNull() || !label->text().isEmpty()) continue;
    const QSize size = label->pixmap().deviceIndependentSize().toSize();
    if (size.width() > kIconSide || size.height() > kIconSide) continue;
    const QRect part = QStyle::alignedRect(label->layoutDirection(), label->alignment(), size.boundedTo(label->size()),
                                           label->contentsRect());
    look(label, part, QStringLiteral("the icon of"));
  }
  return found;
}

}  // namespace desktop_testing
