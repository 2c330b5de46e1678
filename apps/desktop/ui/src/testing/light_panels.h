// The light panels of a dark screen: regions of one light, greyish colour
// (the style's own default surfaces), at least 48 logical pixels each way,
// on which the theme's light text would be unreadable. The theme's inverse
// surface (tool tips, toasts) carries dark text and is no such panel; the
// accents (a filled button, the record button) are coloured.
#pragma once

#include <QHash>
#include <QImage>
#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <optional>
#include <vector>

#include "widget_lookup.h"
#include "widgets/theme.h"

namespace desktop_testing {

namespace light_panels_parts {

constexpr int kCell = 16;
constexpr int kSide = 3;  // cells each way of a panel

// Whether `colour` is a light grey that the theme's text is unreadable on.
inline bool lightGrey(const QColor& colour, const zelvan::ui::ThemeColors& theme) {
  const int chroma = std::max({colour.red(), colour.green(), colour.blue()}) -
                     std::min({colour.red(), colour.green(), colour.blue()});
  return colour != theme.inverseSurface && chroma < 48 &&
         zelvan::ui::relativeLuminance(colour) > zelvan::ui::relativeLuminance(theme.outline) &&
         zelvan::ui::contrastRatio(colour, theme.onSurface) < 4.5;
}

// The colour that fills (nearly) all of a cell, or none.
inline std::optional<QRgb> fill(const QImage& image, int left, int top) {
  QHash<QRgb, int> counts;
  for (int y = top; y < top + kCell; ++y)
    for (int x = left; x < left + kCell; ++x) ++counts[image.pixel(x, y) & 0xffffff];
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() * 20 >= kCell * kCell * 19) return it.key();
  return std::nullopt;
}

inline QString describe(QWidget* widget) {
  if (!widget) return QStringLiteral("the window");
  QString name = accessibleName(widget);
  if (name.isEmpty()) name = widget->objectName();
  QString path = widget->metaObject()->className() + QStringLiteral(" \"") + name + "\"";
  for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
    if (!up->objectName().isEmpty()) return path + QStringLiteral(" in ") + up->objectName();
  }
  return path;
}

}  // namespace light_panels_parts

// The light panels of `root` in the dark theme, one line each.
inline QStringList lightPanels(QWidget* root) {
  using namespace light_panels_parts;
  const zelvan::ui::ThemeColors colours = zelvan::ui::themeColors(zelvan::ui::Brightness::dark);
  const QImage image = root->grab().toImage().scaled(root->size()).convertToFormat(QImage::Format_RGB32);
  const int columns = image.width() / kCell;
  const int rows = image.height() / kCell;
  std::vector<bool> light(static_cast<std::size_t>(columns * rows));
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      const std::optional<QRgb> colour = fill(image, column * kCell, row * kCell);
      light[static_cast<std::size_t>(row * columns + column)] = colour && lightGrey(QColor(*colour), colours);
    }
  }
  const auto at = [&](int row, int column) { return bool(light[static_cast<std::size_t>(row * columns + column)]); };
  QStringList found;
  QList<QWidget*> named;
  for (int row = 0; row + kSide <= rows; ++row) {
    for (int column = 0; column + kSide <= columns; ++column) {
      bool block = true;
      for (int dy = 0; dy < kSide && block; ++dy)
        for (int dx = 0; dx < kSide && block; ++dx) block = at(row + dy, column + dx);
      if (!block) continue;
      const QPoint centre((column + 1) * kCell + kCell / 2, (row + 1) * kCell + kCell / 2);
      QWidget* under = root->childAt(centre);
      if (named.contains(under)) continue;
      named << under;
      found << QStringLiteral("a light panel (%1) at %2,%3 in %4")
                   .arg(QColor(image.pixel(centre)).name())
                   .arg(centre.x())
                   .arg(centre.y())
                   .arg(describe(under));
    }
  }
  return found;
}

}  // namespace desktop_testing
