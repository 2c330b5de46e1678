/*
 * Shows a saved recording's note as an editable title and a notebook button, and sends renames and
 * moves to the engine. load() fills document_, and redraw() builds the widgets for the state it
 * finds: a busy bar, an error with Retry, or the fields. Later changes mostly go through
 * refreshControls(), which updates those widgets in place from document_, error_, saving_ and the
 * typed text. move() and finish() both run save() first and stop when it answers false. The
 * requests are coroutines that may outlast the widget, so load() and save() test a Lifetime after
 * awaiting, before they touch members again.
 */
#include "capture/saved_recording_editor.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "engine/engine_record.h"
#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "library/notebook_library.h"
#include "library/notebooks.h"
#include "notes/documents.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/workspace_message.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

// The document of a reply that either is one or holds one as "document".
Value documentOf(Value reply) {
  // A reply {"document":{"id":"D"}} gives the inner object; {"id":"D"}, or one whose "document" is
  // not an object, is returned whole.
  const Value* document = recordMember(reply, "document");
  if (document && document->is_object()) return *document;
  return reply;
}

std::optional<QString> noteNotebook(const Value& document) {
  const Value* organization = recordMember(document, "organization");
  return organization ? optionalRecordText(*organization, "notebook_id") : std::nullopt;
}

// An id that is not in the list reads as "Unfiled" too, the same as no id at all.
QString folderName(const std::vector<NotebookFolder>& folders, const std::optional<QString>& id) {
  if (id) {
    for (const NotebookFolder& folder : folders) {
      if (folder.id() == *id) return folder.name();
    }
  }
  return QStringLiteral("Unfiled");
}

QCoro::Task<> assignNote(NotebookApi* backend, channel::Clock* clock, Value document,
                         std::optional<QString> target) {
  // The parameters are held by value and notebooks lives in the coroutine's frame, so both last
  // through the await. backend and clock are plain pointers and must outlive it.
  std::vector<Value> notes;
  notes.push_back(std::move(document));
  Notebooks notebooks(*backend, *clock);
  co_await notebooks.assign(std::move(notes), std::move(target));
}

QCoro::Task<std::optional<NotebookFolder>> newNotebook(QPointer<QWidget> over, NotebookApi* backend,
                                                       channel::Clock* clock) {
  Notebooks notebooks(*backend, *clock);
  co_return co_await editNotebookName(over, notebooks);
}

// The move dialog, made outside the coroutine that shows it.
MoveToNotebook* moveDialog(std::vector<NotebookFolder> folders, const Value& document, NotebookApi* backend,
                           channel::Clock* clock, QWidget* parent) {
  // The dialog's callbacks hold a QPointer and not the bare parent, so that a parent deleted
  // meanwhile reads as null.
  const QPointer<QWidget> over(parent);
  return new MoveToNotebook(
      std::move(folders), noteNotebook(document),
      [backend, clock, document](std::optional<QString> target) {
        // The lambda is no coroutine itself: it hands copies to a free function whose frame keeps
        // them, so the request does not depend on the lambda's captures once it has started. The
        // document is the note as it was when the dialog was made.
        return assignNote(backend, clock, document, std::move(target));
      },
      [over, backend, clock] { return newNotebook(over, backend, clock); }, parent);
}

// How long the notice of a saved title shows.
constexpr channel::Clock::Duration kSavedShown = std::chrono::seconds(4);
// The edit icon beside the title field's label.
constexpr int kTitleIconSize = 18;
// The lines the notebook button's name takes at most.
constexpr int kNotebookLines = 2;

// A save started from the editor itself, whose answer nobody waits for.
QCoro::Task<> saveEditor(SavedRecordingEditor* editor) { co_await editor->save(); }

}  // namespace

SavedRecordingEditor::SavedRecordingEditor(Inputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)) {
  setObjectName(QStringLiteral("saved-recording-") + inputs_.recordingId);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  // With neither a document nor an error yet, this draws the busy bar that stands until load()
  // ends.
  redraw();
  nextTurn(this, [this] { runDetached(load()); });
}

SavedRecordingEditor::~SavedRecordingEditor() = default;

QString SavedRecordingEditor::typedTitle() const { return title_ ? title_->toPlainText() : QString(); }

bool SavedRecordingEditor::titleChanged() const {
  // Compares the text exactly as typed, so added spaces count as a change. A note without a title
  // compares as an empty one, and before a note is loaded nothing counts as changed.
  return document_ && typedTitle() != optionalRecordText(*document_, "title").value_or(QString());
}

// Rethrows to sort the failure by type. It only sets error_; the caller must redraw or refresh for
// it to show.
void SavedRecordingEditor::showFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StorageFailure& storage) {
    error_ = storage.message().isEmpty() ? kSaveFailed : storage.message();
  } catch (...) {
    error_ = kSaveFailed;
  }
}

QCoro::Task<> SavedRecordingEditor::load() {
  const Lifetime life(this);
  Documents documents(*inputs_.backend, *inputs_.clock);
  Notebooks notebooks(*inputs_.backend, *inputs_.clock);
  std::exception_ptr failure;
  std::optional<Value> document;
  std::vector<NotebookFolder> folders;
  try {
    // Both reads must succeed: when the notebook list fails, the document just read is dropped
    // with it and document_ keeps its earlier value.
    document = documentOf(co_await life(documents.forRecording(inputs_.recordingId)));
    folders = co_await life(notebooks.list());
  } catch (...) {
    // Kept aside rather than handled here, because showFailure() and redraw() touch members and
    // the check of life has to come first.
    failure = std::current_exception();
  }
  if (!life) co_return;
  if (failure) {
    showFailure(failure);
    redraw();
    co_return;
  }
  // Taken before document_ is replaced: a document already held means the fields exist. The first
  // load, or a retry after it failed, builds them; the reload after a move refills them in place,
  // which keeps the focus.
  const bool built = document_.has_value();
  document_ = std::move(document);
  notebookName_ = folderName(folders, noteNotebook(*document_));
  error_.reset();
  if (!built) {
    redraw();
  } else {
    title_->setPlainText(optionalRecordText(*document_, "title").value_or(QString()));
    refreshControls();
  }
}

QCoro::Task<bool> SavedRecordingEditor::save() {
  // False tells move() and finish() to stop, true that they may go on. An unchanged title is
  // therefore true without a request, while a call during a running save is false.
  if (!document_ || saving_) co_return false;
  if (!titleChanged()) co_return true;
  const Lifetime life(this);
  // Set before the first await, so a second Return or click that arrives while the rename runs is
  // turned away above.
  saving_ = true;
  error_.reset();
  refreshControls();
  Documents documents(*inputs_.backend, *inputs_.clock);
  std::exception_ptr failure;
  std::optional<Value> renamed;
  try {
    // A blank title counts as changed and gets this far; its refusal comes back as an exception,
    // like one from the engine, and the typed text stays.
    renamed = documentOf(co_await life(documents.rename(*document_, typedTitle())));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return false;
  saving_ = false;
  if (failure) {
    showFailure(failure);
    refreshControls();
    co_return false;
  }
  document_ = std::move(renamed);
  const QString title = optionalRecordText(*document_, "title").value_or(QString());
  // Shows what was stored rather than what was typed: "  Q3 plan  " comes back as "Q3 plan". With
  // document_ already replaced, the title then counts as unchanged and "Save title" goes off.
  title_->setPlainText(title);
  refreshControls();
  // Told in words, not only by "Save title" greying: the focus stays in
  // the field.
  showTransientMessage(this, QStringLiteral("Title saved"), *inputs_.clock, kSavedShown);
  // The home redraws as it hears of it, which may take this editor away.
  if (const std::function<void(QString)> told = inputs_.onRenamed) told(title);
  co_return true;
}

QCoro::Task<> SavedRecordingEditor::move() {
  const Lifetime life(this);
  const bool saved = co_await life(save());
  if (!saved) co_return;
  // save() has cleared the flag, or never set it for an unchanged title; it is set again to keep
  // the controls off while the list is read and the dialog is open.
  saving_ = true;
  refreshControls();
  Notebooks notebooks(*inputs_.backend, *inputs_.clock);
  std::exception_ptr failure;
  bool moved = false;
  try {
    // The notebooks are read anew for the dialog, as load() keeps only the name of the current
    // one.
    std::vector<NotebookFolder> folders = co_await life(notebooks.list());
    MoveToNotebook* dialog = moveDialog(std::move(folders), *document_, inputs_.backend.get(), inputs_.clock, this);
    moved = co_await life(AnsweringDialog::ask(dialog));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!life) co_return;
  saving_ = false;
  if (failure) showFailure(failure);
  refreshControls();
  // A dialog that answers false ends here, with nothing told and nothing reloaded.
  if (!moved) co_return;
  // The home redraws as it hears of it, which may take this editor away.
  if (const std::function<void()> told = inputs_.onFiled) told();
  // The reload brings the note's new organization, from which the button gets its notebook name.
  // It runs only if the callback left the editor alive.
  if (life) co_await load();
}

QCoro::Task<> SavedRecordingEditor::finish(bool open) {
  const Lifetime life(this);
  // When this answers false the editor stays open with the typed title, and neither callback runs.
  const bool saved = co_await life(save());
  if (!saved) co_return;
  if (!open) {
    if (inputs_.onDone) inputs_.onDone();
    co_return;
  }
  if (inputs_.onOpen) inputs_.onOpen(optionalRecordText(*document_, "id").value_or(QString()));
}

// The title field is two lines tall in whatever type and padding the theme
// gives it: measured from its text area once laid out, since the style sheet
// applies after the field is made.
void SavedRecordingEditor::fitTitle() {
  // A queued call can arrive after redraw() has taken the field away.
  if (!title_) return;
  const int needed =
      title_->fontMetrics().lineSpacing() * 2 + 2 * static_cast<int>(std::ceil(title_->document()->documentMargin()));
  const int shown = title_->viewport()->height();
  // Field height minus viewport height is what frame and padding take, so the difference is added
  // to the whole field: with 48 needed, 40 shown and a height of 56, it becomes 64. The resize
  // this causes calls fitTitle() again, which ends once shown equals needed.
  if (shown != needed) title_->setFixedHeight(title_->height() + needed - shown);
}

bool SavedRecordingEditor::eventFilter(QObject* watched, QEvent* event) {
  if (title_ && watched == title_->viewport() && event->type() == QEvent::Resize) fitTitle();
  if (watched == title_ && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)) {
    // A filter sees the event before the field does, so measuring at once would use the old font
    // or style; the queued call runs after the field has handled it.
    QMetaObject::invokeMethod(this, &SavedRecordingEditor::fitTitle, Qt::QueuedConnection);
  }
  if (watched == title_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      runDetached(saveEditor(this));
      // Swallowed even when save() has nothing to send, so Return never puts a line break into the
      // title.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void SavedRecordingEditor::redraw() {
  clearLayout(column_);
  // The pointers are nulled along with the cleared layout. title_ stands for the whole set:
  // typedTitle(), fitTitle() and refreshControls() test it alone before using the fields.
  title_ = nullptr;
  saveButton_ = notebookButton_ = doneButton_ = openButton_ = nullptr;
  errorLabel_ = nullptr;
  if (!document_) {
    if (error_) {
      column_->addWidget(wrappedLabel(*error_, nullptr, this));
      QPushButton* retry = themedButton(QStringLiteral("Retry"), "text", this);
      connect(retry, &QPushButton::clicked, this, [this] { runDetached(load()); });
      column_->addWidget(retry, 0, Qt::AlignLeft);
    } else {
      auto* progress = new QProgressBar(this);
      // An empty range makes the bar a busy indicator without a percentage.
      progress->setRange(0, 0);
      progress->setMaximumHeight(4);
      progress->setTextVisible(false);
      progress->setAccessibleName(QStringLiteral("Loading the note"));
      column_->addWidget(progress);
    }
    return;
  }
  // The field's label with its edit icon.
  auto* labelRow = new QHBoxLayout;
  labelRow->setSpacing(6);
  auto* pencil = new QLabel(this);
  pencil->setObjectName(QStringLiteral("saved-recording-title-icon"));
  setThemedIcon(pencil, Icon::pencil, kTitleIconSize);
  labelRow->addWidget(pencil);
  labelRow->addWidget(styledLabel(QStringLiteral("Note title"), "label", this));
  labelRow->addStretch(1);
  column_->addLayout(labelRow);
  title_ = new QPlainTextEdit(this);
  title_->setObjectName(QStringLiteral("saved-recording-title"));
  title_->setAccessibleName(QStringLiteral("Note title"));
  title_->setTabChangesFocus(true);
  title_->setPlainText(optionalRecordText(*document_, "title").value_or(QString()));
  const int line = title_->fontMetrics().lineSpacing();
  // A first guess until the field is laid out; fitTitle() then corrects it.
  title_->setFixedHeight(line * 2 + 16);
  // Two filters, because key, font and style events reach the field itself while the resize of the
  // text area reaches its viewport.
  title_->installEventFilter(this);
  title_->viewport()->installEventFilter(this);
  // Connected only after the title was filled in above: textChanged runs refreshControls(), which
  // would find title_ set but the buttons still null.
  connect(title_, &QPlainTextEdit::textChanged, this, [this] { refreshControls(); });
  column_->addWidget(title_);

  auto* saveRow = new QHBoxLayout;
  saveRow->addStretch(1);
  saveButton_ = themedButton(QStringLiteral("Save title"), "tonal", this);
  connect(saveButton_, &QPushButton::clicked, this, [this] { runDetached(saveEditor(this)); });
  saveRow->addWidget(saveButton_);
  column_->addLayout(saveRow);

  // Its notebook's name takes two lines at most, cut with an ellipsis.
  auto* notebookButton = new ElidedPushButton(QString(), this);
  notebookButton->setProperty("kind", QStringLiteral("outlined"));
  notebookButton->setCursor(Qt::PointingHandCursor);
  notebookButton->setMaxLines(kNotebookLines);
  // Kept as a plain QPushButton pointer, but refreshControls() casts it back, so it must stay an
  // ElidedPushButton.
  notebookButton_ = notebookButton;
  setThemedIcon(notebookButton_, Icon::folder);
  connect(notebookButton_, &QPushButton::clicked, this, [this] { runDetached(move()); });
  column_->addWidget(notebookButton_, 0, Qt::AlignLeft);

  errorLabel_ = wrappedLabel(QString(), nullptr, this);
  errorLabel_->setProperty("tone", QStringLiteral("error"));
  column_->addWidget(errorLabel_);

  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  doneButton_ = themedButton(QStringLiteral("Done"), "text", this);
  connect(doneButton_, &QPushButton::clicked, this, [this] { runDetached(finish(false)); });
  actions->addWidget(doneButton_);
  openButton_ = themedButton(QStringLiteral("Open note"), "filled", this);
  connect(openButton_, &QPushButton::clicked, this, [this] { runDetached(finish(true)); });
  actions->addWidget(openButton_);
  column_->addLayout(actions);
  // Has to come last, since it uses every widget made above and gives the notebook button its
  // text.
  refreshControls();
}

void SavedRecordingEditor::refreshControls() {
  // Without fields there is nothing to update in place, so the whole view is built. This does not
  // loop: redraw() calls back only once title_ is set.
  if (!title_) {
    redraw();
    return;
  }
  title_->setReadOnly(saving_);
  saveButton_->setText(saving_ ? QStringLiteral("Saving…") : QStringLiteral("Save title"));
  saveButton_->setAccessibleName(saveButton_->text());
  const bool canSave = !saving_ && titleChanged();
  // Pressed, "Save title" is off while it saves, as the editor's other
  // buttons are, and after it until the title is typed again: the focus
  // goes to the title it saves, never on out of the editor.
  if (!canSave && window()->focusWidget() == saveButton_) title_->setFocus(Qt::OtherFocusReason);
  saveButton_->setEnabled(canSave);
  const QString notebook = QStringLiteral("Notebook: ") + notebookName_;
  static_cast<ElidedPushButton*>(notebookButton_)->setFullText(notebook);
  notebookButton_->setAccessibleName(notebook);
  notebookButton_->setEnabled(!saving_);
  errorLabel_->setText(error_.value_or(QString()));
  // Hidden when there is no error, so the empty label takes no room in the column.
  errorLabel_->setVisible(error_.has_value());
  doneButton_->setEnabled(!saving_);
  openButton_->setEnabled(!saving_);
}

}  // namespace zelvan::ui
