// The program as a person sees it: the home over the real engine with the
// screens the program places, in the program's typefaces, walked through
// every destination, the recording panel, a recording, its note with each
// tab and every settings section, at the window's sizes (the smallest the
// program takes among them) in both brightnesses; nothing may be drawn
// over, cut off or outside the window, and no panel left light in the dark
// theme.
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>

#include "home/layout_walk_fixture.h"
#include "qt_test.h"
#include "settings/settings_screen.h"

using namespace layout_walk_fixture;
using zelvan::ui::SettingsScreen;

class LayoutWalkTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(prepareWalk()); }

  void everyScreenShowsEveryControlWhole_data() { windowRows(); }
  void everyScreenShowsEveryControlWhole() {
    QFETCH(QSize, size);
    QFETCH(Brightness, brightness);
    ProgramHome program(size, brightness);
    NotebookHome& home = *program.home;
    QStringList faults;

    home.navigate(1);
    QVERIFY(home.capturePanelOpen());
    faults << program.faults(QStringLiteral("Recording panel"));
    QVERIFY(program.startRecording(3'000));
    faults << program.faults(QStringLiteral("Recording panel while recording"));
    QVERIFY(program.stopRecording());
    faults << program.faults(QStringLiteral("Recording panel, saved"));
    home.closeCapturePanel();
    home.navigate(0);
    faults << program.faults(QStringLiteral("Library"));
    // A notebook chosen, as after making one: its overview fills the detail
    // and the library lists its notes, none yet. The library shows the
    // notebook at once over the notes it listed before, and is built anew
    // when the notebook's own list comes: looked at before that, a reply
    // that comes in the last turn of the settling shows the new library
    // before Qt has hidden the scroll bar its first layout showed.
    auto* work = desktop_testing::named<QToolButton>(&program.window, QStringLiteral("Work"));
    QVERIFY(work);
    work->click();
    QVERIFY(desktop_testing::pumpUntil([&] {
      return desktop_testing::named<QPushButton>(&program.window, QStringLiteral("Add existing notes")) &&
             desktop_testing::named<QLabel>(&program.window, QStringLiteral("0 notes"));
    }));
    faults << program.faults(QStringLiteral("Library, a notebook chosen"));
    for (const auto& [index, name] : {std::pair{2, "Tasks"}, std::pair{3, "Search"}, std::pair{5, "Devices"}}) {
      home.navigate(index);
      faults << program.faults(QString::fromLatin1(name));
    }
    home.navigate(4);
    program.settle();
    auto* settings = home.findChild<SettingsScreen*>();
    QVERIFY(settings && settings->isVisible());
    for (const SettingsScreen::Section& section : SettingsScreen::sections()) {
      settings->showSection(section.key);
      faults << program.faults(QStringLiteral("Settings ") + section.label);
    }

    const std::optional<zelvan::ui::Note> recording = zelvan::ui::latestRecording(program.controller->notes());
    QVERIFY(recording);
    home.openRecordingView(*recording);
    QVERIFY(home.recordingViewOpen());
    faults << program.faults(QStringLiteral("Recording"));
    wait(home.openRecordingNote(*recording));
    QVERIFY(desktop_testing::pumpUntil([&] { return home.openDocumentId().has_value(); }));
    // Every tab of the note, its bar looked up again after each redraw.
    const auto tabs = [&program] { return program.window.findChild<QTabBar*>(QStringLiteral("noteTabs")); };
    // The workspace draws the note once its content has been read.
    QVERIFY(desktop_testing::pumpUntil([&tabs] { return tabs() != nullptr; }));
    for (int tab = 0; tab < tabs()->count(); ++tab) {
      tabs()->setCurrentIndex(tab);
      faults << program.faults(QStringLiteral("Note, ") + tabs()->tabText(tab));
    }
    QVERIFY2(faults.isEmpty(), qPrintable(reported(faults)));
  }
};

ZELVAN_QT_TEST_MAIN(LayoutWalkTest)
#include "layout_walk_test.moc"
