// The local models over a scripted engine and the stand-in model server:
// admission (one job, recordings first), the model file checks before any
// budget, memory warnings, the offers to paired devices, and prepared jobs
// within the admitted context.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "channel/src/clock.h"
#include "engine_log.h"
#include "event_pump.h"
#include "fake_chat_server.h"
#include "fake_notebook_api.h"
#include "json/parse.h"
#include "json/write.h"
#include "llama_job_traces.h"
#include "local_models/local_model_jobs.h"
#include "local_models/local_models.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::ui::LocalLlamaJob;
using zelvan::ui::LocalModels;
using zelvan::ui::StorageFailure;

namespace local_models_fixture {

using desktop_testing::json;

// Used to compare JSON values as text and to show them in failure messages. The result of write is
// dereferenced unchecked, so a value that can't be written must not be passed here.
QByteArray text(const Value& value) { return QByteArray::fromStdString(*core::json::write(value)); }

using Outcome = zelvan::testing::TaskOutcome;
using zelvan::testing::started;

// Gives 64 lower-case hex digits, the form in which the settings pin a model file.
QString sha256Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

using zelvan::testing::llamaFolders;

// A runtime whose "cpu" variant is the stand-in server, a model file with
// its pin, a reading of 8 GiB available, a plan that answers a 4096-token
// context, and the local models over a scripted engine.
struct Rig {
  // The environment variables belong to the whole process and the server inherits them, so each
  // Rig resets mode and answer in case an earlier test left them set. The contract is answered
  // from the start; a test that wants to hold that request has to forget the answer first.
  Rig() {
    QDir(root.path()).mkpath("cpu");
    // The link sits at the path the manifest names, "cpu/server", which is relative to the root
    // the settings give as desktop_ai_root.
    QFile::link(QStringLiteral(ZELVAN_FAKE_LLM_SERVER), root.filePath("cpu/server"));
    QFile manifest(root.filePath("manifest.json"));
    manifest.open(QIODevice::WriteOnly);
    manifest.write(R"({"schema":1,"models":[],"runtime":{"variants":[{"backend":"cpu","server":"cpu/server"}]}})");
    manifest.close();
    modelPath = writeFile("model.gguf", "GGUF scripted model");
    // Hashed from the same bytes that were just written, so an unchanged model entry passes the
    // checksum check.
    modelSha = sha256Of("GGUF scripted model");
    // The record lies in a folder of its own for each Rig, so the arguments read back come from
    // this test's servers.
    qputenv("ZELVAN_FAKE_LLM_RECORD", records.filePath("record").toUtf8());
    qunsetenv("ZELVAN_FAKE_LLM_MODE");
    qunsetenv("ZELVAN_FAKE_LLM_ANSWER");
    api.answer("notes_contract", "", json(R"({"prompt":"Contract prompt.","schema":{"type":"object"}})"));
  }
  // The body runs before the members go, so the variable is cleared while the folder it names
  // still exists.
  ~Rig() { qunsetenv("ZELVAN_FAKE_LLM_RECORD"); }

  // Creates or replaces the file under the root and returns its path. The QFile closes as it
  // leaves scope, so the bytes are written out before the caller uses the path.
  QString writeFile(const QString& name, const QByteArray& bytes) {
    QFile file(root.filePath(name));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
    return file.fileName();
  }

  // A complete entry without a projector. Tests break one field at a time from here, so each
  // refusal has a single cause. The size is read from disk at the time of the call.
  Value model() const {
    Value entry = Value::object();
    entry.set("label", "Test model");
    entry.set("path", modelPath.toStdString());
    entry.set("sha256", modelSha.toStdString());
    entry.set("bytes", QFileInfo(modelPath).size());
    return entry;
  }
  // desktop_model and the key under desktop_models have to be the same string, or the entry would
  // not be the selected one.
  Value settings(Value entry) const {
    Value out = Value::object();
    out.set("notes_model", "gguf");
    out.set("desktop_model", "qwen3.5-4b");
    out.set("desktop_ai_root", root.path().toStdString());
    Value models = Value::object();
    models.set("qwen3.5-4b", std::move(entry));
    out.set("desktop_models", std::move(models));
    return out;
  }
  Value settings() const { return settings(model()); }

  // Answers each later budget request at once. A test that leaves this call out keeps the request
  // held, which is how it stops a job at admission. The 8192 tokens here are above the plan's 4096
  // on purpose: the tests can tell which of the two limits a job took.
  void admitBudgets() {
    api.answer("inference_budget", "",
               json(R"({"context_tokens":8192,"note_chunk_bytes":3840,"threads":8,"reserve_bytes":0,)"
                    R"("estimated_job_bytes":0,"audio_window_samples":0})"));
  }
  // Adds one for each matching request. The lookup of "op" is dereferenced, so it relies on each
  // request carrying one.
  int budgetRequests() const {
    int count = 0;
    for (const Value& request : api.requests()) count += request.find("op")->as_string() == "inference_budget";
    return count;
  }
  QStringList ops() const {
    QStringList out;
    for (const Value& request : api.requests()) out << QString::fromStdString(request.find("op")->as_string());
    return out;
  }
  // One list for all servers the Rig has started, in the order they wrote to the record, and empty
  // when none was started.
  QStringList recordedArguments() const { return desktop_testing::wholeLineTexts(records.filePath("record")); }
  // Takes the first occurrence of the flag and returns the entry after it, or an empty string when
  // the flag is absent or last. With two servers on record this is the first one's value.
  QString argument(const QString& flag) const {
    const QStringList arguments = recordedArguments();
    const qsizetype at = arguments.indexOf(flag);
    return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
  }

  // Returns a copy of the reading as it stands when asked, and finishes without suspending.
  QCoro::Task<Value> read() { co_return Value(reading); }
  // Keeps the byte count it was asked with, so a test can check how often the plan was wanted and
  // for what size. The plan is copied at the call, so a change to it counts from the next call on.
  QCoro::Task<Value> planFor(std::int64_t modelBytes) {
    planBytes.push_back(modelBytes);
    co_return Value(plan);
  }

  // Runs the event loop until the job ends, moving the fake clock past the
  // model job's pauses between looks at the loading server.
  std::shared_ptr<Outcome> driven(QCoro::Task<> task) {
    // The task runs as far as it can before the loop starts. The 4000 rounds bound a server that
    // keeps loading, and the caller must still check the outcome, since the loop can also leave
    // with the job unfinished.
    auto outcome = started(std::move(task));
    for (int i = 0; i < 4000 && !outcome->done; ++i) {
      // Waits for real events until the job is done or rests between two looks at the server. The
      // job pointer is null until a server is being started, hence the check before pausing().
      const bool settled = zelvan::testing::runUntil([&] {
        return outcome->done || (models.llamaJob() != nullptr && models.llamaJob()->pausing());
      });
      if (!settled || outcome->done) break;
      // One pause at a time, so the server gets real time to come up between two looks.
      clock.advance(LocalLlamaJob::kProbePause);
    }
    return outcome;
  }

  QTemporaryDir root;
  QTemporaryDir records;
  QString modelPath;
  QString modelSha;
  channel::FakeClock clock;
  zelvan::testing::FakeNotebookApi api;
  // In round figures 16 GiB in total, 8 GiB available and a low-memory mark of 512 MiB, so nothing
  // in the reading itself calls for a wait.
  Value reading = json(R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
                       R"("low_memory_threshold_bytes":536870912,"low_memory":false,)"
                       R"("thermal_pressure":"nominal","processor_count":8})");
  // A null defer_reason admits the job, and a string there holds it back. The 4096 tokens and 1792
  // bytes are the numbers that the offers and the server's arguments are checked against.
  Value plan = json(R"({"runtime_backend":"cpu","gpu_device":null,"gpu_layers":0,"gpu_memory_usable_bytes":0,)"
                    R"("context_tokens":4096,"model_context_tokens":32768,"note_chunk_bytes":1792,)"
                    R"("estimated_job_bytes":0,"defer_reason":null})");
  std::vector<std::int64_t> planBytes;
  // Each line in the order it was reported. A finished or refused job reports an empty line last,
  // which clears the display, so many tests look at back().
  QStringList progress;
  LocalModels::Progress onProgress = [this](const QString& line) { progress << line; };
  zelvan::ui::ResourceReader reader = [this] { return read(); };
  LocalModels::DesktopPlan desktopPlan = [this](Value, std::int64_t bytes, QString, std::int64_t, Value) {
    return planFor(bytes);
  };
  // Declared last because it is built from the members above: they are constructed before it and
  // destroyed after it. The callbacks hold this, so a Rig has to stay at the address where it was
  // built.
  LocalModels models{api, onProgress, clock, reader, desktopPlan};

  // Local models of the test's own, over the same engine, reading and plan.
  std::unique_ptr<LocalModels> ownModels() {
    // These share the Rig's callbacks, so their progress lands in the same list and they must not
    // be used after the Rig is gone.
    return std::make_unique<LocalModels>(api, onProgress, clock, reader, desktopPlan);
  }
  // Moves the fake clock past the model job's pauses until the job ends.
  void driveToEnd(const std::shared_ptr<Outcome>& outcome) {
    // Watches the outcome alone and not a model job, so it also works once the models that started
    // the task are destroyed.
    desktop_testing::advanceUntil(clock, [&] { return outcome->done; }, LocalLlamaJob::kProbePause);
  }
};

// For jobs that are expected to end before they have a draft to store.
QCoro::Task<> noCheckpoint(std::size_t, QString, bool) { co_return; }

// A single chunk with a single segment, which is why a full run reports part 1/1.
Value oneLineInput() {
  return json(R"({"output_format":"notes-json-v1","chunks":[{"segments":[{"text":"Hello"}]}]})");
}

}  // namespace local_models_fixture

using namespace local_models_fixture;

// Each test function builds its own Rig, so no scripted answer or flag carries over. What the
// functions share is the temporary folder and the process environment.
class LocalModelsTest : public QObject {
  Q_OBJECT

 private:
  // Serves as the temporary folder of the whole process, which lets the clean-up look for
  // left-over server folders without meeting those of other programs.
  QTemporaryDir temp_;

 private slots:
  void initTestCase() {
    QVERIFY(temp_.isValid());
    // Set before the first Rig, because QTemporaryDir also takes its place from this variable on
    // Unix.
    qputenv("TMPDIR", temp_.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    // A value inherited from the shell must not reach the tests, which name their root in the
    // settings.
    qunsetenv("QUADREL_DESKTOP_AI_ROOT");
  }
  // Qt Test runs this after each data row as well, so a folder left behind fails the row that left
  // it. The Rig is a local of the test function and is gone by then.
  void cleanup() { QCOMPARE(llamaFolders(temp_.path()), QStringList()); }

  // The first column picks the change that the test makes to good settings. The codes separate two
  // cases: model_unavailable for something absent or not selected, model_changed for a file that
  // is there but has another digest.
  void modelFilesAreCheckedBeforeAnyBudget_data() {
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    const QString kind = "Desktop notes run on the installed desktop model. Set one up in Settings.";
    QTest::newRow("no notes model") << QByteArray("no notes model") << "model_unavailable" << kind;
    QTest::newRow("another model kind") << QByteArray("qwen") << "model_unavailable" << kind;
    QTest::newRow("another digest") << QByteArray("digest") << "model_changed"
                                    << "Model checksum changed. Restore bundled models in Settings before running it.";
    QTest::newRow("no digest") << QByteArray("no digest") << "model_unavailable"
                               << "The selected gguf model is unavailable (missing checksum). Restore the selected "
                                  "model in Settings.";
    QTest::newRow("no path") << QByteArray("no path") << "model_unavailable"
                             << "The selected gguf model is unavailable (missing path). Restore the selected model "
                                "in Settings.";
    QTest::newRow("no file") << QByteArray("no file") << "model_unavailable"
                             << "The selected gguf model is unavailable (file not found). Restore the selected model "
                                "in Settings.";
    QTest::newRow("a projector of another digest")
        << QByteArray("projector") << "model_changed"
        << "Model checksum changed. Restore bundled models in Settings before running it.";
  }
  void modelFilesAreCheckedBeforeAnyBudget() {
    QFETCH(QByteArray, change);
    QFETCH(QString, code);
    QFETCH(QString, message);
    Rig rig;
    // With the answer ready, a job that slipped past the file checks would go on and show up in
    // the request count instead of waiting for ever.
    rig.admitBudgets();
    Value model = rig.model();
    // 64 hex digits, so the pin is well formed and fails on the comparison alone. The null values
    // below stand for an absent field.
    if (change == "digest") model.set("sha256", std::string(64, 'a'));
    if (change == "no digest") model.set("sha256", Value());
    if (change == "no path") model.set("path", Value());
    if (change == "no file") model.set("path", rig.root.filePath("gone.gguf").toStdString());
    if (change == "projector") {
      // The projector file exists and the model file is good, so the refusal can come from nothing
      // but the projector's digest. It shows that both files are hashed.
      model.set("projector_path", rig.writeFile("projector.gguf", "projector").toStdString());
      model.set("projector_sha256", std::string(64, 'b'));
    }
    Value settings = rig.settings(std::move(model));
    // These two change the kind of notes model and leave the desktop model entry intact, so the
    // refusal is about the kind and not the file.
    if (change == "no notes model") settings.set("notes_model", Value());
    if (change == "qwen") settings.set("notes_model", "qwen");

    const StorageFailure failure =
        zelvan::testing::failureOf(rig.models._generate(settings, std::nullopt, QStringLiteral("notebook-1")));
    QCOMPARE_FAILURE(failure, code, message);
    QCOMPARE(rig.budgetRequests(), 0);
    QVERIFY(!rig.ops().contains("generation_job"));
    // A refusal must give the job slot and the guard back, or the next job would be told that
    // another one is active.
    QVERIFY(!rig.models.busy());
    QVERIFY(rig.models.guard() == nullptr);
    QCOMPARE(rig.progress.back(), QString());
    // The same refusal for a paired device's job.
    const StorageFailure prepared =
        zelvan::testing::failureOf(rig.models.generatePrepared(settings, oneLineInput(), 8192, noCheckpoint));
    QCOMPARE_FAILURE(prepared, code, message);
    // Counted over both refusals, since the Rig is the same.
    QCOMPARE(rig.budgetRequests(), 0);
  }

  void oneJobRunsAtATimeAndRecordingsComeFirst() {
    // No budget answer is scripted, so the request stays held until the test releases it. That
    // keeps the first job running through all the refusals below.
    Rig rig;
    // The first job waits for its budget.
    const auto first = started(rig.models.generatePrepared(rig.settings(), oneLineInput(), 8192, noCheckpoint));
    QVERIFY(zelvan::testing::runUntil([&] { return rig.budgetRequests() == 1; }));
    QVERIFY(rig.models.busy());
    // Kept to compare addresses later: a refused job must neither replace nor clear the guard of
    // the running one.
    const zelvan::ui::InferenceGuard* guard = rig.models.guard();
    QVERIFY(guard != nullptr);

    const StorageFailure second =
        zelvan::testing::failureOf(rig.models._generate(rig.settings(), std::nullopt, QStringLiteral("n")));
    QCOMPARE_FAILURE(second, "busy", "Another model job is active.");
    QVERIFY(rig.models.busy());
    QCOMPARE(rig.models.guard(), guard);
    // The refused job must not touch the running job's flags either; setting them would end the
    // first job.
    QVERIFY(!rig.models.cancelled());
    QVERIFY(!rig.models.failure());

    // The first job is still active here, yet both refusals below name the recording and not
    // "busy". Capture priority is therefore looked at before the job slot.
    rig.models.setCapturePriority(true);
    QCOMPARE_FAILURE(zelvan::testing::failureOf(rig.models._generate(rig.settings(), std::nullopt, QString("n"))),
                     "capture_priority", "Local AI is paused for recording.");
    QCOMPARE_FAILURE(
        zelvan::testing::failureOf(rig.models.generatePrepared(rig.settings(), oneLineInput(), 8192, noCheckpoint)),
        "capture_priority", "Recording has priority.");
    QCOMPARE(rig.models.guard(), guard);
    // Lifted before the warning, so that the warning is the one reason left for the first job to
    // end.
    rig.models.setCapturePriority(false);

    // A memory warning ends the running job with its own failure.
    zelvan::testing::wait(rig.models.memoryPressure());
    // The warning sets the cancel flag but not the stop request, which stands for the user's own
    // stop. That difference decides the failure the job reports.
    QVERIFY(rig.models.cancelled());
    QVERIFY(!rig.models.stopRequested());
    // This answer would admit the job. It ends with memory_pressure all the same, because the flag
    // is looked at again after the wait. Until the release the job cannot get that far.
    rig.api.release(rig.api.heldIndex("inference_budget", ""),
                    json(R"({"context_tokens":8192,"note_chunk_bytes":3840,"threads":8})"));
    QVERIFY(zelvan::testing::runUntil([&] { return first->done; }));
    QCOMPARE(first->describe(), QByteArray("memory_pressure: The operating system requested memory back. Saving "
                                           "progress and releasing the model."));
    QVERIFY(!rig.models.busy());
    QVERIFY(rig.models.guard() == nullptr);

    // Idle, a warning does nothing and a cancel only sets the flags, which
    // the next job clears.
    zelvan::testing::wait(rig.models.memoryPressure());
    zelvan::testing::wait(rig.models.cancel());
    QVERIFY(rig.models.cancelled());
    QVERIFY(rig.models.stopRequested());
    const auto next = started(rig.models.generatePrepared(rig.settings(), oneLineInput(), 8192, noCheckpoint));
    QVERIFY(zelvan::testing::runUntil([&] { return rig.budgetRequests() == 2; }));
    // Cleared when the job starts, before its budget is answered. Flags left from the idle cancel
    // would otherwise end it at its first check.
    QVERIFY(!rig.models.cancelled());
    QVERIFY(!rig.models.stopRequested());
    QVERIFY(!rig.models.failure());
    zelvan::testing::wait(rig.models.cancel());
    rig.api.release(rig.api.heldIndex("inference_budget", ""), json(R"({"context_tokens":8192})"));
    QVERIFY(zelvan::testing::runUntil([&] { return next->done; }));
    // Same point in the job as the first one, but ended by the user, so the code is cancelled
    // instead of memory_pressure.
    QCOMPARE(next->describe(), QByteArray("cancelled: Local processing cancelled. Your recording is safe."));
  }

  // Models that go away while a job runs cancel it: the job ends stopped
  // at its next step, whether it waits for its budget or for its server,
  // without a progress line or any use of the models, and its server and
  // folder are gone (the clean-up checks the folder).
  void aJobEndsWhenItsModelsGo_data() {
    QTest::addColumn<bool>("loading");
    QTest::newRow("waiting for its budget") << false;
    QTest::newRow("while its server loads") << true;
  }
  void aJobEndsWhenItsModelsGo() {
    QFETCH(bool, loading);
    Rig rig;
    // With the budget answered the job runs on to its server; without it the job stops at the held
    // request. The two rows thus end it at different waits.
    if (loading) rig.admitBudgets();
    // Separate models, so they can be destroyed while the engine, the clock and the settings live
    // on.
    std::unique_ptr<LocalModels> models = rig.ownModels();
    const auto outcome = started(models->generatePrepared(rig.settings(), oneLineInput(), 8192, noCheckpoint));
    QVERIFY(zelvan::testing::runUntil([&] {
      return loading ? models->llamaJob() != nullptr && models->llamaJob()->pausing() : rig.budgetRequests() == 1;
    }));
    // Taken before the models go, so that a single line reported afterwards shows up as a
    // difference.
    const QStringList before = rig.progress;
    models.reset();
    // A job waiting for its budget wakes when the request is answered. The loading one wakes from
    // its pause when the clock moves, so it needs no release.
    if (!loading) {
      rig.api.release(rig.api.heldIndex("inference_budget", ""),
                      json(R"({"context_tokens":8192,"note_chunk_bytes":3840,"threads":8})"));
    }
    rig.driveToEnd(outcome);
    QCOMPARE(outcome->describe(), QByteArray("cancelled: Local processing cancelled. Your recording is safe."));
    QCOMPARE(rig.progress, before);
    // The contract is fetched after the budget and before the server has loaded, so the loading
    // row has asked for it once and the other row has not got there.
    QCOMPARE(rig.ops().count("notes_contract"), loading ? 1 : 0);
  }

  // The controller's jobs over the local models: the capture flag is the
  // models' capture priority, a notes job runs for as long as the models'
  // own does, and the controller's memory warning, given without waiting,
  // reaches the running job.
  void theControllersJobsRunOnTheLocalModels() {
    Rig rig;
    // The jobs object takes ownership of the models. It is declared after the Rig, so it is
    // destroyed while the callbacks it uses still exist.
    zelvan::ui::LocalModelsJobs jobs(rig.ownModels());
    jobs.setPausedForCapture(true);
    QVERIFY(jobs.models().capturePriority());
    QVERIFY(jobs.pausedForCapture());
    QCOMPARE_FAILURE(zelvan::testing::failureOf(jobs.generate(rig.settings(), std::nullopt, QStringLiteral("n"))),
                     "capture_priority", "Local AI is paused for recording.");
    // A refused job must not leave the notes mark set, or the controller would believe that notes
    // are being written.
    QVERIFY(!jobs.runningNotesJob());
    jobs.setPausedForCapture(false);

    const auto running = started(jobs.generate(rig.settings(), std::nullopt, QStringLiteral("n")));
    QVERIFY(zelvan::testing::runUntil([&] { return rig.budgetRequests() == 1; }));
    QVERIFY(jobs.running());
    QVERIFY(jobs.runningNotesJob());
    QVERIFY(!jobs.runningLiveTranslation());
    // A second job is refused and leaves the first a notes job.
    QCOMPARE_FAILURE(
        zelvan::testing::failureOf(jobs.generateAdaptivePrepared(rig.settings(), {}, {})), "busy",
        "Another model job is active.");
    QVERIFY(jobs.runningNotesJob());
    // The warning stops the try at once; before its first admission the
    // job waits for memory and tries again, until the user stops it.
    jobs.memoryPressure();
    // Read right after the call with no event loop in between: the flag has to be set before
    // memoryPressure() returns.
    QVERIFY(jobs.models().cancelled());
    rig.api.release(rig.api.heldIndex("inference_budget", ""),
                    json(R"({"context_tokens":8192,"note_chunk_bytes":3840,"threads":8})"));
    // The first request ended the stopped try, so a second one can come only from the retry.
    QVERIFY(zelvan::testing::runUntil([&] { return rig.budgetRequests() == 2; }));
    QVERIFY(rig.progress.contains(
        "Waiting for available memory. Processing will start automatically with your selected model."));
    QVERIFY(jobs.runningNotesJob());
    // The retry is waiting for its budget at this point. The cancel sets the flags, and the
    // release lets the job reach the check that ends it.
    zelvan::testing::wait(jobs.cancel());
    rig.api.release(rig.api.heldIndex("inference_budget", ""),
                    json(R"({"context_tokens":8192,"note_chunk_bytes":3840,"threads":8})"));
    QVERIFY(zelvan::testing::runUntil([&] { return running->done; }));
    QCOMPARE(running->describe(), QByteArray("cancelled: Local processing cancelled. Saved progress is retained."));
    QVERIFY(!jobs.running());
    QVERIFY(!jobs.runningNotesJob());
    // Compared by address: both must be the same object, not two that look alike.
    QVERIFY(&jobs.lifetime() == &jobs.models().lifetime());
  }

  // The context used is the smaller of the requested one and the plan's 4096: 8192 gives 4096, and
  // 3000 stays 3000.
  void aPreparedJobRunsWithinTheSmallerContext_data() {
    QTest::addColumn<qint64>("requested");
    QTest::addColumn<QString>("context");
    QTest::newRow("above the admitted context") << qint64(8192) << "4096";
    QTest::newRow("below the admitted context") << qint64(3000) << "3000";
  }
  void aPreparedJobRunsWithinTheSmallerContext() {
    QFETCH(qint64, requested);
    QFETCH(QString, context);
    Rig rig;
    rig.admitBudgets();
    std::vector<QString> drafts;
    // The checkpoint can also be called with an unfinished draft, so only complete ones are kept.
    // A coroutine lambda's captures live in the lambda object and not in the coroutine, so it is a
    // named local that outlasts the job.
    const auto checkpoint = [&](std::size_t, QString raw, bool complete) -> QCoro::Task<> {
      if (complete) drafts.push_back(raw);
      co_return;
    };
    const auto outcome = rig.driven(rig.models.generatePrepared(rig.settings(), oneLineInput(), requested, checkpoint));
    QCOMPARE(outcome->describe(), QByteArray("succeeded"));
    QCOMPARE(rig.argument("--ctx-size"), context);
    QCOMPARE(drafts, std::vector<QString>{"ok"});
    // One entry, so the plan was asked for once, with the file's size of 19 bytes.
    QCOMPARE(rig.planBytes, std::vector<std::int64_t>{QFileInfo(rig.modelPath).size()});
    // The whole list in order, so an extra or repeated line fails too. The escaped bytes are the
    // UTF-8 form of the middle dot.
    QCOMPARE(rig.progress, (QStringList{"Checking local gguf model", "Checking available device memory",
                                        "Loading Test model on CPU", QString::fromUtf8("Test model \xC2\xB7 1/1"),
                                        QString()}));
    const QStringList ops = rig.ops();
    // Admission comes before the contract. Only the first two requests are compared, because a
    // running job may look at its budget again.
    QCOMPARE(ops.mid(0, 2), (QStringList{"inference_budget", "notes_contract"}));
    QVERIFY(!rig.models.busy());
    QVERIFY(rig.models.guard() == nullptr);
  }

  void aPreparedScopeRunsOnlyWhileWorkRemains() {
    for (const bool done : {true, false}) {
      Rig rig;
      rig.admitBudgets();
      std::vector<Value> offers;
      QStringList saved;
      // The answer carries a prepared part in both rounds and differs in "done" alone, so the done
      // round shows that the part is ignored once no work remains.
      const auto prepare = [&](Value offer) -> QCoro::Task<Value> {
        offers.push_back(offer);
        Value answer = json(R"({"prepared":{"output_format":"notes-text-v1","chunks":[{"segments":[{"text":"Hola"}]}]}})");
        answer.set("done", done);
        co_return answer;
      };
      const auto save = [&](Value, std::int64_t part, QString raw, QString offerId) -> QCoro::Task<> {
        // Joined into one string to compare all three at once, for example "0 ok gguf/" and the
        // digest for the first part.
        saved << QString::number(part) + " " + raw + " " + offerId;
        co_return;
      };
      const auto outcome = rig.driven(rig.models.generateAdaptivePrepared(rig.settings(), prepare, save));
      QCOMPARE(outcome->describe(), QByteArray("succeeded"));
      // One offer even when work remains: the scope that comes back is run to its end without
      // asking again.
      QCOMPARE(offers.size(), std::size_t(1));
      // The offer carries the plan's 4096 and 1792, not the budget's larger 8192 and 3840.
      Value expected = json(R"({"kind":"gguf","context_tokens":4096,"chunk_bytes":1792})");
      expected.set("id", ("gguf/" + rig.modelSha).toStdString());
      QVERIFY2(core::json::equal_by_name(offers[0], expected), text(offers[0]).constData());
      // With nothing to do, no contract is fetched and no server is started, so the record stays
      // empty.
      if (done) {
        QVERIFY(!rig.ops().contains("notes_contract"));
        QCOMPARE(rig.recordedArguments(), QStringList());
        QCOMPARE(saved, QStringList());
      } else {
        QCOMPARE(saved, QStringList{"0 ok gguf/" + rig.modelSha});
      }
      QVERIFY(!rig.models.busy());
      QCOMPARE(rig.progress.back(), QString());
    }
  }

  // The budget grants 8 threads. The rows fit 8 halved once per wait, with 4 as the upper limit: 8
  // gives 4, one wait 4, two waits 2, three waits 1. The first two rows therefore look alike.
  void eachCoolingWaitHalvesTheThreads_data() {
    QTest::addColumn<int>("hotReadings");
    QTest::addColumn<QString>("threads");
    QTest::newRow("cool") << 0 << "4";
    QTest::newRow("one cooling wait") << 1 << "4";
    QTest::newRow("two cooling waits") << 2 << "2";
    QTest::newRow("three cooling waits") << 3 << "1";
  }
  void eachCoolingWaitHalvesTheThreads() {
    QFETCH(int, hotReadings);
    QFETCH(QString, threads);
    Rig rig;
    int offers = 0;
    const auto prepare = [&](Value) -> QCoro::Task<Value> {
      ++offers;
      co_return json(R"({"done":false,"prepared":{"output_format":"notes-text-v1","chunks":[{"segments":[{"text":"Hi"}]}]}})");
    };
    const auto save = [](Value, std::int64_t, QString, QString) -> QCoro::Task<> { co_return; };
    // Started by hand, because driven() would not answer the held budget requests.
    const auto outcome = started(rig.models.generateAdaptivePrepared(rig.settings(), prepare, save));
    // Admission answers: hot readings first, then a plan of 8 threads;
    // the guard's later looks admit the running job.
    int answered = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    // The 20 seconds are real time, not the fake clock's. They end a stuck run, and the check of
    // the outcome after the loop then fails.
    while (!outcome->done && elapsed.elapsed() < 20000) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
      const std::vector<std::size_t> held = rig.api.held();
      if (!held.empty()) {
        // The counter goes up with each answer. With two hot readings, answers 0 and 1 defer the
        // job and each one from number 2 on admits it, including the later looks while it runs.
        const QByteArray answer = answered++ < hotReadings
                                      ? QByteArray(R"({"defer_reason":"thermal_pressure"})")
                                      : QByteArray(R"({"context_tokens":8192,"note_chunk_bytes":3840,"threads":8})");
        rig.api.release(held.front(), json(answer));
      } else if (rig.models.llamaJob() != nullptr && rig.models.llamaJob()->pausing()) {
        // Reached when no request is held, so the clock does not run ahead of a budget look that
        // is still open.
        rig.clock.advance(LocalLlamaJob::kProbePause);
      }
    }
    QCOMPARE(outcome->describe(), QByteArray("succeeded"));
    // The work is asked for once, however many cooling waits came before.
    QCOMPARE(offers, 1);
    QCOMPARE(rig.argument("--threads"), threads);
    QCOMPARE(rig.progress.count("Waiting for this device to cool. Saved progress will resume automatically."),
             hotReadings);
  }

  // The event names what happens during the run, and the outcome is how the job then describes
  // itself. An engine failure keeps its own code and text, while an error of another type is
  // turned into the general generation_failed message.
  void aNotebooksNotesEndAsTheirRunEnds_data() {
    QTest::addColumn<QByteArray>("event");
    QTest::addColumn<QByteArray>("outcome");
    QTest::newRow("a plain run") << QByteArray() << QByteArray("succeeded");
    QTest::newRow("a job of another model") << QByteArray("other model") << QByteArray("succeeded");
    QTest::newRow("a recording starts")
        << QByteArray("recording") << QByteArray("cancelled: Local processing cancelled. Saved progress is retained.");
    QTest::newRow("an error of no kind of ours")
        << QByteArray("error")
        << QByteArray("generation_failed: Local generation stopped. Saved drafts remain available. Retry to continue "
                      "from the saved progress. Your transcript and personal edits are unchanged.");
    QTest::newRow("an engine failure") << QByteArray("engine") << QByteArray("invalid_request: Refused.");
  }
  void aNotebooksNotesEndAsTheirRunEnds() {
    QFETCH(QByteArray, event);
    QFETCH(QByteArray, outcome);
    Rig rig;
    rig.admitBudgets();
    // Model ids are the kind and the file's digest. A stored job that carries the same id runs on
    // unchanged.
    const std::string ownId = ("gguf/" + rig.modelSha).toStdString();
    // One part that is not complete, with the plan's own numbers, so a job of this model has no
    // reason to be given a new budget.
    Value job = json(R"({"id":"J","context_tokens":4096,"chunk_bytes":1792,"execution_model_id":null,)"
                     R"("prepared":{"chunks":[{"complete":false,"purpose":"notes","segments":[{"text":"Hi"}]}]}})");
    job.set("model_id", event == "other model" ? std::string("gguf/old") : ownId);
    rig.api.answer("tasks", "process_next", json(R"({"processed":false})"));
    rig.api.answer("generation_job", "begin_notebook", job);
    rig.api.answer("generation_job", "get", job);
    rig.api.answer("generation_job", "rebudget", job);
    rig.api.answer("generation_job", "checkpoint", json(R"({"saved":true})"));
    rig.api.answer("generation_job", "finish", json(R"({"partial":false})"));
    // For the recording the attempt is left unanswered, so the loop below finds it held and can
    // act in the middle of the part. The error event strikes earlier, at the contract.
    if (event == "engine") {
      rig.api.refuse("generation_job", "attempt", StorageFailure("invalid_request", "Refused."));
    } else if (event.isEmpty() || event == "other model") {
      rig.api.answer("generation_job", "attempt", json(R"({"id":"A"})"));
    }
    const auto ended = started(rig.models._generate(rig.settings(), std::nullopt, QStringLiteral("N")));
    // The recording comes while the part's attempt is asked for, the fault
    // as the notes contract is.
    if (event == "error") rig.api.forget("notes_contract", "");
    const std::string strikeAt = event == "error" ? "notes_contract" : "attempt";
    // Starts as true for the events that need no strike, which makes the loop pass over the held
    // requests.
    bool struck = !(event == "recording" || event == "error");
    QElapsedTimer elapsed;
    elapsed.start();
    while (!ended->done && elapsed.elapsed() < 20000) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
      for (std::size_t index : rig.api.held()) {
        const auto [family, name] = zelvan::ui::workClassNames(rig.api.requests()[index]);
        // A request without a name is known by its family, as notes_contract is; an attempt is
        // known by its name within generation_job.
        if (struck || (name.empty() ? family : name) != strikeAt) continue;
        struck = true;
        if (event == "recording") {
          // The priority alone refuses new jobs, so the running one is cancelled as well. The
          // attempt is then answered normally, which shows that a good answer arriving late does
          // not carry the job on.
          rig.models.setCapturePriority(true);
          zelvan::testing::wait(rig.models.cancel());
          rig.api.release(index, json(R"({"id":"A"})"));
        } else {
          // Not a StorageFailure, so the job has no code of its own to pass on.
          rig.api.fail(index, std::runtime_error("a fault of no kind of ours"));
        }
        break;
      }
      if (rig.models.llamaJob() != nullptr && rig.models.llamaJob()->pausing()) {
        rig.clock.advance(LocalLlamaJob::kProbePause);
      }
    }
    // If the time ran out, these are the requests nobody answered, and they become the failure
    // message.
    QStringList heldNames;
    for (std::size_t index : rig.api.held()) heldNames << text(rig.api.requests()[index]);
    QVERIFY2(ended->done, qPrintable(heldNames.join(' ')));
    QCOMPARE(ended->describe(), outcome);
    // Collected from all requests, so the count also catches a second move of the same job.
    std::vector<Value> rebudgets;
    for (const Value& request : rig.api.requests()) {
      if (zelvan::ui::workClassNames(request).second == "rebudget") rebudgets.push_back(*request.find("command"));
    }
    if (event == "other model") {
      // The job moves to this model, in parts no larger than its own.
      QCOMPARE(rebudgets.size(), std::size_t(1));
      QCOMPARE(rebudgets[0].find("execution_model_id")->as_string(), ownId);
      QCOMPARE(rebudgets[0].find("context_tokens")->to_i64(), std::optional<std::int64_t>(4096));
      QCOMPARE(rebudgets[0].find("chunk_bytes")->to_i64(), std::optional<std::int64_t>(1792));
    } else {
      // A job already made for this model, whether it succeeds or fails, must not be given a new
      // budget.
      QCOMPARE(rebudgets.size(), std::size_t(0));
    }
    QVERIFY(!rig.models.busy());
    QVERIFY(rig.models.guard() == nullptr);
    QCOMPARE(rig.progress.back(), QString());
  }

  // A memory warning during a document's second part stops its server
  // and resumes the job with smaller parts on the same job: the context
  // and part size shrink from 4096 and 1792 to 2048 and 768, and the part
  // already complete is not generated again.
  void aMemoryWarningResumesWithSmallerParts() {
    Rig rig;
    rig.admitBudgets();
    const std::string ownId = ("gguf/" + rig.modelSha).toStdString();
    const QByteArray parts = R"([{"complete":false,"purpose":"notes","segments":[{"text":"One"}]},)"
                             R"({"complete":false,"purpose":"notes","segments":[{"text":"Two"}]}])";
    Value job = json(R"({"id":"J","context_tokens":4096,"chunk_bytes":1792,"execution_model_id":null,)"
                     R"("prepared":{"chunks":)" + parts + "}}");
    job.set("model_id", ownId);
    rig.api.answer("tasks", "process_next", json(R"({"processed":false})"));
    rig.api.answer("generation_job", "begin_notebook", job);
    // The first reads find both parts open. The answer is replaced at the warning, once the first
    // part counts as stored.
    rig.api.answer("generation_job", "get", job);
    rig.api.answer("generation_job", "checkpoint", json(R"({"saved":true})"));
    rig.api.answer("generation_job", "finish", json(R"({"partial":false})"));
    const auto ended = started(rig.models._generate(rig.settings(), std::nullopt, QStringLiteral("N")));
    // The part index of each attempt in the order they came, repeats included.
    std::vector<std::int64_t> attempts;
    bool struck = false;
    QElapsedTimer elapsed;
    elapsed.start();
    while (!ended->done && elapsed.elapsed() < 20000) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
      for (std::size_t index : rig.api.held()) {
        const Value& request = rig.api.requests()[index];
        if (zelvan::ui::workClassNames(request).second != "attempt") continue;
        const std::int64_t part = *request.find("command")->find("index")->to_i64();
        attempts.push_back(part);
        // Strikes at the first try of the second part. The flag lets the repeat of that part go
        // through; without it each repeat would bring a new warning.
        if (part == 1 && !struck) {
          struck = true;
          // The warning is given while the attempt is still held, so the job learns of it before
          // the part can produce text.
          zelvan::testing::wait(rig.models.memoryPressure());
          // The first part is stored by now.
          Value stored = job;
          (*stored.find("prepared")->find("chunks")).as_array()[0].set("complete", true);
          // What the engine returns for the new budget: the same job with its first part complete.
          // The context is halved from 4096 to 2048, and 768 bytes is a little under half of 1792.
          Value smaller = stored;
          smaller.set("context_tokens", 2048);
          smaller.set("chunk_bytes", 768);
          // Dropped so that later reads see the first part as complete. With the old answer the
          // job would take both parts as open.
          rig.api.forget("generation_job", "get");
          rig.api.answer("generation_job", "get", stored);
          rig.api.answer("generation_job", "rebudget", smaller);
        }
        // The interrupted attempt is answered too, since the job has to come back from this wait
        // before it can stop and resume.
        rig.api.release(index, json(R"({"id":"A"})"));
        break;
      }
      if (rig.models.llamaJob() != nullptr && rig.models.llamaJob()->pausing()) {
        rig.clock.advance(LocalLlamaJob::kProbePause);
      }
    }
    rig.api.forget("generation_job", "attempt");
    QVERIFY(ended->done);
    QCOMPARE(ended->describe(), QByteArray("succeeded"));
    // Part 0 once and part 1 twice. Had the resumed job started over, the list would read 0, 1, 0,
    // 1.
    QCOMPARE(attempts, (std::vector<std::int64_t>{0, 1, 1}));
    QVERIFY(rig.progress.contains("Releasing memory and resuming with smaller parts. Completed parts are saved."));
    std::vector<Value> rebudgets;
    for (const Value& request : rig.api.requests()) {
      if (zelvan::ui::workClassNames(request).second == "rebudget") rebudgets.push_back(*request.find("command"));
    }
    // One warning leads to one step down, not to several.
    QCOMPARE(rebudgets.size(), std::size_t(1));
    QCOMPARE(rebudgets[0].find("job_id")->as_string(), std::string("J"));
    QCOMPARE(rebudgets[0].find("context_tokens")->to_i64(), std::optional<std::int64_t>(2048));
    QCOMPARE(rebudgets[0].find("chunk_bytes")->to_i64(), std::optional<std::int64_t>(768));
    // The two servers' arguments, the second one's last.
    const QStringList arguments = rig.recordedArguments();
    // Two servers wrote to the record, so the first one was replaced and not kept with its larger
    // context.
    QCOMPARE(arguments.count("--ctx-size"), 2);
    QCOMPARE(arguments.value(arguments.lastIndexOf("--ctx-size") + 1), QString("2048"));
  }

  // %w and %v stand for the Whisper and VAD digests, which the test fills in. An empty id means
  // that no Whisper offer is expected. The rows show that the two offers are independent: losing
  // one leaves the other as it was.
  void offersNameTheModelsThisDesktopCanRun_data() {
    QTest::addColumn<QByteArray>("change");
    QTest::addColumn<bool>("notes");
    QTest::addColumn<QString>("whisperId");
    QTest::addColumn<bool>("vad");
    QTest::newRow("Whisper with VAD") << QByteArray() << true << "whisper/base/%w/vad/%v" << true;
    QTest::newRow("no VAD file") << QByteArray("no vad") << true << "whisper/base/%w" << false;
    QTest::newRow("another Whisper size") << QByteArray("small") << true << "whisper/small/%w/vad/%v" << true;
    QTest::newRow("a missing projector") << QByteArray("projector") << false << "whisper/base/%w/vad/%v" << true;
    QTest::newRow("a deferred plan") << QByteArray("defer") << false << "whisper/base/%w/vad/%v" << true;
    QTest::newRow("another notes model") << QByteArray("gemma") << false << "whisper/base/%w/vad/%v" << true;
    QTest::newRow("no Whisper digest") << QByteArray("no whisper") << true << QString() << false;
  }
  void offersNameTheModelsThisDesktopCanRun() {
    QFETCH(QByteArray, change);
    QFETCH(bool, notes);
    QFETCH(QString, whisperId);
    QFETCH(bool, vad);
    Rig rig;
    // One answer serves the budgets of both kinds, so the differences between the offers come from
    // the settings, the files and the plan.
    rig.api.answer("inference_budget", "", json(R"({"context_tokens":8192,"note_chunk_bytes":3840})"));
    const QString whisperSha(64, 'c');
    // Upper case on purpose: the id has to repeat the digest as the settings spell it.
    const QString vadSha(64, 'D');
    Value model = rig.model();
    // The model file itself is good, yet a projector that is not there takes away the whole notes
    // offer.
    if (change == "projector") model.set("projector_path", rig.root.filePath("gone.gguf").toStdString());
    Value settings = rig.settings(std::move(model));
    settings.set("whisper_model", change == "small" ? "small" : "base");
    settings.set("whisper_path", rig.writeFile("whisper.bin", "whisper weights").toStdString());
    settings.set("whisper_sha256", change == "no whisper" ? Value() : Value(whisperSha.toStdString()));
    // The path and the digest are set in both cases, so it is the file on disk that decides
    // whether VAD is offered.
    settings.set("vad_path", change == "no vad" ? rig.root.filePath("no-vad.bin").toStdString()
                                                 : rig.writeFile("vad.bin", "vad").toStdString());
    settings.set("vad_sha256", vadSha.toStdString());
    if (change == "gemma") settings.set("notes_model", "gemma");
    // Changed before the offers are asked for, because the plan is copied at each call. It holds
    // back the notes model alone.
    if (change == "defer") rig.plan.set("defer_reason", "insufficient_memory");

    const Value offers = zelvan::testing::wait(rig.models.noteOffers(settings));
    // Notes first, then Whisper. With neither, the expected result would be an empty array and not
    // a failure.
    Value expected = Value::array();
    if (notes) {
      Value offer = json(R"({"kind":"gguf","context_tokens":4096,"chunk_bytes":1792})");
      offer.set("id", ("gguf/" + rig.modelSha).toStdString());
      expected.push(std::move(offer));
    }
    if (!whisperId.isEmpty()) {
      // Whisper has no text context, so it is offered with 0 tokens and a fixed part size that
      // does not come from the plan.
      Value offer = json(R"({"kind":"whisper","context_tokens":0,"chunk_bytes":32768})");
      offer.set("id", QString(whisperId).replace("%w", whisperSha).replace("%v", vadSha).toStdString());
      offer.set("supports_vad", vad);
      expected.push(std::move(offer));
    }
    QVERIFY2(core::json::equal_by_name(offers, expected), text(offers).constData());
    // The notes budget asks for the running model with no bytes; Whisper's
    // for its file, not running.
    for (const Value& request : rig.api.requests()) {
      // This reads "kind" from each request, so the loop relies on the offers asking the engine
      // for budgets and nothing else.
      if (request.find("kind")->as_string() == "gguf") {
        QCOMPARE(request.find("model_bytes")->to_i64(), std::optional<std::int64_t>(0));
        QVERIFY(request.find("running")->as_bool());
      } else {
        // The size of the file written above: "whisper weights" has 15 bytes.
        QCOMPARE(request.find("model_bytes")->to_i64(), std::optional<std::int64_t>(15));
        QVERIFY(!request.find("running")->as_bool());
      }
      // Both budgets are judged on the reading the Rig supplied.
      QCOMPARE(text(*request.find("resources")), text(rig.reading));
    }
  }

  // The ids are built from the settings alone. The projector path used here does not exist, and
  // the id is still formed.
  void offerIdsFollowTheSettings() {
    Rig rig;
    Value model = rig.model();
    QCOMPARE(LocalModels::notesOfferId(rig.settings(model), "gguf"), "gguf/" + rig.modelSha);
    model.set("projector_path", "/m/p.gguf");
    model.set("projector_sha256", std::string(64, 'E'));
    // The projector's digest is added after the model's, so another projector gives another id.
    // Its upper case is kept.
    QCOMPARE(LocalModels::notesOfferId(rig.settings(model), "gguf"), "gguf/" + rig.modelSha + "/" + QString(64, 'E'));
    QVERIFY(LocalModels::_ggufHasProjector(rig.settings(model)));
    QVERIFY(!LocalModels::_ggufHasProjector(rig.settings()));
    // Settings without an entry for the model count as having no projector, not as an error.
    QVERIFY(!LocalModels::_ggufHasProjector(json(R"({"desktop_models":{}})")));
    QCOMPARE(zelvan::ui::localModelChoices(rig.settings()).size(), std::size_t(1));
    // A fixed label, not the entry's own "Test model".
    QCOMPARE(zelvan::ui::localModelChoices(rig.settings()).front().label, QString("Installed desktop model"));
    QVERIFY(zelvan::ui::localModelChoices(json(R"({"notes_model":"gemma"})")).empty());
  }

  // An empty failure means that the run is expected to succeed. The last row gives the same good
  // answer as the first, so its refusal comes from the callback alone.
  void liveSentencesArriveWholeWhileARecordingRuns_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<QString>("failure");
    QTest::newRow("answered") << "ok" << true << QString();
    // The model client refuses a blank answer before the part is taken.
    QTest::newRow("a blank part") << " " << true
                                  << QString("provider_incomplete: The provider did not finish a text response. Any "
                                             "draft is saved; retry to continue.");
    QTest::newRow("not wanted at the start") << "ok" << false << QString("cancelled: Live translation paused.");
  }
  void liveSentencesArriveWholeWhileARecordingRuns() {
    QFETCH(QString, answer);
    QFETCH(bool, allowed);
    QFETCH(QString, failure);
    Rig rig;
    rig.admitBudgets();
    // Set after the Rig, whose constructor clears it, and before the job starts the server that
    // inherits it.
    qputenv("ZELVAN_FAKE_LLM_ANSWER", answer.toUtf8());
    // A recording holds the device: this job runs all the same.
    rig.models.setCapturePriority(true);
    // 2500 characters, long enough to be translated in three parts, while the short sentence needs
    // one.
    const QString longSentence = QString("word ").repeated(500);
    std::vector<std::pair<QString, QString>> delivered;
    const LocalModels::LiveTranslated onTranslated = [&delivered](const QString& source, const QString& text) {
      delivered.emplace_back(source, text);
    };
    const auto outcome = rig.driven(rig.models.translateLive(rig.settings(), {"Hallo.", longSentence}, "en",
                                                             [allowed] { return allowed; }, onTranslated));
    // Cleared before the checks, since a failed check returns from the function at once and would
    // leave the variable set.
    qunsetenv("ZELVAN_FAKE_LLM_ANSWER");
    rig.models.setCapturePriority(false);
    QVERIFY(!rig.models.busy());
    // The callback belongs to one job. It is dropped at the end in the failing rows too, so a
    // later job is not stopped by an old answer.
    QVERIFY(!rig.models.keepRunning);
    if (!failure.isEmpty()) {
      QCOMPARE(outcome->describe(), failure.toUtf8());
      QVERIFY(delivered.empty());
      return;
    }
    QCOMPARE(outcome->describe(), QByteArray("succeeded"));
    // One delivery per sentence and in the order given, although the long one took three parts.
    // Its three answers are joined with line breaks into "ok\nok\nok" before it is handed over.
    QCOMPARE(delivered.size(), std::size_t{2});
    QCOMPARE(delivered[0].first, QString("Hallo."));
    QCOMPARE(delivered[0].second, QString("ok"));
    QCOMPARE(delivered[1].first, longSentence);
    QCOMPARE(delivered[1].second, QString("ok\nok\nok"));
    // Checked as a range because the exact size is not the point here. A flag that was not
    // recorded reads as 0 and fails the lower bound.
    const qint64 context = rig.argument("--ctx-size").toLongLong();
    QVERIFY2(context >= 2048 && context <= 8192, qPrintable(rig.argument("--ctx-size")));
  }
};

// The class with Q_OBJECT is declared in this source file, so its moc file has to be included
// after it.
ZELVAN_QT_TEST_GUILESS_MAIN(LocalModelsTest)
#include "local_models_test.moc"
