#include "widgets/scroll_area_accessible.h"

#include <QAccessible>
#include <QGraphicsView>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>

#include <functional>
#include <memory>

#include "qt_test.h"

using namespace zelvan::ui;

namespace {

class OwnScrollArea final : public QScrollArea {};

}  // namespace

class ScrollAreaAccessibleTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { installScrollAreaAccessibility(); }

  // An assistive tool reads the count of children, then each child; a
  // scroll bar that hides in between leaves it asking past the end, which
  // gives no child (Qt's own presentation read past its list and took what
  // lay there for a widget). The parts keep Qt's order throughout.
  void aChildPastTheEndIsNone_data() {
    QTest::addColumn<std::function<QAbstractScrollArea*()>>("make");
    QTest::newRow("scroll area") << std::function<QAbstractScrollArea*()>([] { return new QScrollArea; });
    QTest::newRow("a scroll area of ours") << std::function<QAbstractScrollArea*()>([] { return new OwnScrollArea; });
    QTest::newRow("graphics view") << std::function<QAbstractScrollArea*()>([] { return new QGraphicsView; });
  }
  void aChildPastTheEndIsNone() {
    QFETCH(std::function<QAbstractScrollArea*()>, make);
    std::unique_ptr<QAbstractScrollArea> area(make());
    area->resize(200, 200);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->show();
    QAccessibleInterface* presented = QAccessible::queryAccessibleInterface(area.get());
    QVERIFY(presented);
    QCOMPARE(presented->role(), QAccessible::Client);
    const int counted = presented->childCount();
    QCOMPARE(counted, 3);
    QCOMPARE(presented->child(0)->object(), area->viewport());
    QCOMPARE(presented->child(1)->object(), area->horizontalScrollBar()->parentWidget());
    QCOMPARE(presented->child(2)->object(), area->verticalScrollBar()->parentWidget());
    QCOMPARE(presented->indexOfChild(presented->child(2)), 2);

    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QCOMPARE(presented->childCount(), 1);
    QCOMPARE(presented->child(0)->object(), area->viewport());
    for (int index = 1; index < counted + 64; ++index) QCOMPARE(presented->child(index), nullptr);
    QCOMPARE(presented->child(-1), nullptr);
    QCOMPARE(presented->indexOfChild(QAccessible::queryAccessibleInterface(area->verticalScrollBar()->parentWidget())),
             -1);
  }

  // Every scroll bar, of an area or of a view that presents itself, is
  // named by the way it moves, and tells and takes its value.
  void scrollBarsAreNamedByTheirWay() {
    QScrollArea area;
    auto* content = new QWidget;
    content->setMinimumSize(800, 800);
    area.setWidget(content);
    area.resize(200, 200);
    QTextEdit editor;
    editor.setPlainText(QString("line\n").repeated(200));
    editor.resize(200, 200);
    area.show();
    editor.show();
    const std::pair<QScrollBar*, const char*> bars[] = {
        {area.verticalScrollBar(), "Vertical scroll bar"},
        {area.horizontalScrollBar(), "Horizontal scroll bar"},
        {editor.verticalScrollBar(), "Vertical scroll bar"},
    };
    for (const auto& [bar, name] : bars) {
      QAccessibleInterface* presented = QAccessible::queryAccessibleInterface(bar);
      QVERIFY(presented);
      QCOMPARE(presented->role(), QAccessible::ScrollBar);
      QCOMPARE(presented->text(QAccessible::Name), QString::fromLatin1(name));
      QAccessibleValueInterface* value = presented->valueInterface();
      QVERIFY(value);
      QCOMPARE(value->maximumValue().toInt(), bar->maximum());
      value->setCurrentValue(bar->maximum() / 2);
      QCOMPARE(bar->value(), bar->maximum() / 2);
    }
  }

  // The views that Qt presents in their own way keep it.
  void viewsWithTheirOwnPresentationKeepIt() {
    QTextEdit editor;
    editor.show();
    QAccessibleInterface* presented = QAccessible::queryAccessibleInterface(&editor);
    QVERIFY(presented);
    QCOMPARE(presented->role(), QAccessible::EditableText);
    QVERIFY(presented->textInterface());
  }
};

ZELVAN_QT_TEST_MAIN(ScrollAreaAccessibleTest)
#include "scroll_area_accessible_test.moc"
