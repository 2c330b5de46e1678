// A custom desktop model from the model hub over the real engine: the
// controller checks a repository on a loopback hub, the install stores the
// model's entry in the engine's settings as the hub lookup estimated it,
// and the setup downloads the file from the hub.
#include "testing/controller_rig.h"

#include <QSslConfiguration>

#include "account_service_settings.h"
#include "fake_chat_server.h"
#include "local_models/desktop_ai_install.h"
#include "local_models/model_hub.h"
#include "qt_test.h"
#include "testing/gguf_writer.h"
#include "testing/model_file_fixture.h"

namespace custom_model_engine_fixture {

using controller_fixture::parsed;

using zelvan::testing::ChatReply;

// Forty hexadecimal digits, the form of a commit id. The lookup resolves "main" to this revision
// and fetches the file under it, so the stored entry names a fixed state of the repository.
const QByteArray kRevision = "0123456789abcdef0123456789abcdef01234567";
const QByteArray kModelFile = "Model.Name-Q4_K_M.gguf";
const QByteArray kResolvePath = "/Org/Model.Name-GGUF/resolve/" + kRevision + "/" + kModelFile;
// Widened before the shift, because 16 << 30 does not fit a 32-bit int. The result is 17179869184
// bytes, or 16 GiB.
constexpr std::int64_t kGpuBytes = std::int64_t{16} << 30;

// Builds a GGUF file with just the metadata set here, so the header the lookup reads is nearly the
// whole file. The bytes are read back from disk because the hub serves them and the test computes
// their size and digest from them.
QByteArray tinyModel(const QTemporaryDir& folder) {
  ggml_runtime::testing::GgufWriter writer;
  writer.set_string("general.architecture", "llama")
      .set_u32("llama.block_count", 2)
      .set_u32("llama.attention.head_count", 4)
      .set_u32("llama.embedding_length", 64)
      .set_u32("llama.context_length", 131072);
  const QString path = folder.filePath(QString::fromLatin1(kModelFile));
  writer.write(path.toStdString());
  return zelvan::testing::readModelFile(path);
}

// Sends the complete body for either status. A 206 also needs a Content-Range whose end is
// inclusive: a body of 300 bytes gives "bytes 0-299/300". That describes the whole file as one
// range, which is enough for a model this small.
ChatReply fileReply(const QByteArray& body, int status) {
  ChatReply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Length", QByteArray::number(body.size()));
  if (status == 206) {
    reply.headers.emplace_back("Content-Range",
                               "bytes 0-" + QByteArray::number(body.size() - 1) + "/" + QByteArray::number(body.size()));
  }
  reply.pieces.push_back({body});
  return reply;
}

// Reports one dedicated device with all of its memory available, so whether the tiny model fits
// does not depend on the machine running the test.
QCoro::Task<Value> dedicatedGpu() {
  Value device = parsed(R"({"id":"g0","label":"GPU","backend":"vulkan","memory_kind":"dedicated"})");
  device.set("total_bytes", kGpuBytes);
  device.set("available_bytes", kGpuBytes);
  Value probe = parsed(R"({"schema":1})");
  Value devices = Value::array();
  devices.push(std::move(device));
  probe.set("devices", std::move(devices));
  co_return probe;
}

// A runtime folder whose manifest names one GPU probe.
QString writeProbeRuntime(const QString& runtime) {
  controller_fixture::writeFile(runtime + "/vulkan/gpu_probe");
  zelvan::testing::writeModelFile(
      runtime + "/manifest.json",
      R"({"schema":1,"models":[],"runtime":{"variants":[{"backend":"vulkan","probe":"vulkan/gpu_probe"}]}})");
  return runtime;
}

}  // namespace custom_model_engine_fixture

using namespace custom_model_engine_fixture;
using controller_fixture::parsed;

class CustomDesktopModelEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void aHubModelIsStoredByTheEngineAndDownloaded() {
    if (!zelvan::ui::account_build::kTestSeams) QSKIP("a build without test seams");
    const zelvan::testing::TestCertificates certificates = zelvan::testing::makeTestCertificates();
    zelvan::testing::FakeChatServer hub(certificates.server, certificates.serverKey);
    QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
    // Replaces the certificate authorities instead of adding to them, so connections made with
    // this configuration accept only the loopback hub's test authority. Lookup and download each
    // receive it, since they connect separately.
    trust.setCaCertificates({certificates.authority});
    QTemporaryDir folder;
    const QByteArray model = tinyModel(folder);
    QVERIFY(!model.isEmpty());
    const QByteArray digest = zelvan::testing::sha256Hex(model).toUtf8();
    hub.route("/api/models/Org/Model.Name-GGUF/revision/main", ChatReply::json("{\"sha\":\"" + kRevision + "\"}"));
    // The outer "size" of 10 differs from the size under "lfs" on purpose of the check: the stored
    // entry below must carry the model's real length and the "oid" digest, both of which come from
    // the "lfs" object.
    hub.route("/api/models/Org/Model.Name-GGUF/tree/" + kRevision + "?recursive=true&blobs=true",
              ChatReply::json("[{\"type\":\"file\",\"path\":\"" + kModelFile + "\",\"size\":10,\"lfs\":{\"size\":" +
                              QByteArray::number(model.size()) + ",\"oid\":\"" + digest + "\"}}]"));
    // Both requests go to the same path, so their replies are queued rather than routed and the
    // order matters: the lookup reads the header first with a range, then the setup downloads the
    // file.
    hub.enqueue(fileReply(model, 206));  // the header
    hub.enqueue(fileReply(model, 200));  // the download
    // The download finds the loopback hub through this variable, while the lookup is given the
    // address directly. Like the data folder below, it is set before the controller exists and
    // stays set until the install has finished.
    qputenv("QUADREL_MODEL_HUB_BASE", hub.url(QString()).toUtf8());
    // An empty model list leaves the bundled setup nothing to copy, so the requests and patches
    // seen later belong to the custom model.
    zelvan::testing::writeModelFile(folder.filePath("data/assets/offline_models/manifest.json"),
                                    QByteArray("{\"models\":[]}"));
    qputenv("XDG_DATA_HOME", folder.filePath("xdg").toUtf8());

    channel::FakeClock hubClock;
    // Declared before the rig, because the platform keeps only a pointer to it. Locals are
    // destroyed in reverse order, so the lookup outlives the controller that uses it.
    zelvan::ui::HuggingFaceGguf lookup(hubClock, hub.url(QString()), trust);
    controller_fixture::Rig rig(false, Value::object(), false, nullptr, [&](zelvan::ui::ControllerPlatform& platform) {
      platform.remoteModels = &lookup;
      platform.gpuProbe = [](QString, QString) { return dedicatedGpu(); };
      platform.setUpModels = true;
      platform.modelDownloadTls = trust;
      platform.dataFolder = folder.filePath("data");
    });
    const QString runtime = writeProbeRuntime(folder.filePath("runtime"));
    qputenv(zelvan::ui::kDesktopAiRootVariable, runtime.toUtf8());
    Value settings = Value::object();
    settings.set("desktop_ai_root", runtime.toStdString());
    rig.controller->settingsChanged(settings);

    wait(rig.controller->checkCustomDesktopModel(QStringLiteral("Org/Model.Name-GGUF")));
    QCOMPARE(rig.controller->remoteGgufError(), std::nullopt);
    QVERIFY(rig.controller->remoteGgufFit() && rig.controller->remoteGgufFit()->fits);
    // Copied before the install, as the reference for what must be stored. The label and the
    // estimate are taken from it later, so the test checks that the engine keeps the lookup's
    // figures without repeating how they are calculated.
    const Value spec = rig.controller->remoteGgufFit()->spec();
    // Marks where the log stands after the check, so the comparisons below look only at calls and
    // patches made by the install.
    const std::size_t before = rig.calls().size();
    const std::size_t patchesBefore = controller_fixture::loggedPatches(rig.logPath).size();

    wait(rig.controller->installCustomDesktopModel());
    qunsetenv("QUADREL_MODEL_HUB_BASE");
    qunsetenv("XDG_DATA_HOME");
    qunsetenv(zelvan::ui::kDesktopAiRootVariable);

    const std::vector<std::string> calls = rig.calls();
    QVERIFY(calls.size() >= before + 2);
    // Only the first two calls are fixed: the current settings are read before the patch is sent.
    // Later calls may follow, since the finished download is recorded in the settings too.
    QCOMPARE(std::vector<std::string>(calls.begin() + std::ptrdiff_t(before), calls.begin() + std::ptrdiff_t(before) + 2),
             (std::vector<std::string>{"settings", "patch_settings"}));
    // Made of "hf", the repository and the file name without ".gguf", in lower case with other
    // characters turned into hyphens: "Model.Name-Q4_K_M.gguf" contributes "model-name-q4-k-m".
    const std::string id = "hf-org-model-name-gguf-model-name-q4-k-m";
    Value file = parsed(R"({"role":"model"})");
    file.set("file", kModelFile.toStdString());
    file.set("bytes", std::int64_t(model.size()));
    file.set("sha256", digest.toStdString());
    // The stored address uses the regular hub base, although the file was served from the loopback
    // hub. The override steers the transfer and must not end up in the settings.
    file.set("url", (zelvan::ui::kModelHubBase + QString::fromLatin1(kResolvePath)).toStdString());
    Value entry = Value::object();
    entry.set("label", *spec.find("label"));
    entry.set("repository", "Org/Model.Name-GGUF");
    entry.set("revision", kRevision.toStdString());
    entry.set("quantization", "Q4_K_M");
    Value files = Value::array();
    files.push(std::move(file));
    entry.set("files", std::move(files));
    entry.set("estimated_bytes", *spec.find("estimated_bytes"));
    Value custom = Value::object();
    custom.set(id, entry);
    Value expected = Value::object();
    expected.set("custom_desktop_models", custom);
    const std::vector<Value> patches = controller_fixture::loggedPatches(rig.logPath);
    QVERIFY(patches.size() > patchesBefore);
    // Checks the patch as it was sent. The comparison with `stored` below then checks that the
    // real engine accepted the entry and kept it unchanged.
    QVERIFY2(core::json::equal_by_name(patches[patchesBefore], expected), core::json::write(patches[patchesBefore])->c_str());

    const Value stored = wait(rig.backend->call(parsed(R"({"op":"settings"})")));
    const Value* kept = stored.find("custom_desktop_models");
    QVERIFY(kept != nullptr && kept->find(id) != nullptr);
    QVERIFY2(core::json::equal_by_name(*kept->find(id), entry), core::json::write(*kept->find(id))->c_str());

    // The setup fetched the whole file from the hub after its header.
    const auto& requests = hub.requests();
    // Revision, file list, header and download, in this order. The header request ends at the last
    // byte because the file is so short, and the download carries no range, so it starts from the
    // beginning instead of resuming.
    QCOMPARE(requests.size(), std::size_t(4));
    QCOMPARE(requests[2].path, kResolvePath);
    QCOMPARE(requests[2].header("range"), "bytes=0-" + QByteArray::number(model.size() - 1));
    QCOMPARE(requests[3].method, QByteArray("GET"));
    QCOMPARE(requests[3].path, kResolvePath);
    QCOMPARE(requests[3].header("range"), QByteArray());
    // The finished file is recorded under "desktop_models", apart from the description in
    // "custom_desktop_models", with the same id in both. Reading the file at the recorded path
    // proves that the setting points at the complete model.
    const Value* installed = stored.find("desktop_models")->find(id);
    QVERIFY(installed != nullptr);
    QVERIFY(zelvan::testing::readModelFile(QString::fromStdString(installed->find("path")->as_string())) == model);
    QCOMPARE(rig.controller->desktopModelSetup().status(), QString::fromStdString(spec.find("label")->as_string() + " is ready"));
  }
};

ZELVAN_QT_TEST_MAIN(CustomDesktopModelEngineTest)
#include "custom_desktop_model_engine_test.moc"
