// The Integrations section over a scripted notebook, and over a controller
// of the real engine with a scripted recording session.
#include "settings/integrations_settings.h"

#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QCoro/QCoroFuture>

#include "accessible_names.h"
#include "app/controller.h"
#include "app/stand_in_services.h"
#include "home/screen_inputs.h"
#include "qt_test.h"
#include "scripted_recording_session.h"
#include "session_helpers.h"
#include "settings_fixture.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::wait;
using zelvan::ui::AssistantConnectionsInputs;
using zelvan::ui::AutomationConnectionsInputs;
using zelvan::ui::ConnectionViews;
using zelvan::ui::DeviceIdentity;
using zelvan::ui::IntegrationsSettings;
using zelvan::ui::IntegrationsSource;

namespace integrations_fixture {

// The notebook as the test sets it; `notify` tells the section's listener.
struct ScriptedNotebook {
  bool keepOnDevice = false;
  // The defaults describe an available notebook, so a test sets only what it wants to differ.
  bool canRecord = true;
  Value status = Value::object();
  int listings = 0;
  int folderChoices = 0;
  // Holds one listener; a later section built from the same notebook replaces it.
  std::function<void()> listener;

  QCoro::Task<zelvan::ui::Records> list() {
    // Counted so that a test can show both views reach this notebook and not a copy of its list.
    ++listings;
    co_return zelvan::ui::Records{Value::object()};
  }
  QCoro::Task<std::optional<QString>> chooseFolder() {
    ++folderChoices;
    co_return std::optional<QString>("/home/user/Exports");
  }
  // The closures capture this notebook and read its fields when called. A test can therefore
  // change a field after the section is built, and the notebook has to outlive the section.
  IntegrationsSource source() {
    IntegrationsSource source;
    source.keepOnDevice = [this] { return keepOnDevice; };
    source.canRecord = [this] { return canRecord; };
    source.deviceStatus = [this] { return status; };
    source.listDocuments = [this] { return list(); };
    source.chooseFolder = [this] { return chooseFolder(); };
    // The context is ignored, so the listener is not dropped when the section goes. notify may be
    // called only while the section lives.
    source.listen = [this](QObject*, std::function<void()> onChange) { listener = std::move(onChange); };
    return source;
  }
  void notify() {
    if (listener) listener();
  }
};

// Views that keep the inputs they were given.
struct CapturedViews {
  // Empty until the section's constructor calls the makers. The stored inputs call back into the
  // section, so they are usable only during its life.
  std::optional<AssistantConnectionsInputs> assistants;
  std::optional<AutomationConnectionsInputs> automations;
  ConnectionViews makers() {
    ConnectionViews views;
    // Returns a real widget, which the section puts in its layout and thereby owns.
    views.assistants = [this](AssistantConnectionsInputs inputs) {
      assistants = std::move(inputs);
      return new QLabel(QStringLiteral("Assistants"));
    };
    views.automations = [this](AutomationConnectionsInputs inputs) {
      automations = std::move(inputs);
      return new QLabel(QStringLiteral("Automations"));
    };
    return views;
  }
};

// nullopt leaves the key out, while Value() writes a null under it. The identity test needs both,
// since a missing id and one of the wrong type take different paths to the same empty result.
Value status(std::optional<Value> account, std::optional<Value> device) {
  Value object = Value::object();
  object.set("phase", "online");
  if (account) object.set("account_id", *account);
  if (device) object.set("device_id", *device);
  return object;
}

// Wraps the future in a task, which is the form that wait takes.
QCoro::Task<> finished(QFuture<void> future) { co_await future; }

}  // namespace integrations_fixture

using namespace integrations_fixture;

class IntegrationsSettingsTest : public QObject {
  Q_OBJECT

 private slots:
  // Covers the four combinations of the two flags. When both would pause, the keep-on-device text
  // wins over the recording text.
  void thePausedReasons_data() {
    QTest::addColumn<bool>("keepOnDevice");
    QTest::addColumn<bool>("canRecord");
    QTest::addColumn<std::optional<QString>>("assistants");
    QTest::addColumn<std::optional<QString>>("automations");
    // A typed empty optional, because Qt Test requires each streamed value to have exactly its
    // column's type; a bare nullopt would not.
    const std::optional<QString> none;
    QTest::newRow("available") << false << true << none << none;
    QTest::newRow("recording") << false << false << std::optional(IntegrationsSettings::kAssistantsWhileRecording)
                               << std::optional(IntegrationsSettings::kExportsWhileRecording);
    QTest::newRow("kept on device") << true << true << std::optional(IntegrationsSettings::kAssistantsKeptOnDevice)
                                    << std::optional(IntegrationsSettings::kExportsKeptOnDevice);
    QTest::newRow("kept on device while recording")
        << true << false << std::optional(IntegrationsSettings::kAssistantsKeptOnDevice)
        << std::optional(IntegrationsSettings::kExportsKeptOnDevice);
  }
  void thePausedReasons() {
    QFETCH(bool, keepOnDevice);
    QFETCH(bool, canRecord);
    QFETCH(std::optional<QString>, assistants);
    QFETCH(std::optional<QString>, automations);
    ScriptedNotebook notebook;
    notebook.keepOnDevice = keepOnDevice;
    notebook.canRecord = canRecord;
    CapturedViews views;
    IntegrationsSettings section(notebook.source(), views.makers());
    QCOMPARE(section.pausedReason(), assistants);
    QCOMPARE(section.automationPausedReason(), automations);
    // What each view is given follows its own reason.
    QCOMPARE(views.assistants->view.pausedReason(), assistants);
    // An empty reason means available, so the expected flag is the negated optional.
    QCOMPARE(views.assistants->view.available(), !assistants);
    QCOMPARE(views.automations->view.pausedReason(), automations);
    QCOMPARE(views.automations->view.available(), !automations);
  }

  void theViewsFollowARecordingOnThePage() {
    ScriptedNotebook notebook;
    CapturedViews views;
    IntegrationsSettings section(notebook.source(), views.makers());
    // Listens on the emitter that the views were given, which shows that the signal reaches them
    // and not only the section.
    QSignalSpy changes(views.assistants->view.changes, &zelvan::ui::IntegrationChanges::changed);
    QCOMPARE(views.automations->view.changes, views.assistants->view.changes);
    // Changing the field sends no signal by itself. notify does that, and the views then read the
    // new value through their closures.
    notebook.canRecord = false;
    notebook.notify();
    QCOMPARE(changes.count(), 1);
    QVERIFY(!views.assistants->view.available());
    QVERIFY(!views.automations->view.available());
    QCOMPARE(views.assistants->view.pausedReason(), IntegrationsSettings::kAssistantsWhileRecording);
    notebook.canRecord = true;
    notebook.notify();
    // The end of a recording has to be announced as well, otherwise a view would go on showing the
    // pause.
    QCOMPARE(changes.count(), 2);
    QVERIFY(views.assistants->view.available());
    QVERIFY(views.automations->view.available());
    QVERIFY(!views.automations->view.pausedReason());
  }

  // Only text counts as an id. Null, the number 42 and a status that is an array all give an empty
  // identity rather than a failure, and an account without a device keeps the account.
  void theIdentityOfThisDevice_data() {
    QTest::addColumn<Value>("status");
    QTest::addColumn<std::optional<QString>>("account");
    QTest::addColumn<std::optional<QString>>("device");
    const std::optional<QString> none;
    QTest::newRow("no account") << status(std::nullopt, std::nullopt) << none << none;
    QTest::newRow("signed in") << status(Value("acct-7"), Value("dev-3")) << std::optional<QString>("acct-7")
                               << std::optional<QString>("dev-3");
    QTest::newRow("no device yet") << status(Value("acct-7"), std::nullopt) << std::optional<QString>("acct-7")
                                   << none;
    QTest::newRow("values that are no text") << status(Value(), Value(42)) << none << none;
    QTest::newRow("no object") << Value::array() << none << none;
  }
  void theIdentityOfThisDevice() {
    QFETCH(Value, status);
    QFETCH(std::optional<QString>, account);
    QFETCH(std::optional<QString>, device);
    ScriptedNotebook notebook;
    notebook.status = status;
    CapturedViews views;
    IntegrationsSettings section(notebook.source(), views.makers());
    const DeviceIdentity expected{account, device};
    // Both views get the same identity, unlike the paused reasons, which differ between them.
    QVERIFY(views.assistants->view.identity() == expected);
    QVERIFY(views.automations->view.identity() == expected);
  }

  void theViewsGetTheNotebooksServices() {
    ScriptedNotebook notebook;
    zelvan::ui::StandInAssistants assistants(nullptr, QStringLiteral("/profiles"));
    zelvan::ui::StandInAutomations automations(nullptr);
    IntegrationsSource source = notebook.source();
    // The scripted source leaves both service pointers null, so they are set here to see that they
    // arrive unchanged.
    source.assistants = &assistants;
    source.automations = &automations;
    CapturedViews views;
    IntegrationsSettings section(std::move(source), views.makers());
    QCOMPARE(views.assistants->assistants, &assistants);
    QCOMPARE(views.automations->automations, &automations);
    QVERIFY(views.automations->integrationsPage);
    QCOMPARE(wait(views.assistants->view.listDocuments()).size(), std::size_t(1));
    QCOMPARE(wait(views.automations->view.listDocuments()).size(), std::size_t(1));
    // One listing from each view: 1 + 1 = 2.
    QCOMPARE(notebook.listings, 2);
    QCOMPARE(wait(views.automations->chooseFolder()), std::optional<QString>("/home/user/Exports"));
  }

  // Built without makers, so the section puts in its named empty panels. The exact list also shows
  // that those panels bring no labels of their own.
  void theFixedTexts() {
    ScriptedNotebook notebook;
    IntegrationsSettings section(notebook.source());
    QStringList texts;
    for (QLabel* label : section.findChildren<QLabel*>()) texts << label->text();
    QCOMPARE(texts, (QStringList{
                        "Connect your workspace",
                        "You choose which notes and fields an assistant can read. External assistants may send the "
                        "content to their own model provider.",
                        "Exports and destinations",
                        "Use Export in a note to choose fields and save Markdown, PDF, JSON or Evernote ENEX. On "
                        "mobile, the system share sheet lets you choose an installed destination.",
                        "ChatGPT web and cloud chats need a separate remote integration. The local desktop connection "
                        "above does not connect those services.",
                    }));
    // The panels have no text, so they are found by object name.
    QVERIFY(section.findChild<QWidget*>(QStringLiteral("assistantConnections")));
    QVERIFY(section.findChild<QWidget*>(QStringLiteral("automationConnections")));
    QVERIFY(desktop_testing::unnamedControls(&section).isEmpty());
  }

  // Runs the section on the source made from a real controller, to check that a recording and
  // device sync both reach the views through it.
  void overTheControllerDuringARecording() {
    QTemporaryDir root;
    // The clock, sessions and playback are handed over by address, so they are declared before the
    // controller and outlive it.
    channel::FakeClock clock;
    desktop_testing::ScriptedSession microphone;
    desktop_testing::ScriptedSession desktop;
    desktop_testing::InstantPlayback playback;
    zelvan::ui::NativeBindings bindings{
        {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
    auto backend =
        wait(zelvan::ui::NotebookBackend::open(root.path(), desktop_testing::randomNotebookKey(), bindings));
    zelvan::ui::ControllerPlatform platform;
    platform.clock = &clock;
    platform.playback = &playback;
    platform.microphoneSession = &microphone;
    platform.desktopSession = &desktop;
    zelvan::ui::NotebookController controller(backend, root.path(), QStringLiteral("scope."),
                                              root.filePath("models"), platform);
    CapturedViews views;
    IntegrationsSettings section(zelvan::ui::integrationsSource(controller), views.makers());
    QSignalSpy changes(section.changes(), &zelvan::ui::IntegrationChanges::changed);
    QVERIFY(views.assistants->view.available());
    // Nobody is signed in here, so both ids are empty.
    QVERIFY(views.assistants->view.identity() == DeviceIdentity{});
    QCOMPARE(views.assistants->assistants, &controller.assistants());
    QCOMPARE(views.automations->automations, &controller.automations());
    QVERIFY(wait(views.assistants->view.listDocuments()).empty());

    wait(controller.startRecording());
    // A recording that failed to start would leave a message. Checking it first gives a clearer
    // failure than the paused reasons below.
    QVERIFY2(!controller.message(), qPrintable(controller.message().value_or(QString())));
    // The controller may announce several changes while a recording starts, so the exact number is
    // not fixed.
    QVERIFY(changes.count() > 0);
    QCOMPARE(views.assistants->view.pausedReason(), IntegrationsSettings::kAssistantsWhileRecording);
    QCOMPARE(views.automations->view.pausedReason(), IntegrationsSettings::kExportsWhileRecording);
    // The cast to a reference throws if the controller holds another kind of device sync, so the
    // test stops here instead of using a wrong object.
    auto& devices = dynamic_cast<zelvan::ui::StandInDeviceSync&>(controller.devices());
    devices.keepsOnDevice = true;
    // The flag set above tells nobody. The count is taken just before setForeground, so the
    // increase belongs to that call.
    const qsizetype before = changes.count();
    devices.setForeground(true);  // device sync tells its listeners
    QVERIFY(changes.count() > before);
    // The recording is still running, so this shows the keep-on-device reason replacing the
    // recording one.
    QCOMPARE(views.assistants->view.pausedReason(), IntegrationsSettings::kAssistantsKeptOnDevice);
    QCOMPARE(views.automations->view.pausedReason(), IntegrationsSettings::kExportsKeptOnDevice);
    // Both causes have to go before the views are available: the flag is cleared here and the
    // recording stops next.
    devices.keepsOnDevice = false;
    wait(controller.stopRecording());
    QVERIFY(views.assistants->view.available());
    QVERIFY(views.automations->view.available());
    // Another section's listener goes with it.
    const std::size_t listeners = devices.listenerCount();
    {
      CapturedViews otherViews;
      IntegrationsSettings other(zelvan::ui::integrationsSource(controller), otherViews.makers());
      // A section adds exactly one device sync listener, although it serves two views.
      QCOMPARE(devices.listenerCount(), listeners + 1);
    }
    // Back to the earlier count once the inner section is destroyed, so opening and closing the
    // page does not pile up listeners.
    QCOMPARE(devices.listenerCount(), listeners);
    // Waited for while the clock and sessions still exist, since they are destroyed after the
    // controller at the end of this function.
    wait(finished(controller.shutdown()));
  }
};

// The class is defined in this .cpp, so the moc output is included below.
ZELVAN_QT_TEST_MAIN(IntegrationsSettingsTest)
#include "integrations_settings_test.moc"
