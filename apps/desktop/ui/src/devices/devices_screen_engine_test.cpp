// The devices page over the real engine: "Keep notes on this device"
// switched on is stored in the notebook's settings and shows on again once
// the notebook is opened anew.
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "devices/device_sync.h"
#include "devices/devices_screen.h"
#include "engine/native_bindings.h"
#include "event_pump.h"
#include "json/write.h"
#include "qt_test.h"
#include "session_helpers.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/scripted_transport.h"
#include "widget_lookup.h"
#include "widgets/controls.h"

using core::json::Value;
using zelvan::testing::wait;
using zelvan::ui::DeviceSync;
using zelvan::ui::DevicesScreen;
using zelvan::ui::DevicesScreenInputs;
using zelvan::ui::NativeBindings;
using zelvan::ui::NotebookBackend;
using zelvan::ui::Switch;

namespace devices_engine_fixture {

const QString kKeepTitle = QStringLiteral("Keep notes on this device");

// The notebook's "direct" settings, or none.
std::optional<Value> storedDirect(NotebookBackend& backend) {
  const Value settings = wait(backend.call(desktop_testing::json(R"({"op":"settings"})")));
  // `find` is asked only of an object, so a reply of any other shape ends as none, the same as
  // settings without a "direct" object.
  const Value* direct = settings.is_object() ? settings.find("direct") : nullptr;
  if (direct == nullptr || !direct->is_object()) return std::nullopt;
  return *direct;
}

// A device connection of the notebook, put in place from its settings, and
// its devices page.
struct OpenedDevices {
  // The order of these members matters: they are destroyed from the last to the first, so the
  // clock and the script outlive the connection that was given them, and the connection outlives
  // the page.
  channel::FakeClock clock;
  std::shared_ptr<zelvan::testing::TransportScript> script = std::make_shared<zelvan::testing::TransportScript>();
  std::optional<Value> saved;
  std::unique_ptr<DeviceSync> sync;
  std::unique_ptr<DevicesScreen> screen;

  explicit OpenedDevices(NotebookBackend& backend) {
    DeviceSync::Callbacks callbacks;
    // The callback keeps `this`, so the fixture has to stay where it was built; the tests make it
    // as a local and never move it.
    callbacks.saved = [this](const Value& settings) { saved = settings; };
    sync = std::make_unique<DeviceSync>(backend, zelvan::testing::ScriptedTransport::opener(script),
                                        std::move(callbacks), clock);
    // The connection takes its stored settings before the page is made, so the page's first
    // drawing already shows them.
    wait(sync->initialize(storedDirect(backend), false));
    DevicesScreenInputs inputs;
    inputs.sync = sync.get();
    inputs.clock = &clock;
    screen = std::make_unique<DevicesScreen>(std::move(inputs));
    screen->show();
  }
  ~OpenedDevices() {
    // The page holds a plain pointer to the connection, so it goes first. The shutdown is waited
    // for here, while the backend the connection uses is still open.
    screen.reset();
    wait(sync->shutdown());
  }
  Switch* keep() const { return desktop_testing::named<Switch>(screen.get(), kKeepTitle); }
};

}  // namespace devices_engine_fixture

using namespace devices_engine_fixture;

class DevicesScreenEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void keepingNotesOnTheDeviceLastsAcrossOpenings() {
    NativeBindings native({QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral(ZELVAN_FAKE_CONNECTIVITY)});
    QTemporaryDir root;
    // Both openings must use this one key and the same directory, or the second would not be
    // reading what the first one stored.
    const std::string key = desktop_testing::randomNotebookKey();
    std::shared_ptr<NotebookBackend> backend = wait(NotebookBackend::open(root.path(), key, native));
    {
      // The inner block ends the fixture, and with it the connection, before the backend is closed
      // below.
      OpenedDevices opened(*backend);
      QVERIFY(!opened.keep()->isChecked());
      opened.keep()->click();
      // The switch is on at once; the save itself is only waited for on the next step.
      QVERIFY(opened.keep()->isChecked());
      // The engine answers on its storage worker.
      QVERIFY(desktop_testing::pumpUntil([&opened] { return opened.saved.has_value(); }));
      const Value* stored = opened.saved->find("direct");
      QVERIFY(stored && stored->is_object());
      QCOMPARE(*core::json::write(*stored->find("keep_on_device")), std::string("true"));
      QVERIFY(opened.sync->keepOnDevice());
    }
    wait(backend->close());

    backend = wait(NotebookBackend::open(root.path(), key, native));
    {
      // This fixture starts with nothing saved and a new connection, so a switch that is on can
      // only have got its state from the stored settings.
      OpenedDevices reopened(*backend);
      QVERIFY(reopened.sync->keepOnDevice());
      QVERIFY(reopened.keep()->isChecked());
    }
    wait(backend->close());
  }
};

ZELVAN_QT_TEST_MAIN(DevicesScreenEngineTest)
#include "devices_screen_engine_test.moc"
