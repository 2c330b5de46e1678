// Finding the controls of a view the way a screen reader names them.
#pragma once

#include <QAbstractButton>
#include <QAccessible>
#include <QString>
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

}  // namespace desktop_testing
