// The drive connections page over a scripted device connection and the
// program's fake clock: what it shows and enables in each account state,
// which requests its controls send, the link card through the automatic
// checks, the transfers per device, and its lifecycle.
#include "devices/cloud_connections_screen.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "accessible_names.h"
#include "devices/cloud_connection_failure.h"
#include "engine/platform_signals.h"
#include "qt_test.h"
#include "testing/device_sync_rig.h"
#include "widget_lookup.h"
#include "widgets/icons.h"

using namespace device_sync_fixture;
using desktop_testing::named;
using desktop_testing::shownTexts;
using zelvan::ui::CloudConnectionFailure;
using zelvan::ui::CloudConnectionFlow;
using zelvan::ui::CloudConnectionsInputs;
using zelvan::ui::CloudConnectionsScreen;
using zelvan::ui::LifecycleSource;
using zelvan::ui::LifecycleState;

// Takes the addresses the desktop would open in the browser.
class DriveUrlSink : public QObject {
  Q_OBJECT

 public:
  // One entry per opening, in order, so a test can count repeated openings of the same address as
  // well as compare addresses.
  QList<QUrl> opened;

 public slots:
  // QDesktopServices finds this slot by the name given in `DriveScreenRig::open`, at run time.
  // Renaming it, or changing its QUrl parameter, still compiles but no address would arrive.
  void open(const QUrl& address) { opened.push_back(address); }
};

namespace drive_screen_fixture {

// The JSON text of a value.
inline std::string jsonText(const Value& value) { return device_sync_fixture::text(value); }

// What a provider card says while no provider availability is known: signed out, account inactive,
// or notes kept on this device.
const QString kUnchecked = QStringLiteral("Availability is checked with an active account connection.");

// A drive page (or its embedded form) over a connection under `status`.
struct DriveScreenRig {
  // The page borrows raw pointers into `rig` and to `lifecycle`, so `screen` is declared last and
  // destroyed first.
  Rig rig;
  // Passed along with every scripted answer. A test that needs another account state changes its
  // own value before building the rig.
  Value status;
  LifecycleSource lifecycle;
  DriveUrlSink sink;
  std::unique_ptr<CloudConnectionsScreen> screen;

  // The connection goes online before the page is made, so the page meets a settled account. When
  // the constructor returns, the page's first request, the list, is waiting for an answer; the
  // first `answer` or `fail` belongs to it.
  DriveScreenRig(bool embedded, const Value& polled, std::string_view direct = "{}") : rig(true), status(polled) {
    goOnline(rig, status, direct);
    open(embedded);
  }
  // Signed out.
  explicit DriveScreenRig(bool embedded) : rig(false) {
    rig.initialize();
    open(embedded);
  }
  ~DriveScreenRig() {
    // The page goes first, while the connection, clock and lifecycle it points at are still whole.
    // The handler registry is shared by the whole process, so the entry for this rig's sink is
    // taken out as well.
    screen.reset();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  }

  void open(bool embedded) {
    // Registered before the page exists, so an https address opened at any point lands in the sink
    // and not in a real browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &sink, "open");
    CloudConnectionsInputs inputs;
    // `currentRoute` stays unset, so the page judges by its own visibility and by open modal
    // dialogs. That is why it is really shown below, and why a test can hold its checks by hiding
    // it.
    inputs.sync = rig.sync.get();
    inputs.clock = &rig.clock;
    inputs.embedded = embedded;
    inputs.lifecycle = &lifecycle;
    screen = std::make_unique<CloudConnectionsScreen>(std::move(inputs));
    screen->resize(720, 900);
    screen->show();
  }

  // Ends the waiting cloud operation successfully. `value` is pasted in as JSON, not quoted:
  // `{"pending":true}` becomes `{"phase":"done","value":{"pending":true}}`. Answers must be given
  // in the order the flow sends its requests.
  void answer(std::string_view value) {
    finishCloud(rig, status, R"({"phase":"done","value":)" + std::string(value) + "}");
  }
  // Ends the waiting operation as failed. The code is set as a string value, so it is quoted for
  // the caller: `retry_later` arrives as `"error":"retry_later"`.
  void fail(std::string_view code) {
    Value operation = json(R"({"phase":"failed"})");
    operation.set("error", std::string(code));
    finishCloud(rig, status, jsonText(operation));
  }
  // The requests of the "cloud" actions sent, as JSON texts.
  std::vector<std::string> requests() const {
    // Only the inner request is kept: `{"action":"cloud","id":1,"request":{"action":"list"}}`
    // gives `{"action":"list"}`. The result covers the rig's whole life, oldest first, so `back()`
    // is the latest request and an unchanged size means nothing was sent.
    std::vector<std::string> sent;
    for (const Value& command : rig.script->sent("cloud")) sent.push_back(jsonText(*command.find("request")));
    return sent;
  }
  // Listed with nothing connected and both providers answered.
  void listed(std::string_view providers = R"([{"provider":"google_drive","available":true},)"
                                           R"({"provider":"icloud","available":true}])") {
    // The list must be the waiting request when this is called. The providers request goes out
    // only after the list is answered, so the two answers cannot change places. On a new rig this
    // leaves two requests sent, and the next one has index 2.
    answer(R"({"integrations":[]})");
    answer(R"({"providers":)" + std::string(providers) + "}");
  }
  // Listed with iCloud connected and both providers answered.
  void listedWithICloud() {
    // One enabled connection puts a connection card on the page beside the provider cards.
    answer(R"({"integrations":[{"id":"I1","provider":"icloud","enabled":true}]})");
    answer(R"({"providers":[{"provider":"google_drive","available":true},)"
           R"({"provider":"icloud","available":true}]})");
  }
  // Widgets added to a shown page show on the next turn of the event loop.
  static void settle() { QCoreApplication::processEvents(); }
  QPushButton* button(const QString& name) const {
    // Look a button up again after each action instead of keeping the pointer: a card whose
    // content changes is made again, and its old buttons go with it.
    settle();
    return named<QPushButton>(screen.get(), name);
  }
  // The shown widget of that key.
  template <class T = QWidget>
  T* keyed(const QString& key) const {
    settle();
    // `isVisibleTo` asks whether the widget would show if the page did, so hidden parts are
    // skipped but the lookup still works while the page itself is hidden.
    for (T* widget : screen->findChildren<T*>(key)) {
      if (widget->isVisibleTo(screen.get())) return widget;
    }
    return nullptr;
  }
  QString line(const QString& key) const {
    const QLabel* label = keyed<QLabel>(key);
    // A missing label and an empty one both compare equal to an empty text. Use `keyed` where the
    // difference matters.
    return label ? label->text() : QString();
  }
  // The texts shown inside the widget of that key.
  QStringList inside(const QString& key) const {
    QWidget* part = keyed(key);
    // A missing widget gives an empty list, so indexing the result requires the widget to be
    // there.
    return part ? shownTexts(part) : QStringList();
  }
  // Presses Connect for a provider and answers the begin with `page`.
  void linkWith(const QString& page, const char* provider = "google_drive") {
    // `click()` does nothing on a disabled button, so the provider must already be listed as
    // available and no link may be under way.
    keyed<QPushButton>(QStringLiteral("cloud-connect-") + provider)->click();
    Value link = json(R"({"link_id":"L1"})");
    // The account service's origin. An iCloud page must lie on it to be accepted; a Google Drive
    // page may be on another host.
    link.set("service_origin", "https://acct.test");
    link.set("authorization_url", page.toStdString());
    answer(jsonText(link));
  }
};

}  // namespace drive_screen_fixture

using namespace drive_screen_fixture;

// Each slot builds its own rig, so no request, link or widget carries over between tests. Qt Test
// runs a slot once for each row of the `_data` slot that shares its name.
class CloudConnectionsScreenTest : public QObject {
  Q_OBJECT

 private slots:
  void signedOutExplainsAndSendsNothing_data() {
    QTest::addColumn<bool>("embedded");
    QTest::newRow("page") << false;
    QTest::newRow("embedded") << true;
  }
  void signedOutExplainsAndSendsNothing() {
    QFETCH(bool, embedded);
    DriveScreenRig rig(embedded);
    QCOMPARE(rig.line("cloud-policy"), QStringLiteral("Sign in from Devices & privacy to connect a drive."));
    QPushButton* refresh = rig.button(CloudConnectionsScreen::kRefresh);
    // The control stays in place while signed out, but disabled.
    QVERIFY(refresh && !refresh->isEnabled());
    // As a page of its own, Refresh is a button without text, found by its accessible name;
    // embedded, it carries its text.
    QCOMPARE(refresh->text().isEmpty(), !embedded);
    QCOMPARE(rig.button(QStringLiteral("Back")) != nullptr, !embedded);
    QVERIFY(rig.requests().empty());
    QCOMPARE(rig.inside("cloud-provider-google_drive"), (QStringList{"Google Drive", kUnchecked}));
    QCOMPARE(rig.inside("cloud-provider-icloud"), (QStringList{"iCloud", kUnchecked}));
    QVERIFY(!rig.keyed("cloud-provider-onedrive"));
    for (const char* key : {"cloud-connect-google_drive", "cloud-connect-icloud"})
      QVERIFY(!rig.keyed<QPushButton>(key)->isEnabled());
    // `shownTexts` is called directly here, without the lookup helpers that run the event loop
    // first.
    rig.settle();
    const QStringList shown = shownTexts(rig.screen.get());
    // A missing text would give -1 and could pass this comparison, but both names were found in
    // their cards above.
    QVERIFY(shown.indexOf("Google Drive") < shown.indexOf("iCloud"));
    // "Device sync" heads the transfers, and without any transfers the heading is left out too.
    QVERIFY(!shown.contains("Device sync"));
  }

  void providersFollowTheAccount_data() {
    QTest::addColumn<QString>("direct");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("providers");
    QTest::addColumn<QString>("googleSays");
    QTest::addColumn<bool>("googleConnects");
    QTest::addColumn<QString>("icloudSays");
    QTest::addColumn<bool>("icloudConnects");
    const QString gone = QStringLiteral("Not available on this account service yet.");
    QTest::newRow("signed in but inactive") << "{}" << false << "" << kUnchecked << false << kUnchecked << false;
    QTest::newRow("keep notes on this device")
        << R"({"keep_on_device":true})" << true << "" << kUnchecked << false << kUnchecked << false;
    // Availability is judged per provider: Google Drive being refused leaves iCloud's Connect
    // enabled.
    QTest::newRow("google drive unavailable")
        << "{}" << true << R"([{"provider":"google_drive","available":false},{"provider":"icloud","available":true}])"
        << gone << false << "Uses CloudKit private storage for encrypted changes." << true;
    QTest::newRow("both available")
        << "{}" << true << R"([{"provider":"google_drive","available":true},{"provider":"icloud","available":true}])"
        << QString::fromUtf8("Uses this app\u2019s private drive folder.") << true
        << "Uses CloudKit private storage for encrypted changes." << true;
  }
  void providersFollowTheAccount() {
    QFETCH(QString, direct);
    QFETCH(bool, active);
    QFETCH(QString, providers);
    QFETCH(QString, googleSays);
    QFETCH(bool, googleConnects);
    QFETCH(QString, icloudSays);
    QFETCH(bool, icloudConnects);
    Value status = onlineStatus();
    status.set("active", active);
    DriveScreenRig rig(false, status, direct.toStdString());
    // The list is requested in every row, even for an inactive account or with notes kept on this
    // device.
    QCOMPARE(jsonText(rig.rig.script->sent("cloud").at(0)),
             std::string(R"({"action":"cloud","id":1,"request":{"action":"list"}})"));
    QVERIFY(rig.keyed("cloud-policy"));
    // Refresh is held back while a request is waiting; here that is the list.
    QVERIFY(!rig.button(CloudConnectionsScreen::kRefresh)->isEnabled());
    rig.answer(R"({"integrations":[]})");
    if (providers.isEmpty()) {
      // With an inactive account, or notes kept on this device, the exchange ends with the list
      // and the providers are not asked.
      QCOMPARE(rig.requests(), strings({R"({"action":"list"})"}));
    } else {
      QCOMPARE(rig.requests(), strings({R"({"action":"list"})", R"({"action":"providers"})"}));
      rig.answer(R"({"providers":)" + providers.toStdString() + "}");
    }
    // With nothing waiting any more, Refresh is enabled in every row, including those where no
    // provider can be connected.
    QVERIFY(rig.button(CloudConnectionsScreen::kRefresh)->isEnabled());
    QCOMPARE(rig.inside("cloud-provider-google_drive"), (QStringList{"Google Drive", googleSays}));
    QCOMPARE(rig.inside("cloud-provider-icloud"), (QStringList{"iCloud", icloudSays}));
    QCOMPARE(rig.keyed<QPushButton>("cloud-connect-google_drive")->isEnabled(), googleConnects);
    QCOMPARE(rig.keyed<QPushButton>("cloud-connect-icloud")->isEnabled(), icloudConnects);
  }

  void theSignInPageIsCheckedBeforeItOpens_data() {
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("https") << "google_drive" << "https://accounts.example/consent" << true;
    // From here each refused row differs from an accepted address in one respect: scheme, port,
    // fragment, user information or, for iCloud, host.
    QTest::newRow("http") << "google_drive" << "http://accounts.example/consent" << false;
    QTest::newRow("port 8443") << "google_drive" << "https://accounts.example:8443/consent" << false;
    QTest::newRow("fragment") << "google_drive" << "https://accounts.example/consent#x" << false;
    QTest::newRow("user information") << "google_drive" << "https://me@accounts.example/consent" << false;
    QTest::newRow("icloud off the service") << "icloud" << "https://accounts.example/consent" << false;
    QTest::newRow("icloud on the service") << "icloud" << "https://acct.test/cloudkit" << true;
  }
  void theSignInPageIsCheckedBeforeItOpens() {
    QFETCH(QString, provider);
    QFETCH(QString, page);
    QFETCH(bool, accepted);
    DriveScreenRig rig(false, onlineStatus());
    rig.listed();
    // The temporary byte array lives until the end of this statement, so its pointer stays valid
    // throughout the call.
    rig.linkWith(page, provider.toLatin1().constData());
    // Index 2, because `listed()` has already seen the list and providers requests through.
    QCOMPARE(rig.requests().at(2), R"({"action":"begin","provider":")" + provider.toStdString() + R"("})");
    if (!accepted) {
      // A refused page is reported like any other malformed answer, and the link is dropped before
      // anything opens.
      QCOMPARE(rig.line("cloud-error"), CloudConnectionFailure::messageFor("invalid_cloud_data"));
      QVERIFY(!rig.keyed("cloud-link"));
      QVERIFY(rig.sink.opened.isEmpty());
      return;
    }
    // The accepted page opens by itself, once, with no further press.
    QCOMPARE(rig.sink.opened, QList<QUrl>{QUrl(page)});
    const QString name = provider == "icloud" ? QStringLiteral("iCloud") : QStringLiteral("Google Drive");
    QCOMPARE(rig.inside("cloud-link").at(0), QStringLiteral("Finish connecting ") + name);
    // A link under way holds every Connect back; Open sign-in opens the page again.
    QVERIFY(!rig.keyed<QPushButton>("cloud-connect-google_drive")->isEnabled());
    rig.button(QStringLiteral("Open sign-in"))->click();
    QCOMPARE(rig.sink.opened.size(), 2);
    // Dismissing drops the card and also the pending automatic check, which would otherwise ask
    // about a link the user gave up.
    rig.button(QStringLiteral("Dismiss"))->click();
    QVERIFY(!rig.keyed("cloud-link"));
    QVERIFY(!rig.screen->flow().claimArmed());
  }

  void automaticChecksStopAfterTheirCap() {
    DriveScreenRig rig(false, onlineStatus());
    rig.listed();
    rig.linkWith(QStringLiteral("https://accounts.example/consent"));
    const QString waiting = QStringLiteral(
        "Approve access in your browser, then return here. Sign-in checks pause while recording or in the background.");
    QCOMPARE(rig.inside("cloud-link").at(1), waiting);
    // Each round moves the clock by exactly one delay, which must bring out one claim. The pending
    // answer keeps the link open for the next round, until the cap is used up.
    for (int attempt = 1; attempt <= CloudConnectionFlow::kAutomaticClaims; ++attempt) {
      rig.rig.advanceMs(CloudConnectionFlow::kClaimDelayMs);
      QCOMPARE(rig.requests().back(), std::string(R"({"action":"claim","link_id":"L1"})"));
      rig.answer(R"({"pending":true})");
    }
    const std::size_t sent = rig.requests().size();
    // Three more delays pass without a request, so no check is left armed after the last automatic
    // one.
    rig.rig.advanceMs(CloudConnectionFlow::kClaimDelayMs * 3);
    QCOMPARE(rig.requests().size(), sent);
    QCOMPARE(rig.inside("cloud-link").at(1),
             QStringLiteral("Automatic checks have stopped. Finish sign-in in your browser, then check again."));
    QPushButton* check = rig.button(QStringLiteral("Check connection"));
    QVERIFY(check->isEnabled());
    // The cap holds back only the automatic checks; a press still sends one claim.
    check->click();
    QCOMPARE(rig.requests().size(), sent + 1);
    // Looked up afresh, since the press may have made the link card again. The button is disabled
    // until the claim is answered, so a second press sends nothing.
    QVERIFY(!rig.button(QStringLiteral("Check connection"))->isEnabled());
    // The finished claim brings the connection with it, so its card appears without another list
    // being answered.
    rig.answer(R"({"pending":false,"integration":{"id":"I1","provider":"google_drive","enabled":true}})");
    QVERIFY(!rig.keyed("cloud-link"));
    QCOMPARE(rig.inside("cloud-connection-I1"), (QStringList{"Google Drive", "Connected on this device"}));
    QCOMPARE(rig.line("cloud-notice"), CloudConnectionFlow::kConnected);
  }

  void aFailedCheckSaysWhy_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("keepsLink");
    // A denied consent ends the link, while a request to retry later leaves it to be checked
    // again.
    QTest::newRow("consent denied") << "consent_denied" << false;
    QTest::newRow("retry later") << "retry_later" << true;
  }
  void aFailedCheckSaysWhy() {
    QFETCH(QString, code);
    QFETCH(bool, keepsLink);
    DriveScreenRig rig(false, onlineStatus());
    rig.listed();
    rig.linkWith(QStringLiteral("https://accounts.example/consent"));
    // Sends the claim at once, without waiting for the automatic delay.
    rig.button(QStringLiteral("Check connection"))->click();
    rig.fail(code.toStdString());
    QCOMPARE(rig.line("cloud-error"), CloudConnectionFailure::messageFor(code));
    QCOMPARE(rig.keyed("cloud-link") != nullptr, keepsLink);
    // Holds for both rows: even where the link is kept, no automatic check follows a failure.
    QVERIFY(!rig.screen->flow().claimArmed());
  }

  void anUnconfirmedDisableKeepsTheConnection() {
    DriveScreenRig rig(false, onlineStatus());
    rig.answer(R"({"integrations":[{"id":"I1","provider":"google_drive","enabled":true},)"
               R"({"id":"I2","provider":"onedrive","enabled":false}]})");
    rig.answer(R"({"providers":[{"provider":"google_drive","available":true}]})");
    // An old connection of a provider no longer offered keeps its card.
    QCOMPARE(rig.inside("cloud-connection-I2"), (QStringList{"OneDrive", "Disconnected on this device"}));
    // OneDrive is absent from the providers answer, so its old connection cannot be linked again.
    QVERIFY(!named<QPushButton>(rig.keyed("cloud-connection-I2"), QStringLiteral("Connect again"))->isEnabled());
    // A connection that is already disabled offers no Disconnect, which leaves I1's as the only
    // button of that name for the press below.
    QVERIFY(!named<QPushButton>(rig.keyed("cloud-connection-I2"), QStringLiteral("Disconnect on this device")));
    QVERIFY(named<QPushButton>(rig.keyed("cloud-connection-I1"), QStringLiteral("Connect again"))->isEnabled());
    rig.button(QStringLiteral("Disconnect on this device"))->click();
    QCOMPARE(rig.requests().back(), std::string(R"({"action":"disable","integration_id":"I1"})"));
    // The operation itself succeeds, but its value does not confirm the change. The page reports
    // an error and goes on showing I1 as connected.
    rig.answer(R"({"disabled":false})");
    QCOMPARE(rig.line("cloud-error"), QStringLiteral("Drive connection is unavailable. Local notes remain available."));
    QCOMPARE(rig.inside("cloud-connection-I1"), (QStringList{"Google Drive", "Connected on this device"}));
  }

  void transfersPerDevice_data() {
    QTest::addColumn<QString>("cloud");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("empty") << "{}" << QStringList{};
    // Four entries give three rows of two texts. D2 has a known name, D9 and D4 fall back to
    // "Approved device", D3 is skipped because its value is no map, and D4's empty map reads as
    // waiting. Rows keep the order of the map.
    QTest::newRow("listed and unlisted devices")
        << R"({"D2":{"phase":"synced"},"D9":{"phase":"drive_full"},"D3":"not a map","D4":{}})"
        << QStringList{"Laptop", "Encrypted changes transferred.", "Approved device",
                       "The connected drive is full. Pending changes remain here.", "Approved device",
                       "Waiting for a connection."};
  }
  void transfersPerDevice() {
    QFETCH(QString, cloud);
    QFETCH(QStringList, rows);
    Value status = onlineStatus();
    // Transfers come with the connection's status, not from a cloud request, so they show here
    // although the list is never answered.
    status.set("cloud", json(cloud.toStdString()));
    DriveScreenRig rig(true, status);
    rig.settle();
    const QStringList shown = shownTexts(rig.screen.get());
    const qsizetype section = shown.indexOf("Device sync");
    QCOMPARE(section >= 0, !rows.isEmpty());
    if (section < 0) return;
    // The rows follow directly after the heading, hence `section + 1`.
    QCOMPARE(shown.mid(section + 1, rows.size()), rows);
    // Each row leads with the sync icon (its shape, whatever its colour).
    const QLabel* icon = nullptr;
    for (const QLabel* label : rig.keyed("cloud-device-D2")->findChildren<QLabel*>()) {
      if (!label->pixmap().isNull()) icon = label;
    }
    QVERIFY(icon);
    // Alpha8 keeps only the transparency, so the tint drops out of the comparison. Images are
    // equal only at the same size, so the reference is drawn at 24 by 24 as well.
    const auto shape = [](const QImage& image) { return image.convertToFormat(QImage::Format_Alpha8); };
    QCOMPARE(shape(icon->pixmap().toImage()),
             shape(zelvan::ui::makeIcon(zelvan::ui::Icon::sync, Qt::black, 24).pixmap(24, 24).toImage()));
  }

  // A telling of the connection that changes nothing keeps every card and
  // control; a changed value shows in the same controls.
  void theCardsStayAcrossATellingThatChangesNothing_data() {
    QTest::addColumn<bool>("embedded");
    QTest::newRow("page") << false;
    QTest::newRow("embedded") << true;
  }
  void theCardsStayAcrossATellingThatChangesNothing() {
    QFETCH(bool, embedded);
    DriveScreenRig rig(embedded, onlineStatus());
    rig.listedWithICloud();
    // A QPointer turns null when its widget is deleted, which tells a control that was kept from
    // one made again under the same key.
    const QPointer<QWidget> provider = rig.keyed(QStringLiteral("cloud-provider-google_drive"));
    const QPointer<QPushButton> connectButton = rig.keyed<QPushButton>(QStringLiteral("cloud-connect-google_drive"));
    const QPointer<QWidget> connection = rig.keyed(QStringLiteral("cloud-connection-I1"));
    const QPointer<QLabel> policy = rig.keyed<QLabel>(QStringLiteral("cloud-policy"));
    const QPointer<QPushButton> refresh = rig.button(CloudConnectionsScreen::kRefresh);
    QVERIFY(provider && connectButton && connection && policy && refresh);
    QVERIFY(connectButton->isEnabled());
    const QList<QWidget*> before = rig.screen->findChildren<QWidget*>();

    // The app is already in the foreground, so the page is told of the connection again with
    // nothing new to show.
    rig.rig.sync->setForeground(true);
    rig.settle();
    // Compares the widgets by address and in order, so even an identical replacement would fail.
    QCOMPARE(rig.screen->findChildren<QWidget*>(), before);
    QCOMPARE(rig.keyed(QStringLiteral("cloud-connection-I1")), connection.data());

    rig.rig.sync->setCapturing(true);
    // The connection card is left out: what it shows depends on whether drive work may run, so it
    // may be made again here. The provider cards and the top controls must change in place.
    QVERIFY(provider && connectButton && policy && refresh);
    QCOMPARE(policy->text(), QStringLiteral("Recording comes first. Drive work resumes after recording stops."));
    QVERIFY(!connectButton->isEnabled());
    // Recording disables Connect but does not forget the availability already learned.
    QVERIFY(rig.inside(QStringLiteral("cloud-provider-google_drive"))
                .contains(QString::fromUtf8("Uses this app\u2019s private drive folder.")));
  }

  void followsTheConnectionAndTheLifecycle() {
    DriveScreenRig rig(false, onlineStatus());
    rig.listed();
    rig.linkWith(QStringLiteral("https://accounts.example/consent"));
    QVERIFY(rig.screen->flow().claimArmed());
    rig.rig.sync->setCapturing(true);
    QCOMPARE(rig.line("cloud-policy"),
             QStringLiteral("Recording comes first. Drive work resumes after recording stops."));
    QVERIFY(!rig.screen->flow().claimArmed());
    QVERIFY(!rig.button(QStringLiteral("Check connection"))->isEnabled());
    // The end of a recording starts with a fresh list. The link outlives it, and its check is
    // armed again once list and providers are answered.
    rig.rig.sync->setCapturing(false);
    QCOMPARE(rig.requests().back(), std::string(R"({"action":"list"})"));
    rig.listed();
    QVERIFY(rig.screen->flow().claimArmed());

    // Detached counts as the background: the policy line says so, Refresh is disabled and the
    // link's check is disarmed.
    emit rig.lifecycle.changed(LifecycleState::detached);
    QCOMPARE(rig.line("cloud-policy"), QStringLiteral("Drive work is paused while this app is in the background."));
    QVERIFY(!rig.button(CloudConnectionsScreen::kRefresh)->isEnabled());
    QVERIFY(!rig.screen->flow().claimArmed());
    const std::size_t sent = rig.requests().size();
    // Hidden does not count as the background. Coming from detached, drive work resumes with
    // exactly one request, a new list.
    emit rig.lifecycle.changed(LifecycleState::hidden);
    QCOMPARE(rig.requests().size(), sent + 1);
    QCOMPARE(rig.requests().back(), std::string(R"({"action":"list"})"));
  }

  void aDialogAboveThePageHoldsTheChecks() {
    DriveScreenRig rig(false, onlineStatus());
    rig.listed();
    rig.linkWith(QStringLiteral("https://accounts.example/consent"));
    // Hiding the page stands in for a dialog above it: either way it is no longer the current
    // route.
    rig.screen->hide();
    // Has the flow weigh the route again. The link stays, and only its check is disarmed, so
    // showing the page and repeating the call arms it once more.
    rig.screen->flow().changed();
    QVERIFY(!rig.screen->flow().claimArmed());
    rig.screen->show();
    rig.screen->flow().changed();
    QVERIFY(rig.screen->flow().claimArmed());
  }

  void everyControlIsNamedByItsTextOrTooltip_data() {
    QTest::addColumn<bool>("embedded");
    QTest::newRow("page") << false;
    QTest::newRow("embedded") << true;
  }
  void everyControlIsNamedByItsTextOrTooltip() {
    QFETCH(bool, embedded);
    DriveScreenRig rig(embedded, onlineStatus());
    rig.listedWithICloud();
    // With iCloud connected and a Google Drive link under way, the provider, connection and link
    // cards are all on the page for the checks below.
    rig.linkWith(QStringLiteral("https://accounts.example/consent"));
    rig.settle();
    QVERIFY(desktop_testing::unnamedControls(rig.screen.get()).isEmpty());
    QCOMPARE(desktop_testing::misnamedButtons(rig.screen.get()), QStringList());
    QVERIFY(!rig.screen->grab().isNull());
  }
};

// The Q_OBJECT classes are defined in this source file, so its moc include has to come after them.
ZELVAN_QT_TEST_MAIN(CloudConnectionsScreenTest)
#include "cloud_connections_screen_test.moc"
