// The local models on the real engine and the real model server with the
// engine's scripted model: a document's notes from the first budget to the
// finished job, in the engine's own order of commands, and nothing left
// running or on disk afterwards.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "json/parse.h"
#include "json/write.h"
#include "llama_job_traces.h"
#include "local_llm/testing/scripted_model.h"
#include "local_model_machine.h"
#include "local_models/local_models.h"
#include "notebook_key.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "watched_api.h"

using core::json::Value;
using zelvan::ui::LocalModels;
using zelvan::ui::StorageFailure;

namespace local_models_engine_fixture {

using desktop_testing::json;

QByteArray text(const Value& value) { return QByteArray::fromStdString(*core::json::write(value)); }

// A part's notes in the form the engine asks of a document's excerpts:
// the lists it requires, then the summary and title, in the order of the
// schema's members as the job stores it (by name).
const char* const kExcerptNotes =
    R"({"actions":[],"decisions":[],"questions":[],"summary":"The launch moves to May.","title":"Sync"})";

using desktop_testing::eightGibibytes;

using zelvan::testing::llamaFolders;
using zelvan::testing::processNaming;


Value documentCommand(Value command) {
  Value request = Value::object();
  request.set("op", "documents");
  request.set("command", std::move(command));
  return request;
}

}  // namespace local_models_engine_fixture

using namespace local_models_engine_fixture;

class LocalModelsEngineTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir temp_;

 private slots:
  void initTestCase() {
    QVERIFY(temp_.isValid());
    qputenv("TMPDIR", temp_.path().toUtf8());
    QStandardPaths::setTestModeEnabled(true);
    qunsetenv("QUADREL_DESKTOP_AI_ROOT");
  }

  void aDocumentsNotesRunOnTheRealEngineAndServer() {
    QTemporaryDir notebook;
    zelvan::ui::NativeBindings engine{
        {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
    auto backend = zelvan::testing::wait(
        zelvan::ui::NotebookBackend::open(notebook.path(), zelvan::testing::randomNotebookKey(), engine));
    zelvan::testing::WatchedApi api(*backend);
    channel::SystemClock clock;

    // The real server in a runtime folder, on a model that answers the notes.
    QTemporaryDir runtime;
    QDir(runtime.path()).mkpath("cpu");
    const QString server = runtime.filePath("cpu/zelvan_llm_server");
    QVERIFY(QFile::link(QStringLiteral(ZELVAN_LLM_SERVER), server));
    {
      QFile manifest(runtime.filePath("manifest.json"));
      QVERIFY(manifest.open(QIODevice::WriteOnly));
      manifest.write(
          R"({"schema":1,"models":[],"runtime":{"variants":[{"backend":"cpu","server":"cpu/zelvan_llm_server"}]}})");
    }
    zelvan::local_llm::testing::ScriptedModel model({kExcerptNotes});
    model.answer({model.word(0)});
    const QString modelPath = runtime.filePath("notes.gguf");
    model.write(modelPath.toStdString());
    QFile modelFile(modelPath);
    QVERIFY(modelFile.open(QIODevice::ReadOnly));
    const QString sha =
        QString::fromLatin1(QCryptographicHash::hash(modelFile.readAll(), QCryptographicHash::Sha256).toHex());
    const std::int64_t modelBytes = QFileInfo(modelPath).size();

    Value entry = Value::object();
    entry.set("label", "Test model");
    entry.set("path", modelPath.toStdString());
    entry.set("sha256", sha.toStdString());
    entry.set("bytes", modelBytes);
    Value models = Value::object();
    models.set("qwen3.5-4b", std::move(entry));
    Value settings = Value::object();
    settings.set("notes_model", "gguf");
    settings.set("desktop_model", "qwen3.5-4b");
    settings.set("desktop_ai_root", runtime.path().toStdString());
    settings.set("desktop_models", std::move(models));

    // A one-part document.
    Value create = json(R"({"op":"create","title":"Sync","now_ms":1700000000000,"notebook_id":null})");
    const std::string id =
        zelvan::testing::wait(backend->call(documentCommand(std::move(create)))).find("id")->as_string();
    Value add =
        json(R"({"op":"add_text","now_ms":1700000000001,"text":"The launch moves to May. Dana sends the plan."})");
    add.set("id", id);
    zelvan::testing::wait(backend->call(documentCommand(std::move(add))));

    QStringList progress;
    LocalModels local(api, [&progress](const QString& line) { progress << line; }, clock, eightGibibytes,
                      desktop_testing::processorPlan);
    api.clearLog();
    const StorageFailure failure =
        zelvan::testing::failureOf(local._generate(settings, QString::fromStdString(id), std::nullopt));
    QCOMPARE(failure.code() + ": " + failure.message(), QString("no_failure: The task succeeded."));

    // After the attachments are read: the budget, the job's begin and
    // read, the contract, a boundary budget of the loaded model before the
    // part, the attempt and its checkpoints (drafts, then the complete
    // part); then the finish. The guard's watch may ask for more budgets
    // while the job runs.
    QStringList steps;
    std::vector<Value> budgets;
    for (const Value& request : api.requests()) {
      const auto [family, name] = zelvan::ui::workClassNames(request);
      const QString step = QString::fromStdString(name.empty() ? family : name);
      if (family == "inference_budget") {
        budgets.push_back(request);
        if (steps.isEmpty() || steps.back() == QStringLiteral("notes_contract")) steps << step;
        continue;
      }
      const bool again = !steps.isEmpty() && steps.back() == step && step == QStringLiteral("checkpoint");
      if ((family == "notes_contract" || family == "generation_job") && !again) steps << step;
    }
    QCOMPARE(steps, (QStringList{"inference_budget", "begin_document", "get", "notes_contract", "inference_budget",
                                 "attempt", "checkpoint", "finish"}));
    QCOMPARE(budgets.front().find("model_bytes")->to_i64(), std::optional<std::int64_t>(modelBytes));
    QCOMPARE(budgets.front().find("kind")->as_string(), std::string("gguf"));
    QCOMPARE(text(*budgets.front().find("resources")), text(zelvan::testing::wait(eightGibibytes())));
    QVERIFY(budgets.back().find("running")->as_bool());
    const Value begin = json(api.commands("begin_document").front().toUtf8());
    QCOMPARE(begin.find("model_id")->as_string(), ("gguf/" + sha).toStdString());
    QCOMPARE(begin.find("notes_model")->as_string(), std::string("gguf"));
    QCOMPARE(begin.find("context_tokens")->to_i64(), std::optional<std::int64_t>(4096));
    QCOMPARE(begin.find("chunk_bytes")->to_i64(), std::optional<std::int64_t>(1792));
    bool stored = false;
    for (const QString& checkpoint : api.commands("checkpoint")) {
      const Value command = json(checkpoint.toUtf8());
      if (command.find("complete")->as_bool()) stored = command.find("raw")->as_string() == kExcerptNotes;
    }
    QVERIFY(stored);

    QCOMPARE(progress, (QStringList{"Reading attachments on this device", "Checking local gguf model",
                                    "Checking available device memory", "Loading Test model on CPU",
                                    QString::fromUtf8("Test model \xC2\xB7 1/1"), QString()}));
    QCOMPARE(llamaFolders(temp_.path()), QStringList());
    QVERIFY(!processNaming(server));
    zelvan::testing::wait(backend->close());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(LocalModelsEngineTest)
#include "local_models_engine_test.moc"
