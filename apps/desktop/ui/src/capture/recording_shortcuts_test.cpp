#include "capture/recording_shortcuts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWindow>

#include "qt_test.h"

using zelvan::ui::RecordingShortcuts;

namespace shortcuts_fixture {

// The home screen's action: show the recording view, and start a recording
// only when one may start; a started recording makes it no longer so.
struct Home {
  int shown = 0;
  int started = 0;
  bool canRecord = true;
  void startRecording() {
    ++shown;
    if (!canRecord) return;
    canRecord = false;
    ++started;
  }
};

// A shown window with the wrapped content: a field that holds the focus.
struct Window {
  explicit Window(Home& home) {
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    field = new QLineEdit(content);
    field->setAccessibleName(QStringLiteral("Title"));
    column->addWidget(field);
    auto* wrapper = new RecordingShortcuts([&home] { home.startRecording(); }, content, &root);
    auto* layout = new QVBoxLayout(&root);
    layout->addWidget(wrapper);
    root.resize(300, 200);
    root.show();
    root.activateWindow();
    field->setFocus();
  }
  QWidget root;
  QLineEdit* field = nullptr;
};

}  // namespace shortcuts_fixture

using namespace shortcuts_fixture;

class RecordingShortcutsTest : public QObject {
  Q_OBJECT

 private slots:
  void combinationsOfTheShortcut_data() {
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("shown");
    QTest::newRow("control and shift") << int(Qt::ControlModifier | Qt::ShiftModifier) << 1;
    QTest::newRow("meta and shift") << int(Qt::MetaModifier | Qt::ShiftModifier) << 1;
    QTest::newRow("control and shift on the keypad")
        << int(Qt::ControlModifier | Qt::ShiftModifier | Qt::KeypadModifier) << 1;
    QTest::newRow("control, alt and shift") << int(Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier) << 0;
    QTest::newRow("shift alone") << int(Qt::ShiftModifier) << 0;
    QTest::newRow("control alone") << int(Qt::ControlModifier) << 0;
    QTest::newRow("control, meta and shift") << int(Qt::ControlModifier | Qt::MetaModifier | Qt::ShiftModifier)
                                             << 0;
  }
  void combinationsOfTheShortcut() {
    QFETCH(int, modifiers);
    QFETCH(int, shown);
    Home home;
    Window window(home);
    QVERIFY(QTest::qWaitForWindowActive(&window.root));
    QTest::keyClick(window.field, Qt::Key_R, Qt::KeyboardModifiers(modifiers));
    QCOMPARE(home.shown, shown);
    QCOMPARE(home.started, shown);
  }

  // A held key repeats the shortcut: every repeat shows the recording view
  // again, and only the first press starts a recording.
  void repeatsStartNothingNew() {
    Home home;
    Window window(home);
    QVERIFY(QTest::qWaitForWindowActive(&window.root));
    const Qt::KeyboardModifiers held = Qt::ControlModifier | Qt::ShiftModifier;
    QTest::keyPress(window.field, Qt::Key_R, held);
    for (int repeat = 0; repeat < 3; ++repeat) QTest::simulateEvent(window.field, true, Qt::Key_R, held, "R", true, 0);
    QTest::keyRelease(window.field, Qt::Key_R, held);
    QCOMPARE(home.shown, 4);
    QCOMPARE(home.started, 1);
  }

  // The keys reach the window wherever its focus is, also before any
  // widget has it, and start a recording; in another window they do
  // nothing.
  void anywhereInTheWindow_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("started");
    QTest::newRow("a field of the content") << "content" << 1;
    QTest::newRow("a field beside the content") << "beside" << 1;
    QTest::newRow("no widget") << "none" << 1;
    QTest::newRow("another window") << "other window" << 0;
  }
  void anywhereInTheWindow() {
    QFETCH(QString, focus);
    QFETCH(int, started);
    Home home;
    Window window(home);
    auto* beside = new QLineEdit(&window.root);
    beside->setAccessibleName(QStringLiteral("Beside"));
    window.root.layout()->addWidget(beside);
    QVERIFY(QTest::qWaitForWindowActive(&window.root));
    QWidget other;
    auto* otherField = new QLineEdit(&other);
    otherField->setAccessibleName(QStringLiteral("Other"));
    if (focus == "beside") {
      beside->setFocus();
    } else if (focus == "none") {
      window.field->clearFocus();
      QVERIFY(!QApplication::focusWidget());
    } else if (focus == "other window") {
      other.show();
      other.activateWindow();
      QVERIFY(QTest::qWaitForWindowActive(&other));
    }
    // As the window system delivers them: to the window with the focus.
    QWindow* target = QGuiApplication::focusWindow();
    QVERIFY(target);
    QTest::keyClick(target, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(home.started, started);
  }
};

ZELVAN_QT_TEST_MAIN(RecordingShortcutsTest)
#include "recording_shortcuts_test.moc"
