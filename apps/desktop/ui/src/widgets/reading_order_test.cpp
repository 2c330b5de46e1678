#include "widgets/reading_order.h"

#include <QApplication>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include "qt_test.h"

class ReadingOrderTest : public QObject {
  Q_OBJECT

 private slots:
  // The layouts' order, whatever order the controls were made in: a grid by
  // rows, a box in its order, a floating panel last; hidden and disabled
  // controls, widgets that hand their focus on and scrolling areas with
  // controls inside take no stop.
  void theOrderIsTheLayoutsOrder() {
    QWidget root;
    auto* column = new QVBoxLayout(&root);
    // Made last to first.
    auto* floating = new QPushButton("Floating", &root);
    // A field in a holder that hands its focus on to the field.
  auto* holder = new QWidget(&root);
  auto* field = new QLineEdit(holder);
  (new QVBoxLayout(holder))->addWidget(field);
  holder->setFocusPolicy(Qt::StrongFocus);
  holder->setFocusProxy(field);
    auto* hidden = new QPushButton("Hidden", &root);
    auto* disabled = new QPushButton("Disabled", &root);
    auto* right = new QPushButton("Right", &root);
    auto* left = new QPushButton("Left", &root);
    auto* below = new QLineEdit(&root);
    auto* grid = new QGridLayout;
    grid->addWidget(below, 1, 0, 1, 2);
    grid->addWidget(right, 0, 1);
    grid->addWidget(left, 0, 0);
    column->addLayout(grid);
    column->addWidget(disabled);
    column->addWidget(hidden);
    column->addWidget(holder);
    auto* scrolling = new QScrollArea(&root);
    auto* inside = new QPushButton("Inside");
    scrolling->setWidget(inside);
    auto* empty = new QScrollArea(&root);
    column->addWidget(scrolling);
    column->addWidget(empty);
    disabled->setEnabled(false);
    hidden->hide();
    floating->move(200, 0);
    root.show();
    const QList<QWidget*> expected{left, right, below, field, inside, empty, floating};
    QCOMPARE(zelvan::ui::readingOrder(&root), expected);

    // Round from the last to the first, and back.
    root.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&root));
    floating->setFocus();
    QVERIFY(zelvan::ui::focusInReadingOrder(&root, true));
    QCOMPARE(QApplication::focusWidget(), left);
    QVERIFY(zelvan::ui::focusInReadingOrder(&root, false));
    QCOMPARE(QApplication::focusWidget(), floating);
    QVERIFY(zelvan::ui::focusFirstInReadingOrder(&root));
    QCOMPARE(QApplication::focusWidget(), left);
  }
};

ZELVAN_QT_TEST_MAIN(ReadingOrderTest)
#include "reading_order_test.moc"
