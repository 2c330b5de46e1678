// Inviting a device over a scripted transport and engine: the time stamps
// of the account clock, the exchange with the account service, the watch,
// session changes, cancelling, and the device connection's pairing
// requests and clock wait.
#include <QCoreApplication>
#include <QTest>

#include <algorithm>

#include "devices/device_pairing.h"
#include "qt_test.h"
#include "testing/device_pairing_rig.h"
#include "testing/device_sync_rig.h"

using namespace device_sync_fixture;
using zelvan::ui::DevicePairing;
using zelvan::ui::Latch;

using namespace device_pairing_fixture;

// Pairing requests are numbered from 1 for each connection object, and a test finishes one by its
// number. A rig that went through created() has used up request 1 and starts with empty logs, so
// the next request in such a test is number 2.
class DevicePairingTest : public QObject {
  Q_OBJECT

 private slots:
  void createStampsTheAccountClockAndRunsTheExchange() {
    PairingRig rig;
    // Read before the create starts, while the rig's clock stands still, so the stamp can be
    // compared exactly. Creation is stamped with the earliest bound of the account clock, while
    // the advance below takes the latest bound.
    const std::int64_t earliest = rig.earliest();
    auto create = start(rig.pairing->create());
    QVERIFY(rig.pairing->busy());
    QCOMPARE(rig.engineCommands("pairing/create").size(), std::size_t(1));
    QCOMPARE(pairingStamp(rig.engineCommands("pairing/create")[0]), std::to_string(earliest));
    QCOMPARE(rig.pairing->qr(), std::optional<QString>("quadrel:pair-c1"));
    // The invitation itself must not carry the code; the text to draw is available only through
    // qr().
    QCOMPARE(rig.pairing->invitation().find("code"), nullptr);
    const auto sent = rig.script->sent("pairing");
    QCOMPARE(sent.size(), std::size_t(1));
    QCOMPARE(text(sent[0]), text(json(R"({"action":"pairing","id":1,"request":)" + std::string(kPairingPublish) + "}")));

    rig.advanceMs(5);
    std::int64_t latest = 0;
    // Records the latest bound from inside the poll that delivers the answer, since the clock has
    // moved on from the start of the test. The advance command must carry that same number.
    rig.script->duringPoll = [&rig, &latest]() { latest = rig.latest(); };
    rig.answer(1, kPairingLaptopView);
    // The hook refers to a local that is destroyed before the rig, so it is taken off once it has
    // served.
    rig.script->duringPoll = nullptr;
    QVERIFY(create->done);
    QCOMPARE(create->value, std::optional<bool>(true));
    QCOMPARE(text(rig.script->sent("pairing_done").at(0)), std::string(R"({"action":"pairing_done","id":1})"));
    const auto advance = rig.engineCommands("pairing/advance");
    QCOMPARE(advance.size(), std::size_t(1));
    QCOMPARE(text(*advance[0].find("view")), text(json(kPairingLaptopView)));
    QCOMPARE(text(*advance[0].find("peer_name")), std::string("\"Laptop\""));
    QCOMPARE(pairingStamp(advance[0]), std::to_string(latest));
    QVERIFY(!rig.pairing->busy());
    QVERIFY(rig.pairing->watching());
    QCOMPARE(rig.pairing->error(), std::optional<QString>());
  }

  void thePeerNameComesFromTheAccountDeviceList_data() {
    QTest::addColumn<QString>("view");
    QTest::addColumn<QString>("name");
    QTest::newRow("offer of another device") << kPairingLaptopView << "Laptop";
    // When this device issued the offer, the other side is the peer of the claim, so D3 is looked
    // up and gives Phone. An offer issued by another device is looked up by its issuer instead.
    QTest::newRow("own offer, claimed")
        << R"({"offer":{"issuer":{"device_id":"D1","endpoint_id":"e1"}},"claim":{"peer":{"device_id":"D3","endpoint_id":"e3"}}})"
        << "Phone";
    QTest::newRow("own offer, not claimed") << R"({"offer":{"issuer":{"device_id":"D1","endpoint_id":"e1"}}})"
                                            << "Paired device";
    // The device D2 is in the account's list, but with another endpoint. A matching device id
    // alone must not lend the listed name to an unknown endpoint.
    QTest::newRow("endpoint not the listed one")
        << R"({"offer":{"issuer":{"account_id":"A","device_id":"D2","endpoint_id":"e9"}}})" << "Paired device";
    QTest::newRow("unknown device") << R"({"offer":{"issuer":{"device_id":"D7","endpoint_id":"e7"}}})"
                                    << "Paired device";
  }
  void thePeerNameComesFromTheAccountDeviceList() {
    QFETCH(QString, view);
    QFETCH(QString, name);
    PairingRig rig;
    auto create = start(rig.pairing->create());
    rig.answer(1, view.toStdString());
    QVERIFY(create->done);
    const auto advance = rig.engineCommands("pairing/advance");
    QCOMPARE(advance.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(advance[0].find("peer_name")->as_string()), name);
  }

  void aFailedCreateShowsItsSentence_data() {
    QTest::addColumn<QString>("created");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("engineFails");
    // An empty operation means the create has to fail before it asks the account service, so no
    // answer is scripted for it. A request that is text instead of an object ends it that early.
    QTest::newRow("no request object") << R"({"id":"I1","phase":"waiting","request":"x","qr":"q"})" << "" << false;
    QTest::newRow("engine failure") << kPairingCreated << "" << true;
    QTest::newRow("service failure") << kPairingCreated << R"({"phase":"failed","error":"not_authorized"})" << false;
    // The service reports success here, but the value holds no offer. That must fail the create
    // before the view reaches the engine's advance command.
    QTest::newRow("view without offer") << kPairingCreated << R"({"phase":"done","value":{"accepted":true}})" << false;
  }
  void aFailedCreateShowsItsSentence() {
    QFETCH(QString, created);
    QFETCH(QString, operation);
    QFETCH(bool, engineFails);
    PairingRig rig;
    rig.engine.answers["pairing/create"].data = json(created.toStdString());
    if (engineFails) rig.engine.answers["pairing/create"].failure = StorageFailure("storage", "Disk full.");
    auto create = start(rig.pairing->create());
    if (!operation.isEmpty()) rig.finish(1, operation.toStdString());
    QVERIFY(create->done);
    QCOMPARE(create->value, std::optional<bool>(false));
    QCOMPARE(rig.pairing->error(), std::optional<QString>(DevicePairing::kCreateFailed));
    QVERIFY(!rig.pairing->busy());
    QVERIFY(rig.engineCommands("pairing/advance").empty());
  }

  void withoutTheAccountClockItWaitsAndGivesUp() {
    PairingRig rig(false);
    auto create = start(rig.pairing->create());
    // Twenty turns of 100 ms cover 2000 ms. A create that is still waiting after that fails the
    // check below instead of hanging the test.
    for (int wait = 0; wait < 20 && !create->done; ++wait) rig.turn(100);
    QVERIFY(create->done);
    QCOMPARE(create->value, std::optional<bool>(false));
    QCOMPARE(rig.pairing->error(), std::optional<QString>(DevicePairing::kClockUnavailable));
    QVERIFY(rig.engineCommands("pairing/create").empty());
    // Refreshes at 0, 1000 and 2000 ms: never two within a second.
    QCOMPARE(rig.script->sent("refresh").size(), std::size_t(3));
    QVERIFY(rig.script->sent("pairing").empty());
  }

  void theClockArrivingDuringTheWaitIsUsed() {
    PairingRig rig(false);
    auto create = start(rig.pairing->create());
    rig.turn(100);
    // Changes what the transport reports while the create is already waiting, so a later poll
    // takes a clock sample and the create goes on without being started again.
    rig.script->idle.find("status")->set("account_clock", json(kPairingClockReport));
    rig.turn(100);
    rig.turn(100);
    QVERIFY(!rig.engineCommands("pairing/create").empty());
    rig.answer(1, kPairingLaptopView);
    QCOMPARE(rig.pairing->error(), std::optional<QString>());
    QCOMPARE(create->value, std::optional<bool>(true));
  }

  void nothingStartsUnlessAllowed_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("capturing") << "capturing";
    QTest::newRow("background") << "background";
    QTest::newRow("inactive") << "inactive";
  }
  void nothingStartsUnlessAllowed() {
    QFETCH(QString, state);
    PairingRig rig;
    if (state == "capturing") rig.sync->setCapturing(true);
    if (state == "background") rig.sync->setForeground(false);
    if (state == "inactive") rig.report(patched(pairingStatus(), R"({"active":false})"));
    // Entries made while the state was set up are dropped, so the empty log at the end speaks for
    // create, restore and poll alone.
    rig.engine.calls.clear();
    QCOMPARE(wait(rig.pairing->create()), false);
    wait(rig.pairing->restore(true));
    wait(rig.pairing->poll());
    QVERIFY(rig.engine.calls.empty());
    QVERIFY(rig.pairing->invitation().as_object().empty());
  }

  void eachWatchTickAsksTheEngineAndTheService() {
    PairingRig rig;
    rig.created();
    rig.engine.answers["pairing/status"].data = json(R"({"id":"I1","phase":"waiting","expires_at_ms":1300000})");
    // This reply names no expiry, while the status reply above does. The expiry checked further
    // down therefore shows that replies for the same id are merged, not swapped.
    rig.engine.answers["pairing/advance"].data = json(R"({"id":"I1","phase":"paired","peer":{"device_id":"D2"}})");
    rig.turn(1000 - 2);
    const auto status = rig.engineCommands("pairing/status");
    QCOMPARE(status.size(), std::size_t(1));
    QVERIFY(status[0].find("now_ms")->is_integer());
    QCOMPARE(text(rig.script->sent("pairing").at(0)),
             std::string(R"({"action":"pairing","id":2,"request":{"op":"get","id":"I1"}})"));
    rig.answer(2, kPairingLaptopView);
    QCOMPARE(text(*rig.pairing->invitation().find("phase")), std::string("\"paired\""));
    QCOMPARE(text(*rig.pairing->invitation().find("expires_at_ms")), std::string("1300000"));
    QCOMPARE(rig.pairing->qr(), std::optional<QString>());
    // A finished pairing changes who is approved: the list is read again from the engine, passed
    // to the transport as approvals, and followed by a refresh.
    QCOMPARE(rig.engine.routes().back(), std::string("peers/list"));
    const auto actions = rig.script->actions();
    QVERIFY(std::find(actions.begin(), actions.end(), "approvals") != actions.end());
    QCOMPARE(actions.back(), std::string("refresh"));
    // An ended invitation is not watched further.
    rig.engine.calls.clear();
    // Three watch periods of 1000 ms pass, so a watch that was still running would have asked the
    // engine again.
    rig.turn(3000);
    QVERIFY(rig.engineCommands("pairing/status").empty());
  }

  void aTerminalStatusEndsTheInvitation_data() {
    QTest::addColumn<QString>("phase");
    QTest::addColumn<bool>("reloads");
    // An expired invitation leaves the approved devices as they were, so the peers are not read
    // again. Revoked and paired may both have changed them.
    QTest::newRow("expired") << "expired" << false;
    QTest::newRow("revoked") << "revoked" << true;
    QTest::newRow("paired") << "paired" << true;
  }
  void aTerminalStatusEndsTheInvitation() {
    QFETCH(QString, phase);
    QFETCH(bool, reloads);
    PairingRig rig;
    rig.created();
    rig.engine.answers["pairing/status"].data = invitationIn(phase.toStdString());
    wait(rig.pairing->poll());
    QCOMPARE(rig.pairing->qr(), std::optional<QString>());
    QVERIFY(!rig.pairing->running());
    const auto routes = rig.engine.routes();
    QCOMPARE(std::find(routes.begin(), routes.end(), "peers/list") != routes.end(), reloads);
    QVERIFY(rig.script->sent("pairing").empty());
  }

  void aStatusOfAnotherInvitationReplacesTheStoredFields() {
    PairingRig rig;
    rig.engine.answers["pairing/create"].data =
        json(R"({"id":"I1","phase":"waiting","issuer":{"device_id":"D1"},"request":{"op":"create"}})");
    rig.created();
    rig.engine.answers["pairing/status"].data = json(R"({"id":"I2","phase":"waiting"})");
    rig.engine.answers["pairing/advance"].data = json(R"({"id":"I2","phase":"waiting","peer":null})");
    auto pass = start(rig.pairing->poll());
    // Read while the pass still waits for the account service, so this is the effect of the status
    // reply alone. The issuer of I1 is gone because a reply with another id replaces the stored
    // fields.
    QCOMPARE(text(rig.pairing->invitation()), std::string(R"({"id":"I2","phase":"waiting"})"));
    rig.answer(2, kPairingLaptopView);
    QVERIFY(pass->done);
    QCOMPARE(text(rig.pairing->invitation()), std::string(R"({"id":"I2","phase":"waiting","peer":null})"));
    // The same id keeps what the reply does not name.
    rig.engine.answers["pairing/status"].data = json(R"({"id":"I2","expires_at_ms":5})");
    auto again = start(rig.pairing->poll());
    QCOMPARE(text(rig.pairing->invitation()),
             std::string(R"({"id":"I2","phase":"waiting","peer":null,"expires_at_ms":5})"));
    rig.answer(3, kPairingLaptopView);
    QVERIFY(again->done);
  }

  void anExchangeStopsAfterTwoSteps() {
    PairingRig rig;
    // Every advance reply asks for another request. Without the limit of two steps, one create
    // would keep exchanging for as long as such replies came.
    rig.engine.answers["pairing/advance"].data = json(R"({"id":"I1","phase":"waiting","request":{"op":"claim"}})");
    auto create = start(rig.pairing->create());
    rig.answer(1, kPairingLaptopView);
    rig.answer(2, kPairingLaptopView);
    QVERIFY(create->done);
    QCOMPARE(rig.script->sent("pairing").size(), std::size_t(2));
    QCOMPARE(text(*rig.script->sent("pairing")[1].find("request")), std::string(R"({"op":"claim"})"));
    // The next tick goes on with the stored request.
    rig.turn(1000);
    QCOMPARE(rig.script->sent("pairing").size(), std::size_t(3));
    // A tick would otherwise send a plain get for the invitation; the request left over from the
    // last advance takes its place.
    QCOMPARE(text(*rig.script->sent("pairing")[2].find("request")), std::string(R"({"op":"claim"})"));
  }

  void aWatchFailureIsShownAndRetried() {
    PairingRig rig;
    rig.created();
    auto pass = start(rig.pairing->poll());
    rig.finish(2, R"({"phase":"failed","error":"service_unavailable"})");
    QVERIFY(pass->done);
    QCOMPARE(rig.pairing->error(), std::optional<QString>(DevicePairing::kWatchFailed));
    // A failed watch step is shown as an error only. The invitation stays, so the next poll can
    // ask again as request 3 and clear the error.
    QCOMPARE(text(*rig.pairing->invitation().find("id")), std::string("\"I1\""));
    auto retry = start(rig.pairing->poll());
    rig.answer(3, kPairingLaptopView);
    QVERIFY(retry->done);
    QCOMPARE(rig.pairing->error(), std::optional<QString>());
  }

  void aSessionChangeDropsTheInvitationAndLateReplies() {
    PairingRig rig;
    rig.created();
    Latch hold;
    rig.engine.answers["pairing/status"].hold = hold;
    auto pass = start(rig.pairing->poll());
    // Signing out while the engine still holds its answer changes the connection's session. The
    // answer released afterwards belongs to the old session and must neither bring the invitation
    // back nor set an error.
    wait(rig.sync->signOut());
    QVERIFY(rig.pairing->invitation().as_object().empty());
    QVERIFY(!rig.pairing->watching());
    hold.open();
    QCoreApplication::processEvents();
    QVERIFY(pass->done);
    QVERIFY(rig.pairing->invitation().as_object().empty());
    QCOMPARE(rig.pairing->error(), std::optional<QString>());
  }

  // A pairing that goes while one of its steps waits is left alone when the
  // wait ends: the step ends, failing nothing, and nothing more is asked of
  // the engine or the account service.
  void aPairingGoneDuringAStepIsLeftAlone_data() {
    QTest::addColumn<QString>("step");
    // An abandoned create reports false, because no invitation came of it. An abandoned poll or
    // restore simply ends, which the rig records as true.
    QTest::addColumn<bool>("value");
    QTest::newRow("creating, the engine holding its answer") << "create" << false;
    QTest::newRow("the exchange, awaiting the other device's view") << "exchange" << false;
    QTest::newRow("watching, the engine holding the status") << "poll" << true;
    QTest::newRow("restoring, the engine holding the status") << "restore" << true;
  }
  void aPairingGoneDuringAStepIsLeftAlone() {
    QFETCH(QString, step);
    QFETCH(bool, value);
    PairingRig rig;
    // Only a poll needs an existing invitation; the other steps start from an empty pairing.
    if (step == "poll") rig.created();
    Latch hold;
    if (step == "create") rig.engine.answers["pairing/create"].hold = hold;
    if (step == "poll" || step == "restore") rig.engine.answers["pairing/status"].hold = hold;
    std::shared_ptr<Outcome<bool>> pass;
    if (step == "poll") {
      pass = start(rig.pairing->poll());
    } else if (step == "restore") {
      pass = start(rig.pairing->restore());
    } else {
      pass = start(rig.pairing->create());
    }
    QVERIFY(!pass->done);
    // Counted before the pairing goes, so a call or request made after the wait shows up as a
    // difference.
    const std::size_t calls = rig.engine.calls.size();
    const std::size_t sent = rig.script->sent("pairing").size();
    rig.pairing.reset();
    hold.open();
    // The exchange waits for the account service and not for the latch, so its late answer has to
    // be delivered through the connection, which is still there.
    if (step == "exchange") rig.answer(1, kPairingLaptopView);
    rig.turn(1000);
    QVERIFY(pass->done);
    QCOMPARE(pass->failure, std::optional<std::string>());
    QCOMPARE(pass->value, std::optional<bool>(value));
    QCOMPARE(rig.engine.calls.size(), calls);
    QCOMPARE(rig.script->sent("pairing").size(), sent);
  }

  void cancelClearsHereInTheEngineAndAtTheService() {
    PairingRig rig;
    rig.created();
    auto cancel = start(rig.pairing->cancel());
    // Checked before the service has answered: the local invitation and its watch go first, so a
    // slow or failing service cannot keep them alive.
    QVERIFY(rig.pairing->invitation().as_object().empty());
    QVERIFY(!rig.pairing->watching());
    QCOMPARE(rig.pairing->qr(), std::optional<QString>());
    QCOMPARE(rig.engine.routes(), strings({"pairing/clear"}));
    QCOMPARE(text(*rig.engine.calls[0].find("command")), std::string(R"({"action":"clear"})"));
    QCOMPARE(text(rig.script->sent("pairing").at(0)),
             std::string(R"({"action":"pairing","id":2,"request":{"op":"cancel","id":"I1"}})"));
    // The service's failure is swallowed, as the invitation is already cleared here and in the
    // engine. Only a failure of the engine's clear reaches the caller, as the second half shows.
    rig.finish(2, R"({"phase":"failed","error":"connection_unavailable"})");
    QVERIFY(cancel->done);
    QVERIFY(!cancel->failure);
    QCOMPARE(rig.pairing->error(), std::optional<QString>());

    // Without an invitation only the engine hears of it; its failure reaches
    // the caller.
    rig.script->log.clear();
    rig.engine.answers["pairing/clear"].failure = StorageFailure("storage", "Disk full.");
    auto bare = start(rig.pairing->cancel());
    QVERIFY(bare->done);
    QCOMPARE(bare->code, std::optional<QString>("storage"));
    QVERIFY(rig.script->sent("pairing").empty());
  }

  void restoreReloadsTheSavedInvitation_data() {
    QTest::addColumn<bool>("showCode");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("watching");
    QTest::addColumn<bool>("reloads");
    QTest::newRow("running, with its code")
        << true << R"({"id":"I1","phase":"waiting","code":"c1","qr":"quadrel:pair-c1"})" << true << false;
    QTest::newRow("running") << false << R"({"id":"I1","phase":"waiting"})" << true << false;
    // An engine with nothing stored answers null, which has to be taken as no invitation, leaving
    // nothing to watch.
    QTest::newRow("nothing stored") << false << "null" << false << false;
    // The pairing may have been completed while nobody watched, so a restore that finds it paired
    // reads the peers again, as a watch step would.
    QTest::newRow("paired meanwhile") << false << R"({"id":"I1","phase":"paired"})" << false << true;
  }
  void restoreReloadsTheSavedInvitation() {
    QFETCH(bool, showCode);
    QFETCH(QString, reply);
    QFETCH(bool, watching);
    QFETCH(bool, reloads);
    PairingRig rig;
    rig.engine.answers[showCode ? "pairing/show" : "pairing/status"].data = json(reply.toStdString());
    wait(rig.pairing->restore(showCode));
    QCOMPARE(rig.engine.routes().at(0), std::string(showCode ? "pairing/show" : "pairing/status"));
    QCOMPARE(rig.pairing->watching(), watching);
    // Only the show route returns the QR text; a restore through the status leaves qr() empty even
    // though the invitation runs.
    QCOMPARE(rig.pairing->qr().has_value(), showCode);
    const auto routes = rig.engine.routes();
    QCOMPARE(std::find(routes.begin(), routes.end(), "peers/list") != routes.end(), reloads);
    QVERIFY(!rig.pairing->busy());
  }

  void aFailedRestoreShowsItsSentence() {
    PairingRig rig;
    rig.engine.answers["pairing/status"].failure = StorageFailure("storage", "Disk full.");
    wait(rig.pairing->restore());
    QCOMPARE(rig.pairing->error(), std::optional<QString>(DevicePairing::kRestoreFailed));
  }

  void pairingRequestsGoOneAtATimeAndWaitFiveSeconds() {
    PairingRig rig;
    auto first = start(rig.sync->requestPairing(json(R"({"op":"get","id":"I1"})")));
    auto second = start(rig.sync->requestPairing(json(R"({"op":"get","id":"I1"})")));
    QVERIFY(second->done);
    // The second request is refused immediately, with the same text as a missing account, and the
    // first one is left waiting.
    QCOMPARE(second->failure, std::optional<std::string>(DeviceSync::kPairingRequiresAccount.toStdString()));
    rig.turn(5000);
    QVERIFY(first->done);
    QCOMPARE(first->failure, std::optional<std::string>(DeviceSync::kPairingTimedOut.toStdString()));
    // The late result of the timed-out request is only acknowledged.
    auto third = start(rig.sync->requestPairing(json(R"({"op":"get","id":"I1"})")));
    // The third request has number 2, so the late result of number 1 must not complete it. The
    // result is still acknowledged to the transport.
    rig.answer(1, kPairingLaptopView);
    QVERIFY(!third->done);
    QCOMPARE(text(rig.script->sent("pairing_done").back()), std::string(R"({"action":"pairing_done","id":1})"));
    rig.answer(2, R"({"accepted":true})");
    QCOMPARE(third->value ? text(*third->value) : std::string(), std::string(R"({"accepted":true})"));
  }

  // A finished request whose reply is no map fails the poll pass, which is
  // acknowledged and shown as a paused connection; the request itself
  // waits for its own time-out.
  void aReplyThatIsNoMapFailsThePassAndTheRequestTimesOut() {
    PairingRig rig;
    auto get = start(rig.sync->requestPairing(json(R"({"op":"get","id":"I1"})")));
    // The payload is a JSON text instead of an object. The acknowledgement goes out before the
    // value is examined, so the transport hears of it although the pass then fails.
    rig.answer(1, R"("accepted")");
    QCOMPARE(text(rig.script->sent("pairing_done").back()), std::string(R"({"action":"pairing_done","id":1})"));
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kPaused));
    QVERIFY(!get->done);
    rig.turn(5000);
    QCOMPARE(get->failure, std::optional<std::string>(DeviceSync::kPairingTimedOut.toStdString()));
  }

  void onlyACancelGoesOutWhileTheAccountIsInactive() {
    PairingRig rig;
    rig.report(patched(pairingStatus(), R"({"active":false})"));
    auto get = start(rig.sync->requestPairing(json(R"({"op":"get","id":"I1"})")));
    QVERIFY(get->done);
    QCOMPARE(get->failure, std::optional<std::string>(DeviceSync::kPairingRequiresAccount.toStdString()));
    auto cancel = start(rig.sync->requestPairing(json(R"({"op":"cancel","id":"I1"})")));
    // Still waiting means the cancel was accepted and sent; the get above failed without reaching
    // the transport, so exactly one request is in the log.
    QVERIFY(!cancel->done);
    QCOMPARE(rig.script->sent("pairing").size(), std::size_t(1));
  }

  void aRefusedPairingRequestFailsAtOnce() {
    PairingRig rig;
    rig.script->refused.insert("pairing");
    auto get = start(rig.sync->requestPairing(json(R"({"op":"get","id":"I1"})")));
    QVERIFY(get->done);
    QCOMPARE(get->failure, std::optional<std::string>("Device connection request failed"));
    // The next one is not held back by it.
    rig.script->refused.clear();
    // A refused request must give up its place. If it stayed registered, this one would be turned
    // away as a second request at the same time.
    auto next = start(rig.sync->requestPairing(json(R"({"op":"get","id":"I1"})")));
    QVERIFY(!next->done);
  }

  void disposeStopsTheWatch() {
    PairingRig rig;
    rig.created();
    rig.pairing->dispose();
    QVERIFY(!rig.pairing->watching());
    rig.turn(3000);
    // The log was empty after created(), so an entry here could only come from a tick that
    // survived dispose.
    QVERIFY(rig.engine.calls.empty());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(DevicePairingTest)
#include "device_pairing_test.moc"
