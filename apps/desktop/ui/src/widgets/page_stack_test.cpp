#include "widgets/page_stack.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <array>
#include <functional>
#include <memory>

#include "qt_test.h"

using namespace zelvan::ui;

namespace {

// A widget counting its paints; an opaque one fills its own background (a
// column tinted for a drop).
class Counted final : public QWidget {
 public:
  Counted(bool opaque, QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(opaque);
    setMinimumSize(40, 40);
  }
  int painted = 0;

 protected:
  void paintEvent(QPaintEvent*) override { ++painted; }
};

// A window with a stack of two pages: the first with a field and a button,
// the second with two fields, a notice that fills its background and two
// columns that scroll.
struct Pages {
  QWidget window;
  ShownPageStack* stack = new ShownPageStack(&window);
  QWidget* first = new QWidget;
  QWidget* second = new QWidget;
  QPushButton* outside = new QPushButton(QStringLiteral("Outside"), &window);
  QLineEdit* firstField = new QLineEdit(first);
  QPushButton* firstButton = new QPushButton(QStringLiteral("First"), first);
  QLineEdit* secondField = new QLineEdit(second);
  QLineEdit* secondOther = new QLineEdit(second);
  Counted* notice = new Counted(true, second);
  std::array<Counted*, 2> columns{new Counted(false, nullptr), new Counted(false, nullptr)};

  Pages() {
    for (QWidget* page : {first, second}) new QVBoxLayout(page);
    first->layout()->addWidget(firstField);
    first->layout()->addWidget(firstButton);
    second->layout()->addWidget(secondField);
    second->layout()->addWidget(secondOther);
    second->layout()->addWidget(notice);
    auto* row = new QHBoxLayout;
    for (Counted* column : columns) {
      column->setMinimumHeight(300);
      new QLabel(QStringLiteral("Card"), column);
      auto* scroll = new QScrollArea(second);
      scroll->setWidgetResizable(true);
      scroll->setWidget(column);
      row->addWidget(scroll);
    }
    static_cast<QVBoxLayout*>(second->layout())->addLayout(row);
    auto* column = new QVBoxLayout(&window);
    column->addWidget(outside);
    column->addWidget(stack, 1);
    stack->addWidget(first);
    stack->addWidget(second);
    window.resize(320, 260);
    window.show();
    QApplication::setActiveWindow(&window);
    if (!QTest::qWaitForWindowExposed(&window)) qFatal("the window did not show");
    flush();
  }

  std::array<Counted*, 3> counted() const { return {notice, columns[0], columns[1]}; }

  // The layouts and the paints that are due.
  static void flush() {
    for (int turn = 0; turn < 3; ++turn) QCoreApplication::sendPostedEvents();
  }
};

}  // namespace

class PageStackTest : public QObject {
  Q_OBJECT

 private slots:
  // The page shown is laid out in the stack's place and painted once: each
  // widget of it that fills its own background too, when the stack's size
  // changed while the page was hidden.
  void aPageShownIsLaidOutAndPaintedOnce() {
    Pages pages;
    QSignalSpy changed(pages.stack, &ShownPageStack::currentChanged);
    pages.window.resize(400, 330);
    Pages::flush();
    for (Counted* widget : pages.counted()) widget->painted = 0;
    pages.stack->setCurrentIndex(1);
    Pages::flush();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toInt(), 1);
    QVERIFY(pages.second->isVisible());
    QVERIFY(pages.first->isHidden());
    QCOMPARE(pages.second->geometry(), pages.stack->rect());
    for (Counted* widget : pages.counted()) QCOMPARE(widget->painted, 1);
    // The page already shown: nothing changes.
    pages.stack->setCurrentWidget(pages.second);
    Pages::flush();
    QCOMPARE(changed.count(), 1);
    for (Counted* widget : pages.counted()) QCOMPARE(widget->painted, 1);
  }

  // The focus on the page hidden goes to the page shown: where that page
  // had it, else its first control; focus elsewhere stays where it is.
  void theFocusGoesWithThePage_data() {
    QTest::addColumn<std::function<QWidget*(Pages&)>>("before");
    QTest::addColumn<std::function<QWidget*(Pages&)>>("after");
    using Pick = std::function<QWidget*(Pages&)>;
    QTest::newRow("the first control")
        << Pick([](Pages& p) { return p.firstButton; }) << Pick([](Pages& p) { return p.secondField; });
    QTest::newRow("where the page had it") << Pick([](Pages& p) {
      p.stack->setCurrentIndex(1);
      p.secondOther->setFocus();
      p.stack->setCurrentIndex(0);
      return p.firstField;
    }) << Pick([](Pages& p) { return p.secondOther; });
    QTest::newRow("outside the stack")
        << Pick([](Pages& p) { return p.outside; }) << Pick([](Pages& p) { return p.outside; });
  }
  void theFocusGoesWithThePage() {
    QFETCH(std::function<QWidget*(Pages&)>, before);
    QFETCH(std::function<QWidget*(Pages&)>, after);
    Pages pages;
    before(pages)->setFocus();
    pages.stack->setCurrentIndex(1);
    QCOMPARE(QApplication::focusWidget(), after(pages));
  }

  // A page taken out or destroyed leaves the stack; when it was the shown
  // one, the page after it shows (the one before it when it was the last).
  void aPageThatLeavesGivesItsPlace() {
    Pages pages;
    auto* third = new QWidget;
    QCOMPARE(pages.stack->insertWidget(1, third), 1);
    QCOMPARE(pages.stack->indexOf(pages.second), 2);
    QVERIFY(third->isHidden());
    QSignalSpy removed(pages.stack, &ShownPageStack::widgetRemoved);
    pages.stack->removeWidget(pages.first);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(pages.stack->currentWidget(), third);
    QVERIFY(third->isVisible());
    QVERIFY(pages.first->isHidden());
    QCOMPARE(pages.first->parentWidget(), pages.stack);
    pages.stack->setCurrentWidget(pages.second);
    delete pages.second;
    QCOMPARE(pages.stack->count(), 1);
    QCOMPARE(pages.stack->currentWidget(), third);
    delete third;
    QCOMPARE(pages.stack->count(), 0);
    QCOMPARE(pages.stack->currentIndex(), -1);
    QCOMPARE(pages.stack->currentWidget(), nullptr);
  }
};

ZELVAN_QT_TEST_MAIN(PageStackTest)
#include "page_stack_test.moc"
