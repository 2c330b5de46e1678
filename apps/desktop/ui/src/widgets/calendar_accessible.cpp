/*
 * Gives the day table inside a QCalendarWidget an accessible interface that names cells by full
 * date instead of bare day number. announceCalendar() marks a calendar and installs a factory; the
 * factory answers for the views of marked calendars with a CalendarTable, which makes a
 * CalendarCell for a position when it is first asked for. Cells store a position and work out
 * their date from the month shown, so a turned page needs events but no new cells. Child indexes
 * and a cell's stored row count the day names' row, while the rows of the table interface start at
 * the first week.
 */
#include "widgets/calendar_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCalendarWidget>
#include <QDate>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLocale>
#include <QPointer>
#include <QTableView>
#include <QToolButton>
#include <QWindow>

#include <map>
#include <vector>

namespace zelvan::ui {

namespace {

// The factory is asked about objects all over the process; this dynamic property tells the
// calendars to answer for from the others, which keep Qt's own interface.
const char kAnnounced[] = "announcedCalendar";

// Null for a null view and for one whose direct parent is no calendar, so callers can pass on a
// failed cast.
QCalendarWidget* calendarOf(const QTableView* view) {
  return view ? qobject_cast<QCalendarWidget*>(view->parentWidget()) : nullptr;
}

// The rows of day names above the days (one, or none when the calendar
// shows no day names).
int headerRows(const QTableView* view) { return view->model()->rowCount() > 6 ? 1 : 0; }

// The date of each day cell, in the model's order: the cells before the
// shown month's first day are of the month before, those after its last
// of the month after.
std::vector<QDate> shownDates(const QTableView* view) {
  // The view must have a calendar as its parent; date() is reached only after isValid() has made
  // sure of that.
  const QCalendarWidget* calendar = calendarOf(view);
  const QAbstractItemModel* model = view->model();
  std::vector<QDate> dates;
  const QDate first(calendar->yearShown(), calendar->monthShown(), 1);
  // Months away from the shown one. For January 2027 with weeks from Monday the cells read 28, 29,
  // 30, 31, 1: the first four get -1, December 2026; the 1 raises it to 0, and the next 1 to 1,
  // February.
  int offset = -1;
  for (int row = headerRows(view); row < model->rowCount(); ++row) {
    for (int column = 0; column < model->columnCount(); ++column) {
      const int day = model->index(row, column).data().toInt();
      // Each first of a month starts the next one; the very first cell may
      // be the shown month's own first.
      if (day == 1) offset = dates.empty() ? 0 : offset + 1;
      // Counted from the first of the month, so addMonths() never has to shorten a day and carries
      // over the year's end by itself.
      const QDate month = first.addMonths(offset);
      dates.push_back(QDate(month.year(), month.month(), day));
    }
  }
  return dates;
}

// "January 2027": the month and year the calendar shows.
QString monthShown(const QCalendarWidget* calendar) {
  return QLocale().toString(QDate(calendar->yearShown(), calendar->monthShown(), 1), QStringLiteral("MMMM yyyy"));
}

// One cell of the model: a day named by its date, or a day name above them.
class CalendarCell final : public QAccessibleInterface, public QAccessibleTableCellInterface {
 public:
  CalendarCell(QTableView* view, int row, int column) : view_(view), row_(row), column_(column) {}

  // Invalid once the view is gone, and also when the calendar stops showing day names and the
  // model loses its last row.
  bool isValid() const override { return view_ && calendarOf(view_) && row_ < view_->model()->rowCount(); }
  // A cell has no QObject behind it, so it is reached through a registered id and not through an
  // object.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override {
    return view_ ? QAccessible::queryAccessibleInterface(view_) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text kind) const override {
    if (!isValid() || kind != QAccessible::Name) return {};
    if (header()) {
      const int first = calendarOf(view_)->firstDayOfWeek();
      // Days count from 1, Monday, to 7, Sunday. With weeks from Sunday, column 0 gives (7 - 1 +
      // 0) % 7 + 1 = 7 and column 1 wraps to 7 % 7 + 1 = 1, Monday.
      return QLocale().dayName((first - 1 + column_) % 7 + 1, QLocale::LongFormat);
    }
    return QLocale().toString(date(), QLocale::LongFormat);
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    // visualRect() is in the viewport's coordinates, while accessibility asks for those of the
    // screen.
    const QRect local = view_->visualRect(view_->model()->index(row_, column_));
    return {view_->viewport()->mapToGlobal(local.topLeft()), local.size()};
  }
  QAccessible::Role role() const override { return header() ? QAccessible::ColumnHeader : QAccessible::Cell; }
  QAccessible::State state() const override {
    QAccessible::State state;
    if (!isValid()) {
      state.invalid = true;
      return state;
    }
    if (header()) return state;
    const QCalendarWidget* calendar = calendarOf(view_);
    const QDate day = date();
    state.focusable = true;
    state.selectable = true;
    // Taken from the calendar's date and not from the view's selection, so it holds on whichever
    // page shows that date.
    state.selected = day == calendar->selectedDate();
    state.focused = view_->hasFocus() && view_->currentIndex() == view_->model()->index(row_, column_);
    state.disabled = day < calendar->minimumDate() || day > calendar->maximumDate();
    return state;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast is needed before the pointer becomes void*: with two base classes, the table cell
    // part does not lie at the address of the object itself.
    return type == QAccessible::TableCellInterface ? static_cast<QAccessibleTableCellInterface*>(this) : nullptr;
  }

  bool isSelected() const override { return state().selected; }
  QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
  QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
  int columnIndex() const override { return column_; }
  // Model row 2 is week row 1 when day names are shown; a day name itself gives -1.
  // CalendarTable::indexOfChild() adds the same offset back.
  int rowIndex() const override { return row_ - (view_ ? headerRows(view_) : 0); }
  int columnExtent() const override { return 1; }
  int rowExtent() const override { return 1; }
  QAccessibleInterface* table() const override { return parent(); }

 private:
  bool header() const { return row_ < headerRows(view_); }
  QDate date() const {
    const std::vector<QDate> dates = shownDates(view_);
    // 5 January 2027, in model row 2 and column 1 with weeks from Monday, is (2 - 1) * 7 + 1 = 8,
    // the ninth date after 28 December's start. A day name gives a negative number, which turns
    // huge as size_t and ends as an invalid date.
    const std::size_t at = std::size_t((row_ - headerRows(view_)) * view_->model()->columnCount() + column_);
    return at < dates.size() ? dates[at] : QDate();
  }

  // Clears itself when the view is destroyed, since the cell is owned by the accessibility cache
  // and not by the view.
  QPointer<QTableView> view_;
  int row_;
  int column_;
};

// The days' table: the model's cells in its order (the day names, then the
// days), as the view counts them in the focus events it raises.
class CalendarTable final : public QAccessibleWidget, public QAccessibleTableInterface {
 public:
  explicit CalendarTable(QTableView* view) : QAccessibleWidget(view, QAccessible::Table) {
    // Needs a selection model, which the factory checks before it makes a table. The lambda holds
    // the view and not this table, and the connection ends with the view.
    QObject::connect(view->selectionModel(), &QItemSelectionModel::currentChanged, view, [view](const QModelIndex& at) {
      // A cell the keys moved to, as the view would announce it.
      if (!view->hasFocus() || !at.isValid()) return;
      QAccessibleEvent event(view, QAccessible::Focus);
      // The same count as child() uses, day names included: row 2, column 1 is child 15.
      event.setChild(at.row() * view->model()->columnCount() + at.column());
      QAccessible::updateAccessibility(&event);
    });
  }
  ~CalendarTable() override {
    // The cells were registered by hand and have no QObject whose end would remove them, so the
    // table removes them from the cache.
    for (const auto& [index, id] : cells_) QAccessible::deleteAccessibleInterface(id);
  }

  QTableView* view() const { return static_cast<QTableView*>(widget()); }

  // Named by the month it shows, as its heading reads.
  QString text(QAccessible::Text kind) const override {
    const QCalendarWidget* calendar = calendarOf(view());
    if (kind == QAccessible::Name && calendar) return monthShown(calendar);
    return QAccessibleWidget::text(kind);
  }
  int childCount() const override { return view()->model()->rowCount() * view()->model()->columnCount(); }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    QAccessible::Id& id = cells_[index];
    // A new map entry holds id 0, and an id may have been dropped from the cache since; both cases
    // make a fresh cell. Index 15 becomes row 15 / 7 = 2, column 15 % 7 = 1.
    if (!id || !QAccessible::accessibleInterface(id)) {
      const int columns = view()->model()->columnCount();
      id = QAccessible::registerAccessibleInterface(new CalendarCell(view(), index / columns, index % columns));
    }
    return QAccessible::accessibleInterface(id);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    auto* cell = child ? const_cast<QAccessibleInterface*>(child)->tableCellInterface() : nullptr;
    // A cell of another calendar's table has a row and column too, so the parent has to match
    // before they count.
    if (!cell || child->parent() != this) return -1;
    return (cell->rowIndex() + headerRows(view())) * view()->model()->columnCount() + cell->columnIndex();
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    const QModelIndex at = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
    return at.isValid() ? child(at.row() * view()->model()->columnCount() + at.column()) : nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    const QModelIndex at = view()->currentIndex();
    // Null without the keyboard focus, in step with the focused state a cell reports.
    return view()->hasFocus() && at.isValid() ? child(at.row() * view()->model()->columnCount() + at.column())
                                              : nullptr;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QAccessibleInterface* caption() const override { return nullptr; }
  QAccessibleInterface* summary() const override { return nullptr; }
  QAccessibleInterface* cellAt(int row, int column) const override {
    // Week rows become model rows here: with day names shown, cellAt(0, 0) is child 7.
    return child((row + headerRows(view())) * view()->model()->columnCount() + column);
  }
  int columnCount() const override { return view()->model()->columnCount(); }
  int rowCount() const override { return view()->model()->rowCount() - headerRows(view()); }
  int selectedCellCount() const override { return int(selectedCells().size()); }
  int selectedColumnCount() const override { return 0; }
  int selectedRowCount() const override { return 0; }
  QString columnDescription(int column) const override {
    // The day names fill the first model row, so a column's number is also its child index;
    // without that row there is no description.
    const QAccessibleInterface* header = headerRows(view()) ? child(column) : nullptr;
    return header ? header->text(QAccessible::Name) : QString();
  }
  QString rowDescription(int) const override { return {}; }
  // Asks every day cell, and each works out the page's dates anew. The list is empty while the
  // chosen date is not on the page shown.
  QList<QAccessibleInterface*> selectedCells() const override {
    QList<QAccessibleInterface*> selected;
    for (int row = 0; row < rowCount(); ++row) {
      for (int column = 0; column < columnCount(); ++column) {
        QAccessibleInterface* cell = cellAt(row, column);
        if (cell && cell->state().selected) selected << cell;
      }
    }
    return selected;
  }
  QList<int> selectedColumns() const override { return {}; }
  QList<int> selectedRows() const override { return {}; }
  bool isColumnSelected(int) const override { return false; }
  bool isRowSelected(int) const override { return false; }
  bool selectRow(int) override { return false; }
  bool selectColumn(int) override { return false; }
  bool unselectRow(int) override { return false; }
  bool unselectColumn(int) override { return false; }
  // Nothing to update: cells are kept by position and read the model when asked.
  void modelChange(QAccessibleTableModelChangeEvent*) override {}

 private:
  // Ids by child index, filled by the const child(), hence mutable. Ids and not pointers, because
  // the cache owns the cells and can drop them.
  mutable std::map<int, QAccessible::Id> cells_;
};

QAccessibleInterface* calendarAccessible(const QString&, QObject* object) {
  auto* view = qobject_cast<QTableView*>(object);
  const QCalendarWidget* calendar = calendarOf(view);
  // The calendar is tested first: it is null whenever the view is, so the view is not touched
  // then. Null leaves the object to other factories and to Qt's own interface.
  if (!calendar || !calendar->property(kAnnounced).toBool() || !view->selectionModel()) return nullptr;
  return new CalendarTable(view);
}

}  // namespace

void announceCalendar(QCalendarWidget* calendar) {
  // A static is initialised once, so the factory is installed a single time however many calendars
  // are announced.
  static const bool installed = (QAccessible::installFactory(calendarAccessible), true);
  (void)installed;
  // Set before the view is queried below: that query may run the factory, which without the mark
  // would let Qt's own interface into the cache.
  calendar->setProperty(kAnnounced, true);
  // A screen reader already listening has had the view's interface made by
  // then (the view raises events as the calendar sets it up), and the
  // cache serves that one for as long as the view lives: it goes, so that
  // the next look makes this one.
  if (auto* view = calendar->findChild<QTableView*>(QStringLiteral("qt_calendar_calendarview"))) {
    QAccessibleInterface* served = QAccessible::queryAccessibleInterface(view);
    // A table of this kind stays, so announcing the same calendar twice does not throw it away.
    if (served && !dynamic_cast<CalendarTable*>(served))
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(served));
    // A month turned renames the table and its days.
    QObject::connect(calendar, &QCalendarWidget::currentPageChanged, view, [view] {
      if (!QAccessible::isActive()) return;
      QAccessibleEvent renamed(view, QAccessible::NameChanged);
      QAccessible::updateAccessibility(&renamed);
      QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
      // The cells stay the same objects and only their dates differ, so each child is reported by
      // itself. The table can be null, hence the test in the condition.
      for (int i = 0; table && i < table->childCount(); ++i) {
        QAccessibleEvent day(table->child(i), QAccessible::NameChanged);
        QAccessible::updateAccessibility(&day);
      }
    });
  }
  // Week numbers are no days: the column goes.
  calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  // These are the object names Qt gives the calendar's own buttons; one that is not found is
  // skipped.
  const std::pair<const char*, QString> buttons[] = {{"qt_calendar_prevmonth", QStringLiteral("Previous month")},
                                                     {"qt_calendar_nextmonth", QStringLiteral("Next month")}};
  for (const auto& [objectName, name] : buttons) {
    if (auto* button = calendar->findChild<QToolButton*>(QString::fromLatin1(objectName))) {
      button->setToolTip(name);
      button->setAccessibleName(name);
    }
  }
}

}  // namespace zelvan::ui
