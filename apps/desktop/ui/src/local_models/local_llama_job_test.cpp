// The desktop model's stage job: the server's command line, its key and
// alias, the failures before and while the server loads (with the
// program's clock faked), cancellation, and the clean-up, over a stand-in
// server program; then a document's notes through the real server on the
// engine's scripted model into the real engine.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

#include <memory>

#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/format_error.h"
#include "engine_log.h"
#include "fake_chat_server.h"
#include "fake_notebook_api.h"
#include "generation/generation_session.h"
#include "generation/provider_config.h"
#include "json/parse.h"
#include "json/write.h"
#include "llama_job_traces.h"
#include "local_llm/testing/scripted_model.h"
#include "local_models/local_llama_job.h"
#include "note_record/note_content_schema.h"
#include "notebook_key.h"
#include "qt_test.h"
#include "task_wait.h"
#include "test_json.h"
#include "watched_api.h"

using core::json::Value;
using zelvan::ui::FormatError;
using zelvan::ui::LocalLlamaJob;
using zelvan::ui::StorageFailure;

namespace local_llama_fixture {

using desktop_testing::json;

// Compares JSON by its written form, so that 0 and 0.0 or another member order count as different.
QByteArray text(const Value& value) { return QByteArray::fromStdString(*core::json::write(value)); }

// The adjacent literals join into one line without breaks; the last test expects exactly these
// bytes in the stored draft.
const char* const kNotes =
    R"({"title":"Weekly sync","summary":[{"text":"The launch moves to May."}],"decisions":[],)"
    R"("actions":[{"task":"Send the plan","owner":null,"due_date":"2026-05-01"}],"questions":[]})";

using Outcome = zelvan::testing::TaskOutcome;
using zelvan::testing::started;

QCoro::Task<> noBoundary() { co_return; }

struct Draft {
  std::size_t position;
  QString text;
  bool complete;
};

// Signal 0 sends nothing and only asks whether the process exists. An ended child that nobody has
// waited for still exists, so true also shows that the job collected it. The test for a positive
// pid matters because 0, the value for a missing record, would address the test's own process
// group.
bool processGone(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// A runtime folder whose "cpu" variant names the stand-in server, the
// settings that point to it, and the job over a scripted engine.
struct Rig {
  Rig() {
    QDir(root.path()).mkpath("cpu");
    QFile::link(QStringLiteral(ZELVAN_FAKE_LLM_SERVER), root.filePath("cpu/server"));
    writeManifest(R"([{"backend":"cpu","probe":"cpu/gpu_probe","server":"cpu/server"}])");
    qputenv("ZELVAN_FAKE_LLM_RECORD", recordPath().toUtf8());
    qunsetenv("ZELVAN_FAKE_LLM_MODE");
    qunsetenv("ZELVAN_FAKE_LLM_ANSWER");
  }
  ~Rig() {
    qunsetenv("ZELVAN_FAKE_LLM_RECORD");
    qunsetenv("ZELVAN_FAKE_LLM_MODE");
  }

  void writeManifest(const QByteArray& variants) {
    QFile manifest(root.filePath("manifest.json"));
    // Truncating lets a test replace the constructor's manifest with its own variants.
    manifest.open(QIODevice::WriteOnly | QIODevice::Truncate);
    manifest.write(R"({"schema":1,"models":[],"runtime":{"variants":)" + variants + "}}");
  }
  // The base name of all records: the argument list is in the file itself, the others add ".pid",
  // ".bodies", ".requests" or ".listening".
  QString recordPath() const { return records.filePath("record"); }
  QStringList recordedArguments() const { return desktop_testing::wholeLineTexts(recordPath()); }
  // Gives 0 while the server has not written its pid, which `serverSettled` and `processGone` take
  // as "no process yet".
  qint64 serverPid() const { return desktop_testing::wholeLines(recordPath() + ".pid").value(0).toLongLong(); }
  QList<QByteArray> recordedBodies() const { return desktop_testing::wholeLines(recordPath() + ".bodies"); }

  Value settings(const QByteArray& model = R"({"label":"Qwen 3.5 4B","path":"/models/q.gguf","projector_path":null})",
                 const QByteArray& id = "qwen3.5-4b") const {
    Value out = Value::object();
    out.set("desktop_ai_root", root.path().toStdString());
    out.set("desktop_model", id.toStdString());
    Value models = Value::object();
    // The entry is stored under the same id that "desktop_model" selects, so the default settings
    // name a usable model.
    models.set(id.toStdString(), json(model));
    out.set("desktop_models", std::move(models));
    return out;
  }

  QCoro::Task<> checkpoint(std::size_t position, QString raw, bool complete) {
    // Nothing is awaited here, so the drafts are in the order in which the job delivered them.
    drafts.push_back({position, std::move(raw), complete});
    co_return;
  }

  QCoro::Task<> run(Value settings, Value plan = json(R"({"runtime_backend":"cpu","gpu_layers":0,"context_tokens":8192,"threads":4})"),
                    Value prepared = json(R"({"system_prompt":"Write notes.","output_schema":{"type":"object"},)"
                                          R"("chunks":[{"segments":[{"text":"Hello"}]}]})")) {
    // The hydrate and release functions are null, which `serve` skips, so parts reach the server
    // as written in `prepared`.
    return job.run(
        noBoundary, std::move(plan),
        [this](std::size_t position, QString raw, bool complete) { return checkpoint(position, std::move(raw), complete); },
        nullptr, std::move(prepared), [this](const QString& status) { onStatus(status); }, nullptr, std::move(settings));
  }

  void onStatus(const QString& status) {
    statuses << status;
    // Called for each status: first for "Loading", before the server is started, then once before
    // each part, when the server is up and its key file exists.
    if (whileServing) whileServing();
  }

  int requestCount() const { return int(desktop_testing::wholeLines(recordPath() + ".requests").size()); }

  // Whether the stand-in server listens or has ended: until then the fake
  // clock stands still, however slowly the program starts.
  bool serverSettled() const {
    return QFileInfo::exists(recordPath() + ".listening") || (serverPid() > 0 && processGone(serverPid()));
  }

  // Runs the event loop until the job waits on the fake clock, then moves
  // the clock to its next step: a pause between probes, or the reply limit
  // of a probe that a hanging server took; until the job has ended.
  void driveUntilDone(const std::shared_ptr<Outcome>& outcome) {
    QVERIFY(zelvan::testing::runUntil([&] { return outcome->done || serverSettled(); }));
    // Taken once the server has settled; for a hanging server the loop then waits for a request
    // beyond this count.
    int seen = requestCount();
    // The bound ends a run that never finishes. A timeout needs far fewer steps: 180 seconds in
    // pauses of 250 milliseconds are 720, and with a reply limit of one second before each pause
    // about 288.
    for (int i = 0; i < 4000 && !outcome->done; ++i) {
      QVERIFY(zelvan::testing::runUntil(
          [&] { return outcome->done || job.pausing() || (hanging && requestCount() > seen); }));
      if (outcome->done) break;
      const bool pausing = job.pausing();
      // Read before the clock moves, so that only a request made after this step ends the next
      // wait.
      seen = requestCount();
      // One step moves just the timer the job is waiting on, so the fake time adds up as it would
      // for a real wait.
      clock.advance(pausing ? LocalLlamaJob::kProbePause : LocalLlamaJob::kProbeReplyLimit);
    }
  }
  // Runs a task as above; how it ended.
  std::shared_ptr<Outcome> driven(QCoro::Task<> task) {
    auto outcome = started(std::move(task));
    // A failed check inside only leaves that helper, so the outcome may come back unfinished and
    // the calling test has to look at it.
    driveUntilDone(outcome);
    return outcome;
  }

  // The two folders are declared before `job` and so outlive it: if a test stops early, the job's
  // destructor kills the server before its files go.
  QTemporaryDir root;
  QTemporaryDir records;
  channel::FakeClock clock;
  zelvan::testing::FakeNotebookApi api;
  LocalLlamaJob job{api, clock};
  QStringList statuses;
  std::vector<Draft> drafts;
  // A hook for looking at things that exist only during the run, such as the key file.
  std::function<void()> whileServing;
  // The stand-in server takes requests and never answers.
  bool hanging = false;
};

// The value after a flag in an argument list.
QString after(const QStringList& arguments, const QString& flag) {
  // A missing flag and a flag without a value both give an empty string, so tests can call this
  // before anything has been recorded.
  const qsizetype at = arguments.indexOf(flag);
  return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
}



using zelvan::testing::llamaFolders;
using zelvan::testing::processNaming;

}  // namespace local_llama_fixture

using namespace local_llama_fixture;

class LocalLlamaJobTest : public QObject {
  Q_OBJECT

 private:
  // Holds the key folders of every test here, which lets `cleanup` notice one left behind by any
  // of them.
  QTemporaryDir temp_;

 private slots:
  void initTestCase() {
    // The key folders go to a temporary folder of this test alone.
    QVERIFY(temp_.isValid());
    // `QDir::temp` follows this variable on Unix, so it must be set before the first job runs.
    qputenv("TMPDIR", temp_.path().toUtf8());
    qunsetenv("QUADREL_DESKTOP_AI_ROOT");
  }
  // Qt Test calls this after each test and each data row, so every case also proves that its key
  // folder is gone, whether the run succeeded, failed or was cancelled.
  void cleanup() { QCOMPARE(llamaFolders(temp_.path()), QStringList()); }

  void theServersCommandLineFollowsTheModelAndPlan_data() {
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QByteArray>("model");
    QTest::addColumn<QByteArray>("plan");
    QTest::addColumn<QStringList>("middle");
    QTest::addColumn<QStringList>("cache");
    QTest::addColumn<QString>("loading");
    // The plan names a GPU device although it has no GPU layers; the rows with it expect the
    // device to be left out.
    const QByteArray cpu = R"({"runtime_backend":"cpu","gpu_layers":0,"gpu_device":"Vulkan0","context_tokens":8192,"threads":4})";
    // The backend stays "cpu" because the manifest of the `Rig` has only that variant. The 2
    // layers alone switch the GPU on, and the expected flag is 999, not 2.
    const QByteArray gpu = R"({"runtime_backend":"cpu","gpu_layers":2,"gpu_device":"Vulkan0","context_tokens":8192,"threads":4})";
    const QStringList catalogue = {"--flash-attn", "auto", "--cache-type-k", "f16", "--cache-type-v", "f16"};
    QTest::newRow("a catalogue model on the processor")
        << QByteArray("qwen3.5-4b") << QByteArray(R"({"label":"Qwen","path":"/m/q.gguf","projector_path":null})") << cpu
        << QStringList{"--device", "none", "--gpu-layers", "0"} << catalogue << QString("Loading Qwen on CPU");
    // The only combination that adds "--no-mmproj-offload": a projector is present and the GPU is
    // off.
    QTest::newRow("a projector on the processor")
        << QByteArray("qwen3.5-4b") << QByteArray(R"({"label":"Qwen","path":"/m/q.gguf","projector_path":"/m/p.gguf"})")
        << cpu << QStringList{"--mmproj", "/m/p.gguf", "--device", "none", "--gpu-layers", "0", "--no-mmproj-offload"}
        << catalogue << QString("Loading Qwen on CPU");
    QTest::newRow("a projector on the GPU")
        << QByteArray("qwen3.5-4b") << QByteArray(R"({"label":"Qwen","path":"/m/q.gguf","projector_path":"/m/p.gguf"})")
        << gpu << QStringList{"--mmproj", "/m/p.gguf", "--device", "Vulkan0", "--gpu-layers", "999"} << catalogue
        << QString("Loading Qwen on GPU");
    // Its id makes the job treat it as custom, hence the other cache flags. The entry has no
    // "projector_path" at all, which must act like the null in the first row.
    QTest::newRow("a custom model")
        << QByteArray("hf-someone-model-q4") << QByteArray(R"({"label":"Mine","path":"/m/c.gguf"})") << cpu
        << QStringList{"--device", "none", "--gpu-layers", "0"}
        << QStringList{"--flash-attn", "on", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0"}
        << QString("Loading Mine on CPU");
  }
  void theServersCommandLineFollowsTheModelAndPlan() {
    QFETCH(QByteArray, id);
    QFETCH(QByteArray, model);
    QFETCH(QByteArray, plan);
    QFETCH(QStringList, middle);
    QFETCH(QStringList, cache);
    QFETCH(QString, loading);
    Rig rig;
    // While the part runs: the key file and its folder as the server sees them.
    QString keyText;
    QFile::Permissions keyPermissions;
    QFile::Permissions folderPermissions;
    QString folderName;
    // The key file is gone by the time the run returns, so its text and rights are collected from
    // inside a status call.
    rig.whileServing = [&] {
      const QString keyPath = after(rig.recordedArguments(), "--api-key-file");
      // At the "Loading" status no server has recorded its arguments yet; the later status for the
      // part finds the path.
      if (keyPath.isEmpty()) return;
      QFile key(keyPath);
      if (key.open(QIODevice::ReadOnly)) keyText = QString::fromLatin1(key.readAll());
      keyPermissions = QFileInfo(keyPath).permissions();
      folderPermissions = QFileInfo(QFileInfo(keyPath).path()).permissions();
      folderName = QFileInfo(QFileInfo(keyPath).path()).fileName();
    };
    const auto outcome = rig.driven(rig.run(rig.settings(model, id), json(plan)));
    QVERIFY2(outcome->succeeded(), outcome->describe().constData());

    const QStringList arguments = rig.recordedArguments();
    // Port, key path and alias differ from run to run. They are taken from the recorded list and
    // put into the expected one, so the comparison checks the order and the fixed flags, and the
    // checks below cover the values.
    const QString port = after(arguments, "--port");
    const QString keyPath = after(arguments, "--api-key-file");
    const QString alias = after(arguments, "--alias");
    const QString modelPath = QString::fromStdString(json(model).find("path")->as_string());
    QStringList expected = {"--offline", "--no-webui", "--no-webui-mcp-proxy", "--log-disable", "--host", "127.0.0.1",
                            "--port", port, "--api-key-file", keyPath, "--alias", alias, "--model", modelPath};
    expected << middle << QStringList{"--ctx-size", "8192", "--threads", "4", "--parallel", "1", "--batch-size", "256",
                                      "--ubatch-size", "128", "--fit", "off"}
             << cache << QStringList{"--image-max-tokens", "1024", "--reasoning", "off"};
    // Compared as a whole, so an extra, missing or moved flag fails the row.
    QCOMPARE(arguments, expected);
    QVERIFY(port.toInt() > 0);

    // 32 bytes in base64 are 44 characters, the last of them padding.
    QCOMPARE(keyText.size(), 44);
    QVERIFY(keyText.endsWith('='));
    const QByteArray keyBytes = QByteArray::fromBase64(keyText.toLatin1(), QByteArray::Base64UrlEncoding);
    QCOMPARE(keyBytes.size(), 32);
    // Recomputed from the key the server saw, which ties the alias to the first 16 bytes: 8
    // characters of prefix and 22 of base64.
    QCOMPARE(alias, "quadrel-" + QString::fromLatin1(keyBytes.left(16).toBase64(
                                     QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
    QCOMPARE(alias.size(), 8 + 22);
    // Mode 0600. Qt reports the rights of the owner and of the current user separately, and both
    // sets appear because the test runs as the owner.
    QCOMPARE(keyPermissions, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    // Mode 0700, which is what `QTemporaryDir` gives its folder.
    QCOMPARE(folderPermissions, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser |
                                    QFile::WriteUser | QFile::ExeUser);
    QVERIFY2(folderName.startsWith("quadrel-llama-"), qPrintable(folderName));
    QCOMPARE(QFileInfo(keyPath).fileName(), QString("key"));
    // After the run the path must be gone, though the same path was readable while the part was
    // running.
    QVERIFY(!QFileInfo::exists(keyPath));
    QVERIFY(processGone(rig.serverPid()));

    // Exactly two statuses: one for loading and one for the only part, counted from 1.
    QCOMPARE(rig.statuses, (QStringList{loading, QString::fromUtf8(json(model).find("label")->as_string().c_str()) +
                                                     QString::fromUtf8(" \xC2\xB7 1/1")}));
    QCOMPARE(rig.drafts.back().text, QString("ok"));
    QVERIFY(rig.drafts.back().complete);
  }

  void everyPartGoesToTheServerInItsOwnRequest() {
    Rig rig;
    const Value prepared = json(R"({"system_prompt":"Write notes.","output_schema":{"type":"object"},)"
                                R"("chunks":[{"segments":[{"text":"One"}]},{"segments":[{"text":"Two"}]}]})");
    // The plan has neither "runtime_backend" nor "gpu_layers", so this run also covers the
    // defaults: the cpu variant without a GPU.
    const auto outcome = rig.driven(rig.run(rig.settings(), json(R"({"context_tokens":8192,"threads":2})"), prepared));
    QVERIFY2(outcome->succeeded(), outcome->describe().constData());
    const QList<QByteArray> bodies = rig.recordedBodies();
    // Two chunks give two bodies, as `serve` never puts two parts into one request.
    QCOMPARE(bodies.size(), 2);
    QStringList alias;
    for (int i = 0; i < 2; ++i) {
      const Value body = json(bodies[i]);
      QStringList keys;
      for (const auto& member : body.as_object()) keys << QString::fromStdString(member.name);
      // The options come first, in the order in which `llamaServerConfig` sets them, followed by
      // the model and the stream flag.
      QCOMPARE(keys.mid(0, 5), (QStringList{"temperature", "chat_template_kwargs", "response_format", "model", "stream"}));
      // Checked as text because the temperature must be written as a float, "0.0" and not "0".
      QCOMPARE(text(*body.find("temperature")), QByteArray("0.0"));
      QCOMPARE(text(*body.find("chat_template_kwargs")), QByteArray(R"({"enable_thinking":false})"));
      QCOMPARE(text(*body.find("response_format")), QByteArray(R"({"type":"json_schema","schema":{"type":"object"}})"));
      QCOMPARE(body.find("stream")->as_bool(), true);
      alias << QString::fromStdString(body.find("model")->as_string());
    }
    QCOMPARE(alias[0], after(rig.recordedArguments(), "--alias"));
    // Both requests name the same model: the key and the alias are made once per run, not once per
    // part.
    QCOMPARE(alias[1], alias[0]);
    // Drafts are stored under the view positions, whatever the client counts.
    QCOMPARE(rig.drafts.front().position, std::size_t(0));
    // The second part is stored at position 1 even though its request held a single chunk.
    QCOMPARE(rig.drafts.back().position, std::size_t(1));
    // The first status, "Loading", is skipped; the rest count the parts from 1 up to the total.
    QCOMPARE(rig.statuses.mid(1), (QStringList{QString::fromUtf8("Qwen 3.5 4B \xC2\xB7 1/2"),
                                               QString::fromUtf8("Qwen 3.5 4B \xC2\xB7 2/2")}));

    // A stage without an output schema asks for no format.
    Rig plain;
    const auto plainOutcome = plain.driven(plain.run(plain.settings(), json(R"({"context_tokens":8192,"threads":2})"),
                                                     json(R"({"system_prompt":"Write notes.","chunks":[{"segments":[{"text":"One"}]}]})")));
    QVERIFY2(plainOutcome->succeeded(), plainOutcome->describe().constData());
    // The member must be absent, not null.
    QVERIFY(json(plain.recordedBodies().front()).find("response_format") == nullptr);
  }

  void nothingStartsWithoutAModelOrARuntime_data() {
    QTest::addColumn<QByteArray>("variants");
    QTest::addColumn<bool>("noRoot");
    QTest::addColumn<bool>("noModel");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    // A valid variant list for the rows whose fault lies in the settings instead.
    const QByteArray fine = R"([{"backend":"cpu","server":"cpu/server"}])";
    QTest::newRow("no model object") << fine << false << true << "model_unavailable"
                                     << "Set up the selected desktop model in Settings (it downloads from Hugging Face).";
    QTest::newRow("no runtime root") << fine << true << false << "runtime_unavailable"
                                     << "Reinstall the desktop AI runtime.";
    // Both entries are the same and valid, yet the job must refuse to choose between them.
    QTest::newRow("two variants of the backend")
        << QByteArray(R"([{"backend":"cpu","server":"cpu/server"},{"backend":"cpu","server":"cpu/server"}])") << false
        << false << "runtime_unavailable" << "The selected local AI runtime is not installed.";
    QTest::newRow("no variant of the backend") << QByteArray(R"([{"backend":"vulkan","server":"cpu/server"}])")
                                               << false << false << "runtime_unavailable"
                                               << "The selected local AI runtime is not installed.";
    QTest::newRow("an absolute server path") << QByteArray(R"([{"backend":"cpu","server":"/bin/x"}])") << false << false
                                             << "format" << "Invalid runtime path";
    // The path would end up inside the root, but a ".." step is refused wherever it stands.
    QTest::newRow("a server path that climbs") << QByteArray(R"([{"backend":"cpu","server":"a/../b"}])") << false
                                               << false << "format" << "Invalid runtime path";
    // The path is well formed and inside the root, so only the look at the file itself can fail.
    QTest::newRow("a missing server") << QByteArray(R"([{"backend":"cpu","server":"cpu/absent"}])") << false << false
                                      << "runtime_unavailable" << "The bundled local AI engine is missing.";
  }
  void nothingStartsWithoutAModelOrARuntime() {
    QFETCH(QByteArray, variants);
    QFETCH(bool, noRoot);
    QFETCH(bool, noModel);
    QFETCH(QString, code);
    QFETCH(QString, message);
    Rig rig;
    rig.writeManifest(variants);
    Value settings = rig.settings();
    // A null value in place of the folder counts as no root.
    if (noRoot) settings.set("desktop_ai_root", Value());
    // The map still holds a model, but not under the selected id.
    if (noModel) settings.set("desktop_models", json(R"({"other":{"path":"/m.gguf"}})"));
    if (code == "format") {
      try {
        // A plain wait is enough: these runs fail before a server or a timer exists, so the fake
        // clock need not move.
        zelvan::testing::wait(rig.run(std::move(settings)));
        QFAIL("the run succeeded");
      } catch (const FormatError& failure) {
        QCOMPARE(QString::fromUtf8(failure.what()), message);
      }
    } else {
      QCOMPARE_FAILURE(zelvan::testing::failureOf(rig.run(std::move(settings))), code, message);
    }
    // An empty record shows that the server was never started, and no status that the job did not
    // get as far as announcing it.
    QCOMPARE(rig.recordedArguments(), QStringList());
    QVERIFY(rig.statuses.isEmpty());
  }

  void aServerThatEndsAtOnceFailsTheLoad() {
    Rig rig;
    qputenv("ZELVAN_FAKE_LLM_MODE", "exit");
    const auto outcome = rig.driven(rig.run(rig.settings()));
    QVERIFY(outcome->failure);
    QCOMPARE_FAILURE(*outcome->failure, "local_engine_failed",
                     "The local model could not load. Try a smaller model or turn GPU acceleration off.");
    // The failure must leave no unreaped child behind, even though the server ended by itself.
    QVERIFY(processGone(rig.serverPid()));
  }

  void aServerThatNeverListsTheModelTimesOut_data() {
    QTest::addColumn<QByteArray>("mode");
    // The server answers its listing, but without the alias, so each round ends in a pause.
    QTest::newRow("another model listed") << QByteArray("unlisted");
    // Here each probe has to be ended by its reply limit, which the fake clock must reach as well.
    QTest::newRow("no answer at all") << QByteArray("hang");
  }
  void aServerThatNeverListsTheModelTimesOut() {
    QFETCH(QByteArray, mode);
    Rig rig;
    qputenv("ZELVAN_FAKE_LLM_MODE", mode);
    // Tells the driver that it may have to move the clock in the middle of a probe, when the job
    // is not pausing.
    rig.hanging = mode == "hang";
    const std::int64_t start = rig.clock.monotonicNs();
    const auto outcome = rig.driven(rig.run(rig.settings()));
    const std::int64_t endedAt = rig.clock.monotonicNs() - start;
    QVERIFY(outcome->failure);
    QCOMPARE_FAILURE(*outcome->failure, "local_engine_timeout",
                     "Local model loading timed out. Try E2B; your notes are safe.");
    // The lower bound shows that the job does not give up early. The upper one leaves ten seconds
    // because the limit is tested only between rounds.
    QVERIFY(endedAt >= std::chrono::nanoseconds(std::chrono::seconds(180)).count());
    QVERIFY(endedAt <= std::chrono::nanoseconds(std::chrono::seconds(190)).count());
    // The server was asked again and again.
    QVERIFY(rig.requestCount() >= 10);
    // No part may be sent before the model is listed, so there can be no draft.
    QVERIFY(rig.drafts.empty());
    QVERIFY(processGone(rig.serverPid()));
  }

  void cancellingWhileTheServerLoadsStopsIt() {
    Rig rig;
    qputenv("ZELVAN_FAKE_LLM_MODE", "unlisted");
    // Started without the driver, which would move the clock on to the time limit; this test needs
    // the job to stay in its loading phase.
    auto outcome = started(rig.run(rig.settings()));
    // Its command line is recorded whole once it listens.
    QVERIFY(zelvan::testing::runUntil([&] { return QFileInfo::exists(rig.recordPath() + ".listening"); }));
    // One second is far below the limit of 180, so the job must still be running afterwards.
    rig.clock.advance(std::chrono::seconds(1));
    QVERIFY(!outcome->done);
    // Read before the cancel, as the check for the removed folder needs the path later.
    const QString keyPath = after(rig.recordedArguments(), "--api-key-file");
    QVERIFY(QFileInfo::exists(keyPath));
    rig.job.cancel();
    // The clock is not moved again: the run has to end through the cancel and the death of the
    // process, without the help of a timer.
    QVERIFY(zelvan::testing::runUntil([&] { return outcome->done; }));
    QVERIFY(outcome->failure);
    QCOMPARE_FAILURE(*outcome->failure, "cancelled", "Local AI stopped. Saved drafts are retained.");
    // The whole folder must be gone, not just the key file in it.
    QVERIFY(!QFileInfo::exists(QFileInfo(keyPath).path()));
    QVERIFY(processGone(rig.serverPid()));
  }

  void theServersKeyIsReadOnly() {
    LocalLlamaJob::LocalKey keys(QStringLiteral("k-1"));
    // Makes two configurations that differ only in the model, to show that the key does not depend
    // on which one asks. Nothing connects to the address.
    const auto config = [](const char* model) {
      Value map = json(R"({"context_tokens":8192})");
      map.set("base_url", "http:" "//127.0.0.1:9/v1");
      map.set("model", model);
      return zelvan::ui::ProviderConfig::fromJson(map);
    };
    QCOMPARE(zelvan::testing::wait(keys.read(config("a"))), std::optional<QString>("k-1"));
    QCOMPARE(zelvan::testing::wait(keys.read(config("b"))), std::optional<QString>("k-1"));
    // The exception arrives through the awaited task, and `QFAIL` leaves the test if the write
    // goes through.
    try {
      zelvan::testing::wait(keys.write(config("a"), QStringLiteral("other")));
      QFAIL("the key was written");
    } catch (const zelvan::ui::UnsupportedOperation& failure) {
      QCOMPARE(QString::fromUtf8(failure.what()), QString("Ephemeral local key"));
    }
    // Read once more to show that the refused write did not change the key.
    QCOMPARE(zelvan::testing::wait(keys.read(config("a"))), std::optional<QString>("k-1"));
  }

  void aDocumentsNotesComeFromTheRealServer() {
    QTemporaryDir notebook;
    zelvan::ui::NativeBindings engine{
        {QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
    auto backend =
        zelvan::testing::wait(zelvan::ui::NotebookBackend::open(notebook.path(), zelvan::testing::randomNotebookKey(), engine));
    zelvan::testing::WatchedApi api(*backend);
    // A real clock, since the server takes real time to load and nobody moves a fake one here.
    channel::SystemClock clock;

    // The real server in a runtime folder, on a model that answers notes.
    QTemporaryDir runtime;
    QDir(runtime.path()).mkpath("cpu");
    // The link gives the server a path inside the runtime root, as `findServer` accepts only
    // relative paths. The same path is used at the end to look for a leftover process.
    QVERIFY(QFile::link(QStringLiteral(ZELVAN_LLM_SERVER), runtime.filePath("cpu/zelvan_llm_server")));
    {
      QFile manifest(runtime.filePath("manifest.json"));
      QVERIFY(manifest.open(QIODevice::WriteOnly));
      manifest.write(R"({"schema":1,"models":[],"runtime":{"variants":[{"backend":"cpu","server":"cpu/zelvan_llm_server"}]}})");
    }
    zelvan::local_llm::testing::ScriptedModel model({kNotes});
    model.answer({model.word(0)});
    // The file must be written before the job starts the server and before its digest is taken
    // below.
    model.write(runtime.filePath("notes.gguf").toStdString());
    Value settings = Value::object();
    settings.set("desktop_ai_root", runtime.path().toStdString());
    settings.set("desktop_model", "qwen3.5-4b");
    Value entry = Value::object();
    entry.set("label", "Scripted");
    // The entry has no projector, so the server is started with the model file alone.
    entry.set("path", runtime.filePath("notes.gguf").toStdString());
    Value models = Value::object();
    models.set("qwen3.5-4b", std::move(entry));
    settings.set("desktop_models", std::move(models));

    // A short document and its job.
    Value create = json(R"({"op":"create","title":"Sync","now_ms":1700000000000,"notebook_id":null})");
    Value request = Value::object();
    request.set("op", "documents");
    request.set("command", std::move(create));
    // The new document's id is needed for adding the text and for beginning the session.
    const std::string id = zelvan::testing::wait(backend->call(std::move(request))).find("id")->as_string();
    Value add = json(R"({"op":"add_text","now_ms":1700000000001,"text":"The launch moves to May. Dana sends the plan."})");
    add.set("id", id);
    Value adding = Value::object();
    adding.set("op", "documents");
    adding.set("command", std::move(add));
    zelvan::testing::wait(backend->call(std::move(adding)));
    zelvan::ui::GenerationTarget target;
    target.notesModel = QStringLiteral("gguf");
    target.prepareAttachments = false;
    // The job names the model by its file's digest.
    QFile modelFile(runtime.filePath("notes.gguf"));
    QVERIFY(modelFile.open(QIODevice::ReadOnly));
    // The digest covers the finished file, so the model may not be written again after this line.
    const QString modelId =
        "gguf/" + QString::fromLatin1(QCryptographicHash::hash(modelFile.readAll(), QCryptographicHash::Sha256).toHex());
    std::unique_ptr<zelvan::ui::GenerationSession> session;
    // A refusal here would otherwise end the test without its code and message.
    try {
      session = zelvan::testing::wait(zelvan::ui::GenerationSession::begin(
        api, clock, 6656, 16384, QString::fromStdString(id), modelId, target));
    } catch (const StorageFailure& refused) {
      QFAIL(qPrintable(refused.code() + ": " + refused.message()));
    }

    LocalLlamaJob job(api, clock);
    // The context length equals the 16384 given to the session above; keep the two the same.
    const Value plan = json(R"({"runtime_backend":"cpu","gpu_layers":0,"context_tokens":16384,"threads":2})");
    std::vector<Value> sentBodies;
    zelvan::ui::GenerationSession* running = session.get();
    // The session calls this with its prepared request and its checkpoint function. The prompt and
    // the schema are added here because `serve` only passes on what the request holds.
    const auto stage = [&](Value prepared, zelvan::ui::GenerationSession::CheckpointFunction checkpoint) {
      prepared.set("system_prompt", "Write the notes as JSON.");
      prepared.set("output_schema", zelvan::note_record::note_content_schema());
      // The status sink is empty, which the job allows, while hydrating and releasing go to the
      // session that owns the parts. `running` is a plain pointer, valid because `session` lives
      // until the end of the test.
      return job.run(
          noBoundary, plan, std::move(checkpoint),
          [running](std::size_t position, Value part) { return running->hydratePart(position, std::move(part), [] {}); },
          std::move(prepared), {}, [running] { return running->releaseImages(); }, settings);
    };
    // The helper gives a "no_failure" value when the task succeeds, so a real failure shows its
    // code and message in the comparison.
    const StorageFailure failure = zelvan::testing::failureOf(session->run(stage));
    QCOMPARE(failure.code() + ": " + failure.message(), QString("no_failure: The task succeeded."));

    const QStringList finishes = api.commands("finish");
    // Finishing twice would be as wrong as not finishing.
    QCOMPARE(finishes.size(), 1);
    bool stored = false;
    for (const QString& checkpoint : api.commands("checkpoint")) {
      const Value command = json(checkpoint.toUtf8());
      // Each complete checkpoint overwrites the result, so the last one decides; incomplete drafts
      // are passed over because they hold only part of the text.
      if (command.find("complete")->as_bool()) stored = command.find("raw")->as_string() == kNotes;
    }
    QVERIFY(stored);
    QCOMPARE(llamaFolders(temp_.path()), QStringList());
    // There is no pid record for the real server, so the process is looked for by the path it was
    // started from.
    QVERIFY(!processNaming(runtime.filePath("cpu/zelvan_llm_server")));
    zelvan::testing::wait(backend->close());
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(LocalLlamaJobTest)
#include "local_llama_job_test.moc"
