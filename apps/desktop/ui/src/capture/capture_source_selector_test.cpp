/*
 * Checks the source picker through its public face: the texts it shows, the state of its chips and
 * the callbacks its clicks reach. Two table-driven tests build a fresh view for each row, one for
 * the lines and one for the chips. The last test keeps one view and feeds it changing inputs, so
 * it also covers updates in place. The views are never shown on screen, which is why visibility is
 * asked relative to the view with isVisibleTo.
 */
#include "capture/capture_source_selector.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>

#include "accessible_names.h"
#include "qt_test.h"

using zelvan::ui::CapturePermission;
using zelvan::ui::CaptureSource;
using zelvan::ui::CaptureSourceIssue;
using zelvan::ui::CaptureSourceSelector;
using zelvan::ui::CaptureSourceSelectorInputs;

namespace selector_fixture {

using Permissions = std::map<QString, CapturePermission>;

// The expected texts are written out here and not taken from capture_source_texts, so a change of
// wording there makes these rows fail.
const QString kUnavailable = QStringLiteral("Computer audio is unavailable on this device.");
const QString kPrompt = QStringLiteral("Allow audio access if prompted when recording starts.");
const QString kMicrophoneOff =
    QStringLiteral("Microphone permission is off. Allow access in system privacy settings, then check again.");
const QString kComputerOff =
    QStringLiteral("Computer audio permission is off. Allow access in system privacy settings, then check again.");
const QString kComputerRestricted =
    QStringLiteral("Computer audio access is restricted by this device\u2019s privacy settings.");
const QString kMicrophoneRestricted =
    QStringLiteral("Microphone access is restricted by this device\u2019s privacy settings.");

// Starts from a picker that may record and has no callbacks. Permissions left out read as
// notRequired, and an issue left out gives the general line when computer audio is unavailable.
CaptureSourceSelectorInputs inputs(CaptureSource source, bool computerAvailable, bool checking,
                                   Permissions permissions = {}, std::optional<CaptureSourceIssue> issue = {}) {
  CaptureSourceSelectorInputs made;
  made.source = source;
  made.canRecord = true;
  made.computerAvailable = computerAvailable;
  made.checking = checking;
  made.permissions = std::move(permissions);
  made.issue = issue;
  return made;
}

}  // namespace selector_fixture

using namespace selector_fixture;

// Lets QTest carry the inputs as a table column and QFETCH read them back. It has to stand outside
// any namespace.
Q_DECLARE_METATYPE(CaptureSourceSelectorInputs)

class CaptureSourceSelectorTest : public QObject {
  Q_OBJECT

 private slots:
  // What the block says under the chips, and whether it offers to check
  // again, for the states the host can report.
  void linesFollowTheHostsAnswer_data() {
    QTest::addColumn<CaptureSourceSelectorInputs>("inputs");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QStringList>("notices");
    QTest::addColumn<bool>("checkAgain");
    // Both kinds are blocked, so a row that uses this map shows which of them the chosen source
    // takes into account.
    const Permissions denied{{"microphone", CapturePermission::denied}, {"system_audio", CapturePermission::denied}};
    // Unavailable audio, an issue and two denied permissions would each give a line; checking has
    // to suppress them together with the button.
    QTest::newRow("checking hides every line")
        << inputs(CaptureSource::microphoneAndComputer, false, true, denied, CaptureSourceIssue::unsupported)
        << "Checking computer audio\u2026" << QStringList{} << false;
    // A granted microphone adds nothing, so the availability line stands alone, and that line is
    // enough to offer the button.
    QTest::newRow("unavailable with the microphone granted")
        << inputs(CaptureSource::microphone, false, false, {{"microphone", CapturePermission::granted}})
        << "Record audio from this device\u2019s microphone." << QStringList{kUnavailable} << true;
    // The reported issue replaces the general line instead of adding to it, and it uses the
    // computer audio wording although the microphone is chosen.
    QTest::newRow("unavailable for the host's reason")
        << inputs(CaptureSource::microphone, false, false, {}, CaptureSourceIssue::unsupported)
        << "Record audio from this device\u2019s microphone."
        << QStringList{"Computer audio is not supported by this system or audio device."} << true;
    // notDetermined and unknown are treated alike. Neither is blocked, so the button stays hidden.
    QTest::newRow("both undecided give one prompt")
        << inputs(CaptureSource::microphoneAndComputer, true, false,
                  {{"microphone", CapturePermission::notDetermined}, {"system_audio", CapturePermission::unknown}})
        << "Keeps microphone and computer audio separate in one note. Headphones help avoid echo."
        << QStringList{kPrompt} << false;
    QTest::newRow("both denied, microphone first")
        << inputs(CaptureSource::microphoneAndComputer, true, false, denied)
        << "Keeps microphone and computer audio separate in one note. Headphones help avoid echo."
        << QStringList{kMicrophoneOff, kComputerOff} << true;
    // The microphone is visited first, but its prompt is held back until both kinds have been
    // looked at, so the restricted line comes out on top.
    QTest::newRow("restricted computer audio before an undecided microphone's prompt")
        << inputs(CaptureSource::microphoneAndComputer, true, false,
                  {{"microphone", CapturePermission::unknown}, {"system_audio", CapturePermission::restricted}})
        << "Keeps microphone and computer audio separate in one note. Headphones help avoid echo."
        << QStringList{kComputerRestricted, kPrompt} << true;
    // The computer source lists just system_audio, so the denied microphone gives neither a line
    // nor the button.
    QTest::newRow("a blocked kind the source does not need")
        << inputs(CaptureSource::computer, true, false,
                  {{"microphone", CapturePermission::denied}, {"system_audio", CapturePermission::notRequired}})
        << "Record sound playing on this computer." << QStringList{} << false;
    // A restricted kind takes its text from the guidance table, unlike a denied one, but offers
    // the button just the same.
    QTest::newRow("restricted microphone")
        << inputs(CaptureSource::microphone, true, false, {{"microphone", CapturePermission::restricted}})
        << "Record audio from this device\u2019s microphone." << QStringList{kMicrophoneRestricted} << true;
    // With an empty permission map the missing kind reads as notRequired, so there is nothing to
    // say or to ask again.
    QTest::newRow("nothing known")
        << inputs(CaptureSource::computer, true, false) << "Record sound playing on this computer."
        << QStringList{} << false;
  }
  void linesFollowTheHostsAnswer() {
    QFETCH(CaptureSourceSelectorInputs, inputs);
    QFETCH(QString, description);
    QFETCH(QStringList, notices);
    QFETCH(bool, checkAgain);
    CaptureSourceSelector view(inputs);
    QCOMPARE(view.descriptionLabel()->text(), description);
    QCOMPARE(view.shownNotices(), notices);
    // isVisible would be false for a child of a view that was never shown; isVisibleTo tells
    // whether the button itself was hidden.
    QCOMPARE(view.checkAgain()->isVisibleTo(&view), checkAgain);
    QVERIFY(desktop_testing::unnamedControls(&view).isEmpty());
  }

  // The chips: named by source, the chosen one selected, the computer ones
  // only with computer audio, none while a recording runs; "Check again"
  // likewise follows canRecord.
  void chipsFollowAvailabilityAndRecording_data() {
    QTest::addColumn<bool>("canRecord");
    QTest::addColumn<bool>("computerAvailable");
    // One flag per chip in the order microphone, computer, both, which is the order of the arrays
    // in the test body.
    QTest::addColumn<QList<bool>>("enabled");
    QTest::newRow("idle, computer audio here") << true << true << QList<bool>{true, true, true};
    QTest::newRow("idle, no computer audio") << true << false << QList<bool>{true, false, false};
    QTest::newRow("recording") << false << true << QList<bool>{false, false, false};
    // canRecord outranks availability: without it even the microphone chip is disabled.
    QTest::newRow("recording, no computer audio") << false << false << QList<bool>{false, false, false};
  }
  void chipsFollowAvailabilityAndRecording() {
    QFETCH(bool, canRecord);
    QFETCH(bool, computerAvailable);
    QFETCH(QList<bool>, enabled);
    // The denied computer permission makes "Check again" visible in all four rows, with or without
    // computer audio, so the end of the test can look at its enabled state alone.
    auto in = inputs(CaptureSource::computer, computerAvailable, false, {{"system_audio", CapturePermission::denied}});
    in.canRecord = canRecord;
    CaptureSourceSelector view(in);
    const CaptureSource order[] = {CaptureSource::microphone, CaptureSource::computer,
                                   CaptureSource::microphoneAndComputer};
    const char* names[] = {"capture-source-microphone", "capture-source-computer",
                           "capture-source-microphoneAndComputer"};
    const QString labels[] = {QStringLiteral("Microphone"), QStringLiteral("Computer audio"),
                              QStringLiteral("Microphone & computer")};
    QList<QAbstractButton*> chips;
    for (int i = 0; i < 3; ++i) {
      // The object names are built from captureSourceName, so renaming a source changes them too.
      // The comparison with chip() below also proves that the index order matches the enumerators.
      auto* chip = view.findChild<QPushButton*>(names[i]);
      QVERIFY(chip);
      chips << chip;
      QCOMPARE(chip, view.chip(order[i]));
      // The ampersand is shown, not taken for a shortcut mark.
      QCOMPARE(QAccessible::queryAccessibleInterface(chip)->text(QAccessible::Name), labels[i]);
      QCOMPARE(chip->isEnabled(), enabled[i]);
      // The computer chip stays checked in the rows where it is disabled: availability does not
      // move the selection.
      QCOMPARE(chip->isChecked(), order[i] == CaptureSource::computer);
    }
    // One source is chosen at a time: a screen reader hears which.
    QCOMPARE(desktop_testing::notAnnouncedAsChoices(chips), QStringList());
    QVERIFY(view.checkAgain()->isVisibleTo(&view));
    QCOMPARE(view.checkAgain()->isEnabled(), canRecord);
  }

  // A click asks for the source and leaves the selection to the inputs;
  // "Check again" asks the host again.
  void clicksCallTheActions() {
    std::vector<CaptureSource> chosen;
    int checks = 0;
    // Computer audio starts out unavailable so that "Check again" is there to be clicked.
    auto in = inputs(CaptureSource::microphone, false, false);
    in.onChanged = [&](CaptureSource source) { chosen.push_back(source); };
    in.onCheckAgain = [&] { ++checks; };
    CaptureSourceSelector view(in);
    // The microphone is already the chosen source. The click is still reported, exactly once,
    // which also shows that putting the check mark back raises no second call.
    view.chip(CaptureSource::microphone)->click();
    QCOMPARE(chosen, std::vector<CaptureSource>{CaptureSource::microphone});
    QVERIFY(view.chip(CaptureSource::microphone)->isChecked());
    view.checkAgain()->click();
    QCOMPARE(checks, 1);

    // The copy in `in` still holds both callbacks, so replacing the inputs keeps the clicks
    // connected to the counters.
    in.computerAvailable = true;
    view.setInputs(in);
    view.chip(CaptureSource::microphoneAndComputer)->click();
    QCOMPARE(chosen.back(), CaptureSource::microphoneAndComputer);
    // The choice was reported but the inputs still name the microphone, so the check mark has to
    // stay there.
    QVERIFY(!view.chip(CaptureSource::microphoneAndComputer)->isChecked());
    QVERIFY(view.chip(CaptureSource::microphone)->isChecked());
    // Computer audio is now available and no permission is blocked, so the earlier reason for the
    // button is gone.
    QVERIFY(!view.checkAgain()->isVisibleTo(&view));

    // Only now does the caller accept the choice. The notices have gone from one line to none and
    // now grow to two, with the denied computer line ahead of the microphone's prompt.
    in.source = CaptureSource::microphoneAndComputer;
    in.permissions = {{"microphone", CapturePermission::notDetermined}, {"system_audio", CapturePermission::denied}};
    view.setInputs(in);
    QVERIFY(view.chip(CaptureSource::microphoneAndComputer)->isChecked());
    QCOMPARE(view.shownNotices(), (QStringList{kComputerOff, kPrompt}));
    QVERIFY(view.checkAgain()->isVisibleTo(&view));
  }
};

// The moc include that follows is needed because the class with Q_OBJECT is defined in this source
// file, not in a header.
ZELVAN_QT_TEST_MAIN(CaptureSourceSelectorTest)
#include "capture_source_selector_test.moc"
