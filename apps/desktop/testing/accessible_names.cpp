#include "accessible_names.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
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
    case QAccessible::PageTab:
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
  // The icon buttons of a line edit (its actions, its clear button) are
  // buttons of their own to a screen reader; hidden ones are not listed.
  auto* field = qobject_cast<QLineEdit*>(widget);
  for (QObject* child : widget->children()) {
    auto* childWidget = qobject_cast<QWidget*>(child);
    if (!childWidget || childWidget->isWindow()) continue;
    if (field && !insideControl) {
      if (childWidget->isVisibleTo(field)) collect(childWidget, false, unnamed);
    } else {
      collect(childWidget, insideControl || control, unnamed);
    }
  }
}

// The named accessibles under `node`, each "role name", in the order a
// screen reader walks them; with `shownOnly`, none that does not show nor
// any under it.
QStringList namedUnder(QAccessibleInterface* node, bool shownOnly) {
  QStringList named;
  for (int index = 0; node && index < node->childCount(); ++index) {
    QAccessibleInterface* child = node->child(index);
    if (!child || (shownOnly && child->state().invisible)) continue;
    if (const QString name = child->text(QAccessible::Name); !name.isEmpty()) {
      named << QString::number(int(child->role())) + u' ' + name;
    }
    named += namedUnder(child, shownOnly);
  }
  return named;
}

}  // namespace

QStringList unnamedControls(QWidget* root) {
  QStringList unnamed;
  if (root) collect(root, false, unnamed);
  return unnamed;
}

QStringList alikeControls(QWidget* root) {
  QMap<QString, int> told;
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(root) || !isControl(widget)) continue;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    ++told[accessible->text(QAccessible::Name) + QStringLiteral(" | ") + accessible->text(QAccessible::Description)];
  }
  QStringList alike;
  for (auto at = told.cbegin(); at != told.cend(); ++at) {
    if (at.value() > 1) alike << QStringLiteral("%1 × \"%2\"").arg(at.value()).arg(at.key());
  }
  return alike;
}

QStringList shownNotices(QWidget* widget) {
  QStringList notices;
  for (QWidget* shown : widget->window()->findChildren<QWidget*>()) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(shown);
    if (shown->isVisible() && accessible && accessible->role() == QAccessible::Notification)
      notices << accessible->text(QAccessible::Name);
  }
  return notices;
}

QStringList unseenButtons(QWidget* root) {
  QStringList unseen;
  for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
    auto* tool = qobject_cast<QToolButton*>(button);
    if (!tool && !qobject_cast<QPushButton*>(button)) continue;
    if (tool && tool->arrowType() != Qt::NoArrow) continue;
    if (button->isVisibleTo(root) && button->text().trimmed().isEmpty() && button->icon().isNull())
      unseen << QStringLiteral("%1 \"%2\"").arg(QLatin1String(button->metaObject()->className()), button->accessibleName());
  }
  return unseen;
}

QStringList notAnnouncedAsChoices(const QList<QAbstractButton*>& choices) {
  QStringList faults;
  for (QAbstractButton* choice : choices) {
    if (!choice) {
      faults << QStringLiteral("a choice is missing");
      continue;
    }
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(choice);
    const QString name = accessibleName(choice);
    if (name.isEmpty()) faults << QStringLiteral("\"%1\" has no name").arg(choice->text());
    if (accessible->role() != QAccessible::RadioButton) {
      faults << QStringLiteral("\"%1\" is announced with role %2").arg(name).arg(int(accessible->role()));
    }
    if (accessible->state().checked != choice->isChecked()) {
      const QString heard = choice->isChecked() ? QStringLiteral("not chosen") : QStringLiteral("chosen");
      faults << QStringLiteral("\"%1\" is announced %2").arg(name, heard);
    }
  }
  return faults;
}

QStringList notAnnouncedAsPageTabs(const QList<QAbstractButton*>& tabs) {
  QStringList faults;
  for (QAbstractButton* tab : tabs) {
    if (!tab) {
      faults << QStringLiteral("a tab is missing");
      continue;
    }
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(tab);
    const QString name = accessibleName(tab);
    if (name != tab->text()) faults << QStringLiteral("\"%1\" is named \"%2\"").arg(tab->text(), name);
    if (accessible->role() != QAccessible::PageTab) {
      faults << QStringLiteral("\"%1\" is announced with role %2").arg(name).arg(int(accessible->role()));
    }
    if (accessible->state().selected != tab->isChecked()) {
      const QString heard = tab->isChecked() ? QStringLiteral("not selected") : QStringLiteral("selected");
      faults << QStringLiteral("\"%1\" is announced %2").arg(name, heard);
    }
    QAccessibleInterface* list = accessible->parent();
    if (!list || list->role() != QAccessible::PageTabList) {
      faults << QStringLiteral("\"%1\" is not in a page tab list").arg(name);
    }
  }
  return faults;
}

QStringList oneColumnRows(QAccessibleInterface* list, QStringList& faults) {
  QStringList names;
  if (!list) {
    faults << QStringLiteral("no list");
    return names;
  }
  if (list->role() != QAccessible::List) faults << QStringLiteral("announced with role %1").arg(int(list->role()));
  QAccessibleTableInterface* table = list->tableInterface();
  if (!table) {
    faults << QStringLiteral("no table");
    return names;
  }
  if (table->columnCount() != 1) faults << QStringLiteral("%1 columns").arg(table->columnCount());
  if (list->childCount() != table->rowCount()) {
    faults << QStringLiteral("%1 children for %2 rows").arg(list->childCount()).arg(table->rowCount());
  }
  for (int row = 0; row < table->rowCount(); ++row) {
    QAccessibleInterface* cell = table->cellAt(row, 0);
    QAccessibleTableCellInterface* place = cell ? cell->tableCellInterface() : nullptr;
    if (!place) {
      faults << QStringLiteral("row %1 is no cell").arg(row);
      continue;
    }
    names << cell->text(QAccessible::Name);
    const bool placed = place->rowIndex() == row && place->columnIndex() == 0 && place->table() == list &&
                        cell->parent() == list && list->child(row) == cell && list->indexOfChild(cell) == row;
    if (!placed) faults << QStringLiteral("row %1 is out of its place").arg(row);
    if (cell->role() != QAccessible::ListItem) {
      faults << QStringLiteral("row %1 is announced with role %2").arg(row).arg(int(cell->role()));
    }
  }
  if (table->cellAt(table->rowCount(), 0) || table->cellAt(0, 1) || table->cellAt(-1, 0)) {
    faults << QStringLiteral("a cell outside the table");
  }
  return names;
}

QStringList namedDescendants(QAccessibleInterface* node) { return namedUnder(node, false); }

QStringList shownNamedDescendants(QAccessibleInterface* node) { return namedUnder(node, true); }

QAccessibleInterface* programWindow(const QString& name) {
  QAccessibleInterface* program = QAccessible::queryAccessibleInterface(qApp);
  for (int index = 0; program && index < program->childCount(); ++index) {
    QAccessibleInterface* window = program->child(index);
    if (window && window->text(QAccessible::Name) == name && window->parent() == program &&
        program->indexOfChild(window) == index) {
      return window;
    }
  }
  return nullptr;
}

bool toggleAsScreenReader(QAbstractButton* button) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
  QAccessibleActionInterface* actions = accessible ? accessible->actionInterface() : nullptr;
  if (!actions || !actions->actionNames().contains(QAccessibleActionInterface::toggleAction())) return false;
  actions->doAction(QAccessibleActionInterface::toggleAction());
  return true;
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

QStringList unlabelledComboBoxes(QWidget* root) {
  QList<QWidget*> labelled;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (label->buddy() && label->isVisible()) labelled << label->buddy();
  }
  QStringList found;
  for (QComboBox* box : root->findChildren<QComboBox*>()) {
    if (box->isVisible() && !labelled.contains(box)) {
      found << QStringLiteral("QComboBox \"%1\" has no label").arg(accessibleName(box));
    }
  }
  return found;
}

QStringList& toldFocus() {
  static QStringList told;
  return told;
}

void recordFocus(QAccessibleEvent* event) {
  if (event->type() != QAccessible::Focus) return;
  QAccessibleInterface* focused = event->accessibleInterface();
  toldFocus() << (focused ? focused->text(QAccessible::Name) : QStringLiteral("(gone)"));
}

}  // namespace desktop_testing
