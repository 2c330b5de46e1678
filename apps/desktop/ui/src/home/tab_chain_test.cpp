// The program's screens walked with Tab alone, as a person who does not use
// a mouse walks them: from the focused control round the screen's Tab
// chain, every stop is a control that shows, can be used and is named, as
// a screen reader says it; nothing drops the focus on the way, and nothing
// nameless is focusable.
#include <QAccessible>
#include <QApplication>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "home/layout_walk_fixture.h"
#include "notes/documents.h"
#include "qt_test.h"
#include "settings/settings_screen.h"
#include "widget_lookup.h"
#include "widgets/input_policy.h"
#include "widgets/reading_order.h"

using namespace layout_walk_fixture;
using zelvan::ui::SettingsScreen;

namespace {

// A widget by its class, name and object name, with those of the nearest
// parent of an object name.
QString described(QWidget* widget) {
  QWidget* named = widget->parentWidget();
  while (named && named->objectName().isEmpty()) named = named->parentWidget();
  return QStringLiteral("%1 \"%2\" (%3, in %4)")
      .arg(QLatin1String(widget->metaObject()->className()), desktop_testing::accessibleName(widget),
           widget->objectName(), named ? named->objectName() : QString());
}

// Walks the Tab chain of `home`'s window from its focused control (its
// first in reading order when none has the focus) until it comes round,
// pressing Tab as a person does; a control that keeps Tab for itself (a
// text editor) is left the way the home would leave it. Each stop that is
// hidden, disabled or nameless is a fault, led by `screen`; so is a Tab
// that leaves nothing focused, and a shown widget that the accessibility
// tree says is focusable and has no name.
QStringList tabChainFaults(NotebookHome& home, const QString& screen) {
  QWidget* start = QApplication::focusWidget();
  if (!start || !start->isVisible() || !home.isAncestorOf(start)) {
    if (!zelvan::ui::focusFirstInReadingOrder(&home)) return {screen + ": nothing takes the focus"};
  }
  QStringList faults;
  QList<QWidget*> stops;
  for (int step = 0; step < 500; ++step) {
    ProgramHome::settle();
    QWidget* at = QApplication::focusWidget();
    if (!at) {
      faults << screen + ": Tab after " + (stops.isEmpty() ? QStringLiteral("the start") : described(stops.back())) +
                    " leaves nothing focused";
      break;
    }
    if (stops.contains(at)) break;
    stops << at;
    if (!at->isVisible()) faults << screen + ": a hidden stop " + described(at);
    if (!at->isEnabled()) faults << screen + ": a disabled stop " + described(at);
    if (desktop_testing::accessibleName(at).isEmpty()) faults << screen + ": a nameless stop " + described(at);
    QTest::keyClick(at, Qt::Key_Tab);
    if (QApplication::focusWidget() == at) zelvan::ui::focusInReadingOrder(&home, true);
  }
  if (stops.size() < 2) faults << screen + ": Tab goes nowhere";
  // What a screen reader meets as focusable, which a click focuses too.
  for (QWidget* widget : home.findChildren<QWidget*>()) {
    if (!widget->isVisible() || !widget->isEnabled()) continue;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    if (accessible && accessible->state().focusable && desktop_testing::accessibleName(widget).isEmpty())
      faults << screen + ": a nameless focusable " + described(widget);
  }
  return faults;
}

// Tab from the screen's first control in reading order until the focus
// is back on it, and Shift+Tab as many times: each press moves the focus
// on, no control comes twice before the round is done (a loop that never
// comes back), and Shift+Tab goes through the same controls the other way.
QStringList roundFaults(NotebookHome& home, const QString& screen) {
  if (!zelvan::ui::focusFirstInReadingOrder(&home)) return {screen + ": nothing takes the focus"};
  ProgramHome::settle();
  QWidget* start = QApplication::focusWidget();
  QList<QWidget*> forward{start};
  const auto walked = [&forward] {
    QStringList names;
    for (QWidget* stop : forward) names << described(stop);
    return names.join(QStringLiteral(", "));
  };
  for (int step = 0;; ++step) {
    if (step == 500) return {screen + ": Tab does not come back round: " + walked()};
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ProgramHome::settle();
    QWidget* at = QApplication::focusWidget();
    if (!at) return {screen + ": Tab after " + described(forward.back()) + " leaves nothing focused"};
    if (at == start) break;
    if (at == forward.back()) return {screen + ": Tab stays on " + described(at) + " after " + walked()};
    if (forward.contains(at)) return {screen + ": Tab comes to " + described(at) + " again: " + walked()};
    forward << at;
  }
  for (qsizetype back = forward.size() - 1; back >= 0; --back) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    ProgramHome::settle();
    QWidget* at = QApplication::focusWidget();
    if (at != forward[back]) {
      return {screen + ": Shift+Tab reaches " + (at ? described(at) : QStringLiteral("nothing")) + " where Tab had " +
              described(forward[back]) + " (Shift+Tab " + QString::number(forward.size() - back) + " of Tab's round " +
              walked() + ")"};
    }
  }
  return {};
}

// Each screen of the program, in the order a person goes through them,
// with the way to it from the one before.
std::vector<std::pair<QString, std::function<bool()>>> screensOf(ProgramHome& program) {
  NotebookHome& home = *program.home;
  const auto noteTabs = [&program] { return program.window.findChild<QTabBar*>(QStringLiteral("noteTabs")); };
  const auto chooseTab = [noteTabs](const QString& name) {
    return [noteTabs, name] {
      QTabBar* bar = nullptr;
      if (!desktop_testing::pumpUntil([&] { return (bar = noteTabs()) != nullptr; })) return false;
      for (int tab = 0; tab < bar->count(); ++tab) {
        if (bar->tabText(tab) != name) continue;
        bar->setCurrentIndex(tab);
        return desktop_testing::pumpUntil([&] { return noteTabs() && noteTabs()->currentIndex() == tab; });
      }
      return false;
    };
  };
  const auto destination = [&home](int index) {
    return [&home, index] {
      home.navigate(index);
      return true;
    };
  };
  const auto latest = [&program] { return zelvan::ui::latestRecording(program.controller->notes()); };

  std::vector<std::pair<QString, std::function<bool()>>> screens = {
      {QStringLiteral("Recording panel"), destination(1)},
      {QStringLiteral("Recording panel while recording"), [&program] { return program.startRecording(3'000); }},
      {QStringLiteral("Recording panel, saved"), [&program] { return program.stopRecording(); }},
      {QStringLiteral("Recording view"),
       [&home, latest] {
         home.closeCapturePanel();
         home.navigate(0);
         const std::optional<zelvan::ui::Note> recording = latest();
         if (!recording) return false;
         home.openRecordingView(*recording);
         return home.recordingViewOpen();
       }},
      {QStringLiteral("Library, the recording's note open"),
       [&home, latest, noteTabs] {
         wait(home.openRecordingNote(*latest()));
         return desktop_testing::pumpUntil([&] { return home.openDocumentId() && noteTabs(); });
       }},
      {QStringLiteral("Mind map"), chooseTab(QStringLiteral("Mind map"))},
      // The board is walked once it has loaded: while it refreshes, its
      // "Refresh tasks" is not a stop.
      {QStringLiteral("Tasks"),
       [&home] {
         home.navigate(2);
         return desktop_testing::pumpUntil([&home] {
           QToolButton* refresh = desktop_testing::named<QToolButton>(&home, QStringLiteral("Refresh tasks"));
           return refresh && refresh->isVisible() && refresh->isEnabled();
         });
       }},
      {QStringLiteral("Search"), destination(3)},
      {QStringLiteral("Devices"), destination(5)},
  };
  for (const SettingsScreen::Section& section : SettingsScreen::sections()) {
    screens.emplace_back(QStringLiteral("Settings ") + section.label, [&home, key = section.key] {
      home.navigate(4);
      ProgramHome::settle();
      auto* settings = home.findChild<SettingsScreen*>();
      if (!settings || !settings->isVisible()) return false;
      settings->showSection(key);
      return true;
    });
  }

  return screens;
}

// Each screen reached in a window of `size`, watched as the program
// watches its windows, and what `faultsOf` finds there.
QStringList eachScreenFaults(QSize size, const std::function<QStringList(NotebookHome&, const QString&)>& faultsOf) {
  const zelvan::ui::InputPolicy policy;
  ProgramHome program(size, Brightness::light);
  program.window.activateWindow();
  if (!QTest::qWaitForWindowActive(&program.window)) return {QStringLiteral("the window did not become active")};
  QStringList faults;
  for (const auto& [screen, reach] : screensOf(program)) {
    if (!reach()) {
      faults << screen + ": not reached";
      continue;
    }
    ProgramHome::settle();
    faults << faultsOf(*program.home, screen);
  }
  return faults;
}

}  // namespace

class TabChainTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(prepareWalk()); }

  // The screens of the program, each reached as a person reaches it, with
  // the walk of its Tab chain.
  void everyTabStopShowsAndIsNamed_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("1280x800") << QSize(1280, 800);
    QTest::newRow("1021x650") << QSize(1021, 650);
    QTest::newRow("narrow, 899x700") << QSize(899, 700);
  }
  void everyTabStopShowsAndIsNamed() {
    QFETCH(QSize, size);
    const QStringList faults = eachScreenFaults(size, tabChainFaults);
    QVERIFY2(faults.isEmpty(), qPrintable(reported(faults)));
  }

  // Tab goes round each screen and comes back to where it started, and
  // Shift+Tab goes back through the same controls in the reverse order.
  void tabGoesRoundAndBack_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("1280x720") << QSize(1280, 720);
    QTest::newRow("1021x650") << QSize(1021, 650);
  }
  void tabGoesRoundAndBack() {
    QFETCH(QSize, size);
    const QStringList faults = eachScreenFaults(size, roundFaults);
    QVERIFY2(faults.isEmpty(), qPrintable(reported(faults)));
  }
};

ZELVAN_QT_TEST_MAIN(TabChainTest)
#include "tab_chain_test.moc"
