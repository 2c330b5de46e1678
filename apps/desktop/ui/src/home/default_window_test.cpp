// The program at the window it opens with and at the smallest it takes, as
// a person meets it after a recording: the library's column whole (its
// rows as wide as the list, at the first row, its top part ending on a
// whole line), the recording panel inside the content, between the title
// bar and the player strip, and every tab of a note in view.
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QToolButton>

#include "home/layout_walk_fixture.h"
#include "notes/library_pane.h"
#include "notes/workspace_chrome.h"
#include "qt_test.h"

using namespace layout_walk_fixture;
using zelvan::ui::LibraryPane;

namespace {

// Where `widget` lies in the coordinates of `root`.
QRect placed(const QWidget* widget, const QWidget* root) { return {widget->mapTo(root, QPoint(0, 0)), widget->size()}; }

// Makes `count` notes from the library's "New note", a second apart as a
// person makes them: notes of one instant sort by their ids, so the one
// made last, which is open and brought into view, could be any row.
bool makeNotes(ProgramHome& program, int count) {
  for (int made = 0; made < count; ++made) {
    program.clock.jumpWall(1'000);
    const std::size_t before = program.window.findChild<LibraryPane*>()->list()
                                   ? program.window.findChild<LibraryPane*>()->list()->model()->rowCount()
                                   : 0;
    auto* newNote = desktop_testing::named<QToolButton>(&program.window, QStringLiteral("New note"));
    if (!newNote) return false;
    newNote->click();
    const bool listed = desktop_testing::pumpUntil([&program, before] {
      auto* pane = program.window.findChild<LibraryPane*>();
      return pane && pane->list() && std::size_t(pane->list()->model()->rowCount()) == before + 1;
    });
    if (!listed) return false;
  }
  ProgramHome::settle();
  return true;
}

// The faults of the library's column as it shows now.
QStringList columnFaults(ProgramHome& program) {
  ProgramHome::settle();
  QStringList faults;
  auto* pane = program.window.findChild<LibraryPane*>();
  if (!pane || !pane->list()) return {"no note list"};
  QListView* list = pane->list();
  const int width = list->viewport()->width();
  if (list->horizontalScrollBar()->isVisible()) faults << "the note list scrolls sideways";
  if (list->verticalScrollBar()->value() != 0) {
    faults << QStringLiteral("the note list is scrolled by %1 px").arg(list->verticalScrollBar()->value());
  }
  for (int row = 0; row < list->model()->rowCount(); ++row) {
    const QRect rect = list->visualRect(list->model()->index(row, 0));
    if (rect.width() != width) faults << QStringLiteral("row %1 is %2 px wide in a list of %3").arg(row).arg(rect.width()).arg(width);
  }
  for (QToolButton* menu : list->viewport()->findChildren<QToolButton*>()) {
    if (menu->isHidden()) continue;
    const QRect at = placed(menu, list->viewport());
    if (at.right() >= width) faults << desktop_testing::accessibleName(menu) + " is cut at the list's side";
  }
  // The top part shows whole lines: each of its controls in view is whole.
  auto* top = pane->findChild<QScrollArea*>(QStringLiteral("libraryTop"));
  if (!top) return faults << "no top part";
  const QRect seen = top->viewport()->rect();
  for (QWidget* control : top->widget()->findChildren<QWidget*>()) {
    if (!control->isVisible() || desktop_testing::accessibleName(control).isEmpty()) continue;
    if (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QLabel*>(control)) continue;
    const QRect at = placed(control, top->viewport());
    if (at.intersects(seen) && !seen.contains(at)) {
      faults << desktop_testing::accessibleName(control) + " is cut at the top part's end";
    }
  }
  // The chips keep the theme's spacing round their labels, 8 round the
  // chip and 8 round the label at each side, wrapping where the column is
  // too narrow for all four on one line.
  for (const char* chip : {"All", "Starred", "Archived", "Trash"}) {
    auto* button = desktop_testing::named<QPushButton>(top->widget(), QString::fromLatin1(chip));
    if (!button) continue;
    const int label = button->fontMetrics().horizontalAdvance(button->text());
    if (button->width() < label + 2 * (8 + 8)) {
      faults << QStringLiteral("the chip %1 is %2 px wide round a label of %3").arg(chip).arg(button->width()).arg(label);
    }
  }
  return faults;
}

// The window's sizes, the smallest the program takes first.
void windowSizes() {
  QTest::addColumn<QSize>("size");
  for (const QSize size : {QSize(1021, 650), QSize(1280, 720), QSize(1920, 1080)}) {
    QTest::addRow("%dx%d", size.width(), size.height()) << size;
  }
}

// Records two seconds from the recording panel.
bool recordOnce(ProgramHome& program) {
  program.home->navigate(1);
  return program.startRecording(2'000) && program.stopRecording();
}

}  // namespace

class DefaultWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(prepareWalk()); }

  // Four notes after a recording, the list holding the focus as after a
  // click on one of its rows.
  void theLibraryColumnAfterARecording_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("1280x720") << QSize(1280, 720);
    QTest::newRow("1021x650") << QSize(1021, 650);
  }
  void theLibraryColumnAfterARecording() {
    QFETCH(QSize, size);
    ProgramHome program(size, Brightness::light);
    QVERIFY(makeNotes(program, 3));
    QStringList faults = columnFaults(program);
    program.window.findChild<LibraryPane*>()->list()->setFocus();
    QVERIFY(recordOnce(program));
    program.home->closeCapturePanel();
    QVERIFY(desktop_testing::pumpUntil([&program] {
      auto* pane = program.window.findChild<LibraryPane*>();
      return pane && pane->list() && pane->list()->model()->rowCount() == 4;
    }));
    faults << columnFaults(program);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
  }

  // The recording panel opened over another destination, with the player
  // strip of the last recording shown, at each window size.
  void theRecordingPanelStaysInsideTheContent_data() {
    windowSizes();
  }
  void theRecordingPanelStaysInsideTheContent() {
    QFETCH(QSize, size);
    ProgramHome program(size, Brightness::light);
    zelvan::ui::NotebookHome& home = *program.home;
    QVERIFY(recordOnce(program));
    // Played once: the strip holds it.
    wait(program.controller->play());
    wait(program.controller->pause());
    QVERIFY(program.controller->loadedRecordingId());
    home.navigate(2);
    home.navigate(1);
    ProgramHome::settle();
    QWidget* panel = home.overlaySlot();
    QVERIFY(panel->isVisible());
    QWidget* strip = home.playerStripSlot();
    QVERIFY(strip->isVisible());
    const auto* chrome = home.findChild<zelvan::ui::WorkspaceChrome*>();
    QVERIFY(chrome);
    const QRect at = placed(panel, &program.window);
    const QRect bar = placed(chrome->titleBar(), &program.window);
    const QRect player = placed(strip, &program.window);
    QVERIFY2(at.top() > bar.bottom(), qPrintable(QStringLiteral("panel from %1, title bar to %2").arg(at.top()).arg(bar.bottom())));
    QVERIFY2(at.bottom() < player.top(),
             qPrintable(QStringLiteral("panel to %1, player strip from %2").arg(at.bottom()).arg(player.top())));
    QVERIFY(at.right() < program.window.width());
    // A click anywhere on the title bar's menu lands on the menu.
    auto* menu = desktop_testing::named(&program.window, QStringLiteral("Quick recording menu"));
    QVERIFY(menu);
    const QRect button = placed(menu, &program.window);
    for (const QPoint at : {button.topLeft() + QPoint(2, 2), button.center(), button.bottomRight() - QPoint(2, 2)}) {
      QWidget* hit = program.window.childAt(at);
      QVERIFY2(hit == menu || menu->isAncestorOf(hit), hit ? hit->metaObject()->className() : "nothing");
    }
  }

  // A recording's note at each window size: every tab is in view, or named
  // by the row's menu of sections, which opens it; the bar's scroll
  // buttons show whole, side by side.
  void everyTabOfANoteIsInReach_data() {
    windowSizes();
  }
  void everyTabOfANoteIsInReach() {
    QFETCH(QSize, size);
    ProgramHome program(size, Brightness::light);
    zelvan::ui::NotebookHome& home = *program.home;
    QVERIFY(recordOnce(program));
    home.closeCapturePanel();
    const std::optional<zelvan::ui::Note> recording = zelvan::ui::latestRecording(program.controller->notes());
    QVERIFY(recording);
    wait(home.openRecordingNote(*recording));
    const auto tabs = [&program] { return program.window.findChild<QTabBar*>(QStringLiteral("noteTabs")); };
    QVERIFY(desktop_testing::pumpUntil([&tabs] { return tabs() != nullptr && tabs()->isVisible(); }));
    ProgramHome::settle();
    QTabBar* bar = tabs();
    std::vector<QRect> arrows;
    for (QToolButton* arrow : bar->findChildren<QToolButton*>()) {
      if (arrow->isVisible()) arrows.push_back(arrow->geometry());
    }
    QVERIFY(arrows.empty() || arrows.size() == 2);
    if (arrows.size() == 2) {
      // Side by side (Qt lets their edges share a pixel).
      QVERIFY2((arrows[0] & arrows[1]).width() <= 1, "the scroll buttons lie over each other");
      for (const QRect& arrow : arrows) QVERIFY(bar->rect().contains(arrow));
    }
    auto* all = program.window.findChild<QToolButton*>(QStringLiteral("allNoteSections"));
    const QRect seen = arrows.empty() ? bar->rect() : bar->rect().adjusted(0, 0, -2 * arrows[0].width(), 0);
    for (int tab = 0; tab < bar->count(); ++tab) {
      if (seen.contains(bar->tabRect(tab))) continue;
      QVERIFY2(all && all->isVisible(), qPrintable(bar->tabText(tab) + " is out of view, and no menu names it"));
    }
    QCOMPARE(bar->mapTo(&program.window, QPoint(0, 0)).y(),
             all && all->isVisible() ? all->mapTo(&program.window, QPoint(0, 0)).y() : bar->mapTo(&program.window, QPoint(0, 0)).y());
    if (!all || !all->isVisible()) return;
    const QList<QAction*> entries = all->menu()->actions();
    QCOMPARE(entries.size(), bar->count());
    const QString last = bar->tabText(bar->count() - 1);
    entries.back()->trigger();
    QVERIFY(desktop_testing::pumpUntil([&tabs, &last] { return tabs() && tabs()->tabText(tabs()->currentIndex()) == last; }));
  }
};

ZELVAN_QT_TEST_MAIN(DefaultWindowTest)
#include "default_window_test.moc"
