// The controller's model and recovery settings over the real engine (its
// commands read back from the logging engine) or the scripted one, with a
// scripted model lookup, GPU probe and recovery.
#include <QCryptographicHash>
#include <QRegularExpression>

#include "engine/format_error.h"
#include "local_models/desktop_ai_install.h"
#include "qt_test.h"
#include "testing/controller_rig.h"

using zelvan::ui::ControllerPlatform;
using zelvan::ui::FormatError;
using zelvan::ui::LegacyRecovery;
using zelvan::ui::RemoteGgufCandidates;
using zelvan::ui::RemoteGgufFile;
using zelvan::ui::StandInDesktopModelSetup;
using zelvan::ui::StandInDeviceSync;
using zelvan::ui::StandInLegacyRecovery;
using zelvan::ui::StandInModelSetup;
using zelvan::ui::StandInRemoteModelLookup;

namespace model_fixture {

using namespace controller_fixture;

// A rig whose model lookup, GPU probe and old-server recovery are the
// test's: the probe counts its runs and answers one GPU (with `gpuBytes`
// of dedicated memory free when set), the recovery is `recovery` (made for
// the "lan" it is given, which `lanGiven` keeps).
struct ModelRig {
  // The platform hook captures `this` and fills in the test's services while `rig` is being made.
  // The lambdas read the members when they are called, so a test may set `gpuBytes`, `steps` or
  // `failure` after the rig exists.
  explicit ModelRig(bool scripted, const Value& script = Value::object())
      : lookup(record), rig(scripted, script, false, nullptr, [this](ControllerPlatform& platform) {
          platform.remoteModels = &lookup;
          platform.gpuProbe = [this](QString, QString) { return probe(); };
          platform.resources = [this]() { return reading(); };
          platform.legacyRecovery = [this](Value lan) -> std::unique_ptr<LegacyRecovery> {
            // Kept before `lan` is moved into the recovery.
            lanGiven = lan;
            auto made = std::make_unique<StandInLegacyRecovery>(record, std::move(lan));
            made->steps = steps;
            made->summary = summary;
            made->failure = failure;
            // Points into the recovery, which the controller owns, so it may be read only while
            // that recovery lives.
            recoveryClosed = &made->closed;
            return made;
          };
        }) {}

  QCoro::Task<Value> probe() {
    probes += 1;
    Value device = parsed(R"({"id":"g0","label":"GPU","backend":"vulkan","memory_kind":"dedicated"})");
    // Without `gpuBytes` the device reports no memory at all, and the estimate then finds that the
    // model does not fit.
    if (gpuBytes) {
      device.set("total_bytes", *gpuBytes);
      device.set("available_bytes", *gpuBytes);
    }
    Value answer = parsed(R"({"schema":1,"devices":[]})");
    // `find` gives a pointer into `answer`, so the push changes the answer itself.
    answer.find("devices")->push(std::move(device));
    co_return answer;
  }
  QCoro::Task<Value> reading() { co_return Value(resources); }
  NotebookController& controller() { return *rig.controller; }
  StandInDesktopModelSetup& desktopSetup() {
    return static_cast<StandInDesktopModelSetup&>(controller().desktopModelSetup());
  }
  // A runtime folder whose manifest names one probe, as "desktop_ai_root".
  void useRuntime(bool useGpu) {
    // Writes the probe file as well as the manifest that names it, both under the rig's own
    // folder.
    const QString runtime = rig.root.filePath("runtime");
    writeFile(runtime + "/vulkan/gpu_probe");
    QFile manifest(runtime + "/manifest.json");
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    manifest.write(R"({"schema":1,"models":[],"runtime":{"variants":[{"backend":"vulkan","probe":"vulkan/gpu_probe"}]}})");
    manifest.close();
    Value settings = Value::object();
    settings.set("desktop_ai_root", runtime.toStdString());
    settings.set("use_gpu", useGpu);
    // Handed straight to the controller, so no command reaches the engine and the tests that
    // compare patches see just those of the action.
    controller().settingsChanged(settings);
  }

  std::shared_ptr<ServiceRecord> record = std::make_shared<ServiceRecord>();
  StandInRemoteModelLookup lookup;
  // How often the controller ran the real probe; stays 0 when the settings turn the GPU off.
  int probes = 0;
  std::optional<std::int64_t> gpuBytes;
  // The device's resource reading.
  Value resources = Value::object();
  // Empty until a recovery is made, which is how a test sees that none was.
  std::optional<Value> lanGiven;
  std::vector<QString> steps;
  QString summary;
  std::optional<StorageFailure> failure;
  bool* recoveryClosed = nullptr;
  // Must stay the last member. Its constructor runs the hook that uses `record` and `lookup`, so
  // they must exist before it, and they are destroyed after the controller that uses them.
  Rig rig;
};

// The "patch" of every "patch_settings" that reached the scripted engine.
std::vector<Value> scriptedPatches(Rig& rig) {
  std::vector<Value> patches;
  const Value calls = rig.scriptedCalls();
  for (const Value& call : calls.as_array()) {
    // The log also holds calls of other engine functions, which carry no command. The command is
    // JSON text inside the JSON log, hence the second parse.
    if (call.find("fn")->as_string() != "call") continue;
    const Value command = parsed(call.find("text")->as_string());
    if (command.find("op")->as_string() == "patch_settings") patches.push_back(*command.find("patch"));
  }
  return patches;
}

QString sha256Of(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Lists the temporary copies alone: installed models begin with their kind, such as "whisper-",
// and do not match.
QStringList importCopies(const QString& root) {
  return QDir(root + "/models").entryList({"import-*"}, QDir::Files);
}

// A file of `bytes` bytes that differ from block to block.
void writeFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  // qFatal ends the whole run, so a test never goes on with a missing or short file.
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) qFatal("cannot write the model");
}

// A model file of `bytes` bytes that begins as a GGUF file of version 3.
QByteArray writeModel(const QString& path, qint64 bytes) {
  QByteArray content(static_cast<qsizetype>(bytes), Qt::Uninitialized);
  // The pattern shifts by one with each 4096 bytes: at 4095 the second term is 0 and at 4096 it is
  // 1, so the byte at 4096 is 1 where plain repetition would give 0.
  for (qsizetype i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  // The length is given because the head holds zero bytes, at which a plain C string would end.
  // Eight bytes replace eight, so the file keeps its size as long as `bytes` is at least 8.
  content.replace(0, 8, QByteArray("GGUF\x03\0\0\0", 8));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) qFatal("cannot write the model");
  return content;
}

// `done` is a reference to the test's variable, so the test must wait for it before it returns. It
// is also set after a failed import, since the controller turns the failure into its message.
QCoro::Task<> importSpeechModel(NotebookController& controller, QString path, bool& done) {
  co_await controller.importModel(path, true, QStringLiteral("base"));
  done = true;
}

RemoteGgufFile tinyFile(const QString& path) { return {path, 10, QString(64, QLatin1Char('a'))}; }

// The default repository is the one that the link "owner/tiny" names. runModelCheck compares the
// two when it decides whether a listing can be reused.
RemoteGgufCandidates tinyListing(std::vector<RemoteGgufFile> files, const QString& repository = "owner/tiny") {
  return {repository, "r1", std::move(files), std::nullopt};
}

// One model in the form in which it is stored under "custom_desktop_models"; it makes an id known
// to setDesktopModel.
const char* const kFit =
    R"({"label":"Tiny","repository":"owner/tiny","revision":"r1","quantization":"Q4",)"
    R"("files":[{"role":"model","file":"tiny.gguf","bytes":10,"sha256":"ab","url":"u"}]})";

}  // namespace model_fixture

using namespace model_fixture;

// Each test builds its own rig, drives one action of the controller to its end and compares what
// reached the engine, the recorded services and the state the interface reads. A slot ending in
// "_data" gives the rows for the test of the same name.
class ControllerModelsTest : public QObject {
  Q_OBJECT

  QTemporaryDir data_;

 private slots:
  // Qt runs this once, before the first test, and the variable then holds for the whole process.
  // The folder is a member and so outlives every test.
  void initTestCase() {
    // The receipts of verified model files stay in the test's folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(data_.path()));
  }

  void modelPreferencesTrimTheLanguage_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("useGpu");
    QTest::addColumn<bool>("useVad");
    QTest::addColumn<QString>("patch");
    // Three blanks trim to nothing, which must be stored as null and not as an empty string.
    QTest::newRow("blanks store none") << "   " << true << false
                                       << R"({"language":null,"use_gpu":true,"use_vad":false})";
    QTest::newRow("trimmed") << " de " << false << true << R"({"language":"de","use_gpu":false,"use_vad":true})";
  }
  void modelPreferencesTrimTheLanguage() {
    QFETCH(QString, language);
    QFETCH(bool, useGpu);
    QFETCH(bool, useVad);
    QFETCH(QString, patch);
    Rig rig(false);
    wait(rig.controller->saveModelPreferences(language, useGpu, useVad));
    QCOMPARE(rig.controller->message(), std::nullopt);
    // The whole list is compared: exactly one patch, with these three members and no others.
    QCOMPARE(loggedPatches(rig.logPath), std::vector<Value>{parsed(patch.toStdString())});
  }

  void disconnectingRecoveryClearsTheServerOnly() {
    Rig rig(false);
    wait(rig.controller->disconnectRecovery());
    // The patch holds "lan" alone, so an additional member or a second patch would fail the test.
    QCOMPARE(loggedPatches(rig.logPath), std::vector<Value>{parsed(R"({"lan":null})")});
    QCOMPARE(rig.controller->message(), NotebookController::kRecoveryDisconnected);
  }

  void serverRecovery_data() {
    QTest::addColumn<bool>("keepOnDevice");
    QTest::addColumn<bool>("withServer");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("made");
    QTest::addColumn<QString>("message");
    const QString summary = "Recovered 2 recordings. Server copies remain available. Nothing was uploaded.";
    QTest::newRow("recovered") << false << true << false << true << summary;
    // The recovery is made and then fails, so this row shows that it is closed and its message
    // kept after an error as well.
    QTest::newRow("failed") << false << true << true << true
                            << "A server copy failed validation. Existing notes and completed imports are retained.";
    // A server is present here, so it is the setting that prevents the recovery and not a missing
    // address.
    QTest::newRow("keep on device") << true << true << false << false << NotebookController::kRecoveryLocalOnly;
    // The empty text means that no message is expected, as the comparison below reads a missing
    // message as empty.
    QTest::newRow("no old server") << false << false << false << false << QString();
  }
  void serverRecovery() {
    QFETCH(bool, keepOnDevice);
    QFETCH(bool, withServer);
    QFETCH(bool, fails);
    QFETCH(bool, made);
    QFETCH(QString, message);
    ModelRig models(false);
    models.steps = {"Recovering recording 1 of 2", "Recovering recording 2 of 2"};
    models.summary = "Recovered 2 recordings. Server copies remain available. Nothing was uploaded.";
    if (fails) {
      models.failure = StorageFailure(
          "corrupt_transfer", "A server copy failed validation. Existing notes and completed imports are retained.");
    } else {
      models.failure.reset();
    }
    // Set on the controller's own device service, which runServerRecovery asks before anything
    // else.
    static_cast<StandInDeviceSync&>(models.controller().devices()).keepsOnDevice = keepOnDevice;
    const Value lan = parsed(R"({"url":"https:\u002f\u002fold.example","certificate_pem":"PEM"})");
    if (withServer) {
      Value settings = Value::object();
      settings.set("lan", lan);
      models.controller().settingsChanged(settings);
    }
    std::vector<QString> progress;
    // The signal also fires for changes that have nothing to do with the progress. Empty texts and
    // repeats are dropped, so a run of A, A, empty, B is kept as A, B and can be compared with the
    // steps.
    QObject::connect(&models.controller(), &NotebookController::changed, &models.controller(),
                     [&]() {
                       const QString& text = models.controller().progress();
                       if (!text.isEmpty() && (progress.empty() || progress.back() != text)) progress.push_back(text);
                     });
    wait(models.controller().recoverServerCopies());

    QCOMPARE(models.lanGiven.has_value(), made);
    if (made) {
      // The recovery gets the "lan" object from the settings whole and unchanged.
      QCOMPARE(*models.lanGiven, lan);
      QCOMPARE(progress, models.steps);
      // Exactly one close, in the failing row too.
      QCOMPARE(callsOf(*models.record, "LegacyRecovery.close").size(), std::size_t{1});
    }
    QVERIFY(!models.controller().recoveringServerCopies());
    QCOMPARE(models.controller().message().value_or(QString()), message);
    // Recovering writes no settings: the old server stays stored until the user disconnects it.
    QCOMPARE(loggedPatches(models.rig.logPath), std::vector<Value>{});
  }

  void removingCustomModels_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("patch");
    QTest::addColumn<bool>("folderRemoved");
    // The model is also the stored choice, so the patch must name the default model next to the
    // two reduced lists.
    QTest::newRow("the chosen one") << "hf-owner-tiny"
                                    << R"({"custom_desktop_models":{"hf-other":{"label":"O"}},)"
                                       R"("desktop_models":{"hf-other":{}},"desktop_model":"qwen3.5-4b"})"
                                    << true;
    // The choice is a different model, so the patch has no "desktop_model" and the folder of
    // "hf-owner-tiny" stays.
    QTest::newRow("another one") << "hf-other"
                                 << R"({"custom_desktop_models":{"hf-owner-tiny":{"label":"T"}},)"
                                    R"("desktop_models":{"hf-owner-tiny":{}}})"
                                 << false;
    QTest::newRow("a built-in model") << "qwen3.5-9b" << QString() << false;
    // The prefix with nothing behind it is no custom id and is refused like a built-in one.
    QTest::newRow("not of the custom form") << "hf-" << QString() << false;
  }
  void removingCustomModels() {
    QFETCH(QString, id);
    QFETCH(QString, patch);
    QFETCH(bool, folderRemoved);
    const std::string stored = okEnvelope(
        R"({"custom_desktop_models":{"hf-owner-tiny":{"label":"T"},"hf-other":{"label":"O"}},)"
        R"("desktop_models":{"hf-owner-tiny":{},"hf-other":{}},"desktop_model":"hf-owner-tiny"})");
    Rig rig(true, FakeNotebook::answers("call", {stored.c_str()}));
    // Downloads lie under the shared model folder that the controller was
    // given, not under the workspace's notebook root.
    const QString models = rig.root.filePath("models");
    const QString folder = zelvan::ui::desktopModelFolder(models, "hf-owner-tiny");
    const QString builtIn = zelvan::ui::desktopModelFolder(models, "qwen3.5-9b") + "/model.gguf";
    writeFile(folder + "/model.gguf");
    writeFile(builtIn);
    wait(rig.controller->removeCustomDesktopModel(id));

    QCOMPARE(scriptedPatches(rig), patchesOf(patch.toStdString()));
    // A refused id causes no engine call at all, not even the reading of the settings.
    QCOMPARE(rig.calls().empty(), patch.isEmpty());
    QCOMPARE(QFileInfo::exists(folder), !folderRemoved);
    // Holds in each row: the neighbouring folder of a built-in model is never touched.
    QVERIFY(QFileInfo::exists(builtIn));
  }

  void choosingADesktopModel_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("setupRunning");
    QTest::addColumn<QString>("started");
    QTest::newRow("built in") << "qwen3.5-9b" << false << "DesktopModelSetup.start qwen3.5-9b download";
    QTest::newRow("custom") << "hf-owner-tiny" << false << "DesktopModelSetup.start hf-owner-tiny download";
    // Has the custom form but is in neither list, so no setup may start.
    QTest::newRow("unknown") << "hf-unknown" << false << QString();
    QTest::newRow("while a setup runs") << "qwen3.5-9b" << true << QString();
  }
  void choosingADesktopModel() {
    QFETCH(QString, id);
    QFETCH(bool, setupRunning);
    QFETCH(QString, started);
    Rig rig(false);
    auto& setup = static_cast<StandInDesktopModelSetup&>(rig.controller->desktopModelSetup());
    // Set before the choice, so the controller sees a setup in progress and ignores an id that it
    // would otherwise accept.
    setup.busy = setupRunning;
    // "hf-owner-tiny" is known only through these settings, while "qwen3.5-9b" needs no entry.
    rig.controller->settingsChanged(parsed(std::string(R"({"custom_desktop_models":{"hf-owner-tiny":)") + kFit + "}}"));
    wait(rig.controller->setDesktopModel(id));
    const std::vector<QString> expected = started.isEmpty() ? std::vector<QString>{} : std::vector<QString>{started};
    // "download" in the expected text records the `true` that setDesktopModel passes to the setup.
    QCOMPARE(callsOf(*rig.record, "DesktopModelSetup.start"), expected);
  }

  void aModelCheckNeverThrows_data() {
    // Says where the check fails: 0 at the link itself, 1 in the lookup with a message of its own,
    // 2 in the lookup with a general exception, 3 in the model's header.
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("error");
    QTest::newRow("no link") << 0
                             << "Paste a Hugging Face repository or .gguf file link (" +
                                    NotebookController::kModelLinkExample + ").";
    QTest::newRow("lookup refused") << 1 << "No GGUF files were found.";
    QTest::newRow("unreachable") << 2 << NotebookController::kModelHubUnreachable;
    QTest::newRow("malformed header") << 3 << NotebookController::kModelUnreadable + "Invalid GGUF magic";
  }
  void aModelCheckNeverThrows() {
    QFETCH(int, failure);
    QFETCH(QString, error);
    ModelRig models(false);
    if (failure == 1) models.lookup.lookupFailure = std::make_exception_ptr(StorageFailure("model_lookup", error));
    // The text "offline" must not show: a general exception ends in the last handler, which gives
    // the fixed message about the hub.
    if (failure == 2) models.lookup.lookupFailure = std::make_exception_ptr(std::runtime_error("offline"));
    if (failure == 3) models.lookup.malformed = QStringLiteral("Invalid GGUF magic");
    // One file only, so the check goes on to the metadata by itself, which row 3 needs to reach
    // its failure.
    models.lookup.listing = tinyListing({tinyFile("tiny.gguf")});
    wait(models.controller().checkCustomDesktopModel(failure == 0 ? "not a link" : "owner/tiny"));
    QCOMPARE(models.controller().remoteGgufError(), std::optional<QString>(error));
    // The flag must be down after a failure too, or no later check could start.
    QVERIFY(!models.controller().checkingRemoteGguf());
    QVERIFY(!models.controller().remoteGgufFit());
  }

  void aRepositoryOfTwoFilesWaitsForTheChoice() {
    ModelRig models(false);
    models.lookup.listing = tinyListing({tinyFile("tiny-q4.gguf"), tinyFile("tiny-q8.gguf")});
    wait(models.controller().checkCustomDesktopModel("owner/tiny"));
    // No file, no fit and no error together mean that the check waits for the user; the listing is
    // kept for the choice.
    QCOMPARE(models.controller().remoteGgufFile(), std::nullopt);
    QVERIFY(!models.controller().remoteGgufFit());
    QCOMPARE(models.controller().remoteGgufError(), std::nullopt);
    QCOMPARE(models.controller().remoteGguf()->files.size(), std::size_t{2});

    wait(models.controller().checkCustomDesktopModel("owner/tiny", tinyFile("tiny-q8.gguf")));
    // Still one listing after two checks, because the second gives a file of the repository
    // already listed.
    QCOMPARE(callsOf(*models.record, "RemoteModelLookup.candidates").size(), std::size_t{1});
    QCOMPARE(callsOf(*models.record, "RemoteModelLookup.metadata"),
             std::vector<QString>{"RemoteModelLookup.metadata owner/tiny r1 tiny-q8.gguf"});
    QCOMPARE(models.controller().remoteGgufFile()->path, QString("tiny-q8.gguf"));
    // The id joins the repository and the file without its ending: "owner/tiny" and "tiny-q8.gguf"
    // give "hf-owner-tiny-tiny-q8".
    QCOMPARE(models.controller().remoteGgufFit()->id, QStringLiteral("hf-owner-tiny-tiny-q8"));

    // Another repository is listed again even with a file.
    models.lookup.listing = tinyListing({tinyFile("other.gguf")}, "owner/other");
    wait(models.controller().checkCustomDesktopModel("owner/other", tinyFile("other.gguf")));
    QCOMPARE(callsOf(*models.record, "RemoteModelLookup.candidates").size(), std::size_t{2});
  }

  void theFitUsesTheGpuOnlyWhenAllowed_data() {
    QTest::addColumn<bool>("useGpu");
    QTest::newRow("GPU allowed") << true;
    QTest::newRow("processor only") << false;
  }
  void theFitUsesTheGpuOnlyWhenAllowed() {
    QFETCH(bool, useGpu);
    ModelRig models(false);
    models.useRuntime(useGpu);
    // 8 GiB, set in both rows, so it is the setting alone that decides where the model runs.
    models.gpuBytes = std::int64_t(8) << 30;
    models.lookup.listing = tinyListing({tinyFile("tiny.gguf")});
    wait(models.controller().checkCustomDesktopModel("owner/tiny"));
    // With the GPU turned off the real probe is not even run, as noGpuProbe answers in its place.
    QCOMPARE(models.probes, useGpu ? 1 : 0);
    QCOMPARE(models.controller().remoteGgufFit()->target, useGpu ? QString("GPU") : QString("CPU and system memory"));
    // The check also stores the snapshot it used, so the controller shows no device when the GPU
    // was left out.
    QCOMPARE(models.controller().desktopGpu()->devices().size(), std::size_t(useGpu ? 1 : 0));
  }

  // The estimate on the processor is measured against the device's memory
  // reading, less its reserve.
  void theFitMeasuresTheDevicesMemory() {
    ModelRig models(false);
    models.useRuntime(false);
    // 16 GiB free of 32 GiB in all. With the GPU off, these readings alone decide the fit.
    models.resources.set("available_memory_bytes", std::int64_t(16) << 30);
    models.resources.set("total_memory_bytes", std::int64_t(32) << 30);
    models.lookup.listing = tinyListing({tinyFile("tiny.gguf")});
    wait(models.controller().checkCustomDesktopModel("owner/tiny"));
    QCOMPARE(models.controller().desktopGpu()->availableMemoryBytes(), std::optional<std::int64_t>(16LL << 30));
    const auto& fit = models.controller().remoteGgufFit();
    QCOMPARE(fit->target, QString("CPU and system memory"));
    // The free 16 GiB less a reserve of 2 GiB leave 14 GiB; the total of 32 GiB is not what the
    // model may use.
    QCOMPARE(fit->usableBytes, std::int64_t(14) << 30);
    QVERIFY(fit->fits);
  }

  void installingAFittingModelSavesItThenSetsItUp_data() {
    QTest::addColumn<bool>("fits");
    QTest::newRow("fits") << true;
    QTest::newRow("too large") << false;
  }
  void installingAFittingModelSavesItThenSetsItUp() {
    QFETCH(bool, fits);
    const std::string stored = okEnvelope(R"({"custom_desktop_models":{"hf-kept":{"label":"K"}}})");
    ModelRig models(true, FakeNotebook::answers("call", {stored.c_str()}));
    models.useRuntime(true);
    // In the other row the GPU reports no memory, which makes the fit fail without a larger model.
    if (fits) models.gpuBytes = std::int64_t(8) << 30;
    models.lookup.listing = tinyListing({tinyFile("tiny.gguf")});
    wait(models.controller().checkCustomDesktopModel("owner/tiny"));
    QCOMPARE(models.controller().remoteGgufFit()->fits, fits);
    // When the model does not fit, this returns at its first test, so neither a patch nor a start
    // may follow.
    wait(models.controller().installCustomDesktopModel());

    std::vector<Value> patches;
    if (fits) {
      // The stored "hf-kept" must be in the patch beside the new model, or the install would drop
      // it from the settings.
      Value custom = parsed(R"({"hf-kept":{"label":"K"}})");
      custom.set("hf-owner-tiny-tiny", models.controller().remoteGgufFit()->spec());
      patches.push_back(Value::object());
      patches.back().set("custom_desktop_models", std::move(custom));
    }
    QCOMPARE(scriptedPatches(models.rig), patches);
    const std::vector<QString> started =
        fits ? std::vector<QString>{"DesktopModelSetup.start hf-owner-tiny-tiny download"} : std::vector<QString>{};
    // The setup gets the id under which the model was just saved.
    QCOMPARE(callsOf(*models.rig.record, "DesktopModelSetup.start"), started);
  }

  void refreshingTheGpuKeepsTheSnapshot() {
    ModelRig models(false);
    models.useRuntime(true);
    // No snapshot exists before the first refresh, so the one found below must come from it.
    QVERIFY(!models.controller().desktopGpu());
    wait(models.controller().refreshDesktopGpu());
    QCOMPARE(models.probes, 1);
    QVERIFY(!models.controller().refreshingGpu());
    QCOMPARE(models.controller().desktopGpu()->devices().size(), std::size_t{1});
    // The number rises by one as a refresh starts, so the first refresh has 1.
    QCOMPARE(models.controller().gpuGeneration(), std::int64_t{1});
  }

  void restoringRunsTheSetupsInOrder() {
    Rig rig(false);
    wait(rig.controller->restoreBundledModels());
    std::vector<QString> steps;
    // Other recorded calls are passed over. The three that matter keep the order in which they
    // were made, and that order is what is compared.
    for (const QString& call : rig.record->calls) {
      if (call == "ModelSetup.start restore" || call == "StreamingPreviewModels.refresh" ||
          call == "DesktopModelSetup.ensureCurrentBundle") {
        steps.push_back(call);
      }
    }
    QCOMPARE(steps, (std::vector<QString>{"ModelSetup.start restore", "StreamingPreviewModels.refresh",
                                          "DesktopModelSetup.ensureCurrentBundle"}));
  }

  // A speech model is copied under a temporary name while a checkpoint
  // holds it, then hashed, moved by its digest and pinned.
  void aSpeechModelImportIsCopiedHashedMovedAndPinned() {
    Rig rig(false);
    QTemporaryDir source;
    const QString path = source.filePath("ggml-base.bin");
    // Three full blocks and 17 bytes, so the last read is a short one. If it were written as a
    // full block, or dropped, the content and the digest would differ.
    const QByteArray content = writeModel(path, 3 * NotebookController::kImportBlockBytes + 17);
    // Paused before the import starts, so the copy is held at its first checkpoint, when its file
    // exists but nothing has been written to it.
    rig.controller->cooperativeWork().pause();
    bool done = false;
    // Started detached, because waiting for an import that is held would never return.
    zelvan::ui::runDetached(importSpeechModel(*rig.controller, path, done));
    spinUntil([&]() { return !importCopies(rig.root.path()).isEmpty(); });
    const QStringList copies = importCopies(rig.root.path());
    QCOMPARE(copies.size(), 1);
    // The digits are microseconds since 1970, a count that has had 16 digits since 2001.
    QVERIFY(QRegularExpression("^import-[0-9]{16,}\\.bin$").match(copies.front()).hasMatch());
    QCOMPARE(rig.controller->progress(), NotebookController::kImportProgress);
    rig.controller->cooperativeWork().resume();
    spinUntil([&]() { return done; });
    QVERIFY(done);

    const QString digest = sha256Of(content);
    const QString target = rig.root.filePath("models/whisper-" + digest + ".bin");
    QFile installed(target);
    QVERIFY(installed.open(QIODevice::ReadOnly));
    // The installed file is compared with the source byte by byte, so a lost or doubled block
    // would show.
    QVERIFY(installed.readAll() == content);
    // Nothing is left under the temporary name, as the file was moved to its target.
    QCOMPARE(importCopies(rig.root.path()), QStringList());
    Value patch = Value::object();
    patch.set("whisper_path", target.toStdString());
    patch.set("whisper_sha256", digest.toStdString());
    patch.set("whisper_model", "base");
    QCOMPARE(loggedPatches(rig.logPath), std::vector<Value>{patch});
    // An import that succeeds leaves no message and clears its progress text.
    QCOMPARE(rig.controller->message(), std::nullopt);
    QVERIFY(rig.controller->progress().isEmpty());
  }

  // A file that does not begin as a model file of its kind is refused with
  // the reason before it is hashed: the settings keep the model they had
  // and nothing is left in the models' folder.
  void aFileThatIsNotAModelIsRefused_data() {
    QTest::addColumn<bool>("whisper");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("reason");
    // 14 bytes 70 times, 980 in all, so the refusal comes from the content and not from a file
    // that is too short.
    const QByteArray text = QByteArray("Shopping list\n").repeated(70);
    QTest::newRow("a text file as a speech model") << true << text << "Not a GGUF file";
    // The four letters are right, but the version behind them needs four bytes and has three.
    QTest::newRow("a speech model of seven bytes") << true << QByteArray("GGUF\x03\0\0", 7) << "Not a GGUF file";
    // The letters are right and the head is long enough, so the version is what gets refused.
    QTest::newRow("a speech model of GGUF version 1")
        << true << QByteArray("GGUF\x01\0\0\0", 8) + text << "Unsupported GGUF version 1";
    // An import that is not for speech takes its kind from "notes_model", which the settings below
    // set to "qwen".
    QTest::newRow("a text file as the Qwen notes model") << false << text << "Not a GGUF file";
  }
  void aFileThatIsNotAModelIsRefused() {
    QFETCH(bool, whisper);
    QFETCH(QByteArray, content);
    QFETCH(QString, reason);
    Rig rig(false);
    Value settings = Value::object();
    settings.set("notes_model", "qwen");
    // Old paths for both kinds, so each row can show that its pin survives the refusal.
    settings.set("whisper_path", "/models/whisper-old.bin");
    settings.set("qwen_path", "/models/qwen-old.gguf");
    rig.controller->settingsChanged(settings);
    QTemporaryDir source;
    const QString path = source.filePath("model.bin");
    writeFile(path, content);
    wait(rig.controller->importModel(path, whisper, QStringLiteral("base")));

    QCOMPARE(rig.controller->message(), std::optional<QString>(NotebookController::kModelUnreadable + reason));
    QCOMPARE(loggedPatches(rig.logPath), std::vector<Value>{});
    // The head is checked before the digest is known, so the engine is never asked about the file.
    QCOMPARE(loggedCommands(rig.logPath, "validate_model"), std::vector<Value>{});
    QCOMPARE(QDir(rig.root.filePath("models")).entryList(QDir::Files), QStringList());
    QCOMPARE(*rig.controller->settings().find("whisper_path"), Value("/models/whisper-old.bin"));
    QCOMPARE(*rig.controller->settings().find("qwen_path"), Value("/models/qwen-old.gguf"));
    QVERIFY(rig.controller->progress().isEmpty());
  }

  void aNotesModelImportIsNamedByItsKind_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("extension");
    // Empty settings take the fallback of runModelImport, kind "gemma" with the ending "litertlm".
    QTest::newRow("no notes model") << "{}" << "gemma" << "litertlm";
    QTest::newRow("qwen") << R"({"notes_model":"qwen"})" << "qwen" << "gguf";
  }
  void aNotesModelImportIsNamedByItsKind() {
    QFETCH(QString, settings);
    QFETCH(QString, kind);
    QFETCH(QString, extension);
    const std::string valid = okEnvelope(R"({"valid":true})");
    const std::string patched = okEnvelope("{}");
    // The answers are used in order: the first goes to "validate_model", the second to the patch
    // that follows.
    Rig rig(true, FakeNotebook::answers("call", {valid.c_str(), patched.c_str()}));
    rig.controller->settingsChanged(parsed(settings.toStdString()));
    QTemporaryDir source;
    // Begins as a GGUF file, which the "qwen" row needs to pass the head check; for "gemma" the
    // head is not looked at.
    const QByteArray content = writeModel(source.filePath("notes.model"), 1000);
    wait(rig.controller->importModel(source.filePath("notes.model"), false));

    const QString digest = sha256Of(content);
    const QString target = rig.root.filePath("models/" + kind + "-" + digest + "." + extension);
    QVERIFY(QFile::exists(target));
    std::vector<Value> commands;
    const Value calls = rig.scriptedCalls();
    for (const Value& call : calls.as_array()) commands.push_back(parsed(call.find("text")->as_string()));
    QVERIFY(commands.size() >= 2);
    Value validate = Value::object();
    validate.set("op", "validate_model");
    validate.set("kind", kind.toStdString());
    validate.set("sha256", digest.toStdString());
    // The question comes first and carries the digest of the content, so the engine judges the
    // file by what it holds and not by its name.
    QCOMPARE(commands[0], validate);
    Value patch = Value::object();
    patch.set((kind + "_path").toStdString(), target.toStdString());
    patch.set((kind + "_sha256").toStdString(), digest.toStdString());
    // The patch has the path and the digest only; "whisper_model" belongs to speech models and
    // must be absent.
    QCOMPARE(*commands[1].find("patch"), patch);
  }

  // A notes model that the engine does not support: nothing is pinned and
  // no copy is left. The real engine checks the Qwen model's digest.
  void anUnsupportedNotesModelLeavesThePinsAndNoCopy_data() {
    QTest::addColumn<bool>("scripted");
    QTest::addColumn<QString>("kind");
    QTest::newRow("refused by the scripted engine") << true << "gemma";
    QTest::newRow("refused by the real engine") << false << "qwen";
  }
  void anUnsupportedNotesModelLeavesThePinsAndNoCopy() {
    QFETCH(bool, scripted);
    QFETCH(QString, kind);
    const std::string invalid = okEnvelope(R"({"valid":false})");
    Rig rig(scripted, FakeNotebook::answers("call", {invalid.c_str()}));
    Value settings = Value::object();
    // The "gemma" row sets no notes model and relies on the fallback.
    if (kind == "qwen") settings.set("notes_model", "qwen");
    settings.set("gemma_path", "/models/old.litertlm");
    rig.controller->settingsChanged(settings);
    QTemporaryDir source;
    // The head is valid, so the import gets past that check and it is the engine that refuses the
    // digest.
    const QByteArray content = writeModel(source.filePath("notes.model"), 2000);
    wait(rig.controller->importModel(source.filePath("notes.model"), false));

    std::vector<Value> commands;
    // The two engines are read in different ways: the scripted one keeps its raw calls, the real
    // one is read back from its log.
    if (scripted) {
      const Value calls = rig.scriptedCalls();
      for (const Value& call : calls.as_array()) commands.push_back(parsed(call.find("text")->as_string()));
    } else {
      commands = loggedCommands(rig.logPath, "validate_model");
      for (const Value& patch : loggedPatches(rig.logPath)) commands.push_back(patch);
    }
    Value validate = Value::object();
    validate.set("op", "validate_model");
    validate.set("kind", kind.toStdString());
    validate.set("sha256", sha256Of(content).toStdString());
    QVERIFY(!commands.empty());
    QCOMPARE(commands.front(), validate);
    for (const Value& command : commands) {
      QVERIFY(command.find("op") == nullptr || *command.find("op") != Value("patch_settings"));
    }
    QVERIFY(rig.controller->message().value_or(QString()).startsWith("Choose Qwen3.5-0.8B-Q4_K_M.gguf"));
    QCOMPARE(rig.controller->message(), std::optional<QString>(NotebookController::kModelMismatch));
    QCOMPARE(QDir(rig.root.filePath("models")).entryList(QDir::Files), QStringList());
    // The pin of the old model is as it was before the import.
    QCOMPARE(*rig.controller->settings().find("gemma_path"), Value("/models/old.litertlm"));
  }

  void aFailedCopyLeavesNoCopy_data() {
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("cancelled at a checkpoint") << true;
    QTest::newRow("unreadable source") << false;
  }
  void aFailedCopyLeavesNoCopy() {
    QFETCH(bool, cancelled);
    Rig rig(false);
    QTemporaryDir source;
    const QString path = source.filePath("ggml-base.bin");
    if (cancelled) {
      writeModel(path, 2 * NotebookController::kImportBlockBytes);
      // Holds the import at its first checkpoint, so the cancel below meets a copy that is open
      // and unfinished.
      rig.controller->cooperativeWork().pause();
    }
    bool done = false;
    // In the other row no file was written at `path`, so opening the source fails before a copy is
    // made.
    zelvan::ui::runDetached(importSpeechModel(*rig.controller, path, done));
    if (cancelled) {
      spinUntil([&]() { return !importCopies(rig.root.path()).isEmpty(); });
      QCOMPARE(importCopies(rig.root.path()).size(), 1);
      // Ends the wait at the checkpoint with an exception, which passes through runModelImport and
      // its cleanup.
      rig.controller->cooperativeWork().cancel();
    }
    spinUntil([&]() { return done; });
    QVERIFY(done);
    QCOMPARE(importCopies(rig.root.path()), QStringList());
    QCOMPARE(loggedPatches(rig.logPath), std::vector<Value>{});
    // The cancel brings its own message to the user, while the system error of a source that
    // cannot be opened is shown as the general failure text.
    const QString expected = cancelled ? zelvan::ui::CooperativeWork::cancelledFailure().message()
                                       : NotebookController::kOperationFailed;
    QCOMPARE(rig.controller->message(), std::optional<QString>(expected));
  }
};

ZELVAN_QT_TEST_GUILESS_MAIN(ControllerModelsTest)
#include "controller_models_test.moc"
