// The sharing client over a fake device connection: which replies are
// mirrored into the engine's grants, the consent checks against the share
// the user saw, ended shares revoked once per run, and requests that end
// without effect when the account changes under them.
#include <QTest>

#include <optional>

#include "engine/format_error.h"
#include "fake_device_sync.h"
#include "fake_notebook/task_wait.h"
#include "qt_test.h"
#include "sharing/sharing_client.h"
#include "test_json.h"

using core::json::Value;
using desktop_testing::FakeDeviceSync;
using desktop_testing::json;
using desktop_testing::text;
using zelvan::ui::SharingClient;

namespace sharing_client_fixture {

// The share owned by account A from device D1, or the patch's fields over it.
Value ownShare(std::string_view patch = "{}") {
  // The defaults are a pending invitation at generation 1 with media allowed. A test names just
  // the fields it changes, so changing a default here shifts every expected value that is not
  // patched.
  return desktop_testing::patchedShare(
      json(R"({"id":"S1","state":"pending","owner_account":"A","owner_email":"a@example.com",)"
           R"("publisher_device":"D1","recipient_email":"bob@example.com","resource_kind":"note",)"
           R"("resource_id":"N1","role":"viewer","generation":1,"include_media":true})"),
      patch);
}

// An invitation from account B received by account A.
Value receivedShare(std::string_view patch = "{}") {
  // Built through ownShare, so id S1, note N1, role viewer and the media consent carry over.
  // Generation 3 is the number the acceptance rows count from: a pending share accepted correctly
  // comes back as generation 4. The caller's patch is laid over last and therefore wins over both
  // sets of defaults.
  return desktop_testing::patchedShare(
      ownShare(R"({"owner_account":"B","owner_email":"b@example.com","publisher_device":"P9",)"
               R"("recipient_email":"a@example.com","generation":3})"),
      patch);
}

// Gives the {"share": ...} or {"shares": ...} envelope that the service replies use. The value is
// taken by copy and moved in, so a fixture passed here can be used again.
Value wrapped(std::string_view key, Value value) {
  Value out = Value::object();
  out.set(key, std::move(value));
  return out;
}

// The sentence a request ends with; empty when it succeeds.
QString outcome(FakeDeviceSync& devices, Value request, std::optional<Value> expected = std::nullopt) {
  try {
    // The temporary client may be dropped as soon as the wait returns, since it holds no more than
    // a pointer to the connection. Both arguments are moved into the request.
    zelvan::testing::wait(SharingClient(devices).request(std::move(request), std::move(expected)));
  } catch (const zelvan::ui::FormatError&) {
    return QStringLiteral("format");
  } catch (const std::exception& failure) {
    return QString::fromUtf8(failure.what());
  }
  return QString();
}

// The address goes in exactly as given, with its blanks and capitals, because one test compares
// how the client treats an untidy address.
Value createRequest(std::string_view email, bool media) {
  Value request = json(R"({"action":"create","resource_kind":"note","resource_id":"N1","role":"viewer"})");
  request.set("recipient_email", std::string(email));
  request.set("include_media", media);
  return request;
}

// Serialises the command map of one recorded engine call, so the tests compare whole commands and
// notice an extra or absent field. With at(), an index past the recorded calls throws instead of
// reading outside the vector.
std::string commandText(const FakeDeviceSync& devices, std::size_t index) {
  return text(*devices.engine.calls.at(index).find("command")).toStdString();
}

// A coroutine of its own, so that a test can start it, change the connection while the reply is
// held, and then let it finish. The connection is taken by reference and must outlive the run; the
// temporary client lives until the awaited expression is complete.
QCoro::Task<> acceptById(FakeDeviceSync& devices) {
  Value request = json(R"({"action":"accept_id","id":"S1"})");
  Value shown = receivedShare();
  co_await SharingClient(devices).request(std::move(request), std::move(shown));
}

// The counterpart for creating: it sends the address and media choice that the unpatched ownShare
// answers with, so the consent check passes and the run reaches the engine.
QCoro::Task<> createFor(FakeDeviceSync& devices) {
  Value request = createRequest("bob@example.com", true);
  co_await SharingClient(devices).request(std::move(request));
}

}  // namespace sharing_client_fixture

using namespace sharing_client_fixture;

// Qt Test runs each private slot as a test, and a slot ending in _data fills the table for the
// slot of the same name without that ending. Each test, and each table row, builds its own fake
// connection, so recorded requests, engine calls and side tables do not carry over.
class SharingClientTest : public QObject {
  Q_OBJECT

 private slots:
  void nothingRunsWhileSharingIsNotAllowed_data() {
    QTest::addColumn<QString>("situation");
    QTest::newRow("signed out") << "signed out";
    QTest::newRow("in the background") << "background";
    QTest::newRow("recording") << "capturing";
    QTest::newRow("keep notes on this device") << "keep";
  }
  // Each row breaks a single condition of allowed(), which shows that every one of the four is
  // enough to refuse.
  void nothingRunsWhileSharingIsNotAllowed() {
    QFETCH(QString, situation);
    FakeDeviceSync devices("A");
    if (situation == "signed out") devices.signOut();
    if (situation == "background") devices.setForeground(false);
    if (situation == "capturing") devices.setCapturing(true);
    if (situation == "keep") devices.setKeepOnDevice(true);
    // A good reply is prepared although it must not be used: the refusal then comes from the gate
    // and not from a fake with nothing to answer.
    devices.reply("list", desktop_testing::shareList({}));
    QVERIFY(!SharingClient(devices).allowed());
    QCOMPARE(outcome(devices, json(R"({"action":"list"})")), SharingClient::kUnavailable);
    // Both records must be empty: the refusal comes before the account service or the engine is
    // asked anything.
    QVERIFY(devices.requests.empty());
    QVERIFY(devices.engine.calls.empty());
  }

  // Each row patches the returned share while the request stays the same: note N1, viewer, media
  // true, for Bob's address. Apart from the first two rows, one differing field is enough to
  // refuse the invitation.
  void aCreatedInvitationIsAuthorizedOnlyWhenItMatchesTheConsent_data() {
    QTest::addColumn<QString>("patch");
    QTest::addColumn<QString>("expected");
    QTest::newRow("same invitation") << "{}" << "";
    QTest::newRow("address in other case and blanks") << R"({"recipient_email":"  BOB@example.com "})" << "";
    QTest::newRow("media choice missing") << R"({"include_media":null})" << SharingClient::kInvitationMismatch;
    QTest::newRow("media choice changed") << R"({"include_media":false})" << SharingClient::kInvitationMismatch;
    // The text "true" is not consent; the field has to be the JSON boolean. The same strictness
    // makes the null of an earlier row a mismatch and not a default.
    QTest::newRow("media choice as text") << R"({"include_media":"true"})" << SharingClient::kInvitationMismatch;
    QTest::newRow("another owner") << R"({"owner_account":"B"})" << SharingClient::kInvitationMismatch;
    QTest::newRow("another publisher") << R"({"publisher_device":"D2"})" << SharingClient::kInvitationMismatch;
    QTest::newRow("another resource") << R"({"resource_id":"N2"})" << SharingClient::kInvitationMismatch;
    QTest::newRow("another kind") << R"({"resource_kind":"notebook"})" << SharingClient::kInvitationMismatch;
    QTest::newRow("another role") << R"({"role":"editor"})" << SharingClient::kInvitationMismatch;
    QTest::newRow("another recipient") << R"({"recipient_email":"eve@example.com"})"
                                       << SharingClient::kInvitationMismatch;
  }
  void aCreatedInvitationIsAuthorizedOnlyWhenItMatchesTheConsent() {
    QFETCH(QString, patch);
    QFETCH(QString, expected);
    FakeDeviceSync devices("A");
    Value reply = wrapped("share", ownShare(patch.toStdString()));
    reply.set("invite_url", "link");
    devices.reply("create", reply);
    // The request asks for media, so rows that alter include_media contradict an explicit choice.
    QCOMPARE(outcome(devices, createRequest(" Bob@Example.com", true)), expected);
    if (expected.isEmpty()) {
      QCOMPARE(devices.mirrored(), std::vector<std::string>{"sharing/authorize"});
      QCOMPARE(commandText(devices, 0),
               std::string(R"({"action":"authorize","share_id":"S1","resource_kind":"note","resource_id":"N1",)"
                           R"("recipient_email":" Bob@Example.com","include_media":true})"));
    } else {
      QVERIFY(devices.engine.calls.empty());
    }
    // The revision is 1 for refused rows too: the service did complete the request, so sharing
    // state may have changed there even though the engine was told nothing.
    QCOMPARE(devices.revision, std::int64_t(1));
  }

  // These replies lack the shape the action reads, which is a format failure and not one of the
  // client's sentences. An empty map does not pass for an empty list of shares, nor a list for a
  // share.
  void repliesWithoutWhatTheActionReadsAreRefused_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("reply");
    QTest::newRow("a list without shares") << "list" << R"({"items":[]})";
    QTest::newRow("a list whose shares are a map") << "list" << R"({"shares":{}})";
    QTest::newRow("an invitation without a share") << "create" << R"({"invite_url":"x"})";
    QTest::newRow("an invitation whose share is a list") << "create" << R"({"share":[]})";
  }
  void repliesWithoutWhatTheActionReadsAreRefused() {
    QFETCH(QString, action);
    QFETCH(QString, reply);
    FakeDeviceSync devices("A");
    devices.reply(action.toStdString(), json(reply.toStdString()));
    Value request = action == "create" ? createRequest("bob@example.com", true) : json(R"({"action":"list"})");
    QCOMPARE(outcome(devices, request), QStringLiteral("format"));
    QVERIFY(devices.engine.calls.empty());
    // Asking for the channel creates it if need be, so the test is on its value: null means that
    // no list was published from the malformed reply.
    QVERIFY(SharingClient::channel(devices)->value().is_null());
  }

  // Both patches go over the same received share at generation 3, and account A is signed in. The
  // rows separate three outcomes: a share that changed since it was shown, a changed media choice,
  // and an acceptance that belongs to someone else.
  void acceptingChecksTheReturnedShareAgainstTheOneShown_data() {
    QTest::addColumn<QString>("shown");     // patch over the received share
    QTest::addColumn<QString>("returned");  // patch over the received share
    QTest::addColumn<QString>("expected");
    const QString changed = SharingClient::kSharingChanged;
    // A fragment without braces, so that each row can append its own fields and close the map
    // itself.
    const QString waiting = R"("state":"accepted_waiting_owner","recipient_account":"A")";
    // Accepting a pending share raises its generation by exactly one step here: 3 was shown, so 4
    // is expected. The next row returns 3 again and is refused.
    QTest::newRow("pending accepted as the next generation")
        << "{}" << "{" + waiting + R"(,"generation":4})" << "";
    QTest::newRow("the same generation") << "{}" << "{" + waiting + R"(,"generation":3})" << changed;
    // The shown generation must be a JSON integer. Neither the text "3" nor the real number 3.0 is
    // converted, although 4 would follow either of them.
    QTest::newRow("generation as text") << R"({"generation":"3"})" << "{" + waiting + R"(,"generation":4})"
                                        << changed;
    QTest::newRow("generation as a real number") << R"({"generation":3.0})" << "{" + waiting + R"(,"generation":4})"
                                                 << changed;
    // Zero is refused even though 1 is its successor, so the shown generation also has to be
    // positive.
    QTest::newRow("generation zero") << R"({"generation":0})" << "{" + waiting + R"(,"generation":1})" << changed;
    QTest::newRow("still pending") << "{}" << R"({"state":"pending","recipient_account":"A","generation":4})"
                                   << changed;
    // State, recipient and generation are all as they should be, which leaves the media choice as
    // the sole difference and earns it a sentence of its own.
    QTest::newRow("media choice changed alone")
        << "{}" << "{" + waiting + R"(,"generation":4,"include_media":false})" << SharingClient::kMediaChanged;
    QTest::newRow("another resource") << "{}" << "{" + waiting + R"(,"generation":4,"resource_id":"N2"})"
                                      << changed;
    QTest::newRow("another owner") << "{}" << "{" + waiting + R"(,"generation":4,"owner_account":"C"})" << changed;
    // A share that is already active is not accepted a second time, so its generation must stay at
    // 3. The next row returns 4, right for a pending share but a change for this one.
    QTest::newRow("active row keeps its generation")
        << R"({"state":"active","recipient_account":"A"})" << R"({"state":"active","recipient_account":"A"})" << "";
    QTest::newRow("active row with a raised generation")
        << R"({"state":"active","recipient_account":"A"})"
        << R"({"state":"active","recipient_account":"A","generation":4})" << changed;
    // Acceptance can start from a pending or an active row, but not from a declined one, even when
    // the returned share looks active and names this account.
    QTest::newRow("declined row") << R"({"state":"declined","recipient_account":"A"})"
                                  << R"({"state":"active","recipient_account":"A"})" << changed;
    // The step from 3 to 4 is correct, so the refusal rests on the recipient alone: C is not the
    // signed-in A. An absent recipient account, as in the next row, counts as a mismatch too.
    QTest::newRow("accepted for another account")
        << "{}" << R"({"state":"accepted_waiting_owner","recipient_account":"C","generation":4})"
        << SharingClient::kAcceptanceMismatch;
    QTest::newRow("accepted without a recipient account")
        << "{}" << R"({"state":"accepted_waiting_owner","generation":4})" << SharingClient::kAcceptanceMismatch;
  }
  void acceptingChecksTheReturnedShareAgainstTheOneShown() {
    QFETCH(QString, shown);
    QFETCH(QString, returned);
    QFETCH(QString, expected);
    // Accepting by token and by id must obey the same rules. One request holds both keys and just
    // the action differs; the connection is built anew in each turn, so the first action's engine
    // call cannot satisfy the second.
    for (const char* action : {"accept", "accept_id"}) {
      FakeDeviceSync devices("A");
      devices.reply(action, wrapped("share", receivedShare(returned.toStdString())));
      Value request = json(R"({"token":"tttttttttttttttttttttttttttttttttttttttt","id":"S1"})");
      request.set("action", action);
      QCOMPARE(outcome(devices, request, receivedShare(shown.toStdString())), expected);
      if (expected.isEmpty()) {
        QCOMPARE(devices.mirrored(), std::vector<std::string>{"sharing/accept"});
        // The engine is told the owner of the returned share, B, and not the signed-in account.
        // The quotation marks belong to the expected value because text() gives the JSON form of
        // the string.
        QCOMPARE(text(*devices.engine.calls[0].find("command")->find("owner_account")), QStringLiteral("\"B\""));
      } else {
        QVERIFY(devices.engine.calls.empty());
      }
    }
  }

  // Declining grants nothing, so a returned generation of 9 against a shown 3 passes, where
  // accepting would fail. A preview likewise leaves the engine untouched.
  void answersThatNeedNoConsentAreNotChecked() {
    FakeDeviceSync devices("A");
    devices.reply("decline_id", receivedShare(R"({"state":"declined","generation":9})"));
    devices.reply("preview", wrapped("share", receivedShare()));
    QCOMPARE(outcome(devices, json(R"({"action":"decline_id","id":"S1"})"), receivedShare()), QString());
    QCOMPARE(outcome(devices, json(R"({"action":"preview","token":"t"})")), QString());
    QVERIFY(devices.engine.calls.empty());
    // A reply that is the share itself counts as the share.
    devices.reply("accept_id", receivedShare(R"({"state":"active","recipient_account":"A"})"));
    // No shown share is passed, so there is nothing to compare with, yet the acceptance is still
    // mirrored. It is the first engine call of this test, which is why the list below has one
    // entry.
    QCOMPARE(outcome(devices, json(R"({"action":"accept_id","id":"S1"})")), QString());
    QCOMPARE(devices.mirrored(), std::vector<std::string>{"sharing/accept"});
  }

  void endedSharesAreRevokedOncePerRunAndTheListIsPublished() {
    // Held in an optional so that the connection can be destroyed and built again in the same
    // storage further down.
    std::optional<FakeDeviceSync> devices;
    devices.emplace("A");
    // Of the three shares one is to be revoked: S1 has ended and has a text id. The share with the
    // number 7 as its id has ended too but is passed over, and S2 is still active.
    devices->reply("list", desktop_testing::shareList({ownShare(R"({"state":"declined"})"), ownShare(R"({"id":7,"state":"revoked"})"),
                                   ownShare(R"({"id":"S2","state":"active"})")}));
    QCOMPARE(outcome(*devices, json(R"({"action":"list"})")), QString());
    // Listing again finds S1 ended as before, but its revoke is already recorded for this
    // connection and is not repeated.
    QCOMPARE(outcome(*devices, json(R"({"action":"list"})")), QString());
    QCOMPARE(devices->mirrored(), std::vector<std::string>{"sharing/revoke"});
    QCOMPARE(commandText(*devices, 0), std::string(R"({"action":"revoke","share_id":"S1"})"));
    const Value published = SharingClient::channel(*devices)->value();
    QCOMPARE(text(*published.find("account_id")), QStringLiteral("\"A\""));
    // The published list keeps all three shares, ended ones and the one with the numeric id
    // included; revoking does not filter it.
    QCOMPARE(published.find("shares")->as_array().size(), std::size_t(3));
    QCOMPARE(devices->revision, std::int64_t(0));

    // The tables go with the connection: one made in the same place starts
    // without them.
    const void* place = &*devices;
    devices.reset();
    devices.emplace("A");
    // The equal address gives the next checks their force: a table found by address alone and not
    // cleared at destruction would hand the old connection's entries to the new one.
    QCOMPARE(static_cast<const void*>(&*devices), place);
    QVERIFY(SharingClient::channel(*devices)->value().is_null());
    // S1 is revoked again here, which shows that the record of mirrored endings was dropped along
    // with the published list.
    devices->reply("list", desktop_testing::shareList({ownShare(R"({"state":"declined"})")}));
    QCOMPARE(outcome(*devices, json(R"({"action":"list"})")), QString());
    QCOMPARE(devices->mirrored(), std::vector<std::string>{"sharing/revoke"});
  }

  void aFailedRevokeOfAnEndedShareStopsThePublishing() {
    FakeDeviceSync devices("A");
    devices.engine.answers["sharing/revoke"].failure = zelvan::ui::StorageFailure("not_allowed", "Refused.");
    devices.reply("list", desktop_testing::shareList({ownShare(R"({"state":"expired"})")}));
    // The engine's own failure reaches the caller with its text unchanged, and the list is not
    // published, so no screen is shown shares whose ending the engine has not taken in.
    QCOMPARE(outcome(devices, json(R"({"action":"list"})")), QStringLiteral("Refused."));
    QVERIFY(SharingClient::channel(devices)->value().is_null());
    devices.engine.answers.clear();
    QCOMPARE(outcome(devices, json(R"({"action":"list"})")), QString());
    // Two calls for one share: an ending counts as mirrored only once the engine has accepted it,
    // so a failed revoke is tried again by the next list.
    QCOMPARE(devices.mirrored(), (std::vector<std::string>{"sharing/revoke", "sharing/revoke"}));
    QVERIFY(!SharingClient::channel(devices)->value().is_null());
  }

  void blockNeedsItsConfirmationAndAnswersAFreshList() {
    FakeDeviceSync devices("A");
    devices.reply("block", json(R"({"blocked":false})"));
    devices.reply("list", desktop_testing::shareList({receivedShare(R"({"state":"revoked"})")}));
    QCOMPARE(outcome(devices, json(R"({"action":"block","id":"S1"})")), SharingClient::kBlockNotConfirmed);
    // Without the confirmation the request stops at once; no fresh list is fetched and nothing is
    // published.
    QCOMPARE(devices.actions(), std::vector<std::string>{"block"});
    QVERIFY(SharingClient::channel(devices)->value().is_null());

    // The prepared reply is still at the front of its queue after the first call, so it is altered
    // in place.
    devices.replies["block"].front().value = json(R"({"blocked":true})");
    const Value reply = zelvan::testing::wait(SharingClient(devices).request(json(R"({"action":"block","id":"S1"})")));
    // The record covers both calls: the refused block, then the confirmed one followed by its
    // list.
    QCOMPARE(devices.actions(), (std::vector<std::string>{"block", "block", "list"}));
    QVERIFY(reply.find("blocked")->as_bool());
    // The answer joins the two replies, with "blocked" from the first and "shares" from the
    // second. The list gets the full treatment of an ordinary one: the revoked share is mirrored
    // and the list published.
    QCOMPARE(reply.find("shares")->as_array().size(), std::size_t(1));
    QCOMPARE(devices.mirrored(), std::vector<std::string>{"sharing/revoke"});
    QVERIFY(!SharingClient::channel(devices)->value().is_null());
  }

  // A receipt is a text that is not empty. The number 5 is refused just as an absent id is, so the
  // user is not told of a report without a usable receipt.
  void aReportNeedsItsReceipt_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("expected");
    QTest::newRow("receipt") << R"({"report_id":"R1"})" << "";
    QTest::newRow("empty receipt") << R"({"report_id":""})" << SharingClient::kReportNotConfirmed;
    QTest::newRow("no receipt") << R"({})" << SharingClient::kReportNotConfirmed;
    QTest::newRow("numeric receipt") << R"({"report_id":5})" << SharingClient::kReportNotConfirmed;
  }
  void aReportNeedsItsReceipt() {
    QFETCH(QString, reply);
    QFETCH(QString, expected);
    FakeDeviceSync devices("A");
    devices.reply("report", json(reply.toStdString()));
    QCOMPARE(outcome(devices, json(R"({"action":"report","id":"S1","reason":"spam"})")), expected);
  }

  // The service request is made to fail, yet the engine has already been told to revoke. With the
  // order reversed, a service failure would leave the local grant in force.
  void revokingEndsTheLocalExchangeFirst() {
    FakeDeviceSync devices("A");
    devices.fail("revoke", QStringLiteral("Account request failed"));
    QCOMPARE(outcome(devices, json(R"({"action":"revoke","id":"S1"})")), QStringLiteral("Account request failed"));
    QCOMPARE(devices.mirrored(), std::vector<std::string>{"sharing/revoke"});
    QCOMPARE(commandText(devices, 0), std::string(R"({"action":"revoke","share_id":"S1"})"));
  }

  // The mirrored column names the single engine call expected, or is empty when there must be
  // none.
  void preparingLocallyRemirrorsTheListedShare_data() {
    QTest::addColumn<QString>("listed");  // JSON list of shares
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("mirrored");
    // Kept as JSON text so that rows can build lists by joining strings, including the list that
    // holds the same share twice.
    const std::string own = text(ownShare(R"({"state":"active"})")).toStdString();
    const std::string received = text(receivedShare(R"({"state":"active","recipient_account":"A"})")).toStdString();
    QTest::newRow("own share from its publisher") << QString::fromStdString("[" + own + "]") << "D1" << ""
                                                  << "sharing/authorize";
    // An own share can be prepared just on the device that published it, here D1. The received
    // share in the next row names P9 as publisher and still passes on D1, so the rule does not
    // apply to shares from others.
    QTest::newRow("own share from another device")
        << QString::fromStdString("[" + own + "]") << "D2" << SharingClient::kUsePublisher << "";
    QTest::newRow("accepted received share") << QString::fromStdString("[" + received + "]") << "D1" << ""
                                             << "sharing/accept";
    // The id must match exactly one listed share; two entries for S1 are treated like none, since
    // neither can be preferred.
    QTest::newRow("listed twice") << QString::fromStdString("[" + own + "," + own + "]") << "D1"
                                  << SharingClient::kNoLongerAvailable << "";
    QTest::newRow("not listed") << "[]" << "D1" << SharingClient::kNoLongerAvailable << "";
    // The request fails, but the ending is still mirrored: a revoke reaches the engine although
    // the caller gets an error.
    QTest::newRow("ended") << QString::fromStdString("[" + text(ownShare(R"({"state":"expired"})")).toStdString() +
                                                     "]")
                           << "D1" << SharingClient::kEnded << "sharing/revoke";
    QTest::newRow("pending received share")
        << QString::fromStdString("[" + text(receivedShare()).toStdString() + "]") << "D1"
        << SharingClient::kAcceptanceRequired << "";
  }
  void preparingLocallyRemirrorsTheListedShare() {
    QFETCH(QString, listed);
    QFETCH(QString, device);
    QFETCH(QString, expected);
    QFETCH(QString, mirrored);
    FakeDeviceSync devices("A", device.toStdString());
    devices.reply("list", wrapped("shares", json(listed.toStdString())));
    QCOMPARE(outcome(devices, json(R"({"action":"prepare_local","id":"S1"})")), expected);
    // The action itself is not sent to the account service; what goes out is a list request, and
    // the share is looked up in its reply.
    QCOMPARE(devices.actions(), std::vector<std::string>{"list"});
    std::vector<std::string> wanted;
    if (!mirrored.isEmpty()) wanted.push_back(mirrored.toStdString());
    QCOMPARE(devices.mirrored(), wanted);
  }

  // State and generation agree between the two shares, so the media choice decides: the user saw
  // true and the list now says false. The grant is not renewed on the old consent.
  void preparingLocallyChecksTheShownShare() {
    FakeDeviceSync devices("A");
    devices.reply("list", desktop_testing::shareList({ownShare(R"({"state":"active","include_media":false})")}));
    QCOMPARE(outcome(devices, json(R"({"action":"prepare_local","id":"S1"})"), ownShare(R"({"state":"active"})")),
             SharingClient::kMediaChanged);
    QVERIFY(devices.engine.calls.empty());
  }

  // Each row changes one thing between the request and its reply. The device row signs in to the
  // same account A as D2, so an equal account id is not enough to keep a reply.
  void aChangeOfAccountDeviceOrEndpointDropsTheReply_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("account") << "account";
    QTest::newRow("device") << "device";
    QTest::newRow("endpoint") << "endpoint";
    QTest::newRow("recording") << "capturing";
  }
  void aChangeOfAccountDeviceOrEndpointDropsTheReply() {
    QFETCH(QString, change);
    FakeDeviceSync devices("A");
    zelvan::ui::Latch held;
    Value reply = wrapped("share", receivedShare(R"({"state":"accepted_waiting_owner","recipient_account":"A"})"));
    // Generation 4 makes this a reply that would pass the acceptance checks against the shown 3,
    // so its refusal can come from the change alone.
    reply.find("share")->set("generation", 4);
    devices.hold("accept_id", reply, held);
    // The order matters: the hold is in place before the start, the run then waits at the service
    // request, and the change happens before the latch opens.
    auto run = zelvan::testing::started(acceptById(devices));
    if (change == "account") devices.signIn("C");
    if (change == "device") devices.signIn("A", "D2");
    if (change == "endpoint") devices.setEndpoint("E2");
    if (change == "capturing") devices.setCapturing(true);
    held.open();
    QVERIFY(run->done);
    // All four changes end in the same sentence, recording included. If the run had not failed,
    // value_or would give an empty string and the comparison would report it.
    QCOMPARE(run->otherFailure.value_or(QString()), SharingClient::kAccountChanged);
    QVERIFY(devices.engine.calls.empty());
  }

  // Here the service has already answered and the wait is inside the engine call. Leaving the
  // foreground at that point still ends the request as a changed account, so the check is made
  // again after the engine answers and not just before it is asked.
  void theEngineIsAskedOnlyWhileTheCallIsCurrent() {
    FakeDeviceSync devices("A");
    zelvan::ui::Latch engineHeld;
    devices.engine.answers["sharing/authorize"].hold = engineHeld;
    Value reply = wrapped("share", ownShare());
    devices.reply("create", reply);
    auto run = zelvan::testing::started(createFor(devices));
    // Confirms that the run is really suspended in the engine; otherwise the change below would
    // come too late to test anything.
    QVERIFY(!run->done);
    devices.setForeground(false);
    engineHeld.open();
    QVERIFY(run->done);
    QCOMPARE(run->otherFailure.value_or(QString()), SharingClient::kAccountChanged);
  }

  void theCallersMapsStayUnchanged() {
    FakeDeviceSync devices("A");
    devices.reply("block", json(R"({"blocked":true})"));
    devices.reply("list", desktop_testing::shareList({}));
    const Value request = json(R"({"action":"block","id":"S1"})");
    Value copy = request;
    zelvan::testing::wait(SharingClient(devices).request(copy));
    QVERIFY(copy == request);
    // The request must go out exactly as the caller wrote it, with nothing added. Index 0 is the
    // block; the list that follows it is a request of its own.
    QVERIFY(devices.requests[0] == request);
  }
};

// Supplies the main function. The generated file included after it is needed because a class with
// Q_OBJECT is defined in this source file, and its meta-object is how Qt Test finds the slots.
ZELVAN_QT_TEST_GUILESS_MAIN(SharingClientTest)
#include "sharing_client_test.moc"
