/*
 * Builds the task editor and the filters dialog and lets callers await their outcome. In both, ask
 * opens the dialog and waits on a one-shot answer, which done completes with whatever result was
 * stored beforehand; the destructor completes it with none, so a waiting caller is released even
 * if the dialog is destroyed. The editor's widgets follow baseline_, saved_, saving_ and message_,
 * and redraw must run after these change. A save that meets a conflict fills saved_, which blocks
 * further saves until review makes that version the new baseline.
 */
#include "tasks/task_dialogs.h"

#include <QAbstractTextDocumentLayout>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

#include "engine/lifetime.h"
#include "widgets/accessible_roles.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "widgets/calendar_accessible.h"
#include "widgets/icons.h"

namespace zelvan::ui {

namespace {

// The title wraps within this width, so its line count, and with it the field's height, depends on
// it.
constexpr int kEditorWidth = 480;
constexpr int kFewestTitleLines = 1;
constexpr int kMostTitleLines = 5;

// The buddy ties the label to its field for assistive tools, so the field has to exist before its
// label.
QLabel* fieldLabel(const QString& text, QWidget* buddy, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setBuddy(buddy);
  return label;
}

QPushButton* dialogButton(const QString& text, QWidget* parent, bool flat) {
  auto* button = new QPushButton(text, parent);
  // Push buttons in a dialog are auto-default unless told otherwise, and Enter in a line edit
  // would then press one of them, saving or cancelling by accident.
  button->setAutoDefault(false);
  button->setFlat(flat);
  return button;
}

// Between one and five visible lines of the text as it is laid out at the
// field's width, inside the field's frame and the theme's padding. The
// field scrolls once its lines and margins leave less than a pixel free.
void fitTitleLines(QPlainTextEdit* edit) {
  // Applies the style first, so that the font and padding measured below are the final ones.
  edit->ensurePolished();
  // The layout of a plain text edit reports its height in lines, not pixels. Seven wrapped lines
  // are held to 5, and the field then scrolls.
  const int lines = std::clamp(static_cast<int>(edit->document()->documentLayout()->documentSize().height()),
                               kFewestTitleLines, kMostTitleLines);
  // Each line takes the font's height rounded up to whole pixels.
  const int line = static_cast<int>(std::ceil(QFontMetricsF(edit->document()->defaultFont()).height()));
  // What the frame and padding take from the widget's height, added back below because
  // setFixedHeight sets the outer height.
  const int frame = edit->height() - edit->contentsRect().height();
  // With 3 lines of 18 pixels, a document margin of 4 and a frame of 2 this gives 54 + 8 + 1 + 2 =
  // 65.
  edit->setFixedHeight(lines * line + static_cast<int>(std::ceil(2 * edit->document()->documentMargin())) + 1 + frame);
}

// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null; exceptions
// other than StorageFailure count as no conflict.
bool isConflict(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StorageFailure& storage) {
    return storage.code() == QLatin1String("conflict");
  } catch (...) {
    return false;
  }
}

// The task as the engine now holds it, looked up on its note's board or
// the home board (no note); none when it cannot be read.
QCoro::Task<std::optional<NoteTask>> savedVersion(Tasks tasks, std::optional<QString> documentId, QString id) {
  // Declared outside the try block so that the reply outlives it.
  std::optional<core::json::Value> reply;
  try {
    reply.emplace(co_await tasks.list(std::move(documentId)));
  } catch (...) {
    // The failure is dropped on purpose: the caller then reports the save's own failure instead of
    // a conflict.
    co_return std::nullopt;
  }
  const core::json::Value* list = reply->find("tasks");
  if (!list || !list->is_array()) co_return std::nullopt;
  for (const core::json::Value& record : list->as_array()) {
    // Records that are not objects, or whose id is missing or not a string, are passed over
    // without failing the lookup.
    const core::json::Value* recordId = record.is_object() ? record.find("id") : nullptr;
    if (recordId && recordId->is_string() && QString::fromStdString(recordId->as_string()) == id) {
      try {
        NoteTask found(record);
        found.title();  // a record without a title cannot be shown
        co_return std::optional<NoteTask>(std::move(found));
      } catch (...) {
        co_return std::nullopt;
      }
    }
  }
  // Reached when the list no longer has the task, for example after it was deleted meanwhile.
  co_return std::nullopt;
}

QString orDash(const std::optional<QString>& text) { return text ? *text : QStringLiteral("—"); }

// The calendar of the due date: picking a date (a double click, Enter or
// "OK") completes `answer` with it; any other closing with none.
QDialog* datePicker(QWidget* parent, QDate initial, OneShot<std::optional<QDate>> answer) {
  auto* dialog = new QDialog(parent);
  // The dialog deletes itself once closed, so nothing may use its pointer after the answer
  // arrives.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("Choose due date"));
  dialog->setAccessibleName(QStringLiteral("Choose due date"));
  auto* layout = new QVBoxLayout(dialog);
  auto* calendar = new QCalendarWidget(dialog);
  calendar->setAccessibleName(QStringLiteral("Due date calendar"));
  announceCalendar(calendar);
  calendar->setDateRange(TaskEditor::firstDueDate(), TaskEditor::lastDueDate());
  calendar->setSelectedDate(initial);
  layout->addWidget(calendar);
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  QPushButton* cancel = dialogButton(QStringLiteral("Cancel"), dialog, true);
  QPushButton* ok = dialogButton(QStringLiteral("OK"), dialog, false);
  actions->addWidget(cancel);
  actions->addWidget(ok);
  layout->addLayout(actions);
  auto pick = [dialog, answer](QDate date) mutable {
    // Completed before the dialog closes, because closing destroys it and its destruction
    // completes the answer with none.
    answer.complete(date);
    dialog->accept();
  };
  QObject::connect(calendar, &QCalendarWidget::activated, dialog, pick);
  // A single click in the calendar only moves the selection; this button reads whatever is
  // selected when pressed.
  QObject::connect(ok, &QPushButton::clicked, dialog, [calendar, pick]() mutable { pick(calendar->selectedDate()); });
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // Covers Cancel, Escape, the window's close button and destruction together with the parent, so
  // the waiting coroutine ends in each case.
  afterDestroyed(dialog, [answer]() mutable { answer.complete(std::nullopt); });
  return dialog;
}

QCoro::Task<std::optional<QDate>> pickDate(QWidget* parent, QDate initial) {
  // Copies of the answer share one outcome: the dialog's handlers complete theirs while this one
  // is awaited.
  OneShot<std::optional<QDate>> answer;
  QDialog* dialog = datePicker(parent, initial, answer);
  dialog->open();
  co_return co_await answer;
}

}  // namespace

// The baseline decides between editing and creating, and later serves as the version the draft is
// compared with. The clock is kept by reference and must outlive the dialog.
TaskEditor::TaskEditor(std::shared_ptr<NotebookApi> backend, channel::Clock& clock, std::optional<NoteTask> task,
                       std::optional<QString> documentId, QWidget* parent)
    : GuardedDialog(parent), backend_(std::move(backend)), clock_(clock), documentId_(std::move(documentId)),
      baseline_(std::move(task)) {
  const QString heading = baseline_ ? QStringLiteral("Edit task") : QStringLiteral("New task");
  setWindowTitle(heading);
  setAccessibleName(heading);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* headingLabel = new QLabel(heading, this);
  QFont headingFont = headingLabel->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.25);
  headingFont.setBold(true);
  headingLabel->setFont(headingFont);
  layout->addWidget(headingLabel);

  auto* content = new QWidget(this);
  content->setFixedWidth(kEditorWidth);
  auto* fields = new QVBoxLayout(content);
  fields->setContentsMargins(0, 0, 0, 0);

  title_ = new QPlainTextEdit(content);
  title_->setAccessibleName(QStringLiteral("Task"));
  // Tab moves on to the next field instead of typing a tab character into the title.
  title_->setTabChangesFocus(true);
  fields->addWidget(fieldLabel(QStringLiteral("Task"), title_, content));
  fields->addWidget(title_);
  // Laid out again at each change of its text or its width.
  connect(title_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, title_,
          [this] { fitTitleLines(title_); });

  owner_ = new QLineEdit(content);
  owner_->setAccessibleName(QStringLiteral("Owner (optional)"));
  fields->addWidget(fieldLabel(QStringLiteral("Owner (optional)"), owner_, content));
  fields->addWidget(owner_);

  due_ = new QLineEdit(content);
  due_->setAccessibleName(QStringLiteral("Due date (optional)"));
  fields->addWidget(fieldLabel(QStringLiteral("Due date (optional)"), due_, content));
  auto* dueRow = new QHBoxLayout;
  dueRow->addWidget(due_, 1);
  auto* choose = new QToolButton(content);
  choose->setIcon(makeIcon(Icon::calendar, palette().color(QPalette::ButtonText), 20));
  choose->setToolTip(QStringLiteral("Choose due date"));
  choose->setAccessibleName(QStringLiteral("Choose due date"));
  // A signal handler cannot await, so the coroutine is run detached; the same holds for Save
  // below.
  connect(choose, &QToolButton::clicked, this, [this] { runDetached(chooseDueDate()); });
  dueRow->addWidget(choose);
  fields->addLayout(dueRow);

  messageLabel_ = new QLabel(content);
  messageLabel_->setWordWrap(true);
  messageLabel_->setProperty("tone", QStringLiteral("error"));
  messageLabel_->hide();
  fields->addWidget(messageLabel_);

  savedLabel_ = new QLabel(content);
  savedLabel_->setWordWrap(true);
  savedLabel_->hide();
  fields->addWidget(savedLabel_);
  keepDraft_ = dialogButton(QStringLiteral("Keep my draft after review"), content, false);
  // Stays hidden, like the saved version above it, until a conflict gives the user something to
  // review.
  keepDraft_->hide();
  connect(keepDraft_, &QPushButton::clicked, this, &TaskEditor::review);
  fields->addWidget(keepDraft_, 0, Qt::AlignLeft);
  layout->addWidget(content);

  auto* actions = new QHBoxLayout;
  actions->addStretch();
  cancel_ = dialogButton(QStringLiteral("Cancel"), this, true);
  saveButton_ = dialogButton(QStringLiteral("Save"), this, false);
  actions->addWidget(cancel_);
  actions->addWidget(saveButton_);
  layout->addLayout(actions);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    // Stored before done, which completes the answer with result_. Closing with Escape skips this
    // line and leaves the answer at none, which is how callers tell the two apart.
    result_ = false;
    done(QDialog::Rejected);
  });
  connect(saveButton_, &QPushButton::clicked, this, [this] { runDetached(save()); });

  if (baseline_) {
    title_->setPlainText(baseline_->title());
    owner_->setText(baseline_->owner().value_or(QString()));
    due_->setText(baseline_->dueDate().value_or(QString()));
  }
  // Called directly as well, because a new task's empty title may never cause a size change that
  // would trigger the fitting.
  fitTitleLines(title_);
  title_->moveCursor(QTextCursor::End);
  title_->setFocus();
  redraw();
}

// Releases a caller still waiting in ask when the dialog is destroyed without done, for example
// together with its parent.
TaskEditor::~TaskEditor() { completeLater(answer_, std::optional<bool>()); }

QCoro::Task<std::optional<bool>> TaskEditor::ask(QWidget* parent, std::shared_ptr<NotebookApi> backend,
                                                 channel::Clock& clock, std::optional<NoteTask> task,
                                                 std::optional<QString> documentId) {
  // The parent owns the dialog and may delete it during the wait, which the QPointer notices. The
  // answer is copied out before opening, so that awaiting it does not depend on the dialog.
  QPointer<TaskEditor> dialog = new TaskEditor(std::move(backend), clock, std::move(task), std::move(documentId), parent);
  const OneShot<std::optional<bool>> answer = dialog->answer();
  dialog->open();
  const std::optional<bool> result = co_await answer;
  // Deferred because this coroutine may be resumed from inside the dialog's own done, where
  // deleting it at once would pull the object from under the running call.
  if (dialog) dialog->deleteLater();
  co_return result;
}

// Makes a cleared field save as no value instead of empty text: "  Ann " gives "Ann", and "   "
// gives none.
std::optional<QString> TaskEditor::optional(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

QCoro::Task<> TaskEditor::save() {
  // The button is disabled during a save, but this method is public, so a second call has to be
  // turned away here too.
  if (saving_) co_return;
  const QString title = title_->toPlainText().trimmed();
  if (title.isEmpty()) {
    message_ = QStringLiteral("Enter a task.");
    redraw();
    co_return;
  }
  // Also locks the dialog through locked() and turns the fields read-only, so the draft cannot
  // change under the running save.
  saving_ = true;
  message_.reset();
  saved_.reset();
  redraw();
  // The dialog may be destroyed during the awaits below. What they need is therefore copied into
  // locals, including a share of the backend, and members are touched again only after life has
  // been checked.
  const Lifetime life(this);
  const std::shared_ptr<NotebookApi> backend = backend_;
  Tasks tasks(*backend, clock_);
  const std::optional<NoteTask> baseline = baseline_;
  const std::optional<QString> due = optional(due_->text());
  const std::optional<QString> owner = optional(owner_->text());
  const std::optional<QString> documentId = documentId_;
  // A coroutine may not await inside a catch handler, so the failure is kept and dealt with after
  // it, where the saved version can be fetched.
  std::exception_ptr failure;
  try {
    co_await tasks.save(documentId, due, owner, baseline, title);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // On success saving_ stays set, so no second save can start on a dialog that is closing.
    if (!life) co_return;
    result_ = true;
    done(QDialog::Accepted);
    co_return;
  }
  std::optional<NoteTask> current;
  // Looked up on the task's own note, not the one the dialog was opened with. A new task has no
  // baseline and so takes the general failure message.
  if (baseline && isConflict(failure)) current = co_await savedVersion(tasks, baseline->documentId(), baseline->id());
  // Checked again because the lookup was a second wait.
  if (!life) co_return;
  message_ = current ? QStringLiteral("This task changed while you were editing. Your draft is retained.")
                     : storageFailureMessage(failure, QStringLiteral("Could not save. Your draft is retained."));
  // While this holds a version, redraw keeps Save disabled and shows the review button.
  saved_ = std::move(current);
  saving_ = false;
  redraw();
}

// Merges field by field. If the baseline owner is "Ann", the field still says "Ann" and the saved
// owner is "Bob", the field becomes "Bob"; had the user typed "Cy", that would stay. The next save
// then starts from the saved version and no longer from the outdated one.
void TaskEditor::review() {
  if (!saved_ || !baseline_) return;
  if (title_->toPlainText() == baseline_->title()) title_->setPlainText(saved_->title());
  if (owner_->text() == baseline_->owner().value_or(QString())) owner_->setText(saved_->owner().value_or(QString()));
  if (due_->text() == baseline_->dueDate().value_or(QString())) due_->setText(saved_->dueDate().value_or(QString()));
  // Must follow the three comparisons, which need the old baseline to tell which fields the user
  // changed.
  baseline_ = std::move(saved_);
  // A moved-from optional still counts as holding a value; without the reset, Save would stay
  // disabled and the review button visible.
  saved_.reset();
  message_ = QStringLiteral("Reviewed. Save to apply your draft.");
  redraw();
}

QCoro::Task<> TaskEditor::chooseDueDate() {
  const Lifetime life(this);
  // The calendar opens on today in local time whatever the due field says, since that field takes
  // free text and need not hold a date.
  const QDate today = QDateTime::fromMSecsSinceEpoch(clock_.wallMs()).toLocalTime().date();
  const std::optional<QDate> picked = co_await life(pickDate(this, today));
  // The editor may have been closed while the calendar was open; its field is then left alone.
  if (!picked || !isVisible()) co_return;
  // Written as year, month and day: 7 March 2030 becomes "2030-03-07".
  due_->setText(picked->toString(Qt::ISODate));
}

// Accept, reject and Escape end up here. The dialog is closed first, so the awaiting code resumes
// with it already hidden, and result_ must be set before the call.
void TaskEditor::done(int result) {
  QDialog::done(result);
  answer_.complete(result_);
}

void TaskEditor::redraw() {
  // Read-only instead of disabled, so the draft can still be read and selected during the save.
  title_->setReadOnly(saving_);
  owner_->setReadOnly(saving_);
  due_->setReadOnly(saving_);
  cancel_->setEnabled(!saving_);
  // An unreviewed conflict blocks saving, because the baseline is known to be outdated and the
  // same save would be refused again.
  saveButton_->setEnabled(!saving_ && !saved_);
  saveButton_->setText(saving_ ? QStringLiteral("Saving…") : QStringLiteral("Save"));
  showNotice(messageLabel_, message_);
  if (saved_) {
    savedLabel_->setText(QStringLiteral("Currently saved: ") + saved_->title() + QLatin1Char('\n') +
                         QStringLiteral("Owner: ") + orDash(saved_->owner()) + QLatin1Char('\n') +
                         QStringLiteral("Due: ") + orDash(saved_->dueDate()));
  }
  savedLabel_->setVisible(saved_.has_value());
  keepDraft_->setVisible(saved_.has_value());
}

// Starts from the filters now in force. Nothing is reported while the user changes them; the
// choice leaves the dialog through finish.
TaskFiltersDialog::TaskFiltersDialog(QString owner, QString due, bool unassigned, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Task filters"));
  setAccessibleName(QStringLiteral("Task filters"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* heading = new QLabel(QStringLiteral("Task filters"), this);
  QFont headingFont = heading->font();
  headingFont.setBold(true);
  heading->setFont(headingFont);
  layout->addWidget(heading);

  owner_ = new QLineEdit(owner, this);
  // Also cuts a longer text passed in: 300 characters become 256.
  owner_->setMaxLength(kOwnerLength);
  owner_->setAccessibleName(QStringLiteral("Owner contains"));
  layout->addWidget(fieldLabel(QStringLiteral("Owner contains"), owner_, this));
  layout->addWidget(owner_);

  unassigned_ = new QCheckBox(QStringLiteral("Unassigned only"), this);
  unassigned_->setAccessibleName(QStringLiteral("Unassigned only"));
  unassigned_->setChecked(unassigned);
  // Set by hand because the toggled signal is connected only on the next line, after setChecked
  // has already run.
  owner_->setEnabled(!unassigned);
  connect(unassigned_, &QCheckBox::toggled, owner_, [this](bool on) { owner_->setEnabled(!on); });
  layout->addWidget(unassigned_);

  due_ = new QComboBox(this);
  due_->setAccessibleName(QStringLiteral("Due date"));
  for (const char* key : {"any", "overdue", "today", "next_7_days", "no_date"}) {
    const QString value = QString::fromLatin1(key);
    // The key travels as the item's data, so the choice does not depend on the wording of the
    // label.
    due_->addItem(taskDueLabel(value), value);
  }
  // An unknown key gives -1, which is raised to 0 and so selects "any".
  due_->setCurrentIndex(std::max(0, due_->findData(due)));
  layout->addWidget(fieldLabel(QStringLiteral("Due date"), due_, this));
  layout->addWidget(due_);

  auto* note = new QLabel(
      QStringLiteral("Date filters use calendar dates. Dates written as words remain available with Any due date."),
      this);
  note->setWordWrap(true);
  layout->addWidget(note);

  auto* actions = new QHBoxLayout;
  QPushButton* clear = dialogButton(QStringLiteral("Clear filters"), this, true);
  QPushButton* cancel = dialogButton(QStringLiteral("Cancel"), this, true);
  QPushButton* apply = dialogButton(QStringLiteral("Apply"), this, false);
  actions->addWidget(clear);
  actions->addStretch();
  actions->addWidget(cancel);
  actions->addWidget(apply);
  layout->addLayout(actions);
  // Closes at once with neutral filters. Cancel instead gives none, which tells the caller to
  // expect no choice at all.
  connect(clear, &QPushButton::clicked, this,
          [this] { finish(TaskFilterChoice{QStringLiteral("any"), QString(), false}); });
  connect(cancel, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
  connect(apply, &QPushButton::clicked, this, [this] {
    // With this ticked the owner text is dropped, although the disabled field may still show it,
    // so the two filters never go out together.
    const bool only = unassigned_->isChecked();
    const QString chosen = due_->currentData().toString();
    finish(TaskFilterChoice{chosen.isEmpty() ? QStringLiteral("any") : chosen,
                            only ? QString() : owner_->text().trimmed(), only});
  });
}

// Ends a waiting ask with none if the dialog is destroyed before it was closed.
TaskFiltersDialog::~TaskFiltersDialog() { completeLater(answer_, std::optional<TaskFilterChoice>()); }

QCoro::Task<std::optional<TaskFilterChoice>> TaskFiltersDialog::ask(QWidget* parent, QString owner, QString due,
                                                                    bool unassigned) {
  QPointer<TaskFiltersDialog> dialog = new TaskFiltersDialog(std::move(owner), std::move(due), unassigned, parent);
  const OneShot<std::optional<TaskFilterChoice>> answer = dialog->answer();
  dialog->open();
  const std::optional<TaskFilterChoice> result = co_await answer;
  // The parent may already have deleted the dialog during the wait; otherwise deletion is
  // deferred, as this may run inside its done.
  if (dialog) dialog->deleteLater();
  co_return result;
}

// Stores the choice before closing, since done hands over whatever choice_ holds at that moment.
void TaskFiltersDialog::finish(std::optional<TaskFilterChoice> choice) {
  choice_ = std::move(choice);
  done(choice_ ? QDialog::Accepted : QDialog::Rejected);
}

// Escape and the window's close button arrive here without finish, so choice_ is still empty and
// the caller gets none.
void TaskFiltersDialog::done(int result) {
  QDialog::done(result);
  answer_.complete(choice_);
}

}  // namespace zelvan::ui
