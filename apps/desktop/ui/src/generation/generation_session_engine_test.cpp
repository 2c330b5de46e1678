// A generation session on the real engine: a provider configuration's
// generation id names the job, a worker answers every part, the finished
// job runs no worker again, and the provider record survives the settings.
#include <QTemporaryDir>
#include <QTest>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "generation/generation_session.h"
#include "generation/provider_config.h"
#include "json/parse.h"
#include "json/write.h"
#include "notebook_key.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"

using core::json::Value;
using zelvan::testing::wait;
using zelvan::ui::GenerationSession;
using zelvan::ui::GenerationTarget;
using zelvan::ui::NativeBindings;
using zelvan::ui::NotebookBackend;
using zelvan::ui::ProviderConfig;

namespace engine_session_fixture {

using desktop_testing::json;

// Wraps the fields in the envelope most requests here use, {"op": op, "command": fields}. Settings
// requests carry "patch" in place of "command", so theProviderRecordComesBackFromTheSettings
// builds its request by hand.
Value command(const char* op, Value fields) {
  Value request = Value::object();
  request.set("op", op);
  request.set("command", std::move(fields));
  return request;
}

// The base URL has an upper-case host, an explicit port and a trailing slash. Comparisons below
// use the parsed configuration or its toJson(), not this map, so they hold even if parsing
// rewrites the address.
ProviderConfig testConfiguration() {
  Value map = json(R"({"model":"notes-model","context_tokens":16384,"output_tokens":4096,"stream":false,)"
                   R"("options":{"seed":7,"temperature":0.2}})");
  map.set("base_url", "https://Provider.Example:443/v1/");
  return ProviderConfig::fromJson(map);
}

// A worker that stores a valid notes answer for every part it is shown.
struct AnsweringWorker {
  // Counts calls of run, so 0 proves that the session never started this worker.
  int stages = 0;
  // Counts parts over all stages and numbers the section in each answer, starting at 1.
  int parts = 0;
  // Each part first gets a cut-off JSON text as an incomplete draft, then the whole answer as a
  // complete one, so both kinds of checkpoint reach the engine.
  QCoro::Task<> run(Value prepared, GenerationSession::CheckpointFunction checkpoint) {
    ++stages;
    const std::size_t count = prepared.find("chunks")->as_array().size();
    for (std::size_t position = 0; position < count; ++position) {
      ++parts;
      co_await checkpoint(position, QStringLiteral("{\"title\":\"Part"), false);
      co_await checkpoint(position,
                          QStringLiteral(R"({"title":"Part","summary":[{"text":"Section %1 was read."}]})").arg(parts),
                          true);
    }
  }
  // The lambda only forwards to run, whose task keeps its own copies of the arguments but points
  // to this worker, so the worker must outlive the session's run.
  GenerationSession::Stage stage() {
    return [this](Value prepared, GenerationSession::CheckpointFunction checkpoint) {
      return run(std::move(prepared), std::move(checkpoint));
    };
  }
};

}  // namespace engine_session_fixture

using namespace engine_session_fixture;

// Both tests share one backend and one directory, so what one stores is still there for the other.
class GenerationSessionEngineTest : public QObject {
  Q_OBJECT

 private:
  NativeBindings engine_{
      {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
  QTemporaryDir root_;
  std::shared_ptr<NotebookBackend> backend_;
  channel::FakeClock clock_{1'700'000'000'000};

 private slots:
  void initTestCase() {
    backend_ = wait(NotebookBackend::open(root_.path(), zelvan::testing::randomNotebookKey(), engine_));
  }
  // Closes the storage before root_ is destroyed, because QTemporaryDir removes its directory at
  // that point.
  void cleanupTestCase() { wait(backend_->close()); }

  void aDocumentIsGeneratedPartByPartAndResumesFinished() {
    const Value document = wait(backend_->call(
        command("documents", json(R"({"op":"create","title":"Plans","now_ms":1700000000000,"notebook_id":null})"))));
    const std::string id = document.find("id")->as_string();
    QString text;
    // Gives about 1400 bytes of text against the 256-byte chunk budget below, enough to need more
    // than one part.
    for (int i = 0; i < 30; ++i) text += QStringLiteral("Sentence number %1 says what the team planned. ").arg(i);
    Value add = json(R"({"op":"add_text","now_ms":1700000000001})");
    add.set("id", id);
    add.set("text", text.toStdString());
    wait(backend_->call(command("documents", std::move(add))));

    const ProviderConfig config = testConfiguration();
    GenerationTarget target;
    // With preparation off, target.attachments may stay null.
    target.prepareAttachments = false;
    auto session = wait(GenerationSession::begin(*backend_, clock_, 256, config.contextTokens(),
                                                 QString::fromStdString(id), config.generationId(), target));
    QCOMPARE(QString::fromStdString(session->job()->find("model_id")->as_string()), config.generationId());
    // Taken before the run, because completed parts no longer count as pending.
    const std::size_t parts = session->pendingCount();
    QVERIFY2(parts > 1, "the document is split into several parts");

    AnsweringWorker worker;
    wait(session->run(worker.stage()));
    // Equality also shows that no later stage gave the worker further parts, since its counter is
    // never reset.
    QCOMPARE(worker.parts, int(parts));

    // Reloading asks the engine for the job, so the zero below comes from stored state and not
    // from the first session's memory.
    auto reloaded = wait(session->reload());
    QCOMPARE(reloaded->pendingCount(), std::size_t(0));
    AnsweringWorker idle;
    wait(reloaded->run(idle.stage()));
    QCOMPARE(idle.stages, 0);
  }

  void theProviderRecordComesBackFromTheSettings() {
    const ProviderConfig config = testConfiguration();
    QVERIFY(config.outputTokens().has_value());
    Value patch = Value::object();
    patch.set("provider", config.toJson());
    Value request = Value::object();
    request.set("op", "patch_settings");
    request.set("patch", std::move(patch));
    const Value settings = wait(backend_->call(std::move(request)));
    const Value* stored = settings.find("provider");
    QVERIFY(stored != nullptr);
    // The engine keeps a record's members in name order: the options are
    // given in that order, so that the stored record reads back unchanged.
    QVERIFY(core::json::equal_by_name(*stored, config.toJson()));
    const ProviderConfig readBack = ProviderConfig::fromJson(*stored);
    QVERIFY(readBack == config);
    // begin takes this id as the job's model id, so a configuration read back from the settings
    // must yield the same one.
    QCOMPARE(readBack.generationId(), config.generationId());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(GenerationSessionEngineTest)
#include "generation_session_engine_test.moc"
