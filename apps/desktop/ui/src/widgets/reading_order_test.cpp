#include "widgets/reading_order.h"

#include <QApplication>
#include <QGridLayout>
#include <QLineEdit>
#include <QList>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <utility>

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

  // The focus given back after a redraw: to the control in the same place,
  // also when its text changed; a control named by an object name is only
  // that control, never another of the same text (the "Use" of another
  // track, while the pressed one is not shown yet); one without is found by
  // its text.
  void theFocusGoesBackToItsPlace_data() {
    QTest::addColumn<bool>("named");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QString>("focused");
    QTest::newRow("by its object name, its text changed") << true << true << "In use";
    QTest::newRow("by its object name, not shown yet") << true << false << "";
    QTest::newRow("by its text, with no object name") << false << true << "Use";
  }
  void theFocusGoesBackToItsPlace() {
    QFETCH(bool, named);
    QFETCH(bool, shown);
    QFETCH(QString, focused);
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    // Two tracks' buttons: the first, then the second, which was pressed.
    const auto tracks = [&](const QString& second) {
      auto* content = new QWidget(&window);
      auto* layout = new QVBoxLayout(content);
      QList<QPushButton*> made;
      for (const auto& [text, id] : {std::pair(QStringLiteral("Use"), "a"), std::pair(second, "b")}) {
        made.push_back(new QPushButton(text, content));
        if (named) made.back()->setObjectName(QStringLiteral("use-") + id);
        layout->addWidget(made.back());
      }
      column->addWidget(content);
      return std::pair(content, made);
    };
    auto [before, pressed] = tracks(QStringLiteral("Use"));
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    pressed.back()->setFocus();
    const zelvan::ui::FocusPlace place(before);
    place.release();
    delete before;
    auto [after, made] = tracks(QStringLiteral("In use"));
    made.back()->setVisible(shown);
    QCOMPARE(place.restore(after), !focused.isEmpty());
    auto* now = qobject_cast<QPushButton*>(QApplication::focusWidget());
    if (focused.isEmpty()) {
      QVERIFY(!now);
    } else {
      QVERIFY(now);
      QCOMPARE(now->text(), focused);
    }
  }

  // A hold keeps the focus on a widget of no stop of its own while the
  // control it is for cannot take it, and gives it back: to the very
  // control enabled again under a new name, to the control in its place
  // once it is drawn anew; none once the holder has lost the focus.
  void aHeldFocusComesBack_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("expected");
    QTest::newRow("the control enabled again, renamed") << "enabled" << "Resume";
    QTest::newRow("the control drawn anew") << "redrawn" << "Use";
    QTest::newRow("the focus gone elsewhere") << "elsewhere" << "Other";
  }
  void aHeldFocusComesBack() {
    QFETCH(QString, how);
    QFETCH(QString, expected);
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* part = new QWidget(&window);
    auto* row = new QVBoxLayout(part);
    auto* control = new QPushButton(QStringLiteral("Pause"), part);
    if (how == "redrawn") control->setText(QStringLiteral("Use"));
    row->addWidget(control);
    column->addWidget(part);
    auto* other = new QPushButton(QStringLiteral("Other"), &window);
    column->addWidget(other);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    control->setFocus(Qt::OtherFocusReason);
    zelvan::ui::FocusHold hold;
    hold.hold(part, zelvan::ui::FocusPlace(part));
    control->setEnabled(false);
    QVERIFY(hold.holding());
    QCOMPARE(QApplication::focusWidget(), part);
    if (how == "enabled") {
      control->setText(QStringLiteral("Resume"));
    } else if (how == "redrawn") {
      delete control;
      row->addWidget(new QPushButton(QStringLiteral("Use"), part));
    } else {
      other->setFocus(Qt::OtherFocusReason);
    }
    if (how != "redrawn") control->setEnabled(true);
    settle();
    const bool given = hold.giveBack(part);
    QCOMPARE(given, how != "elsewhere");
    QVERIFY(!hold.holding());
    auto* focused = qobject_cast<QPushButton*>(QApplication::focusWidget());
    QVERIFY(focused);
    QCOMPARE(focused->text(), expected);
  }
};

ZELVAN_QT_TEST_MAIN(ReadingOrderTest)
#include "reading_order_test.moc"
