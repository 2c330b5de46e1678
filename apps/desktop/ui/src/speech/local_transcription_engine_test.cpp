// Transcription on this device on the real engine and the real speech
// library with its tiny test models: an imported recording is rendered,
// recognised window by window and checked in, and the engine's record of
// it then holds the stored segments; a recording journalled chunk by chunk
// is previewed while it runs.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "local_models/local_models.h"
#include "notebook_key.h"
#include "qt_test.h"
#include "speech/live_transcription.h"
#include "speech/whisper_engine.h"
#include "spoken_recording.h"
#include "task_wait.h"
#include "test_json.h"
#include "watched_api.h"

using core::json::Value;
using zelvan::ui::LocalModels;
using zelvan::ui::StorageFailure;

namespace local_transcription_engine_fixture {

using desktop_testing::json;

using zelvan::testing::spokenPcm;
using zelvan::testing::TinySpeechModels;

QString sha256OfFile(const QString& path) { return zelvan::testing::speechFileSha256(path); }

// A fixed reading of 16 GiB in total with 8 GiB free and no heat, so the budgets the engine grants
// do not depend on the load of the machine that runs the test.
QCoro::Task<Value> roomyDevice() {
  co_return json(R"({"total_memory_bytes":17179869184,"available_memory_bytes":8589934592,)"
                 R"("low_memory_threshold_bytes":536870912,"low_memory":false,)"
                 R"("thermal_pressure":"nominal","processor_count":8})");
}

// Runs the event loop until `done` holds, for at most 20 s.
bool settleOn(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  // The condition is asked once more instead of looking at the timer, so one that came true in the
  // last pass still counts after the 20 s.
  return done();
}

Value command(const char* op) {
  Value out = Value::object();
  out.set("op", op);
  return out;
}

}  // namespace local_transcription_engine_fixture

using namespace local_transcription_engine_fixture;

class LocalTranscriptionEngineTest : public QObject {
  Q_OBJECT

 private:
  // Kept as a member because TMPDIR points into it for the whole run; the folder goes when the
  // test object does.
  QTemporaryDir temp_;

 private slots:
  void initTestCase() {
    QVERIFY(temp_.isValid());
    // Runs before the test functions, so on Unix the QTemporaryDir objects they create land inside
    // temp_ and the environment is settled before an engine loads the speech library.
    qputenv("TMPDIR", temp_.path().toUtf8());
    qputenv("ZELVAN_STT_LIBRARY", ZELVAN_STT_LIBRARY);
    QStandardPaths::setTestModeEnabled(true);
  }

  // A 25-second import with speech in its first and last stretches: the
  // engine's render, the job's begin, its checkpoints and finish, the
  // scratch clean-up, and the record's segments in the recording's time.
  void anImportedRecordingIsTranscribedIntoItsRecord() {
    QTemporaryDir notebook;
    // The first path is the real notebook library; the second names a file that does not exist, as
    // these tests need nothing from it.
    zelvan::ui::NativeBindings engine{
        {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
    auto backend = zelvan::testing::wait(
        zelvan::ui::NotebookBackend::open(notebook.path(), zelvan::testing::randomNotebookKey(), engine));
    // The local models talk to the engine through this recorder, while the test's own import and
    // get go straight to the backend and stay out of the log.
    zelvan::testing::WatchedApi api(*backend);
    channel::SystemClock clock;
    QTemporaryDir models;
    const TinySpeechModels speech(models.path());

    const QString wavPath = models.filePath("meeting.wav");
    {
      // The inner scope matters: the QFile destructor flushes and closes the file before the
      // engine is asked to import it.
      QFile wav(wavPath);
      QVERIFY(wav.open(QIODevice::WriteOnly));
      wav.write(zelvan::ui::_wav(spokenPcm(25.0, {{1.0, 2.0}, {22.0, 23.0}})));
    }
    Value import = command("import_wav");
    import.set("path", wavPath.toStdString());
    import.set("title", "Standup");
    import.set("now_ms", clock.wallMs());
    const Value imported = zelvan::testing::wait(backend->call(std::move(import)));
    const zelvan::ui::Note note(imported);

    // Declared before the local models, whose callback holds a reference to it, so it is destroyed
    // after them.
    QStringList progress;
    LocalModels local(api, [&progress](const QString& line) { progress << line; }, clock, roomyDevice);
    api.clearLog();
    // A run that succeeds also yields a failure object, with the code no_failure. Comparing code
    // and message as one string puts the real error into the test output when the job fails.
    const StorageFailure failure = zelvan::testing::failureOf(local.transcribe(note, speech.settings(), {}, {}));
    QCOMPARE(failure.code() + ": " + failure.message(), QString("no_failure: The task succeeded."));

    QStringList steps;
    // Budget requests are left out and repeats in a row collapse, so the order of steps is checked
    // whatever the number of windows: two checkpoints one after the other count as one. A request
    // without a name is listed by its family.
    for (const Value& request : api.requests()) {
      const auto [family, name] = zelvan::ui::workClassNames(request);
      if (family == "inference_budget") continue;
      const QString step = QString::fromStdString(name.empty() ? family : name);
      if (steps.isEmpty() || steps.back() != step) steps << step;
    }
    QCOMPARE(steps,
             (QStringList{"set_processing", "render", "local_begin", "local_checkpoint", "finish", "cleanup_scratch"}));
    // The model id is built from the digests of both model files, so a record can be told apart
    // from one begun with other files.
    const Value begin = json(api.commands("local_begin").front().toStdString());
    QCOMPARE(QString::fromStdString(begin.find("model_id")->as_string()),
             "whisper/base/" + sha256OfFile(speech.whisperPath) + "/vad/" + sha256OfFile(speech.vadPath));

    // The record holds what the windows stored, on the recording's clock.
    Value get = command("get");
    get.set("id", note.id().toStdString());
    const zelvan::ui::Note after(zelvan::testing::wait(backend->call(std::move(get))));
    const auto segments = after.segments();
    // This check also guards the loop below: QCOMPARE leaves the function on a mismatch, so
    // expected is not indexed past its two entries.
    QCOMPARE(segments.size(), std::size_t(2));
    struct Span {
      std::int64_t from;
      std::int64_t to;
    };
    const Span expected[] = {{1000, 2000}, {22000, 23000}};
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const std::int64_t start = *segments[i].find("start_ms")->to_i64();
      const std::int64_t end = *segments[i].find("end_ms")->to_i64();
      // Recognised edges are approximate. For speech from 1000 to 2000 ms the segment may start
      // from 500 to 1999 and must end after its start, at 3000 at the latest; the second has the
      // same slack around 22000 to 23000.
      QVERIFY2(start >= expected[i].from - 500 && start < expected[i].to, qPrintable(QString::number(start)));
      QVERIFY2(end > start && end <= expected[i].to + 1000, qPrintable(QString::number(end)));
      QCOMPARE(segments[i].find("text")->as_string(), std::string("a"));
    }
    QVERIFY(progress.contains(QString::fromUtf8("Transcribing audio: 00:00 of 00:25 processed \xC2\xB7 00:00 elapsed")));
    QVERIFY(!local.busy());
    // The job has to let go of the speech library by itself, before any of the objects here are
    // destroyed.
    QVERIFY(!zelvan::ui::WhisperEngine::libraryHeld());
    zelvan::testing::wait(backend->close());
  }

  // A recording journalled one second a chunk, with speech in its second
  // second: the preview reads the saved chunks back from the engine and
  // shows a provisional segment on the capture clock before the recording
  // ends, and leaves no preview folder behind.
  void aJournalledRecordingIsPreviewedWhileItRuns() {
    QTemporaryDir notebook;
    zelvan::ui::NativeBindings engine{
        {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
    auto backend = zelvan::testing::wait(
        zelvan::ui::NotebookBackend::open(notebook.path(), zelvan::testing::randomNotebookKey(), engine));
    // Time stands still on this clock until the test advances it, so the polls below happen
    // without real waiting between them.
    channel::FakeClock clock;
    QTemporaryDir models;
    const TinySpeechModels speech(models.path());

    Value create = command("create");
    create.set("title", "Live");
    create.set("now_ms", clock.wallMs());
    const QString id = zelvan::ui::Note(zelvan::testing::wait(backend->call(std::move(create)))).id();
    const QByteArray pcm = spokenPcm(5.0, {{1.0, 2.0}});
    // One second is 16000 samples of two bytes, hence 32000 bytes a chunk. The speech from 1.0 to
    // 2.0 s is the chunk with sequence 1, starting at 1'000'000'000 ns.
    for (int second = 0; second < 5; ++second) {
      Value append = command("append");
      append.set("id", id.toStdString());
      append.set("sequence", second);
      // Widened before the multiplication, because 3 or 4 seconds in nanoseconds no longer fit a
      // 32-bit int.
      append.set("start_ns", std::int64_t(second) * 1'000'000'000);
      append.set("pcm_base64", pcm.mid(second * 32000, 32000).toBase64().toStdString());
      zelvan::testing::wait(backend->call(std::move(append)));
    }

    zelvan::ui::LiveCaptureSnapshot snapshot;
    snapshot.live = true;
    snapshot.recordingId = id;
    const QString root = notebook.path();
    // The callbacks capture snapshot and speech by reference, and the preview works on the backend
    // and the clock too, so all of them are declared ahead of it and outlive it.
    zelvan::ui::LiveTranscriptionPreview preview{*backend,
                                                 clock,
                                                 [&snapshot] { return snapshot; },
                                                 [&speech] { return speech.settings(); },
                                                 [] { return true; },
                                                 [] { return false; },
                                                 root,
                                                 roomyDevice};
    preview.setEnabled(true);
    preview.observe();
    // Each turn moves the clock on by one poll interval and lets the preview come to rest. The
    // loop ends at the first segment, and after 40 turns without one the check below fails and
    // prints the state.
    for (int poll = 0; poll < 40 && preview.segments().empty(); ++poll) {
      clock.advance(zelvan::ui::LiveTranscriptionPreview::kPollInterval);
      QVERIFY(settleOn([&] { return !preview.occupied() || preview.state() == "ready"; }));
      // settleOn returns without handling a single event when its condition already holds, so this
      // pass delivers what is still queued.
      QCoreApplication::processEvents();
    }
    QVERIFY2(!preview.segments().empty(), qPrintable(preview.state()));
    const Value segment = preview.segments().front();
    QVERIFY(segment.find("provisional")->as_bool());
    QCOMPARE(segment.find("text")->as_string(), std::string("a"));
    const std::int64_t start = *segment.find("start_ms")->to_i64();
    QVERIFY2(start >= 500 && start < 2000, qPrintable(QString::number(start)));
    QCOMPARE(preview.description(), QString::fromUtf8("Provisional preview \xC2\xB7 may change in the final transcript"));
    // The list is also empty when the scratch folder itself was not created, so the check holds in
    // both cases.
    QCOMPARE(QDir(root + "/scratch").entryList({QStringLiteral("live-preview-*")}, QDir::Dirs), QStringList());

    // The shutdown is awaited first: only then must the library be free, and the backend the
    // preview reads from is closed last.
    zelvan::testing::wait(preview.shutdown());
    QVERIFY(!zelvan::ui::WhisperEngine::libraryHeld());
    zelvan::testing::wait(backend->close());
  }
};

// The Q_OBJECT class is defined in a .cpp file, so its moc output has to be included here, after
// the class.
ZELVAN_QT_TEST_GUILESS_MAIN(LocalTranscriptionEngineTest)
#include "local_transcription_engine_test.moc"
