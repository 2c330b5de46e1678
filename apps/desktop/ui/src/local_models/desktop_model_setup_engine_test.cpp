// The desktop model setup inside the controller over the real engine: a
// runtime that ships the default model's files is followed without any
// download, the engine stores the installed model, and the selector shows
// it installed.
#include "testing/controller_rig.h"

#include <QLabel>

#include "fake_chat_server.h"
#include "home/screen_inputs.h"
#include "local_models/desktop_ai_install.h"
#include "local_models/desktop_model_selector.h"
#include "qt_test.h"
#include "testing/model_file_fixture.h"

namespace setup_engine_fixture {

// Digest as lower-level text, because the stored records hold std::string values rather than Qt
// strings.
std::string sha256Of(const QByteArray& bytes) { return zelvan::testing::sha256Hex(bytes).toStdString(); }

}  // namespace setup_engine_fixture

using namespace setup_engine_fixture;

// Runs the setup, the engine's stored settings and the selector panel in one process, so a
// mismatch between what the setup patches and what the panel reads shows up here.
class DesktopModelSetupEngineTest : public QObject {
  Q_OBJECT

 private slots:
  // Lays out a runtime folder with its manifest, lets the controller's setup follow it from empty
  // settings, then checks three places in turn: the patch that was sent, the settings read back
  // from the engine, and the labels of a newly built panel.
  void aShippedModelIsFollowedAndStored() {
    QTemporaryDir runtimeFolder;
    QTemporaryDir dataFolder;
    // The paths in the expected patch are built from this text and compared literally, so it has
    // to be the absolute form.
    const QString runtime = QFileInfo(runtimeFolder.path()).absoluteFilePath();
    zelvan::testing::FakeChatServer server;
    // The two files differ in size (3300 and 600 bytes) and content, so a record that swapped
    // model and projector would fail on bytes as well as on digest.
    const QByteArray model = QByteArray("gguf model ").repeated(300);
    const QByteArray projector = QByteArray("gguf projector ").repeated(40);
    zelvan::testing::writeModelFile(runtime + "/models/qwen3.5-4b/model.gguf", model);
    zelvan::testing::writeModelFile(runtime + "/models/qwen3.5-4b/mmproj.gguf", projector);
    Value files = Value::array();
    files.push(zelvan::testing::modelFileObject("model.gguf", model, "model", server.url("/model.gguf")));
    files.push(zelvan::testing::modelFileObject("mmproj.gguf", projector, "projector", server.url("/mmproj.gguf")));
    const Value manifest = zelvan::testing::runtimeManifest("qwen3.5-4b", "Qwen3.5 4B", std::move(files));
    zelvan::testing::writeModelFile(runtime + "/manifest.json", QByteArray::fromStdString(*core::json::write(manifest)));
    zelvan::testing::writeModelFile(dataFolder.filePath("assets/offline_models/manifest.json"), QByteArray("{\"models\":[]}"));
    // Both variables are process-wide. They have to be in place before the setup looks for the
    // runtime, and stay until its task has ended.
    qputenv(zelvan::ui::kDesktopAiRootVariable, runtime.toUtf8());
    // Verification receipts go to the test's own data folder.
    qputenv("XDG_DATA_HOME", dataFolder.filePath("xdg").toUtf8());

    controller_fixture::Rig rig(false, Value::object(), false, nullptr, [&](zelvan::ui::ControllerPlatform& platform) {
      platform.setUpModels = true;
      platform.dataFolder = dataFolder.path();
    });
    // Empty settings are the first-start case, which is why one patch carries the folder, the
    // model choice, the notes model and the installed record together.
    wait(rig.controller->desktopModelSetup().ensureCurrentBundle(Value::object()));
    qunsetenv(zelvan::ui::kDesktopAiRootVariable);
    qunsetenv("XDG_DATA_HOME");

    // The manifest's download addresses point at this server, so an attempted download would leave
    // a request here.
    QVERIFY(server.requests().empty());
    // The exact list also shows that there was a single patch, so comparing patches.at(0) below
    // covers what was stored.
    QCOMPARE(rig.calls(), (std::vector<std::string>{"settings", "patch_settings"}));
    const std::vector<Value> patches = controller_fixture::loggedPatches(rig.logPath);
    Value record = Value::object();
    record.set("label", "Qwen3.5 4B");
    record.set("path", (runtime + "/models/qwen3.5-4b/model.gguf").toStdString());
    record.set("sha256", sha256Of(model));
    record.set("bytes", std::int64_t(model.size()));
    record.set("projector_path", (runtime + "/models/qwen3.5-4b/mmproj.gguf").toStdString());
    record.set("projector_sha256", sha256Of(projector));
    record.set("projector_bytes", std::int64_t(projector.size()));
    Value installed = Value::object();
    installed.set("qwen3.5-4b", record);
    // The comparison is on written JSON, where member order counts; these entries must be set in
    // the order in which the setup writes them.
    Value expected = Value::object();
    expected.set("desktop_ai_root", runtime.toStdString());
    expected.set("desktop_model", "qwen3.5-4b");
    expected.set("notes_model", "gguf");
    expected.set("desktop_models", installed);
    QCOMPARE(QString::fromStdString(*core::json::write(patches.at(0))),
             QString::fromStdString(*core::json::write(expected)));

    Value command = Value::object();
    command.set("op", "settings");
    const Value stored = wait(rig.backend->call(std::move(command)));
    // The engine keeps the record's keys in its own order.
    const Value* kept = stored.find("desktop_models")->find("qwen3.5-4b");
    // Equal size plus a match for every expected member means the same record whatever the order
    // of its keys.
    QVERIFY(kept != nullptr && kept->as_object().size() == record.as_object().size());
    for (const auto& member : record.as_object()) {
      QVERIFY2(kept->find(member.name) != nullptr && *kept->find(member.name) == member.value, member.name.c_str());
    }
    QCOMPARE(QString::fromStdString(stored.find("notes_model")->as_string()), QString("gguf"));
    QCOMPARE(rig.controller->desktopModelSetup().status(), QString("Qwen3.5 4B is ready"));

    // The panel is built only after the installation, so its labels are read straight away without
    // waiting for a change notice.
    zelvan::ui::DesktopModelSelector panel(zelvan::ui::desktopModelSelectorInputs(*rig.controller));
    QStringList texts;
    for (const QLabel* label : panel.findChildren<QLabel*>()) texts << label->text();
    QVERIFY2(texts.contains("Qwen3.5 4B installed"), qPrintable(texts.join(" | ")));
  }
};

// The generated .moc file has to be included below because the Q_OBJECT class is declared in this
// source file.
ZELVAN_QT_TEST_MAIN(DesktopModelSetupEngineTest)
#include "desktop_model_setup_engine_test.moc"
