// The fleet pairing prompt over a scripted connection and engine,
// offscreen: its rows and hint, the enabled rules of its buttons, the
// choice it saves, and how its dialog closes, only by itself and once.
#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QTest>

#include "devices/fleet_pairing_prompt.h"
#include "qt_test.h"
#include "testing/device_fleet_rig.h"
#include "testing/device_pairing_rig.h"
#include "testing/device_sync_rig.h"

using namespace device_fleet_fixture;
using zelvan::ui::FleetPairingPrompt;

namespace fleet_prompt_fixture {

// Every entry eligible.
constexpr const char* kAllEligible =
    R"({"devices":[{"name":"Phone","platform":"android","online":true,"eligible":true,"reason":"ready",)"
    R"("peer":{"account_id":"A","device_id":"D3","endpoint_id":"e3"}}]})";
// The one device of kAllEligible, now refused: with no eligible entry the hint shows, "All my
// devices" is disabled and the row reads "Access revoked".
constexpr const char* kNoneEligible =
    R"({"devices":[{"name":"Phone","platform":"android","online":true,"eligible":false,"reason":"revoked",)"
    R"("peer":{"account_id":"A","device_id":"D3","endpoint_id":"e3"}}]})";

// Opens the prompt in a dialog over the scripted fleet. The dialog deletes itself when it closes
// and takes the prompt along, so `dialog` and `prompt` may dangle afterwards; `watched` and
// `finished` are what a test can still read then.
struct PromptRig : FleetRig {
  QDialog* dialog = nullptr;
  QPointer<QDialog> watched;
  FleetPairingPrompt* prompt = nullptr;
  int finished = 0;

  // A null `options` leaves the engine's answers as the base rig has them. A given answer must be
  // in place before pass() runs and the prompt is built.
  explicit PromptRig(const char* options = nullptr) {
    if (options != nullptr) engine.answers["fleet_pairing/options"].data = json(options);
    pass();
    dialog = new QDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    watched = dialog;
    QObject::connect(dialog, &QDialog::finished, [this]() { finished += 1; });
    // The dialog is passed twice: as the one the prompt closes, and as the parent that owns it.
    prompt = new FleetPairingPrompt(*fleet, dialog, dialog);
    dialog->open();
  }
  // The guarded pointer is null once the dialog has deleted itself, so the delete then does
  // nothing instead of freeing it twice.
  ~PromptRig() { delete watched.data(); }
  QAbstractButton* button(const QString& text) const {
    for (QAbstractButton* found : prompt->findChildren<QAbstractButton*>()) {
      // A checkbox is a QAbstractButton too; leaving it out keeps a device's row from being taken
      // for a button with the same text.
      if (found->text() == text && !qobject_cast<QCheckBox*>(found)) return found;
    }
    return nullptr;
  }
  QCheckBox* check(const QString& name) const {
    for (QCheckBox* found : prompt->findChildren<QCheckBox*>()) {
      if (found->text() == name) return found;
    }
    return nullptr;
  }
  // Asks for visibility relative to the prompt, so the answer depends on what the prompt itself
  // hides, not on whether the window is on screen. Labels are searched first, then buttons;
  // checkboxes need check().
  bool showing(const QString& text) const {
    for (QLabel* label : prompt->findChildren<QLabel*>()) {
      if (label->text() == text && label->isVisibleTo(prompt)) return true;
    }
    QAbstractButton* found = button(text);
    return found != nullptr && found->isVisibleTo(prompt);
  }
  // False both when the dialog is merely hidden and when it is already deleted, so tests need not
  // know which has happened.
  bool open() const { return watched && watched->isVisible(); }
};

const QString kPromptHint = QStringLiteral(
    "All my devices includes devices already paired with this phone or computer. Choose devices to see which ones "
    "still need pairing.");

}  // namespace fleet_prompt_fixture

using namespace fleet_prompt_fixture;

class FleetPairingPromptTest : public QObject {
  Q_OBJECT

 private slots:
  // The rows fix two separate rules: the hint appears as soon as one entry is not eligible, and
  // "All my devices" needs at least one that is. The mixed list therefore expects both.
  void theHintAndButtonsFollowTheEntries_data() {
    QTest::addColumn<QString>("options");
    QTest::addColumn<bool>("hint");
    QTest::addColumn<bool>("allEnabled");
    QTest::newRow("mixed") << kFleetOptions << true << true;
    QTest::newRow("all eligible") << kAllEligible << false << true;
    QTest::newRow("none eligible") << kNoneEligible << true << false;
  }
  void theHintAndButtonsFollowTheEntries() {
    QFETCH(QString, options);
    QFETCH(bool, hint);
    QFETCH(bool, allEnabled);
    // Must be a named local: constData() points into it, and the rig reads that text while it is
    // constructed.
    const QByteArray given = options.toUtf8();
    PromptRig rig(given.constData());
    QVERIFY(rig.showing("Pair with your other devices?"));
    QCOMPARE(rig.showing(kPromptHint), hint);
    QVERIFY(rig.button("Only this device")->isEnabled());
    QVERIFY(rig.button("Choose devices")->isEnabled());
    QCOMPARE(rig.button("All my devices")->isEnabled(), allEnabled);
    QVERIFY(!rig.showing("Pair selected"));
  }

  void choosingDevicesListsThemAndSavesTheChecked() {
    PromptRig rig;
    // The rows exist from the start and are only hidden, so check() finds one before "Choose
    // devices" is clicked.
    QVERIFY(!rig.check("Phone")->isVisibleTo(rig.prompt));
    rig.button("Choose devices")->click();
    QVERIFY(rig.showing("Pair selected"));
    QVERIFY(!rig.showing("All my devices"));
    QVERIFY(!rig.button("Pair selected")->isEnabled());
    QVERIFY(rig.showing("android \u00b7 Online"));
    QVERIFY(rig.showing("Pair with this device first"));
    QVERIFY(rig.check("Phone")->isEnabled());
    QVERIFY(!rig.check("Tablet")->isEnabled());
    rig.check("Phone")->click();
    QVERIFY(rig.button("Pair selected")->isEnabled());
    // Forgets the commands sent while the rig was set up, so that the count below covers this
    // click alone.
    rig.engine.calls.clear();
    rig.button("Pair selected")->click();
    QCoreApplication::processEvents();
    const auto created = rig.engineCommands("fleet_pairing/create");
    QCOMPARE(created.size(), std::size_t(1));
    // Compares the whole list, so a peer sent for the unchecked Tablet would fail here too.
    QCOMPARE(text(*created[0].find("peers")), std::string("[") + kPhonePeer + "]");
    QVERIFY(!rig.open());
    QCOMPARE(rig.finished, 1);
  }

  void aRevokedEntryTellsSo() {
    PromptRig rig(kNoneEligible);
    rig.button("Choose devices")->click();
    QVERIFY(rig.showing("Access revoked"));
    QVERIFY(!rig.check("Phone")->isEnabled());
  }

  void onlyThisDeviceDismisses() {
    PromptRig rig;
    rig.engine.calls.clear();
    rig.button("Only this device")->click();
    QCoreApplication::processEvents();
    QCOMPARE(text(rig.engineCommands("fleet_pairing/dismiss").at(0)),
             std::string(R"({"action":"dismiss","pairing_id":"P1"})"));
    QVERIFY(!rig.open());
  }

  // A choice that cannot be saved must not lose the question: the dialog stays, shows the reason
  // and enables its buttons again for another try.
  void aFailedChoiceStaysOpenWithItsMessage() {
    PromptRig rig;
    rig.engine.answers["fleet_pairing/dismiss"].failure = StorageFailure("storage", "Disk full.");
    rig.button("Only this device")->click();
    QCoreApplication::processEvents();
    QVERIFY(rig.open());
    QVERIFY(rig.showing(DeviceFleetPairing::kChoiceFailed));
    QVERIFY(rig.button("Only this device")->isEnabled());
  }

  void escapeAndTheCloseButtonLeaveItOpen() {
    PromptRig rig;
    QTest::keyClick(rig.dialog, Qt::Key_Escape);
    QVERIFY(rig.open());
    // close() sends the dialog the same close event as the window's close button does.
    rig.dialog->close();
    QCoreApplication::processEvents();
    QVERIFY(rig.open());
  }

  void itClosesItselfOnce_data() {
    QTest::addColumn<QString>("cause");
    QTest::newRow("capture starts") << "capture";
    QTest::newRow("account goes away") << "signout";
    QTest::newRow("background") << "background";
  }
  void itClosesItselfOnce() {
    QFETCH(QString, cause);
    PromptRig rig;
    if (cause == "capture") rig.sync->setCapturing(true);
    if (cause == "signout") wait(rig.sync->signOut());
    if (cause == "background") rig.sync->setForeground(false);
    // Read before the events are processed below, because the prompt may be deleted together with
    // its dialog after that.
    QVERIFY(rig.prompt->closed());
    QCoreApplication::processEvents();
    QVERIFY(!rig.open());
    // Undoes the cause, which makes the sync report changes again; `finished` must still be 1, so
    // a second close would be caught.
    rig.sync->setCapturing(false);
    rig.sync->setForeground(true);
    QCoreApplication::processEvents();
    QCOMPARE(rig.finished, 1);
  }

  void everyControlIsNamedByItsText() {
    PromptRig rig;
    rig.button("Choose devices")->click();
    for (QAbstractButton* button : rig.prompt->findChildren<QAbstractButton*>()) {
      // Qt returns an empty accessible name unless one was set, so this fails for a control that
      // relies on its text alone. Hidden buttons are checked as well, hidden labels are not.
      QCOMPARE(button->accessibleName(), button->text());
    }
    for (QLabel* label : rig.prompt->findChildren<QLabel*>()) {
      if (label->isVisibleTo(rig.prompt)) QCOMPARE(label->accessibleName(), label->text());
    }
  }
};

ZELVAN_QT_TEST_MAIN(FleetPairingPromptTest)
#include "fleet_pairing_prompt_test.moc"
