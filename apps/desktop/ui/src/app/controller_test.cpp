// The notebook controller over the real engine (through the logging engine,
// whose log gives the commands back in order) or the scripted one, with
// recording sessions, a player and a clock of the test's own.
#include <algorithm>

#include "automations/webhook_automations.h"
#include "devices/desktop_jobs.h"
#include "devices/device_sync.h"
#include "fake_file_dialogs.h"
#include "memory_key_storage.h"
#include "qt_test.h"
#include "test_json.h"
#include "testing/controller_rig.h"

using namespace controller_fixture;

// Qt Test runs the private slots in the order they are declared, and a slot with a matching _data
// function once per row. The tests share no state: each slot builds its own Rig, with the real
// engine behind a command log when the first argument is false, and the scripted engine when it is
// true. Scripted replies are used up in the order given, so those lists must follow the exact
// order of the controller's calls. The helpers at the end are plain private functions and do not
// run as tests.
class ControllerTest : public QObject {
  Q_OBJECT

 private slots:
  // The services record their own creation as "<name>.created", and the test compares the whole
  // sequence of names. Adding, dropping or moving a service in the controller's constructor
  // therefore means changing the expected list too.
  void constructionBuildsServicesInOrderAndTouchesNothing() {
    Rig rig(false);
    const QStringList before = QDir(rig.root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    std::vector<QString> created;
    for (const QString& call : rig.record->calls) {
      // The suffix ".created" is eight characters long, so "LocalModels.created" becomes
      // "LocalModels".
      if (call.endsWith(".created")) created.push_back(call.chopped(8));
    }
    const std::vector<QString> expected{
        "AudioEnhancement", "Rudozazirer", "VoiceSeparation", "ModelSetup", "DesktopModelSetup",
        "LocalModels", "StreamingPreviewModels", "LiveTranscription", "SecureProviderKeys", "ProviderModels",
        "DeviceSync", "DevicePairing", "DeviceFleetPairing", "NativeTextEmbeddingEngine", "LocalSearch",
        "WebhookAutomations", "Assistants", "DesktopJobs", "Translations", "LiveTranslation"};
    QCOMPARE(created, expected);
    // The key service is given the prefix "scope." once.
    // saveProviderKeepsTheKeyInTheWorkspaceEntry relies on the same prefix when it works out the
    // name of a stored key.
    QCOMPARE(callsOf(*rig.record, "SecureProviderKeys.scope"), std::vector<QString>{"SecureProviderKeys.scope scope."});
    // Construction sends no engine command, and the settings stay an empty object until initialize
    // has read them.
    QCOMPARE(rig.calls(), std::vector<std::string>{});
    QCOMPARE(QDir(rig.root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    QCOMPARE(rig.controller->settings(), Value::object());
    QVERIFY(!rig.controller->busy());

    // Device sync is listened to: its change reaches the screens.
    QSignalSpy changed(rig.controller.get(), &NotebookController::changed);
    // The spy is attached after construction, so the count of one belongs to this foreground
    // change alone.
    rig.controller->devices().setForeground(true);
    QCOMPARE(changed.count(), 1);
  }

  // After a workspace switch device sync is already running, so initialize is told to leave it
  // alone; the other rows of start-up work are the same in both cases.
  void initializeReadsSettingsThenTheList_data() {
    QTest::addColumn<bool>("devicesInitialized");
    QTest::newRow("after an unlock") << false;
    QTest::newRow("after a workspace switch") << true;
  }
  void initializeReadsSettingsThenTheList() {
    QFETCH(bool, devicesInitialized);
    Rig rig(false);
    wait(rig.controller->initialize(devicesInitialized));
    // The settings must be read before the list. The quotes in "list ''" hold the search text,
    // which is empty here; a search for budget would be logged as "list 'budget'".
    QCOMPARE(rig.calls(), (std::vector<std::string>{"settings", "list ''"}));
    QVERIFY(rig.controller->settings().is_object() && !rig.controller->settings().as_object().empty());
    // With devicesInitialized false the device service is initialized once, with true not at all.
    QCOMPARE(callsOf(*rig.record, "DeviceSync.initialize").size(), std::size_t(devicesInitialized ? 0 : 1));
    QCOMPARE(callsOf(*rig.record, "Translations.initialize"), std::vector<QString>{"Translations.initialize en-US"});
    // These steps are checked for their number, not their order: a step that ran twice fails just
    // as one that was left out. The step's name is passed as the failure text, since the loop
    // would otherwise not tell which one it was.
    for (const char* step : {"LocalSearch.start", "WebhookAutomations.start", "Assistants.initialize",
                             "DesktopJobs.configure", "ModelSetup.start", "StreamingPreviewModels.refresh",
                             "DesktopModelSetup.ensureCurrentBundle"}) {
      QVERIFY2(callsOf(*rig.record, step).size() == 1, step);
    }
    QVERIFY(!rig.controller->message());
  }

  // With the connectivity library, the controller's device sync is the
  // real one: it reads this device's identity, its approvals and the saved
  // session (none here, so no connection opens).
  void aConnectedControllerRestoresItsDevices() {
    // The function given last changes the platform the controller is built with, so a test can
    // swap one service and leave the rest of the rig as it is.
    Rig rig(false, Value::object(), false, nullptr,
            [](zelvan::ui::ControllerPlatform& platform) { platform.connectDevices = true; });
    wait(rig.controller->initialize(false));
    const auto* sync = dynamic_cast<const zelvan::ui::DeviceSync*>(&rig.controller->devices());
    QVERIFY(sync != nullptr);
    // The desktop jobs are the real ones too: once the settings are read,
    // they ask the engine (after the local models' offers, read off the
    // storage thread) whether attachments can be extracted for the offers
    // they publish.
    std::vector<std::string> calls;
    // The comma expression fetches the log again on each poll before searching it; without that
    // the search would look at one old copy until the ten seconds ran out. The "extraction" call
    // comes from work that runs beside initialize, so it can arrive after initialize has finished.
    QTRY_VERIFY_WITH_TIMEOUT(
        (calls = rig.calls(), std::find(calls.begin(), calls.end(), "extraction") != calls.end()), 10000);
    const auto extraction = std::find(calls.begin(), calls.end(), "extraction");
    // The settings have to be read before the offers are published, so the extraction question
    // cannot be the first command.
    QVERIFY(extraction != calls.end() && extraction != calls.begin());
    // Where the question lands among the other commands depends on timing. It is taken out so that
    // the rest can be compared in a fixed order.
    calls.erase(extraction);
    QCOMPARE(calls, (std::vector<std::string>{"settings", "peers", "peers", "account_session", "list ''"}));
    QVERIFY(dynamic_cast<const zelvan::ui::DesktopJobsService*>(&rig.controller->desktopJobs()) != nullptr);
    QVERIFY(!sync->endpointId().isEmpty());
    QVERIFY(!sync->message());
    // No session is saved in this rig, so device sync has an endpoint identity but holds no
    // transport and reports no problem.
    QVERIFY(!sync->holdsTransport());
    // The recording device service would have logged this entry; its absence shows that the real
    // one took its place.
    QVERIFY(callsOf(*rig.record, "DeviceSync.initialize").empty());
  }

  // A given automation service is built over the controller's engine with
  // its policy, lists rules there, and is shut down with the notebook.
  void aGivenAutomationServiceRunsWithTheController() {
    // The key storage, the dialogs and the policy are declared before the rig. Locals are
    // destroyed in reverse order, so they outlive the controller and the service that were given
    // them.
    zelvan::testing::MemoryKeyStorage keys;
    desktop_testing::FakeFileDialogs dialogs;
    std::function<bool()> policy;
    Rig rig(false, Value::object(), false, nullptr, [&](zelvan::ui::ControllerPlatform& platform) {
      platform.automations = [&](zelvan::ui::NotebookApi& backend, channel::Clock& clock,
                                 std::function<bool()> allowed) {
        // The copy has to be made before allowed is moved into the service below. It lets the test
        // ask the controller's policy directly after the shutdown.
        policy = allowed;
        // The outer unique_ptr names the base type, so the lambda returns a WebhookAutomations
        // pointer although it builds the desktop class.
        return std::unique_ptr<zelvan::ui::WebhookAutomations>(std::make_unique<zelvan::ui::DesktopWebhookAutomations>(
            backend, keys, dialogs, nullptr, std::move(allowed), clock));
      };
    });
    wait(rig.controller->initialize());
    // The pointer stays usable after rig.shutdown() below, because the controller still exists
    // then and keeps its services.
    auto* service = dynamic_cast<zelvan::ui::DesktopWebhookAutomations*>(&rig.controller->automations());
    QVERIFY(service != nullptr);
    QVERIFY(callsOf(*rig.record, "WebhookAutomations.created").empty());
    const Value listed = wait(service->rules());
    QCOMPARE(desktop_testing::text(listed), QStringLiteral(R"({"rules":[],"unreadable":0})"));

    rig.shutdown();
    // After the shutdown the controller's policy says no, the service passes that answer on, and
    // an attempt to enable a rule fails with the code "closed" instead of reaching the engine.
    QVERIFY(!policy());
    QVERIFY(!service->allowed());
    QCOMPARE(zelvan::testing::failureOf(service->enable(QStringLiteral("r"), false, 1)).code(),
             QStringLiteral("closed"));
  }

  // When several starts fail, one message remains: that of the last in the order translations,
  // assistants, model setup. With translations and assistants failing it is the assistants'
  // message, and with all three failing it is the model setup's.
  void backgroundStartFailuresSetTheirMessage_data() {
    QTest::addColumn<bool>("translations");
    QTest::addColumn<bool>("assistants");
    QTest::addColumn<bool>("modelSetup");
    QTest::addColumn<QString>("message");
    QTest::newRow("translations") << true << false << false << NotebookController::kTranslationStartFailed;
    QTest::newRow("assistants") << false << true << false << NotebookController::kAssistantStartFailed;
    QTest::newRow("model setup") << false << false << true << NotebookController::kModelSetupFailed;
    QTest::newRow("all three, the last wins") << true << true << true << NotebookController::kModelSetupFailed;
    QTest::newRow("translations and assistants")
        << true << true << false << NotebookController::kAssistantStartFailed;
  }
  void backgroundStartFailuresSetTheirMessage() {
    QFETCH(bool, translations);
    QFETCH(bool, assistants);
    QFETCH(bool, modelSetup);
    QFETCH(QString, message);
    Rig rig(false);
    // The flags are set after construction and before initialize, which is where the services are
    // started. A cast to a reference throws std::bad_cast if the rig supplied another class, so a
    // wrong setup stops the test at once.
    dynamic_cast<zelvan::ui::StandInTranslations&>(rig.controller->translations()).fail = translations;
    dynamic_cast<zelvan::ui::StandInAssistants&>(rig.controller->assistants()).fail = assistants;
    dynamic_cast<zelvan::ui::StandInModelSetup&>(rig.controller->modelSetup()).fail = modelSetup;
    wait(rig.controller->initialize());
    QCOMPARE(rig.controller->message(), std::optional<QString>(message));
  }

  // The model setup is held at a gate, so its failure arrives when the controller has already shut
  // down. Such a late result must change neither the message nor the screens.
  void aLateModelSetupFailureAfterShutdownSetsNoMessage() {
    Rig rig(false);
    auto& setup = dynamic_cast<zelvan::ui::StandInModelSetup&>(rig.controller->modelSetup());
    setup.fail = true;
    Latch gate;
    setup.gate = gate;
    // initialize finishes although the gate is still closed, which shows that it does not wait for
    // the model setup.
    wait(rig.controller->initialize());
    // Attached before the shutdown, the spy also covers the shutdown itself: neither it nor the
    // late failure may emit changed.
    QSignalSpy changed(rig.controller.get(), &NotebookController::changed);
    rig.shutdown();
    gate.open();
    QVERIFY(!rig.controller->message());
    QCOMPARE(changed.count(), 0);
  }

  // Covers both stages of a capture: reserved, while the microphone's start is held at the gate,
  // and active, once it has opened. The log ends with "priority 1" alone, so neither refresh sent
  // a list command.
  void refreshSendsNothingWhileACaptureIsReservedOrActive() {
    Rig rig(false);
    Latch gate;
    rig.microphone.gate = gate;
    // The returned task is not awaited, because it cannot finish until the gate opens. The
    // reservation is made during the call itself, so the next line can check it without waiting.
    rig.controller->startRecording();
    QVERIFY(rig.controller->captureReserved());
    wait(rig.controller->refresh());
    gate.open();
    spinUntil([&] { return rig.microphone.active(); });
    QVERIFY(rig.controller->captureReserved());
    wait(rig.controller->refresh());
    QCOMPARE(rig.calls(), (std::vector<std::string>{"priority 1"}));
  }

  // The list is requested first and the recording starts before its reply is handled. Applying
  // that reply would put an old list under the running recording, so the notes stay empty and the
  // recording's note stays selected.
  void aListReplyAfterARecordingStartedIsDropped() {
    // The temporary string behind c_str() lives until the end of this full statement. Replies that
    // are used again later are kept in named strings instead.
    Value script = FakeNotebook::answers("call", {okEnvelope(std::string("[") + kNoteA + "]").c_str()});
    Rig rig(true, script);
    auto refreshed = rig.controller->refresh();
    rig.controller->startRecording();
    wait(std::move(refreshed));
    QVERIFY(rig.controller->notes().empty());
    QCOMPARE(rig.controller->selected()->id(), QString("rec-1"));
  }

  // The views key what they read from the list on its revision.
  void theNotesRevisionRisesOnlyWithADifferentList() {
    // Three replies drive the counter: the first list takes it from 0 to 1, the same list again
    // leaves it at 1, and the list with a second note takes it to 2. Raising it for an equal list
    // would make the views read everything again for nothing.
    const std::string one = okEnvelope(std::string("[") + kNoteA + "]");
    const std::string two = okEnvelope(std::string("[") + kNoteA + "," + kNoteB + "]");
    Rig rig(true, FakeNotebook::answers("call", {one.c_str(), one.c_str(), two.c_str()}));
    QCOMPARE(rig.controller->notesRevision(), 0u);
    wait(rig.controller->refresh());
    QCOMPARE(rig.controller->notesRevision(), 1u);
    wait(rig.controller->refresh());
    QCOMPARE(rig.controller->notesRevision(), 1u);
    wait(rig.controller->refresh());
    QCOMPARE(rig.controller->notesRevision(), 2u);
    QCOMPARE(rig.controller->notes().size(), 2u);
  }

  // The list holds b but not the selected a, so the refresh goes on to ask for a by itself. The
  // user selects b while that request is under way, and the late reply titled "A2" must not
  // replace the new selection.
  void aStaleGetDoesNotReplaceTheNewSelection() {
    // A list without the selection: the selection is asked for.
    const std::string list = okEnvelope(std::string("[") + kNoteB + "]");
    const std::string updatedA =
        okEnvelope(R"({"title":"A2","version":2,"capture":{"recording_id":"a","state":"ready"}})");
    const std::string noSpeakers = okEnvelope(R"({"transcript_speakers":{}})");
    // The selection's speaker list, the list, the get, the new selection's speaker lists.
    Rig rig(true, FakeNotebook::answers("call", {noSpeakers.c_str(), list.c_str(), updatedA.c_str(),
                                                 noSpeakers.c_str(), noSpeakers.c_str()}));
    rig.controller->select(Note(parsed(kNoteA)));
    auto refreshed = rig.controller->refresh();
    // One note in the list means the list reply has been applied and the request for a is next.
    // Selecting b earlier would leave nothing stale to test, since b is in the list.
    spinUntil([&] { return rig.controller->notes().size() == 1; });
    rig.controller->select(Note(parsed(kNoteB)));
    wait(std::move(refreshed));
    QCOMPARE(rig.controller->selected()->title(), QString("B"));
  }

  // A storage failure carries a text meant for the user, which is shown as it is; any other
  // failure is replaced by the general message.
  void performFailuresBecomeTheMessage_data() {
    QTest::addColumn<bool>("storage");
    QTest::addColumn<QString>("message");
    QTest::newRow("storage failure") << true << QString("Disk unavailable.");
    QTest::newRow("other failure") << false << NotebookController::kOperationFailed;
  }
  void performFailuresBecomeTheMessage() {
    QFETCH(bool, storage);
    QFETCH(QString, message);
    Rig rig(false);
    // Without the second argument perform swallows the failure after turning it into the message,
    // so this wait returns normally. The log below shows that the list is reloaded after a failed
    // operation too.
    wait(rig.controller->perform([storage]() { return failing(storage); }));
    QCOMPARE(rig.controller->message(), std::optional<QString>(message));
    QVERIFY(!rig.controller->working());
    QCOMPARE(rig.calls(), (std::vector<std::string>{"list ''"}));
    // Passed on only when asked.
    QVERIFY_THROWS_EXCEPTION(std::exception,
                             wait(rig.controller->perform([storage]() { return failing(storage); }, true)));
    // The last two entries belong to the second call, the one that passes its failure on. Audio
    // enhancement must be resumed on that path as well, or it would stay paused for the reason
    // "operation".
    const auto order = callsOf(*rig.record, "AudioEnhancement.");
    QCOMPARE(std::vector<QString>(order.end() - 2, order.end()),
             (std::vector<QString>{"AudioEnhancement.pause operation", "AudioEnhancement.resume operation"}));
  }

  // A second operation is dropped while the first one holds the controller. It must also leave the
  // message alone: the disk failure reported by the refresh in between is still there afterwards.
  void performWhileBusyDoesNotRunAndKeepsTheMessage() {
    Rig rig(true, FakeNotebook::answers("call", {kDiskFailure}));
    Latch gate;
    bool firstRan = false;
    // The lambda refers to locals of this function, so the first task is awaited before the
    // function ends.
    auto first = rig.controller->perform([&]() { return gated(gate, &firstRan); });
    QVERIFY(rig.controller->working());
    wait(rig.controller->refresh());
    QCOMPARE(rig.controller->message(), std::optional<QString>("Disk unavailable."));
    bool secondRan = false;
    // The refused call returns a task that finishes normally, without a failure; the flag is what
    // shows that the operation did not run.
    wait(rig.controller->perform([&]() { return gated(Latch(), &secondRan); }));
    QCOMPARE(rig.controller->message(), std::optional<QString>("Disk unavailable."));
    gate.open();
    wait(std::move(first));
    QVERIFY(firstRan);
    QVERIFY(!secondRan);
    QVERIFY(!rig.controller->working());
  }

  // The operation starts a recording and then fails. Once a capture is reserved, the failure is
  // not shown as the message.
  void aFailureWhileACaptureIsReservedLeavesTheMessage() {
    Rig rig(false);
    Latch gate;
    rig.microphone.gate = gate;
    // The lambda is not a coroutine itself: it calls startRecording at once and hands back the
    // task of failing. The capture is therefore reserved before the failure is raised.
    wait(rig.controller->perform([&]() -> QCoro::Task<> {
      rig.controller->startRecording();
      return failing(true);
    }));
    QVERIFY(!rig.controller->message());
    // working covers operations and busy covers captures too. The operation is over here while the
    // start still waits at the gate, so the first is false and the second true.
    QVERIFY(!rig.controller->working());
    QVERIFY(rig.controller->busy());
    // Opening the gate lets the held start finish, and the stop then ends the recording before the
    // rig goes away.
    gate.open();
    wait(rig.controller->stopRecording());
  }

  // Selecting a note sends the first request for speaker labels and the explicit refresh sends the
  // second. The first reply carries s1, which must not show up in either row.
  void onlyTheLaterSpeakerRefreshApplies_data() {
    QTest::addColumn<QString>("secondReply");
    QTest::addColumn<QString>("labels");
    QTest::newRow("later reply") << QString::fromStdString(okEnvelope(R"({"transcript_speakers":{"s2":"Bea"}})"))
                                 << R"({"s2":"Bea"})";
    // A failed later refresh leaves the labels empty and stays silent; it does not fall back to
    // the earlier reply.
    QTest::newRow("later failure") << kDiskFailure << "{}";
  }
  void onlyTheLaterSpeakerRefreshApplies() {
    QFETCH(QString, secondReply);
    QFETCH(QString, labels);
    const std::string first = okEnvelope(R"({"transcript_speakers":{"s1":"Ada"}})");
    const std::string second = secondReply.toStdString();
    Rig rig(true, FakeNotebook::answers("call", {first.c_str(), second.c_str()}));
    // This selection sends the first request without being awaited, so both requests are under way
    // together.
    rig.controller->select(Note(parsed(kNoteA)));
    wait(rig.controller->refreshSpeakerLabels());
    QCOMPARE(QString::fromStdString(*core::json::write(rig.controller->transcriptSpeakers())), labels);
    QVERIFY(!rig.controller->message());
  }

  // The microphone drops out by itself during a recording. The controller must tell the user, give
  // up the reservation, restart what the capture had paused in a fixed order and load the list
  // again.
  void anInterruptedCaptureReleasesTheReservationInOrder() {
    const std::string recording =
        okEnvelope(R"({"title":"Live","version":2,"capture":{"recording_id":"rec-1","state":"failed"}})");
    Rig rig(true, FakeNotebook::answers("call", {okEnvelope("[]").c_str(), recording.c_str()}));
    wait(rig.controller->startRecording());
    QVERIFY(rig.controller->captureReserved());
    QVERIFY(rig.controller->cooperativeWork().paused());
    // Entries before this mark belong to the start of the recording; the comparison below looks at
    // what follows the interruption.
    const std::size_t mark = rig.record->calls.size();
    // The failure is set and the recording id cleared before changed() is raised, since the
    // controller reads the session's state when it is notified. The checks that follow need no
    // waiting, so the release happens within that call.
    rig.microphone.failure = QStringLiteral("capture_interrupted");
    rig.microphone.id.reset();
    rig.microphone.changed();
    QCOMPARE(rig.controller->message(),
             std::optional<QString>("Recording interrupted (capture_interrupted). Committed audio has been retained."));
    QVERIFY(!rig.controller->captureReserved());
    std::vector<QString> released(rig.record->calls.begin() + static_cast<std::ptrdiff_t>(mark),
                                  rig.record->calls.end());
    // These entries are left out because the order under test is that of the services the capture
    // had paused; observing the transcript and the semantic index come and go in between.
    std::erase_if(released, [](const QString& call) { return call.startsWith("LiveTranscription.observe") ||
                                                             call.startsWith("LocalSearch.pauseSemantic") ||
                                                             call.startsWith("LocalSearch.resumeSemantic"); });
    // Device sync is told first that capturing has ended and model setup resumes last. A change to
    // the release order in the controller has to be repeated here.
    QCOMPARE(released, (std::vector<QString>{"DeviceSync.setCapturing false", "LocalSearch.resume capture",
                                             "LocalModels.setPausedForCapture false",
                                             "AudioEnhancement.resume capture", "ModelSetup.resumeAfterCapture",
                                             "DesktopModelSetup.resumeAfterCapture"}));
    QVERIFY(!rig.controller->cooperativeWork().paused());
    // The list is reloaded, with the recording's note that became the selection.
    spinUntil([&] { return rig.calls().size() >= 5; });
    QCOMPARE(rig.calls(), (std::vector<std::string>{"list ''", "get", "speakers", "priority 1", "priority 0"}));
  }

  // The stop is requested while the start is still held at the gate. It does not abandon the
  // start, which would leave a microphone opening with nobody to close it, but waits for it and
  // then stops the session.
  void stopDuringAStartLetsItFinishThenStops() {
    Rig rig(false);
    Latch gate;
    rig.microphone.gate = gate;
    auto started = rig.controller->startRecording();
    auto stopped = rig.controller->stopRecording();
    QVERIFY(rig.controller->captureReserved());
    gate.open();
    wait(std::move(started));
    wait(std::move(stopped));
    // The start comes before both stops in the log, so no stop overtook it.
    QCOMPARE(rig.microphone.log, (std::vector<std::string>{"start", "stop", "stop"}));
    QVERIFY(!rig.microphone.active());
    QVERIFY(!rig.controller->captureReserved());
    const auto calls = rig.calls();
    // The first three commands are compared: the priority is lowered before the list is loaded
    // again. The range needs at least three entries in the log.
    QCOMPARE(std::vector<std::string>(calls.begin(), calls.begin() + 3),
             (std::vector<std::string>{"priority 1", "priority 0", "list ''"}));
  }

  // waitMs is the time the clip timer should run. From 1,000 to 3,500 it is 2,500 ms, and an end
  // that is already behind gives 0. A distance of 2,147,483,648 ms is cut to 2,147,483,647, the
  // largest signed 32-bit number, so that clip ends one millisecond early.
  void aClipEndPausesAndSeeksOnTime_data() {
    QTest::addColumn<qint64>("positionMs");
    QTest::addColumn<qint64>("endMs");
    QTest::addColumn<qint64>("waitMs");
    QTest::newRow("already behind") << qint64(5'000) << qint64(4'000) << qint64(0);
    QTest::newRow("ahead") << qint64(1'000) << qint64(3'500) << qint64(2'500);
    QTest::newRow("2^31 ms ahead") << qint64(0) << qint64(2'147'483'648) << qint64(2'147'483'647);
  }
  void aClipEndPausesAndSeeksOnTime() {
    QFETCH(qint64, positionMs);
    QFETCH(qint64, endMs);
    QFETCH(qint64, waitMs);
    Rig rig(false);
    // The position is reported before the clip end is set, because the wait is worked out from it.
    rig.playback.made->report("playing", positionMs);
    rig.controller->setClipEnd(endMs);
    // One millisecond before the wait is over the player must not have been touched. With a wait
    // of 0 there is no such moment, so the check is skipped.
    if (waitMs > 0) {
      rig.clock.advance(std::chrono::milliseconds(waitMs - 1));
      QCOMPARE(rig.playback.log, std::vector<std::string>{});
    }
    rig.clock.advance(std::chrono::milliseconds(1));
    spinUntil([&] { return !rig.controller->playing(); });
    // The player takes microseconds: an end at 3,500 ms is logged as "seek 3500000". The pause
    // comes first, so no sound from behind the end is played while seeking.
    QCOMPARE(rig.playback.log, (std::vector<std::string>{"pause", "seek " + std::to_string(endMs * 1000)}));
    // The shown position is the clip's end exactly, even where the player had already run past it,
    // as in the row that starts at 5,000 with an end at 4,000.
    QCOMPARE(rig.controller->positionMs(), endMs);
    QVERIFY(!rig.controller->clipEndMs());
    QVERIFY(!rig.controller->message());
  }

  // A player that stops or completes by itself ends the clip. A timer left behind would pause and
  // seek whatever is loaded next.
  void aStoppedOrCompletedPlayerClearsTheClip_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("stopped") << "stopped";
    QTest::newRow("completed") << "completed";
  }
  void aStoppedOrCompletedPlayerClearsTheClip() {
    QFETCH(QString, state);
    Rig rig(false);
    rig.playback.made->report("playing", 0);
    rig.controller->setClipEnd(1'000);
    rig.playback.made->report(state.toStdString(), 500);
    QVERIFY(!rig.controller->clipEndMs());
    // Five seconds is well past the clip's end at 1,000 ms. Processing the events gives a leftover
    // timer the chance to act before the log is found empty.
    rig.clock.advance(std::chrono::seconds(5));
    QCoreApplication::processEvents();
    QCOMPARE(rig.playback.log, std::vector<std::string>{});
  }

  // When the pause fails the seek is not tried, so "pause" is the single entry in the log and the
  // user is told that the clip could not be stopped.
  void aFailingClipPauseShowsTheMessage() {
    Rig rig(false);
    rig.playback.made->failPause = true;
    rig.playback.made->report("playing", 0);
    rig.controller->setClipEnd(100);
    rig.clock.advance(std::chrono::milliseconds(100));
    spinUntil([&] { return rig.controller->message().has_value(); });
    QCOMPARE(rig.controller->message(), std::optional<QString>(NotebookController::kClipStopFailed));
    QCOMPARE(rig.playback.log, std::vector<std::string>{"pause"});
  }

  // Two calls share one shutdown: waiting for the second future finds the first finished too, and
  // the services are shut down once.
  void shutdownIsOneRunInOrder() {
    Rig rig(false);
    QFuture<void> first = rig.controller->shutdown();
    QFuture<void> second = rig.controller->shutdown();
    QSignalSpy changed(rig.controller.get(), &NotebookController::changed);
    wait(Rig::awaitFuture(second));
    QVERIFY(first.isFinished());
    // The device service can still change after the shutdown, but the controller no longer passes
    // its changes on to the screens.
    rig.controller->devices().setForeground(true);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(callsOf(*rig.record, "Translations.shutdown").size(), std::size_t(1));
    // The backend's close lifts the engine's capture priority itself.
    QCOMPARE(rig.calls(), (std::vector<std::string>{"priority 0", "close"}));
    QCOMPARE(rig.microphone.log.back(), std::string("shutdown"));
    QVERIFY(!rig.controller->searchHasPriority());
    QVERIFY(!rig.controller->providerAllowed());
  }

  // An operation that is running when the shutdown begins may still send its last command. Closing
  // the engine first would make that command fail, so "settings" must stand before "close" in the
  // log.
  void shutdownDuringAnOperationClosesAfterItsLastCommand() {
    Rig rig(false);
    Latch gate;
    auto running = rig.controller->perform([&]() -> QCoro::Task<> { return lastCommandAfter(rig, gate); });
    // The shutdown is requested while the operation is held at the gate, which forces the overlap
    // this test is about.
    QFuture<void> done = rig.controller->shutdown();
    gate.open();
    wait(Rig::awaitFuture(done));
    wait(std::move(running));
    QCOMPARE(rig.calls(), (std::vector<std::string>{"settings", "priority 0", "close"}));
  }

  // The stored models are read first and the given ones laid over them entry by entry: "kept"
  // survives, and "replaced" takes the new label. Sending just the given models would lose the
  // stored ones the user did not touch.
  void savedDesktopModelsOverlayTheStoredOnes() {
    const std::string stored =
        okEnvelope(R"({"desktop_models":{"kept":{"label":"Kept"},"replaced":{"label":"Old"}}})");
    const std::string patched = okEnvelope(R"({"desktop_model":"replaced"})");
    Rig rig(true, FakeNotebook::answers("call", {stored.c_str(), patched.c_str()}));
    wait(rig.controller->saveDesktopModels(
        parsed(R"({"desktop_model":"replaced","desktop_models":{"replaced":{"label":"New"}}})")));
    const Value calls = rig.fake->recorded("calls");
    // The last command is the patch, as the first one only read the stored settings.
    const Value patch = *parsed(calls.as_array().back().find("text")->as_string()).find("patch");
    QCOMPARE(patch, parsed(R"({"desktop_model":"replaced",)"
                           R"("desktop_models":{"kept":{"label":"Kept"},"replaced":{"label":"New"}}})"));
    // The controller keeps the settings the engine answered with, not the ones it sent, so the
    // reply's single member is what remains.
    QCOMPARE(rig.controller->settings(), parsed(R"({"desktop_model":"replaced"})"));
  }

  // Being in the background stops provider work and the priority of search but not the assistants.
  // A recording or a closed controller stops all three.
  void allowedTestsFollowTheCaptureForegroundAndClose_data() {
    QTest::addColumn<bool>("foreground");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<bool>("provider");
    QTest::addColumn<bool>("assistants");
    QTest::addColumn<bool>("idle");
    QTest::newRow("idle in the foreground") << true << false << false << true << true << true;
    QTest::newRow("in the background") << false << false << false << false << true << false;
    QTest::newRow("while recording") << true << true << false << false << false << false;
    QTest::newRow("closed") << true << false << true << false << false << false;
  }
  void allowedTestsFollowTheCaptureForegroundAndClose() {
    QFETCH(bool, foreground);
    QFETCH(bool, recording);
    QFETCH(bool, closed);
    QFETCH(bool, provider);
    QFETCH(bool, assistants);
    QFETCH(bool, idle);
    Rig rig(false);
    // The foreground is set before the recording or the shutdown, so each row adds one condition
    // to a known state.
    rig.controller->devices().setForeground(foreground);
    if (recording) wait(rig.controller->startRecording());
    if (closed) rig.shutdown();
    QCOMPARE(rig.controller->providerAllowed(), provider);
    QCOMPARE(rig.controller->assistantsAllowed(), assistants);
    QCOMPARE(rig.controller->searchHasPriority(), idle);
    // desktopIdle does not look at the foreground: in the background row it is true although the
    // idle column, which describes the priority of search, is false.
    QCOMPARE(rig.controller->desktopIdle(), !recording && !closed);
  }

  // A sync that changed no note reads the list alone: the list found as it
  // was is kept as it was, and the open note that it holds is not asked for
  // again; one the list changed is taken from it.
  void aSyncThatChangedNoNoteReadsTheListAlone() {
    // Seven replies cover the selection's speakers and then three rounds of a list followed by
    // speakers. There is none for a single note, so asking for the open note again would shift the
    // replies and fail the test.
    const std::string list = okEnvelope(std::string("[") + kNoteA + "," + kNoteB + "]");
    const std::string changed = okEnvelope(
        std::string("[") + R"({"title":"A2","version":2,"capture":{"recording_id":"a","state":"ready"}})" + "," +
        kNoteB + "]");
    const std::string noSpeakers = okEnvelope(R"({"transcript_speakers":{}})");
    Rig rig(true, FakeNotebook::answers("call", {noSpeakers.c_str(), list.c_str(), noSpeakers.c_str(), list.c_str(),
                                                 noSpeakers.c_str(), changed.c_str(), noSpeakers.c_str()}));
    rig.controller->select(Note(parsed(kNoteA)));
    wait(rig.controller->refresh());
    // The address of the list's storage shows whether it was replaced: equal contents in a new
    // vector would pass a comparison of the notes but not of this pointer.
    const Note* kept = rig.controller->notes().data();
    rig.controller->synced();
    // Both conditions are needed. The speaker request closes a round, and the count tells the new
    // round's request from the one before it.
    QTRY_VERIFY(rig.calls().size() >= 5 && rig.calls().back() == "speakers");
    QCOMPARE(rig.calls(), (std::vector<std::string>{"speakers", "list ''", "speakers", "list ''", "speakers"}));
    QCOMPARE(rig.controller->notes().data(), kept);
    // The revision rises with the sync although the list was the same, unlike notesRevision, which
    // follows the list's contents.
    QCOMPARE(rig.controller->revision(), 1);

    rig.controller->synced();
    QTRY_VERIFY(rig.calls().size() >= 7 && rig.calls().back() == "speakers");
    QCOMPARE(rig.calls().size(), std::size_t(7));
    // The open note takes its new title from the list itself, without a request of its own.
    QCOMPARE(rig.controller->selected()->title(), QString("A2"));
    QCOMPARE(rig.controller->notes().front().title(), QString("A2"));
  }

  // The revision is raised during the call, before the reload has sent anything; the list command
  // follows on its own and has to be waited for.
  void syncedDataRaisesTheRevisionAndReloads() {
    Rig rig(false);
    rig.controller->synced();
    QCOMPARE(rig.controller->revision(), 1);
    spinUntil([&] { return !rig.calls().empty(); });
    QCOMPARE(rig.calls(), (std::vector<std::string>{"list ''"}));
  }

  // The desktop rows keep working while hidden or paused and stop when detached. A mobile app
  // already stops when paused, but not when it is merely inactive. The enums travel through the
  // table as int and are cast back in the test.
  void lifecyclePolicy_data() {
    QTest::addColumn<int>("platform");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("available");
    QTest::newRow("linux hidden") << int(Platform::linuxDesktop) << int(LifecycleState::hidden) << true;
    QTest::newRow("linux detached") << int(Platform::linuxDesktop) << int(LifecycleState::detached) << false;
    QTest::newRow("windows paused") << int(Platform::windows) << int(LifecycleState::paused) << true;
    QTest::newRow("windows detached") << int(Platform::windows) << int(LifecycleState::detached) << false;
    QTest::newRow("mobile paused") << int(Platform::android) << int(LifecycleState::paused) << false;
    QTest::newRow("mobile inactive") << int(Platform::ios) << int(LifecycleState::inactive) << true;
  }
  void lifecyclePolicy() {
    QFETCH(int, platform);
    QFETCH(int, state);
    QFETCH(bool, available);
    QCOMPARE(zelvan::ui::notebookWorkAvailable(LifecycleState(state), Platform(platform)), available);
    // Local processing depends on the state alone. A paused phone therefore has no notebook work
    // available, yet local processing still counts as available until the app is detached.
    QCOMPARE(zelvan::ui::localProcessingAvailable(LifecycleState(state)),
             LifecycleState(state) != LifecycleState::detached);
  }

  // A choice has the form model:mode with exactly two known parts. Anything else is ignored
  // without a patch or a message; a known model whose file is gone is answered with a message.
  void localNotesModelChoices_data() {
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QString>("patch");
    QTest::addColumn<QString>("message");
    QTest::newRow("qwen on the GPU") << QString("qwen:gpu") << QString(R"({"notes_model":"qwen","use_gpu":true})")
                                     << QString();
    QTest::newRow("unknown mode") << QString("qwen:npu") << QString() << QString();
    QTest::newRow("unknown model") << QString("llama:gpu") << QString() << QString();
    QTest::newRow("no mode") << QString("qwen") << QString() << QString();
    QTest::newRow("gguf") << QString("gguf") << QString() << QString();
    QTest::newRow("three parts") << QString("qwen:gpu:x") << QString() << QString();
    QTest::newRow("missing file") << QString("gemma:cpu") << QString()
                                  << QString("Restore this model in Settings before selecting it.");
  }
  void localNotesModelChoices() {
    QFETCH(QString, choice);
    QFETCH(QString, patch);
    QFETCH(QString, message);
    Rig rig(false);
    // The qwen file is written, while the settings name a gemma file that does not exist. That
    // difference is what the missing file row tests.
    const QString qwen = rig.root.filePath("models/qwen.gguf");
    writeFile(qwen);
    Value settings = Value::object();
    settings.set("qwen_path", qwen.toStdString());
    settings.set("gemma_path", rig.root.filePath("models/gemma.task").toStdString());
    rig.controller->settingsChanged(settings);
    wait(rig.controller->selectLocalNotesModel(choice));
    // An empty patch column stands for no patch at all, not for an empty one.
    QCOMPARE(loggedPatches(rig.logPath), patchesOf(patch.toStdString()));
    QCOMPARE(rig.controller->message(), message.isEmpty() ? std::nullopt : std::optional<QString>(message));
    const std::vector<std::string> calls = rig.calls();
    // The list is loaded again at the end even when the choice was ignored or refused.
    QCOMPARE(calls.back(), std::string("list ''"));
    if (!patch.isEmpty()) {
      QCOMPARE(rig.controller->settings().find("notes_model")->as_string(), std::string("qwen"));
    }
  }

  // The key is checked before anything is written, then the key is stored and the settings
  // patched. A row with a code expects a refusal that leaves the key storage and the settings as
  // they were.
  void saveProviderValidatesThenWritesKeyTargetAndSettings_data() {
    QTest::addColumn<bool>("withConfig");
    QTest::addColumn<bool>("useProvider");
    QTest::addColumn<QString>("apiKey");  // "-" for none
    QTest::addColumn<bool>("removeKey");
    QTest::addColumn<QString>("code");  // empty when it succeeds
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("keyWrite");  // the recorded write, empty for none
    // A key may have up to 8,192 characters: this one is accepted and recorded as "write 8192",
    // and with one more character it is refused.
    const QString longest(8192, QLatin1Char('k'));
    const QString provider = R"("provider":)" + QString(kProvider);
    QTest::newRow("this device, nothing given")
        << false << false << QString("-") << false << QString() << QString() << QString();
    QTest::newRow("the longest key")
        << true << true << longest << false << QString() << QString() << QString("write 8192");
    QTest::newRow("a key one too long") << true << true << longest + "k" << false << QString("provider_key")
                                        << QString("Enter a valid API key.") << QString();
    QTest::newRow("a line feed") << true << true << QString("ab\ncd") << false << QString("provider_key")
                                 << QString("Enter a valid API key.") << QString();
    QTest::newRow("a carriage return") << true << false << QString("ab\rcd") << false << QString("provider_key")
                                       << QString("Enter a valid API key.") << QString();
    QTest::newRow("remove with a valid key")
        << true << true << QString("abc") << true << QString() << QString() << QString("write none");
    // The given key is checked even when the key is to be removed, so a bad one stops the removal
    // as well.
    QTest::newRow("remove with a bad key") << true << true << QString("a\nb") << true << QString("provider_key")
                                           << QString("Enter a valid API key.") << QString();
    QTest::newRow("remove without a key")
        << true << false << QString("-") << true << QString() << QString() << QString("write none");
    // A key belongs to a provider's configuration. Without one there is no entry to store it
    // under, so the save succeeds and writes no key.
    QTest::newRow("a key without a configuration")
        << false << false << QString("abc") << false << QString() << QString() << QString();
    QTest::newRow("the provider without a configuration")
        << false << true << QString("abc") << false << QString("provider_config")
        << QString("Enter the provider address and model ID.") << QString();
  }
  void saveProviderValidatesThenWritesKeyTargetAndSettings() {
    QFETCH(bool, withConfig);
    QFETCH(bool, useProvider);
    QFETCH(QString, apiKey);
    QFETCH(bool, removeKey);
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QString, keyWrite);
    Rig rig(false);
    std::optional<zelvan::ui::ProviderConfig> config;
    if (withConfig) config = zelvan::ui::ProviderConfig::fromJson(parsed(kProvider));
    const std::optional<QString> key = apiKey == "-" ? std::nullopt : std::optional<QString>(apiKey);
    // failureOf turns the outcome into a value: the code "no_failure" means that the task finished
    // normally.
    const StorageFailure failure = failureOf(rig.controller->saveProvider(config, useProvider, key, removeKey));
    const std::vector<QString> writes = callsOf(*rig.record, "SecureProviderKeys.write");
    QCOMPARE(writes, keyWrite.isEmpty() ? std::vector<QString>{}
                                        : std::vector<QString>{"SecureProviderKeys." + keyWrite});
    if (!code.isEmpty()) {
      QCOMPARE_FAILURE(failure, code, message);
      QCOMPARE(loggedPatches(rig.logPath), std::vector<Value>{});
      // A refused save must not move the processing to another device either.
      QVERIFY(callsOf(*rig.record, "DeviceSync.selectProcessingDevice").empty());
      return;
    }
    QCOMPARE(failure.code(), QString("no_failure"));
    Value patch = Value::object();
    // The provider's configuration is part of the patch when one was given; otherwise the stored
    // one is left untouched and the choice of engine is the single member sent.
    patch.set("notes_processing", useProvider ? "provider" : "local");
    if (withConfig) patch.set("provider", parsed(kProvider));
    QCOMPARE(loggedPatches(rig.logPath), std::vector<Value>{patch});
    QCOMPARE(callsOf(*rig.record, "DeviceSync.selectProcessingDevice").size(), std::size_t(1));
    QCOMPARE(rig.controller->usesProvider(), useProvider);
    QVERIFY(!rig.controller->usesDesktop());
    // Running work is stopped before anything is written.
    QCOMPARE(callsOf(*rig.record, "DesktopJobs.cancel").size(), std::size_t(1));
    QCOMPARE(callsOf(*rig.record, "ProviderModels.cancel").size(), std::size_t(1));
  }

  void theProviderClientRunsOnlyWhileTheControllerAllowsIt() {
    // Clearing the factory makes the controller build its real provider client, which the cast
    // below confirms.
    Rig rig(false, Value::object(), false, nullptr,
            [](zelvan::ui::ControllerPlatform& platform) { platform.providerModels = {}; });
    auto* client = dynamic_cast<zelvan::ui::ProviderModels*>(&rig.controller->provider());
    QVERIFY(client != nullptr);
    // In the background no provider job begins.
    rig.controller->devices().setForeground(false);
    QCOMPARE_FAILURE(failureOf(client->generatePrepared(zelvan::ui::ProviderConfig::fromJson(parsed(kProvider)),
                                                        Value::object(), {}, {})),
                     "provider_paused", zelvan::ui::ProviderModels::pausedFailure().message());
    rig.controller->devices().setForeground(true);
    // The job is opened and closed by hand, so the running state and the cancellation can be
    // tested without a request over the network.
    client->_begin();
    QVERIFY(rig.controller->processingRunning());
    wait(rig.controller->cancelProcessing());
    try {
      // Cancelling does not end the job at once: it leaves a mark that the job's next check turns
      // into the failure "cancelled". The job counts as running until _finish.
      client->_check();
      QFAIL("the provider job was not cancelled");
    } catch (const StorageFailure& stopped) {
      QCOMPARE(stopped.code(), QString("cancelled"));
    }
    client->_finish();
    QVERIFY(!rig.controller->processingRunning());
  }

  // One code covers two refusals with different texts. A busy controller refuses before the key is
  // stored, a closed one after it, when the settings are to be applied.
  void saveProviderIsRefusedWhileBusyOrClosed() {
    Rig rig(false);
    const auto config = zelvan::ui::ProviderConfig::fromJson(parsed(kProvider));
    Latch gate;
    bool ran = false;
    auto operation = rig.controller->perform([gate, &ran]() { return gated(gate, &ran); });
    QVERIFY(rig.controller->busy());
    QCOMPARE_FAILURE(failureOf(rig.controller->saveProvider(config, true, QStringLiteral("abc"))), "provider_busy",
                     "Provider settings cannot be changed right now.");
    gate.open();
    wait(std::move(operation));
    rig.shutdown();
    QCOMPARE_FAILURE(failureOf(rig.controller->saveProvider(config, true, QStringLiteral("abc"))), "provider_busy",
                     "Settings were not applied. Try again after the current operation.");
    // The key written before the refusal stays written; nothing else changed.
    QCOMPARE(callsOf(*rig.record, "SecureProviderKeys.write"), std::vector<QString>{"SecureProviderKeys.write 3"});
    QCOMPARE(loggedPatches(rig.logPath), std::vector<Value>{});
  }

  // The key's entry joins the workspace's prefix to the configuration's own key name, so two
  // workspaces with the same provider do not share a key.
  void saveProviderKeepsTheKeyInTheWorkspaceEntry() {
    zelvan::testing::MemoryKeyStorage keys;
    Rig rig(false, Value::object(), false, &keys);
    const auto config = zelvan::ui::ProviderConfig::fromJson(parsed(kProvider));
    const QString entry = "scope." + config.credentialKey();
    wait(rig.controller->saveProvider(config, true, QStringLiteral("sk-1")));
    QCOMPARE(keys.entries, (std::map<QString, std::string>{{entry, "sk-1"}}));
    // Removing the key clears the entry but still patches the settings, which is why two patches
    // are counted at the end.
    wait(rig.controller->saveProvider(config, true, std::nullopt, true));
    QVERIFY(keys.entries.empty());
    // A refused keyring stops the save before the settings change.
    keys.broken = true;
    QVERIFY_THROWS_EXCEPTION(zelvan::ui::SecureStorageError,
                             wait(rig.controller->saveProvider(config, false, QStringLiteral("sk-2"))));
    // The two patches come from the two saves that worked; the third, stopped by the keyring,
    // added none.
    QCOMPARE(loggedPatches(rig.logPath).size(), std::size_t(2));
  }

  // Choosing the provider needs a usable configuration in the settings, while choosing this device
  // does not look at it: even a plain string in its place is ignored. A configuration that is
  // refused shows its own text, one that is missing or not an object the general one.
  void selectNotesEngineShowsWhatFailed_data() {
    QTest::addColumn<bool>("useProvider");
    QTest::addColumn<QString>("provider");  // the settings' "provider", empty for none
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("processing");  // the patched choice, empty for no patch
    QTest::newRow("provider chosen") << true << QString(kProvider) << QString() << QString("provider");
    QTest::newRow("provider not an object") << true << QString("[1, 2]")
                                            << NotebookController::kNotesEngineFailed << QString();
    QTest::newRow("provider missing") << true << QString() << NotebookController::kNotesEngineFailed << QString();
    QTest::newRow("provider refused") << true << QString("{\"base_url\":\"ftp://example.test\",\"model\":\"m\"}")
                                      << QString("Enter a valid HTTP(S) API address, model ID and provider options.")
                                      << QString();
    QTest::newRow("this device") << false << QString(R"("ignored")") << QString() << QString("local");
  }
  void selectNotesEngineShowsWhatFailed() {
    QFETCH(bool, useProvider);
    QFETCH(QString, provider);
    QFETCH(QString, message);
    QFETCH(QString, processing);
    Rig rig(false);
    Value settings = Value::object();
    // An empty column leaves the member out, which is a different case from a member holding the
    // wrong type.
    if (!provider.isEmpty()) settings.set("provider", parsed(provider.toStdString()));
    rig.controller->settingsChanged(settings);
    QSignalSpy changed(rig.controller.get(), &NotebookController::changed);
    wait(rig.controller->selectNotesEngine(useProvider));
    QCOMPARE(rig.controller->message(), message.isEmpty() ? std::nullopt : std::optional<QString>(message));
    // The screens have to be told in both outcomes: about the new choice, or about the message.
    QVERIFY(changed.count() >= 1);
    const std::vector<Value> patches = loggedPatches(rig.logPath);
    QCOMPARE(patches.size(), std::size_t(processing.isEmpty() ? 0 : 1));
    if (!processing.isEmpty()) {
      QCOMPARE(patches[0].find("notes_processing")->as_string(), processing.toStdString());
    }
  }

  // A translation uses the same models, so while one runs the local or desktop job beside it is
  // not counted as processing. Without a translation, any one of the four kinds of work is enough.
  void processingRunningCountsModelWorkOnlyOutsideTranslations_data() {
    QTest::addColumn<bool>("translation");
    QTest::addColumn<bool>("localJob");
    QTest::addColumn<bool>("providerJob");
    QTest::addColumn<bool>("serving");
    QTest::addColumn<bool>("sending");
    QTest::addColumn<bool>("running");
    QTest::newRow("nothing") << false << false << false << false << false << false;
    QTest::newRow("a translation and its local job") << true << true << false << false << false << false;
    QTest::newRow("a translation and a desktop job") << true << false << false << false << true << false;
    QTest::newRow("a local job") << false << true << false << false << false << true;
    QTest::newRow("a provider generation") << false << false << true << false << false << true;
    QTest::newRow("a served desktop job") << false << false << false << true << false << true;
    QTest::newRow("a job sent to a desktop") << false << false << false << false << true << true;
  }
  void processingRunningCountsModelWorkOnlyOutsideTranslations() {
    QFETCH(bool, translation);
    QFETCH(bool, localJob);
    QFETCH(bool, providerJob);
    QFETCH(bool, serving);
    QFETCH(bool, sending);
    QFETCH(bool, running);
    Rig rig(false);
    dynamic_cast<zelvan::ui::StandInTranslations&>(rig.controller->translations()).isRunning = translation;
    dynamic_cast<zelvan::ui::StandInLocalModels&>(rig.controller->models()).isRunning = localJob;
    dynamic_cast<zelvan::ui::StandInProviderModels&>(rig.controller->provider()).isRunning = providerJob;
    auto& jobs = dynamic_cast<zelvan::ui::StandInDesktopJobs&>(rig.controller->desktopJobs());
    jobs.isServing = serving;
    jobs.isSending = sending;
    QCOMPARE(rig.controller->processingRunning(), running);
  }

  // Settings can name files anywhere, so a file is deleted when it really lies inside the models
  // folder. The settings are cleared in either case.
  void retiringMobileModelsRemovesOnlyWhatLiesInside() {
    Rig rig(false);
    QTemporaryDir outside;
    const QString models = rig.root.filePath("models");
    const QString outsideFile = outside.filePath("gemma.task");
    const QString insideFile = models + "/qwen.gguf";
    writeFile(outsideFile);
    writeFile(insideFile);
    // Under desktop the folder qwen3.5-4b is kept and old-model is removed with its contents. A
    // loose file such as notes.txt is not a model folder and stays.
    writeFile(models + "/desktop/qwen3.5-4b/model.gguf");
    writeFile(models + "/desktop/old-model/model.gguf");
    writeFile(models + "/desktop/notes.txt");
    writeFile(outside.filePath("kept/model.gguf"));
    // The link stands inside the folder but leads outside. The link itself has to go while its
    // target stays, so the removal must not follow it.
    QVERIFY(QFile::link(outside.filePath("kept"), models + "/desktop/linked"));
    Value settings = Value::object();
    // Reached from inside through "..": outside all the same.
    const QString throughParent = models + "/../../" + QFileInfo(outside.path()).fileName() + "/gemma.task";
    settings.set("gemma_path", throughParent.toStdString());
    settings.set("qwen_path", insideFile.toStdString());
    settings.set("qwen_sha256", std::string(64, 'a'));
    rig.controller->settingsChanged(settings);
    wait(rig.controller->retireMobileModelsOnDesktop());

    QVERIFY(QFile::exists(outsideFile));
    QVERIFY(!QFile::exists(insideFile));
    QVERIFY(QFile::exists(models + "/desktop/qwen3.5-4b/model.gguf"));
    QVERIFY(!QFileInfo::exists(models + "/desktop/old-model"));
    QVERIFY(QFile::exists(models + "/desktop/notes.txt"));
    QVERIFY(!QFileInfo(models + "/desktop/linked").isSymLink());
    QVERIFY(QFile::exists(outside.filePath("kept/model.gguf")));
    // One patch sets all four members to null, including gemma_sha256, which had no value here.
    const char* const cleared = R"({"gemma_path":null,"gemma_sha256":null,"qwen_path":null,"qwen_sha256":null})";
    QCOMPARE(loggedPatches(rig.logPath), std::vector<Value>{parsed(cleared)});
    // After the patch the member may be null or gone; both mean that no file is set.
    QVERIFY(rig.controller->settings().find("gemma_path") == nullptr ||
            rig.controller->settings().find("gemma_path")->is_null());
  }

  // Old desktop folders are cleaned up even when the settings name no mobile model. As there is
  // nothing to clear then, no patch is sent.
  void retiringWithNothingSetPatchesNothing() {
    Rig rig(false);
    writeFile(rig.root.filePath("models/desktop/old-model/model.gguf"));
    wait(rig.controller->retireMobileModelsOnDesktop());
    QVERIFY(!QFileInfo::exists(rig.root.filePath("models/desktop/old-model")));
    QCOMPARE(loggedPatches(rig.logPath), std::vector<Value>{});
  }

  // step is the index into both arrays, so texts and names must keep the same order. failure is 0
  // for none, 1 for a storage failure, whose own text is shown, and 2 for any other, which shows
  // the text of that control.
  void recordingControlsShowTheirFailures_data() {
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("message");
    const QString texts[] = {NotebookController::kRecordingPauseFailed, NotebookController::kRecordingResumeFailed,
                             NotebookController::kMarkerFailed};
    const char* names[] = {"pause", "resume", "marker"};
    for (int step = 0; step < 3; ++step) {
      QTest::addRow("%s succeeds", names[step]) << step << 0 << QString();
      QTest::addRow("%s, storage failure", names[step]) << step << 1 << QString("Disk unavailable.");
      QTest::addRow("%s, other failure", names[step]) << step << 2 << texts[step];
    }
  }
  void recordingControlsShowTheirFailures() {
    QFETCH(int, step);
    QFETCH(int, failure);
    QFETCH(QString, message);
    Rig rig(false);
    wait(rig.controller->startRecording());
    // The failure is set after the recording has started, so it affects the controls and not the
    // start.
    rig.microphone.failControls = failure;
    QSignalSpy changed(rig.controller.get(), &NotebookController::changed);
    if (step == 0) wait(rig.controller->pauseRecording());
    if (step == 1) wait(rig.controller->resumeRecording());
    if (step == 2) wait(rig.controller->addRecordingMarker());
    QCOMPARE(rig.controller->message(), message.isEmpty() ? std::nullopt : std::optional<QString>(message));
    QVERIFY(changed.count() >= 1);
    QCOMPARE(rig.microphone.log.back(), std::string(step == 0 ? "pause" : step == 1 ? "resume" : "marker"));
    // A control that failed does not end the recording: the session is still active in every row.
    QVERIFY(rig.microphone.active());
  }

  // While a capture is reserved the choice is ignored without a message. Once idle it reaches the
  // capture coordinator, which refuses it on this rig, so the two silent or spoken refusals can be
  // told apart.
  void chooseCaptureSourceOnlyWhileNoRecordingRuns() {
    Rig rig(false);
    Latch gate;
    rig.microphone.gate = gate;
    rig.controller->startRecording();
    wait(rig.controller->chooseCaptureSource(CaptureSource::computer));
    QCOMPARE(rig.controller->capture().source(), CaptureSource::microphone);
    QVERIFY(!rig.controller->message());
    gate.open();
    wait(rig.controller->stopRecording());
    // Idle: the coordinator's own refusal becomes the message.
    wait(rig.controller->chooseCaptureSource(CaptureSource::computer));
    QCOMPARE(rig.controller->message(), std::optional<QString>("Computer audio is unavailable on this device."));
    QCOMPARE(rig.controller->capture().source(), CaptureSource::microphone);
  }

  // The edit command carries the label and the removed flag together. What the caller leaves out
  // is filled in from the marker, so renaming "Intro" sends the new label with removed false, and
  // removing it sends "Intro" again.
  void markerEditsResendWhatIsNotGiven_data() {
    QTest::addColumn<QString>("label");  // "-" for none
    QTest::addColumn<int>("removed");    // -1 for none
    QTest::addColumn<QString>("sentLabel");
    QTest::addColumn<bool>("sentRemoved");
    QTest::newRow("neither") << QString("-") << -1 << QString("Intro") << false;
    QTest::newRow("renamed") << QString("Chorus") << -1 << QString("Chorus") << false;
    QTest::newRow("removed") << QString("-") << 1 << QString("Intro") << true;
  }
  void markerEditsResendWhatIsNotGiven() {
    QFETCH(QString, label);
    QFETCH(int, removed);
    QFETCH(QString, sentLabel);
    QFETCH(bool, sentRemoved);
    const std::string stored = okEnvelope(R"({"id":"m1","recording_id":"r1","version":4,"label":"X"})");
    Rig rig(true, FakeNotebook::answers("call", {stored.c_str()}));
    // The marker is at version 3 and the reply at version 4. The command must name the version the
    // user was looking at, so that the engine can notice a change made in between.
    const Value marker = parsed(R"({"id":"m1","recording_id":"r1","version":3,"label":"Intro","removed":false})");
    const Value reply = wait(rig.controller->editRecordingMarker(
        marker, label == "-" ? std::nullopt : std::optional<QString>(label),
        removed < 0 ? std::nullopt : std::optional<bool>(removed == 1)));
    QCOMPARE(reply.find("version")->to_i64(), std::optional<std::int64_t>(4));
    const Value sent = parsed(rig.scriptedCalls().as_array().front().find("text")->as_string());
    Value expected = parsed(R"({"action":"edit_marker","id":"r1","marker_id":"m1","expected_version":3})");
    expected.set("label", sentLabel.toStdString());
    expected.set("removed", sentRemoved);
    expected.set("now_ms", rig.clock.wallMs());
    QCOMPARE(sent.find("op")->as_string(), std::string("capture_control"));
    QCOMPARE(*sent.find("command"), expected);
  }

  void aStaleMarkerEditFailsWithTheEnginesMessage() {
    const char* stale = R"({"ok":false,"error":{"code":"stale","message":"The marker changed meanwhile."}})";
    Rig rig(true, FakeNotebook::answers("call", {stale}));
    const Value marker = parsed(R"({"id":"m1","recording_id":"r1","version":1,"label":"A","removed":false})");
    // The engine's code and text reach the caller as a failure, unlike operations whose failures
    // end up in the controller's message.
    QCOMPARE_FAILURE(failureOf(rig.controller->editRecordingMarker(marker)), "stale", "The marker changed meanwhile.");
  }

  // After the import the new note replaces the earlier selection, playback is stopped and the list
  // is loaded again so that it holds the note.
  void importAudioSelectsTheNewNoteAndReloadsTheList() {
    Rig rig(false);
    const QString wav = rig.root.filePath("tone.wav");
    writeTone(wav);
    rig.controller->select(Note(parsed(kNoteA)));
    wait(rig.controller->importAudio(wav, QStringLiteral("tone.wav")));
    QVERIFY2(!rig.controller->message(), qPrintable(rig.controller->message().value_or(QString())));
    const std::vector<Value> imports = loggedCommands(rig.logPath, "import_wav");
    QCOMPARE(imports.size(), std::size_t(1));
    QCOMPARE(imports[0].find("path")->as_string(), wav.toStdString());
    QCOMPARE(imports[0].find("title")->as_string(), std::string("tone.wav"));
    QCOMPARE(imports[0].find("now_ms")->to_i64(), std::optional<std::int64_t>(rig.clock.wallMs()));
    QCOMPARE(rig.controller->selected()->title(), QString("tone.wav"));
    const std::vector<std::string> calls = rig.calls();
    const auto imported = std::find(calls.begin(), calls.end(), "import_wav");
    // The search starts at the import, so a list command from before it does not count. If no
    // import had been logged, the range would be empty and the check would fail.
    QVERIFY(std::find(imported, calls.end(), "list ''") != calls.end());
    QCOMPARE(rig.controller->notes().size(), std::size_t(1));
    QCOMPARE(rig.playback.log.back(), std::string("stop"));
  }

  // A correction sends every segment of the transcript in force with only
  // its times and text, and the user's revision becomes the one in force.
  void aCorrectionSendsOnlyTimesAndTexts() {
    // The segments carry speakers and words on purpose: the command compared below must not
    // contain them.
    const char* selected = R"({"title":"R","version":3,"capture":{"recording_id":"r","state":"ready"},
      "transcripts":[{"revision":{"id":"t1","source":"model"},"segments":[
        {"start_ms":0,"end_ms":900,"text":"helo","speaker":"s1","words":[]},
        {"start_ms":900,"end_ms":2000,"text":"world","speaker":"s2"}]}]})";
    const std::string corrected = okEnvelope(R"({"title":"R","version":4,"capture":{"recording_id":"r","state":"ready"},
      "transcripts":[{"revision":{"id":"t1","source":"model"},"segments":[]},
        {"revision":{"id":"t2","source":"user_edit"},"segments":[
          {"start_ms":0,"end_ms":900,"text":"hello"},{"start_ms":900,"end_ms":2000,"text":"world"}]}]})");
    const std::string list = okEnvelope("[]");
    const std::string noSpeakers = okEnvelope(R"({"transcript_speakers":{}})");
    // The selection's speaker list, the correction, the list, the get and
    // the speaker list again.
    Rig rig(true, FakeNotebook::answers("call", {noSpeakers.c_str(), corrected.c_str(), list.c_str(),
                                                 corrected.c_str(), noSpeakers.c_str()}));
    rig.controller->select(Note(parsed(selected)));
    wait(rig.controller->correctSegment(0, QStringLiteral("hello")));
    QVERIFY2(!rig.controller->message(), qPrintable(rig.controller->message().value_or(QString())));
    const Value calls = rig.scriptedCalls();
    // Both segments are sent although one changed, because the command replaces the whole
    // transcript. The comparison goes by member name, so the order in which the members are
    // written does not matter.
    QVERIFY(core::json::equal_by_name(
        parsed(calls.as_array()[1].find("text")->as_string()),
        parsed(R"({"op":"set_transcript","id":"r","segments":[{"start_ms":0,"end_ms":900,"text":"hello"},
          {"start_ms":900,"end_ms":2000,"text":"world"}],"model_id":"user","user_edit":true,"now_ms":)" +
               std::to_string(rig.clock.wallMs()) + "}")));
    const auto transcript = rig.controller->selected()->latestTranscript();
    QVERIFY(transcript);
    // The note now has two transcripts, and the user's t2 is taken over the model's t1.
    QCOMPARE(transcript->find("revision")->find("id")->as_string(), std::string("t2"));
    QCOMPARE(rig.controller->selected()->segments()[0].find("text")->as_string(), std::string("hello"));
  }

  // Corrections and edits that cannot go or that the engine refuses keep the
  // selection as it was and show why.
  void refusedEditsKeepTheSelection_data() {
    // The first three rows are refused by the controller itself, so their reply is empty; the last
    // one is refused by the engine.
    QTest::addColumn<bool>("selectFirst");
    QTest::addColumn<bool>("editing");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("message");
    const QString stale = R"({"ok":false,"error":{"code":"conflict","message":"The note changed meanwhile."}})";
    QTest::newRow("segment out of range") << true << false << QString() << NotebookController::kOperationFailed;
    QTest::newRow("correction with nothing selected")
        << false << false << QString() << NotebookController::kOperationFailed;
    QTest::newRow("edit with nothing selected") << false << true << QString() << NotebookController::kOperationFailed;
    QTest::newRow("stale edit") << true << true << stale << "The note changed meanwhile.";
  }
  void refusedEditsKeepTheSelection() {
    QFETCH(bool, selectFirst);
    QFETCH(bool, editing);
    QFETCH(QString, reply);
    QFETCH(QString, message);
    const std::string refusal = reply.toStdString();
    const std::string list = okEnvelope("[]");
    const std::string noSpeakers = okEnvelope(R"({"transcript_speakers":{}})");
    const std::string unchanged = okEnvelope(kNoteA);
    // The replies are put together from the back. For the stale edit this gives the first
    // speakers, the refusal, the list, the note and the speakers again. The pointers refer to the
    // strings above, which must live until the values have been made from them.
    std::vector<const char*> answers{list.c_str(), unchanged.c_str(), noSpeakers.c_str()};
    if (!reply.isEmpty()) answers.insert(answers.begin(), refusal.c_str());
    if (selectFirst) answers.insert(answers.begin(), noSpeakers.c_str());
    Value replies = Value::array();
    for (const char* answer : answers) replies.push(Value(answer));
    Value script = Value::object();
    script.set("call", std::move(replies));
    Rig rig(true, script);
    if (selectFirst) rig.controller->select(Note(parsed(kNoteA)));
    // The selection's speaker request has to be in the log before the count is taken, or it would
    // be mistaken for the edit's first command.
    spinUntil([&] { return rig.calls().size() == (selectFirst ? 1u : 0u); });
    const std::size_t before = rig.calls().size();
    wait(editing ? rig.controller->edit("T", "Body", 1) : rig.controller->correctSegment(0, "x"));
    QCOMPARE(rig.controller->message(), std::optional<QString>(message));
    const std::vector<std::string> calls = rig.calls();
    // A refusal by the controller sends no edit, so the first command after it is the reload; the
    // stale edit does reach the engine.
    QCOMPARE(calls.at(before), reply.isEmpty() ? std::string("list ''") : std::string("edit"));
    QCOMPARE(rig.controller->selected().has_value(), selectFirst);
    // The reload brings the unchanged note back, so the version is still 1.
    if (selectFirst) QCOMPARE(rig.controller->selected()->version(), 1);
  }

  // Over the real engine: a personal edit as of the current version is
  // stored, one as of an older version is refused; a correction becomes the
  // transcript in force.
  void editsOverTheRealEngine() {
    Rig rig(false);
    const QString wav = rig.root.filePath("tone.wav");
    writeTone(wav);
    wait(rig.controller->importAudio(wav, QStringLiteral("tone.wav")));
    const QString id = rig.controller->selected()->id();
    // This transcript goes to the engine directly, past the controller. The reply is then selected
    // by hand, since the controller does not know of the change yet.
    Value transcript = parsed(R"({"op":"set_transcript","segments":[{"start_ms":0,"end_ms":200,"text":"one"},
      {"start_ms":200,"end_ms":500,"text":"too"}],"model_id":"user","user_edit":true,"now_ms":1700000000000})");
    transcript.set("id", id.toStdString());
    rig.controller->select(Note(wait(rig.backend->call(transcript))));
    // Index 1 is the second segment: "too" becomes "two" and the first segment keeps its text.
    wait(rig.controller->correctSegment(1, QStringLiteral("two")));
    QVERIFY2(!rig.controller->message(), qPrintable(rig.controller->message().value_or(QString())));
    const auto latest = rig.controller->selected()->latestTranscript();
    QVERIFY(latest);
    QCOMPARE(latest->find("revision")->find("source")->as_string(), std::string("user_edit"));
    QCOMPARE(rig.controller->selected()->segments()[1].find("text")->as_string(), std::string("two"));
    QCOMPARE(rig.controller->selected()->segments()[0].find("text")->as_string(), std::string("one"));

    // The version is read after the correction, which has changed the note. An edit based on the
    // number from the import would be out of date.
    const std::int64_t version = rig.controller->selected()->version();
    wait(rig.controller->edit("Tone", "My notes", version));
    QVERIFY2(!rig.controller->message(), qPrintable(rig.controller->message().value_or(QString())));
    QCOMPARE(rig.controller->selected()->body(), QString("My notes"));
    const std::int64_t edited = rig.controller->selected()->version();
    // This repeats the version used by the edit before, which is now behind. The engine refuses
    // it, and the stored body and version stay as the first edit left them.
    wait(rig.controller->edit("Stale", "Old notes", version));
    QVERIFY(rig.controller->message());
    QCOMPARE(rig.controller->selected()->version(), edited);
    QCOMPARE(rig.controller->selected()->body(), QString("My notes"));
  }

  // Over the real engine: the deletion stops playback, deletes the
  // recording and then clears the working files; with nothing selected
  // nothing is sent.
  void deletingARecording() {
    Rig rig(false);
    const QString wav = rig.root.filePath("tone.wav");
    writeTone(wav);
    wait(rig.controller->importAudio(wav, QStringLiteral("tone.wav")));
    const QString id = rig.controller->selected()->id();
    // Importing has already stopped the player once. The log is cleared so that its first entry
    // belongs to the deletion.
    rig.playback.log.clear();
    const std::size_t before = rig.calls().size();
    wait(rig.controller->remove());
    QVERIFY2(!rig.controller->message(), qPrintable(rig.controller->message().value_or(QString())));
    const std::vector<std::string> calls = rig.calls();
    // The recording is deleted before the working files are cleaned up, and the list comes after
    // both. The range starts at the commands counted before the removal.
    QCOMPARE(std::vector<std::string>(calls.begin() + before, calls.begin() + before + 3),
             (std::vector<std::string>{"delete", "cleanup_scratch", "list ''"}));
    QCOMPARE(loggedCommands(rig.logPath, "delete")[0].find("id")->as_string(), id.toStdString());
    QCOMPARE(rig.playback.log.front(), std::string("stop"));
    QVERIFY(!rig.controller->selected());
    QVERIFY(!rig.controller->loadedRecordingId());
    QVERIFY(rig.controller->notes().empty());
    // With the selection gone a second removal sends nothing, not even a reload.
    wait(rig.controller->remove());
    QCOMPARE(rig.calls().size(), calls.size());
  }

  // A search while a recording starts or runs leaves the query and sends
  // nothing; otherwise it reloads the list with the text.
  void searchWaitsForIdle() {
    // The same search is tried three times: while the start is held at the gate, while the
    // recording runs, and once the controller is idle.
    Rig rig(false);
    Latch gate;
    rig.microphone.gate = gate;
    rig.controller->startRecording();
    wait(rig.controller->search("budget"));
    QCOMPARE(rig.controller->query(), QString());
    gate.open();
    spinUntil([&] { return rig.microphone.active(); });
    wait(rig.controller->search("budget"));
    QCOMPARE(rig.controller->query(), QString());
    wait(rig.controller->stopRecording());
    // Stopping is followed by work of its own. Waiting until the controller is no longer busy
    // keeps those commands out of the count for the last search.
    spinUntil([&] { return !rig.controller->busy(); });
    const std::vector<std::string> busyCalls = rig.calls();
    // The ignored searches were dropped, not saved up to be sent after the recording.
    QCOMPARE(std::count(busyCalls.begin(), busyCalls.end(), "list 'budget'"), 0);
    wait(rig.controller->search("budget"));
    QCOMPARE(rig.controller->query(), QString("budget"));
    const std::vector<std::string> calls = rig.calls();
    QCOMPARE(std::count(calls.begin() + busyCalls.size(), calls.end(), "list 'budget'"), 1);
  }

  // Speaker identification and voice separation exclude each other; audio
  // enhancement is paused under their own reason and resumed on every path,
  // the labels refreshed after identification even when it fails.
  void speakerOperations_data() {
    QTest::addColumn<bool>("separate");
    QTest::addColumn<QString>("running");
    QTest::addColumn<bool>("fail");
    QTest::addColumn<QStringList>("calls");
    // The work is enclosed by a pause and a resume under the same reason. The failing rows expect
    // the same three entries, since a missed resume would leave audio enhancement paused.
    const QStringList identified{"AudioEnhancement.pause rudozazirer", "Rudozazirer.start r 2",
                                 "AudioEnhancement.resume rudozazirer"};
    const QStringList separated{"AudioEnhancement.pause separation", "VoiceSeparation.start r",
                                "AudioEnhancement.resume separation"};
    QTest::newRow("identification") << false << QString() << false << identified;
    QTest::newRow("failing identification") << false << QString() << true << identified;
    // An operation that is shut out by the other one, or by itself, ends quietly: no failure, no
    // pause and no start.
    QTest::newRow("identification while separating") << false << "VoiceSeparation" << false << QStringList();
    QTest::newRow("identification while identifying") << false << "Rudozazirer" << false << QStringList();
    QTest::newRow("separation") << true << QString() << false << separated;
    QTest::newRow("failing separation") << true << QString() << true << separated;
    QTest::newRow("separation while identifying") << true << "Rudozazirer" << false << QStringList();
  }
  void speakerOperations() {
    QFETCH(bool, separate);
    QFETCH(QString, running);
    QFETCH(bool, fail);
    QFETCH(QStringList, calls);
    const std::string labels = okEnvelope(R"({"transcript_speakers":{"s1":"Ada"}})");
    const std::string noSpeakers = okEnvelope(R"({"transcript_speakers":{}})");
    Rig rig(true, FakeNotebook::answers("call", {noSpeakers.c_str(), labels.c_str()}));
    rig.controller->select(Note(parsed(R"({"title":"R","version":1,"capture":{"recording_id":"r","state":"ready"}})")));
    spinUntil([&] { return rig.calls().size() == 1; });
    auto& rudozazirer = dynamic_cast<zelvan::ui::StandInSpeakerWork&>(rig.controller->rudozazirer());
    auto& separation = dynamic_cast<zelvan::ui::StandInSpeakerWork&>(rig.controller->separation());
    rudozazirer.busy = running == "Rudozazirer";
    separation.busy = running == "VoiceSeparation";
    (separate ? separation : rudozazirer).fail = fail;
    // The record is cleared after the selection, so that what remains comes from the operation
    // under test.
    rig.record->calls.clear();
    const StorageFailure failure =
        failureOf(separate ? rig.controller->separateVoices("r") : rig.controller->identifySpeakers("r", 2));
    QCOMPARE(failure.code(), QString(fail ? "unavailable" : "no_failure"));
    QStringList seen;
    for (const QString& call : rig.record->calls) {
      // The filter keeps the starts and the entries whose argument is one of the two reasons. The
      // leading space ties the match to an argument and not to the beginning of a service's name.
      if (call.contains(".start") || call.contains(" rudozazirer") || call.contains(" separation")) seen << call;
    }
    QCOMPARE(seen, calls);
    // The labels are asked for again after an identification that was started, whether or not it
    // failed, and not after a separation.
    const bool labelsRefreshed = !separate && !calls.isEmpty();
    std::vector<std::string> engineCalls{"speakers"};
    if (labelsRefreshed) engineCalls.push_back("speakers");
    QCOMPARE(rig.calls(), engineCalls);
    if (labelsRefreshed) QCOMPARE(QString::fromStdString(*core::json::write(rig.controller->transcriptSpeakers())),
                                  QString(R"({"s1":"Ada"})"));
    // Separating the voices stops the player first.
    if (separate && !calls.isEmpty()) QCOMPARE(rig.playback.log, std::vector<std::string>{"stop"});
  }

  // A range needs a start at 0 or later and an end behind it: 0 to 0 is empty, and an end alone
  // says nothing about where to begin. With no note selected play does nothing, and does not call
  // that an error.
  void playRefusesAnInvalidRange_data() {
    QTest::addColumn<bool>("selected");
    QTest::addColumn<qint64>("seekMs");  // -2 for none
    QTest::addColumn<qint64>("endMs");
    QTest::addColumn<bool>("refused");
    QTest::newRow("empty range") << true << qint64(0) << qint64(0) << true;
    QTest::newRow("before the start") << true << qint64(-1) << qint64(10) << true;
    QTest::newRow("an end without a start") << true << qint64(-2) << qint64(10) << true;
    QTest::newRow("nothing selected") << false << qint64(-2) << qint64(-2) << false;
  }
  void playRefusesAnInvalidRange() {
    QFETCH(bool, selected);
    QFETCH(qint64, seekMs);
    QFETCH(qint64, endMs);
    QFETCH(bool, refused);
    Rig rig(false);
    if (selected) rig.controller->select(Note(parsed(kNoteA)));
    const auto given = [](qint64 ms) { return ms == -2 ? std::nullopt : std::optional<std::int64_t>(ms); };
    wait(rig.controller->play(given(seekMs), given(endMs)));
    QCOMPARE(rig.controller->message(),
             refused ? std::optional<QString>(NotebookController::kNoAudioRange) : std::nullopt);
    QCOMPARE(rig.playback.log, std::vector<std::string>{});
    const std::vector<std::string> calls = rig.calls();
    // The range is checked before any audio is requested, so no rendering is done for a play that
    // is refused.
    QVERIFY(std::find(calls.begin(), calls.end(), "audio") == calls.end());
  }

  void ofTwoQuickPlaysOnlyTheSecondPlays() {
    const std::string noSpeakers = okEnvelope(R"({"transcript_speakers":{}})");
    const std::string rendered = okEnvelope(R"({"path":"/render/a.wav"})");
    // The selection's speaker list, then the two renders: the first fails.
    Rig rig(true, FakeNotebook::answers("call", {noSpeakers.c_str(), kDiskFailure, rendered.c_str()}));
    rig.controller->select(Note(parsed(kNoteA)));
    // The selection's request takes the first scripted reply. Waiting for it keeps the two plays
    // on the second and third.
    spinUntil([&] { return rig.scriptedCalls().as_array().size() == 1; });
    // Both plays are started before either is awaited, so the second overtakes the first while its
    // audio is still being rendered.
    auto first = rig.controller->play();
    auto second = rig.controller->play(2000);
    wait(std::move(first));
    wait(std::move(second));
    // Both rendered; the first one's failure stays silent.
    QCOMPARE(rig.scriptedCalls().as_array().size(), std::size_t(3));
    QVERIFY2(!rig.controller->message(), qPrintable(rig.controller->message().value_or(QString())));
    const std::vector<std::string>& log = rig.playback.log;
    // One source and one resume show that a single play reached the player, and the seek just
    // before the resume shows that it was the second: 2,000 ms is 2,000,000 microseconds.
    QCOMPARE(std::count(log.begin(), log.end(), "source /render/a.wav"), std::ptrdiff_t(1));
    QCOMPARE(std::count(log.begin(), log.end(), "resume"), std::ptrdiff_t(1));
    QCOMPARE(log.back(), std::string("resume"));
    QCOMPARE(log[log.size() - 2], std::string("seek 2000000"));
    QCOMPARE(rig.controller->loadedRecordingId(), std::optional<QString>("a"));
    QCOMPARE(rig.controller->positionMs(), std::int64_t(2000));
  }

  // A play from a place at the end of a recording of 20 s and half a
  // millisecond (20,000 ms long) plays nothing and shows the end: the
  // player would take a play from its end for Play pressed there and start
  // over. A millisecond before the end still plays what is left.
  void aPlayFromTheEndShowsTheEnd_data() {
    QTest::addColumn<qint64>("seekMs");
    QTest::addColumn<bool>("plays");
    QTest::addColumn<qint64>("shownMs");
    QTest::newRow("a millisecond before the end") << qint64(19'999) << true << qint64(19'999);
    QTest::newRow("the end") << qint64(20'000) << false << qint64(20'000);
    QTest::newRow("past the end") << qint64(25'000) << false << qint64(20'000);
  }
  void aPlayFromTheEndShowsTheEnd() {
    QFETCH(qint64, seekMs);
    QFETCH(bool, plays);
    QFETCH(qint64, shownMs);
    // The segment below lasts 20,000,500,000 ns, which is 20,000.5 ms and is cut to a duration of
    // 20,000 ms. The end row asks for exactly that place.
    const std::string noSpeakers = okEnvelope(R"({"transcript_speakers":{}})");
    const std::string rendered = okEnvelope(R"({"path":"/render/a.wav"})");
    Rig rig(true, FakeNotebook::answers("call", {noSpeakers.c_str(), rendered.c_str()}));
    rig.controller->select(Note(parsed(
        R"({"title":"A","version":1,"capture":{"recording_id":"a","state":"ready","committed_segments":[)"
        R"({"monotonic_start_ns":0,"duration_ns":20000500000}]}})")));
    QCOMPARE(rig.controller->selected()->durationMs(), std::int64_t(20'000));
    spinUntil([&] { return rig.scriptedCalls().as_array().size() == 1; });
    wait(rig.controller->play(seekMs));
    const std::vector<std::string>& log = rig.playback.log;
    // The player is sent to the place asked for even when it lies past the end, 25,000,000
    // microseconds in the last row, while the position shown is held to 20,000 ms.
    const std::string seek = "seek " + std::to_string(seekMs * 1000);
    QVERIFY2(std::find(log.begin(), log.end(), seek) != log.end(), qPrintable(QString::number(log.size())));
    // Resume is what starts the sound, so its absence means that nothing was played.
    QCOMPARE(std::count(log.begin(), log.end(), "resume"), std::ptrdiff_t(plays ? 1 : 0));
    QCOMPARE(rig.controller->positionMs(), std::int64_t(shownMs));
    // The recording counts as loaded in each row, with or without sound.
    QCOMPARE(rig.controller->loadedRecordingId(), std::optional<QString>("a"));
    QVERIFY(!rig.controller->message());
  }

  // A Pause pressed while a play is still on its way (here: waiting for
  // its audio) holds: the play gives up instead of starting the player
  // after the pause, at the place it was asked for.
  void aPauseHoldsOverAPlayStillOnItsWay() {
    const std::string noSpeakers = okEnvelope(R"({"transcript_speakers":{}})");
    const std::string rendered = okEnvelope(R"({"path":"/render/a.wav"})");
    Rig rig(true, FakeNotebook::answers("call", {noSpeakers.c_str(), rendered.c_str()}));
    rig.controller->select(Note(parsed(kNoteA)));
    spinUntil([&] { return rig.scriptedCalls().as_array().size() == 1; });
    // The play is not awaited, so the pause arrives while the audio is still being rendered.
    auto playing = rig.controller->play(1000);
    wait(rig.controller->pause());
    wait(std::move(playing));
    const std::vector<std::string>& log = rig.playback.log;
    const auto paused = std::find(log.begin(), log.end(), "pause");
    QVERIFY(paused != log.end());
    // The log must end with the pause: a source, seek or resume behind it would mean that the play
    // had carried on. Giving up is not a failure, so there is no message either.
    QCOMPARE(std::vector<std::string>(paused + 1, log.end()), std::vector<std::string>{});
    QVERIFY(!rig.controller->message());
  }

  // The engine answers with a storage failure, yet the general playback message is shown and not
  // the text of that failure. The recording does not count as loaded.
  void aFailedPlayShowsItsMessage() {
    const std::string noSpeakers = okEnvelope(R"({"transcript_speakers":{}})");
    Rig rig(true, FakeNotebook::answers("call", {noSpeakers.c_str(), kDiskFailure}));
    rig.controller->select(Note(parsed(kNoteA)));
    spinUntil([&] { return rig.scriptedCalls().as_array().size() == 1; });
    wait(rig.controller->play(0, 500));
    QCOMPARE(rig.controller->message(), std::optional<QString>(NotebookController::kPlaybackFailed));
    QVERIFY(!rig.controller->loadedRecordingId());
  }

  void aRecordingStartIsTitledOrKeepsTheSelection_data() {
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("message");
    QTest::newRow("started") << 0 << QString();
    QTest::newRow("storage failure") << 1 << QString("Disk unavailable.");
    QTest::newRow("other failure") << 2 << NotebookController::kRecordingStartFailed;
  }
  void aRecordingStartIsTitledOrKeepsTheSelection() {
    QFETCH(int, failure);
    QFETCH(QString, message);
    Rig rig(false);
    // The title is made from the local time on the rig's clock, down to the minute: 09:05:30
    // becomes "09:05".
    const QDateTime startedAt(QDate(2026, 3, 7), QTime(9, 5, 30), Qt::LocalTime);
    rig.clock.advance(std::chrono::milliseconds(startedAt.toMSecsSinceEpoch() - rig.clock.wallMs()));
    rig.controller->select(Note(parsed(kNoteA)));
    // The title is recorded for a failing start as well, so the same check serves the three rows.
    rig.microphone.failStart = failure;
    wait(rig.controller->startRecording());
    QCOMPARE(rig.microphone.titles, std::vector<QString>{"Audio note 2026-03-07 09:05"});
    QCOMPARE(rig.controller->message(), message.isEmpty() ? std::nullopt : std::optional<QString>(message));
    std::vector<std::string> priorities;
    for (const std::string& call : rig.calls()) {
      if (call.starts_with("priority")) priorities.push_back(call);
    }
    if (failure == 0) {
      QCOMPARE(rig.controller->selected()->id(), QString("rec-1"));
      QVERIFY(rig.controller->captureReserved());
      // A successful start raises the capture priority and keeps it. In the failing rows it is
      // lowered again, or background work would be held back with no recording running.
      QCOMPARE(priorities, std::vector<std::string>{"priority 1"});
      // A second start while recording does nothing.
      wait(rig.controller->startRecording());
      QCOMPARE(rig.microphone.titles.size(), std::size_t(1));
    } else {
      // The selection goes to the new recording when the start succeeds; a failed start leaves the
      // earlier note selected.
      QCOMPARE(rig.controller->selected()->id(), QString("a"));
      QVERIFY(!rig.controller->captureReserved());
      QCOMPARE(priorities, (std::vector<std::string>{"priority 1", "priority 0"}));
    }
  }

  // The controller's own microphone session on the real engine: what each
  // recording step sends, and that the capture holds back background work.
  void aRecordingReachesTheEngineStepByStep() {
    // The third argument makes the rig use the controller's own microphone session, fed through
    // rig.recorder, so the commands below are those of a real recording.
    Rig rig(false, Value::object(), true);
    const QDateTime startedAt(QDate(2026, 3, 7), QTime(9, 5), Qt::LocalTime);
    rig.clock.advance(std::chrono::milliseconds(startedAt.toMSecsSinceEpoch() - rig.clock.wallMs()));
    wait(rig.controller->startRecording());
    QVERIFY2(!rig.controller->message(), qPrintable(rig.controller->message().value_or(QString())));
    QVERIFY(rig.controller->capture().active());
    rig.recorder.deliver(QByteArray(32'000, '\1'));
    wait(rig.controller->addRecordingMarker());
    // Background work waits while the recording holds priority.
    bool cleaned = false;
    // The clean-up runs detached and writes to a local through a pointer. The test must see it
    // finish before returning, which the wait after the stop takes care of.
    zelvan::ui::runDetached(cleanScratch(rig, &cleaned));
    wait(rig.controller->pauseRecording());
    // The clock stands still otherwise, so the pause lasts exactly these three seconds and is sent
    // as 3,000,000,000 ns when the recording resumes.
    rig.clock.advance(std::chrono::seconds(3));
    wait(rig.controller->resumeRecording());
    // Pausing does not give up the priority: the clean-up is still waiting after the pause and the
    // resume.
    QVERIFY(!cleaned);
    wait(rig.controller->stopRecording());
    spinUntil([&] { return cleaned; });
    QVERIFY(cleaned);
    QVERIFY2(!rig.controller->message(), qPrintable(rig.controller->message().value_or(QString())));

    const std::vector<Value> creates = loggedCommands(rig.logPath, "create");
    QCOMPARE(creates.size(), std::size_t(1));
    QCOMPARE(creates[0].find("title")->as_string(), std::string("Audio note 2026-03-07 09:05"));
    QVERIFY(creates[0].find("now_ms")->is_integer());
    std::vector<Value> controls;
    // Other capture commands may be logged in between. The three user actions are picked out so
    // that their order and contents can be checked by index.
    for (const Value& command : loggedCommands(rig.logPath, "capture_control")) {
      const std::string action = command.find("command")->find("action")->as_string();
      if (action == "add_marker" || action == "pause" || action == "resume") controls.push_back(command);
    }
    QCOMPARE(controls.size(), std::size_t(3));
    const Value& marker = *controls[0].find("command");
    QCOMPARE(marker.find("action")->as_string(), std::string("add_marker"));
    QCOMPARE(marker.find("label")->as_string(), std::string("Marker"));
    QVERIFY(marker.find("at_ns")->is_integer());
    QCOMPARE(controls[1].find("command")->find("action")->as_string(), std::string("pause"));
    const Value& resume = *controls[2].find("command");
    QCOMPARE(resume.find("action")->as_string(), std::string("resume"));
    // The resume has to name the pause it ends.
    QVERIFY(!resume.find("pause_id")->as_string().empty());
    QCOMPARE(*resume.find("duration_ns"), Value(std::int64_t{3'000'000'000}));
    // The order of what reached the engine: the recording, its end, then
    // the held-back clean-up.
    const std::vector<std::string> calls = rig.calls();
    // A call that is not in the log gets the log's size as its index, behind every real entry.
    // That is why the presence of "finish" is checked by itself before it is compared with others.
    const auto at = [&](const std::string& call) {
      return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    QVERIFY(at("priority 1") < at("create"));
    QVERIFY(at("finish") < std::ptrdiff_t(calls.size()));
    // The clean-up was requested during the recording but reached the engine after its end, so it
    // was held back and not lost.
    QVERIFY(at("finish") < at("cleanup_scratch"));
    QVERIFY(at("finish") < at("priority 0"));
  }

  void aSourceChoiceThatCannotBeSavedSaysSo() {
    Rig rig(false);
    // A folder is put where the preference file belongs, with another folder inside it, so the
    // file can be neither written there nor put in its place.
    QVERIFY(QDir(rig.root.path()).mkpath(QStringLiteral("capture-preferences.json/held")));
    wait(rig.controller->chooseCaptureSource(CaptureSource::microphone));
    QCOMPARE(rig.controller->message(), std::optional<QString>(NotebookController::kSourceNotSaved));
    // Failing to save the choice leaves the source itself in force.
    QCOMPARE(rig.controller->capture().source(), CaptureSource::microphone);
  }

  // An empty track stands for the original audio and is sent as no track at all.
  void choosingAudioStopsThePlayerAndSelectsTheTrack_data() {
    QTest::addColumn<QString>("track");  // empty for the original audio
    QTest::newRow("a track") << QString("t2");
    QTest::newRow("the original") << QString();
  }
  void choosingAudioStopsThePlayerAndSelectsTheTrack() {
    QFETCH(QString, track);
    const std::string ok = okEnvelope("{}");
    Rig rig(true, FakeNotebook::answers("call", {ok.c_str(), ok.c_str()}));
    const std::optional<QString> trackId = track.isEmpty() ? std::nullopt : std::optional<QString>(track);
    wait(rig.controller->chooseAudio(QStringLiteral("a"), trackId));
    QVERIFY2(!rig.controller->message(), qPrintable(rig.controller->message().value_or(QString())));
    QCOMPARE(rig.playback.log.front(), std::string("stop"));
    const Value calls = rig.scriptedCalls();
    std::optional<Value> select;
    // Entries without a text are no engine commands and are skipped. Of the commands, the one with
    // the op "audio" is kept for the checks below.
    for (const Value& call : calls.as_array()) {
      const Value* text = call.find("text");
      if (text == nullptr) continue;
      const Value command = parsed(text->as_string());
      if (command.find("op")->as_string() == "audio") select = *command.find("command");
    }
    QVERIFY(select.has_value());
    QCOMPARE(select->find("action")->as_string(), std::string("select"));
    QCOMPARE(select->find("id")->as_string(), std::string("a"));
    // For the original the member is present and null: the lookup is dereferenced, so leaving
    // track_id out would not do.
    QCOMPARE(*select->find("track_id"), trackId ? Value(trackId->toStdString()) : Value());
  }

  void aNewSelectionDuringAPreviewCancelsItsExport() {
    const std::string noSpeakers = okEnvelope(R"({"transcript_speakers":{}})");
    const std::string started = okEnvelope(R"({"job_id":"j1","done":false})");
    // Answers the new selection's speakers, the export's step and its cancel.
    const std::string either = okEnvelope(R"({"transcript_speakers":{},"job_id":"j1","done":false})");
    const std::string empty = okEnvelope("[]");
    const std::string noteB = okEnvelope(kNoteB);
    // The combined reply is given three times, because the new selection's speaker request may
    // fall between, before or after the export's commands. With it the test does not depend on
    // that order.
    Rig rig(true, FakeNotebook::answers("call", {noSpeakers.c_str(), started.c_str(), either.c_str(), either.c_str(),
                                                 either.c_str(), empty.c_str(), noteB.c_str(), noSpeakers.c_str()}));
    rig.controller->devices().setForeground(true);
    rig.controller->select(Note(parsed(kNoteA)));
    spinUntil([&] { return rig.scriptedCalls().as_array().size() == 1; });
    // The third look is the export loop's first: the user picks another note.
    int looks = 0;
    // The callback returns true throughout, so the new selection is the single reason for the
    // cancel. The number 3 depends on how often previewAudio asks before its loop; another
    // question there moves the selection to a different moment.
    wait(rig.controller->previewAudio("a", "t1", [&] {
      if (++looks == 3) rig.controller->select(Note(parsed(kNoteB)));
      return true;
    }));
    const std::vector<std::string> actions = audioActions(rig);
    // The step that was under way is finished and the job is then cancelled, so the engine is not
    // left with an open export.
    QCOMPARE(actions, (std::vector<std::string>{"preview_start", "export_step", "export_cancel"}));
    QVERIFY(!rig.controller->previewLoaded());
    QCOMPARE(rig.controller->selected()->id(), QString("b"));
    QVERIFY(!rig.controller->message());
  }

  void playingAfterAPreviewRendersAgainAndDeletesThePreview() {
    QTemporaryDir exports;
    // The preview has to be a real file on disk, since the test is about when it is deleted.
    const QString file = exports.filePath("preview.wav");
    writeTone(file);
    const std::string noSpeakers = okEnvelope(R"({"transcript_speakers":{}})");
    const std::string started = okEnvelope(R"({"job_id":"j1","done":false})");
    Value finished = parsed(R"({"job_id":"j1","done":true})");
    finished.set("path", file.toStdString());
    const std::string done = okEnvelope(*core::json::write(finished));
    const std::string empty = okEnvelope("[]");
    const std::string noteA = okEnvelope(kNoteA);
    const std::string rendered = okEnvelope(R"({"path":"/render/a.wav"})");
    // The replies are the selection's speakers, the start of the preview, one step that finishes
    // it, the list, the note, the speakers and at last the rendering for play.
    Rig rig(true, FakeNotebook::answers("call", {noSpeakers.c_str(), started.c_str(), done.c_str(), empty.c_str(),
                                                 noteA.c_str(), noSpeakers.c_str(), rendered.c_str()}));
    rig.controller->devices().setForeground(true);
    rig.controller->select(Note(parsed(kNoteA)));
    spinUntil([&] { return rig.scriptedCalls().as_array().size() == 1; });
    wait(rig.controller->previewAudio("a", "t1", [] { return true; }));
    QVERIFY2(!rig.controller->message(), qPrintable(rig.controller->message().value_or(QString())));
    QVERIFY(rig.controller->previewLoaded());
    QCOMPARE(rig.controller->previewTrackId(), std::optional<QString>("t1"));
    // The file must still exist here, because the loaded preview plays from it.
    QVERIFY(QFile::exists(file));
    // Play means the note's own audio, not the preview. The preview is unloaded, its file deleted
    // and the recording rendered anew.
    wait(rig.controller->play());
    QVERIFY(!QFile::exists(file));
    QVERIFY(!rig.controller->previewLoaded());
    // The first step already reports done with a path, so there is one step and no cancel.
    QCOMPARE(audioActions(rig), (std::vector<std::string>{"preview_start", "export_step", "render"}));
    QCOMPARE(rig.playback.log.back(), std::string("resume"));
    QCOMPARE(std::count(rig.playback.log.begin(), rig.playback.log.end(), "source /render/a.wav"), std::ptrdiff_t(1));
  }

 private:
  // Collects the actions of the scripted engine's audio commands in the order they were sent.
  // Calls without a text and commands with another op are passed over, so speaker and list
  // requests do not get in the way.
  static std::vector<std::string> audioActions(Rig& rig) {
    std::vector<std::string> actions;
    const Value calls = rig.scriptedCalls();
    for (const Value& call : calls.as_array()) {
      const Value* text = call.find("text");
      if (text == nullptr) continue;
      const Value command = parsed(text->as_string());
      if (command.find("op")->as_string() == "audio") {
        actions.push_back(command.find("command")->find("action")->as_string());
      }
    }
    return actions;
  }
  // Both parameters outlive the call only if the caller sees to it: the coroutine uses the rig and
  // writes through the pointer after it has been suspended. The flag is set when the engine has
  // answered, not when the command is sent.
  static QCoro::Task<> cleanScratch(Rig& rig, bool* done) {
    co_await rig.backend->call(parsed(R"({"op":"cleanup_scratch"})"));
    *done = true;
  }
  // The latch is taken by value, so the coroutine has its own copy across the suspension. The
  // settings command goes out once the gate is open, which makes it the operation's last command.
  static QCoro::Task<> lastCommandAfter(Rig& rig, Latch gate) {
    co_await gate;
    co_await rig.backend->call(parsed(R"({"op":"settings"})"));
  }
};

// The class is declared in this source file, so the code that Qt's moc generates for its slots has
// to be included here as well, after the class.
ZELVAN_QT_TEST_GUILESS_MAIN(ControllerTest)
#include "controller_test.moc"
