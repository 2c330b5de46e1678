// The settings screen over a controller of the real engine: its chips and
// title, the unsaved model preferences, what a recording disables, the
// Models and Audio sections' calls, and the accessible names of every
// section.
#include "settings/settings_screen.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include "accessible_names.h"
#include "capture/capture_source_selector.h"
#include "channel/src/clock.h"
#include "desktop_gpu_fixture.h"
#include "fake_file_dialogs.h"
#include "home/screen_inputs.h"
#include "json/parse.h"
#include "json/write.h"
#include "local_models/desktop_model_selector.h"
#include "qt_test.h"
#include "session_helpers.h"
#include "settings_fixture.h"
#include "task_wait.h"
#include "test_json.h"
#include "testing/layout_faults.h"
#include "widget_lookup.h"
#include "widgets/controls.h"
#include "widgets/theme.h"
#include "widgets/theme_switch.h"

using core::json::Value;
using desktop_testing::EngineNotebook;
using desktop_testing::FakeFileDialogs;
using zelvan::testing::wait;
using zelvan::ui::ModelOperations;
using zelvan::ui::SettingsScreen;
using zelvan::ui::SettingsScreenInputs;
using zelvan::ui::Switch;
using zelvan::ui::UnsavedModelPreferences;

namespace settings_screen_fixture {

using desktop_testing::json;

// Spells a switch's value as a word, because the several-argument form of QString::arg used below
// takes strings only. That form also fills its places in one pass, so a "%2" inside a path would
// not be replaced by a later argument.
QString flag(bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); }

// Model operations that note their calls, as "name argument,argument".
struct ScriptedOperations {
  // Grows in the order of the calls, so a test can compare the whole list, or only its last entry
  // once earlier saves are in it.
  QStringList calls;

  // The returned functions hold this object's address, so it has to outlive the screen that gets
  // them; the tests declare it before the screen. All four operations are set, so with these
  // inputs none falls back to the notebook's own.
  ModelOperations operations() {
    ModelOperations made;
    made.saveModelPreferences = [this](QString language, bool gpu, bool vad) {
      return note(QStringLiteral("save %1,%2,%3").arg(language, flag(gpu), flag(vad)));
    };
    made.importModel = [this](QString path, bool whisper, QString architecture) {
      return note(QStringLiteral("import %1,%2,%3").arg(path, flag(whisper), architecture));
    };
    made.restoreBundledModels = [this] { return note(QStringLiteral("restore")); };
    made.refreshDesktopGpu = [this] { return note(QStringLiteral("gpu")); };
    return made;
  }
  // A QCoro task starts running when it is called, so the text is in the list before the caller
  // even receives the task, and a test can check it right after a click without running the event
  // loop. The call is taken by value so that the coroutine keeps its own copy.
  QCoro::Task<> note(QString call) {
    calls << call;
    co_return;
  }
};

// Opens the closed "Advanced" group of the Models section.
void openAdvanced(SettingsScreen& screen) {
  for (auto* group : screen.findChildren<zelvan::ui::ExpandableGroup*>()) {
    // The group is found by its header's text, so a reworded header leaves it closed, and the
    // lookups by name that follow would then find no button in it.
    if (group->header()->text() == "Advanced: use your own model") group->setExpanded(true);
  }
}

// The index of `widget` in the layout of its parent.
int placeOf(QWidget* widget) { return widget->parentWidget()->layout()->indexOf(widget); }

// The selector's states that draw the most: a GPU reading with its
// recommendation and the download button, or a failed setup with its retry.
zelvan::ui::DesktopModelSelectorInputs selectorState(const QString& state, const channel::Clock& clock) {
  // Any state other than "failed" gives the plain GPU reading. The failure adds its setup fields
  // on top of that same reading, so the two states differ only in the setup.
  zelvan::ui::DesktopModelSelectorInputs inputs;
  inputs.specs = zelvan::ui::desktopModelSpecs(Value::object());
  inputs.gpuSnapshot = desktop_testing::sharedMemoryGpu(clock);
  if (state == "failed") {
    inputs.setupModelId = QStringLiteral("qwen3.5-4b");
    inputs.setupStatus = QStringLiteral("Downloading Qwen3.5 4B");
    inputs.setupError = QStringLiteral("Download interrupted. Retry to resume.");
  }
  return inputs;
}

}  // namespace settings_screen_fixture

using namespace settings_screen_fixture;

// The tests that need a screen build a fresh notebook and a screen over it, so no settings or
// edits pass from one to the next. The screen keeps references to the notebook's vault and to
// whatever its inputs point at, so these locals are declared before it and destroyed after it. The
// slots ending in "_data" give the rows for the slot of the same name, which runs once for each
// row.
class SettingsScreenTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives a settings text and the four values the screen should start editing with. The
  // rule they pin is that a value of the wrong kind counts as a missing one and takes its default.
  void theUnsavedValues_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("whisperType");
    QTest::addColumn<bool>("gpu");
    QTest::addColumn<bool>("vad");
    QTest::newRow("none of them") << "{}" << "auto" << "base" << true << true;
    // Both switches are off here, opposite to their defaults, so a reader that ignored the
    // settings would fail this row.
    QTest::newRow("all of them")
        << R"({"language":"de","whisper_model":"small","use_gpu":false,"use_vad":false})" << "de" << "small" << false
        << false;
    QTest::newRow("null ones") << R"({"language":null,"whisper_model":null,"use_gpu":null,"use_vad":null})" << "auto"
                               << "base" << true << true;
    // Only a JSON false turns a switch off: the text "false" and the number 0 both leave it on.
    // The number 7 is no language and gives "auto", while "x" is a text and is kept although no
    // architecture has that name.
    QTest::newRow("texts and numbers") << R"({"language":7,"whisper_model":"x","use_gpu":"false","use_vad":0})"
                                       << "auto" << "x" << true << true;
    QTest::newRow("true") << R"({"use_gpu":true,"use_vad":true})" << "auto" << "base" << true << true;
    // Settings that are no object at all must read like empty ones instead of failing.
    QTest::newRow("no object") << "[]" << "auto" << "base" << true << true;
  }
  void theUnsavedValues() {
    QFETCH(QString, settings);
    QFETCH(QString, language);
    QFETCH(QString, whisperType);
    QFETCH(bool, gpu);
    QFETCH(bool, vad);
    // The reading is a static function of the settings alone, so this test needs neither a
    // notebook nor a screen.
    const UnsavedModelPreferences unsaved = UnsavedModelPreferences::of(json(qPrintable(settings)));
    QCOMPARE(unsaved.language, language);
    QCOMPARE(unsaved.whisperType, whisperType);
    QCOMPARE(unsaved.gpu, gpu);
    QCOMPARE(unsaved.vad, vad);
  }

  // At the pages' widths of the smaller windows the row of chips scrolls
  // sideways, its first chip whole at its start as the screen opens; each
  // chip keeps the theme's spacing round its label.
  void theFirstChipShowsWhole_data() {
    // The column holds the width given to the page, not the window's: 1021 - 241 = 780 and 900 -
    // 241 = 659.
    QTest::addColumn<int>("width");
    QTest::newRow("1021x650") << 1021 - 241;
    QTest::newRow("900x600") << 900 - 241;
  }
  void theFirstChipShowsWhole() {
    QFETCH(int, width);
    EngineNotebook notebook;
    QWidget window;
    // The theme goes on the window so that the chips inherit it; the spacing checked at the end of
    // the test is the theme's.
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    auto* layout = new QVBoxLayout(&window);
    // Without this the layout's default margins would make the screen narrower than the row's
    // width.
    layout->setContentsMargins(0, 0, 0, 0);
    auto* screen = new SettingsScreen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, {}, &window);
    layout->addWidget(screen);
    window.resize(width, 600);
    window.show();
    desktop_testing::settle();
    QAbstractButton* first = screen->chip(QStringLiteral("account"));
    // Climbs from the chip to the row that holds it, then to the viewport, then to the scroll
    // area, since QScrollArea makes its widget a child of its viewport. One more wrapper around
    // the chips would make the cast give null, which the next check catches.
    auto* scroll = qobject_cast<QScrollArea*>(first->parentWidget()->parentWidget()->parentWidget());
    QVERIFY(scroll);
    // The chip's rectangle in the viewport's coordinates. If the row had opened scrolled by 10
    // pixels, a chip at its very start would lie at -10 and no longer be contained.
    const QRect shown(first->mapTo(scroll->viewport(), QPoint(0, 0)), first->size());
    QVERIFY2(scroll->viewport()->rect().contains(shown),
             qPrintable(QStringLiteral("the first chip at %1 to %2 of a row %3 wide")
                            .arg(shown.left())
                            .arg(shown.right() + 1)
                            .arg(scroll->viewport()->width())));
    // The button's text holds a doubled ampersand, which is drawn as one, so it is folded before
    // measuring; otherwise the label would count as wider than it looks. With 16 pixels on either
    // side, a label of 100 pixels needs a chip of at least 132.
    const int label = first->fontMetrics().horizontalAdvance(first->text().replace("&&", "&"));
    QVERIFY2(first->width() >= label + 2 * 16, qPrintable(QString::number(first->width())));
  }

  void theChipsTheTitleAndItsAction() {
    EngineNotebook notebook;
    SettingsScreen screen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, {});
    // The names read as shown: an ampersand is no shortcut mark.
    QStringList labels;
    // Kept for the two checks of how the chips are announced, before and after another one is
    // chosen. The pointers stay good across the change of section, as the chips are not part of
    // the body that is replaced.
    QList<QAbstractButton*> chips;
    for (const SettingsScreen::Section& section : SettingsScreen::sections()) {
      // Asks the accessibility interface, not the button's text, since the text carries the
      // doubled ampersand and the name must not.
      labels << QAccessible::queryAccessibleInterface(screen.chip(section.key))->text(QAccessible::Name);
      QCOMPARE(screen.chip(section.key)->isChecked(), section.key == "account");
      chips << screen.chip(section.key);
    }
    QCOMPARE(labels, (QStringList{"Account & sync", "Models", "Audio", "Language & translation", "Appearance",
                                  "Integrations", "Recovery"}));
    // One section shows at a time: a screen reader hears which.
    QCOMPARE(desktop_testing::notAnnouncedAsChoices(chips), QStringList());
    QCOMPARE(screen.section(), QStringLiteral("account"));
    QVERIFY(screen.themeSwitch());
    // Goes through the chip itself, where other tests call showSection, so the link from the click
    // to the section is covered too.
    screen.chip(QStringLiteral("recovery"))->click();
    QCOMPARE(screen.section(), QStringLiteral("recovery"));
    QVERIFY(screen.recoverySection());
    QVERIFY(!screen.chip(QStringLiteral("account"))->isChecked());
    QVERIFY(screen.chip(QStringLiteral("recovery"))->isChecked());
    QCOMPARE(desktop_testing::notAnnouncedAsChoices(chips), QStringList());

    // The title's wording follows the screen's size. Qt holds back the resize event of a hidden
    // widget until it is shown, so the first wording is checked only once the window is exposed.
    screen.resize(1000, 700);
    screen.show();
    QVERIFY(QTest::qWaitForWindowExposed(&screen));
    QCOMPARE(screen.title()->text(), QStringLiteral("Settings"));
    screen.resize(700, 500);
    QCoreApplication::processEvents();
    QCOMPARE(screen.title()->text(), QStringLiteral("Me & settings"));
  }

  void theWhisperLine_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("shown");
    // The path decides whether Whisper counts as installed; a model name without a path is not
    // enough.
    QTest::newRow("not installed") << R"({"whisper_model":"small"})" << "Installation incomplete";
    QTest::newRow("installed") << R"({"whisper_path":"/m/w.bin","whisper_model":"small"})"
                               << "Whisper small installed";
    // The engine answers a setting it does not hold as null.
    QTest::newRow("null path") << R"({"whisper_path":null,"whisper_model":null})" << "Installation incomplete";
    // With a path but no name the line drops the name along with its space.
    QTest::newRow("no model named") << R"({"whisper_path":"/m/w.bin","whisper_model":null})" << "Whisper installed";
  }
  void theWhisperLine() {
    QFETCH(QString, settings);
    QFETCH(QString, shown);
    EngineNotebook notebook;
    SettingsScreen screen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, {});
    screen.showSection(QStringLiteral("models"));
    // The settings of a new notebook name no Whisper path, so each row starts from the same line,
    // and the change that follows has to reach a section that is already open.
    QCOMPARE(screen.whisperStatus()->text(), QStringLiteral("Installation incomplete"));
    notebook.controller->settingsChanged(json(qPrintable(settings)));
    QCOMPARE(screen.whisperStatus()->text(), shown);
  }

  // Read once: a later change of the settings leaves the edits alone, and
  // they outlive a change of section.
  void theUnsavedValuesAreReadOnce() {
    EngineNotebook notebook;
    // Has to come before the screen is built, because the constructor is where the values are
    // read. It leaves out "use_vad", so speech detection starts at its default, on.
    notebook.controller->settingsChanged(json(R"({"language":"fr","whisper_model":"tiny","use_gpu":false})"));
    SettingsScreen screen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, {});
    screen.showSection(QStringLiteral("models"));
    QCOMPARE(screen.languageField()->text(), QStringLiteral("fr"));
    QCOMPARE(screen.architectureField()->currentText(), QStringLiteral("tiny"));
    QVERIFY(!screen.gpuSwitch()->isChecked());
    // Differs from the first settings in the language, the GPU and speech detection, so each of
    // the three checks below would fail if the screen read the settings again.
    notebook.controller->settingsChanged(json(R"({"language":"de","use_gpu":true,"use_vad":false})"));
    QCOMPARE(screen.languageField()->text(), QStringLiteral("fr"));
    QVERIFY(!screen.gpuSwitch()->isChecked());
    QVERIFY(screen.modelsSpeechSwitch()->isChecked());
    screen.languageField()->setText(QStringLiteral("es"));
    // Turns speech detection from on to off. The Audio section's switch must then show off as
    // well, since both switches edit the same unsaved value.
    screen.modelsSpeechSwitch()->click();
    screen.showSection(QStringLiteral("audio"));
    QVERIFY(!screen.audioSpeechSwitch()->isChecked());
    // Coming back builds the section's controls anew, so the field can show "es" only if the edit
    // was kept outside the control.
    screen.showSection(QStringLiteral("models"));
    QCOMPARE(screen.languageField()->text(), QStringLiteral("es"));
    QVERIFY(!screen.modelsSpeechSwitch()->isChecked());
  }

  // A name that none of the architectures has is still shown; choosing
  // one makes it the import's.
  void theArchitectureField() {
    EngineNotebook notebook;
    // This name is not among the five offered, so the field gets it as a sixth entry at the end
    // and selects it. Without that entry the box would show an architecture the settings do not
    // name.
    notebook.controller->settingsChanged(json(R"({"whisper_model":"large-v2"})"));
    SettingsScreen screen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, {});
    screen.showSection(QStringLiteral("models"));
    QComboBox* field = screen.architectureField();
    QStringList items;
    for (int i = 0; i < field->count(); ++i) items << field->itemText(i);
    QCOMPARE(items, (QStringList{"tiny", "base", "small", "medium", "largeV3Turbo", "large-v2"}));
    QCOMPARE(field->currentText(), QStringLiteral("large-v2"));
    // In a box that cannot be typed into, this selects the entry with that text and does nothing
    // if there is none. The choice must reach the unsaved values, from which the import takes its
    // architecture.
    field->setCurrentText(QStringLiteral("medium"));
    QCOMPARE(screen.unsaved().whisperType, QStringLiteral("medium"));
  }

  void whileARecordingRuns() {
    EngineNotebook notebook;
    SettingsScreen screen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, {});
    screen.resize(1000, 700);
    screen.show();
    // Waits for the start to finish, so the sections below are built while the notebook is already
    // busy.
    wait(notebook.controller->startRecording());
    QVERIFY(notebook.controller->busy());

    screen.showSection(QStringLiteral("models"));
    // The groups are opened before the list below looks up its controls, as a control in a closed
    // group is not found by its name.
    openAdvanced(screen);
    desktop_testing::named(&screen, "Add a GGUF model from Hugging Face")->click();
    // The list's type is written out because the controls are of different classes and are handled
    // here as plain widgets. Each is checked for null first, so a control that was not found fails
    // the test instead of crashing it.
    for (QWidget* control : std::initializer_list<QWidget*>{
             screen.modelsSpeechSwitch(), screen.gpuSwitch(), screen.architectureField(),
             desktop_testing::named(&screen, "Restore included audio models"),
             desktop_testing::named(&screen, "Import custom Whisper"),
             desktop_testing::named(&screen, "Save model preferences"), desktop_testing::named(&screen, "Check fit"),
             desktop_testing::named<QLineEdit>(&screen, "Hugging Face link")}) {
      QVERIFY(control);
      QVERIFY2(!control->isEnabled(), qPrintable(desktop_testing::accessibleName(control)));
    }
    // Typing a language changes only the unsaved value, and moving between sections changes no
    // setting, so the field and the chips stay usable during a recording.
    QVERIFY(screen.languageField()->isEnabled());
    for (const SettingsScreen::Section& section : SettingsScreen::sections()) QVERIFY(screen.chip(section.key)->isEnabled());
    // The list ends with the progress rows below the section.
    QVERIFY(screen.progressBar()->isVisibleTo(&screen));
    QVERIFY(screen.progressText()->isVisibleTo(&screen));
    QVERIFY(placeOf(screen.progressBar()) > placeOf(screen.findChild<QWidget*>(QStringLiteral("modelsSection"))));
    // The text stands directly under the bar: if the bar is at index 3 of the column, the text is
    // at 4.
    QCOMPARE(placeOf(screen.progressText()), placeOf(screen.progressBar()) + 1);

    screen.chip(QStringLiteral("audio"))->click();
    QCOMPARE(screen.section(), QStringLiteral("audio"));
    QVERIFY(!screen.audioSpeechSwitch()->isEnabled());

    screen.chip(QStringLiteral("recovery"))->click();
    QVERIFY(screen.progressBar()->isVisibleTo(&screen));
    // Here the order is the reverse of the Models section: the progress rows come above the
    // recovery panel.
    QVERIFY(placeOf(screen.progressBar()) < placeOf(screen.recoverySection()));
    for (QPushButton* button : screen.recoverySection()->findChildren<QPushButton*>()) {
      // The licenses button is left out, so the check says nothing of its state during a
      // recording.
      if (button->text() != "Open-source licenses")
        QVERIFY2(!button->isEnabled(), qPrintable(desktop_testing::accessibleName(button)));
    }

    // The recording ends while the Recovery section is open, so its progress rows must disappear
    // without a change of section.
    wait(notebook.controller->stopRecording());
    QVERIFY(!notebook.controller->busy());
    QVERIFY(!screen.progressBar()->isVisibleTo(&screen));
    screen.showSection(QStringLiteral("models"));
    QVERIFY(screen.gpuSwitch()->isEnabled());
    QVERIFY(desktop_testing::named(&screen, "Save model preferences")->isEnabled());
  }

  // The Audio section's switch saves at once, with the language field's
  // edit; the Models section's saves only with its button.
  void savingTheModelPreferences() {
    EngineNotebook notebook;
    ScriptedOperations scripted;
    SettingsScreenInputs inputs;
    // Set before the screen is built, which takes its inputs by value; a later change to this
    // object would not reach it.
    inputs.models = scripted.operations();
    SettingsScreen screen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, inputs);
    screen.showSection(QStringLiteral("models"));
    screen.languageField()->setText(QStringLiteral("de"));
    // Both switches start on, so one click on each turns them off. The saved text lists the
    // language, the GPU and speech detection in that order.
    screen.modelsSpeechSwitch()->click();
    screen.gpuSwitch()->click();
    QVERIFY(scripted.calls.isEmpty());
    desktop_testing::named(&screen, "Save model preferences")->click();
    QCOMPARE(scripted.calls, QStringList{"save de,false,false"});
    // Turns the GPU on again without saving. The Audio section's switch then turns speech
    // detection on and saves the whole set, so this pending edit goes with it: "save
    // de,true,true".
    screen.gpuSwitch()->click();
    screen.showSection(QStringLiteral("audio"));
    screen.audioSpeechSwitch()->click();
    QCOMPARE(scripted.calls.last(), QStringLiteral("save de,true,true"));
    screen.showSection(QStringLiteral("models"));
    desktop_testing::named(&screen, "Restore included audio models")->click();
    QCOMPARE(scripted.calls.last(), QStringLiteral("restore"));
  }

  void importingACustomWhisper_data() {
    // The optional tells a dialog that was cancelled from one that answered with an empty path.
    // Neither may start an import.
    QTest::addColumn<std::optional<QString>>("chosen");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("cancelled") << std::optional<QString>() << QStringList{};
    QTest::newRow("no path") << std::optional<QString>(QString()) << QStringList{};
    QTest::newRow("chosen") << std::optional<QString>("/models/ggml-small.bin")
                            << QStringList{"import /models/ggml-small.bin,true,small"};
  }
  void importingACustomWhisper() {
    QFETCH(std::optional<QString>, chosen);
    QFETCH(QStringList, calls);
    EngineNotebook notebook;
    ScriptedOperations scripted;
    FakeFileDialogs dialogs;
    SettingsScreenInputs inputs;
    inputs.models = scripted.operations();
    inputs.dialogs = &dialogs;
    SettingsScreen screen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, inputs);
    screen.showSection(QStringLiteral("models"));
    // The accessor reaches the field even while its group is closed, so the choice can be made
    // before the group is opened.
    screen.architectureField()->setCurrentText(QStringLiteral("small"));
    QAbstractButton* import = desktop_testing::named(&screen, "Import custom Whisper");
    QVERIFY(!import);  // the advanced group starts closed
    openAdvanced(screen);
    import = desktop_testing::named(&screen, "Import custom Whisper");
    QVERIFY(import);
    import->click();
    // The import is now suspended on the dialog's answer, with exactly one request made.
    QCOMPARE(dialogs.requests().size(), std::size_t(1));
    QCOMPARE(dialogs.requests()[0].kind, QStringLiteral("open"));
    QCOMPARE(dialogs.requests()[0].detail, QString());  // any file
    // Resumes the import on the spot: the calls are compared straight after it, with no event loop
    // run between.
    dialogs.answer(chosen);
    QCOMPARE(scripted.calls, calls);
  }

  // Through the controller to the engine: the Audio section's switch saves
  // the edited language with it, the Models section's waits for its button,
  // and a field of blanks saves no language.
  void savingThroughTheEngine() {
    // With empty inputs the operations are the notebook's own, so a save travels through the
    // controller and shows up among the engine's commands.
    EngineNotebook notebook;
    SettingsScreen screen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, {});
    screen.showSection(QStringLiteral("models"));
    screen.languageField()->setText(QStringLiteral("de"));
    screen.showSection(QStringLiteral("audio"));
    screen.audioSpeechSwitch()->click();
    // The save runs asynchronously, so the commands are read only once the notebook is idle; read
    // earlier, the list could still lack this one.
    QVERIFY(notebook.untilIdle());
    std::vector<Value> patches = notebook.commandsOf("patch_settings");
    QCOMPARE(patches.size(), std::size_t(1));
    // The patch carries all three preferences, not just the changed ones: the GPU's value is its
    // untouched default.
    QVERIFY2(patches[0] == json(R"({"op":"patch_settings","patch":{"language":"de","use_gpu":true,"use_vad":false}})"),
             core::json::write(patches[0])->c_str());

    screen.showSection(QStringLiteral("models"));
    QVERIFY(!screen.modelsSpeechSwitch()->isChecked());
    screen.modelsSpeechSwitch()->click();
    screen.gpuSwitch()->click();
    QCoreApplication::processEvents();
    // Both switches of the Models section were clicked, yet the count stays at one, because they
    // wait for the button.
    QCOMPARE(notebook.commandsOf("patch_settings").size(), std::size_t(1));
    // Three blanks are not sent as a language: the patch holds null, which clears the "de" saved
    // before. The two switches clicked above go out with it, the GPU off and speech detection on
    // again.
    screen.languageField()->setText(QStringLiteral("   "));
    desktop_testing::named(&screen, "Save model preferences")->click();
    QVERIFY(notebook.untilIdle());
    patches = notebook.commandsOf("patch_settings");
    QCOMPARE(patches.size(), std::size_t(2));
    QVERIFY2(patches[1] == json(R"({"op":"patch_settings","patch":{"language":null,"use_gpu":false,"use_vad":true}})"),
             core::json::write(patches[1])->c_str());
    // The engine's answer keeps the key with a null value, so the lookup finds an entry to ask.
    QVERIFY(notebook.controller->settings().find("language")->is_null());
    QVERIFY(!notebook.controller->message());
  }

  // Once after the first frame of a shown screen, never for one hidden
  // before it, and not again on rebuilds or later showings.
  void theGpuIsReadOnceAfterTheFirstFrame() {
    EngineNotebook notebook;
    ScriptedOperations scripted;
    SettingsScreenInputs inputs;
    inputs.models = scripted.operations();
    {
      // Lives in a block of its own so that it is gone before the second screen is built; both
      // would note their calls in the same list.
      SettingsScreen hidden(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, inputs);
      hidden.show();
      // Hidden again before any event is processed, so its first frame never comes.
      hidden.hide();
      QCoreApplication::processEvents();
      QVERIFY(scripted.calls.isEmpty());
    }
    SettingsScreen screen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, inputs);
    QCoreApplication::processEvents();
    QVERIFY(scripted.calls.isEmpty());  // not shown yet
    screen.show();
    // The reading does not start inside show() but after it, from the event loop, so the events
    // have to be processed before the call can be seen.
    QCoreApplication::processEvents();
    QCOMPARE(scripted.calls, QStringList{"gpu"});
    // Goes through what could wrongly start a second reading: a rebuild for each section, a change
    // of the settings, and hiding and showing the screen.
    for (const SettingsScreen::Section& section : SettingsScreen::sections()) screen.showSection(section.key);
    notebook.controller->settingsChanged(json("{}"));
    screen.hide();
    screen.show();
    QCoreApplication::processEvents();
    QCOMPARE(scripted.calls, QStringList{"gpu"});
  }

  void theControllerReadsTheGpuOnce() {
    EngineNotebook notebook;
    SettingsScreen screen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, {});
    // The count goes up by one for a reading, so the test compares it with its value before the
    // screen is shown and not with a fixed number.
    const std::int64_t before = notebook.controller->gpuGeneration();
    screen.show();
    QCoreApplication::processEvents();
    QCOMPARE(notebook.controller->gpuGeneration(), before + 1);
    // Lets the first reading finish, for up to 20 seconds, so that the second showing is tried
    // with no reading under way.
    QVERIFY(desktop_testing::runUntil([&] { return !notebook.controller->refreshingGpu(); }, std::chrono::seconds(20)));
    screen.showSection(QStringLiteral("models"));
    screen.hide();
    screen.show();
    QCoreApplication::processEvents();
    QCOMPARE(notebook.controller->gpuGeneration(), before + 1);
  }

  // The recording's part of the Audio section follows the selection.
  void theAudioSectionsRecording() {
    EngineNotebook notebook;
    SettingsScreenInputs inputs;
    std::vector<std::pair<QString, bool>> told;
    // The maker notes what it was told and returns a widget without a parent; the section that
    // places it takes it over. The list is captured by reference and so is declared before the
    // screen.
    inputs.panels.audioTools = [&told](const zelvan::ui::Note& note, bool hasAudio) {
      told.emplace_back(note.title(), hasAudio);
      return new QWidget;
    };
    SettingsScreen screen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, inputs);
    screen.showSection(QStringLiteral("audio"));
    QVERIFY(screen.sourceSelector());
    // Gathers the labels that would be seen if the screen were shown. The screen stays hidden
    // throughout this test, so isVisible() would be false for each of them, while isVisibleTo()
    // looks only at what is hidden below the screen.
    auto shownTexts = [&screen] {
      QStringList texts;
      for (QLabel* label : screen.body()->findChildren<QLabel*>()) {
        if (label->isVisibleTo(&screen)) texts << label->text();
      }
      return texts;
    };
    QVERIFY(shownTexts().contains("Open a recording to compare original and cleaned audio, identify speakers or edit "
                                  "speaker labels."));
    // A complete recording with one committed segment of 2000000000 ns, that is 2 seconds, so the
    // maker must be told that it has audio.
    notebook.controller->select(zelvan::ui::Note(json(
        R"({"title":"Standup","version":1,"capture":{"recording_id":"rec-9","state":"complete",)"
        R"("committed_segments":[{"monotonic_start_ns":0,"duration_ns":2000000000}],"gaps":[]}})")));
    QVERIFY(shownTexts().contains("Standup"));
    QVERIFY(!shownTexts().contains("Open a recording to compare original and cleaned audio, identify speakers or "
                                   "edit speaker labels."));
    QCOMPARE(told.size(), std::size_t(1));
    QCOMPARE(told[0], std::make_pair(QStringLiteral("Standup"), true));
    // The change makes the screen refresh, but the recording is the same, so its tools are kept
    // and the maker is not called a second time.
    notebook.controller->settingsChanged(json("{}"));  // the same recording: not built again
    QCOMPARE(told.size(), std::size_t(1));
  }

  // The Models section in a window of the desktop's sizes, after the
  // selector was built again while shown (as the GPU reading and the setup
  // rebuild it): every control at its size, none over another.
  void theModelsSectionLaysOutEveryControl_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("state");
    for (const QSize size : {QSize(1280, 720), QSize(1280, 800)}) {
      for (const char* state : {"gpu read", "failed"}) {
        // Two sizes by two states give four rows, with names such as "1280x720 failed".
        QTest::addRow("%dx%d %s", size.width(), size.height(), state) << size << QString::fromLatin1(state);
      }
    }
  }
  void theModelsSectionLaysOutEveryControl() {
    QFETCH(QSize, size);
    QFETCH(QString, state);
    EngineNotebook notebook;
    channel::FakeClock clock;
    // Turns null if the section is rebuilt and deletes its selector, so the check further down
    // would fail instead of the test using a dead pointer.
    QPointer<zelvan::ui::DesktopModelSelector> selector;
    SettingsScreenInputs inputs;
    // The selector starts with its model specs alone. The fuller state is set later, while it is
    // on screen, which is the case whose layout is tested.
    inputs.panels.desktopModelSelector = [&]() -> QWidget* {
      zelvan::ui::DesktopModelSelectorInputs first;
      first.specs = zelvan::ui::desktopModelSpecs(Value::object());
      selector = new zelvan::ui::DesktopModelSelector(first);
      return selector;
    };
    QWidget window;
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(zelvan::ui::Brightness::light, false));
    window.resize(size);
    // The window is the screen's parent and deletes it. It is declared after the notebook, the
    // clock and the pointer, so it goes first and they are still alive while the screen is torn
    // down.
    auto* screen = new SettingsScreen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, std::move(inputs), &window);
    (new QVBoxLayout(&window))->addWidget(screen);
    screen->showSection(QStringLiteral("models"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    desktop_testing::settle();
    QVERIFY(selector);
    selector->setInputs(selectorState(state, clock));
    desktop_testing::settle();
    QWidget* section = screen->findChild<QWidget*>(QStringLiteral("modelsSection"));
    QVERIFY(section && section->isVisible());
    // Each state has its own main button. Finding it visible proves that the new state was really
    // drawn before the layout is judged.
    const QString expected = state == "failed" ? "Retry setup" : "Download and set up selected model";
    auto* action = desktop_testing::named<QAbstractButton>(section, expected);
    QVERIFY(action && action->isVisible());
    const QStringList faults = desktop_testing::layoutFaults(section);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join("\n")));
  }

  void everySectionNamesItsControls() {
    EngineNotebook notebook;
    SettingsScreen screen(zelvan::ui::settingsSource(*notebook.controller), notebook.vault, {});
    notebook.controller->settingsChanged(json(R"({"lan":{"url":"old.example"}})"));
    for (const SettingsScreen::Section& section : SettingsScreen::sections()) {
      screen.showSection(section.key);
      // Opens the closed groups first, since controls inside them would otherwise escape the
      // check. This is repeated for each section, as showing one builds its groups afresh, closed.
      for (auto* group : screen.findChildren<zelvan::ui::ExpandableGroup*>()) group->setExpanded(true);
      const QStringList unnamed = desktop_testing::unnamedControls(&screen);
      QVERIFY2(unnamed.isEmpty(), qPrintable(section.key + ": " + unnamed.join(", ")));
    }
  }
};

// Q_OBJECT in a .cpp file needs its generated moc code included in the same file, after the class;
// without the include below, the slots would have no meta-object and the test would not link.
ZELVAN_QT_TEST_MAIN(SettingsScreenTest)
#include "settings_screen_test.moc"
