// Transcription, notes and overviews with the engine in force, and the
// scoped translation, over the real engine (its commands read back from
// the logging engine) or the scripted one, with scripted model services.
#include "app/platform_services.h"
#include "library/notebooks.h"
#include "local_models/local_model_jobs.h"
#include "notes/documents.h"
#include "qt_test.h"
#include "speech/live_transcription.h"
#include "testing/controller_rig.h"

using zelvan::ui::Documents;
using zelvan::ui::LocalModelJobs;
using zelvan::ui::Notebooks;
using zelvan::ui::ProcessingEngine;
using zelvan::ui::ProviderModels;
using zelvan::ui::StandInDesktopJobs;
using zelvan::ui::StandInDeviceSync;
using zelvan::ui::StandInLocalModels;
using zelvan::ui::StandInProviderModels;
using zelvan::ui::StandInSpeakerWork;
using zelvan::ui::StandInTranslations;
using zelvan::ui::TranslationPrepare;
using zelvan::ui::TranslationSave;

namespace processing_fixture {

using namespace controller_fixture;

// The cast is unchecked, so this works only while the rig carries its scripted service. A test
// that installs the program's own local models through the platform hook has to go through
// controller.models() and a dynamic_cast instead.
StandInLocalModels& localModels(NotebookController& controller) {
  return static_cast<StandInLocalModels&>(controller.models());
}
StandInProviderModels& providerModels(NotebookController& controller) {
  return static_cast<StandInProviderModels&>(controller.provider());
}
StandInTranslations& translationService(NotebookController& controller) {
  return static_cast<StandInTranslations&>(controller.translations());
}

// A failed QVERIFY returns from this helper alone; the calling test then goes on with whatever
// engine is selected at that point.
void useDesktop(NotebookController& controller) {
  QVERIFY(wait(controller.devices().selectProcessingDevice(parsed(R"({"kind":"desktop","peer":"p"})"))));
}

// With withModel false the settings still say "provider" for the notes but carry an empty provider
// object. The engine in force is then the provider, while providerLabel() has no model to show.
void useProvider(NotebookController& controller, bool withModel = true) {
  Value provider = parsed(kProvider);
  if (!withModel) provider.set("model", Value());
  Value settings = Value::object();
  settings.set("notes_processing", "provider");
  settings.set("provider", withModel ? provider : Value::object());
  controller.settingsChanged(settings);
}

// Serves as the reading passed to setLocalModelJobs and setLiveTranscription: an object without
// keys, so no desktop model counts as chosen there.
QCoro::Task<Value> emptyReading() { co_return Value::object(); }

// A generation that succeeds, except a notebook overview when `failure` is set.
QCoro::Task<> scriptedGeneration(std::optional<QString> notebookId, std::optional<StorageFailure> failure) {
  // The throw happens inside the coroutine, so it is kept in the returned task and surfaces where
  // the controller awaits it, not at the call. A document's generation passes no notebook id and
  // succeeds even with a failure set, which lets one script serve both steps of a run.
  if (notebookId && failure) throw *failure;
  co_return;
}

// kSaved and kSpeakersStopped have no branch in scriptedTranscription. They differ only in the
// stopReason that the test puts on the speaker service.
enum TranscriptionCase { kSaved, kSpeakersStopped, kSuperseded, kStoppedCancelled, kStoppedInBackground };

// A plain coroutine function, with everything it needs as by-value parameters kept in its own
// frame. A capturing lambda that was itself a coroutine would read its captures through the lambda
// object, which may be gone after a suspension; so the lambdas that install scripts like this one
// merely call it.
QCoro::Task<> scriptedTranscription(NotebookController* controller, int step, LocalModelJobs::AfterTranscription after,
                                    LocalModelJobs::Stopped stopped) {
  // Awaited before after(), so the operation is already superseded when the controller's follow-up
  // runs. That is why this row expects a speaker cancel and no speaker start.
  if (step == kSuperseded) co_await controller->cancelProcessing();
  // A stop does not end the script: after() still runs below, and both stopped rows expect one
  // speaker start as well as the cancel.
  if (step == kStoppedCancelled) stopped(QStringLiteral("cancelled"));
  if (step == kStoppedInBackground) stopped(QStringLiteral("background"));
  co_await after();
}

// A translation rig: the scripted engine answering `answers` in turn, in the
// foreground, with a translation running.
struct TranslationRig {
  // The answers are used up in the order of the engine calls, so a test lists them in the order it
  // expects the commands: {kJob, kOk} answers a prepare and then a checkpoint.
  explicit TranslationRig(std::initializer_list<const char*> answers)
      : rig(true, FakeNotebook::answers("call", answers)) {
    rig.controller->devices().setForeground(true);
    translationService(controller()).isRunning = true;
    // One of three parts is done, so there is work left. With completed equal to total,
    // translateScope ends before it asks for any job.
    translationService(controller()).progress = parsed(R"({"completed":1,"total":3})");
  }
  NotebookController& controller() { return *rig.controller; }
  // The translation commands that reached the engine.
  std::vector<Value> commands() {
    // Returns the inner command alone, without its envelope:
    // {"op":"translation","command":{"action":"prepare"}} becomes {"action":"prepare"}. Other
    // engine calls, such as those a recording causes, are left out, so tests can compare the list
    // exactly.
    std::vector<Value> seen;
    // Kept in a named value so that the array outlives the loop header that walks it.
    const Value calls = rig.scriptedCalls();
    for (const Value& call : calls.as_array()) {
      if (call.find("fn")->as_string() != "call") continue;
      const Value command = parsed(call.find("text")->as_string());
      if (command.find("op")->as_string() == "translation") seen.push_back(*command.find("command"));
    }
    return seen;
  }
  QStringList actions() {
    QStringList seen;
    for (const Value& command : commands()) seen << QString::fromStdString(command.find("action")->as_string());
    return seen;
  }
  // Gives the failure back instead of throwing. A translation that succeeds reads as the code
  // "no_failure", which is what the successful tests compare with.
  StorageFailure translate() {
    return failureOf(controller().translateScope(parsed(R"({"scope":"document","scope_id":"d1"})"), "de"));
  }
  Rig rig;
};

// The local engine's script: each run prepares with the next offer; the
// first runs fail with the failures given, the last saves every part.
struct AdaptiveScript {
  // A member coroutine that works on the script itself, so the script must outlive the run. Both
  // callbacks may throw: prepare for a paused job or a started recording, save for a part the
  // engine refuses. Such a failure leaves the run at once and goes back to the controller, which
  // may start another run.
  QCoro::Task<> run(TranslationPrepare prepare, TranslationSave save) {
    // Counted before anything can throw, so a failed run still moves the script on to its next
    // turn.
    const std::size_t turn = runs++;
    // The last offer repeats once the list is used up: with one offer, the second run has turn 1
    // and takes index min(1, 0) = 0. The list must hold at least one offer, since size() - 1 wraps
    // around for an empty one.
    const Value offer = offers[std::min(turn, offers.size() - 1)];
    const Value job = co_await prepare(offer);
    // Thrown after prepare, so the controller already holds a job that it can repair or pause.
    // With one failure listed, run 0 throws and run 1 goes on to save.
    if (turn < failures.size()) throw failures[turn];
    // The number is the position within the job, not the engine's index. With kJob's indices
    // [4,7], part 0 is checkpointed as index 4.
    for (std::int64_t part = 0; part < parts; ++part) {
      const QString text = raw.isEmpty() ? "raw " + QString::number(part) : raw;
      co_await save(job, part, text, QStringLiteral("gemma"));
      // Runs only when save has returned without a failure, so whatever it starts finds the part
      // already stored.
      if (afterPart) afterPart();
    }
    // Gives the controller one more point at which to check whether the translation may go on. The
    // recording tests need it to see the run stopped after a saved part.
    if (prepareAgain) co_await prepare(offer);
  }
  std::vector<Value> offers{parsed(R"({"context_tokens":4096,"chunk_bytes":2000})")};
  std::vector<StorageFailure> failures;
  std::int64_t parts = 1;
  // Optional; an empty function is skipped.
  std::function<void()> afterPart;
  // The raw text of every part; "raw <part number>" when empty.
  QString raw;
  // Asks for the next chunk's job after the parts.
  bool prepareAgain = false;
  // Read by tests as well: zero shows that the local engine was not asked at all.
  std::size_t runs = 0;
};

// Holds the script by reference. The tests declare it after the rig, so it is destroyed first, and
// no run may be left going when the test function returns.
void useAdaptive(NotebookController& controller, AdaptiveScript& script) {
  localModels(controller).adaptive = [&script](TranslationPrepare prepare, TranslationSave save) {
    return script.run(std::move(prepare), std::move(save));
  };
}

// A document of the real engine holding `text`, with a translation
// running in the foreground that has the document left to translate.
QString translatableDocument(Rig& rig, const QString& text) {
  rig.controller->devices().setForeground(true);
  translationService(*rig.controller).isRunning = true;
  translationService(*rig.controller).progress = parsed(R"({"completed":0,"total":1})");
  Documents documents(*rig.backend, rig.clock);
  const QString id = wait(documents.create(std::nullopt));
  wait(documents.addText(id, text));
  return id;
}

// The values come back in later commands: id, revision and the first index in the checkpoint, and
// chunk_bytes as the limit for a prepare after a repair. 6000 lies below the 12000 that the repair
// test offers, so the two can be told apart.
const char* const kJob = R"({"ok":true,"data":{"id":"j1","indices":[4,7],"revision":2,"chunk_bytes":6000}})";
const char* const kOk = R"({"ok":true,"data":{}})";

// Writes what it was given through the two pointers, so the caller's variables must live until the
// translation has ended. keepGoing is asked once, before any part is handed over.
QCoro::Task<> providerParts(Value prepared, ProviderModels::OnPart onPart, std::function<bool()> keepGoing,
                            Value* seenPrepared, bool* keptGoing) {
  *seenPrepared = prepared;
  *keptGoing = keepGoing();
  co_await onPart(0, QStringLiteral("complete part"), true);
  // The last argument marks the part as incomplete. It stands for index 7 of the job, and no
  // checkpoint may follow for it.
  co_await onPart(1, QStringLiteral("cut part"), false);
}

// A live preview whose stop ends only once `released` opens, as one that
// still lets go of its recogniser; its stop and the stop's end go to the
// call record.
class SlowlyStoppingPreview final : public zelvan::ui::LiveTranscription {
 public:
  // Copies of the latch share one state: the test opens its own copy and releases the one awaited
  // here.
  SlowlyStoppingPreview(zelvan::ui::ServiceRecordPtr record, Latch released)
      : record_(std::move(record)), released_(std::move(released)) {}
  void observe() override {}
  void memoryPressure() override {}
  bool enabled() const override { return false; }
  void setEnabled(bool) override {}
  QString description() const override { return {}; }
  bool acceptsTranslation() const override { return false; }
  std::optional<QString> recordingId() const override { return std::nullopt; }
  std::vector<Value> segments() const override { return {}; }
  bool occupied() const override { return false; }
  QCoro::Task<> stop() override {
    // Recorded before the wait, so a test can tell a stop that has begun from one that has ended,
    // which adds "LiveTranscription.stopped".
    record_->calls.push_back("LiveTranscription.stop");
    const Latch released = released_;
    co_await released;
    record_->calls.push_back("LiveTranscription.stopped");
  }
  QCoro::Task<> shutdown() override { co_return; }
  void dispose() override {}

 private:
  zelvan::ui::ServiceRecordPtr record_;
  Latch released_;
};

// Calls neither callback, so no speaker work follows and the call record holds little besides the
// preview's stop and the transcription.
QCoro::Task<> noTranscription(LocalModelJobs::AfterTranscription, LocalModelJobs::Stopped) { co_return; }

}  // namespace processing_fixture

using namespace processing_fixture;

// Qt Test runs each private slot as a test, once per row where a slot with the same name and the
// suffix _data exists. Each test builds its own rig, so no state passes from one to the next and
// their order does not matter.
class ControllerProcessingTest : public QObject {
  Q_OBJECT

 private slots:
  void theEngineInForce_data() {
    QTest::addColumn<bool>("desktop");
    QTest::addColumn<int>("provider");  // 0 none, 1 with a model, 2 without
    QTest::addColumn<int>("engine");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("label");
    QTest::newRow("this device") << false << 0 << int(ProcessingEngine::local)
                                 << "Processing with models on this device" << QString();
    // Both engines are configured in this row. The desktop decides the engine and the description,
    // while the label column still expects "m".
    QTest::newRow("the desktop wins over the provider")
        << true << 1 << int(ProcessingEngine::desktop) << "Notes with the selected desktop’s chosen model" << "m";
    QTest::newRow("the provider's model") << false << 1 << int(ProcessingEngine::provider)
                                          << "Local transcription · Notes with m" << "m";
    QTest::newRow("a provider without a model") << false << 2 << int(ProcessingEngine::provider)
                                                << "Local transcription · Notes with selected provider" << QString();
  }
  void theEngineInForce() {
    QFETCH(bool, desktop);
    QFETCH(int, provider);
    QFETCH(int, engine);
    QFETCH(QString, description);
    QFETCH(QString, label);
    Rig rig(false);
    // The provider is set before the desktop, so the row with both shows that the desktop wins
    // although it was selected last, and the provider's settings remain in place.
    if (provider != 0) useProvider(*rig.controller, provider == 1);
    if (desktop) useDesktop(*rig.controller);
    QCOMPARE(int(rig.controller->selectedEngine()), engine);
    QCOMPARE(rig.controller->processingDescription(), description);
    // A missing label and an empty one compare alike here, because value_or turns the first into
    // the second.
    QCOMPARE(rig.controller->providerLabel().value_or(QString()), label);
    const auto decision = wait(rig.controller->processingDecision());
    QCOMPARE(int(decision.engine), engine);
    // Asking for the engine, its description, its label or the decision must not send any command
    // to the engine.
    QCOMPARE(rig.calls(), std::vector<std::string>{});
  }

  void withNothingSelectedNothingIsSent_data() {
    QTest::addColumn<bool>("transcribing");
    QTest::newRow("transcribe") << true;
    QTest::newRow("generate") << false;
  }
  // Even with no note selected, either call stops the live preview once and lists the notes. It
  // ends quietly, without a model call or a message.
  void withNothingSelectedNothingIsSent() {
    QFETCH(bool, transcribing);
    Rig rig(false);
    wait(transcribing ? rig.controller->transcribe() : rig.controller->generate());
    QCOMPARE(callsOf(*rig.record, "LiveTranscription.stop").size(), std::size_t{1});
    QCOMPARE(callsOf(*rig.record, "LocalModels.transcribe"), std::vector<QString>{});
    QCOMPARE(callsOf(*rig.record, "LocalModels.generate"), std::vector<QString>{});
    QCOMPARE(rig.calls(), std::vector<std::string>{"list ''"});
    QCOMPARE(rig.controller->message(), std::nullopt);
  }

  // The column "cancel" is the exact speaker cancel expected after the transcription began, with
  // its reason if it has one; empty means none. A stop as "cancelled" gives the bare call, a stop
  // in the background adds kBackgroundSpeakerStop.
  void aTranscriptThenItsSpeakers_data() {
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("identified");
    QTest::addColumn<QString>("cancel");
    QTest::addColumn<QString>("message");
    const QString reason = "Speaker identification needs more audio.";
    QTest::newRow("saved") << int(kSaved) << true << QString() << QString();
    QTest::newRow("speakers stopped with a reason")
        << int(kSpeakersStopped) << true << QString() << "Transcript saved. " + reason;
    QTest::newRow("superseded meanwhile") << int(kSuperseded) << false << "Rudozazirer.cancel" << QString();
    QTest::newRow("stopped as cancelled") << int(kStoppedCancelled) << true << "Rudozazirer.cancel" << QString();
    QTest::newRow("stopped in the background")
        << int(kStoppedInBackground) << true << "Rudozazirer.cancel " + NotebookController::kBackgroundSpeakerStop
        << QString();
  }
  void aTranscriptThenItsSpeakers() {
    QFETCH(int, step);
    QFETCH(bool, identified);
    QFETCH(QString, cancel);
    QFETCH(QString, message);
    // One answer that serves as the list, the note and its speakers.
    const std::string any = okEnvelope(
        R"({"title":"A","version":1,"capture":{"recording_id":"a","state":"ready"},"transcript_speakers":{}})");
    // Points into the string above, which has to stay alive and unchanged while the answers are
    // built.
    const char* const reply = any.c_str();
    // The same answer eight times, so it does not matter in which order the list, the note and the
    // speakers are read, nor that the rows need different numbers of calls.
    Rig rig(true, FakeNotebook::answers("call", {reply, reply, reply, reply, reply, reply, reply, reply}));
    rig.controller->select(Note(parsed(kNoteA)));
    auto& speakers = static_cast<StandInSpeakerWork&>(rig.controller->rudozazirer());
    if (step == kSpeakersStopped) speakers.stopReason = QStringLiteral("Speaker identification needs more audio.");
    NotebookController* controller = rig.controller.get();
    localModels(*controller).transcription = [controller, step](LocalModelJobs::AfterTranscription after,
                                                                LocalModelJobs::Stopped stopped) {
      return scriptedTranscription(controller, step, std::move(after), std::move(stopped));
    };
    QStringList progress;
    // Collects each progress line as it appears, since the one about identifying speakers can be
    // gone by the time transcribe() ends. It has to be connected before the call.
    QObject::connect(controller, &NotebookController::changed, controller, [&]() {
      if (!controller->progress().isEmpty() && !progress.contains(controller->progress())) {
        progress << controller->progress();
      }
    });
    // Drops the calls that selecting the note caused, so the counts below belong to the
    // transcription alone.
    rig.record->calls.clear();
    wait(controller->transcribe());
    spinUntil([&]() { return cancel.isEmpty() || !callsOf(*rig.record, "Rudozazirer.cancel").empty(); });

    QCOMPARE(callsOf(*rig.record, "LocalModels.transcribe"), std::vector<QString>{"LocalModels.transcribe a"});
    QCOMPARE(callsOf(*rig.record, "Rudozazirer.start").size(), std::size_t(identified ? 1 : 0));
    QCOMPARE(progress.contains(NotebookController::kIdentifyingSpeakers), identified);
    QCOMPARE(controller->message().value_or(QString()), message);
    // The cancels after the transcription began (the operation's own start
    // cancels speaker work first).
    std::vector<QString> cancels;
    // From a record of cancel, transcribe and cancel again, only the last entry is kept.
    bool begun = false;
    for (const QString& call : rig.record->calls) {
      begun = begun || call.startsWith("LocalModels.transcribe");
      if (begun && call.startsWith("Rudozazirer.cancel")) cancels.push_back(call);
    }
    QCOMPARE(cancels, cancel.isEmpty() ? std::vector<QString>{} : std::vector<QString>{cancel});
    // The first thing the player was told is to stop, so playback does not run on into the
    // transcription.
    QCOMPARE(rig.playback.log.front(), std::string("stop"));
  }

  // A transcription begins only once the live preview has stopped: the
  // preview's recogniser never holds the speech library that the
  // transcription is about to take.
  void aTranscriptionWaitsForTheLivePreviewToStop() {
    const std::string any = okEnvelope(
        R"({"title":"A","version":1,"capture":{"recording_id":"a","state":"ready"},"transcript_speakers":{}})");
    const char* const reply = any.c_str();
    Latch released;
    // The hook changes the platform before the controller is made from it, which is the only point
    // where the preview can be replaced. The factory captures the call record and the latch by
    // value, so the preview writes to the same record that the test reads.
    Rig rig(true, FakeNotebook::answers("call", {reply, reply, reply, reply, reply, reply, reply, reply}), false,
            nullptr, [released](zelvan::ui::ControllerPlatform& platform) {
              platform.liveTranscription = [record = platform.record, released](
                                               zelvan::ui::NotebookApi&, channel::Clock&,
                                               zelvan::ui::LiveTranscriptionInputs) {
                return std::unique_ptr<zelvan::ui::LiveTranscription>(
                    std::make_unique<SlowlyStoppingPreview>(record, released));
              };
            });
    rig.controller->select(Note(parsed(kNoteA)));
    localModels(*rig.controller).transcription = noTranscription;
    rig.record->calls.clear();
    // The task is held and not yet waited for. It runs up to the preview's stop, which cannot end
    // before the latch opens, so waiting here would hang.
    QCoro::Task<> transcription = rig.controller->transcribe();
    spinUntil([&]() { return !callsOf(*rig.record, "LiveTranscription.stop").empty(); });
    // Gives a transcription that does not wait fifty turns of the event loop to show itself;
    // without them the check below could pass merely because nothing had run yet.
    for (int turn = 0; turn < 50; ++turn) QCoreApplication::processEvents();
    QVERIFY(callsOf(*rig.record, "LocalModels.transcribe").empty());
    released.open();
    wait(std::move(transcription));
    const auto at = [&](const QString& call) {
      // The position in the record, or its size when the call is missing. A missing transcription
      // would thus count as later than the stop, which is why the number of calls is checked too.
      return std::find(rig.record->calls.begin(), rig.record->calls.end(), call) - rig.record->calls.begin();
    };
    QVERIFY(at("LiveTranscription.stopped") < at("LocalModels.transcribe a"));
    QCOMPARE(callsOf(*rig.record, "LocalModels.transcribe").size(), std::size_t(1));
  }

  // Over the real engine: a document of a notebook whose overview follows
  // its documents.
  void theOverviewFollowsANoteUnlessTheProviderMadeIt_data() {
    QTest::addColumn<bool>("provider");
    QTest::addColumn<bool>("overviewFails");
    QTest::addColumn<QString>("message");
    const QString failed = "Local generation stopped. Saved drafts remain available.";
    QTest::newRow("local") << false << false << QString();
    QTest::newRow("provider") << true << false << QString();
    QTest::newRow("a failing overview") << false << true << NotebookController::kNoteSavedOverview + failed;
  }
  // Checks the generations by kind and order: the provider's row allows one document call and
  // nothing else, the local rows a document and then its notebook.
  void theOverviewFollowsANoteUnlessTheProviderMadeIt() {
    QFETCH(bool, provider);
    QFETCH(bool, overviewFails);
    QFETCH(QString, message);
    Rig rig(false);
    const auto folder = wait(Notebooks(*rig.backend, rig.clock).create(QStringLiteral("Work")));
    const QString documentId = wait(Documents(*rig.backend, rig.clock).create(folder.id()));
    // The overview follows its documents only when this is switched on for the notebook. The id
    // sits in the inner command, not beside "op".
    Value autoUpdate = parsed(R"({"op":"notebook_overview","command":{"action":"auto_update","enabled":true}})");
    autoUpdate.find("command")->set("notebook_id", folder.id().toStdString());
    wait(rig.backend->call(autoUpdate));
    std::optional<StorageFailure> failure;
    // The expected message is the prefix kNoteSavedOverview plus the failure's own text. Cutting
    // the prefix off yields the text to throw, and the controller has to put it back in front.
    if (overviewFails) failure = StorageFailure("generation_failed", message.mid(NotebookController::kNoteSavedOverview.size()));
    localModels(*rig.controller).generation = [failure](std::optional<QString>, std::optional<QString> notebookId) {
      return scriptedGeneration(std::move(notebookId), failure);
    };
    providerModels(*rig.controller).generation = [](QString) { return scriptedGeneration(std::nullopt, std::nullopt); };
    if (provider) useProvider(*rig.controller);

    wait(rig.controller->generateDocument(documentId));
    std::vector<QString> generated = callsOf(*rig.record, "LocalModels.generate");
    // Both services go into one list, so a call to the wrong one makes the comparison fail instead
    // of going unnoticed.
    for (const QString& call : callsOf(*rig.record, "ProviderModels.generate")) generated.push_back(call);
    std::vector<QString> expected;
    if (provider) {
      expected = {"ProviderModels.generate document " + documentId};
    } else {
      expected = {"LocalModels.generate document " + documentId, "LocalModels.generate notebook " + folder.id()};
    }
    QCOMPARE(generated, expected);
    QCOMPARE(rig.controller->message().value_or(QString()), message);
    // The same count in each row: a note made by the provider skips the overview's generation, not
    // the overview commands to the engine.
    QCOMPARE(loggedCommands(rig.logPath, "notebook_overview").size(), std::size_t{2});
  }

  // With the program's local models in place of the stand-in, a
  // document's notes run on them: with no desktop model chosen they fail
  // at the model check, before any budget or generation job, and the
  // failure and the progress lines reach the controller.
  void theProgramsLocalModelsRunTheNotes() {
    // The hook swaps in the real jobs, so the localModels() helper must not be used on this rig;
    // the dynamic_cast below confirms the swap.
    Rig rig(false, Value::object(), false, nullptr, [](zelvan::ui::ControllerPlatform& platform) {
      zelvan::ui::setLocalModelJobs(platform, emptyReading);
    });
    QVERIFY(dynamic_cast<zelvan::ui::LocalModelsJobs*>(&rig.controller->models()) != nullptr);
    QStringList progress;
    QObject::connect(rig.controller.get(), &NotebookController::changed, [&] {
      // Records changes only, empty lines included, so a line that is announced repeatedly appears
      // once in a row.
      if (progress.isEmpty() || progress.back() != rig.controller->progress()) progress << rig.controller->progress();
    });
    const QString documentId = wait(Documents(*rig.backend, rig.clock).create(std::nullopt));
    wait(rig.controller->generateDocument(documentId));
    QCOMPARE(rig.controller->message(),
             std::optional<QString>(zelvan::ui::LocalModels::kindFailure().message()));
    QVERIFY(progress.contains(QStringLiteral("Reading attachments on this device")));
    // A failure must clear the progress line as well, or the interface would go on showing work
    // that has ended.
    QCOMPARE(rig.controller->progress(), QString());
    QVERIFY(loggedCommands(rig.logPath, "inference_budget").empty());
    QVERIFY(loggedCommands(rig.logPath, "generation_job").empty());
    QVERIFY(!rig.controller->models().running());
  }

  // With the program's live preview in place of the stand-in, the
  // preview follows the controller's capture: switched on without a
  // recording it waits in the foreground, reading nothing, pauses in the
  // background, and a shutdown turns it off. Its streaming preview models
  // come with it.
  void theProgramsLivePreviewFollowsTheCapture() {
    // The rig starts in the background, so the first observe() gives "paused". Moving to the
    // foreground and observing again gives "listening", still without a recording id.
    Rig rig(false, Value::object(), false, nullptr, [](zelvan::ui::ControllerPlatform& platform) {
      zelvan::ui::setLiveTranscription(platform, emptyReading);
    });
    auto* preview = dynamic_cast<zelvan::ui::LiveTranscriptionPreview*>(&rig.controller->liveTranscript());
    QVERIFY(preview != nullptr);
    QVERIFY(dynamic_cast<zelvan::ui::DesktopStreamingPreviewModels*>(&rig.controller->streamingPreview()) != nullptr);
    preview->setEnabled(true);
    // In the background the preview pauses; in the foreground it waits.
    rig.controller->liveTranscript().observe();
    QCOMPARE(preview->state(), QString("paused"));
    rig.controller->devices().setForeground(true);
    preview->setEnabled(true);
    rig.controller->liveTranscript().observe();
    QCOMPARE(preview->state(), QString("listening"));
    QVERIFY(!preview->recordingId().has_value());
    // One poll without a recording must send no live_capture command, which the log confirms.
    wait(preview->poll());
    QVERIFY(loggedCommands(rig.logPath, "live_capture").empty());
    // The preview is read after this, so the shutdown has to leave the controller and its preview
    // alive.
    rig.shutdown();
    QCOMPARE(preview->state(), QString("off"));
    QVERIFY(!preview->enabled());
  }

  // The id is well formed but belongs to no document of this rig. The scripted generation would
  // succeed if it were reached, so the empty call list shows that the document is checked first.
  void aGoneDocumentFailsBeforeAnyGeneration() {
    Rig rig(false);
    localModels(*rig.controller).generation = [](std::optional<QString>, std::optional<QString> notebookId) {
      return scriptedGeneration(std::move(notebookId), std::nullopt);
    };
    wait(rig.controller->generateDocument(QStringLiteral("00000000-0000-4000-8000-000000000000")));
    QVERIFY(rig.controller->message().has_value());
    QCOMPARE(callsOf(*rig.record, "LocalModels.generate"), std::vector<QString>{});
  }

  // Unlike generateDocument, which reports a failure only through message() in these tests,
  // generateNotebook also throws it. Both ways have to carry the same text.
  void notebookOverviewsNeverGoToTheProvider() {
    Rig rig(false);
    useProvider(*rig.controller);
    const StorageFailure failure = failureOf(rig.controller->generateNotebook(QStringLiteral("nb")));
    QCOMPARE(failure.code(), QStringLiteral("notebook_local_only"));
    QCOMPARE(failure.message(), NotebookController::kNotebookLocalOnly);
    QCOMPARE(rig.controller->message(), std::optional<QString>(NotebookController::kNotebookLocalOnly));
  }

  // The desktop counts as an allowed engine for notebook overviews; the refusal above concerns the
  // provider alone.
  void aNotebookOverviewOnTheDesktop() {
    Rig rig(false);
    useDesktop(*rig.controller);
    auto& jobs = static_cast<StandInDesktopJobs&>(rig.controller->desktopJobs());
    jobs.generation = [](std::optional<QString>, std::optional<QString> notebookId) {
      return scriptedGeneration(std::move(notebookId), std::nullopt);
    };
    wait(rig.controller->generateNotebook(QStringLiteral("nb")));
    QCOMPARE(callsOf(*rig.record, "DesktopJobs.generate"), std::vector<QString>{"DesktopJobs.generate notebook nb"});
    QCOMPARE(rig.controller->message(), std::nullopt);
  }

  // --- Scoped translation ---

  void aFinishedScopeIsNotPrepared() {
    // No answers are scripted, because no command may reach the engine. The scope's progress is
    // still viewed once, and that view decides that there is nothing to do.
    TranslationRig translation({});
    translationService(translation.controller()).progress = parsed(R"({"completed":3,"total":3})");
    AdaptiveScript script;
    useAdaptive(translation.controller(), script);
    QCOMPARE(translation.translate().code(), QStringLiteral("no_failure"));
    QCOMPARE(translation.actions(), QStringList());
    QCOMPARE(script.runs, std::size_t{0});
    QCOMPARE(callsOf(*translation.rig.record, "Translations.view"),
             std::vector<QString>{"Translations.view document d1"});
    QVERIFY(callsOf(*translation.rig.record, "Translations.workStarted").empty());
  }

  // The context is held to the range 1024 to 32768: 500 is raised, 100000 is lowered, 4096 passes
  // unchanged. The chunk size of 12000 is sent as offered in each row.
  void thePrepareCommandCarriesTheScopeAndClampedContext_data() {
    QTest::addColumn<int>("offered");
    QTest::addColumn<int>("sent");
    QTest::newRow("too small") << 500 << 1024;
    QTest::newRow("in range") << 4096 << 4096;
    QTest::newRow("too large") << 100000 << 32768;
  }
  void thePrepareCommandCarriesTheScopeAndClampedContext() {
    QFETCH(int, offered);
    QFETCH(int, sent);
    TranslationRig translation({kJob, kOk});
    AdaptiveScript script;
    Value offer = Value::object();
    offer.set("context_tokens", offered);
    offer.set("chunk_bytes", 12000);
    script.offers = {offer};
    useAdaptive(translation.controller(), script);
    QCOMPARE(translation.translate().code(), QStringLiteral("no_failure"));
    const std::vector<Value> commands = translation.commands();
    QCOMPARE(commands.size(), std::size_t{2});
    Value prepare = parsed(R"({"action":"prepare","scope":"document","scope_id":"d1","target_language":"de"})");
    prepare.set("context_tokens", sent);
    prepare.set("chunk_bytes", 12000);
    // Compares the whole command, so a field added to or dropped from the prepare fails here too.
    QCOMPARE(commands[0], prepare);
    // The index is the job's first one, 4, and the revision is the job's own, so the engine can
    // match the text to the chunk it handed out.
    Value checkpoint = parsed(R"({"action":"checkpoint","job_id":"j1","index":4,"revision":2,"raw":"raw 0"})");
    checkpoint.set("model_id", "gemma");
    // Comes from the rig's clock, which the controller shares; the comparison is exact.
    checkpoint.set("now_ms", translation.rig.clock.wallMs());
    QCOMPARE(commands[1], checkpoint);
    QCOMPARE(callsOf(*translation.rig.record, "Translations.checkpointSaved").size(), std::size_t{1});
    QCOMPARE(callsOf(*translation.rig.record, "Translations.workStarted").size(), std::size_t{1});
  }

  // A repaired job is prepared again no larger than the engine answered.
  void aRepairKeepsTheChunkLimit() {
    const char* const repaired = R"({"ok":true,"data":{"repaired":true}})";
    // The answers in turn: the job, the repair accepted, the job again, the checkpoint stored. The
    // only offer repeats, so the second run offers 12000 once more and still has to send 6000.
    TranslationRig translation({kJob, repaired, kJob, kOk});
    AdaptiveScript script;
    script.offers = {parsed(R"({"context_tokens":4096,"chunk_bytes":12000})")};
    script.failures = {StorageFailure("generation_incomplete", "Local generation did not finish.")};
    useAdaptive(translation.controller(), script);
    QCOMPARE(translation.translate().code(), QStringLiteral("no_failure"));
    QCOMPARE(translation.actions(), (QStringList{"prepare", "repair", "prepare", "checkpoint"}));
    const std::vector<Value> commands = translation.commands();
    QCOMPARE(*commands[0].find("chunk_bytes"), Value(12000));
    QCOMPARE(commands[1], parsed(R"({"action":"repair","job_id":"j1","reason":"generation_incomplete"})"));
    QCOMPARE(*commands[2].find("chunk_bytes"), Value(6000));
  }

  // Of these codes, generation_incomplete alone asks for a repair, and a refused repair falls back
  // to a pause. A timeout pauses at once; "cancelled" and "busy" leave the job as it is.
  void failuresAreRepairedPausedOrPassedOn_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("prepared");
    QTest::addColumn<QStringList>("actions");
    QTest::newRow("a timeout is paused") << "provider_timeout" << true << QStringList{"prepare", "pause"};
    QTest::newRow("an unrepaired part is paused")
        << "generation_incomplete" << true << QStringList{"prepare", "repair", "pause"};
    QTest::newRow("a cancel is neither") << "cancelled" << true << QStringList{"prepare"};
    QTest::newRow("another code is passed on") << "busy" << true << QStringList{"prepare"};
    QTest::newRow("without a job nothing is sent") << "provider_timeout" << false << QStringList{};
  }
  void failuresAreRepairedPausedOrPassedOn() {
    QFETCH(QString, code);
    QFETCH(bool, prepared);
    QFETCH(QStringList, actions);
    const char* const notRepaired = R"({"ok":true,"data":{"repaired":false}})";
    // Used up in order whatever the command is: a timeout's pause takes the second answer, while
    // an incomplete generation takes it for the repair and the third for the pause.
    TranslationRig translation({kJob, notRepaired, kOk});
    const StorageFailure thrown(code, QStringLiteral("The engine stopped."));
    if (prepared) {
      AdaptiveScript script;
      script.failures = {thrown};
      useAdaptive(translation.controller(), script);
      const StorageFailure failure = translation.translate();
      // The repair and the pause do not replace the failure: the caller still gets the engine's
      // own code.
      QCOMPARE(failure.code(), code);
    } else {
      // Fails before prepare is called, so there is no job to name in a repair or a pause, and the
      // failure passes through as "io".
      localModels(translation.controller()).adaptive = [](TranslationPrepare, TranslationSave) {
        return failing(true);
      };
      QCOMPARE(translation.translate().code(), QStringLiteral("io"));
    }
    QCOMPARE(translation.actions(), actions);
    for (const Value& command : translation.commands()) {
      if (command.find("reason") != nullptr) QCOMPARE(*command.find("reason"), Value(code.toStdString()));
    }
  }

  // The engine hands the job back marked as paused. The prepare callback then throws, so the
  // script's run ends there and no checkpoint is sent.
  void aPausedJobNeedsARetry() {
    TranslationRig translation({R"({"ok":true,"data":{"id":"j1","indices":[0],"paused":"provider_timeout"}})"});
    AdaptiveScript script;
    useAdaptive(translation.controller(), script);
    const StorageFailure failure = translation.translate();
    QCOMPARE(failure.code(), QStringLiteral("translation_paused"));
    QCOMPARE(failure.message(), NotebookController::kTranslationNeedsRetry);
    QCOMPARE(translation.actions(), QStringList{"prepare"});
  }

  void keepOnDeviceRefusesOtherEngines_data() {
    QTest::addColumn<bool>("desktop");
    QTest::addColumn<QString>("message");
    QTest::newRow("desktop") << true << NotebookController::kDesktopTranslationLocalOnly;
    QTest::newRow("provider") << false << NotebookController::kOnlineTranslationLocalOnly;
  }
  void keepOnDeviceRefusesOtherEngines() {
    QFETCH(bool, desktop);
    QFETCH(QString, message);
    TranslationRig translation({});
    if (desktop) {
      useDesktop(translation.controller());
    } else {
      useProvider(translation.controller());
    }
    // Set after the engine was chosen, so the refusal has to come from translateScope itself. It
    // comes before any prepare, with a message of its own for each engine.
    static_cast<StandInDeviceSync&>(translation.controller().devices()).keepsOnDevice = true;
    const StorageFailure failure = translation.translate();
    QCOMPARE(failure.code(), QStringLiteral("local_only"));
    QCOMPARE(failure.message(), message);
    QCOMPARE(translation.actions(), QStringList());
  }

  // The provider gets the job's "prepared" content unchanged. Of its two parts the complete one is
  // stored under index 4, and the cut one leaves no command behind.
  void onlyCompleteProviderPartsAreSaved() {
    const char* const job =
        R"({"ok":true,"data":{"id":"j1","indices":[4,7],"revision":2,"prepared":{"messages":["m"]}}})";
    TranslationRig translation({job, kOk});
    useProvider(translation.controller());
    Value seenPrepared;
    bool keptGoing = false;
    providerModels(translation.controller()).parts = [&](Value prepared, ProviderModels::OnPart onPart,
                                                         std::function<bool()> keepGoing) {
      return providerParts(std::move(prepared), std::move(onPart), std::move(keepGoing), &seenPrepared, &keptGoing);
    };
    QCOMPARE(translation.translate().code(), QStringLiteral("no_failure"));
    QVERIFY(keptGoing);
    QCOMPARE(seenPrepared, parsed(R"({"messages":["m"]})"));
    const std::vector<Value> commands = translation.commands();
    QCOMPARE(translation.actions(), (QStringList{"prepare", "checkpoint"}));
    QCOMPARE(*commands[0].find("context_tokens"), Value(8192));
    QCOMPARE(*commands[1].find("index"), Value(4));
    QCOMPARE(*commands[1].find("raw"), Value("complete part"));
    const auto config = zelvan::ui::ProviderConfig::fromJson(parsed(kProvider));
    // A checkpoint names the model by the offer id derived from the same settings that useProvider
    // applied.
    QCOMPARE(*commands[1].find("model_id"), Value(config.offerId().toStdString()));
  }

  // A recording that starts after a saved part makes the next check fail;
  // the saved part stays and nothing is repaired or paused.
  void aRecordingStartStopsTheTranslation() {
    // After the job and its checkpoint: the list, note and speakers of the
    // recording's end.
    const std::string any = okEnvelope(
        R"({"title":"R","version":1,"capture":{"recording_id":"rec-1","state":"ready"},"transcript_speakers":{}})");
    const char* const reply = any.c_str();
    TranslationRig translation({kJob, kOk, reply, reply, reply, reply, reply, reply});
    NotebookController& controller = translation.controller();
    AdaptiveScript script;
    script.prepareAgain = true;
    // Started without waiting, from within the running translation. The checkpoint is already
    // stored then, and the script's second prepare meets the recording and fails before it sends
    // anything.
    script.afterPart = [&controller]() { zelvan::ui::runDetached(controller.startRecording()); };
    useAdaptive(controller, script);
    const StorageFailure failure = translation.translate();
    QCOMPARE(failure.code(), QStringLiteral("cancelled"));
    QCOMPARE(failure.message(), NotebookController::kTranslationPaused);
    QCOMPARE(translation.actions(), (QStringList{"prepare", "checkpoint"}));
    QVERIFY(!controller.translationPermitted());
    // Ends the recording while the rig still exists; its commands take the remaining answers.
    wait(controller.stopRecording());
  }

  // Over the real engine: a part the engine refuses is repaired, and the
  // part saved before a recording started stays saved; nothing is paused.
  void theRealEngineKeepsThePartSavedBeforeARecording() {
    Rig rig(false);
    NotebookController& controller = *rig.controller;
    const QString id = translatableDocument(rig, QStringLiteral("Guten Morgen."));
    AdaptiveScript script;
    script.raw = QStringLiteral(R"({"items":["Good morning."]})");
    script.prepareAgain = true;
    // Starts no recording in the first run, because the refused save throws before afterPart is
    // reached. The second run saves its part, starts the recording and is stopped at its next
    // prepare, so five commands are logged in all.
    script.afterPart = [&controller]() { zelvan::ui::runDetached(controller.startRecording()); };
    useAdaptive(controller, script);
    Value scope = Value::object();
    scope.set("scope", "document");
    scope.set("scope_id", id.toStdString());
    const StorageFailure failure = failureOf(controller.translateScope(scope, QStringLiteral("en")));
    QCOMPARE(failure.message(), NotebookController::kTranslationPaused);
    wait(controller.stopRecording());

    QStringList actions;
    for (const Value& command : loggedCommands(rig.logPath, "translation")) {
      actions << QString::fromStdString(command.find("command")->find("action")->as_string());
    }
    // The first answer is not in the job's form: the engine repairs the job
    // into smaller chunks, and the next preparation keeps to them.
    QCOMPARE(actions, (QStringList{"prepare", "checkpoint", "repair", "prepare", "checkpoint"}));
    const std::vector<Value> commands = loggedCommands(rig.logPath, "translation");
    // The script offers 2000 both times, so a smaller number can only come from the repaired job.
    QVERIFY(*commands[3].find("command")->find("chunk_bytes")->to_i64() < 2000);
    Value view = parsed(R"({"op":"translation","command":{"action":"view","scope":"document","target_language":"en"}})");
    view.find("command")->set("scope_id", id.toStdString());
    // Asks the engine itself, since the progress of the scripted translation service does not
    // follow what was stored.
    const Value progress = wait(rig.backend->call(view));
    QVERIFY2(progress.find("completed")->to_i64().value_or(0) > 0, core::json::write(progress)->c_str());
  }

  // The real engine takes a scope of "scope" and "scope_id" in "prepare".
  void theRealEngineTakesTheScope() {
    Rig rig(false);
    const QString id = translatableDocument(rig, QStringLiteral("Guten Morgen. Wie geht es dir heute?"));
    AdaptiveScript script;
    // The run takes a job and saves nothing, so the log holds the prepare alone, and the
    // translation still ends without a failure.
    script.parts = 0;
    useAdaptive(*rig.controller, script);
    Value scope = Value::object();
    scope.set("scope", "document");
    scope.set("scope_id", id.toStdString());
    const StorageFailure failure = failureOf(rig.controller->translateScope(scope, QStringLiteral("en")));
    QCOMPARE(failure.code(), QStringLiteral("no_failure"));
    const std::vector<Value> translations = loggedCommands(rig.logPath, "translation");
    QCOMPARE(translations.size(), std::size_t{1});
    QCOMPARE(*translations[0].find("command")->find("action"), Value("prepare"));
  }
};

// The include of the .moc file that follows is needed because a class with Q_OBJECT is defined in
// this source file and not in a header.
ZELVAN_QT_TEST_GUILESS_MAIN(ControllerProcessingTest)
#include "controller_processing_test.moc"
