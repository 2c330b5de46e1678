/*
 * Shows a note's details or its generate controls in a frameless dialog along the bottom edge of
 * the window. build() fills it from the workspace state and runs again at each sheet revision,
 * replacing the whole content. The action buttons close the sheet first and then start their work
 * through closeThen(), which drops the action if another note has been opened. The processing
 * selector is only borrowed from the view, so it must be handed back before the content that holds
 * it is deleted, whether by a rebuild, a close or destruction.
 */
#include "notes/note_sheet.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/waits.h"
#include "notes/documents_workspace_parts.h"
#include "notes/documents_workspace_state.h"
#include "widgets/controls.h"
#include "widgets/icons.h"

namespace zelvan::ui {

namespace {

using core::json::Value;
using workspace_parts::field;
using workspace_parts::saveLine;
using workspace_parts::savedCorrection;
using workspace_parts::textButton;
using workspace_parts::textOf;

// The most of the window's height that the sheet may take: 800 of 1000.
constexpr qreal kSheetShare = 0.8;
constexpr int kSheetMargin = 20;

}  // namespace

// The parent is the view's window, not the view, since place() measures that window. `noteId`
// stays fixed for the life of the sheet, and current() compares the open note with it.
NoteSheet::NoteSheet(QWidget& view, DocumentsWorkspaceState& state, QString noteId, bool processing)
    : QDialog(view.window(), Qt::Dialog | Qt::FramelessWindowHint),
      view_(&view),
      state_(&state),
      noteId_(std::move(noteId)),
      processing_(processing) {
  setObjectName(QStringLiteral("noteSheet"));
  setAccessibleName(processing ? QStringLiteral("Generate notes") : QStringLiteral("Note details"));
  setModal(true);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(kSheetMargin, kSheetMargin, kSheetMargin, kSheetMargin);
  connect(state_, &DocumentsWorkspaceState::sheetRevisionChanged, this, &NoteSheet::build);
  build();
}

// Must run here, as the QDialog base destructor deletes the children and would take the borrowed
// selector with them.
NoteSheet::~NoteSheet() { releaseSelector(); }

// False once the view or the state is gone or another note is open; build() relies on it before it
// reads the open record.
bool NoteSheet::current() const { return view_ && state_ && state_->openNoteId() == noteId_; }

// Sizes the sheet to its content, at least 160 high, but the window's share has the last word: a
// window 1000 high with a hint of 300 gives 300, one only 150 high gives 120.
void NoteSheet::place() {
  QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
  if (!window) return;
  const QRect frame = window->geometry();
  const int most = static_cast<int>(frame.height() * kSheetShare);
  const int height = std::min(most, std::max(sizeHint().height(), 160));
  setFixedWidth(frame.width());
  setMaximumHeight(most);
  resize(frame.width(), height);
  // QRect::bottom() is one less than top plus height, so the 1 is added back to make the lower
  // edges meet.
  move(frame.left(), frame.bottom() + 1 - height);
}

// QDialog's accept() and reject() both end here, so the selector goes back before the base class
// hides the dialog.
void NoteSheet::done(int result) {
  releaseSelector();
  QDialog::done(result);
}

// Can be called repeatedly: once the selector is back with the view, or has been moved elsewhere,
// it is no longer inside the sheet and is left alone.
void NoteSheet::releaseSelector() {
  if (selector_ && isAncestorOf(selector_)) {
    selector_->hide();
    selector_->setParent(view_);
  }
}

// close() may lead to the sheet's deletion, so the state and id are copied to locals first and no
// member is used afterwards. `action` is a parameter by value and does not depend on the button
// that held it.
void NoteSheet::closeThen(std::function<void()> action) {
  const QPointer<NoteSheet> self(this);
  const QPointer<DocumentsWorkspaceState> state(state_);
  const QString id = noteId_;
  close();
  if (state && state->openNoteId() == id) action();
}

void NoteSheet::build() {
  // Comes before the old content is given up, because the selector may be a child of it.
  releaseSelector();
  if (content_) {
    layout_->removeWidget(content_);
    content_->hide();
    // Deletion waits for the event loop, since this rebuild may have been set off by a widget
    // inside the old content.
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  layout_->addWidget(content_);
  if (!current()) {
    column->addWidget(new QLabel(QStringLiteral("This note is no longer open."), content_));
    place();
    return;
  }
  DocumentsWorkspaceState& state = *state_;
  const DocumentsWorkspaceInputs& in = state.inputs();
  // current() has just confirmed that the note is open, so the record is dereferenced here without
  // a check.
  const Value record = *state.openRecord();
  const Value document = field(record, "document");
  // The button handlers capture these guarded pointers, which turn null if the objects are
  // destroyed before a click.
  const QPointer<QWidget> view(view_);
  const QPointer<DocumentsWorkspaceState> owner(state_);

  auto* titleRow = new QHBoxLayout;
  auto* title = new QLabel(processing_ ? QStringLiteral("Generate notes") : QStringLiteral("Note details"), content_);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  titleRow->addWidget(title, 1);
  auto* closeButton = iconButton(Icon::close, QStringLiteral("Close"), content_);
  connect(closeButton, &QToolButton::clicked, this, &NoteSheet::close);
  titleRow->addWidget(closeButton);
  column->addLayout(titleRow);

  const bool recording = in.recordingActive;
  if (processing_) {
    if (QWidget* selector = in.processingSelector) {
      selector_ = selector;
      selector->setParent(content_);
      column->addWidget(selector);
      // Qt hides a widget when its parent changes, so it has to be shown again.
      selector->show();
    }
    if (recording || in.processingBusy) {
      column->addWidget(new QLabel(recording ? QStringLiteral("Finish recording before generating notes.")
                                             : QStringLiteral("Processing is already in progress."),
                                   content_));
    }
    // A running job decides the label first, then whether a draft already exists.
    const QString label = in.processingBusy ? QStringLiteral("Processing…")
                          : state.output()  ? QStringLiteral("Generate new draft")
                                            : QStringLiteral("Generate notes");
    auto* generate = textButton(label, content_);
    generate->setEnabled(!recording && !in.processingBusy);
    const QString id = noteId_;
    // `owner` needs no check inside the action: closeThen() runs it only while the state still
    // exists.
    connect(generate, &QPushButton::clicked, this,
            [this, owner, id] { closeThen([owner, id] { runDetached(owner->generateNote(id)); }); });
    column->addWidget(generate, 0, Qt::AlignLeft);
  } else {
    auto* name = new QLabel(textOf(field(document, "title")), content_);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    name->setWordWrap(true);
    column->addWidget(name);
    auto* rename = textButton(QStringLiteral("Rename note"), content_);
    connect(rename, &QPushButton::clicked, this, [this, owner, view] {
      closeThen([owner, view] { runDetached(owner->edit(view, std::nullopt, std::nullopt, true)); });
    });
    column->addWidget(rename, 0, Qt::AlignLeft);
    column->addWidget(new QLabel(saveLine(state.recordings().size()), content_));
    if (savedCorrection(state.currentOutput())) {
      column->addWidget(new QLabel(QStringLiteral("Your saved correction"), content_));
    }
    const std::optional<NotebookFolder> folder = state.folderFor(record);
    auto* move = new QToolButton(content_);
    move->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setThemedIcon(move, Icon::folder);
    const QString folderName = folder ? folder->name() : QStringLiteral("Unfiled");
    move->setText(folderName + QStringLiteral("\nMove to notebook"));
    // The visible text has two lines; assistive tools get the folder as the name and the action as
    // the description.
    move->setAccessibleName(folderName);
    move->setAccessibleDescription(QStringLiteral("Move to notebook"));
    move->setObjectName(QStringLiteral("sheetMove"));
    connect(move, &QToolButton::clicked, this, [this, owner, view, document] {
      closeThen([owner, view, document] { runDetached(owner->moveToNotebook(view, document)); });
    });
    column->addWidget(move);
    if (state.output()) {
      auto* versions = textButton(QStringLiteral("Saved versions"), content_);
      connect(versions, &QPushButton::clicked, this,
              [this, owner, view] { closeThen([owner, view] { runDetached(owner->showVersions(view)); }); });
      column->addWidget(versions, 0, Qt::AlignLeft);
    }
    auto* exportButton = textButton(QStringLiteral("Export"), content_);
    const bool possible = state.exportPossible();
    exportButton->setEnabled(possible);
    connect(exportButton, &QPushButton::clicked, this,
            [this, owner, view] { closeThen([owner, view] { runDetached(owner->exportNote(view)); }); });
    column->addWidget(exportButton, 0, Qt::AlignLeft);
    // Recording is named first as the reason; any other block is put down to the device setting.
    if (!possible) {
      column->addWidget(new QLabel(recording ? QStringLiteral("Finish recording before exporting.")
                                             : QStringLiteral("Export is paused by Keep on this device."),
                                   content_));
    }
  }
  // Takes up the spare height when the content is shorter than the minimum, so the rows stay at
  // the top.
  column->addStretch(1);
  // Last, because the height comes from the size hint of the finished content.
  place();
}

}  // namespace zelvan::ui
