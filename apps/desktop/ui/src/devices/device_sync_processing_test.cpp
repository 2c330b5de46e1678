// Processing channels of the device connection over a scripted transport
// and engine: which channels may carry work, the calls that wait for a
// desktop's reply, and choosing and offering a desktop.
#include <QTest>

#include "qt_test.h"
#include "testing/device_sync_rig.h"

using namespace device_sync_fixture;
using zelvan::ui::Latch;

namespace device_processing_fixture {

// Channel 3 opened by D2 to this desktop; 5 opened from here to D2, 6 to D3.
constexpr const char* kChannels =
    R"([{"id":3,"incoming":true,"peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}},)"
    R"({"id":5,"incoming":false,"peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}},)"
    R"({"id":6,"incoming":false,"peer":{"account_id":"A","device_id":"D3","endpoint_id":"e3"}}])";
// Names the same peer as channels 3 and 5, so with this setting chosen, channel 6 to D3 is the one
// that leads somewhere else.
constexpr const char* kDesktopD2 =
    R"({"processing_target":{"kind":"desktop","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}}})";

// Adds the channels and a ready processing record to the rig's online status, so a test that
// changes one member afterwards shows what that member alone does.
Value channelStatus() {
  Value status = onlineStatus();
  status.set("processing_channels", json(kChannels));
  status.set("processing", json(R"({"phase":"ready"})"));
  return status;
}

// A poll that answers processing call `id` with `reply` members.
void queueReply(Rig& rig, const Value& status, std::string_view reply) {
  // The skeleton already holds an empty reply list, so both lookups below find something to push
  // into. Nothing is delivered here: the document waits in the script until the test runs poll().
  Value document = json(R"({"requests":[],"jobs":{"replies":[]}})");
  document.set("status", status);
  document.find("jobs")->find("replies")->push(json(reply));
  rig.script->polls.push_back(document);
}

}  // namespace device_processing_fixture

using namespace device_processing_fixture;

class DeviceSyncProcessingTest : public QObject {
  Q_OBJECT

 private slots:
  // Two rows are permitted: channel 3 asked as incoming under default settings, and channel 5
  // asked as outgoing with D2 chosen. Each other row changes one condition of one of these, so a
  // wrong answer points at one rule.
  void channelUse_data() {
    QTest::addColumn<QString>("direct");
    QTest::addColumn<bool>("capturing");
    QTest::addColumn<int>("channel");
    QTest::addColumn<bool>("incoming");
    QTest::addColumn<bool>("allowed");
    const QString desktop = QString::fromUtf8(kDesktopD2);
    QTest::newRow("incoming from an approved peer") << "{}" << false << 3 << true << true;
    QTest::newRow("incoming while models are not shared") << R"({"share_models":false})" << false << 3 << true << false;
    // Channel 3 is listed with incoming true. The caller states the direction it expects, and a
    // mismatch is refused although the channel exists.
    QTest::newRow("incoming asked as outgoing") << "{}" << false << 3 << false << false;
    QTest::newRow("outgoing to the chosen desktop") << desktop << false << 5 << false << true;
    QTest::newRow("outgoing without a chosen desktop") << "{}" << false << 5 << false << false;
    QTest::newRow("outgoing to another peer") << desktop << false << 6 << false << false;
    QTest::newRow("unknown channel") << desktop << false << 9 << false << false;
    QTest::newRow("during a capture") << desktop << true << 5 << false << false;
    QTest::newRow("keep on device") << R"({"keep_on_device":true})" << false << 3 << true << false;
  }
  void channelUse() {
    QFETCH(QString, direct);
    QFETCH(bool, capturing);
    QFETCH(int, channel);
    QFETCH(bool, incoming);
    QFETCH(bool, allowed);
    Rig rig;
    // The connection comes up first and the capture starts afterwards, so that row covers a
    // capture beginning while channels are already open.
    goOnline(rig, channelStatus(), direct.toStdString());
    if (capturing) rig.sync->setCapturing(true);
    QCOMPARE(rig.sync->processingAllowed(channel, incoming), allowed);
  }

  void anUnapprovedOrRevokedPeerMayNotUseAChannel() {
    Rig rig;
    Value status = channelStatus();
    // Only the device list changes; channel 3 stays in the status. The same question is answered
    // with yes in channelUse(), so the refusal here comes from the revoked flag of the peer's
    // entry.
    status.find("devices")->as_array()[1].set("revoked", true);
    goOnline(rig, status);
    QVERIFY(!rig.sync->processingAllowed(3, true));
    // Revoking a peer blocks its channel but does not hide the processing record, which is still
    // passed on as reported.
    QCOMPARE(text(*rig.sync->processingStatus()), std::string(R"({"phase":"ready"})"));
  }

  // An empty code marks the row that succeeds. Otherwise it is the reason the caller sees: known
  // reasons pass through, while "weird", a value that is not an object and a reply with neither
  // member all become "unavailable".
  void repliesCompleteTheirCalls_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("code");
    QTest::newRow("value") << R"({"id":1,"value":{"result":"ack"}})" << "";
    QTest::newRow("known error") << R"({"id":1,"error":"closed"})" << "closed";
    QTest::newRow("another known error") << R"({"id":1,"error":"account_unavailable"})" << "account_unavailable";
    QTest::newRow("unknown error") << R"({"id":1,"error":"weird"})" << "unavailable";
    QTest::newRow("no value map") << R"({"id":1,"value":"ack"})" << "unavailable";
    QTest::newRow("neither") << R"({"id":1})" << "unavailable";
  }
  void repliesCompleteTheirCalls() {
    QFETCH(QString, reply);
    QFETCH(QString, code);
    Rig rig;
    goOnline(rig, channelStatus(), kDesktopD2);
    auto call = start(rig.sync->processingRequest(5, json(R"({"action":"capabilities"})")));
    // The first call on a new connection gets id 1, which is why the replies in the table carry
    // that id. The comparison is on text, so the order of the members counts too.
    QCOMPARE(text(rig.script->sent("processing_request")[0]),
             std::string(R"({"action":"processing_request","channel":5,"command":{"action":"capabilities"},"id":1})"));
    // Replies arrive through polls, so while a call waits the next poll is due after 2 ms.
    QCOMPARE(rig.sync->pollDelayMs(), std::int64_t(2));
    // A reply to another id leaves the call waiting.
    queueReply(rig, channelStatus(), R"({"id":7,"value":{}})");
    wait(rig.sync->poll());
    QVERIFY(!call->done);
    queueReply(rig, channelStatus(), reply.toStdString());
    wait(rig.sync->poll());
    QVERIFY(call->done);
    if (code.isEmpty()) {
      QCOMPARE(text(*call->value), std::string(R"({"result":"ack"})"));
    } else {
      // The same reason appears in two forms: for "weird", the code is "desktop_unavailable" and
      // the sentence contains "(unavailable)".
      QCOMPARE(call->code, std::optional<QString>("desktop_" + code));
      QCOMPARE(call->failure,
               std::optional<std::string>("Desktop connection failed (" + code.toStdString() +
                                          "). Saved drafts remain available."));
    }
  }

  void atMostFourCallsWait() {
    Rig rig;
    goOnline(rig, channelStatus(), kDesktopD2);
    std::vector<std::shared_ptr<Outcome<Value>>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(start(rig.sync->processingRequest(5, Value::object())));
    auto fifth = start(rig.sync->processingRequest(5, Value::object()));
    // The fifth call fails at once instead of queueing behind the others, and the count of 4 below
    // shows that nothing was sent for it.
    QCOMPARE(fifth->failure, std::optional<std::string>(DeviceSync::kProcessingUnavailable.toStdString()));
    QCOMPARE(rig.script->sent("processing_request").size(), std::size_t(4));
    // The time-out frees every place.
    rig.advanceMs(DeviceSync::kProcessingTimeoutMs - 1);
    // All four calls started at the same moment of the fake clock, so none may end one millisecond
    // early and all must end on the next one.
    QVERIFY(!calls[0]->done);
    rig.advanceMs(1);
    for (const auto& call : calls) {
      QCOMPARE(call->failure, std::optional<std::string>(DeviceSync::kProcessingTimedOut.toStdString()));
    }
    auto again = start(rig.sync->processingRequest(5, Value::object()));
    QVERIFY(!again->done);
    // Index 4 is the fifth command sent. Its id is 5 because the four earlier calls took 1 to 4
    // and the refused one used up no id.
    QCOMPARE(rig.script->sent("processing_request")[4].find("id")->to_i64(), std::optional<std::int64_t>(5));
    wait(rig.sync->signOut());
    // Signing out ends a waiting call straight away with its own message, rather than leaving it
    // to run into the time-out.
    QCOMPARE(again->failure, std::optional<std::string>(DeviceSync::kAccountClosed.toStdString()));
  }

  void callsNeedAnActiveForegroundConnection_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("capturing") << "capturing";
    QTest::newRow("background") << "background";
    QTest::newRow("keep on device") << "keep";
    QTest::newRow("not active") << "inactive";
    QTest::newRow("no transport") << "signed out";
  }
  void callsNeedAnActiveForegroundConnection() {
    QFETCH(QString, state);
    Rig rig;
    Value status = channelStatus();
    // The states enter at different moments: "inactive" and "keep" are part of what the connection
    // starts with, while the other three are applied to a connection that is already up.
    if (state == "inactive") status.set("active", false);
    goOnline(rig, status, state == "keep" ? R"({"keep_on_device":true})" : "{}");
    if (state == "capturing") rig.sync->setCapturing(true);
    if (state == "background") rig.sync->setForeground(false);
    if (state == "signed out") wait(rig.sync->signOut());
    // Entering a state may itself send commands. Clearing the log here makes the final check speak
    // about the refused call alone.
    rig.script->log.clear();
    auto call = start(rig.sync->processingRequest(5, Value::object()));
    QCOMPARE(call->failure, std::optional<std::string>(DeviceSync::kProcessingUnavailable.toStdString()));
    QVERIFY(rig.script->log.empty());
  }

  void openingAndClosingAChannel() {
    Rig rig;
    goOnline(rig, channelStatus());
    auto refused = start(rig.sync->openProcessing());
    QCOMPARE(refused->failure, std::optional<std::string>(DeviceSync::kChooseDesktop.toStdString()));
    // This works without clearing the log first because goOnline() leaves it empty.
    QVERIFY(rig.script->log.empty());

    // A second connection is used because the chosen desktop is handed in with the settings at
    // goOnline().
    Rig chosen;
    goOnline(chosen, channelStatus(), kDesktopD2);
    auto opening = start(chosen.sync->openProcessing());
    QCOMPARE(text(chosen.script->sent("processing_open")[0]),
             std::string(R"({"action":"processing_open","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"},"id":1})"));
    // Opening a channel is answered the same way as a processing call, by id in the reply list of
    // a poll. The channel number inside the value, here 8, becomes the result.
    queueReply(chosen, channelStatus(), R"({"id":1,"value":{"channel":8}})");
    wait(chosen.sync->poll());
    QCOMPARE(opening->value, std::optional<std::int64_t>(8));
    chosen.script->log.clear();
    chosen.sync->closeProcessing(8);
    // The close command carries no id: closeProcessing() expects no reply and hands back nothing
    // to wait for.
    QCOMPARE(text(chosen.script->sent("processing_close")[0]), std::string(R"({"action":"processing_close","channel":8})"));
  }

  void offeringThisDesktopSendsOnlyChanges() {
    Rig rig;
    goOnline(rig, channelStatus());
    // A new connection counts as not offered, so setting false changes nothing and must stay
    // silent.
    rig.sync->setProcessorAvailable(false);
    QVERIFY(rig.script->log.empty());
    rig.sync->setProcessorAvailable(true);
    // A real change sends the new preference first and then asks for a refresh; the order is part
    // of the check.
    QCOMPARE(rig.script->actions(), strings({"preferences", "refresh"}));
    QVERIFY(rig.script->sent("preferences")[0].find("preferences")->find("desktop_available")->as_bool());
    rig.script->log.clear();
    rig.sync->setProcessorAvailable(true);
    QVERIFY(rig.script->log.empty());
  }

  void choosingThisDeviceWithoutATransportSavesIt() {
    Rig rig(false);
    rig.initialize();
    QVERIFY(!rig.sync->holdsTransport());
    // Starting up may call the engine too, so the calls are cleared to leave just those of the
    // choice.
    rig.engine.calls.clear();
    // An empty choice stands for this device. It is stored as kind "local" with no peer, and needs
    // neither a transport nor a validation.
    QVERIFY(wait(rig.sync->selectProcessingDevice(std::nullopt)));
    QCOMPARE(rig.engine.routes(), strings({"patch_settings"}));
    QCOMPARE(text(*rig.engine.calls[0].find("patch")->find("direct")->find("processing_target")),
             std::string(R"({"kind":"local"})"));
    QCOMPARE(text(rig.sync->processingTarget()), std::string(R"({"kind":"local"})"));
    QVERIFY(!rig.sync->message());
    QVERIFY(!rig.sync->savingProcessingTarget());
  }

  void choosingADesktopValidatesSavesAndPolls() {
    Rig rig;
    goOnline(rig, channelStatus());
    // goOnline() has already polled, so the check at the end compares against this count instead
    // of a fixed number.
    const int polls = rig.script->pollCount;
    QVERIFY(wait(rig.sync->selectProcessingDevice(device(rig, "D2"))));
    const std::string target = R"({"kind":"desktop","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}})";
    // The target is validated before the preferences go out. That the engine saves it in between
    // follows from aChoiceThatCannotBeSaved(), where a refused validation leaves the engine
    // uncalled.
    QCOMPARE(rig.script->actions(), strings({"validate_processing_target", "preferences"}));
    QCOMPARE(text(rig.script->sent("validate_processing_target")[0]),
             R"({"action":"validate_processing_target","target":)" + target + "}");
    QCOMPARE(text(rig.sync->processingTarget()), target);
    QCOMPARE(rig.script->pollCount, polls + 1);
    QVERIFY(!rig.sync->message());
  }

  void aChoiceThatCannotBeSaved_data() {
    QTest::addColumn<QString>("failing");
    QTest::newRow("desktop without a transport") << "transport";
    QTest::newRow("target refused") << "validate_processing_target";
    QTest::newRow("engine refuses") << "patch_settings";
  }
  void aChoiceThatCannotBeSaved() {
    QFETCH(QString, failing);
    Rig rig;
    goOnline(rig, channelStatus());
    // The device is read while the connection is still online, because the "transport" row signs
    // out next and the entry is needed after that.
    const Value laptop = device(rig, "D2");
    if (failing == "transport") wait(rig.sync->signOut());
    if (failing == "validate_processing_target") rig.script->refused.insert("validate_processing_target");
    if (failing == "patch_settings") rig.engine.answers["patch_settings"].failure = StorageFailure("native_failure", "x");
    rig.engine.calls.clear();
    QVERIFY(!wait(rig.sync->selectProcessingDevice(laptop)));
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kProcessingTargetFailed));
    // Whichever step fails, the target in force stays the earlier one, here this device.
    QCOMPARE(text(rig.sync->processingTarget()), std::string(R"({"kind":"local"})"));
    // The "patch_settings" row is left out because there the engine is asked and refuses; the
    // other two must stop before reaching it.
    if (failing != "patch_settings") QVERIFY(rig.engine.calls.empty());
    QVERIFY(!rig.sync->savingProcessingTarget());
  }

  void oneChoiceAtATime() {
    Rig rig;
    goOnline(rig, channelStatus());
    Latch saving;
    // The latch holds the engine's answer back, which keeps the first choice in its saving state
    // until the test opens it.
    rig.engine.answers["patch_settings"].hold = saving;
    auto first = start(rig.sync->selectProcessingDevice(std::nullopt));
    QVERIFY(rig.sync->savingProcessingTarget());
    // A choice made during a save is turned down with false, not queued, so the engine sees a
    // single patch once the latch opens.
    QVERIFY(!wait(rig.sync->selectProcessingDevice(device(rig, "D2"))));
    saving.open();
    QCOMPARE(first->value, std::optional<bool>(true));
    QCOMPARE(rig.engine.routes(), strings({"patch_settings"}));
  }
};

// Because the Q_OBJECT class is defined in a .cpp, the code moc generates for it has to be
// included here, after the class.
ZELVAN_QT_TEST_GUILESS_MAIN(DeviceSyncProcessingTest)
#include "device_sync_processing_test.moc"
