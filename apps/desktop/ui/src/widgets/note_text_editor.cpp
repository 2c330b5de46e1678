/*
 * Builds the dialog, runs its save action as a coroutine and hands one answer to whoever waits.
 * ask() opens the dialog and waits on answer_, while startSave() sets save() going, which locks
 * the controls, awaits onSave_ and then either shows the failure or closes. Closing goes through
 * done(), which completes answer_ with result_, so result_ has to be set before done() is called.
 * When it was never set, as after Escape, the answer is empty.
 */
#include "widgets/note_text_editor.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

#include "engine/lifetime.h"
#include "widgets/accessible_roles.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"

namespace zelvan::ui {

namespace {

constexpr int kContentWidth = 600;
constexpr int kFewestLines = 6;
constexpr int kMostLines = 16;
constexpr int kErrorGap = 12;

}  // namespace

// Creates either line_ or lines_ and leaves the other null; the other methods tell the two modes
// apart by that.
NoteTextEditor::NoteTextEditor(QString title, QString initialText, bool multiline, Save onSave, QWidget* parent)
    : GuardedDialog(parent), onSave_(std::move(onSave)), multiline_(multiline) {
  setWindowTitle(title);
  setModal(true);
  auto* layout = new QVBoxLayout(this);

  auto* heading = new QLabel(title, this);
  heading->setObjectName(QStringLiteral("heading"));
  QFont headingFont = heading->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.25);
  headingFont.setBold(true);
  heading->setFont(headingFont);
  layout->addWidget(heading);

  auto* content = new QWidget(this);
  content->setFixedWidth(kContentWidth);
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(0);
  auto* label = new QLabel(title, content);
  contentLayout->addWidget(label, 0, Qt::AlignLeft | Qt::AlignTop);
  if (multiline_) {
    lines_ = new QPlainTextEdit(content);
    lines_->setPlainText(initialText);
    lines_->setAccessibleName(title);
    // Tab moves on to the buttons instead of typing a tab character.
    lines_->setTabChangesFocus(true);
    lines_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    lines_->moveCursor(QTextCursor::End);
    label->setBuddy(lines_);
    contentLayout->addWidget(lines_);
    // Connected after the starting text is set, so that text does not trigger it; the constructor
    // calls fitLines() itself at the end.
    connect(lines_, &QPlainTextEdit::textChanged, this, &NoteTextEditor::fitLines);
  } else {
    line_ = new QLineEdit(initialText, content);
    line_->setAccessibleName(title);
    label->setBuddy(line_);
    contentLayout->addWidget(line_);
    connect(line_, &QLineEdit::returnPressed, this, &NoteTextEditor::startSave);
  }
  errorLabel_ = new QLabel(content);
  errorLabel_->setObjectName(QStringLiteral("error"));
  errorLabel_->setWordWrap(true);
  errorLabel_->setProperty("tone", QStringLiteral("error"));
  // The gap belongs to the label, so it vanishes with the label while there is no error.
  errorLabel_->setContentsMargins(0, kErrorGap, 0, 0);
  errorLabel_->hide();
  contentLayout->addWidget(errorLabel_);
  layout->addWidget(content);

  auto* actions = new QHBoxLayout;
  actions->addStretch();
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  // Buttons in a QDialog are auto-default unless told otherwise, and Enter would click one of
  // them. With this off on both, Enter saves through returnPressed alone.
  cancel_->setAutoDefault(false);
  cancel_->setFlat(true);
  saveButton_ = new QPushButton(QStringLiteral("Save"), this);
  saveButton_->setAutoDefault(false);
  actions->addWidget(cancel_);
  actions->addWidget(saveButton_);
  layout->addLayout(actions);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    result_ = false;
    done(QDialog::Rejected);
  });
  connect(saveButton_, &QPushButton::clicked, this, &NoteTextEditor::startSave);

  if (lines_) {
    lines_->setFocus();
    fitLines();
  } else {
    line_->setFocus();
  }
}

// A dialog deleted while open never passes through done(), so the waiting ask() gets its empty
// answer from here.
NoteTextEditor::~NoteTextEditor() { completeLater(answer_, std::optional<bool>()); }

QCoro::Task<std::optional<bool>> NoteTextEditor::ask(QWidget* parent, QString title, QString initialText,
                                                     bool multiline, Save onSave) {
  // The parent may delete the dialog during the wait. The QPointer then turns null, and the answer
  // is a copy held by the coroutine, so waiting on it needs no dialog.
  QPointer<NoteTextEditor> dialog =
      new NoteTextEditor(std::move(title), std::move(initialText), multiline, std::move(onSave), parent);
  const OneShot<std::optional<bool>> answer = dialog->answer();
  dialog->open();
  const std::optional<bool> result = co_await answer;
  // Deletion waits for the event loop, so that handlers of the dialog still on the stack can
  // finish.
  if (dialog) dialog->deleteLater();
  co_return result;
}

QString NoteTextEditor::text() const { return lines_ ? lines_->toPlainText() : line_->text(); }

void NoteTextEditor::startSave() { runDetached(save()); }

QCoro::Task<> NoteTextEditor::save() {
  // The disabled button does not stop every call: Enter in the field leads here too, and a second
  // run would store the text twice.
  if (saving_) co_return;
  saving_ = true;
  error_.reset();
  refresh();
  // Taken before the wait and checked after it, because the dialog can be deleted while the save
  // runs. Between resuming and the check no member may be touched, which is why the handlers write
  // to the local `failure` and not to error_.
  const Lifetime life(this);
  std::optional<QString> failure;
  try {
    co_await onSave_(text());
  } catch (const StorageFailure& storage) {
    failure = storage.message();
  } catch (...) {
    failure = QStringLiteral("Could not save. Your text is still here.");
  }
  life.check();
  if (failure) {
    saving_ = false;
    error_ = std::move(failure);
    refresh();
    co_return;
  }
  // saving_ stays true after a success, so no further save can start while the dialog closes.
  result_ = true;
  done(QDialog::Accepted);
}

// Escape arrives here too, through QDialog's reject(). The base closes the dialog first, so
// whoever waits finds it closed when the answer comes.
void NoteTextEditor::done(int result) {
  QDialog::done(result);
  answer_.complete(result_);
}

void NoteTextEditor::refresh() {
  if (lines_) lines_->setReadOnly(saving_);
  if (line_) line_->setReadOnly(saving_);
  cancel_->setEnabled(!saving_);
  saveButton_->setEnabled(!saving_);
  saveButton_->setText(saving_ ? QStringLiteral("Saving…") : QStringLiteral("Save"));
  showNotice(errorLabel_, error_);
}

// Between 6 and 16 visible lines, growing with the text; beyond, it scrolls.
void NoteTextEditor::fitLines() {
  // A QPlainTextEdit's document gives its height in lines, not pixels. Three lines are shown as 6,
  // ten as 10 and forty as 16.
  const int shown = std::clamp(static_cast<int>(lines_->document()->size().height()), kFewestLines, kMostLines);
  const QMargins margins = lines_->contentsMargins();
  // Lines become pixels here, plus the document's margin above and below and the widget's own
  // margins; without these the last line would be cut.
  const int height = shown * lines_->fontMetrics().lineSpacing() +
                     static_cast<int>(2 * lines_->document()->documentMargin()) + margins.top() + margins.bottom();
  lines_->setFixedHeight(height);
}

}  // namespace zelvan::ui
