#include "widgets/calendar_accessible.h"

#include <QAccessible>
#include <QCalendarWidget>
#include <QLocale>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include "qt_test.h"

class CalendarAccessibleTest : public QObject {
  Q_OBJECT

 private slots:
  // The month buttons are named; the cells are the week's day names, then
  // the days named by their dates (those of the months around the shown
  // one too), no week numbers; the chosen day is the selected cell.
  void theCalendarAsAScreenReaderHearsIt() {
    QCalendarWidget calendar;
    calendar.setAccessibleName(QStringLiteral("Due date calendar"));
    calendar.setFirstDayOfWeek(Qt::Monday);
    zelvan::ui::announceCalendar(&calendar);
    calendar.setSelectedDate(QDate(2027, 1, 5));
    calendar.show();
    for (const auto& [objectName, name] : {std::pair{"qt_calendar_prevmonth", "Previous month"},
                                           std::pair{"qt_calendar_nextmonth", "Next month"}}) {
      auto* button = calendar.findChild<QToolButton*>(QString::fromLatin1(objectName));
      QVERIFY(button);
      QCOMPARE(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name), QString::fromLatin1(name));
    }
    auto* view = calendar.findChild<QTableView*>("qt_calendar_calendarview");
    QVERIFY(view);
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
    QVERIFY(table && table->tableInterface());
    QCOMPARE(table->role(), QAccessible::Table);
    QCOMPARE(table->text(QAccessible::Name), QLocale().toString(QDate(2027, 1, 1), QStringLiteral("MMMM yyyy")));
    QAccessibleTableInterface* days = table->tableInterface();
    QCOMPARE(days->columnCount(), 7);
    QCOMPARE(days->rowCount(), 6);
    QCOMPARE(days->columnDescription(0), QLocale().dayName(1));
    QCOMPARE(table->childCount(), 7 * 7);
    QCOMPARE(table->child(0)->role(), QAccessible::ColumnHeader);
    // January 2027 starts on a Friday: the first row runs from Monday
    // 28 December 2026.
    const QLocale locale;
    QCOMPARE(days->cellAt(0, 0)->text(QAccessible::Name), locale.toString(QDate(2026, 12, 28), QLocale::LongFormat));
    QCOMPARE(days->cellAt(0, 4)->text(QAccessible::Name), locale.toString(QDate(2027, 1, 1), QLocale::LongFormat));
    QCOMPARE(days->cellAt(5, 6)->text(QAccessible::Name), locale.toString(QDate(2027, 2, 7), QLocale::LongFormat));
    for (int i = 7; i < table->childCount(); ++i) {
      QAccessibleInterface* cell = table->child(i);
      QCOMPARE(cell->role(), QAccessible::Cell);
      QCOMPARE(table->indexOfChild(cell), i);
      bool number = false;
      cell->text(QAccessible::Name).toInt(&number);
      QVERIFY2(!number, qPrintable(cell->text(QAccessible::Name)));
    }
    const QList<QAccessibleInterface*> selected = days->selectedCells();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.front()->text(QAccessible::Name), locale.toString(QDate(2027, 1, 5), QLocale::LongFormat));
    QCOMPARE(selected.front()->tableCellInterface()->rowIndex(), 1);
    QCOMPARE(selected.front()->tableCellInterface()->columnIndex(), 1);

    // The next month named anew: its first day after the last of January.
    calendar.showNextMonth();
    int first = -1;
    for (int i = 7; i < table->childCount() && first < 0; ++i) {
      if (table->child(i)->text(QAccessible::Name) == locale.toString(QDate(2027, 2, 1), QLocale::LongFormat)) first = i;
    }
    QVERIFY(first > 7);
    QCOMPARE(table->child(first - 1)->text(QAccessible::Name), locale.toString(QDate(2027, 1, 31), QLocale::LongFormat));
    QCOMPARE(table->text(QAccessible::Name), locale.toString(QDate(2027, 2, 1), QStringLiteral("MMMM yyyy")));
  }

  // A screen reader that listens while the calendar is made has the view's
  // interface made before the calendar is announced (the view's own
  // events make it): the days are named by their dates all the same.
  void theCalendarMadeWhileAScreenReaderListens() {
    QCalendarWidget calendar;
    auto* view = calendar.findChild<QTableView*>("qt_calendar_calendarview");
    QVERIFY(view);
    QVERIFY(QAccessible::queryAccessibleInterface(view));
    zelvan::ui::announceCalendar(&calendar);
    calendar.setSelectedDate(QDate(2027, 1, 5));
    calendar.show();
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
    QVERIFY(table && table->tableInterface());
    QCOMPARE(table->text(QAccessible::Name), QLocale().toString(QDate(2027, 1, 1), QStringLiteral("MMMM yyyy")));
    const QList<QAccessibleInterface*> selected = table->tableInterface()->selectedCells();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.front()->text(QAccessible::Name), QLocale().toString(QDate(2027, 1, 5), QLocale::LongFormat));
  }
};

ZELVAN_QT_TEST_MAIN(CalendarAccessibleTest)
#include "calendar_accessible_test.moc"
