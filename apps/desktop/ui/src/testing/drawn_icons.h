// Whether a control shows one of the program's own icons, drawn as the
// control draws it: in its text colour, or in another role of its palette.
#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QPalette>

#include <algorithm>
#include <optional>

#include "widgets/icons.h"

namespace desktop_testing {

inline bool showsIcon(const QAbstractButton* button, zelvan::ui::Icon icon,
                      std::optional<QPalette::ColorRole> role = std::nullopt) {
  if (!button) return false;
  const int size = std::max(button->iconSize().width(), 16);
  const QColor ink = button->palette().color(role.value_or(button->foregroundRole()));
  return button->icon().pixmap(size, size).toImage() ==
         zelvan::ui::makeIcon(icon, ink, size).pixmap(size, size).toImage();
}

inline bool showsIcon(const QLabel* label, zelvan::ui::Icon icon, int size) {
  if (!label) return false;
  const QColor ink = label->palette().color(label->foregroundRole());
  return label->pixmap().toImage() == zelvan::ui::makeIcon(icon, ink, size).pixmap(size, size).toImage();
}

}  // namespace desktop_testing
