// The "Language & translation" section over a scripted translations service.
#include "settings/settings.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "qt_test.h"
#include "task_wait.h"
#include "translation/translation_widgets.h"
#include "widget_lookup.h"
#include "widgets/controls.h"

using zelvan::testing::wait;
using zelvan::ui::Latch;
using zelvan::ui::NoteTextEditor;
using zelvan::ui::TranslationSettings;

namespace language_fixture {

// Stores what it is given, as the engine answers it, and notes each call;
// fails while `fails` is set.
class ScriptedTranslations final : public zelvan::ui::Translations {
 public:
  // The default matters to the tests: "en" is a listed language, so a panel over a fresh service
  // shows "English" with no extra row on top.
  QString target = QStringLiteral("en");
  bool automaticOn = true;
  bool fails = false;
  std::vector<QString> calls;

  // Runs from start to end without suspending. The request is recorded before the failure check,
  // so a test can prove that a refused choice still reached the service.
  QCoro::Task<> preferences(std::optional<QString> language, std::optional<bool> enabled) override {
    if (language) calls.push_back("language=" + *language);
    if (enabled) calls.push_back(*enabled ? QStringLiteral("enabled=true") : QStringLiteral("enabled=false"));
    // Thrown before either value is assigned and before the listeners hear anything, so a failed
    // call leaves target and automaticOn as they were.
    if (fails) throw zelvan::ui::StorageFailure("invalid_argument", "Choose a valid language code.");
    if (language) target = *language;
    if (enabled) automaticOn = *enabled;
    // Told after both assignments, so a listener that reads targetLanguage() or automatic() back
    // finds the new values.
    notifyListeners();
    co_return;
  }
  QCoro::Task<> initialize(QString) override { co_return; }
  QCoro::Task<> changed() override { co_return; }
  void wake() override {}
  QCoro::Task<> interrupt() override { co_return; }
  QCoro::Task<> shutdown() override { co_return; }
  QCoro::Task<core::json::Value> view(QString, QString) override { co_return core::json::Value::object(); }
  void checkpointSaved() override {}
  bool shutDown() const override { return false; }
  bool interruptedSinceRun() const override { return false; }
  bool initialized() const override { return true; }
  bool automatic() const override { return automaticOn; }
  bool running() const override { return false; }
  QString targetLanguage() const override { return target; }
  std::optional<QString> currentKey() const override { return std::nullopt; }
  std::uint64_t revision() const override { return 0; }
  const std::map<QString, QString>& failures() const override { return noFailures; }
  void request(const QString&, const QString&) override {}
  QCoro::Task<> correct(QString, core::json::Value, QString) override { co_return; }
  QCoro::Task<> retry(QString, QString) override { co_return; }
  // failures() returns a reference, so the empty map has to be a member that lives as long as the
  // service.
  std::map<QString, QString> noFailures;

  // Another device changed the preference.
  void changeTo(QString language) {
    // Goes past preferences() on purpose: calls stays untouched and the panel can learn of the
    // change through its listener alone.
    target = std::move(language);
    notifyListeners();
  }
};

QStringList items(QComboBox* field) {
  QStringList out;
  for (int i = 0; i < field->count(); ++i) out << field->itemText(i);
  return out;
}

// Plays a user's pick. setCurrentIndex() by itself does not emit activated, which Qt keeps for
// user interaction, so the signal is emitted by hand after the index has moved. A missing text
// fails the test, but QVERIFY2 returns from this helper and not from its caller.
void choose(QComboBox* field, const QString& text) {
  const int index = field->findText(text);
  QVERIFY2(index >= 0, qPrintable(text));
  field->setCurrentIndex(index);
  emit field->activated(index);
}

// Compares the whole text and returns the first match, or null when the dialog has no such button.
QPushButton* dialogButton(NoteTextEditor* dialog, const QString& text) {
  for (QPushButton* button : dialog->findChildren<QPushButton*>())
    if (button->text() == text) return button;
  return nullptr;
}

}  // namespace language_fixture

using namespace language_fixture;

// Each private slot is one test, and a slot ending in _data supplies the rows for the slot of the
// same name. Since the class is defined in a .cpp, its moc output has to be included after it, at
// the end.
class SettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void theLanguagesInTheirOrder() {
    QStringList codes;
    for (const auto& language : zelvan::ui::contentLanguages()) codes << language.code;
    // The order is part of the contract, as the field lists the languages in this sequence. There
    // are 36 codes; "vi" is the seventeenth and "ms" the thirty-fourth, which gives the indexes 16
    // and 33 below.
    QCOMPARE(codes.join(' '), QStringLiteral("en es fr de hi zh ja ko ar pt it ru uk nl pl tr vi th id bn ta te ur fa "
                                             "he sv da no fi cs el ro hu ms tl sw"));
    QCOMPARE(zelvan::ui::contentLanguages()[16].name, QStringLiteral("Tiếng Việt"));
    QCOMPARE(zelvan::ui::contentLanguages()[33].name, QStringLiteral("Bahasa Melayu"));
  }

  // The count is 36 languages plus the closing "Another language…" row, so 37. A target that is
  // not in the list by its exact code gets a row of its own at the top, which makes 38.
  void theFieldShowsTheTarget_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("count");
    // The part before the hyphen finds the name: "es" gives "Español", and the full code follows
    // in brackets.
    QTest::newRow("regional variant") << "es-MX" << "Español (es-MX)" << "Español (es-MX)" << 38;
    QTest::newRow("unknown") << "xx" << "xx (xx)" << "xx (xx)" << 38;
    // With no known language before the hyphen, the whole code stands in for the name, region
    // included.
    QTest::newRow("unknown with region") << "xx-YY" << "xx-YY (xx-YY)" << "xx-YY (xx-YY)" << 38;
    QTest::newRow("listed") << "de" << "English" << "Deutsch" << 37;
    QTest::newRow("listed, first") << "en" << "English" << "English" << 37;
    // Codes are compared as written: "DE" does not match the listed "de", nor does it borrow the
    // name "Deutsch".
    QTest::newRow("case matters") << "DE" << "DE (DE)" << "DE (DE)" << 38;
  }
  void theFieldShowsTheTarget() {
    QFETCH(QString, target);
    QFETCH(QString, first);
    QFETCH(QString, shown);
    QFETCH(int, count);
    ScriptedTranslations service;
    service.target = target;
    TranslationSettings panel(service);
    QComboBox* field = panel.languageField();
    QCOMPARE(field->count(), count);
    QCOMPARE(field->itemText(0), first);
    QCOMPARE(field->currentText(), shown);
    // The extra row pushes the list down by one; it does not replace the first language.
    if (count == 38) QCOMPARE(field->itemText(1), QStringLiteral("English"));
    QCOMPARE(field->itemText(count - 1), QStringLiteral("Another language…"));
    // The last row carries the marker "custom" where a language code would be, so it can be told
    // from a real choice.
    QCOMPARE(field->itemData(count - 1).toString(), QStringLiteral("custom"));
    QVERIFY(desktop_testing::unnamedControls(&panel).isEmpty());
  }

  void choosingALanguageStoresIt() {
    ScriptedTranslations service;
    TranslationSettings panel(service);
    QComboBox* field = panel.languageField();
    choose(field, "Français");
    QCOMPARE(service.calls, std::vector<QString>{"language=fr"});
    QCOMPARE(field->currentText(), QStringLiteral("Français"));
    // A change from elsewhere rebuilds the field.
    service.changeTo("pt-BR");
    // "pt-BR" is not a listed code, so it takes row 0 and is selected there.
    QCOMPARE(field->itemText(0), QStringLiteral("Português (pt-BR)"));
    QCOMPARE(field->currentIndex(), 0);
    service.changeTo("ja");
    // "ja" is listed, so the row made for "pt-BR" has to go again: 38 rows become 37.
    QCOMPARE(field->count(), 37);
    QCOMPARE(field->currentText(), QStringLiteral("日本語"));
  }

  // The panel's listener goes with it: a change after it went reaches
  // nothing, and the service's listeners do not pile up.
  void thePanelsListenerGoesWithIt() {
    ScriptedTranslations service;
    {
      TranslationSettings panel(service);
    }
    // The count proves the removal. The change that follows would otherwise call into a destroyed
    // panel.
    QCOMPARE(service.listenerCount(), std::size_t{0});
    service.changeTo("ja");
  }

  void aFailedChoiceKeepsTheServicesValues() {
    ScriptedTranslations service;
    // Set before the panel exists, so both the language and the switch meet a service that
    // refuses.
    service.fails = true;
    TranslationSettings panel(service);
    choose(panel.languageField(), "Deutsch");
    // The pick had already moved the field to "Deutsch"; after the refusal it must return to the
    // service's target, "en".
    QCOMPARE(panel.languageField()->currentText(), QStringLiteral("English"));
    zelvan::ui::Switch* toggle = panel.automaticSwitch();
    toggle->click();
    // Both requests were made and both were refused. The switch asked for false because it started
    // on, and it has to go back to on.
    QCOMPARE(service.calls, (std::vector<QString>{"language=de", "enabled=false"}));
    QVERIFY(toggle->isChecked());
  }

  void anotherLanguageAsksForItsCode() {
    ScriptedTranslations service;
    service.target = "es-MX";
    TranslationSettings panel(service);
    panel.resize(800, 600);
    panel.show();
    choose(panel.languageField(), "Another language…");
    auto* dialog = panel.findChild<NoteTextEditor*>();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), TranslationSettings::kDialogTitle);
    // The dialog opens with the current code, so a user can edit "es-MX" instead of typing it
    // anew.
    QCOMPARE(dialog->text(), QStringLiteral("es-MX"));
    QVERIFY(!dialog->findChild<QLineEdit*>()->isHidden());
    // The field never shows the choice itself.
    QCOMPARE(panel.languageField()->currentText(), QStringLiteral("Español (es-MX)"));

    service.fails = true;
    // The blanks around the code test the trimming: the service must be asked for "zz", as the
    // list of calls shows further down.
    dialog->findChild<QLineEdit*>()->setText(" zz ");
    // Saving is a coroutine; waiting for its end makes the error and the dialog's visibility
    // settled before they are checked.
    wait(dialog->save());
    QCOMPARE(dialog->error().value_or(QString()), QStringLiteral("Choose a valid language code."));
    // A refused code keeps the dialog open with its error, so the user can correct it. The second
    // save, which succeeds, closes it.
    QVERIFY(dialog->isVisible());
    QCOMPARE(service.target, QStringLiteral("es-MX"));

    service.fails = false;
    dialog->findChild<QLineEdit*>()->setText(" pt-BR ");
    wait(dialog->save());
    QCOMPARE(service.calls, (std::vector<QString>{"language=zz", "language=pt-BR"}));
    QVERIFY(!dialog->isVisible());
    QCOMPARE(panel.languageField()->itemText(0), QStringLiteral("Português (pt-BR)"));
    QCOMPARE(panel.languageField()->currentIndex(), 0);
  }

  void cancellingTheDialogChangesNothing() {
    ScriptedTranslations service;
    service.target = "de";
    TranslationSettings panel(service);
    panel.show();
    choose(panel.languageField(), "Another language…");
    auto* dialog = panel.findChild<NoteTextEditor*>();
    QVERIFY(dialog);
    // An edited text makes the test meaningful: "fr" would be stored if cancelling saved by
    // mistake.
    dialog->findChild<QLineEdit*>()->setText("fr");
    dialogButton(dialog, "Cancel")->click();
    // Lets work queued by the click run first, so the empty list of calls is not merely a matter
    // of checking too early.
    QCoreApplication::processEvents();
    QVERIFY(service.calls.empty());
    QCOMPARE(panel.languageField()->currentText(), QStringLiteral("Deutsch"));
    QCOMPARE(panel.languageField()->count(), 37);
  }

  // Clicked, or toggled through its accessible action as a screen reader
  // does: either way the setting is stored.
  void theSwitchStoresAutomaticTranslation_data() {
    QTest::addColumn<bool>("accessible");
    QTest::newRow("clicked") << false;
    QTest::newRow("toggled by a screen reader") << true;
  }
  void theSwitchStoresAutomaticTranslation() {
    QFETCH(bool, accessible);
    ScriptedTranslations service;
    TranslationSettings panel(service);
    zelvan::ui::Switch* toggle = panel.automaticSwitch();
    QCOMPARE(desktop_testing::accessibleName(toggle), QStringLiteral("Translate automatically on this device"));
    QVERIFY(toggle->isChecked());
    QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(toggle);
    QVERIFY(reader && reader->actionInterface());
    QCOMPARE(reader->role(), QAccessible::CheckBox);
    const auto flip = [&] {
      if (accessible) {
        QVERIFY(desktop_testing::toggleAsScreenReader(toggle));
      } else {
        toggle->click();
      }
    };
    // The section has nothing that disables it.
    flip();
    QVERIFY(toggle->isEnabled());
    QVERIFY(!toggle->isChecked());
    // The accessible state is checked beside the widget's own, as a screen reader reads this one.
    QVERIFY(!reader->state().checked);
    flip();
    // Two flips give exactly two requests, off and then on; a toggle that stored its value twice
    // would show up as an extra entry.
    QCOMPARE(service.calls, (std::vector<QString>{"enabled=false", "enabled=true"}));
    QVERIFY(toggle->isChecked());
    QVERIFY(reader->state().checked && reader->state().checkable);
    QVERIFY(desktop_testing::unnamedControls(&panel).isEmpty());
  }
};

ZELVAN_QT_TEST_MAIN(SettingsTest)
#include "settings_test.moc"
