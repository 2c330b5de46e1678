// A list of one column as assistive technology meets it, as Qt presents its
// own list views: its children are its rows, each the cell of its row in
// the one column, and it tells how many there are and which are selected.
// A list fills in its rows and their selection; the rest follows from them.
#pragma once

#include <QAccessibleWidget>
#include <QList>

namespace zelvan::ui {

class OneColumnListAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
 public:
  explicit OneColumnListAccessible(QWidget* list) : QAccessibleWidget(list, QAccessible::List) {}

  // The list's own: its rows, the cell of each, and their selection.
  int rowCount() const override = 0;
  QAccessibleInterface* child(int row) const override = 0;
  QList<int> selectedRows() const override = 0;
  bool selectRow(int row) override = 0;
  bool unselectRow(int row) override = 0;

  int childCount() const override { return rowCount(); }
  int indexOfChild(const QAccessibleInterface* child) const override;
  void* interface_cast(QAccessible::InterfaceType type) override;

  QAccessibleInterface* caption() const override { return nullptr; }
  QAccessibleInterface* summary() const override { return nullptr; }
  QAccessibleInterface* cellAt(int row, int column) const override { return column == 0 ? child(row) : nullptr; }
  int columnCount() const override { return 1; }
  int selectedCellCount() const override { return selectedRowCount(); }
  int selectedColumnCount() const override { return int(selectedColumns().size()); }
  int selectedRowCount() const override { return int(selectedRows().size()); }
  QString columnDescription(int) const override { return {}; }
  QString rowDescription(int) const override { return {}; }
  QList<QAccessibleInterface*> selectedCells() const override;
  // The one column is selected when every row is.
  QList<int> selectedColumns() const override { return isColumnSelected(0) ? QList<int>{0} : QList<int>(); }
  bool isColumnSelected(int column) const override {
    return column == 0 && rowCount() > 0 && selectedRowCount() == rowCount();
  }
  bool isRowSelected(int row) const override { return selectedRows().contains(row); }
  // One row is selected at a time: the column only where it is the one row.
  bool selectColumn(int column) override { return column == 0 && rowCount() == 1 && selectRow(0); }
  bool unselectColumn(int column) override;
  // The rows are read anew at each question.
  void modelChange(QAccessibleTableModelChangeEvent*) override {}
};

// A row of such a list: the cell of its row in the one column.
class OneColumnCell : public QAccessibleTableCellInterface {
 public:
  QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
  QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
  int columnIndex() const override { return 0; }
  int columnExtent() const override { return 1; }
  int rowExtent() const override { return 1; }
};

}  // namespace zelvan::ui
