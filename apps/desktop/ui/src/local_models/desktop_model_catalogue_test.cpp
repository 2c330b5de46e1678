/*
 * Checks the catalogue with hand-written settings and no engine. The fixture wraps one entry under
 * a chosen id, and the tests compare whole specs or list sizes, always counting from the three
 * built-in models. The same id rows go through both the pattern check and the list, so the two
 * cannot drift apart unnoticed.
 */
#include "local_models/desktop_model_catalogue.h"

#include <QTest>

#include "json/parse.h"
#include "qt_test.h"
#include "test_json.h"

using zelvan::ui::DesktopModelSpec;
using zelvan::ui::desktopModelSpec;
using zelvan::ui::desktopModelSpecs;
using zelvan::ui::isCustomDesktopModelId;

namespace catalogue_fixture {

using desktop_testing::json;

// The id is set as a key through the value's own interface and not pasted into JSON text, so ids
// with a line feed need no escaping.
core::json::Value settingsWithCustom(const QString& id, const std::string& entry) {
  core::json::Value custom = core::json::Value::object();
  custom.set(id.toStdString(), json(entry));
  core::json::Value settings = core::json::Value::object();
  settings.set("custom_desktop_models", custom);
  return settings;
}

}  // namespace catalogue_fixture

using namespace catalogue_fixture;

class DesktopModelCatalogueTest : public QObject {
  Q_OBJECT

 private slots:
  void theBuiltInModelsInOrder() {
    // The expected sizes are written out again here, so a change to the built-in table must be
    // made in both places.
    const std::vector<DesktopModelSpec> specs = desktopModelSpecs(core::json::Value::object());
    const std::vector<DesktopModelSpec> expected{
        {"qwen3.5-4b", "Qwen3.5 4B", "Q4", 2740937888, 672423616, false},
        {"qwen3.5-9b", "Qwen3.5 9B", "Q4", 5680522464, 918166080, false},
        {"gemma4-12b", "Gemma 4 12B", "Q4", 6975879296, 175115616, false},
    };
    QVERIFY(specs == expected);
    QVERIFY(desktopModelSpecs(json(R"({"custom_desktop_models":{}})")) == expected);
    // An array in place of the object is ignored like a missing key.
    QVERIFY(desktopModelSpecs(json(R"({"custom_desktop_models":[1]})")) == expected);
  }

  // Qt Test runs the function without the "_data" suffix once for each row. The length rows sit on
  // both sides of the limits: after "hf-", 1 character is too few and 2 are enough, 80 are
  // accepted and 81 are not.
  void customIdsFollowThePattern_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("custom");
    QTest::newRow("capital") << "hf-A" << false;
    QTest::newRow("one character") << "hf-x" << false;
    QTest::newRow("leading hyphen") << "hf--a" << false;
    QTest::newRow("trailing hyphen") << "hf-a-" << false;
    QTest::newRow("84 characters") << QString("hf-") + QString(81, 'a') << false;
    QTest::newRow("built-in") << "qwen3.5-4b" << false;
    QTest::newRow("trailing line feed") << "hf-ab\n" << false;
    // The longest valid id with a line feed added; the end anchor must refuse it even though the
    // rest matches in full.
    QTest::newRow("83 characters and a line feed") << QString("hf-") + QString(80, 'a') + "\n" << false;
    QTest::newRow("inner line feed") << "hf-a\nb" << false;
    QTest::newRow("two characters") << "hf-ab" << true;
    QTest::newRow("83 characters") << QString("hf-") + QString(80, 'a') << true;
    QTest::newRow("inner hyphens") << "hf-org-model--q4" << true;
  }
  void customIdsFollowThePattern() {
    QFETCH(QString, id);
    QFETCH(bool, custom);
    QCOMPARE(isCustomDesktopModelId(id), custom);
    const std::vector<DesktopModelSpec> specs =
        desktopModelSpecs(settingsWithCustom(id, R"({"label":"Mine","quantization":"Q5_K_M"})"));
    // An accepted id adds one spec to the three built-in ones; a refused id drops its entry
    // although the entry itself is well formed.
    QCOMPARE(specs.size(), custom ? 4U : 3U);
    if (custom) QCOMPARE(specs.back().id, id);
  }

  void customEntriesReadTheirFields() {
    // "hf-not-an-object" has a valid id but a string as its value, so of the four entries three
    // are listed, making 6 specs. In "hf-full" the size "12" is a string and is passed over, 1000
    // is taken and 2000 is never reached. In "hf-model-only" the bare 5 is skipped, and the absent
    // projector counts as 0.
    const core::json::Value settings = json(R"({"custom_desktop_models":{
      "hf-bare":{},
      "hf-not-an-object":"x",
      "hf-full":{"label":"Full","quantization":"Q8_0","files":[
        {"role":"model","bytes":"12"},
        {"role":"model","bytes":1000},
        {"role":"model","bytes":2000},
        {"role":"projector","bytes":30}]},
      "hf-model-only":{"files":[5,{"role":"model","bytes":7}]}}})");
    const std::vector<DesktopModelSpec> specs = desktopModelSpecs(settings);
    QCOMPARE(specs.size(), 6U);
    QVERIFY(specs[3] == (DesktopModelSpec{"hf-bare", "hf-bare", "GGUF", 0, 0, true}));
    QVERIFY(specs[4] == (DesktopModelSpec{"hf-full", "Full", "Q8_0", 1000, 30, true}));
    QVERIFY(specs[5] == (DesktopModelSpec{"hf-model-only", "hf-model-only", "GGUF", 7, 0, true}));
  }

  void oneModelByIdLooksAtTheBuiltInsOnly() {
    QCOMPARE(desktopModelSpec("gemma4-12b").label, QString("Gemma 4 12B"));
    QCOMPARE(desktopModelSpec("qwen3.5-9b").id, QString("qwen3.5-9b"));
    // A well-formed custom id gets the same fallback as an unknown one, since no settings are
    // consulted.
    QCOMPARE(desktopModelSpec("hf-abc").id, QString("qwen3.5-4b"));
    QCOMPARE(desktopModelSpec("unknown").id, QString("qwen3.5-4b"));
  }
};

ZELVAN_QT_TEST_MAIN(DesktopModelCatalogueTest)
#include "desktop_model_catalogue_test.moc"
