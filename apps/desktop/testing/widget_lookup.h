// Finding the controls of a view the way a screen reader names them.
#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QLabel>
#include <QTest>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <utility>

#include "event_pump.h"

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

// The row of the shown list under `root` named `list` that a screen reader
// hears as `row`, with its list; none where there is no such row.
inline std::pair<QAbstractItemView*, QModelIndex> listRow(QWidget* root, const QString& list, const QString& row) {
  for (QAbstractItemView* view : root->findChildren<QAbstractItemView*>()) {
    if (!view->isVisibleTo(root) || !view->model() || accessibleName(view) != list) continue;
    for (int at = 0; at < view->model()->rowCount(view->rootIndex()); ++at) {
      const QModelIndex index = view->model()->index(at, 0, view->rootIndex());
      const QVariant heard = index.data(Qt::AccessibleTextRole);
      if ((heard.isValid() ? heard : index.data()).toString() == row) return {view, index};
    }
  }
  return {nullptr, {}};
}

// Clicks that row, scrolled into view, as a person does, once it shows (a
// list that waits for the notebook's reply shows its rows when it comes);
// false where none comes.
inline bool clickListRow(QWidget* root, const QString& list, const QString& row) {
  std::pair<QAbstractItemView*, QModelIndex> found;
  if (!pumpUntil([&] { return (found = listRow(root, list, row)).first != nullptr; })) return false;
  const auto [view, index] = found;
  view->scrollTo(index);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(index).center());
  return true;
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
