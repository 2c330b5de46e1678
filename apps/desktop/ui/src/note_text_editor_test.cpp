/*
 * Drives NoteTextEditor through simulated keys and clicks while the test decides when, and how,
 * each save ends. The open helper shows a dialog inside a host widget and records the answer of
 * its coroutine in an Opened. HeldSave stands behind the dialog as its save action, collecting the
 * submitted texts and keeping every call waiting until succeed or fail. The tests check state
 * directly after each event with no event loop turn between, so they rely on waiting coroutines
 * resuming inside the call that answers them.
 */
#include "note_text_editor.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <stdexcept>
#include <vector>

#include "accessible_names.h"
#include "qt_test.h"
#include "storage_failure.h"
#include "storage_scheduler.h"

using zelvan::ui::NoteTextEditor;
using zelvan::ui::OneShot;
using zelvan::ui::StorageFailure;

namespace {

QCoro::Task<> untilAnswered(OneShot<bool> answer) { co_await answer; }

// A save action whose calls the test sees and ends by hand.
class HeldSave {
 public:
  // The action captures this, so a copy would collect nothing. The object must also stay alive as
  // long as a dialog can call the action.
  HeldSave() = default;
  HeldSave(const HeldSave&) = delete;
  HeldSave& operator=(const HeldSave&) = delete;
  // Saves still running end, so that no waiter is left behind.
  ~HeldSave() {
    for (OneShot<bool>& answer : pending) answer.fail(std::runtime_error("the test ended"));
  }
  NoteTextEditor::Save action() {
    return [this](QString text) {
      texts.push_back(std::move(text));
      OneShot<bool> answer;
      // The copy kept here and the one the coroutine awaits stand for the same answer: completing
      // the stored copy is what resumes the save.
      pending.push_back(answer);
      return untilAnswered(answer);
    };
  }
  void succeed() { take().complete(true); }
  template <class E>
  void fail(E failure) {
    take().fail(std::move(failure));
  }

  std::vector<QString> texts;
  std::vector<OneShot<bool>> pending;

 private:
  // Answers go out oldest first. The entry leaves the list before it is completed or failed, so
  // the destructor won't end it a second time. At least one save must be pending, since front() on
  // an empty vector is undefined.
  OneShot<bool> take() {
    OneShot<bool> next = pending.front();
    pending.erase(pending.begin());
    return next;
  }
};

// A dialog shown offscreen, with the answer it gives once closed.
struct Opened {
  std::unique_ptr<QWidget> host = std::make_unique<QWidget>();
  QPointer<NoteTextEditor> dialog;
  // Two levels keep three outcomes apart: the outer is empty while the dialog is open, an empty
  // inner means it closed without an answer, and an inner bool is the answer itself.
  std::optional<std::optional<bool>> answer;

  QPushButton* button(const QString& text) const {
    // Matches the current caption, so a button whose text has changed is no longer found under its
    // old one.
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
    // A hidden label counts as no error, whatever text it still holds. isVisible() also needs
    // shown ancestors, which is why open shows the host.
    return label && label->isVisible() ? label->text() : QString();
  }
};

// Writes through a plain pointer when the dialog ends, so the Opened needs a fixed address; open
// allocates it on the heap for that.
QCoro::Task<> keepAnswer(QCoro::Task<std::optional<bool>> task, Opened* opened) { opened->answer = co_await task; }

std::unique_ptr<Opened> open(const QString& title, const QString& text, bool multiline, HeldSave& save) {
  auto opened = std::make_unique<Opened>();
  opened->host->resize(800, 600);
  opened->host->show();
  // A QCoro task starts at once and runs on even when its handle is dropped, so the dialog already
  // exists for the findChild below.
  keepAnswer(NoteTextEditor::ask(opened->host.get(), title, text, multiline, save.action()), opened.get());
  opened->dialog = opened->host->findChild<NoteTextEditor*>();
  return opened;
}

}  // namespace

// Qt Test runs each private slot as a test, once per row of the slot with the same name plus
// _data. Tests declare HeldSave before the opened dialog, so that it is destroyed after it.
class NoteTextEditorTest : public QObject {
  Q_OBJECT

 private slots:
  void theEnterKey_data() {
    QTest::addColumn<bool>("multiline");
    QTest::addColumn<int>("saves");
    QTest::addColumn<QString>("text");
    QTest::newRow("one line saves") << false << 1 << "Team";
    QTest::newRow("several lines add a line") << true << 0 << "Team\n";
  }
  void theEnterKey() {
    QFETCH(bool, multiline);
    QFETCH(int, saves);
    QFETCH(QString, text);
    HeldSave save;
    auto opened = open("Note title", "Team", multiline, save);
    QTest::keyClick(opened->field(), Qt::Key_Return);
    QCOMPARE(int(save.texts.size()), saves);
    QCOMPARE(opened->dialog->text(), text);
  }

  // While a save runs: one call however often Save is pressed, the field
  // read-only, both buttons disabled, "Saving…", and neither Escape nor a
  // close request takes the dialog away. The text reaches the save action
  // untrimmed, and success answers true.
  void aRunningSaveLocksTheDialog() {
    HeldSave save;
    auto opened = open("Note title", "  Team sync  ", false, save);
    // Held as a pointer because the caption changes during the save, when a lookup of "Save" would
    // return null.
    QPushButton* saveButton = opened->button("Save");
    QTest::mouseClick(saveButton, Qt::LeftButton);
    opened->dialog->save();
    QTest::keyClick(opened->field(), Qt::Key_Return);
    QCOMPARE(save.texts, std::vector<QString>{"  Team sync  "});
    QCOMPARE(saveButton->text(), QString("Saving…"));
    QVERIFY(!saveButton->isEnabled());
    QVERIFY(!opened->button("Cancel")->isEnabled());
    QVERIFY(qobject_cast<QLineEdit*>(opened->field())->isReadOnly());

    QTest::keyClick(opened->dialog, Qt::Key_Escape);
    // close() returns false when the widget refuses the close event.
    QVERIFY(!opened->dialog->close());
    QVERIFY(opened->dialog->isVisible());
    QVERIFY(!opened->answer);

    save.succeed();
    QCOMPARE(opened->answer, std::optional<std::optional<bool>>(true));
    QVERIFY(!opened->dialog->isVisible());
  }

  void aFailedSaveKeepsTheText_data() {
    QTest::addColumn<bool>("storage");
    QTest::addColumn<QString>("shown");
    QTest::newRow("storage failure") << true << "Someone changed this title. Review it and save again.";
    QTest::newRow("any other failure") << false << "Could not save. Your text is still here.";
  }
  void aFailedSaveKeepsTheText() {
    QFETCH(bool, storage);
    QFETCH(QString, shown);
    HeldSave save;
    auto opened = open("Edit text", "hello", true, save);
    auto* field = qobject_cast<QPlainTextEdit*>(opened->field());
    field->setPlainText("hello world");
    QTest::mouseClick(opened->button("Save"), Qt::LeftButton);
    if (storage) {
      // A StorageFailure has its own message shown, whereas the "disk" text of the other exception
      // is replaced by a general sentence.
      save.fail(StorageFailure("conflict", "Someone changed this title. Review it and save again."));
    } else {
      save.fail(std::runtime_error("disk"));
    }
    QCOMPARE(opened->error(), shown);
    QCOMPARE(field->toPlainText(), QString("hello world"));
    QVERIFY(!field->isReadOnly());
    QVERIFY(opened->button("Save")->isEnabled());
    QVERIFY(opened->dialog->isVisible());
    QVERIFY(!opened->answer);

    // Saving again clears the error while it runs and closes with true.
    QTest::mouseClick(opened->button("Save"), Qt::LeftButton);
    QCOMPARE(opened->error(), QString());
    save.succeed();
    // texts keeps the failed attempt too, hence two equal entries.
    QCOMPARE(save.texts, (std::vector<QString>{"hello world", "hello world"}));
    QCOMPARE(opened->answer, std::optional<std::optional<bool>>(true));
  }

  void closingWithoutSaving_data() {
    QTest::addColumn<bool>("cancel");
    QTest::newRow("Cancel answers false") << true;
    QTest::newRow("Escape answers none") << false;
  }
  void closingWithoutSaving() {
    QFETCH(bool, cancel);
    const std::optional<bool> answer = cancel ? std::optional<bool>(false) : std::nullopt;
    HeldSave save;
    auto opened = open("Add text", "", true, save);
    if (cancel) {
      QTest::mouseClick(opened->button("Cancel"), Qt::LeftButton);
    } else {
      QTest::keyClick(opened->dialog, Qt::Key_Escape);
    }
    // The wrapping matters for Escape: it compares with a set outer value holding an empty inner
    // one, so a dialog that is still open would not pass.
    QCOMPARE(opened->answer, std::optional<std::optional<bool>>(answer));
    QVERIFY(save.texts.empty());
  }

  // The host takes the dialog away while its save runs: the answer is none,
  // and the late success closes nothing.
  void aSaveThatEndsAfterTheDialogIsGone() {
    HeldSave save;
    auto opened = open("Note title", "Plan", false, save);
    QTest::mouseClick(opened->button("Save"), Qt::LeftButton);
    QWidget* host = opened->host.get();
    // Destroying the dialog must itself end the waiting ask, as the answer is checked before the
    // save is completed.
    delete opened->dialog.data();
    QCOMPARE(opened->answer, std::optional<std::optional<bool>>(std::optional<bool>()));
    save.succeed();
    QVERIFY(host->isVisible());
  }

  void severalLinesGrowFromSixToSixteen() {
    HeldSave save;
    auto opened = open("Edit text", "", true, save);
    auto* field = qobject_cast<QPlainTextEdit*>(opened->field());
    const int six = field->height();
    // Nine repeats without the last newline make nine lines; keeping it would add an empty tenth.
    field->setPlainText(QString("line\n").repeated(9).chopped(1));
    const int ten = field->height();
    field->setPlainText(QString("line\n").repeated(40).chopped(1));
    const int most = field->height();
    field->setPlainText(QString("line\n").repeated(60).chopped(1));
    QVERIFY(six < ten);
    QVERIFY(ten < most);
    // Forty and sixty lines give the same height, which shows the cap is reached.
    QCOMPARE(field->height(), most);
    const int line = field->fontMetrics().lineSpacing();
    // Sixteen lines less six is ten. Frame and margins cancel out in the subtraction, and integer
    // division drops any remainder smaller than a line.
    QCOMPARE((most - six) / line, 10);
  }

  void everyControlIsNamed() {
    for (bool multiline : {false, true}) {
      HeldSave save;
      auto opened = open("Note title", "x", multiline, save);
      QCOMPARE(desktop_testing::unnamedControls(opened->dialog), QStringList());
      QCOMPARE(opened->field()->accessibleName(), QString("Note title"));
      QCOMPARE(opened->dialog->width() >= 600, true);
    }
  }
};

ZELVAN_QT_TEST_MAIN(NoteTextEditorTest)
#include "note_text_editor_test.moc"
