#include "widgets/accessible_roles.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QTabBar>
#include <QTest>
#include <QVBoxLayout>

#include "qt_test.h"

using namespace zelvan::ui;

namespace {

// Whether a screen reader is told that the item at `row` of the combo box's
// popup shows.
bool itemShows(QComboBox& combo, int row) {
  QAccessibleInterface* presented = QAccessible::queryAccessibleInterface(&combo);
  QAccessibleInterface* list = presented ? presented->child(0) : nullptr;
  if (!list || !list->tableInterface()) return false;
  QAccessibleInterface* item = list->tableInterface()->cellAt(row, 0);
  return item && !item->state().invisible;
}

}  // namespace

class AccessibleRolesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { installControlAccessibility(); }

  void theOpenTabIsSelected_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("after");
    QTest::newRow("a bar without a name") << "" << "Transcript" << "Mind map";
    QTest::newRow("a named bar") << "Note sections" << "Note sections" << "Note sections";
  }
  // The tabs of a tab bar are page tabs of a page tab list named by its
  // accessible name, else after the open one: each is selectable, the open
  // one is selected, and pressing one opens it.
  void theOpenTabIsSelected() {
    QFETCH(QString, name);
    QFETCH(QString, first);
    QFETCH(QString, after);
    QTabBar bar;
    for (const char* text : {"&My notes", "Transcript", "Mind map"}) bar.addTab(QString::fromLatin1(text));
    bar.setCurrentIndex(1);
    bar.setAccessibleName(name);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&bar);
    QVERIFY(list);
    QCOMPARE(list->role(), QAccessible::PageTabList);
    QCOMPARE(list->text(QAccessible::Name), first);
    const QStringList names{"My notes", "Transcript", "Mind map"};
    const auto selected = [list] {
      QList<int> found;
      for (int index = 0; index < 3; ++index) {
        if (list->child(index)->state().selected) found << index;
      }
      return found;
    };
    for (int index = 0; index < 3; ++index) {
      QAccessibleInterface* tab = list->child(index);
      QVERIFY(tab);
      QCOMPARE(tab->role(), QAccessible::PageTab);
      QCOMPARE(tab->text(QAccessible::Name), names[index]);
      QVERIFY(tab->state().selectable);
      QVERIFY(!tab->state().invisible);
      QCOMPARE(tab->parent(), list);
      QCOMPARE(list->indexOfChild(tab), index);
      QCOMPARE(tab->rect(), QRect(bar.mapToGlobal(bar.tabRect(index).topLeft()), bar.tabRect(index).size()));
    }
    QCOMPARE(selected(), QList<int>{1});
    list->child(2)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(bar.currentIndex(), 2);
    QCOMPARE(selected(), QList<int>{2});
    QCOMPARE(list->text(QAccessible::Name), after);
    QCOMPARE(list->child(3 + 2), nullptr);
    bar.hide();
    QVERIFY(list->child(2)->state().invisible);
  }

  // The items of a combo box's popup are told as showing only while the
  // popup is open, and the open popup still shows them.
  void aClosedPopupsItemsDoNotShow() {
    QWidget window;
    auto* combo = new QComboBox(&window);
    for (const char* text : {"Markdown", "PDF", "JSON"}) combo->addItem(QString::fromLatin1(text));
    (new QVBoxLayout(&window))->addWidget(combo);
    window.resize(300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (int row = 0; row < 3; ++row) QVERIFY2(!itemShows(*combo, row), qPrintable(QString::number(row)));
    combo->showPopup();
    QTRY_VERIFY(combo->view()->isVisible());
    QTRY_VERIFY(itemShows(*combo, 0));
    QVERIFY(combo->view()->height() >= combo->view()->sizeHintForRow(0) * 3);
    combo->hidePopup();
    QTRY_VERIFY(!combo->view()->isVisible());
    for (int row = 0; row < 3; ++row) QVERIFY(!itemShows(*combo, row));
    // And again: the popup opens whole a second time.
    combo->showPopup();
    QTRY_VERIFY(itemShows(*combo, 2));
    combo->hidePopup();
  }
};

ZELVAN_QT_TEST_MAIN(AccessibleRolesTest)
#include "accessible_roles_test.moc"
