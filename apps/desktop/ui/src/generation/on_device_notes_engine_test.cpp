// A recording's way through this device on the real engine: imported from
// a WAV file, transcribed by the real speech library with its tiny test
// models, its notes generated on the real model server with the engine's
// scripted model, and found again by meaning through the real embedding
// library; the engine then holds the transcript and the notes.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "embedding_model_fixture.h"
#include "export_fixture.h"
#include "local_llm/testing/scripted_model.h"
#include "local_model_machine.h"
#include "local_models/local_models.h"
#include "meaning_search_fixture.h"
#include "notes/documents.h"
#include "qt_test.h"
#include "search/local_search.h"
#include "speech/live_transcription.h"
#include "spoken_recording.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/noted_engine.h"

using core::json::Value;
using desktop_testing::json;
using desktop_testing::text;
using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::LocalModels;
using zelvan::ui::StorageFailure;

namespace on_device_notes_fixture {

// The notes the scripted model answers for the recording's one part.
const char* const kRecordingNotes =
    R"({"actions":[],"decisions":[],"questions":[],"summary":"The launch moves to Tuesday.","title":"Standup"})";

// The desktop model settings of a runtime folder holding the real server
// and the scripted model.
struct ScriptedServerRuntime {
  // Removed together with this object, while settings holds paths into it, so the runtime must
  // live until generation is over.
  QTemporaryDir folder;
  Value settings;

  ScriptedServerRuntime() {
    QDir(folder.path()).mkpath("cpu");
    // The link gives the server the relative path that the manifest below names; the two must stay
    // the same.
    if (!QFile::link(QStringLiteral(ZELVAN_LLM_SERVER), folder.filePath("cpu/zelvan_llm_server"))) {
      qFatal("cannot place the model server");
    }
    QFile manifest(folder.filePath("manifest.json"));
    if (!manifest.open(QIODevice::WriteOnly)) qFatal("cannot write the runtime manifest");
    manifest.write(
        R"({"schema":1,"models":[],"runtime":{"variants":[{"backend":"cpu","server":"cpu/zelvan_llm_server"}]}})");
    // Closing writes out the buffered manifest before anything reads it.
    manifest.close();
    zelvan::local_llm::testing::ScriptedModel model({kRecordingNotes});
    model.answer({model.word(0)});
    const QString path = folder.filePath("notes.gguf");
    // The file must be complete here, because the hash and the size in the entry below are taken
    // from it.
    model.write(path.toStdString());
    Value entry = Value::object();
    entry.set("label", "Test model");
    entry.set("path", path.toStdString());
    entry.set("sha256", zelvan::testing::speechFileSha256(path).toStdString());
    entry.set("bytes", static_cast<std::int64_t>(QFileInfo(path).size()));
    Value models = Value::object();
    // This key has to equal desktop_model below, which picks the entry by name.
    models.set("qwen3.5-4b", std::move(entry));
    settings = Value::object();
    settings.set("notes_model", "gguf");
    settings.set("desktop_model", "qwen3.5-4b");
    settings.set("desktop_ai_root", folder.path().toStdString());
    settings.set("desktop_models", std::move(models));
  }
};

}  // namespace on_device_notes_fixture

using namespace on_device_notes_fixture;

class OnDeviceNotesEngineTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir temp_;
  zelvan::testing::MeaningModelFiles search_;

 private slots:
  // Qt Test runs this once before the test itself, so the environment is set before any library or
  // model is used.
  void initTestCase() {
    QVERIFY(temp_.isValid());
    // On Unix, Qt takes its temporary path from TMPDIR, so temporary folders made later land
    // inside temp_ and go away with it.
    qputenv("TMPDIR", temp_.path().toUtf8());
    qputenv("ZELVAN_STT_LIBRARY", ZELVAN_STT_LIBRARY);
    qputenv("QUADREL_TEXT_EMBEDDING_LIBRARY", ZELVAN_REAL_TEXT_EMBEDDING);
    // Test mode moves the standard paths away from the user's own data and settings.
    QStandardPaths::setTestModeEnabled(true);
    // Drops a value inherited from the shell; the runtime folder is given through the
    // desktop_ai_root setting instead.
    qunsetenv("QUADREL_DESKTOP_AI_ROOT");
    // The embedding model of the real library's shape in place of the
    // sized stand-in.
    const std::string model = zelvan::testing::embeddingModel();
    search_.model = temp_.filePath("embedding.onnx");
    QFile file(search_.model);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The length is passed because the model is binary and may contain zero bytes, at which a
    // plain C string would end.
    file.write(model.data(), static_cast<qint64>(model.size()));
    file.close();
    // Hashed only after the close, when the whole model is on disk. The spec must carry the hash
    // of this file, and the embedder is later built with the same value.
    search_.spec.modelSha256 = zelvan::testing::fileSha256(search_.model);
  }

  void anImportedRecordingIsTranscribedSummarisedAndFoundByMeaning() {
    desktop_testing::EngineNote notebook;
    // Wraps the backend and keeps the commands that pass through, so the test can ask whether a
    // given one was sent.
    zelvan::testing::NotedEngine access(*notebook.backend);
    channel::SystemClock clock;

    // Imported: 25 s with speech over two stretches.
    QTemporaryDir speechFolder;
    const zelvan::testing::TinySpeechModels speech(speechFolder.path());
    const QString wavPath = speechFolder.filePath("standup.wav");
    {
      // The inner scope destroys the QFile, which closes it, so the import reads a complete file.
      QFile wav(wavPath);
      QVERIFY(wav.open(QIODevice::WriteOnly));
      // The two stretches, at 1 to 2 s and 22 to 23 s, lie far apart and give the two segments
      // expected below.
      wav.write(zelvan::ui::_wav(zelvan::testing::spokenPcm(25.0, {{1.0, 2.0}, {22.0, 23.0}})));
    }
    Value import = json(R"({"op":"import_wav","title":"Standup"})");
    import.set("path", wavPath.toStdString());
    import.set("now_ms", clock.wallMs());
    const zelvan::ui::Note recording(wait(notebook.backend->call(std::move(import))));

    // Transcribed, then its notes generated, both on this device.
    QStringList progress;
    // The callback refers to progress, which is declared first and so outlives the LocalModels
    // object.
    LocalModels local(access, [&progress](const QString& line) { progress << line; }, clock,
                      desktop_testing::eightGibibytes, desktop_testing::processorPlan);
    StorageFailure failure = failureOf(local.transcribe(recording, speech.settings(), {}, {}));
    // Comparing code and message as one string makes a failed check print the reason too.
    QCOMPARE(failure.code() + ": " + failure.message(), QString("no_failure: The task succeeded."));
    QVERIFY(access.sent("local_checkpoint"));

    zelvan::ui::Documents documents(*notebook.backend, clock);
    // The notes belong to a document rather than to the recording, so its id is looked up here for
    // generating and for checking the search hit.
    const Value holder = wait(documents.forRecording(recording.id()));
    const Value* document = holder.find("document");
    QVERIFY2(document != nullptr && document->find("id") != nullptr, qPrintable(text(holder)));
    const QString documentId = QString::fromStdString(document->find("id")->as_string());
    const ScriptedServerRuntime runtime;
    failure = failureOf(local._generate(runtime.settings, documentId, std::nullopt));
    QCOMPARE(failure.code() + ": " + failure.message(), QString("no_failure: The task succeeded."));
    // The bytes C2 B7 are the middle dot in UTF-8. The line joins the entry's label with the count
    // of parts, one of one.
    QVERIFY(progress.contains(QString::fromUtf8("Test model \xC2\xB7 1/1")));

    // The engine lists the transcript's segments and the notes.
    Value get = json(R"({"op":"get"})");
    get.set("id", recording.id().toStdString());
    const zelvan::ui::Note transcribed(wait(notebook.backend->call(std::move(get))));
    QStringList words;
    for (const Value& segment : transcribed.segments()) {
      words << QString::fromStdString(segment.find("text")->as_string());
    }
    // One segment per stretch of speech, each with the word the tiny test models produce.
    QCOMPARE(words, QStringList({"a", "a"}));
    const QString output = text(wait(documents.currentOutput(documentId)));
    QVERIFY2(output.contains(QStringLiteral("The launch moves to Tuesday.")), qPrintable(output));

    // A word of the notes finds the recording's document by meaning.
    const Value settings = search_.settings();
    zelvan::testing::CountingHasher hasher;
    // Search runs on a fake clock, unlike the steps before it, so its delays pass by advancing the
    // clock and not by waiting.
    channel::FakeClock searchClock;
    zelvan::ui::NativeTextEmbeddingEngine embedder(notebook.engine, search_.spec.modelSha256);
    auto saver = [](bool) -> QCoro::Task<> { co_return; };
    const zelvan::ui::LocalSearch::Services services{desktop_testing::eightGibibytes, hasher.hasher(), searchClock,
                                                     search_.spec};
    zelvan::ui::LocalSearch search(access, embedder, saver, [] { return true; }, [settings] { return settings; },
                                   services);
    search.start();
    // Both conditions are needed: building may also be false before indexing has begun, and a
    // commit alone does not show that it has finished.
    auto indexed = [&search, &access] {
      const Value* building = search.status().find("building");
      return access.sent("semantic_commit") && building != nullptr && !building->as_bool();
    };
    QVERIFY2(zelvan::testing::advanceUntil(searchClock, indexed),
             qPrintable(search.meaningStatus() + " | " + text(search.status())));
    // Forgets the commands gathered while indexing, so the check below concerns this query alone.
    access.commands.clear();
    const Value page = wait(search.query(QStringLiteral("launch"), Value::object(), 0, std::nullopt));
    QVERIFY(access.sent("semantic_query"));
    const Value* hits = page.find("hits");
    QVERIFY2(hits != nullptr && hits->is_array() && !hits->as_array().empty(), qPrintable(text(page)));
    bool found = false;
    // Looks for the id in the whole text of a hit, so the check does not depend on which field
    // holds it.
    for (const Value& hit : hits->as_array()) found = found || text(hit).contains(documentId);
    QVERIFY2(found, qPrintable(text(page)));

    // Shutdown is awaited before dispose, while the embedder, hasher and clock that the search
    // uses still exist; being declared earlier, they are destroyed after it.
    wait(search.shutdown());
    search.dispose();
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(OnDeviceNotesEngineTest)
#include "on_device_notes_engine_test.moc"
