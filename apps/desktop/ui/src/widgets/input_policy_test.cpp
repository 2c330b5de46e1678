// The program's keyboard and wheel rules over ordinary Qt controls.
#include "widgets/input_policy.h"

#include <QAccessible>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "accessible_names.h"
#include "qt_test.h"
#include "widgets/controls.h"

using desktop_testing::recordFocus;
using desktop_testing::toldFocus;

namespace {

// Lets the event loop run past the settle after which a control's focus
// is told.
void tellingSettles() { QTest::qWait(int(3 * zelvan::ui::InputPolicy::kFocusSettle.count())); }

// While it lives, the focus events the bus is told are recorded, from none:
// the policy tells the bus through the handler installed before it.
struct RecordingTheBus {
  RecordingTheBus() {
    toldFocus().clear();
    QAccessible::installUpdateHandler(recordFocus);
  }
  ~RecordingTheBus() { QAccessible::installUpdateHandler(nullptr); }
  RecordingTheBus(const RecordingTheBus&) = delete;
  RecordingTheBus& operator=(const RecordingTheBus&) = delete;
};

}  // namespace
using zelvan::ui::InputPolicy;
using zelvan::ui::enableKeepingFocus;
using zelvan::ui::revealInScrollAreas;
using zelvan::ui::setRowColumn;

namespace input_policy_fixture {

// A window whose page scrolls: filler, one control, more filler. `nested`
// puts the control on a page of its own inside that one, which it fits and
// which has nothing to scroll.
struct ScrollingPage {
  QWidget window;
  QScrollArea* area;
  QWidget* body;

  explicit ScrollingPage(const std::function<QWidget*(QWidget*)>& control, bool nested = false) {
    auto* layout = new QVBoxLayout(&window);
    area = new QScrollArea(&window);
    area->setWidgetResizable(true);
    body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->addSpacing(200);
    if (nested) {
      auto* inner = new QScrollArea(body);
      inner->setWidgetResizable(true);
      inner->setMinimumHeight(150);
      auto* page = new QWidget;
      auto* line = new QVBoxLayout(page);
      made = control(page);
      line->addWidget(made);
      inner->setWidget(page);
      column->addWidget(inner);
    } else {
      made = control(body);
      column->addWidget(made);
    }
    column->addSpacing(1200);
    area->setWidget(body);
    layout->addWidget(area);
    window.resize(300, 400);
    window.show();
    window.activateWindow();
  }
  QWidget* made = nullptr;

  // Turns the wheel one notch down over the control.
  void wheelDown() {
    const QPointF at = made->rect().center();
    QWheelEvent wheel(at, made->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(made, &wheel);
  }
};

// The value a control shows.
int valueOf(QWidget* control) {
  if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentIndex();
  if (auto* spin = qobject_cast<QSpinBox*>(control)) return spin->value();
  return qobject_cast<QSlider*>(control)->value();
}

}  // namespace input_policy_fixture

using namespace input_policy_fixture;

class InputPolicyTest : public QObject {
  Q_OBJECT

 private slots:
  // A wheel over a control without the focus scrolls the page and leaves
  // the control's value; once the control has the focus, the wheel changes
  // it.
  void theWheelScrollsPastAnUnfocusedControl_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("nested");
    QTest::newRow("combo box") << 0 << false;
    QTest::newRow("spin box") << 1 << false;
    QTest::newRow("slider") << 2 << false;
    // The page around the one that fits scrolls.
    QTest::newRow("combo box on a page that fits") << 0 << true;
    QTest::newRow("slider on a page that fits") << 2 << true;
  }
  void theWheelScrollsPastAnUnfocusedControl() {
    QFETCH(int, kind);
    QFETCH(bool, nested);
    InputPolicy policy;
    ScrollingPage page([kind](QWidget* parent) -> QWidget* {
      if (kind == 0) {
        auto* combo = new QComboBox(parent);
        combo->addItems({QStringLiteral("This computer"), QStringLiteral("Paired phone"), QStringLiteral("Cloud")});
        return combo;
      }
      if (kind == 1) {
        auto* spin = new QSpinBox(parent);
        spin->setRange(0, 10);
        spin->setValue(5);
        return spin;
      }
      auto* slider = new QSlider(Qt::Horizontal, parent);
      slider->setRange(0, 10);
      slider->setValue(5);
      return slider;
    }, nested);
    QVERIFY(QTest::qWaitForWindowActive(&page.window));
    // The window gives its first stop, the control, the focus it opens with.
    page.made->clearFocus();
    const int before = valueOf(page.made);
    QCOMPARE(int(page.made->focusPolicy()), int(Qt::StrongFocus));
    QCOMPARE(page.area->verticalScrollBar()->value(), 0);

    page.wheelDown();
    QCOMPARE(valueOf(page.made), before);
    QVERIFY(page.area->verticalScrollBar()->value() > 0);
    QVERIFY(!page.made->hasFocus());

    const int scrolled = page.area->verticalScrollBar()->value();
    page.made->setFocus(Qt::MouseFocusReason);
    QVERIFY(page.made->hasFocus());
    page.wheelDown();
    QVERIFY(valueOf(page.made) != before);
    QCOMPARE(page.area->verticalScrollBar()->value(), scrolled);
  }

  // Enter and Return press the focused push or tool button once, as Space
  // does; a checkable one toggles once.
  void enterPressesTheFocusedButton_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("tool");
    QTest::addColumn<bool>("checkable");
    QTest::newRow("return, push button") << int(Qt::Key_Return) << false << false;
    QTest::newRow("enter, push button") << int(Qt::Key_Enter) << false << false;
    QTest::newRow("return, tool button") << int(Qt::Key_Return) << true << false;
    QTest::newRow("return, checkable button") << int(Qt::Key_Return) << false << true;
  }
  void enterPressesTheFocusedButton() {
    QFETCH(int, key);
    QFETCH(bool, tool);
    QFETCH(bool, checkable);
    InputPolicy policy;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    QAbstractButton* button = tool ? static_cast<QAbstractButton*>(new QToolButton(&window))
                                   : static_cast<QAbstractButton*>(new QPushButton(QStringLiteral("Library"), &window));
    button->setFocusPolicy(Qt::StrongFocus);
    button->setCheckable(checkable);
    layout->addWidget(button);
    int clicks = 0;
    connect(button, &QAbstractButton::clicked, this, [&clicks] { ++clicks; });
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key(key), key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    QCOMPARE(clicks, 1);
    QCOMPARE(button->isChecked(), checkable);
    // Not with a modifier held.
    QTest::keyClick(button, Qt::Key(key), Qt::ControlModifier);
    QCOMPARE(clicks, 1);
  }

  // A menu opened by the keys has its first entry that can be taken chosen
  // (Enter takes it at once); one opened by the mouse has none.
  void aMenuOpenedByTheKeysHasItsFirstEntryChosen_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("space on its button") << "space" << "Edit task";
    QTest::newRow("return on its button") << "return" << "Edit task";
    QTest::newRow("shift+f10") << "shift+f10" << "Edit task";
    QTest::newRow("a click") << "click" << "";
  }
  void aMenuOpenedByTheKeysHasItsFirstEntryChosen() {
    QFETCH(QString, how);
    QFETCH(QString, chosen);
    InputPolicy policy;
    // Shift+F10 pops the menu up under it, as the note list's rows do.
    struct Popping final : QWidget {
      QMenu* menu = nullptr;
      void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) menu->popup(mapToGlobal(QPoint()));
      }
    };
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QToolButton(&window);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(button);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Restore task"))->setEnabled(false);
    menu->addAction(QStringLiteral("Edit task"));
    menu->addAction(QStringLiteral("Move to Done"));
    button->setMenu(menu);
    layout->addWidget(button);
    auto* popping = new Popping;
    popping->menu = menu;
    popping->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(popping);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // Looked at once the menu has shown, and shut: a button's menu holds
    // its own loop while it shows.
    std::optional<QString> seen;
    QTimer look;
    connect(&look, &QTimer::timeout, this, [&] {
      if (!menu->isVisible() || seen) return;
      QCoreApplication::processEvents();
      seen = menu->activeAction() ? menu->activeAction()->text() : QString();
      menu->close();
    });
    look.start(20);
    if (how == "shift+f10") {
      popping->setFocus(Qt::TabFocusReason);
      QTest::keyClick(popping, Qt::Key_F10, Qt::ShiftModifier);
    } else {
      button->setFocus(Qt::TabFocusReason);
      if (how == "click") QTest::mouseClick(button, Qt::LeftButton);
      else QTest::keyClick(button, how == "space" ? Qt::Key_Space : Qt::Key_Return);
    }
    QTRY_VERIFY(seen.has_value());
    QCOMPARE(*seen, chosen);
  }

  // Home and End in a menu choose its first and its last entry that can be
  // taken, past separators and disabled ones; not with a modifier held.
  void homeAndEndChooseAMenusEnds() {
    InputPolicy policy;
    QMenu menu;
    menu.addSeparator();
    menu.addAction(QStringLiteral("Restore task"))->setEnabled(false);
    menu.addAction(QStringLiteral("Edit task"));
    menu.addAction(QStringLiteral("Move to Done"));
    menu.addAction(QStringLiteral("Archive task"));
    menu.addAction(QStringLiteral("Delete task"))->setEnabled(false);
    menu.addSeparator();
    menu.popup(QPoint(40, 40));
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    const std::pair<QKeyCombination, QString> steps[] = {{Qt::Key_End, "Archive task"},
                                                         {Qt::Key_Home, "Edit task"},
                                                         {Qt::ShiftModifier | Qt::Key_End, "Edit task"},
                                                         {Qt::KeypadModifier | Qt::Key_End, "Archive task"},
                                                         {Qt::Key_Up, "Move to Done"},
                                                         {Qt::Key_Home, "Edit task"}};
    for (const auto& [pressed, chosen] : steps) {
      QTest::keyClick(&menu, pressed.key(), pressed.keyboardModifiers());
      QVERIFY(menu.isVisible());
      QCOMPARE(menu.activeAction() ? menu.activeAction()->text() : QString(), chosen);
    }
  }

  // In a dialog, Enter presses the focused button, not the default one;
  // from a one-line field it still presses the default button, and in a
  // text of several lines it starts a new line.
  void dialogsKeepTheirDefaultButton() {
    InputPolicy policy;
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* field = new QLineEdit(&dialog);
    auto* text = new QPlainTextEdit(&dialog);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
    auto* save = new QPushButton(QStringLiteral("Save"), &dialog);
    cancel->setAutoDefault(false);
    save->setDefault(true);
    for (QWidget* widget : std::initializer_list<QWidget*>{field, text, cancel, save}) layout->addWidget(widget);
    int cancels = 0;
    int saves = 0;
    connect(cancel, &QPushButton::clicked, this, [&cancels] { ++cancels; });
    connect(save, &QPushButton::clicked, this, [&saves] { ++saves; });
    dialog.show();
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));

    cancel->setFocus(Qt::TabFocusReason);
    QTest::keyClick(cancel, Qt::Key_Return);
    QCOMPARE(cancels, 1);
    QCOMPARE(saves, 0);

    field->setFocus(Qt::TabFocusReason);
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(saves, 1);

    text->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(text, QStringLiteral("a"));
    QTest::keyClick(text, Qt::Key_Return);
    QTest::keyClicks(text, QStringLiteral("b"));
    QCOMPARE(text->toPlainText(), QStringLiteral("a\nb"));
    QCOMPARE(saves, 1);
    QCOMPARE(cancels, 1);
  }

  // However a dialog ends, the window it was opened over has the keyboard
  // again, its focus on the control that opened the dialog.
  void aClosedDialogGivesTheKeyboardBack_data() {
    QTest::addColumn<QString>("end");
    QTest::newRow("accepted") << "accept";
    QTest::newRow("rejected") << "reject";
    QTest::newRow("hidden") << "hide";
    QTest::newRow("deleted") << "delete";
    // A file name's completions closed, the window system's late word of
    // their window taking the keyboard makes them the active window as
    // Return closes the dialog (a loaded machine).
    QTest::newRow("accepted with its popup active") << "popup";
  }
  void aClosedDialogGivesTheKeyboardBack() {
    QFETCH(QString, end);
    InputPolicy policy;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* other = new QPushButton(QStringLiteral("Other"), &window);
    auto* opener = new QPushButton(QStringLiteral("Open"), &window);
    layout->addWidget(other);
    layout->addWidget(opener);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    opener->setFocus(Qt::TabFocusReason);
    auto* dialog = new QDialog(&window);
    auto* field = new QLineEdit(dialog);
    (new QVBoxLayout(dialog))->addWidget(field);
    dialog->open();
    QTRY_COMPARE(QApplication::focusWidget(), field);
    if (end == "accept") dialog->accept();
    if (end == "reject") dialog->reject();
    if (end == "hide") dialog->hide();
    if (end == "delete") delete dialog;
    if (end == "popup") {
      auto* popup = new QListView(field);
      popup->setWindowFlags(Qt::Popup);
      popup->show();
      popup->hide();
      QApplication::setActiveWindow(popup);
      QCOMPARE(QApplication::activeWindow(), popup);
      dialog->accept();
    }
    QTRY_COMPARE(QApplication::focusWidget(), opener);
    QCOMPARE(QApplication::activeWindow(), &window);
  }

  // Tab goes through a scrolling area to the controls it holds, and back;
  // an area with nothing to focus and a text to scroll keeps its own stop.
  void tabPassesThroughAScrollingArea() {
    InputPolicy policy;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QPushButton(QStringLiteral("Before"), &window);
    before->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(before);
    auto* area = new QScrollArea(&window);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->addWidget(new QLabel(QStringLiteral("A heading"), body));
    auto* inside = new QPushButton(QStringLiteral("Inside"), body);
    inside->setFocusPolicy(Qt::StrongFocus);
    column->addWidget(inside);
    area->setWidget(body);
    layout->addWidget(area);
    auto* readOnly = new QScrollArea(&window);
    readOnly->setWidget(new QLabel(QStringLiteral("Only text to read\n").repeated(40)));
    readOnly->setFixedHeight(120);
    layout->addWidget(readOnly);
    auto* after = new QPushButton(QStringLiteral("After"), &window);
    after->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(after);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    before->setFocus(Qt::TabFocusReason);
    QTest::keyClick(before, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), inside);
    QTest::keyClick(inside, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), readOnly);
    QTest::keyClick(readOnly, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), after);
    QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), readOnly);
    QTest::keyClick(readOnly, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), inside);
    QTest::keyClick(inside, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), before);
  }

  // A control that takes the keyboard is brought into view in every
  // scrolling area around it, wherever the keyboard comes from: Tab or
  // Backtab from outside a pane scrolled past it, the program, a control
  // made as it takes it, a pane within a pane. A control that takes it in
  // the place of the one that had it (a list made anew) leaves the pane
  // where the reader scrolled it.
  void aControlTakingTheKeyboardIsInView_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("nested");
    QTest::addColumn<bool>("scrolls");
    for (const bool nested : {false, true}) {
      const QString where = nested ? QStringLiteral(", a pane within a pane") : QString();
      QTest::newRow(qPrintable("Tab" + where)) << "tab" << nested << true;
      QTest::newRow(qPrintable("Backtab" + where)) << "backtab" << nested << true;
      QTest::newRow(qPrintable("the program" + where)) << "program" << nested << true;
      QTest::newRow(qPrintable("a control made" + where)) << "made" << nested << true;
      QTest::newRow(qPrintable("in the place of the focused one" + where)) << "in place" << nested << false;
    }
  }
  void aControlTakingTheKeyboardIsInView() {
    QFETCH(QString, how);
    QFETCH(bool, nested);
    QFETCH(bool, scrolls);
    InputPolicy policy;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QPushButton(QStringLiteral("Before"), &window);
    layout->addWidget(before);
    const auto pane = [](QWidget* parent, int height) {
      auto* area = new QScrollArea(parent);
      area->setWidgetResizable(true);
      area->setFixedHeight(height);
      auto* body = new QWidget;
      auto* column = new QVBoxLayout(body);
      area->setWidget(body);
      return std::pair{area, column};
    };
    auto [outer, outerColumn] = pane(&window, 200);
    layout->addWidget(outer);
    QScrollArea* inner = nullptr;
    QVBoxLayout* column = outerColumn;
    if (nested) {
      outerColumn->addWidget(new QLabel(QStringLiteral("A line to read\n").repeated(20)));
      std::tie(inner, column) = pane(outer->widget(), 150);
      outerColumn->addWidget(inner);
      outerColumn->addWidget(new QLabel(QStringLiteral("A line to read\n").repeated(20)));
    }
    std::vector<QPushButton*> rows;
    for (int row = 0; row < 30; ++row) {
      rows.push_back(new QPushButton(QStringLiteral("Row %1").arg(row)));
      column->addWidget(rows.back());
    }
    auto* after = new QPushButton(QStringLiteral("After"), &window);
    layout->addWidget(after);
    window.resize(300, 400);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    settle();
    std::vector<QScrollArea*> areas{outer};
    if (inner) areas.push_back(inner);
    const auto scrollAll = [&areas](bool toEnd) {
      for (QScrollArea* area : areas) {
        QScrollBar* bar = area->verticalScrollBar();
        bar->setValue(toEnd ? bar->maximum() : bar->minimum());
      }
    };
    const auto inView = [&areas](QWidget* control) {
      for (QScrollArea* area : areas) {
        const QRect view(area->viewport()->mapToGlobal(QPoint()), area->viewport()->size());
        if (!view.contains(QRect(control->mapToGlobal(QPoint()), control->size()))) return false;
      }
      return true;
    };
    const auto offsets = [&areas] {
      std::vector<int> values;
      for (QScrollArea* area : areas) values.push_back(area->verticalScrollBar()->value());
      return values;
    };

    QPointer<QWidget> expected;
    if (how == "tab") {
      scrollAll(true);
      before->setFocus(Qt::OtherFocusReason);
      QTest::keyClick(before, Qt::Key_Tab);
      expected = rows.front();
    } else if (how == "backtab") {
      scrollAll(false);
      after->setFocus(Qt::OtherFocusReason);
      QTest::keyClick(after, Qt::Key_Backtab, Qt::ShiftModifier);
      expected = rows.back();
    } else if (how == "program") {
      scrollAll(false);
      rows[20]->setFocus(Qt::OtherFocusReason);
      expected = rows[20];
    } else if (how == "made") {
      scrollAll(false);
      auto* made = new QPushButton(QStringLiteral("Made"));
      column->addWidget(made);
      made->setFocus(Qt::OtherFocusReason);
      expected = made;
    } else {
      rows[0]->setFocus(Qt::OtherFocusReason);
      settle();
      // The reader scrolls on with the wheel; the list is made anew.
      scrollAll(true);
      auto* again = new QPushButton(QStringLiteral("Row 0"));
      delete column->replaceWidget(rows[0], again);
      delete rows[0];
      again->setFocus(Qt::OtherFocusReason);
      expected = again;
    }
    const std::vector<int> scrolled = offsets();
    settle();
    QCOMPARE(QApplication::focusWidget(), expected.data());
    if (scrolls) {
      QVERIFY(inView(expected));
    } else {
      QCOMPARE(offsets(), scrolled);
    }
  }

  // Whether an area is a focus stop of its own, as the keys and a screen
  // reader meet it: only with nothing inside to focus and a text to scroll;
  // settled again as what it holds changes. A control added to a long text
  // takes the stop from it, and gives it back when it goes.
  void anAreaIsAStopOnlyForATextToScroll_data() {
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("withButton");
    QTest::addColumn<bool>("stop");
    QTest::newRow("a short text") << 1 << false << false;
    QTest::newRow("a text to scroll") << 40 << false << true;
    QTest::newRow("a control") << 1 << true << false;
    QTest::newRow("a control in a text to scroll") << 40 << true << false;
  }
  void anAreaIsAStopOnlyForATextToScroll() {
    QFETCH(int, lines);
    QFETCH(bool, withButton);
    QFETCH(bool, stop);
    InputPolicy policy;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* area = new QScrollArea(&window);
    area->setWidgetResizable(true);
    area->setFixedHeight(120);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->addWidget(new QLabel(QStringLiteral("A line to read\n").repeated(lines), body));
    QPointer<QPushButton> button;
    if (withButton) {
      button = new QPushButton(QStringLiteral("Inside"), body);
      column->addWidget(button);
    }
    area->setWidget(body);
    layout->addWidget(area);
    window.resize(300, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto focusable = [area] {
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(area);
      return accessible && accessible->state().focusable;
    };
    QCOMPARE(area->focusPolicy() != Qt::NoFocus, stop);
    QCOMPARE(focusable(), stop);

    if (lines == 1) return;
    // A control comes into the text, then goes.
    if (!button) {
      button = new QPushButton(QStringLiteral("Came"), body);
      column->addWidget(button);
      QTRY_VERIFY(area->focusPolicy() == Qt::NoFocus);
    }
    delete button;
    QTRY_COMPARE(area->focusPolicy(), Qt::StrongFocus);
    QVERIFY(focusable());
  }

  // What brings a rect into view scrolls each area around it as little as
  // shows it with the margin; one larger than the area that it shows in
  // part stays where it is, as the text whose cursor is in view does.
  void aRectComesIntoViewOnce_data() {
    QTest::addColumn<int>("scrolledTo");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<int>("expected");
    QTest::newRow("in view") << 100 << QRect(0, 150, 50, 40) << 100;
    QTest::newRow("below the view") << 0 << QRect(0, 500, 50, 40) << 500 + 40 + 8 - 200;
    QTest::newRow("above the view") << 600 << QRect(0, 500, 50, 40) << 500 - 8;
    QTest::newRow("larger, in part in view") << 300 << QRect(0, 200, 50, 400) << 300;
    QTest::newRow("larger, out of view") << 0 << QRect(0, 600, 50, 400) << 600;
  }
  void aRectComesIntoViewOnce() {
    QFETCH(int, scrolledTo);
    QFETCH(QRect, rect);
    QFETCH(int, expected);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* area = new QScrollArea(&window);
    area->setFrameShape(QFrame::NoFrame);
    area->setFixedSize(200, 200);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    body->setFixedSize(200, 1500);
    area->setWidget(body);
    layout->addWidget(area);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    area->verticalScrollBar()->setValue(scrolledTo);
    revealInScrollAreas(body, rect, 8);
    QCOMPARE(area->verticalScrollBar()->value(), expected);
  }

  // Page Up and Page Down on one of a column of row controls scroll a page
  // and take the focus to the first or last of the column in view; Home
  // and End to the first and the last row; the focus stays in view.
  void pagingKeysMoveTheFocusAlongAColumn_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("scrolledTo");
    QTest::addColumn<QString>("expected");
    QTest::newRow("Page Down") << int(Qt::Key_PageDown) << 0 << "last in view";
    QTest::newRow("Page Up") << int(Qt::Key_PageUp) << 2000 << "first in view";
    QTest::newRow("Home") << int(Qt::Key_Home) << 1000 << "Correct 0";
    QTest::newRow("End") << int(Qt::Key_End) << 1000 << "Correct 39";
  }
  void pagingKeysMoveTheFocusAlongAColumn() {
    QFETCH(int, key);
    QFETCH(int, scrolledTo);
    QFETCH(QString, expected);
    InputPolicy policy;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* area = new QScrollArea(&window);
    area->setWidgetResizable(true);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->addWidget(new QPushButton(QStringLiteral("Play")));
    std::vector<QToolButton*> corrections;
    for (int row = 0; row < 40; ++row) {
      auto* line = new QHBoxLayout;
      auto* time = new QPushButton(QStringLiteral("00:%1").arg(row, 2, 10, QLatin1Char('0')));
      setRowColumn(time, "time");
      line->addWidget(time);
      line->addWidget(new QLabel(QStringLiteral("What was said\nover two lines")), 1);
      auto* correct = new QToolButton;
      correct->setText(QStringLiteral("Correct %1").arg(row));
      correct->setFocusPolicy(Qt::StrongFocus);
      setRowColumn(correct, "correction");
      line->addWidget(correct);
      corrections.push_back(correct);
      column->addLayout(line);
    }
    area->setWidget(body);
    layout->addWidget(area);
    window.resize(400, 400);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    settle();
    area->verticalScrollBar()->setValue(scrolledTo);
    const auto inView = [area](QWidget* control) {
      const QRect view(area->viewport()->mapToGlobal(QPoint()), area->viewport()->size());
      return view.contains(QRect(control->mapToGlobal(QPoint()), control->size()));
    };
    QToolButton* from = nullptr;
    for (QToolButton* correct : corrections) {
      if (inView(correct)) from = key == Qt::Key_PageUp ? from ? from : correct : correct;
    }
    QVERIFY(from);
    from->setFocus(Qt::OtherFocusReason);
    settle();
    const int before = area->verticalScrollBar()->value();
    QTest::keyClick(from, Qt::Key(key));
    settle();
    auto* focused = qobject_cast<QToolButton*>(QApplication::focusWidget());
    QVERIFY2(focused, "the focus left the column");
    QVERIFY2(inView(focused), qPrintable(focused->text()));
    if (expected.startsWith(QLatin1String("Correct"))) {
      QCOMPARE(focused->text(), expected);
      return;
    }
    // A page on, the first (or last) of the column in view.
    QVERIFY(area->verticalScrollBar()->value() != before);
    QVERIFY(focused != from);
    const auto at = std::find(corrections.begin(), corrections.end(), focused) - corrections.begin();
    const qsizetype next = key == Qt::Key_PageDown ? at + 1 : at - 1;
    QVERIFY(next < 0 || next >= qsizetype(corrections.size()) || !inView(corrections[std::size_t(next)]));
  }

  // The same keys on a control over a list view's rows (a row's menu
  // button, placed over its row as the list scrolls) move the list's
  // current row, and the focus goes to that row's control, in view.
  void pagingKeysOnARowsControlMoveWithTheRows_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("expectedRow");
    QTest::newRow("Home") << int(Qt::Key_Home) << 0;
    QTest::newRow("End") << int(Qt::Key_End) << 59;
    QTest::newRow("Page Down") << int(Qt::Key_PageDown) << -1;
  }
  void pagingKeysOnARowsControlMoveWithTheRows() {
    QFETCH(int, key);
    QFETCH(int, expectedRow);
    InputPolicy policy;
    // A button over each row, moved with the rows.
    struct Rows final : QListView {
      std::vector<QToolButton*> menus;
      void place() {
        for (std::size_t row = 0; row < menus.size(); ++row) {
          const QRect at = visualRect(model()->index(int(row), 0));
          menus[row]->setGeometry(at.right() - 40, at.top(), 40, at.height());
        }
      }
      void scrollContentsBy(int dx, int dy) override {
        QListView::scrollContentsBy(dx, dy);
        place();
      }
      void updateGeometries() override {
        QListView::updateGeometries();
        place();
      }
    };
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* list = new Rows;
    auto* model = new QStandardItemModel(60, 1, list);
    for (int row = 0; row < 60; ++row) model->setItem(row, new QStandardItem(QStringLiteral("Note %1").arg(row)));
    list->setModel(model);
    for (int row = 0; row < 60; ++row) {
      auto* menu = new QToolButton(list->viewport());
      menu->setText(QStringLiteral("More %1").arg(row));
      menu->setFocusPolicy(Qt::StrongFocus);
      list->menus.push_back(menu);
    }
    layout->addWidget(list);
    window.resize(300, 300);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    list->scrollTo(model->index(20, 0), QAbstractItemView::PositionAtTop);
    list->setCurrentIndex(model->index(20, 0));
    list->place();
    list->menus[20]->setFocus(Qt::OtherFocusReason);
    settle();
    QTest::keyClick(list->menus[20], Qt::Key(key));
    settle();
    const int current = list->currentIndex().row();
    if (expectedRow >= 0) QCOMPARE(current, expectedRow);
    else QVERIFY(current > 20);
    QCOMPARE(QApplication::focusWidget(), list->menus[std::size_t(current)]);
    QVERIFY(list->viewport()->rect().contains(list->menus[std::size_t(current)]->geometry()));
  }

  // Assistive technology hears one focus for one action, on the control
  // that has it once the action is done: not the controls it passed on
  // the way, nor the widget that held it while its control was disabled;
  // and a menu shut by Escape tells the control that has the focus again.
  // The private session's display runs this case.
  void theBusHearsEachFocusOnce_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QStringList>("told");
    QTest::newRow("hops in one turn") << "hops" << QStringList{"Third"};
    QTest::newRow("a control disabled, then enabled") << "disabled" << QStringList{"Resume"};
    QTest::newRow("a focused control hidden") << "hidden" << QStringList{"Third"};
    QTest::newRow("Escape out of a menu") << "menu" << QStringList{"Sort"};
    QTest::newRow("a list's row while no widget has the focus") << "cell" << QStringList{"Cell row"};
    QTest::newRow("moved again a turn later") << "next turn" << QStringList{"Third"};
    QTest::newRow("moved again by a reply") << "reply" << QStringList{"Third"};
    QTest::newRow("a key between two focuses") << "key" << QStringList{"Second", "Third"};
    QTest::newRow("made anew in its place after it was told") << "made anew" << QStringList{"Second"};
    QTest::newRow("made anew elsewhere after it was told") << "moved" << QStringList{"Second", "Second"};
    QTest::newRow("given the focus again after it was told") << "again" << QStringList{"Second"};
  }
  void theBusHearsEachFocusOnce() {
    QFETCH(QString, action);
    QFETCH(QStringList, told);
    if (!desktop_testing::accessibilityComesUp()) QSKIP("no platform accessibility here");
    const RecordingTheBus recording;
    InputPolicy policy;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* holder = new QWidget(&window);
    auto* held = new QVBoxLayout(holder);
    auto* first = new QPushButton(QStringLiteral("First"), holder);
    held->addWidget(first);
    layout->addWidget(holder);
    auto* second = new QPushButton(QStringLiteral("Second"), &window);
    layout->addWidget(second);
    auto* third = new QPushButton(QStringLiteral("Third"), &window);
    layout->addWidget(third);
    auto* sort = new QToolButton(&window);
    sort->setText(QStringLiteral("Sort"));
    sort->setFocusPolicy(Qt::StrongFocus);
    sort->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(sort);
    menu->addAction(QStringLiteral("Recently updated"));
    menu->addAction(QStringLiteral("Title"));
    sort->setMenu(menu);
    layout->addWidget(sort);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QApplication::setActiveWindow(&window);
    (action == "menu" ? static_cast<QWidget*>(sort) : first)->setFocus(Qt::OtherFocusReason);
    tellingSettles();
    toldFocus().clear();
    if (action == "hops") {
      second->setFocus(Qt::OtherFocusReason);
      third->setFocus(Qt::OtherFocusReason);
    } else if (action == "disabled") {
      enableKeepingFocus(first, false);
      settle();
      first->setText(QStringLiteral("Resume"));
      enableKeepingFocus(first, true);
    } else if (action == "hidden") {
      first->hide();
      third->setFocus(Qt::OtherFocusReason);
    } else if (action == "next turn" || action == "reply") {
      second->setFocus(Qt::OtherFocusReason);
      QTimer::singleShot(action == "reply" ? InputPolicy::kFocusSettle / 2 : std::chrono::milliseconds(0), third,
                         [third] { third->setFocus(Qt::OtherFocusReason); });
    } else if (action == "key") {
      second->setFocus(Qt::OtherFocusReason);
      settle();
      QTest::keyClick(second, Qt::Key_Shift);
      third->setFocus(Qt::OtherFocusReason);
    } else if (action == "made anew" || action == "moved") {
      // A page drawn again as a reply comes: the control told is replaced
      // by its like, in its place or at another.
      second->setFocus(Qt::OtherFocusReason);
      tellingSettles();
      auto* again = new QPushButton(QStringLiteral("Second"), &window);
      layout->insertWidget(action == "moved" ? layout->count() : layout->indexOf(second), again);
      delete second;
      again->show();
      settle();
      again->setFocus(Qt::OtherFocusReason);
    } else if (action == "again") {
      // A page laid out again moves the focus away for a moment and back.
      second->setFocus(Qt::OtherFocusReason);
      tellingSettles();
      third->setFocus(Qt::OtherFocusReason);
      second->setFocus(Qt::OtherFocusReason);
    } else if (action == "cell") {
      auto* list = new QListWidget(&window);
      list->addItem(QStringLiteral("Cell row"));
      layout->addWidget(list);
      settle();
      first->clearFocus();
      QCOMPARE(QApplication::focusWidget(), nullptr);
      QAccessibleInterface* row = QAccessible::queryAccessibleInterface(list)->child(0);
      QVERIFY(row && !row->object());
      QAccessibleEvent event(row, QAccessible::Focus);
      QAccessible::updateAccessibility(&event);
    } else {
      QTimer::singleShot(200, menu, [menu] { QTest::keyClick(menu, Qt::Key_Escape); });
      QTest::keyClick(sort, Qt::Key_Space);
      QTRY_VERIFY(!menu->isVisible());
      tellingSettles();
      QVERIFY(toldFocus().size() > 1);
      QCOMPARE(toldFocus().last(), told.last());
      return;
    }
    tellingSettles();
    QCOMPARE(toldFocus(), told);
  }

  // What Tab and the arrows reach is told at once, the whole of their
  // action; a focus an action gives waits for the settle. The private
  // session's display runs this case.
  void aKeyThatMovesTheFocusIsToldAtOnce() {
    if (!desktop_testing::accessibilityComesUp()) QSKIP("no platform accessibility here");
    const RecordingTheBus recording;
    InputPolicy policy;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* first = new QPushButton(QStringLiteral("First"), &window);
    auto* second = new QPushButton(QStringLiteral("Second"), &window);
    auto* third = new QPushButton(QStringLiteral("Third"), &window);
    layout->addWidget(first);
    layout->addWidget(second);
    layout->addWidget(third);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QApplication::setActiveWindow(&window);
    first->setFocus(Qt::OtherFocusReason);
    tellingSettles();
    toldFocus().clear();
    QTest::keyClick(first, Qt::Key_Tab);
    settle();
    QCOMPARE(toldFocus(), QStringList{"Second"});
    toldFocus().clear();
    third->setFocus(Qt::OtherFocusReason);
    settle();
    QCOMPARE(toldFocus(), QStringList());
    tellingSettles();
    QCOMPARE(toldFocus(), QStringList{"Third"});
  }

  // Each entry a menu chooses is told, from the first Down on, however the
  // menu was opened: by a click or the keys on its button, or as a context
  // menu by a right click or the menu key. The private session's display
  // runs this case.
  void eachChosenMenuEntryIsTold_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("downs");
    QTest::addColumn<QString>("chosen");
    const std::vector<std::pair<const char*, bool>> ways{
        {"click", false}, {"space", true}, {"return", true}, {"right click", false}, {"menu key", true}};
    for (const auto& [how, keyed] : ways) {
      // Opened by the keys, the first entry is chosen already.
      QTest::addRow("%s, a first down", how) << how << 1 << (keyed ? "Move to In progress" : "Edit task");
      QTest::addRow("%s, a second down", how) << how << 2 << (keyed ? "Move to Done" : "Move to In progress");
    }
  }
  void eachChosenMenuEntryIsTold() {
    QFETCH(QString, how);
    QFETCH(int, downs);
    QFETCH(QString, chosen);
    if (!desktop_testing::accessibilityComesUp()) QSKIP("no platform accessibility here");
    const RecordingTheBus recording;
    InputPolicy policy;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QToolButton(&window);
    button->setText(QStringLiteral("Task options"));
    button->setFocusPolicy(Qt::StrongFocus);
    button->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(button);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Restore task"))->setEnabled(false);
    menu->addAction(QStringLiteral("Edit task"));
    menu->addAction(QStringLiteral("Move to In progress"));
    menu->addAction(QStringLiteral("Move to Done"));
    const bool context = how == "right click" || how == "menu key";
    if (!context) button->setMenu(menu);
    // A card that pops the same menu up as its context menu.
    auto* card = new QPushButton(QStringLiteral("Card"), &window);
    card->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(card, &QWidget::customContextMenuRequested, menu,
            [card, menu](const QPoint& at) { menu->popup(card->mapToGlobal(at)); });
    layout->addWidget(button);
    layout->addWidget(card);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QApplication::setActiveWindow(&window);
    QWidget* opener = context ? static_cast<QWidget*>(card) : button;
    opener->setFocus(Qt::TabFocusReason);
    settle();
    // Looked at once the menu shows, then shut: a button's menu holds its
    // own loop while it shows.
    std::optional<std::pair<QString, QString>> seen;
    QTimer look;
    connect(&look, &QTimer::timeout, this, [&] {
      if (!menu->isVisible() || seen) return;
      settle();
      toldFocus().clear();
      for (int down = 0; down < downs; ++down) {
        QTest::keyClick(menu, Qt::Key_Down);
        settle();
      }
      seen = std::pair(menu->activeAction() ? menu->activeAction()->text() : QString(),
                       toldFocus().value(toldFocus().size() - 1));
      menu->close();
    });
    look.start(20);
    if (how == "click") {
      QTest::mouseClick(button, Qt::LeftButton);
    } else if (how == "space" || how == "return") {
      QTest::keyClick(button, how == "space" ? Qt::Key_Space : Qt::Key_Return);
    } else if (how == "right click") {
      QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(4, 4), card->mapToGlobal(QPoint(4, 4)));
      QTest::mouseClick(card, Qt::RightButton, {}, QPoint(4, 4));
      QCoreApplication::sendEvent(card, &event);
    } else {
      QTest::keyClick(card, Qt::Key_Menu);
      QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(4, 4), card->mapToGlobal(QPoint(4, 4)));
      QCoreApplication::sendEvent(card, &event);
    }
    QTRY_VERIFY(seen.has_value());
    QCOMPARE(seen->first, chosen);
    QCOMPARE(seen->second, chosen);
  }

  // An area made no stop by its own code stays so.
  void anAreaGivenNoFocusKeepsIt() {
    InputPolicy policy;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* area = new QScrollArea(&window);
    area->setFixedHeight(120);
    area->setFocusPolicy(Qt::NoFocus);
    area->setWidget(new QLabel(QStringLiteral("A line to read\n").repeated(40)));
    layout->addWidget(area);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(area->focusPolicy(), Qt::NoFocus);
  }
};

ZELVAN_QT_TEST_MAIN(InputPolicyTest)
#include "input_policy_test.moc"
