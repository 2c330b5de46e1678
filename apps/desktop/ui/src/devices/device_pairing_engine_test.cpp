// Inviting a device with the real engine behind the storage scheduler and a
// scripted connection: the engine's invitation and QR text, the time the
// scheduler's gate stamps, the sheet's QR, and a cancelled invitation gone
// from the engine.
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include "devices/device_pairing.h"
#include "devices/device_pairing_sheet.h"
#include "event_pump.h"
#include "qt_test.h"
#include "session_helpers.h"
#include "testing/account_session.h"
#include "testing/device_sync_rig.h"

using namespace device_sync_fixture;
using desktop_testing::pumpUntil;
using zelvan::ui::DevicePairing;
using zelvan::ui::DevicePairingSheet;
using zelvan::ui::NativeBindings;
using zelvan::ui::NotebookBackend;

namespace pairing_engine_fixture {

constexpr const char* kEngineAccount = "5f0c8a52-3b55-4e8e-9d3c-1f2e3d4c5b6a";
constexpr const char* kEngineDevice = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A notebook of the real engine with a stored account session of its own
// endpoint, and a device connection online over a script.
struct EngineRig {
  QTemporaryDir root;
  NativeBindings native{{QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_CONNECTIVITY)}};
  std::shared_ptr<NotebookBackend> backend;
  channel::FakeClock clock;
  std::shared_ptr<TransportScript> script = std::make_shared<TransportScript>();
  std::unique_ptr<DeviceSync> sync;
  std::unique_ptr<DevicePairing> pairing;
  std::string endpoint;

  EngineRig() {
    backend = wait(NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), native));
    endpoint = wait(backend->call(json(R"({"op":"peers","command":{"op":"identity"}})")))
                   .find("endpoint_id")
                   ->as_string();
    desktop_testing::saveAccountSession(*backend,
                                        desktop_testing::accountSession(kEngineAccount, kEngineDevice, endpoint));

    sync = std::make_unique<DeviceSync>(*backend, ScriptedTransport::opener(script), DeviceSync::Callbacks{}, clock);
    wait(sync->initialize(Value::object(), true));
    Value status = json(R"({"phase":"online","active":true,"trust_pending":false,"devices":[]})");
    status.set("account_id", kEngineAccount);
    status.set("device_id", kEngineDevice);
    Value reading = Value::object();
    reading.set("earliest_ms", clock.wallMs());
    reading.set("latest_ms", clock.wallMs() + 40);
    reading.set("valid_for_ms", 30000);
    status.set("account_clock", reading);
    script->idle.set("status", status);
    wait(sync->poll());
    pairing = std::make_unique<DevicePairing>(*backend, *sync, clock);
  }
  ~EngineRig() {
    pairing.reset();
    wait(sync->shutdown());
    sync.reset();
    wait(backend->close());
  }
};

}  // namespace pairing_engine_fixture

using namespace pairing_engine_fixture;

class DevicePairingEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void theEnginesInvitationIsShownAndCancelled() {
    EngineRig rig;
    DevicePairingSheet sheet(*rig.pairing, nullptr);
    sheet.show();
    auto create = start(rig.pairing->create());
    QVERIFY(pumpUntil([&rig]() { return !rig.script->sent("pairing").empty() || !rig.pairing->busy(); }));
    QVERIFY(rig.pairing->qr());
    QVERIFY(rig.pairing->qr()->startsWith(QString("quadrel:") + "/" + "/pair/v1/"));
    QVERIFY(rig.pairing->running());
    // The engine's publishing request goes to the account service as it is.
    const auto sent = rig.script->sent("pairing");
    QCOMPARE(sent.size(), std::size_t(1));
    QVERIFY(sent[0].find("request")->is_object());
    const QLabel* qr = sheet.findChild<QLabel*>("pairing-qr");
    QVERIFY(qr->isVisibleTo(&sheet));
    const QImage expected = zelvan::ui::pairingQrImage(*rig.pairing->qr(), DevicePairingSheet::kQrWidest);
    QCOMPARE(qr->pixmap().toImage().convertToFormat(QImage::Format_RGB32), expected.convertToFormat(QImage::Format_RGB32));

    // Unanswered, the exchange gives up after five seconds; the invitation stays.
    rig.clock.advance(std::chrono::milliseconds(5000));
    QVERIFY(pumpUntil([&create]() { return create->done; }));
    QVERIFY(rig.pairing->running());

    const Value invitation = *rig.pairing->invitation().find("id");
    auto cancel = start(rig.pairing->cancel());
    // The account service is asked to withdraw it, best effort.
    QVERIFY(pumpUntil([&rig]() { return rig.script->sent("pairing").size() == 2; }));
    Value withdrawal = json(R"({"op":"cancel"})");
    withdrawal.set("id", invitation);
    QCOMPARE(text(*rig.script->sent("pairing")[1].find("request")), text(withdrawal));
    rig.clock.advance(std::chrono::milliseconds(5000));
    QVERIFY(pumpUntil([&cancel]() { return cancel->done; }));
    QVERIFY(!cancel->failure);
    QVERIFY(!qr->isVisibleTo(&sheet));
    auto restore = start(rig.pairing->restore());
    QVERIFY(pumpUntil([&restore]() { return restore->done; }));
    QVERIFY(rig.pairing->invitation().as_object().empty());
    QCOMPARE(rig.pairing->error(), std::optional<QString>());
  }
};

ZELVAN_QT_TEST_MAIN(DevicePairingEngineTest)
#include "device_pairing_engine_test.moc"
