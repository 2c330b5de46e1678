#include "accessible_names.h"

#include <QAccessible>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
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

bool accessibilityComesUp() {
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return false;
  if (QAccessible::isActive()) return true;
  struct Observer final : QAccessible::ActivationObserver {
    QEventLoop loop;
    void accessibilityActiveChanged(bool active) override {
      if (active) loop.quit();
    }
  } observer;
  QAccessible::installActivationObserver(&observer);
  QTimer::singleShot(10'000, &observer.loop, &QEventLoop::quit);
  if (!QAccessible::isActive()) observer.loop.exec();
  QAccessible::removeActivationObserver(&observer);
  return QAccessible::isActive();
}

}  // namespace desktop_testing
