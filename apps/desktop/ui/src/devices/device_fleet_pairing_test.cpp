// Letting the user's other devices trust a newly paired one, over a scripted
// transport and engine: the proposal after a pairing, the saved choice,
// publishing the engine's grants and applying received ones.
#include <QCoreApplication>
#include <QTest>

#include <algorithm>

#include "devices/device_fleet_pairing.h"
#include "qt_test.h"
#include "testing/device_fleet_rig.h"
#include "testing/device_pairing_rig.h"
#include "testing/device_sync_rig.h"

using namespace device_sync_fixture;
using zelvan::ui::DeviceFleetPairing;
using zelvan::ui::DevicePairing;


using namespace device_fleet_fixture;

// The engine's answers are scripted by route and its commands recorded, while service requests
// stay open until rig.answer() replies, so a test can look at the object in the middle of a pass.
// A slot ending in _data supplies the rows for the slot of the same name.
class DeviceFleetPairingTest : public QObject {
  Q_OBJECT

 private slots:
  void aPassAfterAPairingProposesTheChoice() {
    FleetRig rig;
    rig.turn(DeviceFleetPairing::kPassMs);
    // The pass is still open here because its inbox request has no reply yet.
    QVERIFY(rig.fleet->polling());
    QCOMPARE(rig.engine.routes().at(0), std::string("fleet_pairing/pending"));
    QCOMPARE(text(*rig.engineCommands("fleet_pairing/pending")[0].find("now_ms")),
             std::to_string(rig.sync->accountClock()->latest));
    rig.answer(R"({"approvals":[]})");
    QVERIFY(!rig.fleet->polling());
    QCOMPARE(rig.engineCommands("fleet_pairing/choice").size(), std::size_t(1));
    // The whole command is compared, which also shows that options carries no now_ms, unlike
    // pending above.
    QCOMPARE(text(rig.engineCommands("fleet_pairing/options")[0]),
             text(json(R"({"action":"options","new_peer":)" + std::string(kNewPeer) + R"(,"devices":)" + kDevices +
                       "}")));
    QVERIFY(rig.fleet->proposal());
    QCOMPARE(text(*rig.fleet->proposal()->find("id")), std::string("\"P1\""));
    QCOMPARE(rig.fleetRequests(), strings({R"({"op":"fleet","request":{"op":"inbox"}})"}));
    QCOMPARE(rig.fleet->error(), std::optional<QString>());
    // The handled pairing is not proposed again.
    rig.engine.calls.clear();
    rig.pass();
    // With P1 recorded as handled, propose() returns before it asks for the choice.
    QVERIFY(rig.engineCommands("fleet_pairing/choice").empty());
  }

  void aFreshPairingStartsAPassAtOnceAndOnlyOnce() {
    FleetRig rig;
    // D9 is not in the account's device list, so the pairing is not marked as handled, and
    // hastenedPairingId_ alone holds back further immediate passes.
    rig.engine.answers["pairing/status"].data =
        json(R"({"id":"P1","phase":"paired","peer":{"account_id":"A","device_id":"D9","endpoint_id":"e9"}})");
    // The restored invitation is a paired one, and the pairing's listener starts the pass without
    // the timer.
    wait(rig.pairing->restore());
    QVERIFY(rig.fleet->polling());
    rig.pass();
    const std::size_t passes = rig.engineCommands("fleet_pairing/pending").size();
    // The new device is still not listed: later changes start no pass.
    for (int change = 0; change < 3; ++change) rig.sync->setForeground(true);
    QVERIFY(!rig.fleet->polling());
    QCOMPARE(rig.engineCommands("fleet_pairing/pending").size(), passes);
  }

  // The handled column tells whether the first pass has finished with the pairing, although no
  // proposal came of it.
  void whenNoProposalIsMade_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("options");
    QTest::addColumn<bool>("handled");
    // In this row the second pass asks again, since listed() is false for D9 and the id is not
    // recorded.
    QTest::newRow("new device not listed yet") << R"({"account_id":"A","device_id":"D9","endpoint_id":"e9"})"
                                               << "{}" << kFleetOptions << false;
    QTest::newRow("choice recorded") << kNewPeer << R"({"choice":"only_this_device"})" << kFleetOptions << true;
    // The engine offers no device, so there is nothing to ask the user, but the peer is listed and
    // the id is recorded.
    QTest::newRow("no options") << kNewPeer << "{}" << R"({"devices":[]})" << true;
  }
  void whenNoProposalIsMade() {
    QFETCH(QString, peer);
    QFETCH(QString, choice);
    QFETCH(QString, options);
    QFETCH(bool, handled);
    FleetRig rig;
    rig.engine.answers["pairing/status"].data =
        json(R"({"id":"P1","phase":"paired","peer":)" + peer.toStdString() + "}");
    rig.engine.answers["fleet_pairing/choice"].data = json(choice.toStdString());
    rig.engine.answers["fleet_pairing/options"].data = json(options.toStdString());
    rig.pass();
    QVERIFY(!rig.fleet->proposal());
    rig.pass();
    // One choice command after two passes means that the second skipped the pairing; an unlisted
    // device gives two.
    QCOMPARE(rig.engineCommands("fleet_pairing/choice").size() == 1, handled);
  }

  void theChoiceIsSaved_data() {
    QTest::addColumn<bool>("all");
    QTest::addColumn<QString>("peers");
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("sent");
    // An empty selection goes out as dismiss, not as a create with an empty peers list.
    QTest::newRow("only this device") << false << "[]" << "fleet_pairing/dismiss"
                                      << R"({"action":"dismiss","pairing_id":"P1"})";
    QTest::newRow("chosen devices") << false << QString("[") + kPhonePeer + "]" << "fleet_pairing/create"
                                    << QString(R"({"action":"create","pairing_id":"P1","new_peer":)") + kNewPeer +
                                           R"(,"peers":[)" + kPhonePeer + "]";
    // The peers argument is empty: with all set, choose() collects the eligible peers from the
    // proposal itself, here the phone alone.
    QTest::newRow("all my devices") << true << "[]" << "fleet_pairing/create"
                                    << QString(R"({"action":"create","pairing_id":"P1","new_peer":)") + kNewPeer +
                                           R"(,"peers":[)" + kPhonePeer + "]";
  }
  void theChoiceIsSaved() {
    QFETCH(bool, all);
    QFETCH(QString, peers);
    QFETCH(QString, route);
    QFETCH(QString, sent);
    FleetRig rig;
    rig.pass();
    QVERIFY(rig.fleet->proposal());
    rig.engine.calls.clear();
    const std::int64_t earliest = rig.sync->accountClock()->earliest;
    QCOMPARE(wait(rig.fleet->choose(all, json(peers.toStdString()))), true);
    QVERIFY(!rig.fleet->proposal());
    const auto commands = rig.engineCommands(route.toStdString());
    QCOMPARE(commands.size(), std::size_t(1));
    Value command = commands[0];
    // Only create is stamped with a time, the earliest reading of the account clock, and its
    // expected text lacks the closing brace until it is parsed here. The dismiss command must
    // match exactly, without now_ms.
    if (route.endsWith("create")) {
      QCOMPARE(text(*command.find("now_ms")), std::to_string(earliest));
      Value expected = json(sent.toStdString() + "}");
      expected.set("now_ms", earliest);
      QCOMPARE(text(command), text(expected));
    } else {
      QCOMPARE(text(command), sent.toStdString());
    }
  }

  void anInvalidChoiceSendsNothing_data() {
    QTest::addColumn<bool>("all");
    QTest::addColumn<QString>("peers");
    QTest::addColumn<QString>("options");
    // The proposal exists because its device list is not empty, but no entry is eligible. An empty
    // selection would otherwise be sent as dismiss, which is not what the user chose.
    QTest::newRow("all, none eligible") << true << "[]"
                                        << R"({"devices":[{"eligible":false,"peer":{"account_id":"A","device_id":"D3","endpoint_id":"e3"}}]})";
    QTest::newRow("not eligible") << false << R"([{"account_id":"A","device_id":"D4","endpoint_id":"e4"}])"
                                  << kFleetOptions;
    QTest::newRow("outside the account") << false << R"([{"account_id":"B","device_id":"D3","endpoint_id":"e3"}])"
                                         << kFleetOptions;
    // A peer is compared by its endpoint too, so D3 with e8 does not stand for D3 with e3.
    QTest::newRow("another endpoint") << false << R"([{"account_id":"A","device_id":"D3","endpoint_id":"e8"}])"
                                      << kFleetOptions;
  }
  void anInvalidChoiceSendsNothing() {
    QFETCH(bool, all);
    QFETCH(QString, peers);
    QFETCH(QString, options);
    FleetRig rig;
    rig.engine.answers["fleet_pairing/options"].data = json(options.toStdString());
    rig.pass();
    QVERIFY(rig.fleet->proposal());
    rig.engine.calls.clear();
    QCOMPARE(wait(rig.fleet->choose(all, json(peers.toStdString()))), false);
    // The refusal comes before choosing_ is set, so the engine hears nothing, the proposal stays
    // open and no error is shown.
    QVERIFY(rig.engine.calls.empty());
    QVERIFY(rig.fleet->proposal());
    QCOMPARE(rig.fleet->error(), std::optional<QString>());
  }

  // The proposal still holds the phone as eligible; only the current device list, taken over from
  // the scripted status, says revoked. The refusal therefore comes from listed(), not from the
  // options.
  void aChosenDeviceRevokedMeanwhileSendsNothing() {
    FleetRig rig;
    rig.pass();
    Value revoked = fleetStatus();
    Value devices = json(kDevices);
    devices.as_array()[2].set("revoked", true);
    revoked.set("devices", devices);
    rig.script->idle.set("status", revoked);
    rig.turn(600);
    rig.engine.calls.clear();
    QCOMPARE(wait(rig.fleet->choose(false, json(std::string("[") + kPhonePeer + "]"))), false);
    QVERIFY(rig.engine.calls.empty());
  }

  void aFailedChoiceShowsItsSentence() {
    FleetRig rig;
    rig.pass();
    rig.engine.answers["fleet_pairing/dismiss"].failure = StorageFailure("storage", "Disk full.");
    QCOMPARE(wait(rig.fleet->choose(false, json("[]"))), false);
    // The sentence for a failed choice is shown in place of the engine's own text. The proposal
    // stays and choosing_ is cleared, so the user can answer again.
    QCOMPARE(rig.fleet->error(), std::optional<QString>(DeviceFleetPairing::kChoiceFailed));
    QVERIFY(rig.fleet->proposal());
    QVERIFY(!rig.fleet->choosing());
  }

  void ownGrantsArePublishedFourAPass() {
    FleetRig rig;
    // A recorded choice keeps propose() from making a proposal, which leaves publishing and the
    // inbox as the work of this pass.
    rig.engine.answers["fleet_pairing/choice"].data = json(R"({"choice":"x"})");
    Value approvals = Value::array();
    approvals.push(grantOf("G1", kNewPeer, kPhonePeer, kOwnPeer));
    // Not both sides listed: skipped, and still counted among the four.
    approvals.push(grantOf("G2", kNewPeer, R"({"account_id":"A","device_id":"D9","endpoint_id":"e9"})", kOwnPeer));
    approvals.push(grantOf("G3", kOwnPeer, kPhonePeer, kOwnPeer));
    approvals.push(grantOf("G4", kOwnPeer, kNewPeer, kOwnPeer));
    approvals.push(grantOf("G5", kPhonePeer, kNewPeer, kOwnPeer));
    Value pending = Value::object();
    pending.set("approvals", approvals);
    rig.engine.answers["fleet_pairing/pending"].data = pending;
    auto pass = start(rig.fleet->poll());
    rig.answer(R"({"queued":true})");
    rig.answer(R"({"unavailable":true})");
    rig.answer(R"({"queued":true})");
    rig.answer(R"({"approvals":[]})");
    QVERIFY(pass->done);
    std::vector<std::string> sent;
    for (const Value& command : rig.engineCommands("fleet_pairing/sent")) sent.push_back(command.find("id")->as_string());
    // G3 was answered as unavailable and is marked as sent all the same. G5 is the fifth approval
    // and is not reached in this pass.
    QCOMPARE(sent, strings({"G1", "G3", "G4"}));
    const auto requests = rig.fleetRequests();
    QCOMPARE(requests.size(), std::size_t(4));
    QCOMPARE(requests[0], text(json(R"({"op":"fleet","request":{"op":"publish","approval":)" +
                                    text(approvals.as_array()[0]) + "}}")));
    QCOMPARE(rig.fleet->error(), std::optional<QString>());
  }

  void aGrantNotQueuedFailsThePass() {
    FleetRig rig;
    rig.engine.answers["fleet_pairing/choice"].data = json(R"({"choice":"x"})");
    Value pending = Value::object();
    pending.set("approvals", Value::array());
    pending.find("approvals")->push(grantOf("G1", kNewPeer, kPhonePeer, kOwnPeer));
    rig.engine.answers["fleet_pairing/pending"].data = pending;
    auto pass = start(rig.fleet->poll());
    // Neither queued nor unavailable is true, so publish() throws before the sent command.
    rig.answer(R"({"queued":false})");
    QVERIFY(pass->done);
    QVERIFY(rig.engineCommands("fleet_pairing/sent").empty());
    QCOMPARE(rig.fleet->error(), std::optional<QString>(DeviceFleetPairing::kPassFailed));
    // The publish request is the only one: the exception ended the pass before receive() asked for
    // the inbox.
    QCOMPARE(rig.fleetRequests().size(), std::size_t(1));
  }

  void receivedGrantsAreAppliedForListedDevices() {
    FleetRig rig;
    rig.engine.answers["fleet_pairing/choice"].data = json(R"({"choice":"x"})");
    Value inbox = Value::object();
    inbox.set("approvals", Value::array());
    Value& received = *inbox.find("approvals");
    // This device is on the left, so the phone on the right is the other side, and its name goes
    // along as peer_name. The issuer, the new device, is listed as well.
    received.push(grantOf("R1", kOwnPeer, kPhonePeer, kNewPeer));
    // The issuer is not a listed device.
    received.push(grantOf("R2", kOwnPeer, kPhonePeer, R"({"account_id":"A","device_id":"D9","endpoint_id":"e9"})"));
    // The other device is outside the account.
    received.push(grantOf("R3", R"({"account_id":"B","device_id":"D3","endpoint_id":"e3"})", kOwnPeer, kNewPeer));
    auto pass = start(rig.fleet->poll());
    rig.answer(text(inbox));
    // Replies to the acknowledgement of R1. R2 and R3 are skipped without one, so no further reply
    // is needed.
    rig.answer("{}");
    QVERIFY(pass->done);
    const auto applied = rig.engineCommands("fleet_pairing/apply");
    QCOMPARE(applied.size(), std::size_t(1));
    QCOMPARE(text(*applied[0].find("approval")), text(received.as_array()[0]));
    QCOMPARE(text(*applied[0].find("peer_name")), std::string("\"Phone\""));
    QCOMPARE(text(*applied[0].find("now_ms")), std::to_string(rig.sync->accountClock()->latest - 2));
    QCOMPARE(rig.fleetRequests().back(), std::string(R"({"op":"fleet","request":{"op":"acknowledge","id":"R1"}})"));
    // The approvals are reloaded after the loop, as the last engine command of the pass.
    QCOMPARE(rig.engine.routes().back(), std::string("peers/list"));
  }

  void nothingRunsUnlessAllowed_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("capturing") << "capturing";
    QTest::newRow("background") << "background";
    QTest::newRow("pairing busy") << "busy";
  }
  void nothingRunsUnlessAllowed() {
    QFETCH(QString, state);
    FleetRig rig;
    if (state == "capturing") rig.sync->setCapturing(true);
    if (state == "background") rig.sync->setForeground(false);
    // The held answer to pairing/show keeps restore() waiting, and with it busy() true while
    // poll() is tried.
    zelvan::ui::Latch hold;
    if (state == "busy") {
      rig.engine.answers["pairing/show"].hold = hold;
      start(rig.pairing->restore(true));
      QVERIFY(rig.pairing->busy());
    }
    rig.engine.calls.clear();
    wait(rig.fleet->poll());
    QVERIFY(rig.engineCommands("fleet_pairing/pending").empty());
    // A busy pairing does not change allowed(); poll() tests it separately.
    QVERIFY(!rig.fleet->allowed() || state == "busy");
    hold.open();
  }

  void aSessionChangeForgetsTheProposal() {
    FleetRig rig;
    rig.pass();
    QVERIFY(rig.fleet->proposal());
    // Signing out changes the pairing session; changed() sees the new key and drops the proposal
    // without a pass.
    wait(rig.sync->signOut());
    QVERIFY(!rig.fleet->proposal());
    QVERIFY(!rig.fleet->allowed());
  }

  void theSavedInvitationIsRestoredOncePerSession() {
    FleetRig rig;
    // With nothing saved the invitation stays empty, so the second pass would restore again if
    // restoredSessionKey_ did not hold the session's key.
    rig.engine.answers["pairing/status"].data = Value();
    rig.pass();
    rig.pass();
    QCOMPARE(rig.engineCommands("pairing/status").size(), std::size_t(1));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(DeviceFleetPairingTest)
#include "device_fleet_pairing_test.moc"
