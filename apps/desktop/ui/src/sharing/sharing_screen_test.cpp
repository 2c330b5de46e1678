// The sharing page offscreen over a fake device connection, driven through
// its controls by their accessible names: which shares and controls it
// shows, the invitation with its rules and link checks, answers to pasted
// links and listed rows, block and report with their dialogs, resets that
// drop late results, and brief messages on the fake clock.
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QUrlQuery>
#include <QDesktopServices>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

#include "accessible_names.h"
#include "channel/src/clock.h"
#include "fake_device_sync.h"
#include "qt_test.h"
#include "sharing/sharing_screen.h"
#include "test_json.h"
#include "widget_lookup.h"

using core::json::Value;
using desktop_testing::FakeDeviceSync;
using desktop_testing::json;
using desktop_testing::named;
using desktop_testing::shownTexts;
using desktop_testing::text;
using zelvan::ui::SharingScreen;
using zelvan::ui::SharingScreenInputs;

namespace sharing_screen_fixture {

// The page under test is given this address as the account website, so it is the origin every
// created link is measured against. The tests for foreign links vary one part of it at a time:
// host, port, scheme or user information.
const QString kWebsite = QStringLiteral("https:") + QStringLiteral("/") + QStringLiteral("/accounts.example.com");
// The last segment is a 38 character token of lower-case letters, an underscore, a dash and
// digits, which covers the less usual characters a link token may hold.
const QString kLinkPath = QStringLiteral("/s/abcdefghijklmnopqrstuvwxyz_-0123456789");

// The starting share is one that account A owns and published from device D1, which are the
// account and device of the rig. An empty patch therefore means "own share from this device", and
// a test names just the fields in which its share differs.
Value screenShare(std::string_view patch) {
  return desktop_testing::patchedShare(
      json(R"({"id":"S1","state":"active","owner_account":"A","publisher_device":"D1",)"
           R"("recipient_email":"bob@example.com","resource_kind":"note","resource_id":"N1",)"
           R"("role":"viewer","generation":1,"include_media":true})"),
      patch);
}

// A received invitation from account B, generation 3.
Value invitation(std::string_view patch = "{}") {
  // Two patches are stacked: the inner one turns the share into one received from B, the caller's
  // is laid over the result and wins. With {"state":"declined"} the share is still S9 from B at
  // generation 3, but declined.
  return desktop_testing::patchedShare(
      screenShare(R"({"id":"S9","state":"pending","owner_account":"B","owner_email":"b@example.com",)"
                  R"("publisher_device":"P1","recipient_email":"a@example.com","generation":3})"),
      patch);
}

// The acceptance is set as a real JSON boolean, as the page does not take the string "false" for a
// refusal. The version and text are both filled, which the invitation needs before it will open
// its dialog.
Value rulesReply(bool accepted) {
  Value reply = json(R"({"version":"v1","text":"Be kind."})");
  reply.set("accepted", accepted);
  return reply;
}

// The share answers the default invitation of the rig: same recipient, same note, media included.
// The page compares the returned share with what it asked for, so a test that wants a refusal
// changes one of these fields in the reply.
Value createdReply(const QString& link, std::string_view email = "bob@example.com") {
  Value share = screenShare(R"({"id":"S5","state":"pending","include_media":true})");
  share.set("recipient_email", std::string(email));
  Value reply = Value::object();
  reply.set("share", std::move(share));
  reply.set("invite_url", link.toStdString());
  return reply;
}

// The page keeps references to the devices and the clock, so it is declared after them: members
// are destroyed in reverse order, and the page goes while both still exist.
struct ScreenRig {
  FakeDeviceSync devices{"A"};
  channel::FakeClock clock;
  std::unique_ptr<SharingScreen> screen;

  // The page asks for its list as soon as it opens, so a test registers the "list" reply before
  // calling this. The website is set here for every page, which keeps the built-in account service
  // settings out of the tests.
  void open(SharingScreenInputs inputs) {
    inputs.website = []() { return kWebsite; };
    screen = std::make_unique<SharingScreen>(devices, std::move(inputs), clock);
    screen->resize(800, 1200);
    screen->show();
    settle();
  }
  // The notebook id matters as much as the note's: with N1 and B1 the page shows shares of the
  // note itself and shares of the notebook it lies in.
  void openForNote(bool allowInvite = true) {
    SharingScreenInputs inputs;
    inputs.resourceKind = QStringLiteral("note");
    inputs.resourceId = QStringLiteral("N1");
    inputs.notebookId = QStringLiteral("B1");
    inputs.allowInvite = allowInvite;
    open(std::move(inputs));
  }
  // Operations are coroutines and the cards are rebuilt on a schedule, so one action can take
  // several turns of the event loop to show. A fixed number of turns is enough because nothing
  // here waits for real time: the clock moves when a test advances it.
  static void settle() {
    for (int turn = 0; turn < 5; ++turn) QCoreApplication::processEvents();
  }
  // The shown dialog, or null.
  QDialog* dialog() const {
    // Dialogs are children of the page, and one that was answered can still be among them, so the
    // search takes the first that is visible.
    for (QDialog* found : screen->findChildren<QDialog*>()) {
      if (found->isVisible()) return found;
    }
    return nullptr;
  }
  // A click on a disabled button does nothing in Qt, so the state is checked first and a silent
  // no-op becomes a failure that names the control. A failed check returns from this helper alone:
  // the calling test goes on to its next line, already marked as failed.
  void click(QWidget* root, const QString& name) const {
    QAbstractButton* button = named(root, name);
    QVERIFY2(button != nullptr, qPrintable("no control " + name));
    QVERIFY2(button->isEnabled(), qPrintable("disabled control " + name));
    button->click();
    settle();
  }
  void click(const QString& name) const { click(screen.get(), name); }
  void answerDialog(const QString& name) const {
    QDialog* shown = dialog();
    QVERIFY2(shown != nullptr, qPrintable("no dialog for " + name));
    click(shown, name);
  }
  // The shown card of a share (cards of an earlier list are gone from the
  // view at once, deleted later).
  QWidget* card(const QString& id) const {
    // Cards are found by object name, such as "share S1". Visibility is asked relative to the
    // page, so the answer depends on whether the card is hidden inside the page and not on the
    // state of the window around it.
    for (QWidget* found : screen->findChildren<QWidget*>("share " + id)) {
      if (found->isVisibleTo(screen.get())) return found;
    }
    return nullptr;
  }
  // A share that has no card answers with a placeholder name, because an empty list is a real
  // result: an own share that was removed has a card with no buttons. The order of the names is
  // the order of the buttons, and the tests compare it too.
  QStringList cardButtons(const QString& id) const {
    QStringList names;
    QWidget* found = card(id);
    if (found == nullptr) return {QStringLiteral("no card")};
    for (QPushButton* button : found->findChildren<QPushButton*>()) names << desktop_testing::accessibleName(button);
    return names;
  }
  void type(const QString& field, const QString& value) const {
    auto* edit = named<QLineEdit>(screen.get(), field);
    QVERIFY2(edit != nullptr, qPrintable("no field " + field));
    edit->setText(value);
  }
  // Requests are counted from the opening of the page: in an invitation 0 is the list, 1 the rules
  // and 2 the creation.
  const Value& sent(std::size_t index) const { return devices.requests.at(index); }
  // The page of every share listing one received invitation, whose
  // `control` was pressed; block and report are confirmed when asked. The
  // dialog it opened, or null.
  QDialog* askAboutTheInvitation(const QString& control) {
    // The replies to block and report are both registered whichever control is pressed, so one
    // helper serves both actions. With no resource given the page does not filter, and the
    // invitation is listed whatever it is for.
    devices.reply("list", desktop_testing::shareList({invitation()}));
    open(SharingScreenInputs{});
    devices.reply("block", json(R"({"blocked":true})"));
    devices.reply("report", json(R"({"report_id":"R1"})"));
    click(card("S9"), control);
    return dialog();
  }
  // A note's page with no shares where `address` is invited (with audio and
  // files when `media`), the rules and the invitation answered as given.
  void startInvitation(Value rules, std::optional<Value> created, const QString& address = "bob@example.com",
                       bool media = true) {
    // The list is empty on purpose: a page without shown shares does not ask for the rules when it
    // opens, so the "rules" request seen afterwards belongs to the invitation. Without a created
    // share no "create" reply is registered, for tests in which that request must not be sent. The
    // media switch starts off, so one click turns it on.
    devices.reply("list", desktop_testing::shareList({}));
    openForNote();
    devices.reply("rules", std::move(rules));
    if (created) devices.reply("create", std::move(*created));
    type("Recipient email", address);
    if (media) named(screen.get(), "Include audio and files")->click();
    click("Invite to view");
  }
};

// Takes the addresses the program opens in place of the desktop.
class MailCatcher : public QObject {
  Q_OBJECT

 public slots:
  // The URL handler is called by method name through the meta-object system, so this has to be a
  // slot of a Q_OBJECT class and keep the name given to setUrlHandler.
  void open(const QUrl& url) { opened << url; }

 public:
  QList<QUrl> opened;
};

}  // namespace sharing_screen_fixture

using namespace sharing_screen_fixture;

// No rig is shared between tests, so replies, requests and the clock start afresh in each. Most
// tests compare the whole list of requests and not just the last one, so a request too many fails
// them as well as one too few.
class SharingScreenTest : public QObject {
  Q_OBJECT

 private slots:
  void aNotesPageListsItsOwnAndItsNotebooksShares() {
    ScreenRig rig;
    // The fake returns all three shares, so leaving out S3 is the page's own work: S1 is for the
    // note N1, S2 for its notebook B1, and S3 for another note, N9.
    rig.devices.reply("list", desktop_testing::shareList({screenShare(R"({"id":"S1"})"),
                                          screenShare(R"({"id":"S2","resource_kind":"notebook","resource_id":"B1"})"),
                                          screenShare(R"({"id":"S3","resource_id":"N9"})")}));
    rig.devices.reply("rules", rulesReply(false));
    rig.openForNote();
    // The rules are asked for after the list because the page has a share of its own to show; with
    // no shown share the second request is not made.
    QCOMPARE(rig.devices.actions(), (std::vector<std::string>{"list", "rules"}));
    QVERIFY(rig.card("S1") != nullptr);
    QVERIFY(rig.card("S2") != nullptr);
    QVERIFY(rig.card("S3") == nullptr);
    QVERIFY(shownTexts(rig.card("S2")).contains("Access through a shared notebook"));
    QVERIFY(!shownTexts(rig.card("S1")).contains("Access through a shared notebook"));
    QVERIFY(shownTexts(rig.screen.get()).contains("Accept the sharing rules to send updates to your existing shares."));
    rig.click("Review sharing rules in your account");
    QCOMPARE(rig.devices.rulesOpened, 1);
    // The other tests reach controls by accessible name, and so does a screen reader, so a control
    // without one fails here.
    QVERIFY(desktop_testing::unnamedControls(rig.screen.get()).isEmpty());
    QVERIFY(named(rig.screen.get(), "Refresh sharing") != nullptr);
  }

  // The notice appears for the JSON value false alone. A reply without "accepted", or with the
  // string "false", raises nothing, so an unclear answer does not tell the person that they
  // refused. The version and text play no part here, unlike in the invitation.
  void theRulesNoticeNeedsAnExplicitRefusal_data() {
    QTest::addColumn<QString>("rules");
    QTest::addColumn<bool>("notice");
    QTest::newRow("not accepted") << R"({"accepted":false})" << true;
    QTest::newRow("accepted") << R"({"accepted":true})" << false;
    QTest::newRow("no answer") << R"({})" << false;
    QTest::newRow("not a boolean") << R"({"accepted":"false"})" << false;
  }
  void theRulesNoticeNeedsAnExplicitRefusal() {
    QFETCH(QString, rules);
    QFETCH(bool, notice);
    ScreenRig rig;
    rig.devices.reply("list", desktop_testing::shareList({screenShare("{}")}));
    rig.devices.reply("rules", json(rules.toStdString()));
    rig.openForNote();
    QCOMPARE(rig.screen->rulesPending(), notice);
  }

  void noMatchingRowsLeaveTheListEmptyWithoutTheEmptyNotice() {
    ScreenRig rig;
    // The share is for N9 while the page is for N1, so it is loaded but not shown. The empty
    // notice speaks of nothing being loaded, which would be untrue here, and without a shown share
    // the rules are not asked for.
    rig.devices.reply("list", desktop_testing::shareList({screenShare(R"({"resource_id":"N9","state":"revoked"})")}));
    rig.openForNote();
    QVERIFY(rig.screen->shownRows().empty());
    QVERIFY(!shownTexts(rig.screen.get()).contains(SharingScreen::kEmpty));
    QCOMPARE(rig.devices.actions(), std::vector<std::string>{"list"});
  }

  // Three things decide the controls: who owns the share, which device published it, and its
  // state. For an own share the publishing device D1 can also prepare content, while D2 as
  // publisher leaves just the removal. For a received one, Report stays in every state listed, and
  // an unknown state such as "frozen" is treated like an active share except that the sender
  // cannot be blocked.
  void eachRowShowsTheControlsItsShareAllows_data() {
    QTest::addColumn<QString>("patch");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("own share from this device")
        << "{}" << QStringList{"Prepare shared content on this device", "Remove access"};
    QTest::newRow("own share from another device") << R"({"publisher_device":"D2"})" << QStringList{"Remove access"};
    QTest::newRow("own share removed") << R"({"state":"revoked"})" << QStringList{};
    QTest::newRow("received invitation")
        << R"({"owner_account":"B","state":"pending"})"
        << QStringList{"Accept invitation", "Decline invitation", "Leave shared item", "Block sender", "Report"};
    QTest::newRow("received and active")
        << R"({"owner_account":"B","recipient_account":"A"})"
        << QStringList{"Enable shared sync on this device", "Leave shared item", "Block sender", "Report"};
    QTest::newRow("received and declined") << R"({"owner_account":"B","state":"declined"})"
                                           << QStringList{"Block sender", "Report"};
    QTest::newRow("received and removed") << R"({"owner_account":"B","state":"revoked"})" << QStringList{"Report"};
    QTest::newRow("received in an unknown state")
        << R"({"owner_account":"B","state":"frozen"})"
        << QStringList{"Enable shared sync on this device", "Leave shared item", "Report"};
  }
  void eachRowShowsTheControlsItsShareAllows() {
    QFETCH(QString, patch);
    QFETCH(QStringList, buttons);
    ScreenRig rig;
    rig.devices.reply("list", desktop_testing::shareList({screenShare(patch.toStdString())}));
    rig.devices.reply("rules", rulesReply(true));
    // The page is opened for no resource, so the patched share is listed whatever its fields say
    // and the buttons are the one thing that varies.
    rig.open(SharingScreenInputs{});
    QCOMPARE(rig.cardButtons("S1"), buttons);
  }

  void theStateLines_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("line");
    QTest::newRow("pending") << "pending" << "Invitation pending acceptance";
    QTest::newRow("waiting") << "accepted_waiting_owner" << "Accepted \u00b7 updates sync when both devices are online";
    QTest::newRow("active") << "active" << "Active";
    QTest::newRow("declined") << "declined" << "Declined";
    QTest::newRow("expired") << "expired" << "Expired";
    QTest::newRow("revoked") << "revoked" << "Access removed";
    // A state the page does not know gets a waiting line of its own, so an unfamiliar value is not
    // presented as active or as removed.
    QTest::newRow("other") << "paused" << "Waiting for a verified sharing state";
  }
  void theStateLines() {
    QFETCH(QString, state);
    QFETCH(QString, line);
    QCOMPARE(SharingScreen::status(state), line);
  }

  void invitingSendsTheTrimmedAddressAfterTheRulesDialog_data() {
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("button");
    QTest::newRow("rules accepted") << true << "Create invitation";
    QTest::newRow("rules still to accept") << false << "Agree and invite";
  }
  void invitingSendsTheTrimmedAddressAfterTheRulesDialog() {
    QFETCH(bool, accepted);
    QFETCH(QString, button);
    ScreenRig rig;
    rig.startInvitation(rulesReply(accepted), createdReply(kWebsite + kLinkPath), " Bob@Example.com ");
    QCOMPARE(rig.devices.actions(), (std::vector<std::string>{"list", "rules"}));
    QDialog* dialog = rig.dialog();
    QVERIFY(dialog != nullptr);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Invite to view?"));
    // The rules are shown to those who have yet to accept them, and the button then says that
    // pressing it means agreement. Others see the description of what is shared alone.
    QCOMPARE(shownTexts(dialog).contains("Sharing rules"), !accepted);
    QVERIFY(shownTexts(dialog).join(' ').contains(
        "Share this note\u2019s current text, transcript and generated notes with Bob@Example.com. Audio and files "
        "are included."));
    rig.answerDialog(button);
    QCOMPARE(rig.devices.actions(), (std::vector<std::string>{"list", "rules", "create"}));
    Value expected = json(R"({"action":"create","resource_kind":"note","resource_id":"N1",)"
                          R"("recipient_email":"Bob@Example.com","include_media":true,"role":"viewer"})");
    // The accepted version travels with the request just when this dialog asked for agreement. It
    // is the version from the rules reply, v1, so the acceptance is tied to the text that was
    // shown.
    if (!accepted) expected = json(R"({"action":"create","accepted_rules_version":"v1","resource_kind":"note",)"
                                   R"("resource_id":"N1","recipient_email":"Bob@Example.com","include_media":true,)"
                                   R"("role":"viewer"})");
    QCOMPARE(text(rig.sent(2)), text(expected));
    QCOMPARE(rig.devices.mirrored(), std::vector<std::string>{"sharing/authorize"});
    QVERIFY(shownTexts(rig.screen.get()).contains("Invitation created. Send this link to the intended recipient."));
    QVERIFY(shownTexts(rig.screen.get()).contains(kWebsite + kLinkPath));
    QVERIFY(rig.card("S5") != nullptr);
    // The field keeps what was typed, blanks included, after a successful invitation: trimming
    // applies to the request and not to the field.
    QCOMPARE(named<QLineEdit>(rig.screen.get(), "Recipient email")->text(), QStringLiteral(" Bob@Example.com "));
    QVERIFY(!rig.screen->busy());
  }

  void aCancelledInvitationSendsNothing() {
    ScreenRig rig;
    rig.startInvitation(rulesReply(true), std::nullopt);
    rig.answerDialog("Cancel");
    QCOMPARE(rig.devices.actions(), (std::vector<std::string>{"list", "rules"}));
    QVERIFY(!rig.screen->error());
  }

  // The check runs on the trimmed address, so three blanks count as empty. The rules are not
  // requested either, which the single "list" in the request log shows.
  void badAddressesAreRefusedBeforeAnyRequest_data() {
    QTest::addColumn<QString>("address");
    QTest::newRow("no dot after the at sign") << "bob@example";
    QTest::newRow("blank inside") << "bob smith@example.com";
    QTest::newRow("no at sign") << "bob.example.com";
    QTest::newRow("empty") << "   ";
  }
  void badAddressesAreRefusedBeforeAnyRequest() {
    QFETCH(QString, address);
    ScreenRig rig;
    rig.devices.reply("list", desktop_testing::shareList({}));
    rig.openForNote();
    rig.type("Recipient email", address);
    rig.click("Invite to view");
    QCOMPARE(rig.screen->error().value_or(QString()), SharingScreen::kEnterRecipient);
    QVERIFY(shownTexts(rig.screen.get()).contains(SharingScreen::kEnterRecipient));
    QCOMPARE(rig.devices.actions(), std::vector<std::string>{"list"});
  }

  // Acceptance alone is not enough: with an empty version or blank text there is nothing the
  // person could have agreed to, so no dialog opens. A reply without "accepted" is refused here as
  // well, though the notice on the page lets it pass.
  void unusableRulesCreateNothing_data() {
    QTest::addColumn<QString>("rules");
    QTest::newRow("empty version") << R"({"accepted":true,"version":"","text":"Be kind."})";
    QTest::newRow("blank text") << R"({"accepted":true,"version":"v1","text":"  "})";
    QTest::newRow("no acceptance") << R"({"version":"v1","text":"Be kind."})";
  }
  void unusableRulesCreateNothing() {
    QFETCH(QString, rules);
    ScreenRig rig;
    rig.startInvitation(json(rules.toStdString()), std::nullopt);
    QVERIFY(rig.dialog() == nullptr);
    QCOMPARE(rig.screen->error().value_or(QString()), SharingScreen::kRulesUnusable);
    QCOMPARE(rig.devices.actions(), (std::vector<std::string>{"list", "rules"}));
  }

  // A link must match the website in scheme, host and port, and its path must be /s/ and one
  // segment with nothing after it. Capitals in the host and an explicit 443 are the same origin,
  // since host names ignore case and 443 is the default port of https; 8443 is another origin.
  void onlyLinksOnTheAccountWebsiteAreShown_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("shown");
    const QString scheme = QStringLiteral("https:") + QStringLiteral("/") + QStringLiteral("/");
    QTest::newRow("the website") << kWebsite + kLinkPath << true;
    QTest::newRow("the website in capitals") << scheme + "ACCOUNTS.example.com:443" + kLinkPath << true;
    QTest::newRow("another origin") << scheme + "evil.example.com" + kLinkPath << false;
    QTest::newRow("another port") << scheme + "accounts.example.com:8443" + kLinkPath << false;
    QTest::newRow("a query") << kWebsite + kLinkPath + "?x=1" << false;
    QTest::newRow("a fragment") << kWebsite + kLinkPath + "#x" << false;
    QTest::newRow("a trailing slash") << kWebsite + kLinkPath + "/" << false;
    QTest::newRow("two segments") << kWebsite + "/s/abc/def" << false;
    QTest::newRow("user information") << scheme + "me@accounts.example.com" + kLinkPath << false;
    QTest::newRow("plain http") << "http:" + QStringLiteral("/") + "/accounts.example.com" + kLinkPath << false;
  }
  void onlyLinksOnTheAccountWebsiteAreShown() {
    QFETCH(QString, link);
    QFETCH(bool, shown);
    ScreenRig rig;
    rig.startInvitation(rulesReply(true), createdReply(link));
    rig.answerDialog("Create invitation");
    QCOMPARE(rig.screen->invitationUrl().has_value(), shown);
    QCOMPARE(rig.screen->error().has_value(), !shown);
    // A refused link is not shown in any form, and the person gets the general text, as the
    // invitation itself may well exist on the account.
    if (!shown) QCOMPARE(*rig.screen->error(), SharingScreen::kGeneralError);
    // The invitation is authorized either way.
    QCOMPARE(rig.devices.mirrored(), std::vector<std::string>{"sharing/authorize"});
  }

  void anInvitationWithoutMediaIsNotAuthorizedAsIfWith() {
    ScreenRig rig;
    Value reply = createdReply(kWebsite + kLinkPath);
    // The switch was on, so the request asked for media, and the share that comes back says
    // otherwise. The page compares the two before it authorizes anything on this device, so
    // nothing is mirrored. A bad link differs: it is noticed after the authorization.
    reply.find("share")->set("include_media", false);
    rig.startInvitation(rulesReply(true), reply);
    rig.answerDialog("Create invitation");
    QVERIFY(rig.devices.mirrored().empty());
    QCOMPARE(rig.screen->error().value_or(QString()), SharingScreen::kGeneralError);
    QVERIFY(!rig.screen->invitationUrl());
  }

  void copyingAndSharingTheLink() {
    ScreenRig rig;
    rig.startInvitation(rulesReply(true), createdReply(kWebsite + kLinkPath));
    rig.answerDialog("Create invitation");
    rig.click("Copy invitation");
    QCOMPARE(QGuiApplication::clipboard()->text(), kWebsite + kLinkPath);
    QVERIFY(!rig.screen->error());
    // No share sheet offscreen: the page says so.
    rig.click("Share invitation");
    QCOMPARE(rig.screen->error().value_or(QString()), SharingScreen::kShareSheetFailed);
    MailCatcher catcher;
    // The handler applies to the whole process and points at a local object, so it is removed
    // straight after the click, while the catcher still exists and before another test could run
    // into it.
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "open");
    rig.click("Share invitation");
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
    QCOMPARE(catcher.opened.size(), 1);
    QCOMPARE(catcher.opened[0].scheme(), QStringLiteral("mailto"));
    // The body is decoded before the comparison because characters of the link may be
    // percent-encoded inside the mail address.
    QCOMPARE(QUrlQuery(catcher.opened[0]).queryItemValue("body", QUrl::FullyDecoded), kWebsite + kLinkPath);
  }

  // A pasted link is judged more loosely than a created one: the host may be any, and a query or
  // fragment is ignored. What counts is https, the path /s/ and the token, or the token alone.
  // Tokens run from 20 to 512 characters, so 19 and 513 are the nearest lengths refused.
  void pastedLinksGiveTheirToken_data() {
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("token");  // empty: none
    const QString scheme = QStringLiteral("https:") + QStringLiteral("/") + QStringLiteral("/");
    const QString twenty = QString(20, 'a');
    QTest::newRow("link on any host") << scheme + "elsewhere.example.org/s/" + twenty + "?q=1#f" << twenty;
    QTest::newRow("bare token with blanks") << "  " + twenty + " " << twenty;
    QTest::newRow("longest token") << QString(512, 'Z') << QString(512, 'Z');
    QTest::newRow("too long") << QString(513, 'Z') << "";
    QTest::newRow("nineteen characters") << QString(19, 'a') << "";
    QTest::newRow("trailing slash") << scheme + "a.example/s/" + twenty + "/" << "";
    QTest::newRow("plain http") << "http:" + QStringLiteral("/") + "/a.example/s/" + twenty << "";
    QTest::newRow("other path") << scheme + "a.example/t/" + twenty << "";
    QTest::newRow("disallowed character") << twenty + "." << "";
  }
  void pastedLinksGiveTheirToken() {
    QFETCH(QString, pasted);
    QFETCH(QString, token);
    ScreenRig rig;
    rig.devices.reply("list", desktop_testing::shareList({}));
    rig.openForNote();
    // This reply is registered for the refused rows too. If a bad link did reach the client, the
    // request would be answered and show up in the log.
    rig.devices.reply("decline", invitation(R"({"state":"declined"})"));
    rig.type("Invitation link", pasted);
    rig.click("Decline invitation");
    if (token.isEmpty()) {
      QCOMPARE(rig.screen->error().value_or(QString()), SharingScreen::kPasteLink);
      QCOMPARE(rig.devices.actions(), std::vector<std::string>{"list"});
      return;
    }
    // Declining asks for no confirmation and no preview, so the token goes out directly after the
    // list.
    QVERIFY(rig.dialog() == nullptr);
    QCOMPARE(rig.devices.actions(), (std::vector<std::string>{"list", "decline"}));
    QCOMPARE(QString::fromStdString(rig.sent(1).find("token")->as_string()), token);
    QVERIFY(named<QLineEdit>(rig.screen.get(), "Invitation link")->text().isEmpty());
    // The declined share is added to the rows. It shows on this note's page because it is for N1,
    // the resource the page was opened for.
    QVERIFY(rig.card("S9") != nullptr);
  }

  // An accepted share must come back one generation later than the one previewed. The preview
  // holds 3, so 4 is taken, while 3 means the answer does not reflect the acceptance: nothing is
  // mirrored, no card appears and the error is shown.
  void acceptingALinkPreviewsAndChecksTheShownShare_data() {
    QTest::addColumn<int>("returnedGeneration");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("next generation") << 4 << true;
    QTest::newRow("unchanged generation") << 3 << false;
  }
  void acceptingALinkPreviewsAndChecksTheShownShare() {
    QFETCH(int, returnedGeneration);
    QFETCH(bool, accepted);
    ScreenRig rig;
    rig.devices.reply("list", desktop_testing::shareList({}));
    rig.openForNote();
    Value preview = Value::object();
    // The preview carries the share inside a "share" member, while the answer to the acceptance is
    // the share itself.
    preview.set("share", invitation());
    rig.devices.reply("preview", preview);
    Value answer = invitation(R"({"state":"accepted_waiting_owner","recipient_account":"A"})");
    answer.set("generation", returnedGeneration);
    rig.devices.reply("accept", answer);
    rig.type("Invitation link", QString(40, 't'));
    rig.click("Accept invitation");
    QDialog* dialog = rig.dialog();
    QVERIFY(dialog != nullptr);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Accept shared note?"));
    QVERIFY(shownTexts(dialog).join(' ').contains("Owner: b@example.com. Audio and files are included."));
    // The preview, the question and the acceptance are one operation, so the page stays busy while
    // the dialog waits and no other action can start in between.
    QVERIFY(rig.screen->busy());
    rig.answerDialog("Accept");
    QCOMPARE(rig.devices.actions(), (std::vector<std::string>{"list", "preview", "accept"}));
    QCOMPARE(rig.devices.mirrored().size(), std::size_t(accepted ? 1 : 0));
    QCOMPARE(rig.card("S9") != nullptr, accepted);
    QCOMPARE(rig.screen->error().has_value(), !accepted);
  }

  void rowAnswersReplaceTheRow() {
    ScreenRig rig;
    rig.devices.reply("list", desktop_testing::shareList({invitation()}));
    rig.open(SharingScreenInputs{});
    // An answer from a row goes by the share's id under its own action, "decline_id", as a listed
    // invitation has no token at hand.
    rig.devices.reply("decline_id", invitation(R"({"state":"declined"})"));
    rig.click(rig.card("S9"), "Decline invitation");
    QVERIFY(rig.dialog() == nullptr);
    QCOMPARE(rig.devices.actions(), (std::vector<std::string>{"list", "decline_id"}));
    // The count shows that the returned share took the place of the old row and was not added
    // beside it.
    QCOMPARE(rig.screen->rows().size(), std::size_t(1));
    QCOMPARE(rig.cardButtons("S9"), (QStringList{"Block sender", "Report"}));

    Value active = invitation(R"({"state":"active","recipient_account":"A"})");
    // From here on the list holds the same share as active, so the refresh brings back the
    // controls of a share in use and the second half can leave it.
    rig.devices.reply("list", desktop_testing::shareList({active}));
    rig.click("Refresh sharing");
    rig.devices.reply("revoke", invitation(R"({"state":"revoked","recipient_account":"A"})"));
    rig.click(rig.card("S9"), "Leave shared item");
    QCOMPARE(rig.dialog()->windowTitle(), QStringLiteral("Leave shared item?"));
    rig.answerDialog("Leave");
    QCOMPARE(rig.devices.actions().back(), std::string("revoke"));
    QCOMPARE(rig.cardButtons("S9"), QStringList{"Report"});
  }

  void preparingShowsABriefMessage() {
    ScreenRig rig;
    Value row = invitation(R"({"state":"active","recipient_account":"A"})");
    rig.devices.reply("list", desktop_testing::shareList({row}));
    rig.open(SharingScreenInputs{});
    rig.click(rig.card("S9"), "Enable shared sync on this device");
    QCOMPARE(rig.dialog()->windowTitle(), QStringLiteral("Enable shared note?"));
    rig.answerDialog("Enable");
    // The share is a received one, so this device records it as "sharing/accept"; an invitation
    // the account sends is recorded as "sharing/authorize".
    QCOMPARE(rig.devices.mirrored(), std::vector<std::string>{"sharing/accept"});
    QCOMPARE(rig.screen->briefMessage().value_or(QString()), SharingScreen::kPrepared);
  }

  void briefMessagesGoAfterFourSeconds_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("message");
    QTest::newRow("block") << "Block sender" << SharingScreen::kBlocked;
    QTest::newRow("report") << "Report" << SharingScreen::kReported;
  }
  void briefMessagesGoAfterFourSeconds() {
    QFETCH(QString, control);
    QFETCH(QString, message);
    ScreenRig rig;
    QDialog* dialog = rig.askAboutTheInvitation(control);
    QVERIFY(dialog != nullptr);
    if (control == "Report") {
      QAbstractButton* send = named(dialog, "Send report");
      // A report needs a reason, so the button stays disabled until one is chosen. The request
      // then carries the identifier "inappropriate_content" and not the label from the list.
      QVERIFY(!send->isEnabled());
      auto* reasons = named<QComboBox>(dialog, "Reason");
      reasons->setCurrentIndex(reasons->findText("Inappropriate content"));
      QVERIFY(send->isEnabled());
      rig.answerDialog("Send report");
      QCOMPARE(rig.devices.requests.back().find("reason")->as_string(), std::string("inappropriate_content"));
    } else {
      QVERIFY(shownTexts(dialog).join(' ').contains("Block b@example.com from sending you invitations"));
      rig.answerDialog("Block sender");
      // A block is followed by a fresh list, as it may change which shares exist. The message
      // checked below has to outlive that second request.
      QCOMPARE(rig.devices.actions(), (std::vector<std::string>{"list", "block", "list"}));
    }
    QVERIFY(shownTexts(rig.screen.get()).contains(message));
    // The limit is 4000 milliseconds, tested from both sides: after 3999 the message stands, and
    // one more takes it away.
    rig.clock.advance(std::chrono::milliseconds(3999));
    QCOMPARE(rig.screen->briefMessage().value_or(QString()), message);
    rig.clock.advance(std::chrono::milliseconds(1));
    QVERIFY(!rig.screen->briefMessage());
    QVERIFY(!shownTexts(rig.screen.get()).contains(message));
  }

  // The page keeps one dialog open while it is reset underneath. The answer given afterwards
  // belongs to the page as it was before, so it must not lead to a request.
  void aResetWhileADialogIsOpenCancelsTheAction_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("confirm");
    QTest::newRow("block") << "Block sender" << "Block sender";
    QTest::newRow("report") << "Report" << "Send report";
  }
  void aResetWhileADialogIsOpenCancelsTheAction() {
    QFETCH(QString, control);
    QFETCH(QString, confirm);
    ScreenRig rig;
    QDialog* dialog = rig.askAboutTheInvitation(control);
    QVERIFY(dialog != nullptr);
    rig.devices.setForeground(false);
    rig.devices.setForeground(true);
    rig.settle();
    // The report button is enabled by choosing a reason, and the click helper insists on an
    // enabled button. The block dialog has no such field, so the lookup gives null and the step is
    // skipped.
    if (auto* reasons = named<QComboBox>(dialog, "Reason")) reasons->setCurrentIndex(0);
    rig.click(dialog, confirm);
    // The second "list" is the page loading itself again on return to the foreground; neither a
    // block nor a report follows it.
    QCOMPARE(rig.devices.actions(), (std::vector<std::string>{"list", "list"}));
  }

  // The row that was left goes, whatever share the reply holds: the reply
  // takes its place even when it carries no share record of that id.
  void aLeftShareGoesEvenWhenTheReplyHoldsNoShare() {
    ScreenRig rig;
    rig.devices.reply("list", desktop_testing::shareList({invitation(R"({"state":"active","recipient_account":"A"})")}));
    rig.open(SharingScreenInputs{});
    rig.devices.reply("revoke", json(R"({"revoked": true})"));
    rig.click(rig.card("S9"), "Leave shared item");
    rig.answerDialog("Leave");
    QCOMPARE(rig.devices.actions().back(), std::string("revoke"));
    QVERIFY(!rig.screen->error());
    QVERIFY(rig.card("S9") == nullptr);
    // One row remains, as the reply itself now stands where S9 was. It has no id, so no card of
    // that name is found.
    QCOMPARE(rig.screen->rows().size(), std::size_t(1));
  }

  void aRemovalConfirmedAfterAnAccountChangeSendsNothing() {
    ScreenRig rig;
    Value row = invitation(R"({"state":"active","recipient_account":"A"})");
    rig.devices.reply("list", desktop_testing::shareList({row}));
    rig.open(SharingScreenInputs{});
    // The reply is ready so that a request sent by mistake would succeed and be recorded, and not
    // be hidden behind a failure of the fake.
    rig.devices.reply("revoke", invitation(R"({"state":"revoked"})"));
    rig.click(rig.card("S9"), "Leave shared item");
    QDialog* dialog = rig.dialog();
    QVERIFY(dialog != nullptr);
    // The dialog was opened for account A and is confirmed as C. The operation remembers the
    // identity it started with, so the removal is dropped. The lone "list" also shows that a
    // change of account does not reload the page.
    rig.devices.signIn("C");
    rig.click(dialog, "Leave");
    QCOMPARE(rig.devices.actions(), std::vector<std::string>{"list"});
    QVERIFY(rig.devices.mirrored().empty());
  }

  void aRecordingClearsThePageAndDropsTheLateList() {
    ScreenRig rig;
    zelvan::ui::Latch held;
    // The list request is sent but its reply waits for the latch, which lets the test start a
    // recording while the operation is still under way.
    rig.devices.hold("list", desktop_testing::shareList({screenShare("{}")}), held);
    rig.devices.reply("rules", rulesReply(true));
    rig.openForNote();
    QVERIFY(rig.screen->busy());
    rig.devices.setCapturing(true);
    // The reset frees the page at once, without waiting for the request that is still out. When
    // the latch opens, the late reply is dropped without rows and without an error, because its
    // generation has passed.
    QVERIFY(!rig.screen->busy());
    QVERIFY(shownTexts(rig.screen.get()).contains("Recording \u00b7 sharing actions paused"));
    held.open();
    rig.settle();
    QVERIFY(rig.screen->rows().empty());
    QVERIFY(!rig.screen->error());
    QVERIFY(!named(rig.screen.get(), "Invite to view")->isEnabled());
    // The same registered reply answers the next list, so its hold is removed first. The end of
    // the recording then loads the page with no press of the refresh button.
    rig.devices.replies["list"].front().hold.reset();
    rig.devices.setCapturing(false);
    rig.settle();
    QCOMPARE(rig.screen->rows().size(), std::size_t(1));
    QVERIFY(rig.card("S1") != nullptr);
  }

  void aChangedAccountClearsThePageWithoutReloading() {
    ScreenRig rig;
    rig.devices.reply("list", desktop_testing::shareList({screenShare("{}")}));
    rig.devices.reply("rules", rulesReply(true));
    rig.openForNote();
    rig.type("Recipient email", "bob@example.com");
    rig.devices.signOut();
    QVERIFY(rig.screen->rows().empty());
    QVERIFY(shownTexts(rig.screen.get()).contains("Sign in to manage sharing."));
    QVERIFY(named<QLineEdit>(rig.screen.get(), "Recipient email")->text().isEmpty());
    // The count is taken after the sign-out, so it covers what follows: signing in again, even to
    // the same account, leaves the page cleared until someone refreshes it. That differs from the
    // end of a recording, which reloads.
    const std::size_t before = rig.devices.requests.size();
    rig.devices.signIn("A");
    rig.settle();
    QCOMPARE(rig.devices.requests.size(), before);
  }

  void aFailedRequestShowsTheGeneralText() {
    ScreenRig rig;
    // The text of the failure stays out of the page: whatever the client reports, the person reads
    // the general sentence, and the page is free for another try.
    rig.devices.fail("list", QStringLiteral("Account request failed"));
    rig.openForNote();
    QCOMPARE(rig.screen->error().value_or(QString()), SharingScreen::kGeneralError);
    QVERIFY(shownTexts(rig.screen.get()).contains(SharingScreen::kGeneralError));
    QVERIFY(!rig.screen->busy());
  }

  // The two pages fail one condition each: the first has a note but no permission to invite, the
  // second has the permission but no resource to share. Its list is empty with nothing filtered
  // out, so here the empty notice does appear.
  void theInvitationSectionNeedsAResourceAndPermission() {
    ScreenRig rig;
    rig.devices.reply("list", desktop_testing::shareList({}));
    rig.openForNote(false);
    QVERIFY(named(rig.screen.get(), "Invite to view") == nullptr);
    ScreenRig all;
    all.devices.reply("list", desktop_testing::shareList({}));
    SharingScreenInputs inputs;
    inputs.allowInvite = true;
    all.open(std::move(inputs));
    QVERIFY(named(all.screen.get(), "Invite to view") == nullptr);
    QVERIFY(shownTexts(all.screen.get()).contains(SharingScreen::kEmpty));
  }
};

// The classes with Q_OBJECT are defined in this source and not in a header, so the generated moc
// code has to be included after them for their slots to exist.
ZELVAN_QT_TEST_MAIN(SharingScreenTest)
#include "sharing_screen_test.moc"
