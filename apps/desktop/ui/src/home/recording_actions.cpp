/*
 * Runs what a person can do with a recording: rename it, edit its notes, correct, delete, export,
 * share, generate notes and set up a provider. The public methods hand over to static coroutines
 * that hold the shared state by pointer, so that state outlives the object that started them. A
 * typical action checks that the home is still shown, builds a dialog, waits for its answer and
 * then calls the controller, which does the work. Whatever a person may change during a wait is
 * copied before it, and the home is checked again before it is used after one. Pages opened from
 * here keep weak links back, so they cannot prolong that state.
 */
#include "home/recording_actions.h"

#include <QDialog>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "app/controller.h"
#include "attachments/file_dialogs.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "exports/note_exports.h"
#include "notes/documents.h"
#include "notes/workspace_chrome.h"
#include "translation/translation_widgets.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/note_text_editor.h"

namespace zelvan::ui {

using core::json::Value;

namespace recording_action_parts {

const QString kNoteTitle = QStringLiteral("Note title");
// The dialog titles below also become object names through answerDialog, so rewording one changes
// what a lookup by object name finds.
const QString kYourNotes = QStringLiteral("Your notes");
const QString kTitle = QStringLiteral("Title");
// Used both as the visible caption and as the field's accessible name.
const QString kPersonalNotes = QStringLiteral("Personal notes");
const QString kNotesKept =
    QStringLiteral("These edits are stored separately. Regenerating AI notes will not overwrite them.");
const QString kCorrect = QStringLiteral("Correct transcript");
const QString kSegmentText = QStringLiteral("Segment text");
const QString kDeleteTitle = QStringLiteral("Delete this recording?");
const QString kDeleteText = QStringLiteral(
    "This removes its audio, transcripts, generated notes, and edit history from this device. Exported backups are "
    "separate and are not deleted.");
const QString kExportAudio = QStringLiteral("Export unencrypted audio?");
const QString kExportNotes = QStringLiteral("Export unencrypted notes?");
const QString kExportText = QStringLiteral(
    "The destination app or file will receive plaintext content. quadrel cannot control copies after export.");
const QString kProviderSetup = QStringLiteral("OpenAI-compatible API");
const QString kInstalledDesktopModel = QStringLiteral("Installed desktop model");
// The width in pixels of the notes form; editNotes makes the scroll area around it 24 pixels
// wider, so the form fits with room to spare.
constexpr int kNotesDialogWidth = 600;
constexpr int kBriefMessageMs = 4000;

// Takes the result of a `find` directly: a null pointer and a value that is not a string both give
// an empty text, so callers cannot tell a missing entry from an empty one.
QString textOf(const Value* value) {
  return value && value->is_string() ? QString::fromStdString(value->as_string()) : QString();
}

// A multi-line field that shows between `fewest` and `most` lines.
QPlainTextEdit* linesField(const QString& text, const QString& name, int fewest, int most, QWidget* parent) {
  // The parent may be null, as in correct(); answerDialog then takes the field over.
  auto* field = new QPlainTextEdit(text, parent);
  field->setAccessibleName(name);
  // Tab moves on to the next control instead of typing a tab, so the keyboard can leave the field.
  field->setTabChangesFocus(true);
  field->setProperty("outlined", true);
  const auto fit = [field, fewest, most] {
    // A plain text edit's document gives its height in lines, not pixels. With limits 5 and 16,
    // three lines of text show as 5, nine as 9, and thirty as 16 with the rest scrolled.
    const int lines = std::clamp(static_cast<int>(field->document()->size().height()), fewest, most);
    const QMargins margins = field->contentsMargins();
    // Turns lines into pixels and adds what surrounds the text. Five lines at a spacing of 18, a
    // document margin of 4 and contents margins of 1 make 5 * 18 + 8 + 2 = 100.
    field->setFixedHeight(lines * field->fontMetrics().lineSpacing() +
                          static_cast<int>(2 * field->document()->documentMargin()) + margins.top() +
                          margins.bottom());
  };
  // The field is also the connection's context, so `fit`, which holds a bare pointer to it, cannot
  // run after the field is gone.
  QObject::connect(field, &QPlainTextEdit::textChanged, field, fit);
  // The text given at construction came before the connection, so the first height has to be set
  // by hand.
  fit();
  return field;
}

// A dialog with a heading, a body and two actions: the first answers
// false, the second true; closing it otherwise answers false too.
QDialog* answerDialog(QWidget* parent, const QString& title, QWidget* body, const QString& no, const QString& yes) {
  auto* dialog = new QDialog(parent);
  // Lets the dialog be found by its title among the window's children.
  dialog->setObjectName(title);
  dialog->setWindowTitle(title);
  dialog->setModal(true);
  auto* layout = new QVBoxLayout(dialog);
  layout->addWidget(styledLabel(title, "headline", dialog));
  if (body) {
    // From here the dialog owns the body, so callers may build it without a parent and need not
    // delete it.
    body->setParent(dialog);
    layout->addWidget(body, 1);
  }
  auto* actions = new QHBoxLayout;
  actions->addStretch();
  QPushButton* cancel = themedButton(no, "text", dialog);
  // With auto-default off on both buttons, pressing Enter in a text field such as the title does
  // not choose an answer.
  cancel->setAutoDefault(false);
  QPushButton* confirm = themedButton(yes, "filled", dialog);
  confirm->setAutoDefault(false);
  actions->addWidget(cancel);
  actions->addWidget(confirm);
  layout->addLayout(actions);
  // Cancel, Escape and the window's close button all end as rejected; accept is reached through
  // the second button alone, which is what answerOf tests for.
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  QObject::connect(confirm, &QPushButton::clicked, dialog, &QDialog::accept);
  return dialog;
}

// The label is made without a parent because answerDialog adopts it as the body.
QDialog* confirmation(QWidget* parent, const QString& title, const QString& text, const QString& no,
                      const QString& yes) {
  return answerDialog(parent, title, wrappedLabel(text), no, yes);
}

// Opens the dialog and answers whether it was confirmed; the dialog goes.
// A dialog can finish inside its own destruction (its window closing): the
// answer waits for the next turn, when a destroyed dialog answers no.
QCoro::Task<bool> answerOf(QPointer<QDialog> dialog) {
  // A dialog destroyed before the coroutine began counts as not confirmed.
  if (!dialog) co_return false;
  // The latch is set up before the dialog opens, so a dialog that finishes at once is not missed.
  const Latch closed = whenFinished(dialog);
  // Unlike exec(), open() returns immediately and runs no nested event loop; the wait is the
  // coroutine's own.
  dialog->open();
  co_await closed;
  co_await afterOneTurn();
  // The pointer turns null when the dialog is destroyed, for instance along with its parent
  // window, and that reads as a no.
  const bool confirmed = dialog && dialog->result() == QDialog::Accepted;
  // Deletion comes in a later turn of the event loop, so a caller resumed before then can still
  // read the dialog's fields; those that do hold them in guarded pointers in case it is not.
  if (dialog) dialog->deleteLater();
  co_return confirmed;
}

// A full page over the window: a back button, the title, the content.
QDialog* fullPage(QWidget* parent, const QString& title, QWidget* content) {
  auto* page = new QDialog(parent);
  // The sharing pages and the shared library pass no title: their bar holds just the back button,
  // and the page takes a fixed object name instead.
  page->setObjectName(title.isEmpty() ? QStringLiteral("page") : title);
  page->setWindowTitle(title);
  page->setModal(true);
  // The page is a window of its own, so it copies the size of the window it is to cover.
  if (parent) page->resize(parent->window()->size());
  auto* layout = new QVBoxLayout(page);
  auto* bar = new QHBoxLayout;
  auto* back = new QPushButton(page);
  back->setFlat(true);
  // The button shows an icon without text, so its name for assistive tools has to be given here.
  back->setAccessibleName(QStringLiteral("Back"));
  back->setToolTip(QStringLiteral("Back"));
  setThemedIcon(back, Icon::back);
  // Going back rejects the dialog, which finishes it and lets the waiting answerOf go on; the
  // callers of full pages ignore the answer.
  QObject::connect(back, &QPushButton::clicked, page, &QDialog::reject);
  bar->addWidget(back);
  if (!title.isEmpty()) bar->addWidget(styledLabel(title, "title", page), 1);
  bar->addStretch();
  layout->addLayout(bar);
  if (content) {
    content->setParent(page);
    layout->addWidget(content, 1);
  } else {
    // Without content the stretch keeps the bar at the top, leaving an empty page that can still
    // be closed.
    layout->addStretch(1);
  }
  return page;
}

// `content` in a translation host for a page of its own window: the host
// holds, and follows, the service of the home's host, through which the
// home's note and overview pages reach theirs.
QWidget* translationHostOver(const RecordingHome& home, QWidget* content) {
  // The home may have no host around it; the new one then starts without a service and follows
  // nothing.
  TranslationHost* homeHost = TranslationHost::hostOf(home.chrome());
  auto* host = new TranslationHost(homeHost ? homeHost->translations() : nullptr, content);
  if (homeHost) {
    // The new host is the connection's context and the home's host its sender, so the link ends
    // with whichever goes first and neither captured pointer is used after that.
    QObject::connect(homeHost, &TranslationHost::serviceChanged, host,
                     [homeHost, host] { host->setTranslations(homeHost->translations()); });
  }
  return host;
}

// A message at the bottom of the window that goes by itself.
void briefMessage(QWidget* over, const QString& text) {
  // The message belongs to the whole window rather than to `over`, so it stays up when the widget
  // that asked for it is replaced.
  QWidget* window = over->window();
  auto* label = new QLabel(text, window);
  label->setObjectName(QStringLiteral("brief-message"));
  label->setWordWrap(true);
  label->setAccessibleName(text);
  label->setProperty("briefMessage", true);
  label->setContentsMargins(16, 12, 16, 12);
  label->setAutoFillBackground(true);
  // Leaves 16 pixels on each side up to a width of 560, with a floor of 120. A window 1000 wide
  // gives 560 placed at x = 220; one 400 wide gives 368 at x = 16.
  const int width = std::min(window->width() - 32, 560);
  label->setFixedWidth(std::max(width, 120));
  // The width is fixed first because the height of wrapped text depends on it, and the position
  // below needs that height.
  label->adjustSize();
  label->move((window->width() - label->width()) / 2, window->height() - label->height() - 24);
  label->show();
  // No layout places the label, so it has to be lifted above the window's other children to be
  // seen.
  label->raise();
  // The label is the timer's context: if the window takes it away earlier, the timer does nothing.
  QTimer::singleShot(kBriefMessageMs, label, &QObject::deleteLater);
}

// Whether content may leave the device now.
ExportAllowed exportAllowed(NotebookController& controller) {
  // The answer is a question to be asked again, not a value read now: each call reads the current
  // setting, so a change made while a dialog is open counts. It holds a bare pointer, so the
  // service must outlive it.
  DeviceSyncService* devices = &controller.devices();
  return [devices] { return !devices->keepOnDevice(); };
}

// The engine's rendered audio of a recording: the file to copy.
QCoro::Task<QString> renderedAudio(NotebookBackend& backend, QString recordingId) {
  // The command is nested: the outer object names the operation "audio", and the inner one carries
  // the action and the recording's id.
  Value inner = Value::object();
  inner.set("action", "render");
  inner.set("id", recordingId.toStdString());
  Value command = Value::object();
  command.set("op", "audio");
  command.set("command", std::move(inner));
  const Value reply = co_await backend.call(std::move(command));
  const QString path = textOf(reply.find("path"));
  // A reply without a path, or with one that is not text, becomes an error here, so the export
  // never goes on with an empty file name.
  if (path.isEmpty()) throw StorageFailure(QStringLiteral("invalid_response"), QStringLiteral("No audio was rendered."));
  co_return path;
}

// The recording's notes as Markdown in "scratch/notes-<µs>.md": the file
// to copy.
QCoro::Task<QString> writtenNotes(NotebookBackend& backend, QString root, std::int64_t nowUs, QString recordingId) {
  Value command = Value::object();
  command.set("op", "export_markdown");
  command.set("id", recordingId.toStdString());
  const Value reply = co_await backend.call(std::move(command));
  // The same folder under the root that libraryInputs gives to the shared library; it is made when
  // missing.
  const QString folder = QDir(root).filePath(RecordingActions::kScratch);
  if (!QDir().mkpath(folder)) {
    throw StorageFailure(QStringLiteral("io"), QStringLiteral("The notes could not be written for export."));
  }
  // The time in the name keeps exports made at different moments from writing over each other.
  const QString path = QDir(folder).filePath(QStringLiteral("notes-%1.md").arg(nowUs));
  QFile file(path);
  const QByteArray bytes = textOf(reply.find("text")).toUtf8();
  // Comparing the count catches a partial write, and flushing here brings out an error that would
  // otherwise wait in the buffer until the file closes.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
      !file.flush()) {
    // A half-written copy of the notes is not left behind when the export fails.
    file.remove();
    throw StorageFailure(QStringLiteral("io"), QStringLiteral("The notes could not be written for export."));
  }
  co_return path;
}

}  // namespace recording_action_parts

using namespace recording_action_parts;

// The state behind RecordingActions, held by it, by every running action and by the sharing
// buttons' click handlers, so it can outlive both the object and the home.
struct RecordingActions::Shared {
  // The home's widget, gone with the home.
  QPointer<QWidget> widget;
  // Not owned, and not to be touched once `widget` is null; shown() tests the widget first for
  // that reason.
  RecordingHome* home;
  RecordingActionViews views;

  bool shown() const { return widget && !home->disposed(); }
  // Ties an action's coroutine to the home while the home is shown.
  Lifetime life() const {
    // The home's address is copied into the check, so the tie does not depend on this object's own
    // lifetime.
    return Lifetime(widget, [home = home] { return !home->disposed(); });
  }
  NotebookController& controller() const { return home->controller(); }

  // These are static and take the state by value so that the coroutine's frame owns a share of it;
  // a member coroutine would keep just a bare `this` across its waits.
  static QCoro::Task<> rename(std::shared_ptr<Shared> self, Note recording);
  static QCoro::Task<> saveTitle(std::shared_ptr<Shared> self, Value document, QString recordingId, QString title);
  static QCoro::Task<> editNotes(std::shared_ptr<Shared> self);
  static QCoro::Task<> correct(std::shared_ptr<Shared> self, qsizetype index);
  static QCoro::Task<> remove(std::shared_ptr<Shared> self);
  static QCoro::Task<> exportRecording(std::shared_ptr<Shared> self, bool audio);
  static QCoro::Task<> runExport(std::shared_ptr<Shared> self, QString recordingId, bool audio);
  static QCoro::Task<> openSharing(std::shared_ptr<Shared> self, SharingPageInputs inputs, bool refresh);
  static QCoro::Task<> openSharedLibrary(std::shared_ptr<Shared> self);
  static QCoro::Task<> process(std::shared_ptr<Shared> self, std::optional<QString> documentId);
  static QCoro::Task<> openProviderSetup(std::shared_ptr<Shared> self);

  static NoteTextEditor::Save titleSave(std::shared_ptr<Shared> self, Value document, QString recordingId);
  static NotebookController::Action exportAction(std::shared_ptr<Shared> self, QString recordingId, bool audio);
  static SharedLibraryInputs libraryInputs(const std::shared_ptr<Shared>& self);
  SharingPageInputs sharingInputs(QString kind, QString id, std::optional<QString> notebookId) const;
};

RecordingActions::RecordingActions(RecordingHome& home, RecordingActionViews views)
    : shared_(std::make_shared<Shared>(Shared{QPointer<QWidget>(home.homeWidget()), &home, std::move(views)})) {}

// --- Rename ---

QCoro::Task<> RecordingActions::renameRecording(Note recording) { return Shared::rename(shared_, std::move(recording)); }

NoteTextEditor::Save RecordingActions::Shared::titleSave(std::shared_ptr<Shared> self, Value document,
                                                         QString recordingId) {
  // Each call passes on copies, so the editor can save again after a failure with the same
  // document.
  return [self, document, recordingId](QString title) { return saveTitle(self, document, recordingId, title); };
}

QCoro::Task<> RecordingActions::Shared::saveTitle(std::shared_ptr<Shared> self, Value document, QString recordingId,
                                                  QString title) {
  // Its wait goes not through the tie: the editor that saves would show the
  // tie's end as a failed save.
  const Lifetime life = self->life();
  // With the home gone this ends quietly and the title is not saved.
  if (!life) co_return;
  const std::shared_ptr<Documents> documents = self->home->documents();
  const Value answer = co_await documents->rename(std::move(document), std::move(title));
  // Shows the title from the reply rather than the one typed, so the view agrees with what was
  // stored. The home is checked again because it may have closed during the wait; the stored
  // rename stands either way.
  if (life) self->home->setTitleOverride(recordingId, textOf(answer.find("title")));
}

QCoro::Task<> RecordingActions::Shared::rename(std::shared_ptr<Shared> self, Note recording) {
  const Lifetime life = self->life();
  if (!life) co_return;
  // Keeps the error past the catch block, so that one place below decides whether it is shown.
  std::exception_ptr failure;
  try {
    const std::shared_ptr<Documents> documents = self->home->documents();
    QString recordingId = recording.id();
    const Value answer = co_await life(documents->forRecording(std::move(recordingId)));
    const Value* found = answer.find("document");
    // A reply without a document gives an empty object, and the editor opens with an empty title.
    const Value document = found ? *found : Value::object();
    const QString title = textOf(document.find("title"));
    NoteTextEditor::Save save = titleSave(self, document, recording.id());
    QWidget* over = self->widget->window();
    QString heading = kNoteTitle;
    co_await NoteTextEditor::ask(over, std::move(heading), title, false, std::move(save));
  } catch (...) {
    failure = std::current_exception();
  }
  // If the home closes during a wait, the error that ends it also arrives here, but `life` is then
  // false and no message is shown.
  if (failure && life) briefMessage(self->widget, storageFailureMessage(failure, kRenameFailed));
}

// --- The user's own notes and corrections ---

QCoro::Task<> RecordingActions::editNotes() { return Shared::editNotes(shared_); }

QCoro::Task<> RecordingActions::Shared::editNotes(std::shared_ptr<Shared> self) {
  const Lifetime life = self->life();
  if (!life || !self->controller().selected()) co_return;
  // A copy, because the selection may change while the dialog is open; the text and version used
  // below stay those of the recording it was opened on.
  const Note recording = *self->controller().selected();
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget;
  body->setFixedWidth(kNotesDialogWidth);
  auto* column = new QVBoxLayout(body);
  column->addWidget(new QLabel(kTitle, body));
  auto* title = new QLineEdit(recording.title(), body);
  title->setAccessibleName(kTitle);
  column->addWidget(title);
  column->addWidget(new QLabel(kPersonalNotes, body));
  QPlainTextEdit* notes = linesField(recording.body(), kPersonalNotes, 5, 16, body);
  column->addWidget(notes);
  column->addWidget(wrappedLabel(kNotesKept, "small", body));
  // The scroll area takes over the form, and answerDialog below takes over the scroll area, so all
  // of it goes with the dialog.
  scroll->setWidget(body);
  scroll->setMinimumWidth(kNotesDialogWidth + 24);
  QPointer<QDialog> dialog =
      answerDialog(self->widget->window(), kYourNotes, scroll, QStringLiteral("Cancel"), QStringLiteral("Save revision"));
  // The fields die with the dialog, so they are read after the wait through pointers that turn
  // null.
  const QPointer<QLineEdit> titleInput(title);
  const QPointer<QPlainTextEdit> notesInput(notes);
  const bool confirmed = co_await life(answerOf(dialog));
  if (!confirmed || !titleInput || !notesInput) co_return;
  const QString newTitle = titleInput->text();
  const QString newNotes = notesInput->toPlainText();
  // Hands over the version the edits were based on, not whichever is current by now.
  co_await self->controller().edit(newTitle, newNotes, recording.version());
}

QCoro::Task<> RecordingActions::correct(qsizetype index) { return Shared::correct(shared_, index); }

QCoro::Task<> RecordingActions::Shared::correct(std::shared_ptr<Shared> self, qsizetype index) {
  const Lifetime life = self->life();
  if (!life || !self->controller().selected()) co_return;
  const Records segments = self->controller().selected()->segments();
  // Quietly ignores a segment that does not exist: with three segments 0 to 2 are accepted, while
  // -1 and 3 return before any dialog opens.
  if (index < 0 || static_cast<std::size_t>(index) >= segments.size()) co_return;
  const QString text = textOf(segments[static_cast<std::size_t>(index)].find("text"));
  QPlainTextEdit* field = linesField(text, kSegmentText, 2, 8, nullptr);
  const QPointer<QPlainTextEdit> input(field);
  QPointer<QDialog> dialog = answerDialog(self->widget->window(), kCorrect, field, QStringLiteral("Cancel"),
                                          QStringLiteral("Save new revision"));
  const bool confirmed = co_await life(answerOf(dialog));
  if (!confirmed || !input) co_return;
  // Taken before the wait below, since the dialog is already marked for deletion.
  const QString corrected = input->toPlainText();
  co_await self->controller().correctSegment(index, corrected);
}

// --- Delete ---

QCoro::Task<> RecordingActions::deleteRecording() { return Shared::remove(shared_); }

QCoro::Task<> RecordingActions::Shared::remove(std::shared_ptr<Shared> self) {
  const Lifetime life = self->life();
  if (!life) co_return;
  QPointer<QDialog> dialog = confirmation(self->widget->window(), kDeleteTitle, kDeleteText, QStringLiteral("Keep"),
                                          QStringLiteral("Delete"));
  const bool confirmed = co_await life(answerOf(dialog));
  // Once confirmed, the removal is awaited directly and not through the tie, so closing the home
  // does not cut that wait short. Keep, or closing the dialog, leaves the recording alone.
  if (confirmed) co_await self->controller().remove();
}

// --- Export ---

QCoro::Task<> RecordingActions::exportRecording(bool audio) { return Shared::exportRecording(shared_, audio); }

QCoro::Task<> RecordingActions::Shared::exportRecording(std::shared_ptr<Shared> self, bool audio) {
  const Lifetime life = self->life();
  if (!life) co_return;
  NotebookController& controller = self->controller();
  // Needs a selected recording and an idle controller, because the export runs as one of the
  // controller's own operations.
  if (!controller.selected() || controller.busy()) co_return;
  // The id is kept before the question, so the export concerns the recording it was asked about
  // even if another is selected meanwhile.
  const QString recordingId = controller.selected()->id();
  const QString& title = audio ? kExportAudio : kExportNotes;
  QPointer<QDialog> dialog =
      confirmation(self->widget->window(), title, kExportText, QStringLiteral("Cancel"), QStringLiteral("Export"));
  const bool confirmed = co_await life(answerOf(dialog));
  if (!confirmed) co_return;
  NotebookController::Action action = exportAction(self, recordingId, audio);
  co_await self->controller().perform(std::move(action));
}

NotebookController::Action RecordingActions::Shared::exportAction(std::shared_ptr<Shared> self, QString recordingId,
                                                                  bool audio) {
  // The controller calls this when it performs the operation; the lambda hands copies to the
  // coroutine, which therefore does not rely on the lambda living on.
  return [self, recordingId, audio]() { return runExport(self, recordingId, audio); };
}

QCoro::Task<> RecordingActions::Shared::runExport(std::shared_ptr<Shared> self, QString recordingId, bool audio) {
  // Its waits go not through the tie: the controller's operation this runs
  // in would show the tie's end as a failed operation.
  const Lifetime life = self->life();
  if (!life) co_return;
  NotebookController& controller = self->controller();
  // A share of the backend is held for the whole export, so it survives every wait below even if
  // the controller lets it go.
  const std::shared_ptr<NotebookBackend> backend = controller.backend().shared_from_this();
  const ExportAllowed allowed = exportAllowed(controller);
  // Asked before anything is rendered or written, so a refusal leaves no plaintext file behind;
  // `allowed` goes along again with the copy, since the person may spend a long time in the file
  // dialog.
  co_await authorizeExport(*backend, allowed);
  co_await controller.releasePlayer();
  QString path;
  if (audio) {
    path = co_await renderedAudio(*backend, recordingId);
  } else {
    const std::int64_t nowUs = controller.clock().wallUs();
    path = co_await writtenNotes(*backend, controller.root(), nowUs, recordingId);
  }
  // Rendering can take a while, and the file dialog needs the home's window, so the home is
  // checked again.
  if (!life) co_return;
  QString title = QStringLiteral("Export notes");
  QString proposed = QStringLiteral("quadrel.md");
  if (audio) {
    title = QStringLiteral("Export audio");
    proposed = QStringLiteral("quadrel.wav");
  }
  QWidget* over = self->widget->window();
  const std::optional<QString> target = co_await self->home->fileDialogs().saveFile(over, title, proposed);
  // Cancelling the file dialog is not an error: the export ends without a message.
  if (!target || target->isEmpty()) co_return;
  std::unique_ptr<ExportStream> stream = fileByteStream(path);
  const QString destination = *target;
  co_await saveExportCopy(*backend, std::move(stream), destination, allowed);
  // Said where the file went: nothing else shows that it was written.
  const QString saved = audio ? QStringLiteral("Audio saved to %1.") : QStringLiteral("Notes saved to %1.");
  controller.showMessage(saved.arg(QDir::toNativeSeparators(destination)));
}

// --- Sharing ---

SharingPageInputs RecordingActions::Shared::sharingInputs(QString kind, QString id,
                                                          std::optional<QString> notebookId) const {
  // The part common to all sharing pages; callers add the share's id or allow invitations where
  // that applies.
  SharingPageInputs inputs;
  inputs.devices = &controller().devices();
  inputs.kind = std::move(kind);
  inputs.id = std::move(id);
  inputs.notebookId = std::move(notebookId);
  return inputs;
}

QCoro::Task<> RecordingActions::openSharing(QString kind, QString id, std::optional<QString> notebookId) {
  SharingPageInputs inputs = shared_->sharingInputs(std::move(kind), std::move(id), std::move(notebookId));
  inputs.invitationsAllowed = true;
  // Opened from the home, the page allows invitations and asks for a refresh of the sharing state
  // afterwards; pages opened from within the shared library do neither.
  return Shared::openSharing(shared_, std::move(inputs), true);
}

QCoro::Task<> RecordingActions::Shared::openSharing(std::shared_ptr<Shared> self, SharingPageInputs inputs,
                                                    bool refresh) {
  const Lifetime life = self->life();
  if (!life) co_return;
  // Without a factory the page still opens, holding nothing but its back button.
  QWidget* content = self->views.sharingScreen ? self->views.sharingScreen(inputs, nullptr) : nullptr;
  QPointer<QDialog> page = fullPage(self->widget->window(), QString(), content);
  co_await life(answerOf(page));
  // Waits until the page has closed, so the refresh takes in what was changed there; if the home
  // goes first, the tie ends the wait and this is not reached.
  if (refresh && self->views.refreshSharing) co_await self->views.refreshSharing();
}

QPushButton* RecordingActions::sharingStatus(QString kind, QString id, std::optional<QString> notebookId,
                                             QWidget* parent) {
  // Asked once, while the button is built; without a source for it a fixed label is used.
  const QString label = shared_->views.sharingLabel ? shared_->views.sharingLabel(kind, id, notebookId) : kSharingLabel;
  QPushButton* button = themedButton(label, "text", parent);
  setThemedIcon(button, Icon::person);
  std::shared_ptr<Shared> self = shared_;
  // The handler shares ownership of the state, so a click still finds it after RecordingActions is
  // gone; whether the home is there has to be tested separately.
  QObject::connect(button, &QPushButton::clicked, button, [self, kind, id, notebookId] {
    if (!self->shown()) return;
    SharingPageInputs inputs = self->sharingInputs(kind, id, notebookId);
    inputs.invitationsAllowed = true;
    runDetached(Shared::openSharing(self, std::move(inputs), true));
  });
  return button;
}

QCoro::Task<> RecordingActions::openSharedLibrary() { return Shared::openSharedLibrary(shared_); }

QCoro::Task<> RecordingActions::Shared::openSharedLibrary(std::shared_ptr<Shared> self) {
  const Lifetime life = self->life();
  if (!life) co_return;
  // The player is let go before the page opens, as the page is handed the same playback.
  co_await life(self->controller().releasePlayer());
  SharedLibraryInputs inputs = libraryInputs(self);
  QWidget* content = self->views.sharedLibrary ? self->views.sharedLibrary(std::move(inputs), nullptr) : nullptr;
  // The host needs a widget to surround, so an empty one stands in when there is no factory.
  QWidget* host = translationHostOver(*self->home, content ? content : new QWidget);
  QPointer<QDialog> page = fullPage(self->widget->window(), QString(), host);
  // Awaited without the tie, since nothing after it touches the home.
  co_await answerOf(page);
}

SharedLibraryInputs RecordingActions::Shared::libraryInputs(const std::shared_ptr<Shared>& self) {
  NotebookController& controller = self->controller();
  SharedLibraryInputs inputs;
  inputs.backend = &controller.backend();
  inputs.scratchFolder = QDir(controller.root()).filePath(kScratch);
  inputs.playback = &controller.playback();
  inputs.fileDialogs = &self->home->fileDialogs();
  inputs.clock = &controller.clock();
  inputs.lifecycle = self->home->lifecycleSource();
  inputs.memoryWarnings = self->home->memoryWarnings();
  // The page keeps these callbacks, so they hold the state weakly: once it is gone, or the home is
  // no longer shown, they do nothing.
  const std::weak_ptr<Shared> weak = self;
  inputs.openShare = [weak](QString shareId, QString noteId) {
    const std::shared_ptr<Shared> owner = weak.lock();
    if (!owner || !owner->shown()) return;
    // An opened share is treated as a note and carries its share id, while the callback below
    // passes on the kind it is given and no share id.
    SharingPageInputs page = owner->sharingInputs(QStringLiteral("note"), std::move(noteId), std::nullopt);
    page.shareId = std::move(shareId);
    runDetached(openSharing(owner, std::move(page), false));
  };
  inputs.openSharing = [weak](QString kind, QString id) {
    const std::shared_ptr<Shared> owner = weak.lock();
    if (!owner || !owner->shown()) return;
    runDetached(openSharing(owner, owner->sharingInputs(std::move(kind), std::move(id), std::nullopt), false));
  };
  return inputs;
}

// --- Processing ---

QCoro::Task<> RecordingActions::process(std::optional<QString> documentId) {
  return Shared::process(shared_, std::move(documentId));
}

QCoro::Task<> RecordingActions::Shared::process(std::shared_ptr<Shared> self, std::optional<QString> documentId) {
  // Its waits go not through the tie: the note that asks for its notes
  // would show the tie's end as a failed generation.
  const Lifetime life = self->life();
  if (!life) co_return;
  bool asked = true;
  try {
    // The answer is not used: on the desktop processing always starts.
    std::optional<QString> asking = documentId;
    // Given a copy, because `documentId` is needed again below to choose what to generate.
    co_await self->controller().processingDecision(std::move(asking));
  } catch (...) {
    // A failed question does not stop the generation. It just changes the test that follows: after
    // an answer the home must still be shown, after a failure it is enough that its widget exists.
    asked = false;
  }
  if (asked && !life) co_return;
  if (!self->widget) co_return;
  if (documentId) {
    co_await self->controller().generateDocument(*documentId);
  } else {
    co_await self->controller().generate();
  }
}

// Builds the selector's key as name and processor. Empty settings give the default name with
// ":gpu"; a model "x" with use_gpu false gives "x:cpu"; "gguf" is returned as it is, without a
// suffix.
QString RecordingActions::currentLocalModel(const Value& settings) {
  const Value* model = settings.find("notes_model");
  const QString name = model && model->is_string() ? QString::fromStdString(model->as_string()) : QStringLiteral("gemma");
  if (name == QLatin1String("gguf")) return name;
  const Value* gpu = settings.find("use_gpu");
  // An explicit false is needed for the CPU; a missing entry or one that is not a boolean counts
  // as GPU.
  const bool cpu = gpu && gpu->is_bool() && !gpu->as_bool();
  return name + (cpu ? QStringLiteral(":cpu") : QStringLiteral(":gpu"));
}

ProcessingSelectorInputs RecordingActions::processingSelectorInputs(bool localOnly) const {
  ProcessingSelectorInputs inputs;
  // With the home gone the selector gets default inputs and none of the callbacks below.
  if (!shared_->shown()) return inputs;
  NotebookController& controller = shared_->controller();
  const Value& settings = controller.settings();
  inputs.devices = &controller.devices();
  inputs.enabled = !controller.busy();
  const Value* provider = settings.find("provider");
  if (provider && provider->is_object()) inputs.providerModel = textOf(provider->find("model"));
  // The setup callback holds the state weakly, so a selector that stays around does not keep it
  // alive.
  const std::weak_ptr<Shared> weak = shared_;
  inputs.openProviderSetup = [weak] {
    if (const std::shared_ptr<Shared> owner = weak.lock()) runDetached(Shared::openProviderSetup(owner));
  };
  inputs.usesProvider = controller.usesProvider();
  inputs.providersOffered = !localOnly;
  // The two choices below hold the controller by bare pointer, so it must outlive the selector.
  NotebookController* owner = &controller;
  inputs.chooseEngine = [owner](bool useProvider) { runDetached(owner->selectNotesEngine(useProvider)); };
  const QString current = currentLocalModel(settings);
  // The installed model is offered here only while it is the current one, so the selector has an
  // entry to show for it.
  if (current == QLatin1String("gguf")) inputs.localModelChoices.push_back({current, kInstalledDesktopModel});
  inputs.currentLocalModel = current;
  inputs.chooseLocalModel = [owner](QString choice) { runDetached(owner->selectLocalNotesModel(std::move(choice))); };
  return inputs;
}

QWidget* RecordingActions::processingSelector(bool localOnly, QWidget* parent, QWidget* current) const {
  // No factory means no selector, so callers must be ready for null.
  if (!shared_->views.processingSelector) return nullptr;
  return shared_->views.processingSelector(processingSelectorInputs(localOnly), parent, current);
}

QCoro::Task<> RecordingActions::openProviderSetup() { return Shared::openProviderSetup(shared_); }

namespace recording_action_parts {

// The provider settings, rebuilt whenever the controller changes.
QWidget* providerSetupBody(NotebookController& controller, const RecordingActionViews& views) {
  auto* owner = new QWidget;
  QVBoxLayout* column = scrollingColumn(owner);
  // Holds its own copy of the factory, so the views need not outlive the page, but the controller
  // by reference, so that must.
  const auto fill = [column, &controller, maker = views.providerSettings] {
    // Empties the column first, the stretch included, so repeated changes do not pile up views.
    clearLayout(column);
    if (maker) {
      if (QWidget* view = maker(controller, column->parentWidget())) column->addWidget(view);
    }
    column->addStretch(1);
  };
  // The signal tells of later changes only, so the first content is put in by hand.
  fill();
  // The page's body is the context, so rebuilding stops when the page is deleted.
  QObject::connect(&controller, &NotebookController::changed, owner, fill);
  return owner;
}

}  // namespace recording_action_parts

QCoro::Task<> RecordingActions::Shared::openProviderSetup(std::shared_ptr<Shared> self) {
  // A single check is enough here, as nothing uses the home after the page has closed.
  if (!self->shown()) co_return;
  QWidget* body = providerSetupBody(self->controller(), self->views);
  QPointer<QDialog> page = fullPage(self->widget->window(), kProviderSetup, body);
  co_await answerOf(page);
}

}  // namespace zelvan::ui
