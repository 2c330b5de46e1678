// The task editor and the filters dialog over the scripted request
// interface and a fake clock, alone and opened from the task board.
#include "tasks/task_dialogs.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <memory>

#include "accessible_names.h"
#include "engine/storage_failure.h"
#include "export_fixture.h"
#include "fake_notebook_api.h"
#include "json/write.h"
#include "qt_test.h"
#include "task_wait.h"
#include "tasks/tasks_board.h"
#include "test_json.h"
#include "widget_lookup.h"
#include "widgets/theme.h"

using core::json::Value;
using desktop_testing::named;
using zelvan::testing::FakeNotebookApi;
using zelvan::ui::NoteTask;
using zelvan::ui::StorageFailure;
using zelvan::ui::TaskEditor;
using zelvan::ui::TaskFilterChoice;
using zelvan::ui::TaskFiltersDialog;
using zelvan::ui::TasksBoard;
using zelvan::ui::TasksBoardInputs;

namespace {

// 2027-01-15, far from any date boundary in every time zone.
constexpr std::int64_t kNowMs = 1'800'000'000'000;

using desktop_testing::json;

using desktop_testing::settle;

// Writes the "command" member of each recorded request back to JSON text, so a test compares whole
// commands, member order included. A caller that notes the request count first and passes it as
// `from` sees only what was sent after that point. Each request must hold a "command", because the
// lookup is dereferenced directly.
QStringList commands(const FakeNotebookApi& api, std::size_t from = 0) {
  QStringList out;
  for (std::size_t i = from; i < api.requests().size(); ++i) {
    out << QString::fromStdString(*core::json::write(*api.requests()[i].find("command")));
  }
  return out;
}

using desktop_testing::shownTexts;

// A task of note N, or of the home board with `document` "null".
NoteTask savedTask(std::string_view owner, std::string_view due, std::string_view title = R"("Email budget")",
                   std::string_view document = R"("N")") {
  // The arguments are pasted in as JSON, not as plain text: a string brings its own quotes and
  // null is the bare word. For example savedTask(R"("Ana")", "null") has the owner Ana and no due
  // date.
  return NoteTask(json(std::string(R"({"id":"T","document_id":)") + std::string(document) +
                       R"(,"status":"todo","title":)" + std::string(title) + R"(,"owner":)" + std::string(owner) +
                       R"(,"due_date":)" + std::string(due) + "}"));
}

// An editor over the scripted engine, shown.
struct Editor {
  // Members are destroyed in reverse order, so the dialog, declared last, goes while the clock and
  // the request interface it was given still exist.
  std::shared_ptr<FakeNotebookApi> api = std::make_shared<FakeNotebookApi>();
  channel::FakeClock clock{kNowMs};
  std::unique_ptr<TaskEditor> dialog;

  // Without a task the dialog creates one, with a task it edits it. No document id stands for the
  // home board.
  explicit Editor(std::optional<NoteTask> task, std::optional<QString> documentId = QString("N")) {
    dialog = std::make_unique<TaskEditor>(api, clock, std::move(task), std::move(documentId));
    dialog->show();
  }
  // Each call looks the widget up again by its present name, so a control that was removed or
  // renamed gives null. Tests use that to prove a button is gone.
  QPlainTextEdit* title() { return named<QPlainTextEdit>(dialog.get(), "Task"); }
  QLineEdit* owner() { return named<QLineEdit>(dialog.get(), "Owner (optional)"); }
  QLineEdit* due() { return named<QLineEdit>(dialog.get(), "Due date (optional)"); }
  QPushButton* button(const QString& name) { return named<QPushButton>(dialog.get(), name); }
  // Overwrites all three fields, so a caller that wants one left alone must pass its present text.
  void fill(const QString& title, const QString& owner, const QString& due) {
    this->title()->setPlainText(title);
    this->owner()->setText(owner);
    this->due()->setText(due);
  }
  // Settles after the click so that scripted replies are handled before the caller checks
  // anything. A test that needs the state in between clicks Save itself.
  void clickSave() {
    QTest::mouseClick(button("Save"), Qt::LeftButton);
    settle();
  }
  // An empty string means that no message is set.
  QString message() { return dialog->message().value_or(QString()); }
};

const QString kNow = QString::number(kNowMs);

// Wraps the dialog's answer in a QCoro task that the tests can hand to wait(). The parameter is
// taken by value, so it lives in the coroutine frame for as long as the await is suspended.
template <class T>
QCoro::Task<T> awaitAnswer(zelvan::ui::OneShot<T> answer) {
  co_return co_await answer;
}

}  // namespace

// Qt Test runs a slot once for each row of the slot with the same name plus "_data", and once if
// there is no such slot. Each run builds its own dialogs and request interface, so no row depends
// on an earlier one.
class TaskDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  // A new task: the fields trimmed, blanks become null, the board's note
  // or none; a blank title is refused before anything is sent.
  void create_data() {
    // An empty "document" selects the home board, and an empty "sent" means the save must be
    // refused without a request.
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("due");
    QTest::addColumn<QString>("sent");
    // " Ana " is sent as "Ana", and the empty due date as null.
    QTest::newRow("note") << "N" << "Email budget" << " Ana " << ""
                          << R"({"action":"create","document_id":"N","column_id":null,"title":"Email budget",)"
                             R"("owner":"Ana","due_date":null,"now_ms":)" + kNow + "}";
    // Trimming takes only the ends: "  Plan\n trip \n" keeps its inner line break and the space
    // after it. In the raw string \n is two characters, the escape the JSON writer puts out for a
    // line break.
    QTest::newRow("home board, trimmed") << "" << "  Plan\n trip \n" << "   " << " 2027-02-01 "
                                         << R"({"action":"create","document_id":null,"column_id":null,)"
                                            R"("title":"Plan\n trip","owner":null,"due_date":"2027-02-01","now_ms":)" +
                                                kNow + "}";
    // A title of only spaces and line breaks counts as empty, even with an owner filled in.
    QTest::newRow("blank title") << "N" << " \n  " << "Ana" << "" << "";
  }
  void create() {
    QFETCH(QString, document);
    QFETCH(QString, title);
    QFETCH(QString, owner);
    QFETCH(QString, due);
    QFETCH(QString, sent);
    Editor editor(std::nullopt, document.isEmpty() ? std::nullopt : std::optional<QString>(document));
    QCOMPARE(editor.dialog->windowTitle(), QString("New task"));
    // Scripted before the click, and for the refused row too, where it stays unused.
    editor.api->answer("tasks", "create", json(R"({"id":"T"})"));
    editor.fill(title, owner, due);
    editor.clickSave();
    if (sent.isEmpty()) {
      QCOMPARE(commands(*editor.api), QStringList());
      QCOMPARE(editor.message(), QString("Enter a task."));
      QVERIFY(shownTexts(editor.dialog.get()).contains("Enter a task."));
      // Told as every message of what an action did is: a notification.
      QCOMPARE(desktop_testing::shownNotices(editor.dialog.get()), QStringList{"Enter a task."});
      QVERIFY(editor.dialog->isVisible());
      // A refused save must leave the answer open, since the user can still correct the title and
      // save.
      QVERIFY(!editor.dialog->answer().done());
      return;
    }
    // Comparing the whole list also proves that nothing else was sent.
    QCOMPARE(commands(*editor.api), QStringList({sent}));
    QVERIFY(!editor.dialog->isVisible());
    // The answer holds true after a save.
    QCOMPARE(zelvan::testing::wait(awaitAnswer(editor.dialog->answer())), std::optional<bool>(true));
  }

  // The "Task" field in the theme: the title drawn on opening, as high as
  // its lines up to five, a scroll bar only beyond, the same height after a
  // keystroke; the new task's empty field is one line high.
  void theTaskFieldFitsItsLines_data() {
    // "lines" counts the lines of the title, not the lines visible; the test limits it to five
    // itself.
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("lines");
    for (const bool dark : {false, true}) {
      const char* theme = dark ? "dark, " : "light, ";
      QTest::newRow(QByteArray(theme).append("new task").constData()) << dark << "" << 1;
      QTest::newRow(QByteArray(theme).append("one line").constData()) << dark << "Email budget" << 1;
      QTest::newRow(QByteArray(theme).append("three lines").constData()) << dark << "Email\nthe\nbudget" << 3;
      QTest::newRow(QByteArray(theme).append("eight lines").constData()) << dark << "1\n2\n3\n4\n5\n6\n7\n8" << 8;
    }
  }
  void theTaskFieldFitsItsLines() {
    QFETCH(bool, dark);
    QFETCH(QString, title);
    QFETCH(int, lines);
    // The window is declared before the dialog, so the dialog is destroyed first and takes itself
    // off its parent. In the other order the parent would delete a child that lives on the stack.
    QWidget window;
    zelvan::ui::applyTheme(&window, zelvan::ui::quadrelTheme(dark ? zelvan::ui::Brightness::dark
                                                                  : zelvan::ui::Brightness::light,
                                                             false));
    window.resize(800, 600);
    window.show();
    auto api = std::make_shared<FakeNotebookApi>();
    channel::FakeClock clock{kNowMs};
    std::optional<NoteTask> task;
    // The title goes through the JSON writer, because savedTask() pastes it in as it is and a bare
    // line break is not allowed inside a JSON string. An empty title leaves the task unset, which
    // opens the dialog for a new one.
    if (!title.isEmpty()) task = savedTask("null", "null", *core::json::write(Value(title.toStdString())));
    TaskEditor dialog(api, clock, task, QString("N"), &window);
    dialog.show();
    // Sizes and drawing are checked below, so the window has to be on screen and laid out first.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    settle();
    auto* field = named<QPlainTextEdit>(&dialog, "Task");
    QVERIFY(field);
    QCOMPARE(field->toPlainText(), title);
    // Room for the lines shown, and less than one more.
    const auto fits = [field](int shown) {
      // With a line spacing of 20 and margins of 8 in all, three lines need a viewport of at least
      // 68 and below 88 pixels. The upper limit catches a field that is too high, the lower one a
      // field that cuts text off.
      const int line = field->fontMetrics().lineSpacing();
      const int margins = static_cast<int>(2 * field->document()->documentMargin());
      const int room = field->viewport()->height();
      return room >= shown * line + margins && room < (shown + 1) * line + margins;
    };
    // Eight lines are shown as five, and only that row expects the scroll bar.
    const int shown = std::min(lines, 5);
    QVERIFY2(fits(shown), qPrintable(QString("viewport %1, field %2").arg(field->viewport()->height()).arg(field->height())));
    QCOMPARE(field->verticalScrollBar()->isVisible(), lines > 5);
    if (!title.isEmpty()) {
      // The first line's text is drawn: its band holds ink unlike the field.
      const QImage image = field->viewport()->grab().toImage();
      // The background is sampled near the top right corner, which these short titles leave empty.
      const QColor base = image.pixelColor(image.width() - 4, 2);
      int ink = 0;
      const int band = static_cast<int>(field->document()->documentMargin()) + field->fontMetrics().lineSpacing();
      // Counts the pixels of the left half of the first line's band that differ from the
      // background. The limit of 20 keeps a few odd pixels from passing for text.
      for (int y = 0; y < std::min(band, image.height()); ++y) {
        for (int x = 0; x < image.width() / 2; ++x) ink += image.pixelColor(x, y) != base ? 1 : 0;
      }
      QVERIFY2(ink > 20, qPrintable(QString::number(ink)));
    }
    // The field must have the focus on opening, so the user can type at once.
    QVERIFY(field->hasFocus());
    const int height = field->height();
    // One letter adds no line, so height, room and scroll bar must stay as they were. A field that
    // is measured only on opening, or differently while typing, would fail here.
    QTest::keyClick(field, Qt::Key_S);
    settle();
    QCOMPARE(field->height(), height);
    QVERIFY(fits(shown));
    QCOMPARE(field->verticalScrollBar()->isVisible(), lines > 5);
  }

  // An edit sends only what changed, each with the value it started from;
  // nothing changed sends nothing and still succeeds.
  void editPatch_data() {
    // An empty "patch" means that no edit may be sent.
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<QString>("due");
    QTest::addColumn<QString>("patch");
    // The fields are compared after trimming: " Email budget " and "Ana " equal the saved values,
    // so there is nothing to send.
    QTest::newRow("unchanged") << " Email budget " << "Ana " << "" << "";
    // A cleared field is a change to null, which differs from a field left out of the patch.
    QTest::newRow("owner cleared") << "Email budget" << "" << "" << R"({"owner":{"before":"Ana","value":null}})";
    // The owner stays "Ana" and is therefore missing from the patch, while the due date starts
    // from null.
    QTest::newRow("title and due")
        << "Email the budget" << "Ana" << "2027-03-01"
        << R"({"title":{"before":"Email budget","value":"Email the budget"},)"
           R"("due_date":{"before":null,"value":"2027-03-01"}})";
  }
  void editPatch() {
    QFETCH(QString, title);
    QFETCH(QString, owner);
    QFETCH(QString, due);
    QFETCH(QString, patch);
    Editor editor(savedTask(R"("Ana")", "null"));
    QCOMPARE(editor.dialog->windowTitle(), QString("Edit task"));
    QCOMPARE(editor.title()->toPlainText(), QString("Email budget"));
    QCOMPARE(editor.owner()->text(), QString("Ana"));
    QCOMPARE(editor.due()->text(), QString());
    // The unchanged row never uses this reply; its dialog closes without a request.
    editor.api->answer("tasks", "edit", json("{}"));
    editor.fill(title, owner, due);
    editor.clickSave();
    const QStringList expected =
        patch.isEmpty() ? QStringList()
                        : QStringList({R"({"action":"edit","id":"T","patch":)" + patch + R"(,"now_ms":)" + kNow + "}"});
    QCOMPARE(commands(*editor.api), expected);
    QVERIFY(!editor.dialog->isVisible());
  }

  // The engine refuses an owner change because the task changed: the saved
  // version, looked up on the task's board (a note's or the home's), shows
  // and Save waits for the review; the review keeps the changed owner,
  // takes the saved title and due date, and the next save patches the
  // owner against the saved one.
  void conflictReview_data() {
    // The column holds JSON text, quotes included, so it can be pasted into the scripted replies
    // and into the expected command alike.
    QTest::addColumn<QString>("document");
    QTest::newRow("a note's task") << R"("N")";
    QTest::newRow("a home board task") << "null";
  }
  void conflictReview() {
    QFETCH(QString, document);
    const std::string id = document.toStdString();
    Editor editor(savedTask("null", "null", R"("Email budget")", id),
                  document == "null" ? std::nullopt : std::optional<QString>("N"));
    editor.api->refuse("tasks", "edit", StorageFailure("conflict", "The task changed."));
    // Another task comes first in the list, so the saved version must be found by its id and not
    // by its place.
    editor.api->answer("tasks", "list",
                       json(R"({"tasks":[{"id":"X","document_id":)" + id + R"(,"status":"todo","title":"Other"},)"
                            R"({"id":"T","document_id":)" + id + R"(,"status":"todo","title":"Email the budget",)"
                            R"("owner":"Ana","due_date":"2027-02-01"}]})"));
    // Only the owner is changed. The review below depends on that: title and due date are still as
    // the editor loaded them.
    editor.owner()->setText("Bo");
    editor.clickSave();
    // The lookup follows the refused edit, and the edit is not repeated by itself.
    QCOMPARE(commands(*editor.api),
             QStringList({R"({"action":"edit","id":"T","patch":{"owner":{"before":null,"value":"Bo"}},"now_ms":)" +
                              kNow + "}",
                          R"({"action":"list","document_id":)" + document + "}"}));
    QCOMPARE(editor.message(), QString("This task changed while you were editing. Your draft is retained."));
    QVERIFY(shownTexts(editor.dialog.get())
                .contains("Currently saved: Email the budget\nOwner: Ana\nDue: 2027-02-01"));
    // Saving stays off until the review, so the draft cannot overwrite values the user has not
    // looked at.
    QVERIFY(!editor.button("Save")->isEnabled());
    QCOMPARE(editor.owner()->text(), QString("Bo"));

    // The review merges field by field. The owner differs from its starting value null, so "Bo"
    // stays; title and due date were untouched, so they take the saved values.
    QTest::mouseClick(editor.button("Keep my draft after review"), Qt::LeftButton);
    QCOMPARE(editor.message(), QString("Reviewed. Save to apply your draft."));
    QCOMPARE(editor.title()->toPlainText(), QString("Email the budget"));
    QCOMPARE(editor.owner()->text(), QString("Bo"));
    QCOMPARE(editor.due()->text(), QString("2027-02-01"));
    QVERIFY(!editor.button("Keep my draft after review"));
    QVERIFY(editor.button("Save")->isEnabled());

    // Without this the scripted refusal would still stand for the second edit.
    editor.api->forget("tasks", "edit");
    editor.api->answer("tasks", "edit", json("{}"));
    // Leaves the first edit and the lookup out of the next comparison.
    const std::size_t mark = editor.api->requests().size();
    editor.clickSave();
    // The starting value is now "Ana", from the reviewed version, and no longer null. Title and
    // due date equal that version, so they are left out.
    QCOMPARE(commands(*editor.api, mark),
             QStringList({R"({"action":"edit","id":"T","patch":{"owner":{"before":"Ana","value":"Bo"}},"now_ms":)" +
                          kNow + "}"}));
    QVERIFY(!editor.dialog->isVisible());
  }

  // Other failures keep the draft and let the user save again; a conflict
  // whose saved version cannot be read shows the engine's message.
  void saveFailures_data() {
    // "closed" picks the ready-made locked failure, an empty code an exception that is no storage
    // failure, and other text becomes the failure's code.
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("listFails");
    QTest::addColumn<QString>("message");
    QTest::newRow("storage failure") << "closed" << false << "Notebook is locked.";
    QTest::newRow("other failure") << "" << false << "Could not save. Your draft is retained.";
    QTest::newRow("conflict, list fails") << "conflict" << true << "The task changed.";
    // Here the list can be read but does not hold the task, so there is no saved version to
    // review.
    QTest::newRow("conflict, task gone") << "conflict" << false << "The task changed.";
  }
  void saveFailures() {
    QFETCH(QString, code);
    QFETCH(bool, listFails);
    QFETCH(QString, message);
    Editor editor(savedTask(R"("Ana")", "null"));
    // For an empty code no reply to the edit is scripted at all, which keeps the request open
    // until the test fails it below.
    if (code == "closed") {
      editor.api->refuse("tasks", "edit", StorageFailure::closed());
    } else if (!code.isEmpty()) {
      editor.api->refuse("tasks", "edit", StorageFailure(code, "The task changed."));
    }
    if (listFails) {
      editor.api->refuse("tasks", "list", StorageFailure::closed());
    } else {
      editor.api->answer("tasks", "list", json(R"({"tasks":[]})"));
    }
    editor.owner()->setText("Bo");
    // Clicked without settling, because the busy state has to be seen before the reply is handled.
    QTest::mouseClick(editor.button("Save"), Qt::LeftButton);
    // Only the held request still shows the renamed button here; the scripted refusals are already
    // over when the click returns.
    QCOMPARE(editor.button("Saving…") != nullptr, code.isEmpty());
    if (code.isEmpty()) {
      // Held: the dialog stays busy and cannot be dismissed.
      QVERIFY(!editor.button("Cancel")->isEnabled());
      // Called directly, since the disabled Cancel button is not the only way to dismiss a dialog.
      editor.dialog->reject();
      QVERIFY(editor.dialog->isVisible());
      editor.api->fail("tasks", "edit", std::runtime_error("broken pipe"));
    }
    settle();
    QCOMPARE(editor.message(), message);
    // With no saved version there is nothing to review, so Save is free again and the draft stays.
    QVERIFY(!editor.dialog->currentlySaved());
    QVERIFY(!editor.button("Keep my draft after review"));
    QVERIFY(editor.button("Save")->isEnabled());
    QCOMPARE(editor.owner()->text(), QString("Bo"));
    QVERIFY(editor.dialog->isVisible());
    // The message reads in the error colour of the theme, here the dark one.
    zelvan::ui::applyTheme(editor.dialog.get(), zelvan::ui::quadrelTheme(zelvan::ui::Brightness::dark, false));
    QLabel* shown = nullptr;
    // The label is found by its text, and hidden ones are passed over, so the colour read below
    // belongs to the message the user sees.
    for (QLabel* label : editor.dialog->findChildren<QLabel*>()) {
      if (label->isVisible() && label->text() == message) shown = label;
    }
    QVERIFY(shown);
    // Style sheets reach a widget's palette when it is polished, so this is forced before the
    // colour is read. The colour is copied before the theme is cleared.
    shown->ensurePolished();
    const QColor ink = shown->palette().color(shown->foregroundRole());
    zelvan::ui::clearTheme(editor.dialog.get());
    QCOMPARE(ink, zelvan::ui::themeColors(zelvan::ui::Brightness::dark).error);
  }

  // The calendar spans 2000 to 2100, starts on today whatever the field
  // holds, and writes the picked date over the field.
  void chooseDueDate() {
    // "next Friday" is not a date the calendar could start from.
    Editor editor(savedTask("null", R"("next Friday")"));
    QTest::mouseClick(named<QToolButton>(editor.dialog.get(), "Choose due date"), Qt::LeftButton);
    settle();
    QCalendarWidget* calendar = editor.dialog->findChild<QCalendarWidget*>();
    QVERIFY(calendar);
    QCOMPARE(calendar->minimumDate(), QDate(2000, 1, 1));
    QCOMPARE(calendar->maximumDate(), QDate(2100, 1, 1));
    // Today comes from the fake clock, turned into a local date, and not from the machine's own
    // date.
    QCOMPARE(calendar->selectedDate(), QDateTime::fromMSecsSinceEpoch(kNowMs).toLocalTime().date());
    // A single-digit month and day show that the field gets them padded: 2000-03-03.
    calendar->setSelectedDate(QDate(2000, 3, 3));
    // The button is looked up from the calendar's parent, which keeps the search out of the
    // editor's other buttons.
    QTest::mouseClick(named<QPushButton>(calendar->parentWidget(), "OK"), Qt::LeftButton);
    settle();
    QCOMPARE(editor.due()->text(), QString("2000-03-03"));
    // The calendar must be gone, or the lookup after the second opening could find the old one.
    QVERIFY(!editor.dialog->findChild<QCalendarWidget*>());

    // Cancelled: the field keeps its text.
    QTest::mouseClick(named<QToolButton>(editor.dialog.get(), "Choose due date"), Qt::LeftButton);
    settle();
    calendar = editor.dialog->findChild<QCalendarWidget*>();
    QVERIFY(calendar);
    calendar->setSelectedDate(QDate(2001, 1, 1));
    QTest::mouseClick(named<QPushButton>(calendar->parentWidget(), "Cancel"), Qt::LeftButton);
    settle();
    QCOMPARE(editor.due()->text(), QString("2000-03-03"));
  }

  // Each way out of the filters dialog and what it closes with.
  void filtersChoice_data() {
    // "closed" tells whether the dialog ends with a choice. The three columns after it are what
    // that choice must hold.
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<QString>("due");
    QTest::addColumn<QString>("owner");
    QTest::addColumn<bool>("unassigned");
    // The owner is typed as "  Ana " and comes back trimmed.
    QTest::newRow("apply owner") << "Apply" << false << true << "next_7_days" << "Ana" << false;
    // The same owner is typed here, but the tick wins and the owner comes back empty.
    QTest::newRow("apply unassigned") << "Apply" << true << true << "next_7_days" << "" << true;
    // Clearing ignores everything entered, the tick included.
    QTest::newRow("clear") << "Clear filters" << true << true << "any" << "" << false;
    // The last three values are placeholders: the test returns before it compares them.
    QTest::newRow("cancel") << "Cancel" << true << false << "" << "" << false;
  }
  void filtersChoice() {
    QFETCH(QString, button);
    QFETCH(bool, tick);
    QFETCH(bool, closed);
    QFETCH(QString, due);
    QFETCH(QString, owner);
    QFETCH(bool, unassigned);
    // The starting values differ from those entered below, so a choice that merely repeats them
    // fails.
    TaskFiltersDialog dialog("Bo", "overdue", false);
    dialog.show();
    auto* ownerField = named<QLineEdit>(&dialog, "Owner contains");
    // A drop-down reads its current choice as its name here: found by type.
    auto* dueBox = dialog.findChild<QComboBox*>();
    auto* only = named<QCheckBox>(&dialog, "Unassigned only");
    QVERIFY(ownerField);
    QVERIFY(dueBox);
    QCOMPARE(dueBox->accessibleName(), QString("Due date"));
    QVERIFY(only);
    QCOMPARE(ownerField->text(), QString("Bo"));
    QCOMPARE(ownerField->maxLength(), 256);
    QCOMPARE(dueBox->currentText(), QString("Overdue"));
    QStringList labels;
    for (int i = 0; i < dueBox->count(); ++i) labels << dueBox->itemText(i);
    QCOMPARE(labels, QStringList({"Any due date", "Overdue", "Due today", "Next 7 days", "No due date"}));
    ownerField->setText("  Ana ");
    // Items are picked by their data, the value the choice carries, and not by the label on
    // screen.
    dueBox->setCurrentIndex(dueBox->findData("next_7_days"));
    only->setChecked(tick);
    // An owner filter makes no sense together with unassigned tasks, so the tick disables the
    // field.
    QCOMPARE(ownerField->isEnabled(), !tick);
    QTest::mouseClick(named<QPushButton>(&dialog, button), Qt::LeftButton);
    // The answer is there as soon as the click returns, with no settling in between.
    QVERIFY(dialog.answer().done());
    const std::optional<TaskFilterChoice> choice = zelvan::testing::wait(awaitAnswer(dialog.answer()));
    QCOMPARE(choice.has_value(), closed);
    if (!choice) return;
    QCOMPARE(choice->due, due);
    QCOMPARE(choice->owner, owner);
    QCOMPARE(choice->unassigned, unassigned);
  }

  // From the board: "Task" opens the editor and a save reloads the board;
  // a card's "Edit task" edits that task; the filters dialog's choice
  // reloads with it, its "Cancel" changes nothing.
  // A filters dialog taken down with the view that opened it answers none
  // once the view reads gone: inside the destruction the view's guard
  // still read it there, and its screen went on over destroyed parts.
  void aDialogGoneWithItsViewAnswersOnceTheViewHasGone() {
    auto* view = new QWidget;
    const QPointer<QWidget> guard(view);
    // Two levels: the outer one tells whether an answer came, the inner one whether it holds a
    // choice. "Answered with none" is therefore a set outer and an empty inner value.
    std::optional<std::optional<TaskFilterChoice>> answer;
    // Starts as true, so the test passes only if the continuation ran and saw the guard cleared.
    bool viewGuardedAtAnswer = true;
    auto asked = TaskFiltersDialog::ask(view, "Bo", "overdue", false).then([&](std::optional<TaskFilterChoice> choice) {
      answer = std::move(choice);
      viewGuardedAtAnswer = !guard.isNull();
    });
    QVERIFY(view->findChild<TaskFiltersDialog*>());
    // The dialog is a child of the view, so Qt destroys both together.
    delete view;
    desktop_testing::settle();
    QVERIFY(answer && !*answer);
    QVERIFY(!viewGuardedAtAnswer);
  }

  void fromBoard() {
    auto api = std::make_shared<FakeNotebookApi>();
    channel::FakeClock clock(kNowMs);
    // These replies cover what the board itself requests, on opening and on each reload.
    api->answer("task_columns", "list", json(R"({"columns":[]})"));
    api->answer("tasks", "query",
                json(R"({"tasks":[],"next":null,"total":0,"column_counts":{},"unreadable":0,"pending":0})"));
    api->answer("tasks", "process_next", json(R"({"processed":false})"));
    api->answer("tasks", "create", json(R"({"id":"T"})"));
    TasksBoardInputs in;
    in.backend = api;
    in.clock = &clock;
    in.documentId = "N";
    TasksBoard board(in);
    board.resize(900, 700);
    board.show();
    settle();

    // Taken once the board has loaded, so the names below start with the save.
    std::size_t mark = api->requests().size();
    QTest::mouseClick(named<QPushButton>(&board, "Task"), Qt::LeftButton);
    settle();
    auto* editor = board.findChild<TaskEditor*>();
    QVERIFY(editor && editor->isVisible());
    QCOMPARE(editor->windowTitle(), QString("New task"));
    named<QPlainTextEdit>(editor, "Task")->setPlainText("Email budget");
    QTest::mouseClick(named<QPushButton>(editor, "Save"), Qt::LeftButton);
    settle();
    QStringList names = api->names(mark);
    // Only the first three names are compared, as the board may send more after its reload. The
    // save must come before both reads, or the board would show the old list.
    QCOMPARE(names.mid(0, 3), QStringList({"tasks/create", "task_columns/list", "tasks/query"}));
    // A closed editor is also destroyed, so the next lookup cannot return it.
    QVERIFY(!board.findChild<TaskEditor*>());

    // Calls the board's own edit() with a task the scripted query never returned.
    board.edit(savedTask(R"("Ana")", "null"));
    settle();
    editor = board.findChild<TaskEditor*>();
    QVERIFY(editor);
    QCOMPARE(editor->windowTitle(), QString("Edit task"));
    QCOMPARE(named<QLineEdit>(editor, "Owner (optional)")->text(), QString("Ana"));
    // This mark serves the filter steps too: neither cancel may send anything, so it stays valid
    // until Apply.
    mark = api->requests().size();
    QTest::mouseClick(named<QPushButton>(editor, "Cancel"), Qt::LeftButton);
    settle();
    QCOMPARE(api->names(mark), QStringList());

    QTest::mouseClick(named<QToolButton>(&board, "Task filters"), Qt::LeftButton);
    settle();
    auto* filters = board.findChild<TaskFiltersDialog*>();
    QVERIFY(filters);
    QTest::mouseClick(named<QPushButton>(filters, "Cancel"), Qt::LeftButton);
    settle();
    QCOMPARE(api->names(mark), QStringList());

    QTest::mouseClick(named<QToolButton>(&board, "Task filters"), Qt::LeftButton);
    settle();
    filters = board.findChild<TaskFiltersDialog*>();
    QVERIFY(filters);
    // Owner and tick are both set, to show that the tick empties the owner in the request as well
    // as in the board's state.
    named<QLineEdit>(filters, "Owner contains")->setText("Ana");
    named<QCheckBox>(filters, "Unassigned only")->setChecked(true);
    QTest::mouseClick(named<QPushButton>(filters, "Apply"), Qt::LeftButton);
    settle();
    const QStringList sent = commands(*api, mark);
    QVERIFY(!sent.isEmpty());
    // Only the last command is checked, and only for this pair of members.
    QVERIFY2(sent.last().contains(R"("owner":null,"unassigned":true)"), qPrintable(sent.last()));
    QVERIFY(board.state().filters().unassigned);
    QCOMPARE(board.state().filters().owner, QString());
  }

  // Over the real engine, for a note's task and a home board task: the
  // owner is stored trimmed, and an edit that raced another is refused and
  // reviewed against the stored version.
  void overTheRealEngine_data() {
    QTest::addColumn<bool>("ofANote");
    QTest::newRow("a note's task") << true;
    QTest::newRow("a home board task") << false;
  }
  void overTheRealEngine() {
    QFETCH(bool, ofANote);
    desktop_testing::EngineNote notebook;
    channel::SystemClock clock;
    const std::optional<QString> note =
        ofANote ? std::optional<QString>(QString::fromStdString(notebook.id)) : std::nullopt;
    // The editor gets the same note, or none, as the list calls below, so both look at the same
    // board.
    TaskEditor creator(notebook.backend, clock, std::nullopt, note);
    creator.show();
    named<QPlainTextEdit>(&creator, "Task")->setPlainText("Email budget");
    named<QLineEdit>(&creator, "Owner (optional)")->setText(" Ana ");
    QTest::mouseClick(named<QPushButton>(&creator, "Save"), Qt::LeftButton);
    // The real engine answers in its own time, so the test polls here instead of settling once.
    QTRY_VERIFY(creator.answer().done());
    zelvan::ui::Tasks tasks(*notebook.backend, clock);
    const Value listed = zelvan::testing::wait(tasks.list(note));
    QCOMPARE(listed.find("tasks")->as_array().size(), std::size_t(1));
    const NoteTask stored(listed.find("tasks")->as_array()[0]);
    QCOMPARE(stored.owner(), std::optional<QString>("Ana"));

    // The editor starts from the version owned by Ana. The save that follows changes the owner to
    // Cy behind its back, so its own save starts from an outdated value.
    TaskEditor editor(notebook.backend, clock, stored, note);
    editor.show();
    zelvan::testing::wait(tasks.save(note, std::nullopt, QString("Cy"), stored, "Email budget"));
    named<QLineEdit>(&editor, "Owner (optional)")->setText("Bo");
    QTest::mouseClick(named<QPushButton>(&editor, "Save"), Qt::LeftButton);
    // The saved version appears only after the refusal and the lookup, so its arrival shows that
    // the conflict was noticed.
    QTRY_VERIFY(editor.currentlySaved().has_value());
    QCOMPARE(editor.currentlySaved()->owner(), std::optional<QString>("Cy"));
    // The review enables Save at once, so both clicks can follow each other directly.
    QTest::mouseClick(named<QPushButton>(&editor, "Keep my draft after review"), Qt::LeftButton);
    QTest::mouseClick(named<QPushButton>(&editor, "Save"), Qt::LeftButton);
    QTRY_VERIFY(editor.answer().done());
    const Value after = zelvan::testing::wait(tasks.list(note));
    // After the review the change runs from Cy to Bo, which matches what is stored and is
    // accepted.
    QCOMPARE(NoteTask(after.find("tasks")->as_array()[0]).owner(), std::optional<QString>("Bo"));
  }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included below for the program to link.
ZELVAN_QT_TEST_MAIN(TaskDialogsTest)
#include "task_dialogs_test.moc"
