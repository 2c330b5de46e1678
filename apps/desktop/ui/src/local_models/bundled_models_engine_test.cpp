// The included models inside the controller over the real engine: the
// start-up copies every model meant for this machine out of the program's
// assets, the engine stores the settings that point at the copies, a
// user's own Whisper file is kept, and a restore points the settings back
// at the included copy.
#include "testing/controller_rig.h"

#include "qt_test.h"
#include "testing/model_file_fixture.h"

namespace bundled_engine_fixture {

using zelvan::testing::readModelFile;
using zelvan::testing::sha256Hex;

// A model file in two parts, the manifest's entry for it, and where the
// start-up copies it.
struct Included {
  QString kind;
  QByteArray bytes;
  QString extension;

  QString digest() const { return sha256Hex(bytes); }
  Value entry(const QString& dataFolder, const char* extra = "{}") const {
    Value model = controller_fixture::parsed(extra);
    model.set("kind", kind.toStdString());
    model.set("file", ("source" + extension).toStdString());
    model.set("sha256", digest().toStdString());
    model.set("bytes", std::int64_t(bytes.size()));
    Value parts = Value::array();
    const qsizetype half = bytes.size() / 2;
    for (const QByteArray& piece : {bytes.left(half), bytes.mid(half)}) {
      const QString key = "assets/offline_models/" + kind + ".part" + QString::number(parts.as_array().size());
      zelvan::testing::writeModelFile(dataFolder + "/" + key, piece);
      parts.push(key.toStdString());
    }
    model.set("parts", std::move(parts));
    return model;
  }
  QString copy(const QString& modelsRoot) const { return modelsRoot + "/models/" + kind + "-" + digest() + extension; }
};

QString textOf(const Value& settings, const char* key) {
  const Value* value = settings.find(key);
  return value && value->is_string() ? QString::fromStdString(value->as_string()) : QString();
}

}  // namespace bundled_engine_fixture

using namespace bundled_engine_fixture;

class BundledModelsEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void theStartUpCopiesTheIncludedModelsAndARestoreTakesThemBack() {
    QTemporaryDir dataFolder;
    const Included whisper{"whisper", QByteArray("whisper weights ").repeated(200), ".bin"};
    const Included vad{"vad", QByteArray("voice activity ").repeated(50), ".gguf"};
    const Included elsewhere{"gemma", QByteArray("another machine's model"), ".gguf"};
    Value models = Value::array();
    models.push(whisper.entry(dataFolder.path()));
    models.push(vad.entry(dataFolder.path(), R"({"platforms":["linux","windows"]})"));
    models.push(elsewhere.entry(dataFolder.path(), R"({"abis":["windows_x64"]})"));
    Value manifest = Value::object();
    manifest.set("models", std::move(models));
    zelvan::testing::writeModelFile(dataFolder.filePath("assets/offline_models/manifest.json"),
                                    QByteArray::fromStdString(*core::json::write(manifest)));
    // Verification receipts go to the test's own data folder.
    qputenv("XDG_DATA_HOME", dataFolder.filePath("xdg").toUtf8());

    controller_fixture::Rig rig(false, Value::object(), false, nullptr, [&](zelvan::ui::ControllerPlatform& platform) {
      platform.setUpModels = true;
      platform.dataFolder = dataFolder.path();
    });
    // The user chose a Whisper file of their own before.
    const QString own = rig.root.filePath("own-whisper.bin");
    zelvan::testing::writeModelFile(own, "the user's whisper");
    Value patch = Value::object();
    patch.set("whisper_path", own.toStdString());
    patch.set("whisper_sha256", sha256Hex("the user's whisper").toStdString());
    Value command = Value::object();
    command.set("op", "patch_settings");
    command.set("patch", std::move(patch));
    wait(rig.backend->call(std::move(command)));

    const auto stored = [&rig] {
      Value settings = Value::object();
      settings.set("op", "settings");
      return wait(rig.backend->call(std::move(settings)));
    };
    const QString modelsRoot = rig.root.filePath("models");
    wait(rig.controller->initialize(true));
    controller_fixture::spinUntil([&] { return !rig.controller->modelSetup().running(); });
    QCOMPARE(rig.controller->modelSetup().status(), QString("Included models are ready"));
    QCOMPARE(rig.controller->modelSetup().error(), std::nullopt);
    // Both copies are whole; the other machine's model is not copied.
    QCOMPARE(readModelFile(whisper.copy(modelsRoot)), whisper.bytes);
    QCOMPARE(readModelFile(vad.copy(modelsRoot)), vad.bytes);
    QVERIFY(!QFileInfo::exists(elsewhere.copy(modelsRoot)));
    QVERIFY(QDir(modelsRoot + "/models").entryList({"*.part"}, QDir::Files).isEmpty());
    Value settings = stored();
    QCOMPARE(textOf(settings, "vad_path"), vad.copy(modelsRoot));
    QCOMPARE(textOf(settings, "vad_sha256"), vad.digest());
    QCOMPARE(textOf(settings, "whisper_path"), own);
    QCOMPARE(textOf(settings, "gemma_path"), QString());
    // The controller took the engine's answer over, and the desktop jobs
    // that this desktop serves were told of it.
    QCOMPARE(textOf(rig.controller->settings(), "vad_path"), vad.copy(modelsRoot));
    const std::vector<QString> configured = controller_fixture::callsOf(*rig.record, "DesktopJobs.configure");
    QVERIFY(!configured.empty());
    const QString told = configured.back().mid(QString("DesktopJobs.configure ").size());
    QCOMPARE(textOf(controller_fixture::parsed(told.toStdString()), "vad_path"), vad.copy(modelsRoot));

    wait(rig.controller->restoreBundledModels());
    settings = stored();
    QCOMPARE(textOf(settings, "whisper_path"), whisper.copy(modelsRoot));
    QCOMPARE(textOf(settings, "whisper_sha256"), whisper.digest());
    QCOMPARE(textOf(settings, "whisper_model"), QString("base"));
    QCOMPARE(textOf(rig.controller->settings(), "whisper_path"), whisper.copy(modelsRoot));
    QCOMPARE(readModelFile(own), QByteArray("the user's whisper"));
    qunsetenv("XDG_DATA_HOME");
  }
};

ZELVAN_QT_TEST_MAIN(BundledModelsEngineTest)
#include "bundled_models_engine_test.moc"
