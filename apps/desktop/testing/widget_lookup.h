// Finding the controls of a view the way a screen reader names them.
#pragma once

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace desktop_testing {

inline QString accessibleName(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  return accessible ? accessible->text(QAccessible::Name) : QString();
}

// The shown control under `root` with this accessible name, else null.
template <class T = QAbstractButton>
T* named(QWidget* root, const QString& name) {
  for (T* widget : root->findChildren<T*>()) {
    if (widget->isVisibleTo(root) && accessibleName(widget) == name) return widget;
  }
  return nullptr;
}

// The shown buttons under `root` whose accessible name is neither their
// text nor, for an icon button, their tooltip; buttons with neither (list
// entries named by their lines) are left out.
inline QStringList misnamedButtons(QWidget* root) {
  QStringList misnamed;
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    if (!button->isVisibleTo(root)) continue;
    const QString expected = button->text().isEmpty() ? button->toolTip() : button->text();
    // A text cut with an ellipsis is named by its whole text, its tooltip.
    const QString shown = expected.endsWith(QChar(0x2026)) ? expected.chopped(1) : QString();
    const bool cut = !shown.isEmpty() && button->toolTip().startsWith(shown) && accessibleName(button) == button->toolTip();
    if (!expected.isEmpty() && !cut && accessibleName(button) != expected) misnamed << expected;
  }
  return misnamed;
}

// The texts of the shown, non-empty labels under `root`, in creation order.
inline QStringList shownTexts(QWidget* root) {
  QStringList out;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root) && !label->text().isEmpty()) out << label->text();
  }
  return out;
}

}  // namespace desktop_testing
