// The desktop model selector offscreen: what each state shows, which
// controls act, what the actions call, and its look in both brightnesses.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTest>

#include <functional>
#include <memory>

#include "accessible_names.h"
#include "channel/src/clock.h"
#include "desktop_gpu_fixture.h"
#include "json/parse.h"
#include "local_models/desktop_model_selector.h"
#include "qt_test.h"
#include "widgets/theme.h"

using core::json::Value;
using zelvan::ui::DesktopModelSelector;
using zelvan::ui::DesktopModelSelectorInputs;

namespace selector_fixture {

// Settings with one custom model that has a single file of 1000 bytes and no projector. The JSON
// is written with single quotes that become double quotes before parsing, so no value in it may
// contain an apostrophe.
Value customSettings() {
  const char* text = "{'custom_desktop_models':{'hf-owner-tiny':{'label':'Tiny','repository':'owner/tiny',"
"      'quantization':'Q8_0','files':[{'file':'tiny.gguf','sha256':'x','bytes':1000,'role':'model'}]}}}";
  return *core::json::parse(QByteArray(text).replace('\'', '"').toStdString());
}

QStringList shownTexts(const QWidget& panel) {
  QStringList texts;
  for (const QLabel* label : panel.findChildren<QLabel*>()) {
    // The panels here are never shown, so isVisible would be false for every label; isVisibleTo
    // asks whether a label would appear if the panel did.
    if (label->isVisibleTo(&panel) && !label->text().isEmpty()) texts << label->text();
  }
  return texts;
}

// Finds the first button with exactly this text, hidden ones included. Null means there is none,
// which the tests use to prove that an action is not offered.
QAbstractButton* button(const QWidget& panel, const QString& text) {
  for (QAbstractButton* candidate : panel.findChildren<QAbstractButton*>()) {
    if (candidate->text() == text) return candidate;
  }
  return nullptr;
}

}  // namespace selector_fixture

using namespace selector_fixture;

// Checks the panel through what a user would meet: label texts, buttons and the calls they cause.
// The callbacks from inputs() write a word and an id into calls_, for example "select
// hf-owner-tiny", and each test compares that list with the calls it expects.
class DesktopModelSelectorTest : public QObject {
  Q_OBJECT

 private:
  std::vector<QString> calls_;

  // Starting inputs with nothing chosen, installed or running; a test then sets only the fields it
  // is about. Empty settings leave just the built-in models.
  DesktopModelSelectorInputs inputs(const Value& settings = Value::object()) {
    DesktopModelSelectorInputs made;
    made.specs = zelvan::ui::desktopModelSpecs(settings);
    made.onSelect = [this](const QString& id) { calls_.push_back("select " + id); };
    made.onRemove = [this](const QString& id) { calls_.push_back("remove " + id); };
    made.onRefreshGpu = [this]() { calls_.push_back("gpu"); };
    made.onCancel = [this]() { calls_.push_back("cancel"); };
    return made;
  }

  // Marks both a built-in and the custom model as installed, so one value serves every installed
  // row. The panel only asks whether the record is an object, so its content is a filler.
  static Value installedRecord() {
    Value record = Value::object();
    record.set("label", "x");
    Value models = Value::object();
    models.set("qwen3.5-4b", record);
    models.set("hf-owner-tiny", record);
    return models;
  }

 private slots:
  // Qt Test calls init before every test function and every data row, so calls never carry over
  // between them.
  void init() { calls_.clear(); }

  void theFieldListsEveryModel() {
    DesktopModelSelector panel(inputs(customSettings()));
    auto* field = panel.findChild<QComboBox*>();
    QVERIFY(field != nullptr);
    // No model was chosen in the inputs, so the name carries the id of the first entry.
    QCOMPARE(field->objectName(), QString("desktop-model-qwen3.5-4b"));
    QCOMPARE(field->accessibleName(), QString("Desktop notes model"));
    QStringList items;
    for (int i = 0; i < field->count(); ++i) items << field->itemText(i);
    QCOMPARE(items, (QStringList{"Qwen3.5 4B · Q4", "Qwen3.5 9B · Q4", "Gemma 4 12B · Q4",
                                 "Tiny · Q8_0 · Hugging Face"}));
    QCOMPARE(field->currentText(), QString("Qwen3.5 4B · Q4"));
    // Emits the signal a user's choice would send. Row 3, counted from zero, is the custom model
    // after the three built-in ones.
    field->activated(3);
    QCOMPARE(calls_, (std::vector<QString>{"select hf-owner-tiny"}));
  }

  // The status line, download and remove buttons of the selected entry.
  void theSelectedEntrySaysWhatItNeeds_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("download");
    QTest::addColumn<bool>("remove");
    QTest::newRow("built in, not installed")
        << "qwen3.5-4b" << false << "Qwen3.5 4B: 3.2 GiB download when set up" << true << false;
    // The line has no "text only" part, so this row also checks that the built-in model counts as
    // having a projector.
    QTest::newRow("built in, installed") << "qwen3.5-4b" << true << "Qwen3.5 4B installed" << false << false;
    QTest::newRow("custom, installed")
        << "hf-owner-tiny" << true << "Tiny installed · text only (attachments use text extraction)" << false
        << true;
    // 1000 bytes divided by 2^30 rounds to 0.0. This is the one row that expects both buttons, as
    // a custom model can be removed before it is installed.
    QTest::newRow("custom, not installed")
        << "hf-owner-tiny" << false << "Tiny: 0.0 GiB download when set up" << true << true;
  }
  void theSelectedEntrySaysWhatItNeeds() {
    QFETCH(QString, chosen);
    QFETCH(bool, installed);
    QFETCH(QString, line);
    QFETCH(bool, download);
    QFETCH(bool, remove);
    DesktopModelSelectorInputs given = inputs(customSettings());
    given.desktopModel = chosen;
    if (installed) given.desktopModels = installedRecord();
    DesktopModelSelector panel(given);
    QVERIFY2(shownTexts(panel).contains(line), qPrintable(shownTexts(panel).join(" | ")));
    QCOMPARE(button(panel, "Download and set up selected model") != nullptr, download);
    QCOMPARE(button(panel, "Remove this Hugging Face model") != nullptr, remove);
    // A mismatch in the comparisons above ends the test, so the button is known to exist here.
    if (download) {
      button(panel, "Download and set up selected model")->click();
      QCOMPARE(calls_, (std::vector<QString>{"select " + chosen}));
    }
    if (remove) {
      // The row with both buttons has already recorded a select call at this point.
      calls_.clear();
      button(panel, "Remove this Hugging Face model")->click();
      QCOMPARE(calls_, (std::vector<QString>{"remove " + chosen}));
    }
    QCOMPARE(desktop_testing::unnamedControls(&panel), QStringList());
  }

  // The same values given again keep every control, which then calls the
  // new actions; a changed value builds the panel again.
  void theSameInputsKeepTheControls() {
    DesktopModelSelectorInputs given = inputs(customSettings());
    given.desktopModel = QStringLiteral("hf-owner-tiny");
    DesktopModelSelector panel(given);
    // QPointer turns null when its widget is deleted, so the check at the end can look at the old
    // button even after a rebuild.
    const QPointer<QComboBox> field = panel.findChild<QComboBox*>();
    const QPointer<QAbstractButton> download = button(panel, "Download and set up selected model");
    QVERIFY(field && download);
    const QList<QWidget*> before = panel.findChildren<QWidget*>();

    DesktopModelSelectorInputs again = inputs(customSettings());
    again.desktopModel = QStringLiteral("hf-owner-tiny");
    // Only this callback differs from the first inputs, and showsTheSame does not look at
    // callbacks.
    again.onSelect = [this](const QString& id) { calls_.push_back("select again " + id); };
    panel.setInputs(again);
    // Equal lists mean the very same widget objects in the same order, not merely a panel that
    // looks alike.
    QCOMPARE(panel.findChildren<QWidget*>(), before);
    download->click();
    // The button was connected under the first inputs, yet it reaches the new action because its
    // handler reads inputs_ at the click.
    QCOMPARE(calls_, (std::vector<QString>{"select again hf-owner-tiny"}));

    // Now the installed models differ, which changes the status line and forces a rebuild.
    again.desktopModels = installedRecord();
    panel.setInputs(again);
    QVERIFY(shownTexts(panel).contains("Tiny installed \u00b7 text only (attachments use text extraction)"));
    // The old button may be deleted already or just hidden; either way it no longer belongs to
    // what the panel shows.
    QVERIFY(!download || !download->isVisibleTo(&panel));
  }

  // A running setup locks the picker and the GPU check and drops the download and remove buttons,
  // which leaves Cancel as the one way to act.
  void duringSetupOnlyCancelActs() {
    DesktopModelSelectorInputs given = inputs(customSettings());
    given.desktopModel = QString("hf-owner-tiny");
    given.setupRunning = true;
    given.setupStatus = "Downloading model · 40%";
    {
      DesktopModelSelector panel(given);
      QVERIFY(shownTexts(panel).contains("Downloading model · 40%"));
      QVERIFY(!panel.findChild<QComboBox*>()->isEnabled());
      QVERIFY(button(panel, "Download and set up selected model") == nullptr);
      QVERIFY(button(panel, "Remove this Hugging Face model") == nullptr);
      QVERIFY(!button(panel, "Check GPU memory")->isEnabled());
      QVERIFY(panel.findChild<QProgressBar*>() != nullptr);
      button(panel, "Cancel setup")->click();
      QCOMPARE(calls_, (std::vector<QString>{"cancel"}));
    }
    given.setupPaused = true;
    // busy disables the other actions, so setting it here proves that Cancel does not depend on
    // it.
    given.busy = true;
    DesktopModelSelector paused(given);
    QVERIFY(shownTexts(paused).contains("Model setup pauses while recording"));
    // The pause text replaces the progress line instead of standing next to it.
    QVERIFY(!shownTexts(paused).contains("Downloading model · 40%"));
    QVERIFY(button(paused, "Cancel setup")->isEnabled());
  }

  // The selected and the failed model differ on purpose: a retry that used the selection would
  // record "select qwen3.5-9b".
  void aFailureRetriesTheModelThatFailed() {
    DesktopModelSelectorInputs given = inputs();
    given.desktopModel = QString("qwen3.5-9b");
    given.setupModelId = QString("qwen3.5-4b");
    given.setupStatus = "Downloading model · 12%";
    given.setupError = "Download interrupted. Retry to resume.";
    DesktopModelSelector panel(given);
    QVERIFY(button(panel, "Download and set up selected model") == nullptr);
    // The last progress line stays visible beside the error once the setup no longer runs.
    QVERIFY(shownTexts(panel).contains("Downloading model · 12%"));
    QLabel* error = nullptr;
    for (QLabel* label : panel.findChildren<QLabel*>()) {
      if (label->text() == *given.setupError) error = label;
    }
    QVERIFY(error != nullptr);
    // The tone property is what marks the label as an error for styling.
    QCOMPARE(error->property("tone").toString(), QString("error"));
    button(panel, "Retry setup")->click();
    QCOMPARE(calls_, (std::vector<QString>{"select qwen3.5-4b"}));
  }

  // Goes through three states in turn: no snapshot, a check in progress, and a finished check with
  // a snapshot.
  void theGpuCheckAndRecommendation() {
    DesktopModelSelectorInputs given = inputs();
    {
      DesktopModelSelector panel(given);
      QVERIFY(!shownTexts(panel).join(" ").contains("Recommended:"));
      button(panel, "Check GPU memory")->click();
      QCOMPARE(calls_, (std::vector<QString>{"gpu"}));
    }
    given.checkingGpu = true;
    {
      DesktopModelSelector panel(given);
      QVERIFY(button(panel, "Check GPU memory") == nullptr);
      QVERIFY(!button(panel, "Checking GPU")->isEnabled());
    }
    given.checkingGpu = false;
    channel::FakeClock clock;
    const zelvan::ui::DesktopGpuSnapshot snapshot = desktop_testing::sharedMemoryGpu(clock);
    given.gpuSnapshot = snapshot;
    DesktopModelSelector panel(given);
    // The expected values come from the same function the panel calls, so this tests how a
    // recommendation is shown and not how it is chosen.
    const zelvan::ui::DesktopModelRecommendation expected = zelvan::ui::recommendDesktopModel(snapshot);
    QVERIFY(shownTexts(panel).contains("Recommended: " + expected.spec.label));
    QVERIFY(shownTexts(panel).contains(expected.reason));
    QVERIFY(expected.gpu.has_value());
    QVERIFY2(shownTexts(panel).join(" | ").contains("Test GPU · ") &&
                 shownTexts(panel).join(" | ").contains(" GiB available after reserve · shared memory"),
             qPrintable(shownTexts(panel).join(" | ")));
    // With nothing chosen the selection is qwen3.5-4b, so the button must exist exactly when
    // another model is recommended.
    QCOMPARE(button(panel, "Use recommended model") != nullptr, expected.spec.id != "qwen3.5-4b");
  }

  void looksRightInBothBrightnesses_data() {
    QTest::addColumn<zelvan::ui::Brightness>("brightness");
    QTest::newRow("light") << zelvan::ui::Brightness::light;
    QTest::newRow("dark") << zelvan::ui::Brightness::dark;
  }
  void looksRightInBothBrightnesses() {
    QFETCH(zelvan::ui::Brightness, brightness);
    DesktopModelSelectorInputs given = inputs(customSettings());
    given.setupError = "Download interrupted. Retry to resume.";
    QWidget root;
    root.setAutoFillBackground(true);
    auto* panel = new DesktopModelSelector(given, &root);
    zelvan::ui::applyTheme(&root, zelvan::ui::quadrelTheme(brightness, false));
    root.resize(640, 520);
    // root has no layout that would size its child, so the panel gets its size by hand.
    panel->resize(640, 520);
    const QImage image = root.grab().toImage();
    QVERIFY(!image.isNull());
    const QColor background = image.pixelColor(2, 2);
    // Lightness runs from 0 to 255, so 128 splits dark from light without tying the test to one
    // theme colour.
    const bool darkBackground = background.lightness() < 128;
    QCOMPARE(darkBackground, brightness == zelvan::ui::Brightness::dark);
    // The error line is drawn in the theme's error colour.
    QLabel* error = nullptr;
    for (QLabel* label : panel->findChildren<QLabel*>()) {
      if (label->text() == *given.setupError) error = label;
    }
    const QImage line = error->grab().toImage();
    bool reddish = false;
    // One clearly red pixel is enough, and both loops stop at it. A pixel of 200, 60, 60 passes,
    // since 200 is above 120 and above 100; grey never does, as its channels are equal.
    for (int x = 0; x < line.width() && !reddish; ++x) {
      for (int y = 0; y < line.height() && !reddish; ++y) {
        const QColor pixel = line.pixelColor(x, y);
        reddish = pixel.red() > pixel.green() + 60 && pixel.red() > pixel.blue() + 40;
      }
    }
    QVERIFY(reddish);
    QCOMPARE(desktop_testing::unnamedControls(panel), QStringList());
  }
};

ZELVAN_QT_TEST_MAIN(DesktopModelSelectorTest)
#include "desktop_model_selector_test.moc"
