// The devices page over a scripted device connection and engine: what each
// account state shows and enables, the cards of the account's devices with
// their sharing and access rows, the questions asked before a grant or an
// access change and what a late answer does, the two switches, and the
// pages the devices page opens.
#include "devices/devices_screen.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "accessible_names.h"
#include "account/account_controls.h"
#include "devices/cloud_connections_screen.h"
#include "devices/device_pairing.h"
#include "qt_test.h"
#include "sharing/sharing_screen.h"
#include "testing/device_sync_rig.h"
#include "widget_lookup.h"
#include "widgets/controls.h"

using namespace device_sync_fixture;
using desktop_testing::named;
using desktop_testing::shownTexts;
using zelvan::ui::AccountControls;
using zelvan::ui::CloudConnectionsScreen;
using zelvan::ui::DevicePairing;
using zelvan::ui::DevicesPages;
using zelvan::ui::DevicesScreen;
using zelvan::ui::DevicesScreenInputs;
using zelvan::ui::Latch;
using zelvan::ui::SharingScreen;
using zelvan::ui::Switch;

namespace devices_screen_fixture {

// The JSON text of a value.
inline std::string jsonText(const Value& value) { return device_sync_fixture::text(value); }

// The fields stand in the order of the `DevicesAsk` parameters. The rig fills them by position and
// all four are strings, so a changed order would still compile and mix up the texts.
struct Question {
  QString title;
  QString text;
  QString cancel;
  QString confirm;
};

// An answer the test gives later.
struct PendingAnswer {
  Latch given;
  bool confirmed = false;
};

// The answer is taken by value: the coroutine keeps its own share of it, so it stays valid while
// waiting even if the rig has moved on to a later question.
QCoro::Task<bool> laterAnswer(std::shared_ptr<PendingAnswer> answer) {
  co_await answer->given;
  co_return answer->confirmed;
}

// Ends at once, as if the pairing sheet had been opened and closed again; the rig counts the
// openings itself.
QCoro::Task<> pairingShown() { co_return; }

// The engine's peer list once D3 is allowed next to D2, which is approved from the start. A test
// gives it as the answer of "peers/list" before it confirms the grant.
constexpr const char* kApprovedAfterGrant =
    R"([{"account_id":"A","device_id":"D2","endpoint_id":"e2","approved":true,"name":"Laptop"},)"
    R"({"account_id":"A","device_id":"D3","endpoint_id":"e3","approved":true,"name":"Phone"}])";

// The devices page (in a stack) over a connection under `status`.
struct DevicesRig {
  Rig rig;
  Value status;
  std::unique_ptr<DevicePairing> pairing;
  std::vector<Question> asked;
  std::shared_ptr<PendingAnswer> answer;
  int pairingOpened = 0;
  std::unique_ptr<DevicesPages> pages;

  explicit DevicesRig(const Value& polled, std::string_view direct = "{}", bool accountMode = false)
      : status(polled) {
    // The connection is brought under the wanted status first, because the pairing and the page's
    // inputs below are built on `rig.sync`. `direct` is the JSON text of the stored device
    // settings, "{}" for the defaults.
    goOnline(rig, status, direct);
    pairing = std::make_unique<DevicePairing>(rig.engine, *rig.sync, rig.clock);
    DevicesScreenInputs inputs;
    inputs.sync = rig.sync.get();
    inputs.pairing = pairing.get();
    inputs.clock = &rig.clock;
    inputs.accountMode = accountMode;
    // Each question is recorded and left open until `reply`. Only the newest answer is kept, so a
    // test has to reply to one question before it causes the next.
    inputs.ask = [this](QString title, QString text, QString cancel, QString confirm) {
      asked.push_back({title, text, cancel, confirm});
      answer = std::make_shared<PendingAnswer>();
      return laterAnswer(answer);
    };
    inputs.showPairing = [this](QWidget*, DevicePairing& shown) {
      // Counts only when the page hands over the rig's own pairing, so the count also proves that
      // the right object was passed on.
      if (&shown == pairing.get()) pairingOpened += 1;
      return pairingShown();
    };
    pages = std::make_unique<DevicesPages>(std::move(inputs));
    pages->resize(760, 1400);
    pages->show();
  }
  // The pages go before everything else in the rig, since the screen holds plain pointers to the
  // connection, the pairing and the clock.
  ~DevicesRig() { pages.reset(); }

  DevicesScreen& screen() const { return pages->devices(); }
  // Needs a question to have been asked, as `answer` is null until then. The choice is written
  // before the latch opens, because opening may resume the waiting coroutine at once and it reads
  // the choice then.
  void reply(bool confirmed) {
    answer->confirmed = confirmed;
    answer->given.open();
  }
  // The connection polls `next` as its status.
  void poll(const Value& next) {
    // The status is kept, so a test can copy `rig.status`, change one value and poll the copy.
    // Changes add up this way: a device polled as offline stays offline in the next status built
    // from it.
    status = next;
    Value document = json(R"({"requests":[]})");
    document.set("status", status);
    rig.script->polls.push_back(document);
    wait(rig.sync->poll());
  }
  // Widgets added to a shown page show on the next turn of the event loop.
  static void settle() { QCoreApplication::processEvents(); }
  // Without `within` the whole page is searched. The same happens when `within` comes from
  // `card()` and that found no card, so a button of another card could be returned in that case.
  QPushButton* button(const QString& name, QWidget* within = nullptr) const {
    settle();
    return named<QPushButton>(within ? within : &screen(), name);
  }
  // Cards are found by object name, "device-" and the id, such as "device-D2". Only one visible
  // within the page counts, so a hidden widget with the same name is passed over; null means that
  // no card is shown.
  QWidget* card(const char* id) const {
    settle();
    for (QWidget* widget : screen().findChildren<QWidget*>(QStringLiteral("device-") + id)) {
      if (widget->isVisibleTo(&screen())) return widget;
    }
    return nullptr;
  }
  // A card's texts, each shown button as "[text]" ("[text] (off)" when
  // disabled), in order.
  QStringList cardShows(const char* id) const {
    // A device without a card gives an empty list, and `value(n)` on it then gives an empty string
    // instead of failing, so a missing card shows up as a comparison with "".
    QStringList shown;
    QWidget* found = card(id);
    if (!found) return shown;
    for (QWidget* part : found->findChildren<QWidget*>()) {
      if (!part->isVisibleTo(found)) continue;
      // Hidden and empty labels are left out, so positions depend on what the card shows. For an
      // approved peer that is not yet connected: 0 title, 1 line, 2 sync state, 3 the stop button,
      // 4 the line on what sharing needs, 5 the revoke button.
      if (auto* label = qobject_cast<QLabel*>(part); label && !label->text().isEmpty()) shown << label->text();
      if (auto* pressed = qobject_cast<QPushButton*>(part)) {
        shown << QStringLiteral("[") + pressed->text() + QStringLiteral("]") +
                     (pressed->isEnabled() ? QString() : QStringLiteral(" (off)"));
      }
    }
    return shown;
  }
  QLabel* label(const QString& shown) const {
    settle();
    // The text must match in full, and a hidden label does not count. A test that goes on after
    // the text has changed has to keep the pointer, since looking up the old text would find
    // nothing.
    for (QLabel* found : screen().findChildren<QLabel*>()) {
      if (found->isVisibleTo(&screen()) && found->text() == shown) return found;
    }
    return nullptr;
  }
  Switch* toggle(const QString& name) const {
    settle();
    return named<Switch>(&screen(), name);
  }
  QStringList shown() const {
    settle();
    return shownTexts(&screen());
  }
};

// The usual online status with some values replaced, so that a test names only what it is about.
// Its devices are D1, this device, then D2 "Laptop" and D3 "Phone"; by position D2 is `[1]` and D3
// is `[2]`.
Value statusWith(std::string_view patch) { return patched(onlineStatus(), patch); }

const QString kSignOut = QStringLiteral("Sign out on this device");
const QString kPair = QStringLiteral("Pair with QR");

}  // namespace devices_screen_fixture

using namespace devices_screen_fixture;

class DevicesScreenTest : public QObject {
  Q_OBJECT

 private slots:
  // `mayStart` and `pending` differ on purpose: while recording, signing in is shown but cannot be
  // pressed and there is nothing to continue; while the browser is awaited, it cannot be pressed
  // either, but can be continued or cancelled.
  void signedOutShowsOnlyTheSignIn_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<QString>("heading");
    QTest::addColumn<bool>("mayStart");
    QTest::addColumn<bool>("pending");
    QTest::newRow("signed out") << R"({"phase":"signed_out"})" << false << "Sign in to connect your devices" << true
                                << false;
    QTest::newRow("signed out while recording")
        << R"({"phase":"signed_out"})" << true << "Sign in to connect your devices" << false << false;
    QTest::newRow("signing in") << R"({"phase":"awaiting_browser"})" << false
                                << QString::fromUtf8("Finish signing in with your browser\u2026") << false << true;
  }
  void signedOutShowsOnlyTheSignIn() {
    QFETCH(QString, status);
    QFETCH(bool, recording);
    QFETCH(QString, heading);
    QFETCH(bool, mayStart);
    QFETCH(bool, pending);
    DevicesRig rig(json(status.toStdString()));
    // The page is already shown at this point, so the disabled buttons also prove that the
    // connection's telling reaches it and redraws it.
    if (recording) rig.rig.sync->setCapturing(true);
    const QStringList shown = rig.shown();
    QCOMPARE(shown.value(0), QStringLiteral("Devices & privacy"));
    QCOMPARE(rig.screen().findChild<QLabel*>("account-status")->text(), heading);
    // The refresh button stays on the page when signed out and is only disabled, unlike the
    // controls below, which must be absent.
    QVERIFY(!rig.button(DevicesScreen::kRefresh)->isEnabled());
    for (const QString& absent : {QStringLiteral("Manage account"), kPair, kSignOut})
      QVERIFY2(!rig.button(absent), qPrintable(absent));
    QVERIFY(!shown.contains(QString::fromUtf8("Waiting for the account device list\u2026")));
    QVERIFY(!rig.card("D1"));
    QCOMPARE(rig.button("Sign in")->isEnabled(), mayStart);
    QCOMPARE(rig.button("Create account")->isEnabled(), mayStart);
    QCOMPARE(rig.button("Continue sign-in") != nullptr, pending);
    QCOMPARE(rig.button("Cancel sign-in") != nullptr, pending);
    // The entry to the drive connections does not depend on the account: it is there in all three
    // rows.
    QVERIFY(named<QPushButton>(&rig.screen(), CloudConnectionsScreen::kTitle));
  }

  // The phase alone does not settle the heading: "online" reads "Checking your account…" with
  // `active` false and "Account active" with it true, while "connecting" on a known device reads
  // as the service being unavailable.
  void theHeadingFollowsTheAccount_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("heading");
    QTest::newRow("renewing") << R"({"phase":"refreshing","account_id":"A"})"
                              << QString::fromUtf8("Renewing your connection\u2026");
    QTest::newRow("restoring") << R"({"phase":"restoring"})" << QString::fromUtf8("Restoring your connection\u2026");
    QTest::newRow("offline") << R"({"phase":"connecting","account_id":"A","device_id":"D1"})"
                             << QString::fromUtf8("Account service unavailable \u00b7 sync paused");
    QTest::newRow("inactive") << R"({"phase":"online","active":false,"account_id":"A","device_id":"D1"})"
                              << QString::fromUtf8("Checking your account\u2026");
    QTest::newRow("active") << R"({"phase":"online","active":true,"account_id":"A","device_id":"D1"})"
                            << "Account active";
  }
  void theHeadingFollowsTheAccount() {
    QFETCH(QString, status);
    QFETCH(QString, heading);
    DevicesRig rig(json(status.toStdString()));
    // The method and the label are checked apart: the first shows that the state is worded
    // rightly, the second that the drawn page uses that wording.
    QCOMPARE(rig.screen().accountStatus(), heading);
    QCOMPARE(rig.screen().findChild<QLabel*>("account-status")->text(), heading);
  }

  // Top to bottom: the signed-in line, the introduction, the account
  // buttons, the connection notice, the drive entry, the connection's
  // error and the switches.
  void thePageKeepsItsOrder() {
    // Both patched values are needed: the unavailable connectivity brings up the notice and the
    // error brings up its sentence. Without them two of the parts below would not be shown.
    DevicesRig rig(statusWith(R"({"connectivity":{"phase":"unavailable"},"error":"service_unavailable"})"));
    const QList<QWidget*> parts = {
        rig.screen().findChild<QLabel*>("signed-in-account"),
        rig.label(QStringLiteral("Keep your notes together across your devices. Sign in to find your other devices, "
                                 "then allow sharing on each device. You can always record, edit and use installed "
                                 "models on this device without signing in.")),
        rig.button("Manage account"),
        rig.screen().findChild<QWidget*>("device-connection-notice"),
        rig.button(CloudConnectionsScreen::kTitle),
        rig.label(AccountControls::kConnectionFailed),
        rig.toggle("Sync with my devices")};
    // Starts below zero so that a first part at the very top of the page would pass. The
    // comparison is strict, so two parts side by side at the same height fail.
    int above = -1;
    for (qsizetype index = 0; index < parts.size(); ++index) {
      QWidget* part = parts[index];
      // A part that was not found is null in the list and fails here; the message is its index, so
      // 3 means the connection notice.
      QVERIFY2(part && part->isVisibleTo(&rig.screen()), qPrintable(QString::number(index)));
      // The parts have different parents, so their own positions cannot be compared; each is
      // translated to the page first.
      const int top = part->mapTo(&rig.screen(), QPoint()).y();
      QVERIFY2(top > above, qPrintable(QString::number(index)));
      above = top;
    }
  }

  void signedInWithoutOtherDevices_data() {
    QTest::addColumn<QString>("direct");
    QTest::addColumn<QString>("line");
    QTest::newRow("transfers may run") << "{}" << QString::fromUtf8("linux \u00b7 Online \u00b7 Sync enabled");
    QTest::newRow("sync off") << R"({"sync_enabled":false})"
                              << QString::fromUtf8("linux \u00b7 Online \u00b7 Sync paused");
  }
  // Goes through two states on one page: an empty device list shows the waiting line, and the next
  // poll brings this device, which replaces the line with a card.
  void signedInWithoutOtherDevices() {
    QFETCH(QString, direct);
    QFETCH(QString, line);
    DevicesRig rig(statusWith(R"({"devices":[]})"), direct.toStdString());
    QPushButton* signOut = rig.button(kSignOut);
    QVERIFY(signOut && rig.button(DevicesScreen::kRefresh)->isEnabled());
    QLabel* waiting = rig.label(QString::fromUtf8("Waiting for the account device list\u2026"));
    QVERIFY(waiting);
    // The waiting line stands where the cards will be, above the sign-out button.
    QVERIFY(waiting->mapTo(&rig.screen(), QPoint()).y() < signOut->mapTo(&rig.screen(), QPoint()).y());

    rig.poll(statusWith(R"({"devices":[{"id":"D1","endpoint_id":"e1","name":"Desk","platform":"linux",)"
                        R"("revoked":false,"revocation_generation":0,"online":true}]})"));
    // The whole list is compared, so this also proves that the own device's card has no sharing or
    // access button and no sync state of a peer.
    QCOMPARE(rig.cardShows("D1"), (QStringList{QString::fromUtf8("Desk \u00b7 this device"), line}));
    QVERIFY(!rig.shown().contains(QString::fromUtf8("Waiting for the account device list\u2026")));
  }

  // Recording and keeping notes here both pause the peers and hide the connection notice. They
  // differ in the controls: only recording also disables pairing and allowing a new device.
  void recordingAndKeepingNotesPauseThePeers_data() {
    QTest::addColumn<QString>("direct");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<QString>("peerSync");
    QTest::addColumn<bool>("notice");
    QTest::newRow("free") << "{}" << false << "Sync: Waiting for a connection" << true;
    QTest::newRow("recording") << "{}" << true << "Sync: Paused on this device" << false;
    QTest::newRow("keep notes on this device") << R"({"keep_on_device":true})" << false
                                               << "Sync: Paused on this device" << false;
  }
  void recordingAndKeepingNotesPauseThePeers() {
    QFETCH(QString, direct);
    QFETCH(bool, recording);
    QFETCH(QString, peerSync);
    QFETCH(bool, notice);
    // Under "checking" the notice would be shown, as the first row proves, so its absence in the
    // other two comes from the recording or the setting.
    DevicesRig rig(statusWith(R"({"connectivity":{"phase":"checking"}})"), direct.toStdString());
    if (recording) rig.rig.sync->setCapturing(true);
    QCOMPARE(rig.shown().contains(QString::fromUtf8("Recording \u00b7 device transfers paused")), recording);
    QWidget* shownNotice = rig.screen().findChild<QWidget*>("device-connection-notice");
    QCOMPARE(shownNotice->isVisibleTo(&rig.screen()), notice);
    QCOMPARE(rig.button(kPair)->isEnabled(), !recording);
    QCOMPARE(rig.button("Allow sharing", rig.card("D3"))->isEnabled(), !recording);
    QCOMPARE(rig.cardShows("D2").value(2), peerSync);
    // Stopping is possible in all three rows: a pause holds back new grants, not the withdrawal of
    // one.
    QVERIFY(rig.button("Stop sharing with this device", rig.card("D2"))->isEnabled());
    QCOMPARE(rig.cardShows("D2").value(4),
             QStringLiteral("Sharing allowed here. Both devices must allow sharing and be reachable."));
  }

  // A telling that changes nothing keeps every card and control; a changed
  // value changes in place; a card with other parts is made again.
  void theCardsChangeInPlace() {
    Value status = statusWith(R"({"peers":{"D2":"synced"}})");
    // Position 1 is D2. It is online and synced at first, so its card starts without the line on
    // what sharing needs.
    status.find("devices")->as_array()[1].set("online", true);
    DevicesRig rig(status);
    // Guarded pointers turn null when their widget is destroyed. A card made anew therefore fails
    // the comparisons below, even if it looks the same or landed at the same address.
    const QPointer<QWidget> card = rig.card("D2");
    QVERIFY(card);
    const QPointer<QPushButton> revoke = rig.button("Revoke device access", card);
    // Looked up by its text once and followed by pointer from here on, since that text is about to
    // change.
    const QPointer<QLabel> line = rig.label(QString::fromUtf8("windows \u00b7 Online \u00b7 Sync paused"));
    const QPointer<QLabel> heading = rig.screen().findChild<QLabel*>("account-status");
    QVERIFY(revoke && line && heading);

    // Two tellings without any change for the cards: one from the connection's foreground state,
    // one from a poll of the same status.
    rig.rig.sync->setForeground(true);
    rig.poll(rig.status);
    QCOMPARE(rig.card("D2"), card.data());
    QCOMPARE(rig.button("Revoke device access", card), revoke.data());
    QCOMPARE(rig.screen().findChild<QLabel*>("account-status"), heading.data());

    Value offline = rig.status;
    offline.find("devices")->as_array()[1].set("online", false);
    rig.poll(offline);
    QCOMPARE(rig.card("D2"), card.data());
    QVERIFY(line);
    // Only the middle of the line changed, from Online to Offline, and it did so in the very label
    // found before.
    QCOMPARE(line->text(), QString::fromUtf8("windows \u00b7 Offline \u00b7 Sync paused"));
    // The line on what sharing needs comes and goes with the peer's state.
    Value connecting = rig.status;
    // Built on the offline status just polled; the peer's state alone goes from "synced" to
    // "connecting".
    connecting.set("peers", json(R"({"D2":"connecting"})"));
    rig.poll(connecting);
    QCOMPARE(rig.card("D2"), card.data());
    QCOMPARE(rig.cardShows("D2").value(2), QStringLiteral("Sync: Connecting\u2026"));
    QCOMPARE(rig.cardShows("D2").value(4),
             QStringLiteral("Sharing allowed here. Both devices must allow sharing and be reachable."));
    // The button has lived through several redraws by now. The title asked must still name the
    // card's own device, which the page finds by the card's id when pressed.
    rig.button("Revoke device access", card)->click();
    QCOMPARE(rig.asked.size(), std::size_t(1));
    QCOMPARE(rig.asked[0].title, QStringLiteral("Revoke Laptop?"));
    // Answered with cancel, so that no question is left open and the access stays as it was for
    // the next step.
    rig.reply(false);

    Value revoked = rig.status;
    // Revoking takes the sharing button and the sync state off the card and puts another button
    // in, so these are other parts and the card is made again rather than changed.
    revoked.find("devices")->as_array()[1].set("revoked", true);
    rig.poll(revoked);
    QCOMPARE(rig.cardShows("D2"), (QStringList{"Laptop",
                                              QString::fromUtf8("windows \u00b7 Offline \u00b7 Sync unavailable"),
                                              "Device access revoked", "[Allow sign-in again]"}));
  }

  // One status with three kinds of card: this device, an approved peer and a revoked one. Whole
  // lists are compared, so an extra or missing control fails as well as a wrong text.
  void theCardsFollowThePeersAndTheList() {
    Value status = statusWith(R"({"peers":{"D2":"synced"}})");
    status.find("devices")->as_array()[1].set("online", true);
    status.find("devices")->as_array()[2].set("revoked", true);
    DevicesRig rig(status);
    QCOMPARE(rig.cardShows("D1"), (QStringList{QString::fromUtf8("Desk \u00b7 this device"),
                                              QString::fromUtf8("linux \u00b7 Offline \u00b7 Sync enabled")}));
    // A synced peer has five entries; the line on what sharing needs is missing because the peer
    // is connected already.
    QCOMPARE(rig.cardShows("D2"), (QStringList{"Laptop", QString::fromUtf8("windows \u00b7 Online \u00b7 Sync paused"),
                                              "Sync: Up to date", "[Stop sharing with this device]",
                                              "[Revoke device access]"}));
    QCOMPARE(rig.cardShows("D3"), (QStringList{"Phone",
                                              QString::fromUtf8("android \u00b7 Offline \u00b7 Sync unavailable"),
                                              "Device access revoked", "[Allow sign-in again]"}));
    QCOMPARE(rig.screen().peerSyncStatus(device(rig.rig, "D2")), QStringLiteral("Up to date"));
    // "weird" stands for a state the page does not know. It reads as waiting for a connection, the
    // same sentence as a peer without a state.
    for (auto [state, sentence] : {std::pair{"syncing", "Syncing\u2026"}, std::pair{"connecting", "Connecting\u2026"},
                                   std::pair{"paused", "Paused"}, std::pair{"weird", "Waiting for a connection"}}) {
      Value next = rig.status;
      Value peers = Value::object();
      // A new object with D2 alone replaces the earlier peers, so nothing of the previous round is
      // left in the status.
      peers.set("D2", state);
      next.set("peers", peers);
      rig.poll(next);
      QCOMPARE(rig.screen().peerSyncStatus(device(rig.rig, "D2")), QString::fromUtf8(sentence));
    }
  }

  // A status error and the connection's own message share the page. An inactive account adds no
  // sentence and leaves the message; a missing device identity puts its sentence in place of the
  // message; another error is shown together with it.
  void statusErrorsAndTheMessage_data() {
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<bool>("messageShown");
    QTest::newRow("inactive account") << "account_inactive" << "" << true;
    QTest::newRow("device identity unavailable")
        << "device_identity_unavailable" << zelvan::ui::DeviceSync::kDeviceAccessUnavailable << false;
    QTest::newRow("another error") << "not_authorized" << AccountControls::kConnectionFailed << true;
  }
  void statusErrorsAndTheMessage() {
    QFETCH(QString, error);
    QFETCH(QString, errorText);
    QFETCH(bool, messageShown);
    DevicesRig rig(onlineStatus());
    // A save that fails leaves its sentence as the message.
    rig.rig.engine.answers["patch_settings"].failure =
        zelvan::ui::StorageFailure(QStringLiteral("storage"), QStringLiteral("disk full"));
    rig.toggle("Keep notes on this device")->click();
    QVERIFY(rig.shown().contains(zelvan::ui::DeviceSync::kPreferenceNotSaved));
    Value next = onlineStatus();
    next.set("error", error.toStdString());
    rig.poll(next);
    const QStringList shown = rig.shown();
    QCOMPARE(shown.contains(zelvan::ui::DeviceSync::kPreferenceNotSaved), messageShown);
    // Each sentence must be shown exactly when it is the expected one. With an empty `errorText`
    // neither matches, so both must be absent.
    for (const QString& sentence :
         {zelvan::ui::DeviceSync::kDeviceAccessUnavailable, AccountControls::kConnectionFailed})
      QCOMPARE(shown.contains(sentence), sentence == errorText);
  }

  void theConnectionNotice_data() {
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("retry");
    QTest::newRow("checking") << "checking" << QString::fromUtf8("Checking device connections\u2026") << false;
    QTest::newRow("unavailable") << "unavailable" << "Connections across networks may be limited" << true;
    QTest::newRow("ready") << "ready" << "" << false;
  }
  // The title decides what is checked: an empty one, for "ready", means that the notice is hidden
  // and has nothing more to test.
  void theConnectionNotice() {
    QFETCH(QString, phase);
    QFETCH(QString, title);
    QFETCH(bool, retry);
    Value status = onlineStatus();
    Value connectivity = Value::object();
    connectivity.set("phase", phase.toStdString());
    status.set("connectivity", connectivity);
    DevicesRig rig(status);
    // `findChild` finds hidden widgets too, so the notice is there in every row and only its
    // visibility tells the phases apart.
    QWidget* notice = rig.screen().findChild<QWidget*>("device-connection-notice");
    QCOMPARE(notice->isVisibleTo(&rig.screen()), !title.isEmpty());
    if (title.isEmpty()) return;
    QCOMPARE(shownTexts(notice).value(0), title);
    // Found only while it is shown, so null here stands for a notice without a retry, as during
    // "checking".
    QPushButton* retryButton = rig.button("Retry connection", notice);
    QCOMPARE(retryButton != nullptr, retry);
    if (!retry) return;
    QVERIFY(retryButton->isEnabled());
    // Cleared right before the click, so whatever is in the log afterwards was sent because of it.
    rig.rig.script->log.clear();
    retryButton->click();
    QVERIFY(!rig.rig.script->log.empty());
  }

  void allowingSharingAsksFirst_data() {
    QTest::addColumn<QString>("ending");
    QTest::newRow("confirmed") << "confirmed";
    QTest::newRow("cancelled") << "cancelled";
    QTest::newRow("answered after the screen went away") << "gone";
    QTest::newRow("answered after another connection came") << "rebound";
  }
  void allowingSharingAsksFirst() {
    QFETCH(QString, ending);
    // Declared first: the screen may end bound to it.
    Rig other;
    DevicesRig rig(onlineStatus());
    // Both answers are set before the click: the decision reports itself saved, and the list read
    // back then holds D3 as approved. The list is what makes the card change in the end.
    rig.rig.engine.answers["peers/list"].data = json(kApprovedAfterGrant);
    rig.rig.engine.answers["peers/decide_from_roster"].data = json(R"({"saved":true})");
    rig.button("Allow sharing", rig.card("D3"))->click();
    QCOMPARE(rig.asked.size(), std::size_t(1));
    QCOMPARE(rig.asked[0].title, QStringLiteral("Allow sharing with Phone?"));
    QCOMPARE(rig.asked[0].text,
             QString::fromUtf8("android \u00b7 Phone\n\nAllow this device to share notes and use shared models when "
                               "your account is active. Also allow sharing on the other device. Your sync and "
                               "local-only choices stay unchanged."));
    QCOMPARE(rig.asked[0].cancel, QStringLiteral("Cancel"));
    QCOMPARE(rig.asked[0].confirm, QStringLiteral("Allow sharing"));
    // The question is open and nothing is decided yet. Clearing both records here leaves only what
    // follows from the answer.
    rig.rig.script->log.clear();
    rig.rig.engine.calls.clear();
    if (ending == "gone") rig.pages.reset();
    if (ending == "rebound") {
      goOnline(other, onlineStatus());
      rig.screen().rebind(*other.sync, nullptr);
    }
    rig.reply(ending == "confirmed");
    if (ending != "confirmed") {
      // Nothing may have gone out on either side: no approvals to the device connection and no
      // call to the engine, not even a reading one; D3 stays unapproved.
      QVERIFY(rig.rig.script->sent("approvals").empty());
      QVERIFY(rig.rig.engine.calls.empty());
      QVERIFY(!rig.rig.sync->approved(device(rig.rig, "D3")));
      return;
    }
    // One confirmed grant makes exactly these three engine calls, and the changed approvals are
    // sent to the connection once.
    QCOMPARE(rig.rig.engine.routes(), strings({"account_session/load", "peers/decide_from_roster", "peers/list"}));
    QCOMPARE(rig.rig.script->sent("approvals").size(), std::size_t(1));
    // The third entry was the allow button before. It is now the sync state, with the stop button
    // after it, because an approved peer's card has both.
    const QStringList card = rig.cardShows("D3");
    QCOMPARE(card.value(2), QStringLiteral("Sync: Waiting for a connection"));
    QCOMPARE(card.value(3), QStringLiteral("[Stop sharing with this device]"));
  }

  // Allowing asks first, stopping does not: it only takes something away and can be undone by
  // allowing again.
  void stoppingSharingAsksNothing() {
    DevicesRig rig(onlineStatus());
    rig.rig.engine.answers["peers/list"].data =
        json(R"([{"account_id":"A","device_id":"D2","endpoint_id":"e2","approved":false,"name":"Laptop"}])");
    rig.button("Stop sharing with this device", rig.card("D2"))->click();
    QVERIFY(rig.asked.empty());
    // D2 was the only approved peer, so the approvals sent are an empty list.
    QCOMPARE(jsonText(rig.rig.script->sent("approvals").at(0)), std::string(R"({"action":"approvals","peers":[]})"));
    // With the approval gone the sync state leaves the card, so the allow button moves up to the
    // third place.
    QCOMPARE(rig.cardShows("D2").value(2), QStringLiteral("[Allow sharing]"));
  }

  void changingAccessAsksAndShowsItsOutcome_data() {
    QTest::addColumn<bool>("revoke");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("confirm");
    QTest::addColumn<QString>("failure");
    QTest::newRow("revoke") << true << "Revoke Laptop?" << "Revoke access"
                            << "Revocation was not confirmed by the account service. Sharing from this device is "
                               "stopped. Retry to revoke access across your account.";
    QTest::newRow("restore") << false << "Allow Laptop to sign in again?" << "Allow sign-in"
                             << "Sign-in permission was not changed. Check the account connection and retry.";
  }
  // Both directions run through the same steps: the question, the request, the wait for the
  // account service and a failure that a later poll reports.
  void changingAccessAsksAndShowsItsOutcome() {
    QFETCH(bool, revoke);
    QFETCH(QString, title);
    QFETCH(QString, confirm);
    QFETCH(QString, failure);
    Value status = onlineStatus();
    // Restoring is offered only on a revoked device's card, so D2 has to start as one in that row.
    if (!revoke) status.find("devices")->as_array()[1].set("revoked", true);
    DevicesRig rig(status);
    rig.rig.engine.answers["peers/list"].data =
        json(R"([{"account_id":"A","device_id":"D2","endpoint_id":"e2","approved":false,"name":"Laptop"}])");
    const QString action = revoke ? QStringLiteral("Revoke device access") : QStringLiteral("Allow sign-in again");
    rig.button(action, rig.card("D2"))->click();
    QCOMPARE(rig.asked.size(), std::size_t(1));
    QCOMPARE(rig.asked[0].title, title);
    QCOMPARE(rig.asked[0].confirm, confirm);
    QCOMPARE(rig.asked[0].cancel, QStringLiteral("Cancel"));
    rig.reply(true);
    // The request carries the wanted state, not a change of it: true to revoke, false to restore.
    QCOMPARE(rig.rig.script->sent("device_access").at(0).find("revoked")->as_bool(), revoke);
    QVERIFY(rig.cardShows("D2").contains(QString::fromUtf8("Updating device access\u2026")));
    // One access change at a time: while D2's is under way, the button on D3 is shown but
    // disabled.
    QCOMPARE(rig.cardShows("D3").last(), QStringLiteral("[Revoke device access] (off)"));

    Value failed = rig.status;
    Value change = json(R"({"peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"},"phase":"failed",)"
                        R"("error":"service_unavailable"})");
    // The direction belongs to the failure too. It picks the sentence: a failed revocation says
    // that sharing from this device has stopped, a failed restoring that nothing was changed.
    change.set("revoked", revoke);
    failed.set("device_access", change);
    rig.poll(failed);
    // The failure is the last text on the card of the device it names, below its buttons.
    QCOMPARE(rig.cardShows("D2").last(), failure);
    // A failed change is over, so the other devices' access can be changed again.
    QCOMPARE(rig.cardShows("D3").last(), QStringLiteral("[Revoke device access]"));
  }

  // Approvals are checked as well as the access request: a confirmed revocation also stops sharing
  // from this device, and a cancelled one must leave that alone too.
  void aCancelledAccessChangeSendsNothing() {
    DevicesRig rig(onlineStatus());
    rig.button("Revoke device access", rig.card("D2"))->click();
    rig.reply(false);
    QVERIFY(rig.rig.script->sent("device_access").empty());
    QVERIFY(rig.rig.script->sent("approvals").empty());
  }

  // A failed save ends differently for the two switches. "Keep notes on this device" stays on,
  // since the restriction holds even unsaved; "Sync with my devices" goes back to off. Both show
  // the same message.
  void theSwitchesSave_data() {
    QTest::addColumn<QString>("direct");
    QTest::addColumn<QString>("control");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("onAfter");
    // Switched by a click, or by a screen reader's toggle, which flips the
    // switch without a click.
    QTest::addColumn<bool>("screenReader");
    QTest::newRow("keep notes on") << "{}" << "Keep notes on this device" << false << true << false;
    QTest::newRow("keep notes on, not saved") << "{}" << "Keep notes on this device" << true << true << false;
    QTest::newRow("keep notes on by a screen reader") << "{}" << "Keep notes on this device" << false << true << true;
    QTest::newRow("sync on") << R"({"sync_enabled":false})" << "Sync with my devices" << false << true << false;
    QTest::newRow("sync on, not saved") << R"({"sync_enabled":false})" << "Sync with my devices" << true << false
                                        << false;
    QTest::newRow("sync on by a screen reader") << R"({"sync_enabled":false})" << "Sync with my devices" << false
                                                << true << true;
  }
  void theSwitchesSave() {
    QFETCH(QString, direct);
    QFETCH(QString, control);
    QFETCH(bool, fails);
    QFETCH(bool, onAfter);
    QFETCH(bool, screenReader);
    DevicesRig rig(onlineStatus(), direct.toStdString());
    // Going online may already have recorded policies; cleared here, the list holds only what the
    // switch causes.
    rig.rig.localPolicies.clear();
    Latch hold;
    // The save waits on this latch until `hold.open()`, so the checks in between see the state
    // while it is still unanswered.
    rig.rig.engine.answers["patch_settings"].hold = hold;
    if (fails) {
      rig.rig.engine.answers["patch_settings"].failure =
          zelvan::ui::StorageFailure(QStringLiteral("storage"), QStringLiteral("disk full"));
    }
    Switch* toggle = rig.toggle(control);
    QVERIFY(!toggle->isChecked());
    if (screenReader) {
      QVERIFY(desktop_testing::toggleAsScreenReader(toggle));
    } else {
      toggle->click();
    }
    const bool keep = control.startsWith("Keep");
    if (keep) {
      // The restriction holds before the save answers.
      QVERIFY(!rig.rig.script->sent("preferences").empty());
      QCOMPARE(jsonText(*rig.rig.script->sent("preferences").back().find("preferences")->find("keep_on_device")),
               std::string("true"));
      // Exactly one entry: the local-only policy was switched on once, with no passing off in
      // between.
      QCOMPARE(rig.rig.localPolicies, std::vector<bool>{true});
      // The save has been asked for by now, with the new value in its patch; just its answer is
      // held back.
      QCOMPARE(jsonText(*rig.rig.engine.calls.back().find("patch")->find("direct")->find("keep_on_device")),
               std::string("true"));
    }
    hold.open();
    // Looked up again after the save has answered, so it is the switch as the page shows it then.
    QCOMPARE(rig.toggle(control)->isChecked(), onAfter);
    QCOMPARE(rig.shown().contains(zelvan::ui::DeviceSync::kPreferenceNotSaved), fails);
  }

  void theRefreshAndThePairing() {
    DevicesRig rig(onlineStatus());
    rig.rig.script->log.clear();
    rig.button(DevicesScreen::kRefresh)->click();
    // The whole list of actions is compared, so one press must send one refresh and nothing else.
    QCOMPARE(rig.rig.script->actions(), strings({"refresh"}));
    // A refused refresh is left to the next poll to show.
    rig.rig.script->refused.insert("refresh");
    rig.button(DevicesScreen::kRefresh)->click();
    // The refusal does not disable the button or add a retry: the second press sent one more
    // refresh and no other action.
    QCOMPARE(rig.rig.script->actions(), strings({"refresh", "refresh"}));
    rig.button(kPair)->click();
    QCOMPARE(rig.pairingOpened, 1);
  }

  void thePagesItOpens() {
    DevicesRig rig(onlineStatus());
    // In the plain form the drive connections are a page of their own, so the screen holds none.
    QVERIFY(!rig.screen().driveConnections());
    rig.button(CloudConnectionsScreen::kTitle)->click();
    auto* drive = qobject_cast<CloudConnectionsScreen*>(rig.pages->opened());
    QVERIFY(drive && !drive->embedded());
    QCOMPARE(rig.pages->currentWidget(), drive);
    // Opening the page is enough to ask for the list; no further press is needed.
    QCOMPARE(jsonText(*rig.rig.script->sent("cloud").at(0).find("request")), std::string(R"({"action":"list"})"));
    named<QPushButton>(drive, "Back")->click();
    QCOMPARE(rig.pages->currentWidget(), &rig.screen());
    // Going back leaves no page above: what was opened is dropped, not kept for the next time.
    QVERIFY(!rig.pages->opened());
  }

  // With `accountMode` the drive connections sit inside the page, so the entry that would open
  // them is gone and the sharing entry takes its place as the page to open.
  void theAccountSettingsForm() {
    DevicesRig rig(onlineStatus(), "{}", true);
    const QStringList shown = rig.shown();
    QCOMPARE(shown.value(0), QStringLiteral("Account & sync"));
    QVERIFY(!rig.button(CloudConnectionsScreen::kTitle));
    CloudConnectionsScreen* drive = rig.screen().driveConnections();
    QVERIFY(drive && drive->embedded() && drive->isVisibleTo(&rig.screen()));
    QVERIFY(named<QPushButton>(drive, CloudConnectionsScreen::kRefresh));
    // Position 0 is the page's title, so a found heading must be greater than that; -1 for a
    // missing one fails the same check. The devices heading has to come after it.
    const qsizetype driveHeading = shown.indexOf("Drive connections");
    QVERIFY(driveHeading > 0 && shown.indexOf("Devices & privacy") > driveHeading);
    rig.button(DevicesPages::kSharingTitle)->click();
    QCOMPARE(rig.pages->opened()->objectName(), QStringLiteral("sharingPage"));
    QVERIFY(shownTexts(rig.pages->opened()).contains(DevicesPages::kSharingTitle));
    // The account's own shares: the page asks for the whole list.
    QVERIFY(rig.pages->opened()->findChild<SharingScreen*>());
    // The request is not there at once after the click, so this keeps the event loop turning until
    // it is sent or the time is up.
    QTRY_VERIFY(!rig.rig.script->sent("sharing").empty());
    QCOMPARE(jsonText(*rig.rig.script->sent("sharing").at(0).find("request")), std::string(R"({"action":"list"})"));
    named<QPushButton>(rig.pages->opened(), "Back")->click();
    QCOMPARE(rig.pages->currentWidget(), &rig.screen());
  }

  void everyControlIsNamedByItsTextOrTooltip_data() {
    QTest::addColumn<bool>("accountMode");
    QTest::addColumn<QString>("status");
    QTest::newRow("signed out") << false << R"({"phase":"signed_out"})";
    QTest::newRow("devices") << false << "";
    QTest::newRow("account settings") << true << "";
  }
  void everyControlIsNamedByItsTextOrTooltip() {
    QFETCH(bool, accountMode);
    QFETCH(QString, status);
    // An empty status text stands for the signed-in page, with the connection unavailable so that
    // the notice and its retry button are among the controls checked.
    Value polled = status.isEmpty() ? statusWith(R"({"connectivity":{"phase":"unavailable"}})")
                                    : json(status.toStdString());
    DevicesRig rig(polled, "{}", accountMode);
    rig.settle();
    // Two different faults are looked for over the whole stack: a control without any name, and a
    // button whose name does not match its text or tooltip.
    QVERIFY(desktop_testing::unnamedControls(rig.pages.get()).isEmpty());
    QCOMPARE(desktop_testing::misnamedButtons(rig.pages.get()), QStringList());
    // Grabbing paints the whole stack once in each of the three forms, which the lookups above do
    // not do.
    QVERIFY(!rig.pages->grab().isNull());
  }
};

ZELVAN_QT_TEST_MAIN(DevicesScreenTest)
#include "devices_screen_test.moc"
