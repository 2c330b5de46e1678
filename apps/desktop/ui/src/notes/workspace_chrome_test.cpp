/*
 * Drives a real chrome in a shown window through its public methods and the child widgets it
 * creates, then checks layout, callbacks, panel signals and accessibility. Each case builds its
 * own `Frame`, whose callbacks only record what was picked, so the section moves solely when a
 * case calls `setSection`. Section changes and collapsing are checked straight after the call,
 * while reports of detail views need `processEvents` before their rebuild shows.
 */
#include "notes/workspace_chrome.h"

#include <QAccessible>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <vector>

#include "accessible_names.h"
#include "qt_test.h"
#include "widgets/theme.h"
#include "widgets/theme_switch.h"

using zelvan::ui::WorkspaceChrome;
using zelvan::ui::WorkspacePanels;

namespace chrome_fixture {

// A chrome in a themed window of the given size, with its callbacks noted.
struct Frame {
  // Members are destroyed in reverse order, so the window, and with it the chrome it owns as a
  // child, goes before the clock the chrome was built with.
  channel::FakeClock clock;
  QWidget window;
  WorkspaceChrome* chrome;
  std::vector<int> picked;
  int newNotes = 0;

  explicit Frame(QSize size, int section = 0) {
    chrome = new WorkspaceChrome(clock, &window);
    // Both callbacks capture `this`, so a `Frame` has to stay where it was constructed.
    chrome->setOnSection([this](int s) { picked.push_back(s); });
    chrome->setOnNewNote([this] { ++newNotes; });
    chrome->setStatus("Signed in", "Synced just now");
    chrome->setSection(section);
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window.resize(size);
    // The window has no layout to stretch its child, so the chrome needs its own resize each time
    // the window gets one.
    chrome->resize(size);
    window.show();
  }

  // Matches the accessible name as well as the text, because a collapsed sidebar button has an
  // empty text. Gives the first match, or null when there is none.
  template <class Button>
  Button* button(const QString& name) {
    for (auto* candidate : chrome->findChildren<Button*>())
      if (candidate->accessibleName() == name || candidate->text() == name) return candidate;
    return nullptr;
  }

  // Searches the navigation bar alone, so tool buttons elsewhere, such as the collapse toggle,
  // cannot match.
  QToolButton* destination(const QString& label) {
    for (auto* candidate : chrome->navigationBar()->findChildren<QToolButton*>())
      if (candidate->text() == label) return candidate;
    return nullptr;
  }

  // Reports the first checked destination, or an empty string when none is checked; a second
  // checked one would not be noticed.
  QString selectedDestination() {
    for (auto* candidate : chrome->navigationBar()->findChildren<QToolButton*>())
      if (candidate->isChecked()) return candidate->text();
    return {};
  }
};

// The buttons whose name change was announced.
std::vector<QObject*> renamed;
// Qt takes the update handler as a plain function pointer without a context argument, which is why
// the results go to a namespace-level vector.
void recordRename(QAccessibleEvent* event) {
  if (event->type() == QAccessible::NameChanged && qobject_cast<QAbstractButton*>(event->object()))
    renamed.push_back(event->object());
}

}  // namespace chrome_fixture

using namespace chrome_fixture;

// Qt Test runs each private slot as a case, and a failing `QCOMPARE` or `QVERIFY` returns from the
// slot at once, skipping whatever follows it.
class WorkspaceChromeTest : public QObject {
  Q_OBJECT

 private slots:
  // The rows sit on both limits: 899 by 700 misses only the width, 900 by 599 only the height, and
  // 900 by 600 just meets both.
  void theFrameFollowsTheWindow_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("desktop");
    QTest::newRow("899 wide") << QSize(899, 700) << false;
    QTest::newRow("900 by 600") << QSize(900, 600) << true;
    QTest::newRow("900 by 599") << QSize(900, 599) << false;
    QTest::newRow("large") << QSize(1280, 720) << true;
  }
  void theFrameFollowsTheWindow() {
    QFETCH(QSize, size);
    QFETCH(bool, desktop);
    Frame frame(size);
    QCOMPARE(frame.chrome->desktopLayout(), desktop);
    QCOMPARE(frame.chrome->titleBar()->isVisible(), desktop);
    QCOMPARE(frame.chrome->sidebar()->isVisible(), desktop);
    QCOMPARE(frame.chrome->navigationBar()->isVisible(), !desktop);
    QVERIFY(frame.chrome->body()->isVisible());
    if (desktop) {
      QCOMPARE(frame.chrome->titleBar()->height(), 40);
      QCOMPARE(frame.chrome->sidebar()->width(), 220);
      QVERIFY(frame.chrome->titleBar()->findChild<QLabel*>()->text() == QStringLiteral("quadrel"));
      // The record button in the recording red.
      QPushButton* record = frame.button<QPushButton>("Record");
      // One pixel of the rendered button is compared, 8 in from the left edge at half height, and
      // the colour has to match exactly.
      const QImage image = record->grab().toImage();
      QCOMPARE(image.pixelColor(8, record->height() / 2), QColor(0xBF, 0x3B, 0x26));
    } else {
      QCOMPARE(frame.chrome->navigationBar()->height(), 72);
    }
    QVERIFY(desktop_testing::unnamedControls(&frame.window).isEmpty());
    // Crossing the line changes the layout.
    frame.window.resize(desktop ? QSize(899, 700) : QSize(1000, 700));
    // Each row ends on the other side of the limits: 1280 by 720 shrinks to 899 by 700, while 900
    // by 599 grows to 1000 by 700.
    frame.chrome->resize(frame.window.size());
    QCOMPARE(frame.chrome->desktopLayout(), !desktop);
    QCOMPARE(frame.chrome->navigationBar()->isVisible(), desktop);
  }

  void theNavigationBarSelectsAndOpensSections() {
    // Six sections share five destinations, so sections 4 and 5 both check "Me".
    const struct {
      int section;
      const char* selected;
    } cases[] = {{0, "Library"}, {1, "Record"}, {2, "Tasks"}, {3, "Search"}, {4, "Me"}, {5, "Me"}};
    Frame frame(QSize(600, 800));
    for (const auto& c : cases) {
      frame.chrome->setSection(c.section);
      QCOMPARE(frame.selectedDestination(), QString(c.selected));
    }
    for (const char* label : {"Library", "Record", "Tasks", "Search", "Me"}) frame.destination(label)->click();
    // "Me" reports 4 even though the chrome is on section 5 after the loop above.
    QCOMPARE(frame.picked, (std::vector<int>{0, 1, 2, 3, 4}));
    // Picking shows the chrome's section until the home screen changes it.
    QCOMPARE(frame.selectedDestination(), QStringLiteral("Me"));
    frame.chrome->setSection(2);
    frame.destination("Library")->click();
    QCOMPARE(frame.selectedDestination(), QStringLiteral("Tasks"));
  }

  void theSidebarOpensSectionsAndNotes() {
    Frame frame(QSize(1200, 800), 3);
    QStringList selected;
    // "Record" is left out here because the list covers the checkable section entries; it is still
    // clicked below, where it reports section 1.
    for (const char* label : {"Library", "Tasks", "Search", "Devices & Privacy", "Settings"})
      if (frame.button<QPushButton>(label)->isChecked()) selected << label;
    QCOMPARE(selected, QStringList{"Search"});
    for (const char* label : {"Record", "Library", "Tasks", "Search", "Devices & Privacy", "Settings"})
      frame.button<QPushButton>(label)->click();
    // The picks follow the order of the clicks, and "Devices & Privacy" (5) comes before
    // "Settings" (4).
    QCOMPARE(frame.picked, (std::vector<int>{1, 0, 2, 3, 5, 4}));
    frame.button<QPushButton>("New note")->click();
    QCOMPARE(frame.newNotes, 1);
    QVERIFY(frame.chrome->findChild<zelvan::ui::ThemeSwitch*>());
    const auto labels = frame.chrome->sidebar()->findChildren<QLabel*>();
    QVERIFY(std::any_of(labels.begin(), labels.end(),
                        [](QLabel* label) { return label->text() == QStringLiteral("Synced just now"); }));
  }

  // A screen reader's toggle, which flips an entry without a click, opens
  // its section as a click does; the entries still show the chrome's
  // section.
  void aScreenReaderOpensSections() {
    Frame frame(QSize(1200, 800), 3);
    // Each destination is one of a group: the chosen one reads as checked.
    QList<QAbstractButton*> entries;
    for (const char* label : {"Library", "Tasks", "Search", "Devices & Privacy", "Settings"})
      entries << frame.button<QPushButton>(label);
    QCOMPARE(desktop_testing::notAnnouncedAsChoices(entries), QStringList());
    QVERIFY(desktop_testing::toggleAsScreenReader(frame.button<QPushButton>("Library")));
    // Search is already the current section, yet toggling it still reports 3 and must leave it
    // checked.
    QVERIFY(desktop_testing::toggleAsScreenReader(frame.button<QPushButton>("Search")));
    QCOMPARE(frame.picked, (std::vector<int>{0, 3}));
    QVERIFY(!frame.button<QPushButton>("Library")->isChecked());
    QVERIFY(frame.button<QPushButton>("Search")->isChecked());

    Frame narrow(QSize(600, 800));
    QList<QAbstractButton*> destinations;
    for (const char* label : {"Library", "Record", "Tasks", "Search", "Me"}) destinations << narrow.destination(label);
    QCOMPARE(desktop_testing::notAnnouncedAsChoices(destinations), QStringList());
    QVERIFY(desktop_testing::toggleAsScreenReader(narrow.destination("Tasks")));
    QCOMPARE(narrow.picked, (std::vector<int>{2}));
    QCOMPARE(narrow.selectedDestination(), QStringLiteral("Library"));
    narrow.chrome->setSection(2);
    QCOMPARE(narrow.selectedDestination(), QStringLiteral("Tasks"));
    // `setSection` checks the entry without calling the callback, so a home screen may call it
    // from inside that callback without setting off another pick.
    QCOMPARE(narrow.picked, (std::vector<int>{2}));
  }

  void collapsingKeepsTheSectionAndTurnsLabelsIntoTooltips() {
    Frame frame(QSize(1200, 800), 2);
    WorkspacePanels* panels = WorkspacePanels::maybeOf(frame.chrome->body());
    QVERIFY(panels);
    QSignalSpy changes(panels, &WorkspacePanels::changed);
    // The pointer is kept because the toggle is renamed to "Expand sidebar" by the click, after
    // which this lookup would find nothing.
    QToolButton* toggle = frame.button<QToolButton>("Collapse sidebar");
    QCOMPARE(toggle->toolTip(), QStringLiteral("Collapse sidebar"));
    toggle->click();
    QVERIFY(panels->collapsed());
    QCOMPARE(changes.count(), 1);
    QCOMPARE(panels->section(), 2);
    QCOMPARE(frame.chrome->sidebar()->width(), 64);
    QCOMPARE(toggle->toolTip(), QStringLiteral("Expand sidebar"));
    for (const char* label : {"Record", "New note", "Library", "Tasks", "Search", "Devices & Privacy", "Settings"}) {
      QPushButton* button = frame.button<QPushButton>(label);
      QVERIFY2(button->text().isEmpty(), label);
      QCOMPARE(button->toolTip(), QString(label));
    }
    QVERIFY(frame.button<QPushButton>("Tasks")->isChecked());
    QVERIFY(desktop_testing::unnamedControls(&frame.window).isEmpty());
    // The state survives a change of section.
    frame.chrome->setSection(0);
    // One signal came from collapsing and the second from moving from section 2 to 0.
    QCOMPARE(changes.count(), 2);
    QVERIFY(panels->collapsed());
    // Expanding through the panels has to undo what the button did: the text returns, the tooltip
    // empties and the width goes from 64 back to 220.
    panels->toggleSidebar();
    QCOMPARE(frame.button<QPushButton>("Library")->text(), QStringLiteral("Library"));
    QVERIFY(frame.button<QPushButton>("Library")->toolTip().isEmpty());
    QCOMPARE(frame.chrome->sidebar()->width(), 220);
  }

  // A redraw that changes nothing renames no control; collapsing renames
  // the toggle. The private session's display runs this case.
  void aRedrawThatChangesNothingRenamesNothing() {
    if (!desktop_testing::accessibilityComesUp()) QSKIP("no platform accessibility here");
    Frame frame(QSize(1200, 800));
    QToolButton* toggle = frame.button<QToolButton>("Collapse sidebar");
    QVERIFY(toggle);
    renamed.clear();
    QAccessible::installUpdateHandler(recordRename);
    // Sent directly, the style change reaches the chrome's `changeEvent` before `sendEvent`
    // returns, so any renaming is already recorded when the count is taken.
    QEvent restyled(QEvent::StyleChange);
    QCoreApplication::sendEvent(frame.chrome, &restyled);
    const std::size_t unchanged = renamed.size();
    toggle->click();
    // The handler is removed before the first comparison, since a failing one would leave the slot
    // with the handler still installed for later cases.
    QAccessible::installUpdateHandler(nullptr);
    QCOMPARE(unchanged, std::size_t{0});
    QVERIFY(std::count(renamed.begin(), renamed.end(), toggle) >= 1);
    QCOMPARE(toggle->accessibleName(), QStringLiteral("Expand sidebar"));
  }

  void detailViewsHideTheNavigationBarOfTheLibraryOnly() {
    Frame frame(QSize(600, 800), 0);
    WorkspacePanels* panels = WorkspacePanels::maybeOf(frame.chrome->body());
    QSignalSpy changes(panels, &WorkspacePanels::changed);
    // Only the addresses of these two matter; they serve as the identities of two detail views.
    int owner = 0, other = 0;
    panels->reportMobileDetail(&owner, true);
    panels->reportMobileDetail(&other, true);
    QVERIFY(frame.chrome->rebuildScheduled());
    QVERIFY(frame.chrome->navigationBar()->isVisible());  // not in the middle of a frame
    QCoreApplication::processEvents();
    // Two reports in the same frame end in a single rebuild.
    QCOMPARE(frame.chrome->detailRebuilds(), 1);
    QVERIFY(!frame.chrome->navigationBar()->isVisible());
    // A repeated report leaves the set of owners as it was, so nothing is scheduled.
    panels->reportMobileDetail(&owner, true);
    QVERIFY(!frame.chrome->rebuildScheduled());
    // One owner remains after this, so the bar stays hidden until the last one withdraws.
    panels->reportMobileDetail(&other, false);
    QCoreApplication::processEvents();
    QVERIFY(!frame.chrome->navigationBar()->isVisible());
    panels->reportMobileDetail(&owner, false);
    QCoreApplication::processEvents();
    // One rebuild for the first pair of reports and one for each withdrawal make 3.
    QCOMPARE(frame.chrome->detailRebuilds(), 3);
    QVERIFY(frame.chrome->navigationBar()->isVisible());
    QCOMPARE(changes.count(), 0);

    // On the tasks the bar stays.
    frame.chrome->setSection(2);
    panels->reportMobileDetail(&owner, true);
    QCoreApplication::processEvents();
    QVERIFY(frame.chrome->navigationBar()->isVisible());
    // Back on the library the report of the owner counts.
    frame.chrome->setSection(0);
    // No events are processed here: changing the section updates the bar immediately, and the
    // report made on the tasks was kept.
    QVERIFY(!frame.chrome->navigationBar()->isVisible());

    // A chrome that goes away before its rebuild takes it along.
    auto* doomed = new WorkspaceChrome(frame.clock);
    doomed->panels().reportMobileDetail(&owner, true);
    QVERIFY(doomed->rebuildScheduled());
    delete doomed;
    // A rebuild still pending for the deleted chrome would run here, on a destroyed object.
    QCoreApplication::processEvents();
  }

  void theTitleMenuSitsAtTheRightOfTheTitleBar() {
    Frame frame(QSize(1200, 800));
    auto* menu = new QToolButton;
    menu->setAccessibleName(QStringLiteral("Notebook menu"));
    menu->setFixedSize(32, 32);
    frame.chrome->setTitleMenu(menu);
    QCoreApplication::processEvents();  // the layout of the shown frame
    QCOMPARE(menu->parentWidget(), frame.chrome->titleBar());
    // `QRect::right()` is left + width - 1, hence the + 1; in a bar 1200 wide the menu's outer
    // edge falls at 1192.
    QCOMPARE(menu->geometry().right() + 1, frame.chrome->titleBar()->width() - 8);
    QPointer<QToolButton> former = menu;
    frame.chrome->setTitleMenu(nullptr);
    // The former menu is gone as soon as the call returns, without a turn of the event loop.
    QVERIFY(former.isNull());
  }

  void panelsAreFoundInsideTheChromeOnly() {
    Frame frame(QSize(1200, 800));
    auto* screen = new QWidget;
    // Two levels below the body, so the lookup has to climb through several parents to reach the
    // chrome.
    auto* deep = new QWidget(new QWidget(screen));
    frame.chrome->setBody(screen);
    QCOMPARE(WorkspacePanels::maybeOf(deep), &frame.chrome->panels());
    QWidget outside;
    QVERIFY(!WorkspacePanels::maybeOf(&outside));
    QVERIFY(!WorkspacePanels::maybeOf(nullptr));
  }
};

ZELVAN_QT_TEST_MAIN(WorkspaceChromeTest)
#include "workspace_chrome_test.moc"
