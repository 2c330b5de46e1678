#include "accessible_names.h"

#include <QAccessible>
#include <QWidget>

namespace desktop_testing {
namespace {

bool isControl(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  if (!accessible) return false;
  switch (accessible->role()) {
    case QAccessible::PushButton:
    case QAccessible::CheckBox:
    case QAccessible::RadioButton:
    case QAccessible::ButtonMenu:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonDropGrid:
    case QAccessible::ComboBox:
    case QAccessible::SpinBox:
    case QAccessible::Slider:
    case QAccessible::Dial:
    case QAccessible::EditableText:
    case QAccessible::Link:
    case QAccessible::PageTabList:
    case QAccessible::List:
    case QAccessible::Tree:
    case QAccessible::Table:
      return true;
    default:
      return false;
  }
}

QString accessibleName(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  return accessible ? accessible->text(QAccessible::Name).trimmed() : QString();
}

void collect(QWidget* widget, bool insideControl, QStringList& unnamed) {
  const bool control = isControl(widget);
  if (control && !insideControl && widget->isEnabled() && accessibleName(widget).isEmpty()) {
    unnamed << QStringLiteral("%1 \"%2\"").arg(QLatin1String(widget->metaObject()->className()), widget->objectName());
  }
  for (QObject* child : widget->children()) {
    if (auto* childWidget = qobject_cast<QWidget*>(child); childWidget && !childWidget->isWindow())
      collect(childWidget, insideControl || control, unnamed);
  }
}

}  // namespace

QStringList unnamedControls(QWidget* root) {
  QStringList unnamed;
  if (root) collect(root, false, unnamed);
  return unnamed;
}

}  // namespace desktop_testing
