// The account controls of the devices screen over a stand-in connection:
// which controls each account state shows and enables, which operation
// each control starts, and redrawing when the connection tells a change.
#include "account/account_controls.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "accessible_names.h"
#include "app/stand_in_services.h"
#include "devices/device_sync.h"
#include "qt_test.h"

using zelvan::ui::AccountControls;
using zelvan::ui::DeviceSync;
using zelvan::ui::ServiceRecord;
using zelvan::ui::StandInDeviceSync;

namespace account_controls_fixture {

// The defaults describe a signed-out connection with nothing under way, so {} is a usable state.
// accountState() fills the members by position, so their order has to match its initializer.
struct AccountState {
  bool signedIn = false;
  bool authenticating = false;
  bool capturing = false;
  std::optional<QString> email;
  std::optional<QString> message;
  // The status "error", none for no error.
  const char* error = nullptr;
};

AccountState accountState(bool signedIn, bool authenticating, bool capturing, std::optional<QString> email = {},
                          std::optional<QString> message = {}, const char* error = nullptr) {
  return AccountState{signedIn, authenticating, capturing, std::move(email), std::move(message), error};
}

// What the controls show: each control's text when shown, "(off)"
// appended when it is disabled.
QStringList accountShown(const AccountControls& controls) {
  QStringList shown;
  // The order here is the order of the result, and expected lists have to follow it: message and
  // error come before the sign-out button, whatever the layout does.
  const QList<QWidget*> parts = {controls.signedInLine(), controls.manageButton(),  controls.deleteButton(),
                                 controls.signInButton(), controls.createButton(),  controls.continueButton(),
                                 controls.cancelButton(), controls.messageLine(),   controls.errorLine(),
                                 controls.signOutButton()};
  for (QWidget* part : parts) {
    // The tests never show the controls in a window, so isVisible() would be false for every part.
    // isVisibleTo() asks whether a part would appear if the controls were shown, and so also
    // leaves out buttons inside a hidden container.
    if (!part->isVisibleTo(&controls)) continue;
    const auto* label = qobject_cast<QLabel*>(part);
    // The cast relies on each part being either a QLabel or a QPushButton; another kind of widget
    // in the list needs its own branch.
    QString text = label ? label->text() : static_cast<QPushButton*>(part)->text();
    if (!part->isEnabled()) text += QStringLiteral(" (off)");
    shown << text;
  }
  return shown;
}

struct AccountRig {
  std::shared_ptr<ServiceRecord> record = std::make_shared<ServiceRecord>();
  StandInDeviceSync devices{record};

  // Puts the connection into the given state and tells its listeners. The fields are set before
  // announce(), so a redraw it causes sees the whole state and not a mixture with the previous
  // one.
  void enter(const AccountState& state) {
    devices.isSignedIn = state.signedIn;
    devices.signingIn = state.authenticating;
    devices.email = state.email;
    devices.shownMessage = state.message;
    // Starts from an empty object each time, so an error from an earlier state does not carry over
    // when the new one has none.
    devices.accountStatus = core::json::Value::object();
    if (state.error) devices.accountStatus.set("error", state.error);
    devices.setCapturing(state.capturing);
    devices.announce();
    // Cleared last, so that calls() holds only what happens after the state was entered.
    record->calls.clear();
  }
  // Copies the record into a QStringList, the type the expected calls are compared as.
  QStringList calls() const {
    QStringList made;
    for (const QString& call : record->calls) made << call;
    return made;
  }
};

}  // namespace account_controls_fixture

using namespace account_controls_fixture;

// Lets QVariant hold the state, which the test data table needs for its columns. It has to stand
// outside the namespace and before the first use as a column type.
Q_DECLARE_METATYPE(AccountState)

class AccountControlsTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs eachStateShowsItsControls() once for each row added here. The column names must
  // match those given to QFETCH there.
  void eachStateShowsItsControls_data() {
    QTest::addColumn<AccountState>("state");
    QTest::addColumn<QStringList>("shown");
    const QStringList signIn = {QStringLiteral("Sign in"), QStringLiteral("Create account")};
    const QStringList signInOff = {QStringLiteral("Sign in (off)"), QStringLiteral("Create account (off)")};
    const QStringList pending = {QStringLiteral("Continue sign-in"), QStringLiteral("Cancel sign-in")};
    QTest::newRow("signed out") << AccountState{} << signIn;
    // With capturing true, mayStart is false: both buttons are still listed, each with "(off)".
    QTest::newRow("signed out while recording") << accountState(false, false, true) << signInOff;
    QTest::newRow("signing in") << accountState(false, true, false) << signInOff + pending;
    const QString signOut = QStringLiteral("Sign out on this device");
    QTest::newRow("signed in with an address")
        << accountState(true, false, false, QStringLiteral("a***@example.test"))
        << QStringList{QStringLiteral("Signed in as a***@example.test"), QStringLiteral("Manage account"),
                       QStringLiteral("Delete account\u2026"), signOut};
    // Recording changes nothing once signed in. No address is given here, so the line is the plain
    // "Signed in".
    QTest::newRow("signed in while recording")
        << accountState(true, false, true)
        << QStringList{QStringLiteral("Signed in"), QStringLiteral("Manage account"),
                       QStringLiteral("Delete account\u2026"), signOut};
    // A message without a status error: the message line shows and the error line stays hidden.
    QTest::newRow("a sign-in that was not completed")
        << accountState(false, false, false, {}, DeviceSync::kSignInIncomplete)
        << signIn + QStringList{DeviceSync::kSignInIncomplete};
    // Message and error lead to the same sentence, yet it is expected once, because redraw() hides
    // the message line for this error.
    QTest::newRow("device access unavailable")
        << accountState(false, false, false, {}, DeviceSync::kDeviceAccessUnavailable, "device_identity_unavailable")
        << signIn + QStringList{DeviceSync::kDeviceAccessUnavailable};
    // The error code itself is not displayed; the general connection text takes its place.
    QTest::newRow("another connection error")
        << accountState(false, false, false, {}, {}, "session_rejected")
        << signIn + QStringList{AccountControls::kConnectionFailed};
    QTest::newRow("an inactive account is no error")
        << accountState(true, false, false, {}, {}, "account_inactive")
        << QStringList{QStringLiteral("Signed in"), QStringLiteral("Manage account"),
                       QStringLiteral("Delete account\u2026"), signOut};
  }
  void eachStateShowsItsControls() {
    QFETCH(AccountState, state);
    QFETCH(QStringList, shown);
    AccountRig rig;
    AccountControls controls(rig.devices);
    // Checked before any change is announced, so this covers the redraw() made by the constructor.
    QCOMPARE(accountShown(controls), QStringList({QStringLiteral("Sign in"), QStringLiteral("Create account")}));
    // The state arrives as a change the connection tells.
    rig.enter(state);
    QCOMPARE(accountShown(controls), shown);
    QCOMPARE(controls.signedInLine()->objectName(), QStringLiteral("signed-in-account"));
    QCOMPARE(desktop_testing::unnamedControls(&controls), QStringList());
  }

  // One rig and one set of controls serve all cases. The button pointers stay valid throughout
  // because redraw() never recreates a button.
  void eachControlStartsItsOperation() {
    AccountRig rig;
    AccountControls controls(rig.devices);
    const struct {
      AccountState state;
      QPushButton* button;
      const char* call;
    } cases[] = {
        {{}, controls.signInButton(), "DeviceSync.signInWithBrowser false"},
        {{}, controls.createButton(), "DeviceSync.signInWithBrowser true"},
        {accountState(false, true, false), controls.continueButton(), "DeviceSync.resumeAccountSignIn"},
        {accountState(false, true, false), controls.cancelButton(), "DeviceSync.cancelAccountSignIn"},
        {accountState(true, false, false), controls.manageButton(), "DeviceSync.manageAccount"},
        {accountState(true, false, false), controls.deleteButton(), "DeviceSync.openAccountDeletion"},
        {accountState(true, false, false), controls.signOutButton(), "DeviceSync.signOut"},
    };
    for (const auto& entry : cases) {
      // Entering the state matters for more than visibility: click() does nothing on a disabled
      // button, and sign-in is disabled while authenticating. It also drops the call recorded by
      // the case before.
      rig.enter(entry.state);
      entry.button->click();
      // Comparing the whole list catches a missing call, an extra one and a wrong flag. No event
      // loop runs in between, so the call has to be recorded during click() itself.
      QCOMPARE(rig.calls(), QStringList{QString::fromLatin1(entry.call)});
    }
  }

  // The controls' listener goes with them: the connection's listeners do
  // not pile up with every screen that showed them.
  void aChangeAfterTheControlsAreGoneIsHarmless() {
    AccountRig rig;
    // Counted before the controls exist, so the later comparison holds whatever number the
    // connection starts with.
    const std::size_t listeners = rig.devices.listenerCount();
    {
      // The inner block destroys the controls while the connection lives on, and their
      // ListenerGuard with them.
      AccountControls controls(rig.devices);
    }
    QCOMPARE(rig.devices.listenerCount(), listeners);
    // Announces a change with the controls gone; a listener left behind would run redraw() on a
    // destroyed object.
    rig.enter(accountState(true, false, false));
    QVERIFY(rig.devices.signedIn());
  }
};

ZELVAN_QT_TEST_MAIN(AccountControlsTest)
#include "account_controls_test.moc"
