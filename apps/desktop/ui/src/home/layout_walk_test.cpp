// The program as a person sees it: the home over the real engine with the
// screens the program places, in the program's typefaces, walked through
// every destination, the recording panel with each source, a recording, the
// library with a filter chosen, the recording's note with each tab pressed
// and every settings section, again with a recording collapsed to its pill,
// and again with the text at its largest and a note of a long title, at the
// window's sizes (the smallest the program takes among them) in both
// brightnesses; nothing may be drawn over, cut off or outside the window, no
// control lie under another, no main action left out of view, and no panel
// left light in the dark theme.
#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include "capture/recording_pill.h"
#include "home/layout_walk_fixture.h"
#include "notes/documents.h"
#include "qt_test.h"
#include "settings/settings_screen.h"

using namespace layout_walk_fixture;
using zelvan::ui::SettingsScreen;

// The faults of Tasks, Search, Devices and each section of the settings,
// each led by `lead` and the screen's name.
QStringList destinationFaults(ProgramHome& program, const QString& lead = {}) {
  NotebookHome& home = *program.home;
  QStringList faults;
  for (const auto& [index, name] : {std::pair{2, "Tasks"}, std::pair{3, "Search"}, std::pair{5, "Devices"}}) {
    home.navigate(index);
    faults << program.faults(lead + QString::fromLatin1(name));
  }
  home.navigate(4);
  program.settle();
  auto* settings = home.findChild<SettingsScreen*>();
  if (!settings || !settings->isVisible()) return faults << lead + QStringLiteral("Settings: not shown");
  for (const SettingsScreen::Section& section : SettingsScreen::sections()) {
    settings->showSection(section.key);
    faults << program.faults(lead + QStringLiteral("Settings ") + section.label);
  }
  return faults;
}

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
    // Each source: its help line and notices above the panel's actions.
    const QStringList actions = {QStringLiteral("Start recording"), QStringLiteral("Import WAV recording")};
    for (const char* source : {"Computer audio", "Microphone & computer", "Microphone"}) {
      QAbstractButton* chip = program.shownButton(QString::fromUtf8(source));
      QVERIFY2(chip, source);
      chip->click();
      QVERIFY2(desktop_testing::pumpUntil([chip] { return chip->isChecked(); }), source);
      faults << program.faults(QStringLiteral("Recording panel, ") + source, actions);
    }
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
    QVERIFY(desktop_testing::clickListRow(&program.window, QStringLiteral("Notebooks"), QStringLiteral("Work")));
    QVERIFY(desktop_testing::pumpUntil([&] {
      return desktop_testing::named<QPushButton>(&program.window, QStringLiteral("Add existing notes")) &&
             desktop_testing::named<QLabel>(&program.window, QStringLiteral("0 notes"));
    }));
    faults << program.faults(QStringLiteral("Library, a notebook chosen"));
    // A filter chosen: the library built anew for it keeps it in view.
    for (const char* chip : {"Trash", "All"}) {
      QAbstractButton* filter = program.shownButton(QString::fromLatin1(chip));
      QVERIFY2(filter, chip);
      filter->click();
      QVERIFY2(desktop_testing::pumpUntil([&] {
        QAbstractButton* chosen = program.button(QString::fromLatin1(chip));
        return chosen && chosen->isChecked();
      }), chip);
      // A filter that is on stays in view; all notes need none.
      const QStringList kept = chip == QLatin1String("All") ? QStringList() : QStringList{QString::fromLatin1(chip)};
      faults << program.faults(QStringLiteral("Library, filter ") + chip, kept);
    }
    faults << destinationFaults(program);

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
    // Each tab in view pressed as a person presses it, those out of view
    // chosen from the row's menu of all sections.
    for (int tab = 0; tab < tabs()->count(); ++tab) {
      QTabBar* bar = tabs();
      if (const QRect at = bar->tabRect(tab) & bar->rect(); at.width() > 8) {
        QTest::mouseClick(bar, Qt::LeftButton, {}, at.center());
      } else {
        bar->setCurrentIndex(tab);
      }
      QVERIFY(desktop_testing::pumpUntil([&] { return tabs() && tabs()->currentIndex() == tab; }));
      faults << program.faults(QStringLiteral("Note, ") + tabs()->tabText(tab));
    }
    QVERIFY2(faults.isEmpty(), qPrintable(reported(faults)));
  }

  // A recording collapsed to its pill, which floats over the pages' top
  // right corner: every destination, each settings section, a recording's
  // detail and its note leave it room, so that no control lies under it.
  void thePillCoversNoControl_data() { windowRows(); }
  void thePillCoversNoControl() {
    QFETCH(QSize, size);
    QFETCH(Brightness, brightness);
    ProgramHome program(size, brightness);
    NotebookHome& home = *program.home;
    QVERIFY(program.startRecording(1'000));
    QVERIFY(program.stopRecording());
    const std::optional<zelvan::ui::Note> recording = zelvan::ui::latestRecording(program.controller->notes());
    QVERIFY(recording);
    home.closeCapturePanel();
    // The recording's note, open when the next recording starts.
    wait(home.openRecordingNote(*recording));
    QVERIFY(desktop_testing::pumpUntil([&] {
      return home.openDocumentId() && program.window.findChild<QTabBar*>(QStringLiteral("noteTabs"));
    }));
    QVERIFY(program.startRecording(1'000));
    QAbstractButton* collapse = program.shownButton(QStringLiteral("Collapse to pill"));
    QVERIFY(collapse);
    collapse->click();
    auto* pill = home.findChild<zelvan::ui::HeroCapturePill*>();
    QVERIFY(desktop_testing::pumpUntil([pill] { return pill && pill->isVisible(); }));
    QStringList faults = program.faults(QStringLiteral("With the pill, Note"));
    home.openRecordingView(*recording);
    faults << program.faults(QStringLiteral("With the pill, Recording"));
    home.navigate(0);
    faults << program.faults(QStringLiteral("With the pill, Library"));
    faults << destinationFaults(program, QStringLiteral("With the pill, "));
    QVERIFY(pill->isVisible());
    QVERIFY2(faults.isEmpty(), qPrintable(reported(faults)));
  }

  // Text at its largest size and a note whose title is 200 characters long:
  // the library, the recording panel, the note and the dialogs that list
  // notes show every control whole.
  void theLargestTextAndALongTitleShowWhole_data() { windowRows(); }
  void theLargestTextAndALongTitleShowWhole() {
    QFETCH(QSize, size);
    QFETCH(Brightness, brightness);
    ProgramHome program(size, brightness, Account::signedOut, kTwoNotebooks, 1.3);
    NotebookHome& home = *program.home;
    QStringList faults;
    home.navigate(0);
    faults << program.faults(QStringLiteral("Library, empty"));
    const QString title = QStringLiteral("Quarterly planning review with the product, design and research teams about "
                                         "the roadmap for the next two releases, the hiring plan, the budget and the "
                                         "customer interviews of the spring")
                              .left(200);
    const std::shared_ptr<zelvan::ui::Documents>& documents = home.documents();
    const QString id = wait(documents->create(std::nullopt));
    const Value read = wait(documents->get(id));
    wait(documents->rename(read.find("document") ? *read.find("document") : read, title));
    QAbstractButton* reload = program.shownButton(QStringLiteral("Refresh library"));
    QVERIFY(reload);
    reload->click();
    home.openDocument(id);
    QVERIFY(desktop_testing::pumpUntil([&] { return desktop_testing::shownTexts(&program.window).contains(title); }));
    faults << program.faults(QStringLiteral("A note of a long title"));
    home.navigate(1);
    faults << program.faults(QStringLiteral("Recording panel"),
                             {QStringLiteral("Start recording"), QStringLiteral("Import WAV recording")});
    home.closeCapturePanel();
    home.navigate(4);
    program.settle();
    auto* settings = home.findChild<SettingsScreen*>();
    QVERIFY(settings);
    settings->showSection(QStringLiteral("integrations"));
    for (const char* add : {"Add folder automation", "Add webhook automation"}) {
      faults << program.dialogFaults(QString::fromLatin1(add), program.shownButton(QString::fromLatin1(add)));
    }
    QVERIFY2(faults.isEmpty(), qPrintable(reported(faults)));
  }
};

ZELVAN_QT_TEST_MAIN(LayoutWalkTest)
#include "layout_walk_test.moc"
