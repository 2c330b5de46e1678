/*
 * Tests the appearance switch against the real preferences, each test loading them from its own
 * temporary directory. The tests follow a mode from the menu or a direct save to the check marks,
 * the failure message and the theme of the whole application. A fake clock moves time by hand, so
 * no test waits for the message to expire.
 */
#include "widgets/theme_switch.h"

#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include "accessible_names.h"
#include "app/zelvan_app.h"
#include "qt_test.h"
#include "task_wait.h"
#include "widgets/system_appearance.h"

using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::AppearanceChange;
using zelvan::ui::AppearancePreferences;
using zelvan::ui::Brightness;
using zelvan::ui::ThemeMode;
using zelvan::ui::ThemeSwitch;

namespace switch_fixture {

AppearancePreferences& preferences() { return AppearancePreferences::instance(); }

// Fixes the system's appearance to light, so that system mode gives the same theme on every
// machine.
class LightDesktop final : public zelvan::ui::SystemAppearance {
 public:
  Brightness brightness() const override { return Brightness::light; }
};

// Returns a list so that a comparison with one text also fails when no entry or several are
// checked.
QStringList checkedEntries(const ThemeSwitch& view) {
  QStringList checked;
  for (QAction* entry : view.entries())
    if (entry->isChecked()) checked << entry->text();
  return checked;
}

// Searches by text, as the message is a label created somewhere under the window; null means that
// none is there.
QLabel* shownMessage(QWidget* window) {
  for (auto* label : window->findChildren<QLabel*>())
    if (label->text() == QStringLiteral("Could not save appearance. Try again.")) return label;
  return nullptr;
}

QAction* entry(const ThemeSwitch& view, const QString& text) {
  for (QAction* action : view.entries())
    if (action->text() == text) return action;
  return nullptr;
}

}  // namespace switch_fixture

using namespace switch_fixture;

class ThemeSwitchTest : public QObject {
  Q_OBJECT

 private slots:
  void theMenuMarksTheCurrentMode() {
    const struct {
      ThemeMode mode;
      const char* checked;
    } cases[] = {{ThemeMode::light, "Light"}, {ThemeMode::dark, "Dark"}, {ThemeMode::system, "Use system appearance"}};
    QTemporaryDir root;
    // Nothing is stored in the new directory, so the mode starts as system, which the first check
    // of the marks expects.
    wait(preferences().load(root.path()));
    channel::FakeClock clock;
    ThemeSwitch view(clock);
    QCOMPARE(view.toolTip(), QStringLiteral("Appearance: light, dark or system"));
    QStringList texts;
    for (QAction* action : view.entries()) texts << action->text();
    QCOMPARE(texts, (QStringList{"Light", "Dark", "Use system appearance"}));
    QVERIFY(desktop_testing::unnamedControls(&view).isEmpty());
    QCOMPARE(checkedEntries(view), QStringList{"Use system appearance"});
    for (const auto& c : cases) {
      // Saves past the switch, so the mark can only move through the preferences' change signal.
      wait(preferences().save(AppearanceChange().withTheme(c.mode)));
      QCOMPARE(checkedEntries(view), QStringList{c.checked});
    }
  }

  void aFailedSaveShowsItsMessageForFourSeconds() {
    // Declared before the window, and so destroyed after it: the switch keeps a reference to the
    // clock.
    channel::FakeClock clock;
    QTemporaryDir root;
    wait(preferences().load(root.path()));
    // A directory under this name makes the saves below fail.
    QVERIFY(QDir(root.path()).mkdir("appearance.json.pending"));
    QWidget window;
    auto* view = new ThemeSwitch(clock, &window);
    window.resize(400, 300);
    window.show();
    entry(*view, "Dark")->trigger();
    // The save started by the entry is detached and cannot be awaited here. Awaiting the failure
    // of a second, empty change gives the first one time to end and show its message.
    failureOf(preferences().save({}));
    QCOMPARE(preferences().theme(), ThemeMode::system);
    QCOMPARE(checkedEntries(*view), QStringList{"Use system appearance"});
    QVERIFY(shownMessage(&window));
    QVERIFY(desktop_testing::unnamedControls(&window).isEmpty());
    // The message lasts 4 seconds: at 3999 ms it is still there, and one more millisecond removes
    // it.
    clock.advance(std::chrono::milliseconds(3999));
    QVERIFY(shownMessage(&window));
    clock.advance(std::chrono::milliseconds(1));
    QVERIFY(!shownMessage(&window));

    // A switch that is no longer shown says nothing.
    view->hide();
    // Called directly, since a hidden button has no menu to open. The earlier message is already
    // gone, so a label found now could only come from this save.
    view->choose(ThemeMode::light);
    failureOf(preferences().save({}));
    QVERIFY(!shownMessage(&window));
  }

  void choosingDarkRebuildsTheRootViewDark() {
    channel::FakeClock clock;
    LightDesktop desktop;
    app::ZelvanApp root(clock, desktop);
    QTemporaryDir notebook;
    wait(preferences().load(notebook.path()));
    auto* screen = new QWidget;
    auto* view = new ThemeSwitch(clock, screen);
    root.setBaseScreen(screen);
    QCOMPARE(root.theme().brightness, Brightness::light);
    QVERIFY(!view->darkSymbol());
    entry(*view, "Dark")->trigger();
    // An empty change alters no mode; waiting for it lets the detached save of "Dark" finish
    // before the theme is read.
    wait(preferences().save({}));
    QCOMPARE(root.theme().brightness, Brightness::dark);
    QCOMPARE(checkedEntries(*view), QStringList{"Dark"});
    QVERIFY(view->darkSymbol());
    // Each entry is 48 high.
    QMenu* menu = view->menu();
    // The menu is never opened here, so it has to be styled and laid out by hand before its
    // entries have a geometry to measure.
    menu->ensurePolished();
    menu->adjustSize();
    for (QAction* action : view->entries()) QCOMPARE(menu->actionGeometry(action).height(), 48);
  }
};

ZELVAN_QT_TEST_MAIN(ThemeSwitchTest)
#include "theme_switch_test.moc"
