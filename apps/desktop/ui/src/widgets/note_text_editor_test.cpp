/*
 * Drives the dialog with clicks and keys while the test decides when and how each save ends.
 * open() joins the two helpers: HeldSave supplies the save action and keeps its unfinished calls,
 * and Opened owns the host window and receives the answer. The action points back at its HeldSave,
 * so the tests declare that first and it outlives the dialog. Most behaviour is covered by one
 * table of step words; the other tests look at deletion during a save, height, colour and names.
 */
#include "widgets/note_text_editor.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "engine/storage_scheduler.h"
#include "qt_test.h"
#include "widgets/theme.h"

using zelvan::ui::NoteTextEditor;
using zelvan::ui::OneShot;
using zelvan::ui::StorageFailure;

namespace {

// Takes the one-shot by value, so the coroutine keeps its own copy after the caller's local is
// gone.
QCoro::Task<> untilAnswered(OneShot<bool> answer) { co_await answer; }

// A save action whose calls the test sees and ends by hand.
class HeldSave {
 public:
  HeldSave() = default;
  // Not copyable, because the action captures `this` and would go on filling the first object.
  HeldSave(const HeldSave&) = delete;
  HeldSave& operator=(const HeldSave&) = delete;
  // Saves still running end, so that no waiter is left behind.
  ~HeldSave() {
    for (OneShot<bool>& answer : pending) answer.fail(std::runtime_error("the test ended"));
  }
  // Notes the text of each call and returns a task that stays unfinished. The copy put in
  // `pending` shares its outcome with the one being awaited, so ending the copy later resumes the
  // dialog's save().
  NoteTextEditor::Save action() {
    return [this](QString text) {
      texts.push_back(std::move(text));
      OneShot<bool> answer;
      pending.push_back(answer);
      return untilAnswered(answer);
    };
  }
  void succeed() { take().complete(true); }
  // Passes the failure on with its own type, since save() chooses its message by the type it
  // catches.
  template <class E>
  void fail(E failure) {
    take().fail(std::move(failure));
  }

  std::vector<QString> texts;
  std::vector<OneShot<bool>> pending;

 private:
  // Ends saves in the order they began. At least one must be pending, as front() on an empty
  // vector is undefined. The entry leaves the list before it is ended, so whatever resumes then
  // finds the list already up to date.
  OneShot<bool> take() {
    OneShot<bool> next = pending.front();
    pending.erase(pending.begin());
    return next;
  }
};

// A dialog shown offscreen, with the answer it gives once closed.
struct Opened {
  // A dialog taken away answers on the next turn: it is heard while this is whole.
  ~Opened() {
    host.reset();
    desktop_testing::settle();
  }

  std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
  QPointer<NoteTextEditor> dialog;
  // Two levels: the outer is empty until the dialog has answered, the inner is empty when it
  // answered none. Cancel thus gives an engaged outer holding false, and Escape an engaged outer
  // holding nothing.
  std::optional<std::optional<bool>> answer;

  // Looks a button up by its present text, so the save button is found as "Saving…" during a save
  // and "Save" otherwise. Gives null when no button matches.
  QPushButton* button(const QString& text) const {
    for (QPushButton* candidate : dialog->findChildren<QPushButton*>()) {
      if (candidate->text() == text) return candidate;
    }
    return nullptr;
  }
  QWidget* field() const {
    if (auto* line = dialog->findChild<QLineEdit*>()) return line;
    return dialog->findChild<QPlainTextEdit*>();
  }
  QString error() const {
    auto* label = dialog->findChild<QLabel*>(QStringLiteral("error"));
    // A hidden label counts as no error, whatever text it may still hold.
    return label && label->isVisible() ? label->text() : QString();
  }
};

// Writes through a plain pointer once the answer comes, so `opened` must still exist then; its
// destructor waits for that.
QCoro::Task<> keepAnswer(QCoro::Task<std::optional<bool>> task, Opened* opened) { opened->answer = co_await task; }

std::unique_ptr<Opened> open(const QString& title, const QString& text, bool multiline, HeldSave& save) {
  auto opened = std::make_unique<Opened>();
  opened->host->resize(800, 600);
  opened->host->show();
  // A QCoro task starts running at once and goes on after its handle is dropped. ask() has
  // therefore created and opened the dialog by the time this call returns, and the next line can
  // find it.
  keepAnswer(NoteTextEditor::ask(opened->host.get(), title, text, multiline, save.action()), opened.get());
  opened->dialog = opened->host->findChild<NoteTextEditor*>();
  return opened;
}

}  // namespace

class NoteTextEditorTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row opens the dialog on "  Team sync  ", runs its steps, and checks
  // how often the save action ran and with what, whether the dialog is open
  // and locked (field read-only, both buttons disabled, "Saving…"), its
  // answer, the field's text and the error shown.
  void theDialogsCases_data() {
    QTest::addColumn<bool>("multiline");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("saves");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    // The spaces at both ends show that the text is neither trimmed on opening nor on saving.
    const QString typed = "  Team sync  ";
    // Must match the sentence save() uses for failures that are not a StorageFailure.
    const QString fixed = "Could not save. Your text is still here.";
    // Repeated word for word in the test function, which throws it; the two must stay equal.
    const QString refused = "Someone changed this title. Review it and save again.";
    QTest::newRow("one line: Enter saves") << false << "enter succeed" << 1 << false << "true" << typed << "";
    // The new line lands after the text because the cursor starts at its end.
    QTest::newRow("several lines: Enter adds a line")
        << true << "enter" << 0 << false << "open" << typed + "\n" << "";
    // The second click meets a disabled button and Enter a read-only field, so the save action
    // still ran once.
    QTest::newRow("two quick saves save once") << false << "save save enter" << 1 << true << "open" << typed << "";
    QTest::newRow("Escape and closing refused while saving")
        << true << "save escape close" << 1 << true << "open" << typed << "";
    QTest::newRow("a storage failure keeps the text")
        << true << "save refuse" << 1 << false << "open" << typed << refused;
    // The exception says "disk", but the user is shown the fixed sentence; the row above shows a
    // storage failure's own message instead.
    QTest::newRow("another failure keeps the text") << false << "save break" << 1 << false << "open" << typed << fixed;
    // The second save is still running when the row is checked: two calls, locked, and the first
    // error already gone.
    QTest::newRow("saving again clears the error while it runs")
        << false << "save break save" << 2 << true << "open" << typed << "";
    QTest::newRow("a second save closes with true") << true << "save break save succeed" << 2 << false << "true"
                                                    << typed << "";
    QTest::newRow("Cancel answers false") << true << "cancel" << 0 << false << "false" << typed << "";
    QTest::newRow("Escape answers none") << false << "escape" << 0 << false << "none" << typed << "";
  }
  void theDialogsCases() {
    QFETCH(bool, multiline);
    QFETCH(QString, steps);
    QFETCH(int, saves);
    QFETCH(bool, locked);
    QFETCH(QString, answer);
    QFETCH(QString, text);
    QFETCH(QString, error);
    const QString refused = "Someone changed this title. Review it and save again.";
    HeldSave save;
    auto opened = open("Note title", "  Team sync  ", multiline, save);
    for (const QString& step : steps.split(' ')) {
      if (step == "enter") QTest::keyClick(opened->field(), Qt::Key_Return);
      if (step == "save") {
        // The button changes its text during a save, so the name to look for depends on the
        // dialog's state.
        QTest::mouseClick(opened->button(opened->dialog->saving() ? "Saving…" : "Save"), Qt::LeftButton);
      }
      if (step == "escape") QTest::keyClick(opened->dialog, Qt::Key_Escape);
      if (step == "close") opened->dialog->close();
      if (step == "cancel") QTest::mouseClick(opened->button("Cancel"), Qt::LeftButton);
      if (step == "succeed") save.succeed();
      if (step == "refuse") save.fail(StorageFailure("conflict", refused));
      if (step == "break") save.fail(std::runtime_error("disk"));
    }
    QCOMPARE(int(save.texts.size()), saves);
    for (const QString& saved : save.texts) QCOMPARE(saved, QString("  Team sync  "));
    // "open" is an empty outer optional, no answer yet, while "none" is an answer that holds
    // nothing.
    const std::map<QString, std::optional<std::optional<bool>>> answers{
        {"open", std::nullopt}, {"true", std::optional<bool>(true)}, {"false", std::optional<bool>(false)},
        {"none", std::optional<bool>()}};
    QCOMPARE(opened->answer, answers.at(answer));
    // After an answer the dialog may be hidden or already deleted; both count as closed.
    QCOMPARE(bool(opened->dialog) && opened->dialog->isVisible(), answer == "open");
    // The checks below reach into the dialog, so a closed one ends the test here. The text and
    // error columns of such rows are not compared.
    if (answer != "open") return;
    QCOMPARE(opened->dialog->text(), text);
    QCOMPARE(opened->error(), error);
    // A refusal is told as every message of what an action did is.
    QCOMPARE(desktop_testing::shownNotices(opened->dialog), error.isEmpty() ? QStringList() : QStringList{error});
    QCOMPARE(opened->dialog->saving(), locked);
    // The two kinds of field share no base class with isReadOnly(), so each mode needs its own
    // cast.
    const bool readOnly = multiline ? qobject_cast<QPlainTextEdit*>(opened->field())->isReadOnly()
                                    : qobject_cast<QLineEdit*>(opened->field())->isReadOnly();
    QCOMPARE(readOnly, locked);
    QCOMPARE(opened->button(locked ? "Saving…" : "Save")->isEnabled(), !locked);
    QCOMPARE(opened->button("Cancel")->isEnabled(), !locked);
  }

  // The host takes the dialog away while its save runs: the answer is none,
  // and the late success closes nothing.
  void aSaveThatEndsAfterTheDialogIsGone() {
    HeldSave save;
    auto opened = open("Note title", "Plan", false, save);
    QTest::mouseClick(opened->button("Save"), Qt::LeftButton);
    QWidget* host = opened->host.get();
    // Deleted directly, so the destructor runs while the save is still waiting; the answer is then
    // given time to arrive.
    delete opened->dialog.data();
    desktop_testing::settle();
    QCOMPARE(opened->answer, std::optional<std::optional<bool>>(std::optional<bool>()));
    // Resumes save() after its dialog is gone, which the lifetime check there has to catch before
    // any member is used.
    save.succeed();
    QVERIFY(host->isVisible());
  }

  void severalLinesGrowFromSixToSixteen() {
    HeldSave save;
    auto opened = open("Edit text", "", true, save);
    auto* field = qobject_cast<QPlainTextEdit*>(opened->field());
    const int six = field->height();
    // chopped(1) drops the last newline, which would count as one more, empty line. Nine repeats
    // give nine lines, within the 6 to 16 that are shown in full.
    field->setPlainText(QString("line\n").repeated(9).chopped(1));
    const int ten = field->height();
    field->setPlainText(QString("line\n").repeated(40).chopped(1));
    const int most = field->height();
    // Sixty lines must stand no taller than forty, as both are past the limit of 16.
    field->setPlainText(QString("line\n").repeated(60).chopped(1));
    QVERIFY(six < ten);
    QVERIFY(ten < most);
    QCOMPARE(field->height(), most);
    const int line = field->fontMetrics().lineSpacing();
    // The margins are the same in both heights and cancel out, which leaves 16 - 6 = 10 line
    // spacings.
    QCOMPARE((most - six) / line, 10);
  }

  // A failed save's words are drawn in the error colour of the theme the
  // dialog is shown in, light or dark.
  void theErrorTakesTheThemesErrorColour() {
    using zelvan::ui::Brightness;
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
      HeldSave save;
      auto opened = open("Note title", "Plan", false, save);
      zelvan::ui::applyTheme(opened->host.get(), zelvan::ui::quadrelTheme(brightness, false));
      QTest::mouseClick(opened->button("Save"), Qt::LeftButton);
      save.fail(std::runtime_error("disk"));
      auto* label = opened->dialog->findChild<QLabel*>(QStringLiteral("error"));
      QVERIFY(label && label->isVisible());
      // Has the style applied to the label before its colour is read.
      label->ensurePolished();
      const QColor shown = label->palette().color(label->foregroundRole());
      // QCOMPARE leaves the function when it fails, so the colour is read and the theme cleared
      // before the comparison.
      zelvan::ui::clearTheme(opened->host.get());
      QCOMPARE(shown, zelvan::ui::themeColors(brightness).error);
    }
  }

  // Every control is named, and the field has the keyboard focus.
  void everyControlIsNamed() {
    // Both modes are tried because each builds a different field, with its own name and focus
    // calls.
    for (bool multiline : {false, true}) {
      HeldSave save;
      auto opened = open("Note title", "x", multiline, save);
      QCOMPARE(desktop_testing::unnamedControls(opened->dialog), QStringList());
      QCOMPARE(opened->field()->accessibleName(), QString("Note title"));
      // focusWidget() tells which child of the dialog was given the focus, even if the window
      // itself is not the active one.
      QCOMPARE(opened->dialog->focusWidget(), opened->field());
      // The content has a fixed width of 600, so the dialog around it cannot be narrower.
      QCOMPARE(opened->dialog->width() >= 600, true);
    }
  }
};

ZELVAN_QT_TEST_MAIN(NoteTextEditorTest)
#include "note_text_editor_test.moc"
