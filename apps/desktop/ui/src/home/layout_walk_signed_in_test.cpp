// The program as a person sees it once signed in to an account with other
// devices: the devices and drive connections, the account's settings and
// sharing, and the pages and dialogs the library, a recording and its note
// open, at the window's sizes in both brightnesses; nothing may be drawn
// over, cut off or outside the window or the dialog.
#include <QApplication>
#include <QDialog>
#include <QComboBox>
#include <QPushButton>
#include <QToolButton>

#include "devices/cloud_connections_screen.h"
#include "devices/devices_screen.h"
#include "generation/processing_selector.h"
#include "home/layout_walk_fixture.h"
#include "qt_test.h"
#include "settings/settings_screen.h"
#include "sharing/sharing_memberships.h"

using namespace layout_walk_fixture;
using zelvan::ui::ProcessingSelector;
using zelvan::ui::SettingsScreen;

class SignedInLayoutWalkTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(prepareWalk());
    QCOMPARE(OtherDevices::shared().devices.size(), std::size_t(2));
  }

  // Signed in: the devices of the account, the drive connections, the
  // sharing pages and the account's part of the settings.
  void signedInScreensShowEveryControlWhole_data() { windowRows(); }
  void signedInScreensShowEveryControlWhole() {
    QFETCH(QSize, size);
    QFETCH(Brightness, brightness);
    ProgramHome program(size, brightness, Account::signedIn);
    QVERIFY(program.controller->devices().signedIn());
    NotebookHome& home = *program.home;
    QStringList faults;

    home.navigate(5);
    QVERIFY(desktop_testing::shownTexts(&program.window).contains(QStringLiteral("Phone")));
    faults << program.faults(QStringLiteral("Devices, signed in"));
    auto* drive = program.button(zelvan::ui::CloudConnectionsScreen::kTitle);
    QVERIFY(drive);
    drive->click();
    QVERIFY(program.shownButton(zelvan::ui::CloudConnectionsScreen::kRefresh));
    faults << program.faults(QStringLiteral("Encrypted drive sync"));
    auto* back = program.button(QStringLiteral("Back"));
    QVERIFY(back);
    back->click();
    faults << program.dialogFaults(QStringLiteral("Pair with QR"), program.shownButton(QStringLiteral("Pair with QR")));

    home.navigate(4);
    auto* settings = home.findChild<SettingsScreen*>();
    QVERIFY(settings);
    settings->showSection(QStringLiteral("account"));
    faults << program.faults(QStringLiteral("Settings Account & sync, signed in"));
    auto* sharing = program.button(zelvan::ui::DevicesPages::kSharingTitle);
    QVERIFY(sharing);
    sharing->click();
    QVERIFY(desktop_testing::pumpUntil(
        [&] { return program.button(zelvan::ui::DevicesPages::kSharingTitle) == nullptr; }));
    faults << program.faults(QStringLiteral("Sharing & invitations"));

    QVERIFY2(faults.isEmpty(), qPrintable(reported(faults)));
  }

  // The pages and dialogs the library, a recording, its note and the
  // recovery settings open, and the questions they ask, signed in so that
  // sharing opens too.
  void pagesAndDialogsShowEveryControlWhole_data() { windowRows(); }
  void pagesAndDialogsShowEveryControlWhole() {
    QFETCH(QSize, size);
    QFETCH(Brightness, brightness);
    ProgramHome program(size, brightness, Account::signedIn);
    QVERIFY(program.controller->devices().signedIn());
    NotebookHome& home = *program.home;
    QStringList faults;
    home.navigate(1);
    QVERIFY(program.startRecording(3'000));
    QVERIFY(program.stopRecording());
    home.closeCapturePanel();

    home.navigate(0);
    program.settle();
    faults << program.dialogFaults(QStringLiteral("Shared with me"), program.shownButton(QStringLiteral("Shared with me")));
    faults << program.dialogFaults(QStringLiteral("Manage notebooks"),
                                   program.shownButton(QStringLiteral("Manage notebooks")));
    QVERIFY(desktop_testing::clickListRow(&program.window, QStringLiteral("Notebooks"), QStringLiteral("Work")));
    QAbstractButton* addNotes = program.shownButton(QStringLiteral("Add existing notes"));
    QVERIFY(addNotes);
    faults << program.dialogFaults(QStringLiteral("Add existing notes"), addNotes);

    const std::optional<zelvan::ui::Note> recording = zelvan::ui::latestRecording(program.controller->notes());
    QVERIFY(recording);
    home.openRecordingView(*recording);
    QVERIFY(home.recordingViewOpen());
    program.settle();
    for (const char* name : {"Your notes", "Export notes", "Export audio", "Delete recording"}) {
      faults << program.dialogFaults(QString::fromLatin1(name), program.shownButton(QString::fromLatin1(name)));
    }
    QAbstractButton* sharing = nullptr;
    for (const QString& label : {zelvan::ui::SharingMemberships::kChecking, zelvan::ui::SharingMemberships::kUnknown,
                                 zelvan::ui::SharingMemberships::kPrivate}) {
      if (!sharing) sharing = program.button(label);
    }
    faults << program.dialogFaults(QStringLiteral("Sharing a recording"), sharing);
    // Choosing an online provider that is not set up opens its setup page.
    // (Its accessible name on Linux is its current entry.)
    QComboBox* processOn = nullptr;
    for (QComboBox* field : program.window.findChildren<QComboBox*>()) {
      if (field->accessibleName() == QStringLiteral("Process on") && field->isVisibleTo(&program.window)) {
        processOn = field;
      }
    }
    QVERIFY(processOn);
    const int provider = processOn->findText(ProcessingSelector::kProviderItem + ProcessingSelector::kSetUp);
    QVERIFY(provider >= 0);
    faults << program.dialogFaults(QStringLiteral("Provider setup"),
                                   [processOn, provider] { emit processOn->activated(provider); });
    // Its page holds the provider's settings under its title.
    emit processOn->activated(provider);
    QDialog* setup = nullptr;
    QVERIFY(desktop_testing::pumpUntil([&setup] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* shown = qobject_cast<QDialog*>(top); shown && shown->isVisible()) setup = shown;
      }
      return setup != nullptr;
    }));
    auto* settingsView = setup->findChild<QWidget*>(QStringLiteral("providerSettings"));
    QVERIFY2(settingsView && settingsView->isVisible(), "the provider setup page shows no provider settings");
    setup->reject();
    program.settle();

    wait(home.openRecordingNote(*recording));
    QVERIFY(desktop_testing::pumpUntil([&] { return home.openDocumentId().has_value(); }));
    program.settle();
    faults << program.dialogFaults(QStringLiteral("Move to notebook"), program.shownButton(QStringLiteral("Unfiled")));
    faults << program.dialogFaults(QStringLiteral("Export note"), program.shownButton(QStringLiteral("Export")));

    // The recovery section's pages open over the settings, each under a way
    // back; its key opens in a dialog.
    home.navigate(4);
    auto* settings = home.findChild<SettingsScreen*>();
    QVERIFY(settings);
    settings->showSection(QStringLiteral("recovery"));
    for (const char* name : {"Review saved versions", "Review recovered versions", "Open-source licenses"}) {
      auto* open = program.button(QString::fromLatin1(name));
      QVERIFY2(open, name);
      open->click();
      QVERIFY2(desktop_testing::pumpUntil([&] { return program.button(QString::fromLatin1(name)) == nullptr; }), name);
      faults << program.faults(QString::fromLatin1(name));
      auto* back = program.button(QStringLiteral("Back"));
      QVERIFY2(back, name);
      back->click();
      QVERIFY2(program.shownButton(QString::fromLatin1(name)), name);
    }
    faults << program.dialogFaults(QStringLiteral("Recovery key"), program.shownButton(QStringLiteral("Show recovery key")));
    QVERIFY2(faults.isEmpty(), qPrintable(reported(faults)));
  }
};

ZELVAN_QT_TEST_MAIN(SignedInLayoutWalkTest)
#include "layout_walk_signed_in_test.moc"
