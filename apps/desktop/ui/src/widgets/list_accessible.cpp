/*
 * Derives the table answers that need more than one line from the rows and selection a concrete
 * list supplies.
 */
#include "widgets/list_accessible.h"

namespace zelvan::ui {

int OneColumnListAccessible::indexOfChild(const QAccessibleInterface* child) const {
  // tableCellInterface() is not const, hence the cast. A null child, or one that is no cell, ends
  // as -1.
  QAccessibleTableCellInterface* cell = child ? const_cast<QAccessibleInterface*>(child)->tableCellInterface() : nullptr;
  // A cell of another list could carry a valid row number, so its table is checked first.
  if (!cell || cell->table() != this) return -1;
  const int row = cell->rowIndex();
  return row >= 0 && row < rowCount() ? row : -1;
}

void* OneColumnListAccessible::interface_cast(QAccessible::InterfaceType type) {
  // The cast picks the table base's own address, which a void* could not recover later.
  if (type == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
  return QAccessibleWidget::interface_cast(type);
}

QList<QAccessibleInterface*> OneColumnListAccessible::selectedCells() const {
  QList<QAccessibleInterface*> cells;
  for (const int row : selectedRows()) {
    if (QAccessibleInterface* cell = child(row)) cells << cell;
  }
  return cells;
}

bool OneColumnListAccessible::unselectColumn(int column) {
  if (!isColumnSelected(column)) return false;
  bool all = true;
  // unselectRow() stands before `&& all`, so the remaining rows are still tried after one has
  // failed.
  for (const int row : selectedRows()) all = unselectRow(row) && all;
  return all;
}

}  // namespace zelvan::ui
