// The "Process on" panel over a device connection on a scripted transport
// and engine: its items and their availability, the privacy lines, the
// local notes model, and how a choice is applied or only reported.
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QStandardItemModel>
#include <QTest>

#include "accessible_names.h"
#include "generation/processing_selector.h"
#include "home/home_processing_selector.h"
#include "home/recording_actions.h"
#include "qt_test.h"
#include "testing/device_sync_rig.h"

using namespace device_sync_fixture;
using zelvan::ui::LocalModelChoice;
using zelvan::ui::ProcessingSelector;
using zelvan::ui::ProcessingSelectorOptions;

namespace processing_selector_fixture {

// This device D1, the approved desktop D2 "Box", the desktop D3 "Mini"
// that is not approved, the revoked desktop D4 and a phone.
constexpr const char* kSelectorDevices =
    R"([{"id":"D1","endpoint_id":"e1","name":"Desk","platform":"linux","revoked":false,"online":true},)"
    R"({"id":"D2","endpoint_id":"e2","name":"Box","platform":"Windows","revoked":false,"online":true},)"
    R"({"id":"D3","endpoint_id":"e3","name":"Mini","platform":"macos","revoked":false,"online":true},)"
    R"({"id":"D4","endpoint_id":"e2","name":"Old","platform":"linux","revoked":true,"online":true},)"
    R"({"id":"D5","endpoint_id":"e5","name":"Phone","platform":"ios","revoked":false,"online":true}])";
// D9 is in neither device list of these tests, so the panel has a stored target it can't find and
// never had a name for.
constexpr const char* kChosenD9 =
    R"({"processing_target":{"kind":"desktop","peer":{"account_id":"A","device_id":"D9","endpoint_id":"e9"}}})";

// The status replaces the device list and the account flag of onlineStatus() and keeps the rest.
// Tests edit single devices by their place in the array, so the order in kSelectorDevices matters:
// index 1 is D2 and index 4 is the phone.
Value selectorStatus(std::string_view devices, bool active = true) {
  Value status = onlineStatus();
  status.set("devices", json(devices));
  status.set("active", active);
  return status;
}

// "text|on" or "text|off" per item.
QStringList itemTexts(const ProcessingSelector& panel) {
  // Rows come out in model order, so tests can compare the whole list or index into it; [1] is the
  // first row after this device.
  QStringList texts;
  for (int row = 0; row < panel.items()->rowCount(); ++row) {
    const QStandardItem* item = panel.items()->item(row);
    texts.push_back(item->text() + (item->isEnabled() ? "|on" : "|off"));
  }
  return texts;
}

// The search goes by the stored value ("local", "provider" or a device id), because the visible
// text changes with name and availability. The result is -1 when no row has the value.
int rowOf(const ProcessingSelector& panel, const QString& value) {
  for (int row = 0; row < panel.items()->rowCount(); ++row) {
    if (panel.items()->item(row)->data(ProcessingSelector::kValueRole).toString() == value) return row;
  }
  return -1;
}

// Setting the index from code does not make a combo box emit activated, which Qt keeps for the
// user's own choice, so the signal is emitted by hand. A disabled row can be picked this way too,
// which shows that the panel itself turns such a choice down. A failed QVERIFY leaves only this
// helper, and the calling test runs on.
void pick(ProcessingSelector& panel, const QString& value) {
  const int row = rowOf(panel, value);
  QVERIFY(row >= 0);
  panel.field()->setCurrentIndex(row);
  emit panel.field()->activated(row);
}

// As a free coroutine it has its arguments copied into its own frame, so the task does not depend
// on the lambda that started it. The vector is reached through a pointer and must outlive the
// task.
QCoro::Task<> recordEngine(std::vector<bool>* chosen, bool provider) {
  chosen->push_back(provider);
  co_return;
}

}  // namespace processing_selector_fixture

using namespace processing_selector_fixture;

// Each test builds its own Rig, so no device list, setting or recorded call carries over from one
// to the next. The rig is declared before the panel and is therefore destroyed after it, as the
// panel keeps a reference to the connection.
class ProcessingSelectorTest : public QObject {
  Q_OBJECT

 private slots:
  // "direct" holds the settings as JSON, where "{}" means that no target is stored. An empty
  // "providerModel" stands for no model at all.
  void items_data() {
    QTest::addColumn<QString>("devices");
    QTest::addColumn<QString>("direct");
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("allowProvider");
    QTest::addColumn<QString>("providerModel");
    QTest::addColumn<QStringList>("expected");
    // D1 is this device itself, so it gets no desktop row of its own.
    const QString none = R"([{"id":"D1","name":"Desk","platform":"linux"}])";
    QTest::newRow("no desktops") << none << "{}" << true << false << "" << QStringList{"This device · installed model|on"};
    QTest::newRow("no desktops, with the API")
        << none << "{}" << true << true << "gpt-x"
        << QStringList{"This device · installed model|on", "OpenAI-compatible API · gpt-x|on"};
    QTest::newRow("the API without a model")
        << none << "{}" << true << true << ""
        << QStringList{"This device · installed model|on", "OpenAI-compatible API · Set up|on"};
    // The phone D5 has no row. D3 and D4 are listed but disabled, so the user can see why they
    // can't be chosen.
    QTest::newRow("desktops with their availability")
        << kSelectorDevices << "{}" << true << false << ""
        << QStringList{"This device · installed model|on", "Desktop AI · Box · Online|on",
                       "Desktop AI · Mini · Pairing required|off", "Desktop AI · Old · Access revoked|off"};
    // Box stays enabled without an active account and only its text changes. For Mini and Old the
    // missing pairing and the revoked access still come before the account state.
    QTest::newRow("signed out")
        << kSelectorDevices << "{}" << false << false << ""
        << QStringList{"This device · installed model|on", "Desktop AI · Box · Active account required|on",
                       "Desktop AI · Mini · Pairing required|off", "Desktop AI · Old · Access revoked|off"};
    // The stored target D9 has no known name, so it gets the general text. Its row stays enabled
    // and sits between this device and the API.
    QTest::newRow("a removed selected desktop")
        << none << kChosenD9 << true << true << "gpt-x"
        << QStringList{"This device · installed model|on", "Selected desktop · unavailable|on",
                       "OpenAI-compatible API · gpt-x|on"};
  }
  void items() {
    QFETCH(QString, devices);
    QFETCH(QString, direct);
    QFETCH(bool, active);
    QFETCH(bool, allowProvider);
    QFETCH(QString, providerModel);
    QFETCH(QStringList, expected);
    Rig rig;
    // The connection gets its status and settings before the panel exists, so this checks what the
    // constructor builds, without help from a later change.
    goOnline(rig, selectorStatus(devices.toStdString(), active), direct.toStdString());
    ProcessingSelectorOptions inputs;
    inputs.allowProvider = allowProvider;
    // The option stays unset for an empty column, and that is what turns the API row's text into
    // "Set up".
    if (!providerModel.isEmpty()) inputs.providerModel = providerModel;
    ProcessingSelector panel(*rig.sync, inputs);
    panel.resize(420, 200);
    // Grabbing renders the panel without showing a window, so layout and painting run as well.
    QVERIFY(!panel.grab().isNull());
    QCOMPARE(itemTexts(panel), expected);
    QCOMPARE(desktop_testing::unnamedControls(&panel), QStringList());
    QCOMPARE(panel.field()->accessibleName(), QString("Process on"));
    int icons = 0;
    // Only a label with a pixmap counts, so the text labels add nothing and exactly one icon is
    // expected.
    for (const QLabel* label : panel.findChildren<QLabel*>()) icons += label->pixmap().isNull() ? 0 : 1;
    QCOMPARE(icons, 1);
    for (int row = 0; row < panel.items()->rowCount(); ++row) {
      // A screen reader must hear the same text as is shown, availability included.
      QCOMPARE(panel.items()->item(row)->data(Qt::AccessibleTextRole).toString(), panel.items()->item(row)->text());
    }
    // This works because the only row with other settings than "{}" names the missing D9. A row
    // that stored a listed desktop would need its own expected text here.
    const bool chosenAway = direct != "{}";
    QCOMPARE(panel.field()->currentText(), chosenAway ? ProcessingSelector::kUnavailableItem : ProcessingSelector::kLocalItem);
  }

  void availabilityFollowsTheConnection() {
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices));
    ProcessingSelector panel(*rig.sync, {});
    QCOMPARE(itemTexts(panel)[1], QString("Desktop AI · Box · Online|on"));
    Value status = selectorStatus(kSelectorDevices);
    // find() gives access to the array inside status, so the edit changes the status that is
    // queued next.
    status.find("devices")->as_array()[1].set("online", false);
    status.find("devices")->as_array()[1].set("name", "Box 2");
    rig.queueStatus(text(status));
    // The panel is not touched directly: the poll brings in the new status, and the panel's
    // listener has to rebuild the rows. An offline desktop stays enabled.
    wait(rig.sync->poll());
    QCOMPARE(itemTexts(panel)[1], QString("Desktop AI · Box 2 · Offline|on"));
  }

  void aDesktopTheFormNamesAfterItLeft() {
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices));
    ProcessingSelectorOptions inputs;
    // The form's value decides what is selected here, although no target is stored in the
    // connection.
    inputs.value = QStringLiteral("D2");
    inputs.onChanged = [](const QString&) {};
    // The panel must be built while D2 is still listed, since that is when it learns the name
    // "Box". After the poll the name can only come from this memory; D9 in items_data was never
    // listed and gets the general text instead.
    ProcessingSelector panel(*rig.sync, inputs);
    rig.queueStatus(text(selectorStatus(R"([{"id":"D1","name":"Desk","platform":"linux"}])")));
    wait(rig.sync->poll());
    QCOMPARE(itemTexts(panel), (QStringList{"This device · installed model|on", "Desktop AI · Box · Unavailable|off"}));
    QCOMPARE(panel.field()->currentText(), QString("Desktop AI · Box · Unavailable"));
  }

  void choosingADesktopStoresTheTarget() {
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices));
    ProcessingSelector panel(*rig.sync, {});
    // Everything up to the final state runs inside this call, as nothing below waits for it.
    pick(panel, "D2");
    const std::vector<Value> validated = rig.script->sent("validate_processing_target");
    QCOMPARE(validated.size(), std::size_t(1));
    // The target is put together from the account "A" and the list entry of D2, whose endpoint is
    // e2. Validation, the saved settings and the preferences must all carry this same value.
    const Value target = json(R"({"kind":"desktop","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}})");
    QCOMPARE(*validated[0].find("target"), target);
    const std::vector<std::string> actions = rig.script->actions();
    const auto validate = std::find(actions.begin(), actions.end(), "validate_processing_target");
    // The search starts at the validation, so preferences sent earlier don't count. If there was
    // no validation, both iterators are at the end and the check fails.
    QVERIFY(std::find(validate, actions.end(), "preferences") != actions.end());
    QCOMPARE(rig.engine.routes().front(), std::string("patch_settings"));
    const Value patch = *rig.engine.calls.front().find("patch");
    QCOMPARE(*patch.find("direct")->find("processing_target"), target);
    QCOMPARE(*rig.script->sent("preferences").back().find("preferences")->find("processing_target"), target);
    QVERIFY(!panel.applying());
    QCOMPARE(panel.field()->currentText(), QString("Desktop AI · Box · Online"));
  }

  // The panel's listener goes with it.
  void thePanelsListenerGoesWithIt() {
    // The count is taken before the panel exists, so the test does not depend on how many
    // listeners the connection has of its own.
    Rig rig;
    const std::size_t listeners = rig.sync->listenerCount();
    {
      ProcessingSelector panel(*rig.sync, {});
    }
    QCOMPARE(rig.sync->listenerCount(), listeners);
    // Going online changes the connection after the panel is gone. A listener left behind would be
    // called here on a destroyed widget.
    goOnline(rig, selectorStatus(kSelectorDevices));
  }

  // D3 and D4 have a disabled row, while D5, D7 and the empty value have none. The test therefore
  // calls choose() directly, because pick() needs a row.
  void choicesThatAreIgnored_data() {
    QTest::addColumn<QString>("value");
    QTest::newRow("not approved") << "D3";
    QTest::newRow("revoked") << "D4";
    QTest::newRow("a phone") << "D5";
    QTest::newRow("unknown") << "D7";
    QTest::newRow("empty") << "";
  }
  void choicesThatAreIgnored() {
    QFETCH(QString, value);
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices));
    std::vector<QString> reported;
    ProcessingSelector panel(*rig.sync, {});
    panel.choose(value);
    // Not even a validation may be sent. The check relies on goOnline leaving the script's log
    // empty.
    QVERIFY(rig.script->log.empty());
    QVERIFY(rig.engine.calls.empty());
    QCOMPARE(panel.field()->currentText(), ProcessingSelector::kLocalItem);
  }

  void theApiWithoutAModelOpensItsSetup() {
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices));
    int setUps = 0;
    std::vector<bool> engines;
    ProcessingSelectorOptions inputs;
    inputs.allowProvider = true;
    inputs.onSetUpProvider = [&setUps]() { setUps += 1; };
    inputs.onSelectEngine = [&engines](bool provider) { return recordEngine(&engines, provider); };
    ProcessingSelector panel(*rig.sync, inputs);
    // No model is set yet, so the choice opens the setup and does not reach the engine callback.
    pick(panel, "provider");
    QCOMPARE(setUps, 1);
    QVERIFY(engines.empty());
    // With a model the engine callback takes it; this device goes the same way.
    inputs.providerModel = QStringLiteral("gpt-x");
    // The panel holds its own copy of the options, so the changed model has no effect until it is
    // handed over again.
    panel.setInputs(inputs);
    pick(panel, "provider");
    pick(panel, "local");
    QCOMPARE(engines, (std::vector<bool>{true, false}));
    QCOMPARE(setUps, 1);
    // With an engine callback, "local" goes to that callback as false and no settings are patched.
    // The next test covers the same choice without one.
    QVERIFY(rig.engine.calls.empty());
  }

  void thisDeviceWithoutAnEngineCallbackClearsTheTarget() {
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices),
             R"({"processing_target":{"kind":"desktop","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}}})");
    ProcessingSelector panel(*rig.sync, {});
    QCOMPARE(panel.field()->currentText(), QString("Desktop AI · Box · Online"));
    pick(panel, "local");
    // Clearing writes an explicit {"kind":"local"} target into the settings; the key is not
    // removed.
    QCOMPARE(*rig.engine.calls.front().find("patch")->find("direct")->find("processing_target"),
             json(R"({"kind":"local"})"));
    QCOMPARE(panel.field()->currentText(), ProcessingSelector::kLocalItem);
  }

  void aChoiceOnlyReachesTheFormsCallback() {
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices));
    std::vector<QString> reported;
    int setUps = 0;
    ProcessingSelectorOptions inputs;
    inputs.allowProvider = true;
    inputs.onChanged = [&reported](const QString& value) { reported.push_back(value); };
    inputs.onSetUpProvider = [&setUps]() { setUps += 1; };
    ProcessingSelector panel(*rig.sync, inputs);
    // Three picks give two reports: D3 is not approved, so it is dropped even when the form takes
    // the choice. "provider" is reported although no model is set, and the setup stays closed,
    // since that step belongs to applying a choice.
    pick(panel, "D2");
    pick(panel, "provider");
    pick(panel, "D3");
    QCOMPARE(reported, (std::vector<QString>{"D2", "provider"}));
    QCOMPARE(setUps, 0);
    QVERIFY(rig.script->log.empty());
    QVERIFY(rig.engine.calls.empty());
  }

  void whileSavingTheFieldDoesNotReact() {
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices));
    // The latch holds back the answer to patch_settings, so the test can look at the panel while
    // the save is still under way. Once opened, the held call ends with the failure set below.
    zelvan::ui::Latch saving;
    rig.engine.answers["patch_settings"].hold = saving;
    rig.engine.answers["patch_settings"].failure = StorageFailure("io", "Disk full.");
    ProcessingSelector panel(*rig.sync, {});
    pick(panel, "D2");
    QVERIFY(rig.sync->savingProcessingTarget());
    QVERIFY(!panel.field()->isEnabled());
    // choose() does not pass through the disabled field, so it has to refuse by itself. The count
    // stays at 1, the patch from the first choice.
    panel.choose(QStringLiteral("local"));
    QCOMPARE(rig.engine.calls.size(), std::size_t(1));
    saving.open();
    QVERIFY(panel.field()->isEnabled());
    QVERIFY(!panel.errorLine()->isHidden());
    // The line shows the connection's fixed message and not the engine's "Disk full.".
    QCOMPARE(panel.errorLine()->text(), DeviceSync::kProcessingTargetFailed);
    QCOMPARE(panel.errorLine()->accessibleName(), DeviceSync::kProcessingTargetFailed);
    QVERIFY(!panel.grab().isNull());
  }

  void anotherActionsFailureIsNotShownHere() {
    Rig rig(false);
    rig.initialize();
    ProcessingSelector panel(*rig.sync, {});
    // A build without an account service refuses a sign-in on the devices
    // screen; the field where notes are processed does not show it.
    const QByteArray website = qgetenv("QUADREL_ACCOUNT_WEBSITE_URL");
    // The environment belongs to the whole process, so the value is put back right after the call
    // to keep later tests unaffected.
    qunsetenv("QUADREL_ACCOUNT_WEBSITE_URL");
    wait(rig.sync->signInWithBrowser());
    if (!website.isEmpty()) qputenv("QUADREL_ACCOUNT_WEBSITE_URL", website);
    // This proves that the connection does hold a message. Without it, a hidden error line would
    // show nothing about the panel's filtering.
    QCOMPARE(rig.sync->message(), std::optional<QString>(DeviceSync::kSignInNotAvailable));
    QVERIFY(panel.errorLine()->isHidden());
  }

  void aDisabledPanelTakesNoChoice() {
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices));
    ProcessingSelectorOptions inputs;
    inputs.enabled = false;
    ProcessingSelector panel(*rig.sync, inputs);
    QVERIFY(!panel.field()->isEnabled());
    // D2 is a desktop that an enabled panel accepts, so only the disabled state can be the reason
    // that nothing is saved.
    panel.choose(QStringLiteral("D2"));
    QVERIFY(rig.engine.calls.empty());
  }

  void privacyLines_data() {
    QTest::addColumn<QString>("direct");
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("usesProvider");
    QTest::addColumn<QString>("line");
    // The outer brace is left open on purpose: each row closes it with "}" or first adds
    // keep_on_device.
    const QString chosen =
        R"({"processing_target":{"kind":"desktop","peer":{"account_id":"A","device_id":"D2","endpoint_id":"e2"}})";
    QTest::newRow("this device") << "{}" << true << false << "";
    QTest::newRow("the API") << "{}" << true << true << "Text is sent to your selected API. Audio stays on this device.";
    QTest::newRow("the API while keeping notes here")
        << R"({"keep_on_device":true})" << true << true
        << "Keep notes on this device is on. Online API requests are blocked.";
    // A desktop that is ready to use needs no privacy line, just like this device.
    QTest::newRow("a desktop") << chosen + "}" << true << false << "";
    QTest::newRow("a desktop while signed out")
        << chosen + "}" << false << false
        << "An active account is required to use your desktop. Local models remain available.";
    // usesProvider is true here as well, yet the line speaks of the desktop: a chosen desktop
    // comes before the online provider.
    QTest::newRow("a desktop while keeping notes here")
        << chosen + R"(,"keep_on_device":true})" << true << true
        << "Keep-on-device is enabled. Choose This device to process locally.";
  }
  void privacyLines() {
    QFETCH(QString, direct);
    QFETCH(bool, active);
    QFETCH(bool, usesProvider);
    QFETCH(QString, line);
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices, active), direct.toStdString());
    ProcessingSelectorOptions inputs;
    inputs.allowProvider = true;
    inputs.usesProvider = usesProvider;
    inputs.providerModel = QStringLiteral("gpt-x");
    ProcessingSelector panel(*rig.sync, inputs);
    QCOMPARE(panel.privacyLine()->text(), line);
    // Without text the line is hidden, so that it takes no room in the layout.
    QCOMPARE(panel.privacyLine()->isHidden(), line.isEmpty());
    QVERIFY(panel.errorLine()->isHidden());
  }

  // The home passes ProcessingSelectorInputs with plain callbacks, while the panel takes
  // ProcessingSelectorOptions, whose engine callback returns a task. The test goes through
  // homeProcessingSelector to check that labels, choices and callbacks arrive on the other side.
  void theHomesPanel() {
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices));
    std::vector<bool> engines;
    std::vector<QString> models;
    zelvan::ui::ProcessingSelectorInputs inputs;
    inputs.devices = rig.sync.get();
    inputs.enabled = true;
    inputs.providerModel = QStringLiteral("gpt-x");
    inputs.chooseEngine = [&engines](bool provider) { engines.push_back(provider); };
    inputs.localModelChoices = {{"gguf", "Installed desktop model"}};
    inputs.currentLocalModel = QStringLiteral("gguf");
    inputs.chooseLocalModel = [&models](QString id) { models.push_back(id); };
    QWidget window;
    auto* panel = qobject_cast<ProcessingSelector*>(zelvan::ui::homeProcessingSelector(inputs, &window));
    QVERIFY(panel != nullptr);
    QCOMPARE(itemTexts(*panel).back(), QString("OpenAI-compatible API · gpt-x|on"));
    QCOMPARE(panel->localModelField()->currentText(), QString("Installed desktop model"));
    pick(*panel, "provider");
    // Row 0 is already the current one, and activating it again is still reported.
    emit panel->localModelField()->activated(0);
    QCOMPARE(engines, std::vector<bool>{true});
    QCOMPARE(models, std::vector<QString>{"gguf"});
    // A panel of the same connection is given the new inputs.
    inputs.providerModel = QStringLiteral("gpt-y");
    // Given the existing panel, the function must return that same one with its rows updated, not
    // build a second.
    QCOMPARE(zelvan::ui::homeProcessingSelector(inputs, &window, panel), panel);
    QCOMPARE(itemTexts(*panel).back(), QString("OpenAI-compatible API · gpt-y|on"));
    // Without the program's device connection there is no panel.
    inputs.devices = nullptr;
    QVERIFY(zelvan::ui::homeProcessingSelector(inputs, &window) == nullptr);
  }

  // The panel is drawn again at every change of the device list and of its
  // inputs: while what it shows stays the same, so do its controls, so that
  // an open list stays open and a screen reader is not told of new ones.
  void aRedrawThatChangesNothingKeepsTheControls() {
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices));
    ProcessingSelectorOptions inputs;
    inputs.localModels = {LocalModelChoice{"gguf", "Desktop model"}};
    inputs.localModel = QStringLiteral("gguf");
    inputs.onLocalModel = [](const QString&) {};
    ProcessingSelector panel(*rig.sync, inputs);
    // A QPointer becomes null when its widget is deleted. Comparing plain addresses alone could be
    // fooled by a new combo box placed where the old one was.
    const QPointer<QComboBox> model(panel.localModelField());
    const QList<QLabel*> labels = panel.findChildren<QLabel*>();
    const QStandardItem* box = panel.items()->item(1);
    Value status = selectorStatus(kSelectorDevices);
    status.find("devices")->as_array()[4].set("online", false);  // the phone, not listed
    rig.queueStatus(text(status));
    wait(rig.sync->poll());
    panel.setInputs(inputs);
    QVERIFY(model);
    QCOMPARE(panel.localModelField(), model.data());
    // The lists compare by pointer, so this fails if a label was replaced by another with the same
    // text.
    QCOMPARE(panel.findChildren<QLabel*>(), labels);
    QCOMPARE(panel.items()->item(1), box);
    // What changes still shows.
    status.find("devices")->as_array()[1].set("online", false);
    rig.queueStatus(text(status));
    wait(rig.sync->poll());
    QCOMPARE(itemTexts(panel)[1], QString("Desktop AI · Box · Offline|on"));
    // The new kind has to reach the existing selection too: the box goes from one entry to two and
    // moves to "Qwen".
    inputs.localModels.push_back(LocalModelChoice{"qwen", "Qwen"});
    inputs.localModel = QStringLiteral("qwen");
    panel.setInputs(inputs);
    QCOMPARE(panel.localModelField()->count(), 2);
    QCOMPARE(panel.localModelField()->currentText(), QString("Qwen"));
  }

  void theLocalNotesModel() {
    Rig rig;
    goOnline(rig, selectorStatus(kSelectorDevices));
    std::vector<QString> chosen;
    ProcessingSelectorOptions inputs;
    inputs.localModels = {LocalModelChoice{"gguf", "Desktop model"}, LocalModelChoice{"qwen", "Qwen"}};
    inputs.localModel = QStringLiteral("qwen");
    inputs.onLocalModel = [&chosen](const QString& id) { chosen.push_back(id); };
    ProcessingSelector panel(*rig.sync, inputs);
    QVERIFY(panel.localModelField() != nullptr);
    QCOMPARE(panel.localModelField()->currentText(), QString("Qwen"));
    QCOMPARE(panel.localModelField()->accessibleName(), QString("Local notes model"));
    QVERIFY(!panel.findChildren<QLabel*>().isEmpty());
    bool noted = false;
    for (const QLabel* label : panel.findChildren<QLabel*>()) {
      // The note is found by its text because the panel has no accessor for that label.
      noted = noted || label->text() == "If Gemma cannot fit, continue with installed Qwen on CPU.";
    }
    QVERIFY(noted);
    // The callback gets the kind of the activated row, "gguf" for row 0, even though "qwen" is
    // still the current entry.
    emit panel.localModelField()->activated(0);
    QCOMPARE(chosen, std::vector<QString>{"gguf"});
    QCOMPARE(desktop_testing::unnamedControls(&panel), QStringList());

    // Not shown for another choice, and without a callback it takes no change.
    inputs.value = QStringLiteral("D2");
    panel.setInputs(inputs);
    QVERIFY(panel.localModelField() == nullptr);
    // With no form value the panel goes back to the connection's target. None is stored, so this
    // device is chosen and the model field returns.
    inputs.value.reset();
    inputs.onLocalModel = {};
    inputs.localModel = QStringLiteral("gone");
    panel.setInputs(inputs);
    QVERIFY(!panel.localModelField()->isEnabled());
    // A kind that is not in the list selects nothing, so the field does not pretend that the first
    // model is in use.
    QCOMPARE(panel.localModelField()->currentIndex(), -1);
  }
};

// The test class is declared in a .cpp file, so its moc output has to be included below, after the
// class is complete.
ZELVAN_QT_TEST_MAIN(ProcessingSelectorTest)
#include "processing_selector_test.moc"
