// The catalogue over the settings the real engine answers: a custom model
// stored through "patch_settings" lists after the built-in ones.
#include <QTemporaryDir>
#include <QTest>

#include "engine/backend.h"
#include "json/parse.h"
#include "local_models/desktop_model_catalogue.h"
#include "notebook_key.h"
#include "qt_test.h"
#include "settings/model_constants.h"
#include "task_wait.h"

using core::json::Value;
using zelvan::testing::failureOf;
using zelvan::testing::wait;
using zelvan::ui::desktopModelSpecs;
using zelvan::ui::NativeBindings;
using zelvan::ui::NotebookBackend;

namespace catalogue_engine_fixture {

const std::string kRevision(40, 'a');
// 64 hexadecimal digits, the length of a SHA-256 digest.
const std::string kDigest(64, 'b');

// A patch with one custom entry whose model file is named `file`.
Value customPatch(const std::string& file) {
  // `file` goes into both the address and the "file" field, so the two agree and the test's
  // patches differ in the file name alone. It is pasted into the JSON text unescaped, so it must
  // hold no quote or backslash.
  const std::string url =
      std::string(zelvan::settings::kModelRepositoryBase) + "org/model-gguf/resolve/" + kRevision + "/" + file;
  const std::string text = "{\"custom_desktop_models\":{\"hf-org-model-gguf-q4\":{\"label\":\"Org Model\","
                           "\"repository\":\"org/model-gguf\",\"revision\":\"" + kRevision +
                           "\",\"quantization\":\"Q4_K_M\",\"files\":[{\"role\":\"model\",\"file\":\"" + file +
                           "\",\"bytes\":1000,\"sha256\":\"" + kDigest + "\",\"url\":\"" + url +
                           "\"}],\"estimated_bytes\":5000}}}";
  auto parsed = core::json::parse(text);
  // qFatal ends the program, so the dereference below is reached only with a parsed value.
  if (!parsed) qFatal("bad fixture");
  Value patch = Value::object();
  patch.set("op", "patch_settings");
  patch.set("patch", *parsed);
  return patch;
}

Value settingsCommand() {
  Value command = Value::object();
  command.set("op", "settings");
  return command;
}

}  // namespace catalogue_engine_fixture

using namespace catalogue_engine_fixture;

// Sends commands to a real engine on a temporary folder and feeds its replies straight to
// desktopModelSpecs, so the two must agree on the shape of the settings.
class DesktopModelCatalogueEngineTest : public QObject {
  Q_OBJECT

 private slots:
  void aStoredCustomModelListsLast() {
    NativeBindings engine{{QStringLiteral(ZELVAN_REAL_NOTEBOOK), QStringLiteral("/nonexistent/libquadrel_connectivity.so")}};
    QTemporaryDir root;
    const auto backend = wait(NotebookBackend::open(root.path(), zelvan::testing::randomNotebookKey(), engine));

    // An entry the engine refuses leaves the stored settings as they were.
    QVERIFY(failureOf(backend->call(customPatch("Model-Q4_K_M.bin"))).code() != "no_failure");
    // Still the three built-in models: the refused ".bin" entry has not been stored, not even in
    // part.
    QCOMPARE(desktopModelSpecs(wait(backend->call(settingsCommand()))).size(), 3U);

    // The reply to a patch is itself read as settings, so a caller can refresh its list without a
    // second command.
    const Value replied = wait(backend->call(customPatch("Model-Q4_K_M.gguf")));
    const auto specs = desktopModelSpecs(replied);
    QCOMPARE(specs.size(), 4U);
    QCOMPARE(specs.back().id, QString("hf-org-model-gguf-q4"));
    QCOMPARE(specs.back().label, QString("Org Model"));
    QCOMPARE(specs.back().quantization, QString("Q4_K_M"));
    QCOMPARE(specs.back().modelBytes, 1000);
    QVERIFY(specs.back().custom);
    // Asks again in a separate command, which shows that the entry was kept and not merely echoed
    // in the reply above.
    QCOMPARE(desktopModelSpecs(wait(backend->call(settingsCommand()))).size(), 4U);
    // Closing is waited for while `root` still exists, since QTemporaryDir deletes the folder when
    // it goes out of scope.
    wait(backend->close());
  }
};

ZELVAN_QT_TEST_MAIN(DesktopModelCatalogueEngineTest)
#include "desktop_model_catalogue_engine_test.moc"
