#include "notes/documents_workspace.h"

#include <QAccessible>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QPixmap>
#include <QImageReader>
#include <QFileInfo>
#include <QBuffer>
#include <QResizeEvent>
#include <QMimeData>
#include <QDropEvent>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QVariantAnimation>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "exports/note_export_sheet.h"
#include "library/notebook_library.h"
#include "library/notebook_overview_screen.h"
#include "mind_maps/mind_map_view.h"
#include "notes/document_transcript.h"
#include "notes/note_output_view.h"
#include "notes/note_text_editor.h"
#include "notes/related_passages_dialog.h"
#include "tasks/tasks_board.h"
#include "translation/translation_widgets.h"
#include "widgets/controls.h"
#include "widgets/icons.h"
#include "widgets/theme_switch.h"

namespace zelvan::ui {

namespace {

using core::json::Value;

constexpr int kLibraryWidth = 300;
constexpr int kCardRadius = 16;
constexpr qreal kOutlineWidth = 1.5;
constexpr int kCardPadding = 18;
constexpr int kCardSpacing = 8;
constexpr int kBlockTextSize = 17;
constexpr int kDockWidth = 730;
constexpr qreal kScrollingTabsWidth = 340;
constexpr int kPanelMotionMs = 220;
constexpr qreal kPanelShare = 0.43;
constexpr int kPanelMin = 300;
constexpr int kPanelMax = 430;
constexpr int kTabHeight = 44;
constexpr int kDetailMargin = 16;
constexpr int kEmptyGap = 28;

const Value& field(const Value& map, std::string_view key) {
  static const Value none;
  const Value* found = map.is_object() ? map.find(key) : nullptr;
  return found ? *found : none;
}

QString textOf(const Value& value) {
  return value.is_string() ? QString::fromStdString(value.as_string()) : QString();
}

// Runs a step of the workspace with nobody waiting for it; every step
// handles its own failures.
void launch(QCoro::Task<> task) { (void)task; }

QCoro::Task<> ignoreReply(QCoro::Task<Value> task) { co_await task; }

// The save actions of the three text dialogs. A dialog that outlives its
// workspace saves nothing.
Documents& documentsOf(const QPointer<DocumentsWorkspaceState>& state) {
  if (!state) throw std::runtime_error("the workspace has closed");
  return state->documents();
}
NoteTextEditor::Save renameAction(QPointer<DocumentsWorkspaceState> state, Value document) {
  return [state, document](QString text) {
    return ignoreReply(documentsOf(state).rename(document, std::move(text)));
  };
}
NoteTextEditor::Save editTextAction(QPointer<DocumentsWorkspaceState> state, Value block) {
  return [state, block](QString text) {
    return ignoreReply(documentsOf(state).editText(block, std::move(text)));
  };
}
NoteTextEditor::Save addTextAction(QPointer<DocumentsWorkspaceState> state, QString id) {
  return [state, id](QString text) {
    return ignoreReply(documentsOf(state).addText(id, std::move(text)));
  };
}

// The recording of an audio block: the record's "recordings" entry under
// the block's recording id, else its "recording" when that is the one.
std::optional<Note> blockRecording(const Value& block, const Value& record) {
  const Value& id = field(field(block, "data"), "recording_id");
  if (!id.is_string()) return std::nullopt;
  const Value& listed = field(field(record, "recordings"), id.as_string());
  if (listed.is_object()) return Note(listed);
  const Value& single = field(record, "recording");
  if (single.is_object() && field(field(single, "capture"), "recording_id") == id) return Note(single);
  return std::nullopt;
}

QLabel* contentText(const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  label->setFont(font);
  return label;
}

// The card of a block: rounded, a text block's outlined and unfilled, the
// others filled with the card colour and no outline.
class BlockCard final : public QFrame {
 public:
  BlockCard(bool outlined, QWidget* parent) : QFrame(parent), outlined_(outlined) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (outlined_) {
      painter.setPen(QPen(palette().color(QPalette::Mid), kOutlineWidth));
      painter.setBrush(Qt::NoBrush);
    } else {
      painter.setPen(Qt::NoPen);
      painter.setBrush(palette().color(QPalette::AlternateBase));
    }
    const qreal inset = kOutlineWidth / 2;
    painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), kCardRadius, kCardRadius);
  }

 private:
  bool outlined_;
};

// A text block's text: the reading face at 17, lines 1.6 apart.
QLabel* blockText(const QString& text, const QFont& font, QWidget* parent) {
  QLabel* label = contentText(QString(), font, parent);
  label->setTextFormat(Qt::RichText);
  label->setText(QStringLiteral("<div style=\"line-height: 160%; white-space: pre-wrap;\">%1</div>")
                     .arg(text.toHtmlEscaped()));
  label->setAccessibleName(text);
  return label;
}

QPushButton* textButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setAutoDefault(false);
  return button;
}

// The generate action, then the note again once it has finished.
QCoro::Task<> generateNotes(QPointer<DocumentsWorkspaceState> state, QString id) {
  if (!state || !state->inputs().generateAction) co_return;
  // Held here: the home may hand in new inputs while it runs.
  const std::function<QCoro::Task<>(QString)> generate = state->inputs().generateAction;
  try {
    co_await generate(id);
  } catch (...) {
    // The home shows the failure of its generate action.
    co_return;
  }
  if (state) co_await state->refreshCurrent();
}

// The saved versions; the note again after a selection.
QCoro::Task<> showVersions(QPointer<QWidget> view, QPointer<DocumentsWorkspaceState> state, QString id,
                           std::optional<QString> selected) {
  if (!view || !state) co_return;
  const std::optional<bool> answer = co_await showOutputHistory(view, state->documents(), id, selected);
  if (answer == true && state) co_await state->refreshCurrent();
}

}  // namespace

// The shell's rules while the workspace stands alone.

bool WorkspaceShell::desktop(const QWidget& view) const {
  const QWidget* window = view.window();
  const QSize size = window ? window->size() : view.size();
  return size.width() >= 900 && size.height() >= 600;
}

qreal WorkspaceShell::gap(const QWidget&, qreal value) const { return value; }

QFont WorkspaceShell::readingFont(const QWidget& view) const {
  QFont font = view.font();
  font.setFamily(QStringLiteral("IBMPlexSerif"));
  font.setPixelSize(17);
  return font;
}

WorkspacePanels* WorkspaceShell::panels(const QWidget& view) const { return WorkspacePanels::maybeOf(&view); }

QWidget* WorkspaceShell::message(const QString& text, std::function<void()> onDismiss, QWidget* parent) const {
  auto* strip = new QFrame(parent);
  strip->setObjectName(QStringLiteral("workspaceMessage"));
  strip->setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(strip);
  auto* label = new QLabel(text, strip);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(label, 1);
  auto* dismiss = textButton(QStringLiteral("Dismiss"), strip);
  QObject::connect(dismiss, &QPushButton::clicked, strip, std::move(onDismiss));
  row->addWidget(dismiss);
  QAccessibleEvent alert(label, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
  return strip;
}

qreal WorkspaceShell::textScale(const QWidget&) const { return 1; }

int WorkspaceShell::motionMs(const QWidget&, int ms) const { return ms; }

const WorkspaceShell& WorkspaceShell::plain() {
  static const WorkspaceShell shell;
  return shell;
}

// The state.

DocumentsWorkspaceState::DocumentsWorkspaceState(DocumentsWorkspaceInputs inputs, QObject* parent)
    : QObject(parent), inputs_(std::move(inputs)) {
  QTimer::singleShot(0, this, [this] {
    launch(refresh());
    if (inputs_.clock) launch(restorePhotos());
    if (inputs_.searchHit) {
      launch(openSearchHit(inputs_.searchHit));
    } else if (inputs_.noteId) {
      launch(select(*inputs_.noteId));
    }
  });
}

DocumentsWorkspaceState::~DocumentsWorkspaceState() {
  ++attachmentToken_;
  dismissNoteSheet();
  if (detailReport_) detailReport_->reportMobileDetail(this, false);
}

Documents& DocumentsWorkspaceState::documents() {
  if (!documents_) {
    // Plain copies leave the notebook only while exports are allowed and
    // no recording runs.
    DocumentsOptions options;
    const QPointer<DocumentsWorkspaceState> self(this);
    options.exportPermission = [self] { return self && self->inputs_.exportAllowed && !self->inputs_.recordingActive; };
    documents_ = std::make_unique<Documents>(*inputs_.backend, *inputs_.clock, std::move(options));
  }
  return *documents_;
}

Notebooks& DocumentsWorkspaceState::notebookApi() {
  if (!notebookApi_) notebookApi_ = std::make_unique<Notebooks>(*inputs_.backend, *inputs_.clock);
  return *notebookApi_;
}

void DocumentsWorkspaceState::setInputs(DocumentsWorkspaceInputs inputs) {
  const DocumentsWorkspaceInputs previous = std::exchange(inputs_, std::move(inputs));
  if (inputs_.newNoteRequest != previous.newNoteRequest) launch(create());
  if (inputs_.searchHit && inputs_.searchHit != previous.searchHit) {
    launch(openSearchHit(inputs_.searchHit));
  } else if (inputs_.noteId && inputs_.noteId != previous.noteId) {
    launch(select(*inputs_.noteId));
  }
  const bool captureEnded = previous.recordingActive && !inputs_.recordingActive;
  if (inputs_.changeCounter != previous.changeCounter || inputs_.recordingCount != previous.recordingCount ||
      captureEnded) {
    launch(refreshCurrent());
  }
  redraw();
}

void DocumentsWorkspaceState::setTranscriptFlags(bool docked, bool sliding) {
  dockedTranscript_ = docked;
  slidingTranscript_ = sliding;
  redraw();
}

struct DocumentsWorkspaceState::AcquisitionRun {
  QString noteId;
  std::shared_ptr<NotebookApi> backend;
  int token = 0;
  int selection = 0;
  int imported = 0;
};

SystemAttachmentAcquisition& DocumentsWorkspaceState::acquisition() {
  if (!acquisition_) {
    if (!inputs_.clock) throw std::logic_error("the documents workspace has no clock");
    FileDialogs& dialogs = inputs_.fileDialogs ? *inputs_.fileDialogs : FileDialogs::standard();
    ClipboardReader& clipboard = inputs_.clipboard ? *inputs_.clipboard : ClipboardReader::system();
    acquisition_ = std::make_unique<SystemAttachmentAcquisition>(*inputs_.clock, dialogs, clipboard);
  }
  return *acquisition_;
}

AttachmentCancelled DocumentsWorkspaceState::acquisitionCancelled(std::shared_ptr<AcquisitionRun> run) {
  const QPointer<DocumentsWorkspaceState> self(this);
  return [self, run] {
    return !self || self->attachmentToken_ != run->token || self->inputs_.backend != run->backend ||
           self->openNoteId() != run->noteId;
  };
}

QCoro::Task<> DocumentsWorkspaceState::importAcquired(QPointer<DocumentsWorkspaceState> self,
                                                      std::shared_ptr<AcquisitionRun> run,
                                                      AttachmentCancelled cancelled, AcquiredAttachment attachment) {
  if (!self || cancelled()) throw StorageFailure("cancelled", "Attachment import cancelled.");
  QCoro::Task<> importing = self->documents().importStream(
      run->noteId, std::move(attachment.bytes), attachment.byteLength, cancelled, attachment.image,
      attachment.maxBytes, attachment.mediaType, attachment.fileName);
  co_await std::move(importing);
  run->imported += 1;
}

QCoro::Task<> DocumentsWorkspaceState::reloadAfterAcquisition(std::shared_ptr<AcquisitionRun> run) {
  if (openNoteId() == run->noteId && (attachmentToken_ == run->token || selectionCounter_ == run->selection)) {
    co_await select(run->noteId);
  }
  co_await refresh();
}

QCoro::Task<> DocumentsWorkspaceState::runAcquisition(AcquisitionOperation operation) {
  const std::optional<QString> noteId = openNoteId();
  if (!noteId || attaching_) co_return;
  auto run = std::make_shared<AcquisitionRun>();
  run->noteId = *noteId;
  run->backend = inputs_.backend;
  run->token = ++attachmentToken_;
  run->selection = selectionCounter_;
  const QPointer<DocumentsWorkspaceState> self(this);
  const AttachmentCancelled cancelled = acquisitionCancelled(run);
  AttachmentConsumer consumer = std::bind_front(&DocumentsWorkspaceState::importAcquired, self, run, cancelled);
  attaching_ = true;
  notice_.reset();
  redraw();
  std::exception_ptr failure;
  try {
    QCoro::Task<int> acquiring = operation(std::move(consumer), cancelled);
    co_await std::move(acquiring);
  } catch (...) {
    failure = std::current_exception();
  }
  if (self && run->imported > 0 && inputs_.backend == run->backend) {
    try {
      co_await reloadAfterAcquisition(run);
    } catch (...) {
    }
  }
  if (!self) co_return;
  attaching_ = false;
  if (failure && !cancelled()) showFailure(failure);
  redraw();
}

QCoro::Task<> DocumentsWorkspaceState::restorePhotos() {
  const QPointer<DocumentsWorkspaceState> self(this);
  try {
    co_await acquisition().restoreInterruptedSelection();
  } catch (...) {
    if (self) showFailure(std::current_exception());
    co_return;
  }
  if (self && acquisition().recoveredCount() > 0) redraw();
}

std::size_t DocumentsWorkspaceState::recoveredPhotos() const { return acquisition_ ? acquisition_->recoveredCount() : 0; }

QCoro::Task<> DocumentsWorkspaceState::acquire(AttachmentAction action) {
  // Called at once by the run, while this state is there.
  return runAcquisition([this, action](AttachmentConsumer consumer, AttachmentCancelled cancelled) {
    return acquisition().acquire(action, std::move(consumer), std::move(cancelled));
  });
}

void DocumentsWorkspaceState::cancelAttachment() {
  ++attachmentToken_;
  redraw();
}

std::optional<QString> DocumentsWorkspaceState::openNoteId() const {
  if (!openRecord_) return std::nullopt;
  return textOf(field(field(*openRecord_, "document"), "id"));
}

std::vector<Note> DocumentsWorkspaceState::recordings() const {
  std::vector<Note> notes;
  const Value& all = openRecord_ ? field(*openRecord_, "recordings") : Value();
  if (!all.is_object()) return notes;
  for (const core::json::Member& member : all.as_object()) {
    if (member.value.is_object()) notes.emplace_back(member.value);
  }
  return notes;
}

std::optional<Value> DocumentsWorkspaceState::output() const {
  if (!currentOutput_) return std::nullopt;
  const Value& output = field(*currentOutput_, "output");
  if (!output.is_object()) return std::nullopt;
  return output;
}

Value DocumentsWorkspaceState::listFilter() const {
  Value filter = Value::object();
  filter.set("scope", libraryScope_.toStdString());
  filter.set("pinned", starredFilter_ ? Value(true) : Value());
  filter.set("sort", sortKey_.toStdString());
  if (notebookSelection_.kind == NotebookSelection::Kind::notebook) {
    filter.set("notebook_id", notebookSelection_.notebookId.toStdString());
  } else if (notebookSelection_.kind == NotebookSelection::Kind::unfiled) {
    filter.set("unfiled", true);
  }
  return filter;
}

QString DocumentsWorkspaceState::failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const StorageFailure& storage) {
    return storage.message();
  } catch (const AttachmentAcquisitionException& refused) {
    return refused.message();
  } catch (...) {
    return QStringLiteral("Could not finish this operation. Your saved notes are retained.");
  }
}

void DocumentsWorkspaceState::showFailure(std::exception_ptr failure) {
  notice_ = failureText(std::move(failure));
  redraw();
}

void DocumentsWorkspaceState::dismissNotice() {
  notice_.reset();
  redraw();
}

void DocumentsWorkspaceState::setNotebookSelection(NotebookSelection selection) {
  notebookSelection_ = std::move(selection);
  redraw();
}

QCoro::Task<> DocumentsWorkspaceState::select(QString id, bool preserveSource) {
  const std::optional<QString> open = openNoteId();
  const bool keepSource = preserveSource && open == id;
  if (open != id) ++attachmentToken_;
  const int opening = ++selectionCounter_;
  const QPointer<DocumentsWorkspaceState> self(this);

  std::optional<Value> record;
  std::exception_ptr failure;
  try {
    record = co_await documents().get(id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || selectionCounter_ != opening) co_return;
  if (failure) {
    settledSelection_ = opening;
    showFailure(failure);
    co_return;
  }

  std::optional<Value> output;
  std::exception_ptr outputFailure;
  try {
    output = co_await documents().currentOutput(id);
  } catch (...) {
    outputFailure = std::current_exception();
  }
  if (!self || selectionCounter_ != opening) co_return;

  openRecord_ = std::move(record);
  settledSelection_ = opening;
  notebookOverview_ = false;
  notice_.reset();
  currentOutput_ = std::move(output);
  outputMessage_ = outputFailure ? std::optional<QString>(failureText(outputFailure)) : std::nullopt;
  if (!keepSource) {
    selectedSource_.reset();
    slidingTranscript_ = false;
  }
  try {
    redraw();
    if (inputs_.selectionReport) inputs_.selectionReport(id);
  } catch (...) {
    if (self && selectionCounter_ == opening) showFailure(std::current_exception());
  }
}

QCoro::Task<> DocumentsWorkspaceState::refresh() {
  const int load = ++listRevision_;
  const QPointer<DocumentsWorkspaceState> self(this);
  // Both requests go out before either reply is awaited.
  QCoro::Task<Records> notes = documents().list(listFilter());
  QCoro::Task<std::vector<NotebookFolder>> folders = notebookApi().list();
  Records summaries;
  std::vector<NotebookFolder> found;
  std::exception_ptr failure;
  try {
    summaries = co_await std::move(notes);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    found = co_await std::move(folders);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (!self || listRevision_ != load) co_return;
  if (failure) {
    loading_ = false;
    showFailure(failure);
    co_return;
  }
  if (notebookSelection_.kind == NotebookSelection::Kind::notebook) {
    bool present = false;
    for (const NotebookFolder& folder : found) present = present || folder.id() == notebookSelection_.notebookId;
    if (!present) {
      notebookSelection_ = NotebookSelection{};
      redraw();
      if (!self) co_return;
      co_await refresh();
      co_return;
    }
  }
  summaries_ = std::make_shared<const Records>(std::move(summaries));
  notebooks_ = std::move(found);
  loading_ = false;
  redraw();
}

QCoro::Task<> DocumentsWorkspaceState::refreshCurrent() {
  const std::optional<QString> open = openNoteId();
  const int counter = selectionCounter_;
  const QPointer<DocumentsWorkspaceState> self(this);
  co_await refresh();
  // An opening still under way shows a newer note than `open`: it wins.
  if (!self || selectionCounter_ != counter || settledSelection_ != counter || !open || openNoteId() != open)
    co_return;
  co_await select(*open, true);
}

void DocumentsWorkspaceState::showNotice(const QString& text) {
  notice_ = text;
  redraw();
}

void DocumentsWorkspaceState::openTranscript() {
  dockedTranscript_ = true;
  slidingTranscript_ = detailWide_ && detailWidth_ < kDockWidth;
}

namespace {

// The reference of a transcript hit in the note's latest transcripts: the
// last segment of the hit's recording whose id is the hit's anchor.
std::optional<Value> hitReference(const Value& hit, const std::vector<Note>& recordings) {
  std::optional<Value> reference;
  for (const Note& recording : recordings) {
    if (field(hit, "source_id") != Value(recording.id().toStdString())) continue;
    const std::optional<Record> latest = recording.latestTranscript();
    if (!latest) continue;
    for (const Record& segment : _maps(latest->find("segments"))) {
      if (field(segment, "id") != field(hit, "anchor")) continue;
      Value found = Value::object();
      found.set("recording_id", recording.id().toStdString());
      found.set("transcript_revision_id", field(field(*latest, "revision"), "id"));
      found.set("segment_id", field(segment, "id"));
      found.set("start_ms", field(segment, "start_ms"));
      found.set("end_ms", field(segment, "end_ms"));
      reference = std::move(found);
    }
  }
  return reference;
}

bool hitWanted(const QPointer<DocumentsWorkspaceState>& state, const std::shared_ptr<const Value>& hit,
               const QString& id, bool fromNotebook) {
  return state && state->openNoteId() == id && (fromNotebook || state->inputs().searchHit == hit);
}

// A source opening goes on while the workspace exists, no other opening or
// selection started and its note is still open.
bool sourceWanted(const QPointer<DocumentsWorkspaceState>& state, int selection, int opening, const QString& id) {
  return state && state->selectionCounter() == selection && state->sourceCounter() == opening &&
         state->openNoteId() == id;
}

std::optional<Note> recordingOf(const std::vector<Note>& recordings, const Value& id) {
  for (const Note& recording : recordings) {
    if (id == Value(recording.id().toStdString())) return recording;
  }
  return std::nullopt;
}

}  // namespace

QCoro::Task<> DocumentsWorkspaceState::openSearchHit(std::shared_ptr<const Value> hit, bool fromNotebook) {
  if (!hit) co_return;
  const Value& documentId = field(*hit, "document_id");
  if (!documentId.is_string()) co_return;
  const QString id = textOf(documentId);
  const QPointer<DocumentsWorkspaceState> self(this);
  co_await select(id);
  if (!hitWanted(self, hit, id, fromNotebook)) co_return;
  const QString kind = textOf(field(*hit, "kind"));
  if (kind == QLatin1String("source_passage") && field(*hit, "source").is_object()) {
    const Value source = field(*hit, "source");
    co_await afterOneTurn();
    if (!hitWanted(self, hit, id, fromNotebook)) co_return;
    co_await openSource(source, id, false);
    co_return;
  }
  if (kind != QLatin1String("transcript")) co_return;
  const std::optional<Value> reference = hitReference(*hit, recordings());
  co_await afterOneTurn();
  if (!hitWanted(self, hit, id, fromNotebook)) co_return;
  if (reference) {
    co_await openSource(*reference, id, false);
    co_return;
  }
  openTranscript();
  notice_ = QStringLiteral("This passage has changed. Search again to find the current text.");
  redraw();
  if (self && !detailWide_) emit transcriptTabRequested(id);
}

QCoro::Task<> DocumentsWorkspaceState::openSource(Value source, QString id, bool play, bool segmentOnly) {
  if (openNoteId() != id) co_return;
  const QPointer<DocumentsWorkspaceState> self(this);
  const int selection = selectionCounter_;
  const int opening = ++sourceCounter_;
  const Value& recordingId = field(source, "recording_id");
  const bool blockSource = field(source, "block_id").is_string() && !recordingId.is_string();

  if (!blockSource) {
    const std::optional<std::int64_t> start = field(source, "start_ms").is_integer()
                                                  ? field(source, "start_ms").to_i64() : std::nullopt;
    const std::optional<std::int64_t> end = field(source, "end_ms").is_integer()
                                                ? field(source, "end_ms").to_i64() : std::nullopt;
    const bool playable = recordingId.is_string() && start && *start >= 0 && (!segmentOnly || (end && *end > *start));
    if (!playable) {
      showNotice(QStringLiteral("This source does not have an available audio segment."));
      co_return;
    }
    std::optional<Note> recording = recordingOf(recordings(), recordingId);
    std::optional<Record> segment = recording ? recording->segmentForSource(source) : std::nullopt;
    if (!segment) {
      std::optional<Value> record;
      try {
        record = co_await documents().get(id);
      } catch (...) {
      }
      if (!sourceWanted(self, selection, opening, id)) co_return;
      if (!record || field(field(*record, "document"), "id") != Value(id.toStdString())) {
        showNotice(QStringLiteral("Could not refresh this source. Try again."));
        co_return;
      }
      openRecord_ = std::move(record);
      redraw();
      if (!sourceWanted(self, selection, opening, id)) co_return;
      recording = recordingOf(recordings(), recordingId);
      segment = recording ? recording->segmentForSource(source) : std::nullopt;
    }
    if (!recording) {
      showNotice(QStringLiteral("This source recording is no longer available in this note."));
      co_return;
    }
    if (!segment) {
      showNotice(QStringLiteral("The saved source passage is unavailable in this note."));
      co_return;
    }
    notice_.reset();
    if (!segmentOnly) {
      selectedSource_ = std::make_shared<const Value>(source);
      openTranscript();
    }
    redraw();
    if (!self) co_return;
    if (!segmentOnly && !detailWide_) emit transcriptTabRequested(id);
    if (!play || !self) co_return;
    if (inputs_.recordingActive) {
      showNotice(QStringLiteral("Audio playback is paused while recording."));
    } else if (segmentOnly) {
      if (inputs_.playSegmentAction) inputs_.playSegmentAction(*recording, *start, *end);
    } else if (inputs_.playAction) {
      inputs_.playAction(*recording, *start);
    }
    co_return;
  }

  std::optional<Value> record;
  try {
    record = co_await documents().get(id);
  } catch (...) {
  }
  if (!sourceWanted(self, selection, opening, id)) co_return;
  if (!record) {
    showNotice(QStringLiteral("Could not open this source. Try again."));
    co_return;
  }
  std::optional<Value> block;
  if (field(field(*record, "document"), "id") == Value(id.toStdString()) && field(*record, "blocks").is_array()) {
    for (const Value& entry : field(*record, "blocks").as_array()) {
      if (!entry.is_object() || field(entry, "id") != field(source, "block_id") ||
          field(entry, "removed") == Value(true) || field(entry, "version") != field(source, "block_version")) {
        continue;
      }
      block = entry;
      break;
    }
  }
  const Value* asset = source.find("asset_id");
  if (!block || (asset && !asset->is_null() && field(field(*block, "data"), "asset_id") != *asset)) {
    showNotice(QStringLiteral("The saved source is no longer available in this note."));
    co_return;
  }
  notice_.reset();
  redraw();
  if (self) emit sourceBlockRequested(*block, *record);
}

QCoro::Task<> DocumentsWorkspaceState::create() {
  const QPointer<DocumentsWorkspaceState> self(this);
  std::optional<QString> notebookId;
  if (notebookSelection_.kind == NotebookSelection::Kind::notebook) notebookId = notebookSelection_.notebookId;
  std::optional<QString> id;
  try {
    id = co_await documents().create(notebookId);
  } catch (...) {
    if (self) showFailure(std::current_exception());
    co_return;
  }
  if (!self) co_return;
  co_await refresh();
  if (!self) co_return;
  co_await select(*id);
}

QCoro::Task<> DocumentsWorkspaceState::record() {
  const std::optional<QString> open = openNoteId();
  if (!open || recordStarting_ || !inputs_.canRecord || inputs_.recordingActive || !inputs_.recordAction) co_return;
  recordStarting_ = true;
  redraw();
  const QPointer<DocumentsWorkspaceState> self(this);
  const std::function<QCoro::Task<>(QString)> action = inputs_.recordAction;
  std::exception_ptr failure;
  try {
    co_await action(*open);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    notice_ = failureText(failure);
  } else {
    co_await refreshCurrent();
    if (!self) co_return;
  }
  recordStarting_ = false;
  redraw();
}

QCoro::Task<> DocumentsWorkspaceState::edit(QWidget* parent, std::optional<Value> block,
                                            std::optional<Value> document, bool title) {
  Value target;
  if (document) {
    target = std::move(*document);
  } else if (openRecord_ && field(*openRecord_, "document").is_object()) {
    target = field(*openRecord_, "document");
  } else {
    co_return;
  }
  const QString id = textOf(field(target, "id"));
  QString heading;
  QString initialText;
  bool multiline = true;
  NoteTextEditor::Save save;
  if (title) {
    heading = QStringLiteral("Note title");
    initialText = textOf(field(target, "title"));
    multiline = false;
    save = renameAction(this, target);
  } else if (block) {
    heading = QStringLiteral("Edit text");
    initialText = textOf(field(field(*block, "data"), "text"));
    save = editTextAction(this, *block);
  } else {
    heading = QStringLiteral("Add text");
    save = addTextAction(this, id);
  }
  const QPointer<DocumentsWorkspaceState> self(this);
  const std::optional<bool> answer =
      co_await NoteTextEditor::ask(parent, heading, initialText, multiline, std::move(save));
  if (!self || answer != true) co_return;
  if (openNoteId() == id) {
    co_await select(id);
    if (!self) co_return;
  }
  co_await refresh();
}

void DocumentsWorkspaceState::backToLibrary() {
  openRecord_.reset();
  currentOutput_.reset();
  outputMessage_.reset();
  selectedSource_.reset();
  notebookOverview_ = false;
  ++selectionCounter_;
  ++sourceCounter_;
  ++attachmentToken_;
  redraw();
}

// The view.

DocumentsWorkspace::DocumentsWorkspace(DocumentsWorkspaceInputs inputs, const WorkspaceShell& shell, QWidget* parent)
    : QWidget(parent),
      shell_(shell),
      state_(std::make_unique<DocumentsWorkspaceState>(withRelatedPassages(std::move(inputs)))) {
  setAccessibleName(QStringLiteral("Library"));
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  connect(state_.get(), &DocumentsWorkspaceState::changed, this, &DocumentsWorkspace::build);
  connect(state_.get(), &DocumentsWorkspaceState::sourceOpenRequested, this,
          [this](const Value& source, const QString& id) { launch(state_->openSource(source, id)); });
  connect(state_.get(), &DocumentsWorkspaceState::sourceBlockRequested, this, &DocumentsWorkspace::showSourceBlock);
  // The tab moves once the redraw that shows the passage has been laid out.
  connect(state_.get(), &DocumentsWorkspaceState::transcriptTabRequested, this, [this](const QString& id) {
    const QPointer<DocumentsWorkspace> self(this);
    QTimer::singleShot(0, this, [self, id] {
      if (!self || self->state_->openNoteId() != id || self->wideDetail_) return;
      self->tabIndex_[QStringLiteral("note-tabs-%1-false").arg(id)] = 1;
      self->build();
    });
  });
  build();
}

DocumentsWorkspace::~DocumentsWorkspace() = default;

void DocumentsWorkspace::setInputs(DocumentsWorkspaceInputs inputs) {
  state_->setInputs(withRelatedPassages(std::move(inputs)));
}

DocumentsWorkspaceInputs DocumentsWorkspace::withRelatedPassages(DocumentsWorkspaceInputs inputs) {
  if (!inputs.relatedPassages && inputs.search) {
    LocalSearchService* search = inputs.search;
    inputs.relatedPassages = [this, search](QString text, QString noteId) {
      return askRelatedPassages(this, *search, std::move(noteId), std::move(text));
    };
  }
  return inputs;
}

bool DocumentsWorkspace::inFront() const {
  const WorkspacePanels* panels = shell_.panels(*this);
  return !panels || panels->section() == 0;
}

void DocumentsWorkspace::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (shell_.desktop(*this) != wide_) {
    build();
    return;
  }
  if (!state_->openRecord_) return;
  const int width = availableDetailWidth();
  if (detailLayout(width) != detailLayout(detailWidth_)) {
    build();
    return;
  }
  detailWidth_ = width;
  if (panel_) panel_->set(panel_->open(), panelWidth(width));
}

void DocumentsWorkspace::keyPressEvent(QKeyEvent* event) {
  const bool back = event->key() == Qt::Key_Escape ||
                    (event->key() == Qt::Key_Left && event->modifiers() == Qt::AltModifier);
  if (back && narrowDetail_) {
    state_->backToLibrary();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void DocumentsWorkspace::build() {
  DocumentsWorkspaceState& state = *state_;
  wide_ = shell_.desktop(*this);
  const bool overview =
      state.notebookOverview_ && state.notebookSelection_.kind == NotebookSelection::Kind::notebook;
  const bool shown = state.openRecord_.has_value() || overview;

  WorkspacePanels* panels = shell_.panels(*this);
  if (panels != state.detailReport_) {
    if (state.detailReport_) {
      state.detailReport_->reportMobileDetail(&state, false);
      disconnect(state.detailReport_, nullptr, this, nullptr);
    }
    state.detailReport_ = panels;
    if (panels) connect(panels, &WorkspacePanels::changed, this, &DocumentsWorkspace::build);
  }
  narrowDetail_ = !wide_ && inFront() && shown;
  if (!inFront()) state.dismissNoteSheet();
  if (state.detailReport_) state.detailReport_->reportMobileDetail(&state, narrowDetail_);

  state.updateActionsSheet();

  usedKeys_.clear();
  auto* next = new QWidget(this);
  auto* column = new QVBoxLayout(next);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (state.notice_) {
    column->addWidget(shell_.message(*state.notice_, [&state] { state.dismissNotice(); }, next));
  }
  if (const std::size_t recovered = state.recoveredPhotos()) {
    auto* banner = new QWidget(next);
    banner->setObjectName(QStringLiteral("recoveredPhotos"));
    auto* line = new QHBoxLayout(banner);
    auto* text = new QLabel(QStringLiteral("%1 recovered photo(s) from an interrupted selection. Choose a note to add them.")
                                .arg(recovered),
                            banner);
    text->setWordWrap(true);
    line->addWidget(text, 1);
    auto* add = new QPushButton(QStringLiteral("Add recovered photos"), banner);
    add->setEnabled(state.openNoteId().has_value() && !state.attaching());
    connect(add, &QPushButton::clicked, this, [this] { launch(state_->acquire(AttachmentAction::recovered)); });
    line->addWidget(add);
    column->addWidget(banner);
  }
  auto* body = new QWidget(next);
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  if (wide_) {
    if (!(state.noteListHidden_ && state.openRecord_)) {
      QWidget* pane = library(body);
      pane->setFixedWidth(kLibraryWidth);
      row->addWidget(pane);
      auto* divider = new QFrame(body);
      divider->setFrameShape(QFrame::VLine);
      divider->setFixedWidth(1);
      row->addWidget(divider);
    }
    row->addWidget(overview ? notebookDetail(body) : translated(detail(true, body), body), 1);
  } else {
    QWidget* content = overview ? notebookDetail(body)
                       : shown  ? translated(detail(false, body), body)
                                : library(body);
    row->addWidget(content, 1);
  }
  column->addWidget(body, 1);

  // Typing in the title filter redraws the pane: the new field takes the
  // focus and the cursor of the old one.
  auto* typing = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  const bool filtering = typing && content_ && typing->objectName() == QLatin1String("titleFilter") &&
                         content_->isAncestorOf(typing);
  const int cursor = filtering ? typing->cursorPosition() : 0;
  if (content_) {
    layout_->removeWidget(content_);
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  content_ = next;
  layout_->addWidget(content_);
  content_->show();
  if (filtering) {
    if (auto* field = content_->findChild<QLineEdit*>(QStringLiteral("titleFilter"))) {
      field->setFocus();
      field->setCursorPosition(cursor);
    }
  }
  // Views whose keys went out of use go; the others outlive the redraw.
  for (auto it = keyed_.begin(); it != keyed_.end();) {
    if (usedKeys_.count(it->first)) {
      // Parked hidden, to come back with the next redraw that places it.
      if (it->second && !next->isAncestorOf(it->second)) it->second->setParent(this);
      ++it;
      continue;
    }
    if (it->second) it->second->deleteLater();
    it = keyed_.erase(it);
  }
  std::erase_if(tabIndex_, [this](const auto& entry) { return !usedKeys_.count(entry.first); });
  std::erase_if(scrollOf_, [this](const auto& entry) { return !usedKeys_.count(QStringLiteral("scroll-") + entry.first); });
}

QWidget* DocumentsWorkspace::library(QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  QWidget* themeSwitch = nullptr;
  if (!wide_ && state.inputs_.clock) themeSwitch = new ThemeSwitch(*state.inputs_.clock);
  const QString key = QStringLiteral("note-library");
  usedKeys_.insert(QStringLiteral("scroll-") + key);
  return new LibraryPane(state, wide_, themeSwitch, scrollOf_[key], [this, key](int value) { scrollOf_[key] = value; },
                         parent);
}

// The detail of the open note.

SlidingTranscriptPanel::SlidingTranscriptPanel(QWidget* child, const WorkspaceShell& shell, qreal fraction,
                                               QWidget* parent)
    : QWidget(parent),
      shell_(shell),
      content_(new QWidget(this)),
      motion_(new QVariantAnimation(this)),
      open_(fraction > 0) {
  setObjectName(QStringLiteral("transcript-panel-viewport"));
  auto* row = new QHBoxLayout(content_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* divider = new QFrame(content_);
  divider->setFrameShape(QFrame::VLine);
  divider->setFixedWidth(1);
  row->addWidget(divider);
  if (child) row->addWidget(child, 1);
  motion_->setEasingCurve(QEasingCurve::InOutCubic);
  connect(motion_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { apply(value.toReal()); });
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  apply(fraction);
}

QSize SlidingTranscriptPanel::sizeHint() const {
  return {static_cast<int>(std::lround(fraction_ * (width_ + 1))), content_->sizeHint().height()};
}

void SlidingTranscriptPanel::set(bool open, qreal width) {
  width_ = width;
  const bool changed = open != open_;
  open_ = open;
  const qreal target = open ? 1 : 0;
  const int duration = shell_.motionMs(*this, kPanelMotionMs);
  if (!changed && motion_->state() == QAbstractAnimation::Running) return;
  if (!changed || duration <= 0) {
    motion_->stop();
    apply(target);
    return;
  }
  motion_->stop();
  motion_->setDuration(duration);
  motion_->setStartValue(fraction_);
  motion_->setEndValue(target);
  if (open) show();
  motion_->start();
}

void SlidingTranscriptPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  content_->setGeometry(0, 0, static_cast<int>(std::lround(width_ + 1)), height());
}

void SlidingTranscriptPanel::apply(qreal fraction) {
  fraction_ = fraction;
  const int visible = static_cast<int>(std::lround(fraction * (width_ + 1)));
  setFixedWidth(visible);
  content_->setGeometry(0, 0, static_cast<int>(std::lround(width_ + 1)), height());
  // Closed, it takes no input or focus and leaves the accessibility tree;
  // its content stays as it was.
  setVisible(visible > 0);
}

QWidget* DocumentsWorkspace::translated(QWidget* detail, QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  const std::optional<QString> id = state.openNoteId();
  if (!id || !state.inputs_.clock) return detail;
  const TranslationSurface::Inputs inputs{QStringLiteral("document"), *id, Value(state.inputs_.changeCounter),
                                          std::nullopt};
  channel::Clock& clock = *state.inputs_.clock;
  auto* surface = static_cast<TranslationSurface*>(keyed(QStringLiteral("translation-") + *id, [&inputs, &clock] {
    return new TranslationSurface(inputs, nullptr, clock);
  }));
  surface->setParent(parent);
  surface->setContent(detail);
  surface->setInputs(inputs);
  return surface;
}

QWidget* DocumentsWorkspace::keyedWidget(const QString& key) const {
  const auto found = keyed_.find(key);
  return found == keyed_.end() ? nullptr : found->second.data();
}

QWidget* DocumentsWorkspace::keyed(const QString& key, const std::function<QWidget*()>& make) {
  usedKeys_.insert(key);
  QPointer<QWidget>& slot = keyed_[key];
  if (!slot) slot = make();
  return slot;
}

int DocumentsWorkspace::availableDetailWidth() const {
  const bool listShown = wide_ && !(state_->noteListHidden_ && state_->openRecord_);
  return std::max(0, width() - (listShown ? kLibraryWidth + 1 : 0));
}

std::tuple<bool, bool, bool> DocumentsWorkspace::detailLayout(int width) const {
  const bool docked = wide_ && state_->dockedTranscript_ && width >= kDockWidth;
  const bool scroll = wide_ || width / shell_.textScale(*this) < kScrollingTabsWidth;
  return {docked, scroll, width >= kDockWidth};
}

// The open note as a drop target: while files are dragged over it and
// drops are possible, a tinted overlay that lets the pointer through says
// "Drop files into this note"; a drop imports them.
class AttachmentDropTarget final : public QWidget {
 public:
  AttachmentDropTarget(DocumentsWorkspaceState& state, QWidget* content, QWidget* parent)
      : QWidget(parent), state_(state) {
    setObjectName(QStringLiteral("attachmentDrop"));
    setAcceptDrops(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    content->setParent(this);
    column->addWidget(content);
    overlay_ = new QFrame(this);
    overlay_->setObjectName(QStringLiteral("attachmentDropOverlay"));
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    const QColor primary = palette().color(QPalette::Highlight);
    QColor tint = primary;
    tint.setAlphaF(0.1);
    overlay_->setStyleSheet(QStringLiteral("QFrame#attachmentDropOverlay { background: %1; border: 2px solid %2; }")
                                .arg(tint.name(QColor::HexArgb), primary.name()));
    auto* centre = new QVBoxLayout(overlay_);
    auto* card = new QLabel(QStringLiteral("Drop files into this note"), overlay_);
    card->setObjectName(QStringLiteral("attachmentDropCard"));
    card->setAlignment(Qt::AlignCenter);
    centre->addWidget(card, 0, Qt::AlignCenter);
    overlay_->hide();
  }

  // A note open, nothing being attached and no dialog above the workspace.
  bool enabled() const {
    return state_.openNoteId() && !state_.attaching() && !state_.noteSheet() && !QApplication::activeModalWidget();
  }
  bool hovering() const { return overlay_->isVisible(); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    overlay_->setGeometry(rect());
  }
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (!enabled()) return;
    event->acceptProposedAction();
    overlay_->setGeometry(rect());
    overlay_->raise();
    overlay_->show();
  }
  void dragLeaveEvent(QDragLeaveEvent* event) override {
    QWidget::dragLeaveEvent(event);
    overlay_->hide();
  }
  void dropEvent(QDropEvent* event) override {
    overlay_->hide();
    if (!enabled()) return;
    event->acceptProposedAction();
    std::vector<DroppedItem> items = DroppedItem::fromMimeData(*event->mimeData());
    DocumentsWorkspaceState& state = state_;
    launch(state.runAcquisition(
        [&state, items = std::move(items)](AttachmentConsumer consumer, AttachmentCancelled cancelled) {
          return state.acquisition().drop(items, std::move(consumer), std::move(cancelled));
        }));
  }

 private:
  DocumentsWorkspaceState& state_;
  QFrame* overlay_ = nullptr;
};

QWidget* DocumentsWorkspace::detail(bool wide, QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  wideDetail_ = wide;
  if (!state.openRecord_) {
    auto* empty = new QLabel(QStringLiteral("Choose a note or start with a new thought."), parent);
    empty->setAlignment(Qt::AlignCenter);
    return empty;
  }
  const Value record = *state.openRecord_;
  const Value& document = field(record, "document");
  const QString id = textOf(field(document, "id"));

  auto* area = new QWidget(parent);
  area->setObjectName(wide ? QStringLiteral("wideDetail") : QStringLiteral("narrowDetail"));
  auto* column = new QVBoxLayout(area);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // The views of the note, kept by keys that hold its id.
  const auto mindMap = [this, &id, &state] {
    NotebookApi* api = state.inputs_.backend.get();
    channel::Clock* clock = state.inputs_.clock;
    const qreal scale = shell_.textScale(*this);
    // Topics are imported from the current output, else from the recordings
    // that have generated notes.
    std::vector<QString> recordingIds;
    for (const Note& recording : state.recordings()) {
      if (!recording.generations().empty()) recordingIds.push_back(recording.id());
    }
    const std::optional<Value> output = state.output();
    const std::optional<QString> outputId =
        output && field(*output, "id").is_string() ? std::optional<QString>(textOf(field(*output, "id"))) : std::nullopt;
    QWidget* page = keyed(QStringLiteral("mind-map-") + id, [api, clock, &id, scale, &state]() -> QWidget* {
      if (!api || !clock) {
        return placeholderPage(QStringLiteral("Mind map"), QStringLiteral("The mind map of this note shows here."));
      }
      const QPointer<DocumentsWorkspaceState> host(&state);
      MindMapViewInputs inputs;
      inputs.documentId = id;
      inputs.textScale = scale;
      inputs.onOpenSource = [host, id](const Value& source) {
        if (host) launch(host->openSource(source, id, false));
      };
      inputs.onPlaySource = [host, id](const Value& source) {
        if (host) launch(host->openSource(source, id, true, true));
      };
      inputs.onFindRelated = [host, id](const QString& text) {
        if (host) launch(host->findRelatedPassages(text, id));
      };
      if (LocalSearchService* search = state.inputs_.search) {
        inputs.relatedPanel = [host, search, id](QWidget* parent, const QString& text) -> QWidget* {
          RelatedPassagesInputs related{search, id, text, true, [host, id, text](const Value& hit) {
                                          if (host) launch(host->findRelatedPassages(text, id, hit));
                                        }};
          return new RelatedPassagesDialog(std::move(related), parent);
        };
      }
      auto* view = new MindMapView(*api, *clock, std::move(inputs));
      view->setAccessibleName(QStringLiteral("Mind map"));
      return view;
    });
    if (auto* view = qobject_cast<MindMapView*>(page)) {
      view->setTextScale(scale);
      view->setCaptureActive(state.inputs_.recordingActive);
      view->setImportSources(outputId, std::move(recordingIds));
    }
    return page;
  };

  const int width = availableDetailWidth();
  detailWidth_ = width;
  const auto [docked, scroll, panelRoom] = detailLayout(width);
  docked_ = docked;
  tabsScroll_ = scroll;
  state.detailWide_ = wide;
  state.detailWidth_ = width;
  // A sliding transcript flag without a docked transcript puts the
  // transcript in place of the pages; the tab bar stays.
  const bool inPlace = wide && state.slidingTranscript_ && !docked;
  QWidget* transcript = transcriptView(id, wide && panelRoom && !inPlace);

  column->addWidget(noteHeader(wide, area));
  if (state.inputs_.sharingStatusMaker) {
    const Value& notebook = field(field(document, "organization"), "notebook_id");
    const std::optional<QString> notebookId =
        notebook.is_string() ? std::optional<QString>(textOf(notebook)) : std::nullopt;
    if (QWidget* sharing = state.inputs_.sharingStatusMaker(QStringLiteral("note"), id, notebookId, area)) {
      column->addWidget(sharing, 0, Qt::AlignLeft);
    }
  }

  // The tab bar: one tab per label of the layout's set.
  const QStringList names = wide ? QStringList{"Summary", "Action items", "Decisions", "Open questions",
                                               "Mind map", "My notes", "Attachments"}
                                 : QStringList{"Notes", "Transcript", "Mind map", "Files"};
  const QString tabKey = QStringLiteral("note-tabs-%1-%2").arg(id, wide ? "true" : "false");
  usedKeys_.insert(tabKey);
  auto* tabs = new QTabBar(area);
  tabs->setObjectName(QStringLiteral("noteTabs"));
  tabs->setAccessibleName(QStringLiteral("Note sections"));
  tabs->setDrawBase(true);
  tabs->setUsesScrollButtons(scroll);
  tabs->setExpanding(!scroll);
  tabs->setElideMode(Qt::ElideNone);
  QFont tabFont(QStringLiteral("IBMPlexSans"));
  tabFont.setPixelSize(wide ? 13 : 12);
  tabFont.setWeight(QFont::Medium);
  tabs->setFont(tabFont);
  tabs->setStyleSheet(QStringLiteral("QTabBar::tab { height: %1px; padding: 0 %2px; }")
                          .arg(kTabHeight)
                          .arg(scroll ? 14 : 2));
  for (const QString& name : names) tabs->addTab(name);
  column->addWidget(tabs);

  // The pages. The note's own lists are built when their tab is first
  // shown; the views kept by key are placed at once.
  auto* pages = new QStackedWidget(area);
  pages->setObjectName(QStringLiteral("notePages"));
  using PageMaker = std::function<QWidget*(QWidget*)>;
  const auto blocksPage = [this](bool files, bool mobile, bool summary) -> PageMaker {
    return [this, files, mobile, summary](QWidget* in) { return blocksDetail(files, mobile, summary, in); };
  };
  const auto sectionOf = [this](const char* key) -> PageMaker {
    return [this, key](QWidget* in) { return sectionPage(QString::fromLatin1(key), in); };
  };
  auto makers = std::make_shared<std::vector<PageMaker>>();
  const auto lazy = [&](PageMaker make) {
    pages->addWidget(new QWidget(pages));
    makers->push_back(std::move(make));
  };
  const auto placed = [&](QWidget* page) {
    pages->addWidget(page);
    makers->push_back(nullptr);
  };
  if (wide) {
    lazy(blocksPage(false, false, true));
    lazy([this, id](QWidget*) { return actionItems(id); });
    lazy(sectionOf("decisions"));
    lazy(sectionOf("questions"));
    placed(mindMap());
    lazy(blocksPage(false, false, false));
    lazy(blocksPage(true, false, false));
  } else {
    lazy(blocksPage(false, true, true));
    placed(transcript);
    placed(mindMap());
    lazy(blocksPage(true, false, false));
  }
  // Builds a page the first time its tab is shown.
  const auto show = [pages, makers](int index) {
    PageMaker& make = (*makers)[static_cast<std::size_t>(index)];
    if (make) {
      QWidget* slot = pages->widget(index);
      QWidget* page = std::exchange(make, nullptr)(pages);
      pages->insertWidget(index, page);
      pages->removeWidget(slot);
      slot->deleteLater();
    }
    pages->setCurrentIndex(index);
  };
  const int current = std::clamp(tabIndex_[tabKey], 0, static_cast<int>(names.size()) - 1);
  tabs->setCurrentIndex(current);
  if (inPlace) {
    pages->addWidget(transcript);
    pages->setCurrentWidget(transcript);
  } else {
    show(current);
  }
  connect(tabs, &QTabBar::currentChanged, pages, [this, show, tabKey, inPlace](int index) {
    tabIndex_[tabKey] = index;
    if (!inPlace) show(index);
  });

  auto* body = new QWidget(area);
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(pages, 1);
  if (wide && panelRoom && !inPlace) {
    // The panel goes on from where the last one of this note stood.
    const bool same = panel_ && panelNote_ == id;
    auto* panel = new SlidingTranscriptPanel(transcript, shell_, same ? panel_->fraction() : (docked ? 1 : 0), body);
    panel->set(docked, panelWidth(width));
    row->addWidget(panel);
    panel_ = panel;
    panelNote_ = id;
  }
  column->addWidget(body, 1);

  // The player panel of the note's recordings, while no capture runs.
  const std::vector<Note> recordings = state.recordings();
  if (!recordings.empty() && !state.inputs_.recordingActive && state.inputs_.playerMaker) {
    if (QWidget* player = state.inputs_.playerMaker(recordings, area)) column->addWidget(player);
  }
  return new AttachmentDropTarget(*state_, area, parent);
}

QWidget* DocumentsWorkspace::transcriptView(const QString& id, bool inPanel) {
  DocumentsWorkspaceState& state = *state_;
  const QPointer<DocumentsWorkspaceState> guard(&state);
  DocumentTranscriptInputs in;
  in.recordings = state.recordings();
  in.toolsAction = [guard](const Note& recording) {
    if (guard && guard->inputs_.toolsAction) guard->inputs_.toolsAction(recording);
  };
  in.playAction = [guard](const Note& recording, std::int64_t startMs) {
    if (guard && guard->inputs_.playAction) guard->inputs_.playAction(recording, startMs);
  };
  in.source = state.selectedSource_;
  if (inPanel) {
    in.hideAction = [guard] {
      if (guard) guard->setTranscriptFlags(false, false);
    };
  }
  in.search = state.inputs_.search;
  in.documentId = id;
  in.backend = state.inputs_.backend;
  in.clock = state.inputs_.clock;
  in.changeCounter = state.inputs_.changeCounter;
  bool made = false;
  QWidget* view = keyed(QStringLiteral("transcript-") + id, [&] {
    made = true;
    return new DocumentTranscript(in, shell_);
  });
  if (!made) static_cast<DocumentTranscript*>(view)->setInputs(std::move(in));
  return view;
}

void DocumentsWorkspace::showSourceBlock(const Value& block, const Value& record) {
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(QStringLiteral("Source"));
  dialog->setAccessibleName(QStringLiteral("Source"));
  auto* column = new QVBoxLayout(dialog);
  auto* scroll = new QScrollArea(dialog);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFixedWidth(600);
  scroll->setWidget(this->block(block, record, scroll));
  column->addWidget(scroll, 1);
  auto* buttons = new QDialogButtonBox(dialog);
  QPushButton* close = buttons->addButton(QStringLiteral("Close"), QDialogButtonBox::RejectRole);
  close->setAutoDefault(false);
  connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  column->addWidget(buttons);
  dialog->open();
}

// The note's own tasks: built when their tab is first shown and kept while
// it stays the shown one, so that a hidden tab loads nothing.
QWidget* DocumentsWorkspace::actionItems(const QString& id) {
  DocumentsWorkspaceState& state = *state_;
  const bool paused = state.inputs_.recordingActive;
  const int revision = state.inputs_.changeCounter;
  QWidget* page = keyed(QStringLiteral("actions-") + id, [&state, &id, paused, revision]() -> QWidget* {
    if (!state.inputs_.backend || !state.inputs_.clock) {
      return placeholderPage(QStringLiteral("Action items"), QStringLiteral("The tasks of this note show here."));
    }
    const QPointer<DocumentsWorkspaceState> host(&state);
    TasksBoardInputs inputs;
    inputs.backend = state.inputs_.backend;
    inputs.clock = state.inputs_.clock;
    inputs.documentId = id;
    inputs.onOpenSource = [host, id](const Value& source) {
      if (host) launch(host->openSource(source, id, false));
    };
    inputs.onPlaySource = [host, id](const Value& source) {
      if (host) launch(host->openSource(source, id, true, true));
    };
    inputs.paused = paused;
    inputs.revision = revision;
    return new TasksBoard(std::move(inputs));
  });
  if (auto* board = qobject_cast<TasksBoard*>(page)) {
    const TasksBoardInputs& now = board->state().inputs();
    if (now.paused != paused || now.revision != revision) {
      TasksBoardInputs next = now;
      next.paused = paused;
      next.revision = revision;
      board->setInputs(std::move(next));
    }
  }
  return page;
}

QWidget* DocumentsWorkspace::placeholderPage(const QString& name, const QString& text) {
  auto* page = new QLabel(text);
  page->setAccessibleName(name);
  page->setAlignment(Qt::AlignCenter);
  page->setWordWrap(true);
  return page;
}

qreal DocumentsWorkspace::panelWidth(int width) {
  return std::clamp(kPanelShare * width, qreal(kPanelMin), qreal(kPanelMax));
}

QWidget* DocumentsWorkspace::outputSection(const QString& key, QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  const QString id = state.openNoteId().value_or(QString());
  const QPointer<DocumentsWorkspaceState> guard(&state);
  NoteOutputView::Inputs in;
  in.documents = &state.documents();
  in.documentId = id;
  in.output = state.output();
  in.section = key;
  in.onChanged = [guard] {
    if (guard) launch(guard->refreshCurrent());
  };
  in.onOpenSource = [guard, id](const Value& source) {
    if (guard) emit guard->sourceOpenRequested(source, id);
  };
  return new NoteOutputView(std::move(in), shell_, parent);
}

QWidget* DocumentsWorkspace::sectionPage(const QString& key, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  auto* column = new QVBoxLayout(page);
  const int margin = static_cast<int>(shell_.gap(*this, 24));
  column->setContentsMargins(margin, margin, margin, margin);
  column->addWidget(outputSection(key, page));
  column->addStretch(1);
  scroll->setWidget(page);
  return scroll;
}

QWidget* DocumentsWorkspace::blocksDetail(bool files, bool mobile, bool summary, QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  const Value record = *state.openRecord_;
  const QString id = state.openNoteId().value_or(QString());
  const QString storageKey = QStringLiteral("%1-%2-%3").arg(id, summary ? "true" : "false", files ? "true" : "false");
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(QStringLiteral("blocks-") + storageKey);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget(scroll);
  auto* column = new QVBoxLayout(page);
  const int margin = static_cast<int>(shell_.gap(*this, 20));
  column->setContentsMargins(margin, margin, margin, margin);
  column->setSpacing(0);

  if (summary) column->addWidget(summaryArea(mobile, page));

  auto* heading = new QLabel(files ? QStringLiteral("Files") : QStringLiteral("My notes"), page);
  heading->setObjectName(QStringLiteral("blocksHeading"));
  QFont headingFont = heading->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.25);
  headingFont.setBold(true);
  heading->setFont(headingFont);
  column->addWidget(heading);

  int shown = 0;
  const Value& blocks = field(record, "blocks");
  if (blocks.is_array()) {
    for (const Value& entry : blocks.as_array()) {
      if (!entry.is_object() || field(entry, "removed") == Value(true)) continue;
      const QString kind = textOf(field(entry, "kind"));
      if (files && kind != QLatin1String("image") && kind != QLatin1String("file")) continue;
      column->addSpacing(kCardSpacing);
      column->addWidget(block(entry, record, page));
      ++shown;
    }
  }
  if (shown == 0) {
    column->addSpacing(kEmptyGap);
    auto* empty = new QLabel(files ? QStringLiteral("Add an image or file to keep it with this note.")
                                   : QStringLiteral("Start with a thought. Add text, a photo or a file."),
                             page);
    empty->setObjectName(QStringLiteral("emptyBlocks"));
    empty->setWordWrap(true);
    column->addWidget(empty);
    column->addSpacing(kEmptyGap);
  }
  column->addSpacing(static_cast<int>(shell_.gap(*this, 16)));
  column->addWidget(addControls(files, page));
  if (state.attaching_) {
    column->addSpacing(16);
    auto* progress = new QProgressBar(page);
    progress->setRange(0, 0);
    progress->setAccessibleName(QStringLiteral("Attaching"));
    column->addWidget(progress);
    auto* cancel = textButton(QStringLiteral("Cancel attachment"), page);
    connect(cancel, &QPushButton::clicked, this, [this] { state_->cancelAttachment(); });
    column->addWidget(cancel, 0, Qt::AlignLeft);
  }
  column->addSpacing(static_cast<int>(shell_.gap(*this, 32)));
  column->addStretch(1);
  // Sized as the layout will place it, so that the cards are laid out at
  // their width once rather than first at a default one.
  scroll->resize(std::max(0, availableDetailWidth() - (docked_ ? static_cast<int>(panelWidth(detailWidth_)) + 1 : 0)), height());
  scroll->setWidget(page);
  // The list's scroll position is kept per note and per list.
  usedKeys_.insert(QStringLiteral("scroll-") + storageKey);
  const int kept = scrollOf_[storageKey];
  QScrollBar* bar = scroll->verticalScrollBar();
  QTimer::singleShot(0, bar, [bar, kept] { bar->setValue(kept); });
  connect(bar, &QScrollBar::valueChanged, this, [this, storageKey](int value) { scrollOf_[storageKey] = value; });
  return scroll;
}

QWidget* DocumentsWorkspace::summaryArea(bool mobile, QWidget* page) {
  DocumentsWorkspaceState& state = *state_;
  const QString id = state.openNoteId().value_or(QString());
  const std::optional<Value> output = state.output();
  const bool busy = state.inputs_.processingBusy;
  auto* area = new QWidget(page);
  area->setObjectName(QStringLiteral("summaryArea"));
  auto* column = new QVBoxLayout(area);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  const QIcon sparkle = QIcon::fromTheme(QStringLiteral("tools-wizard"));
  if (mobile) {
    auto* options = new QPushButton(sparkle, busy ? QStringLiteral("Processing…") : QStringLiteral("Generate notes…"),
                                    area);
    options->setObjectName(QStringLiteral("mobile-processing-options"));
    options->setIconSize(QSize(18, 18));
    connect(options, &QPushButton::clicked, this, [this, id] {
      if (state_->inputs_.processingOptionsAction) {
        state_->inputs_.processingOptionsAction(id);
      } else {
        showNoteSheet(true);
      }
    });
    column->addWidget(options, 0, Qt::AlignLeft);
  } else {
    if (QWidget* selector = state.inputs_.processingSelector) {
      selector->setParent(area);
      column->addWidget(selector);
      selector->show();
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* generate = new QPushButton(sparkle,
                                     busy     ? QStringLiteral("Processing…")
                                     : output ? QStringLiteral("Generate new draft")
                                              : QStringLiteral("Generate notes"),
                                     area);
    generate->setObjectName(QStringLiteral("generate"));
    generate->setIconSize(QSize(18, 18));
    generate->setEnabled(!state.inputs_.recordingActive && !busy);
    connect(generate, &QPushButton::clicked, this, [this, id] { launch(generateNotes(state_.get(), id)); });
    row->addWidget(generate);
    if (output) {
      auto* versions = textButton(QStringLiteral("Saved versions"), area);
      const Value& outputId = field(*output, "id");
      const std::optional<QString> selected =
          outputId.is_string() ? std::optional<QString>(textOf(outputId)) : std::nullopt;
      connect(versions, &QPushButton::clicked, this,
              [this, id, selected] { launch(showVersions(this, state_.get(), id, selected)); });
      row->addWidget(versions);
    }
    row->addStretch(1);
    column->addLayout(row);
  }
  if (state.outputMessage_) {
    column->addSpacing(8);
    auto* message = new QLabel(*state.outputMessage_, area);
    message->setObjectName(QStringLiteral("outputMessage"));
    message->setWordWrap(true);
    column->addWidget(message);
    column->addSpacing(8);
  }
  if (output) {
    column->addSpacing(static_cast<int>(shell_.gap(*this, 12)));
    column->addWidget(outputSection(QStringLiteral("summary"), area));
    if (mobile) {
      for (const char* key : {"actions", "decisions", "questions"}) {
        column->addWidget(outputSection(QString::fromLatin1(key), area));
      }
    }
    auto* divider = new QFrame(area);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(32);
    column->addWidget(divider);
  }
  return area;
}

QWidget* DocumentsWorkspace::addControls(bool files, QWidget* page) {
  DocumentsWorkspaceState& state = *state_;
  auto* controls = new QWidget(page);
  controls->setObjectName(QStringLiteral("addControls"));
  auto* row = new FlowLayout(controls, 8);
  const auto control = [controls, row](const char* icon, const QString& label, bool enabled) {
    auto* button = new QPushButton(QIcon::fromTheme(QString::fromLatin1(icon)), label, controls);
    button->setAutoDefault(false);
    button->setEnabled(enabled);
    row->addWidget(button);
    return button;
  };
  if (!files) {
    connect(control("list-add", QStringLiteral("Text"), true), &QPushButton::clicked, this,
            [this] { launch(state_->edit(this)); });
    const bool canRecord =
        state.inputs_.canRecord && !state.inputs_.recordingActive && !state.recordStarting_;
    connect(control("audio-input-microphone", QStringLiteral("Voice"), canRecord), &QPushButton::clicked, this,
            [this] { launch(state_->record()); });
  }
  const bool free = !state.attaching_;
  const std::pair<const char*, std::pair<const char*, AttachmentAction>> acquisitions[] = {
      {"Image", {"image-x-generic", AttachmentAction::image}},
      {"Paste attachment", {"edit-paste", AttachmentAction::clipboard}},
      {"File", {"mail-attachment", AttachmentAction::file}}};
  for (const auto& [label, what] : acquisitions) {
    const AttachmentAction action = what.second;
    connect(control(what.first, QString::fromLatin1(label), free), &QPushButton::clicked, this,
            [this, action] { launch(state_->acquire(action)); });
  }
  return controls;
}

namespace {

// One attachment block: whether its bytes are on this device, the
// thumbnail of an image, and "Save a copy" of its plain bytes. Every load
// takes a generation; an answer of an older load changes nothing.
class AttachmentCard final : public QWidget {
 public:
  static constexpr std::int64_t kLargestPreviewed = 33'554'432;
  static constexpr int kPreviewSide = 720;

  explicit AttachmentCard(DocumentsWorkspaceState& state) : state_(state) {
    setObjectName(QStringLiteral("attachmentCard"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
  }

  // Loads again unless the asset, the backend and the kind are the same
  // and the note was not loaded again, or a thumbnail is still on its way.
  void setInputs(const Value& data, bool image) {
    const QString assetId = textOf(field(data, "asset_id"));
    const bool same = loaded_ && assetId == assetId_ && image == image_ && state_.inputs().backend == backend_;
    data_ = data;
    if (same && (state_.selectionCounter() == selection_ || previewLoading_)) {
      draw();
      return;
    }
    assetId_ = assetId;
    image_ = image;
    backend_ = state_.inputs().backend;
    selection_ = state_.selectionCounter();
    loaded_ = true;
    loadPreview();
  }

 private:
  enum class Availability { pending, yes, no, failed };

  std::int64_t byteLength() const { return field(data_, "byte_length").to_i64().value_or(0); }

  void loadPreview() {
    const std::uint64_t generation = ++generation_;
    availability_ = Availability::pending;
    preview_.reset();
    launch(checkAvailability(generation));
    if (image_ && byteLength() <= kLargestPreviewed) {
      previewLoading_ = true;
      launch(fetchPreview(generation));
    } else {
      previewLoading_ = false;
    }
    draw();
  }

  QCoro::Task<> checkAvailability(std::uint64_t generation) {
    const QPointer<AttachmentCard> self(this);
    Availability found = Availability::failed;
    try {
      const bool available = co_await state_.documents().attachmentAvailable(assetId_);
      found = available ? Availability::yes : Availability::no;
    } catch (...) {
      found = Availability::failed;
    }
    if (!self || generation_ != generation) co_return;
    availability_ = found;
    draw();
  }

  QCoro::Task<> fetchPreview(std::uint64_t generation) {
    const QPointer<AttachmentCard> self(this);
    std::optional<QByteArray> bytes;
    try {
      bytes = co_await state_.documents().imagePreview(assetId_);
    } catch (...) {
      bytes.reset();
    }
    if (!self || generation_ != generation) co_return;
    preview_ = std::move(bytes);
    previewLoading_ = false;
    draw();
  }

  QCoro::Task<> saveCopy() {
    const QPointer<AttachmentCard> self(this);
    saving_ = true;
    draw();
    FileDialogs& dialogs = state_.inputs().fileDialogs ? *state_.inputs().fileDialogs : FileDialogs::standard();
    const QString suggested = QFileInfo(textOf(field(data_, "file_name"))).fileName();
    const std::optional<QString> path =
        co_await dialogs.saveFile(this, QStringLiteral("Save an unencrypted copy"), suggested);
    if (!self) co_return;
    if (path) {
      QString message = QStringLiteral("Copy saved outside the encrypted notebook.");
      try {
        co_await state_.documents().saveCopy(assetId_, *path);
      } catch (...) {
        message = QStringLiteral("Could not save this copy. The encrypted original is retained.");
      }
      if (!self) co_return;
      message_ = message;
    }
    saving_ = false;
    draw();
  }

  QString availabilityText() const {
    switch (availability_) {
      case Availability::yes:
        return QStringLiteral("saved here");
      case Availability::failed:
        return QStringLiteral("File availability unavailable");
      case Availability::pending:
        return QStringLiteral("Checking file…");
      case Availability::no:
        break;
    }
    return QStringLiteral("Waiting for file to download");
  }

  void draw() {
    clearLayout(column_);
    if (image_) {
      auto* preview = new QLabel(this);
      preview->setObjectName(QStringLiteral("attachmentPreview"));
      preview->setFixedHeight(240);
      preview->setAlignment(Qt::AlignCenter);
      preview->setWordWrap(true);
      if (!preview_) {
        preview->setPixmap(QIcon::fromTheme(QStringLiteral("image-x-generic")).pixmap(48, 48));
      } else {
        QByteArray bytes = *preview_;
        QBuffer buffer(&bytes);
        QImageReader reader(&buffer);
        const QSize size = reader.size();
        if (size.isValid()) {
          reader.setScaledSize(size.scaled(kPreviewSide, kPreviewSide, Qt::KeepAspectRatio).boundedTo(size));
        }
        const QImage decoded = reader.read();
        if (decoded.isNull()) {
          preview->setText(QStringLiteral("Image preview unavailable. You can save the original."));
        } else {
          preview->setPixmap(QPixmap::fromImage(decoded).scaled(preview->width(), 240, Qt::KeepAspectRatio,
                                                                Qt::SmoothTransformation));
        }
      }
      column_->addWidget(preview);
    }
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(QIcon::fromTheme(image_ ? QStringLiteral("image-x-generic") : QStringLiteral("text-x-generic"))
                        .pixmap(24, 24));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(textOf(field(data_, "file_name")), this);
    title->setObjectName(QStringLiteral("attachmentName"));
    texts->addWidget(title);
    auto* subtitle =
        new QLabel(QStringLiteral("%1 bytes · %2").arg(byteLength()).arg(availabilityText()), this);
    subtitle->setObjectName(QStringLiteral("attachmentState"));
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    auto* save = new QPushButton(saving_ ? QStringLiteral("Saving…") : QStringLiteral("Save a copy"), this);
    save->setEnabled(!saving_ && availability_ == Availability::yes);
    connect(save, &QPushButton::clicked, this, [this] { launch(saveCopy()); });
    row->addWidget(save, 0, Qt::AlignTop);
    column_->addLayout(row);
    if (message_) {
      auto* message = new QLabel(*message_, this);
      message->setObjectName(QStringLiteral("attachmentMessage"));
      message->setWordWrap(true);
      column_->addWidget(message);
    }
  }

  DocumentsWorkspaceState& state_;
  QVBoxLayout* column_ = nullptr;
  Value data_;
  QString assetId_;
  bool image_ = false;
  bool loaded_ = false;
  std::shared_ptr<NotebookApi> backend_;
  int selection_ = 0;
  Availability availability_ = Availability::pending;
  std::optional<QByteArray> preview_;
  bool previewLoading_ = false;
  std::uint64_t generation_ = 0;
  bool saving_ = false;
  std::optional<QString> message_;
};

}  // namespace

QWidget* DocumentsWorkspace::block(const Value& block, const Value& record, QWidget* parent) {
  const QString kind = textOf(field(block, "kind"));
  const Value& data = field(block, "data");
  auto* card = new BlockCard(kind == QLatin1String("text"), parent);
  card->setObjectName(QStringLiteral("block-") + textOf(field(block, "id")));
  const int horizontal = static_cast<int>(shell_.gap(*this, kCardPadding));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(horizontal, kCardSpacing, horizontal, kCardSpacing);
  const QFont reading = shell_.readingFont(*this);

  if (kind == QLatin1String("text")) {
    QFont font = reading;
    font.setPixelSize(kBlockTextSize);
    column->addWidget(blockText(textOf(field(data, "text")), font, card));
    auto* edit = textButton(QStringLiteral("Edit text"), card);
    const Value shown = block;
    connect(edit, &QPushButton::clicked, this, [this, shown] { launch(state_->edit(this, shown)); });
    column->addWidget(edit, 0, Qt::AlignRight);
    return card;
  }
  if (kind == QLatin1String("audio")) {
    const std::optional<Note> recording = blockRecording(block, record);
    auto* row = new QHBoxLayout;
    auto* icon = new QLabel(card);
    icon->setPixmap(QIcon::fromTheme(QStringLiteral("audio-x-generic")).pixmap(24, 24));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    QString title = QStringLiteral("Voice recording");
    QString subtitle = QStringLiteral("Recording unavailable on this device");
    if (recording) {
      if (recording->captureGroupId()) {
        title = recording->captureSourceLabel();
      } else if (!recording->title().isEmpty()) {
        title = recording->title();
      }
      subtitle = recording->recording()
                     ? QStringLiteral("Recording in progress")
                     : formatTime(recording->durationMs()) + QStringLiteral(" · Audio, transcript and notes");
    }
    auto* titleLabel = new QLabel(title, card);
    titleLabel->setObjectName(QStringLiteral("audioTitle"));
    auto* subtitleLabel = new QLabel(subtitle, card);
    subtitleLabel->setObjectName(QStringLiteral("audioSubtitle"));
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    row->addLayout(texts, 1);
    auto* open = new QToolButton(card);
    setThemedIcon(open, Icon::chevronRight);
    open->setToolTip(QStringLiteral("Open recording"));
    open->setAccessibleName(QStringLiteral("Open recording"));
    open->setEnabled(recording.has_value());
    if (recording) {
      const Note note = *recording;
      connect(open, &QToolButton::clicked, this, [this, note] {
        if (state_->inputs().toolsAction) state_->inputs().toolsAction(note);
      });
    }
    row->addWidget(open, 0, Qt::AlignTop);
    column->addLayout(row);
    if (recording && !recording->body().isEmpty()) column->addWidget(contentText(recording->body(), reading, card));
    return card;
  }
  if (kind == QLatin1String("image") || kind == QLatin1String("file")) {
    DocumentsWorkspaceState& state = *state_;
    auto* attachment = static_cast<AttachmentCard*>(keyed(QStringLiteral("attachment-") + textOf(field(block, "id")),
                                                          [&state] { return new AttachmentCard(state); }));
    attachment->setParent(card);
    attachment->setInputs(data, kind == QLatin1String("image"));
    column->addWidget(attachment);
    return card;
  }
  column->addWidget(new QLabel(QStringLiteral("This block uses a newer feature. Its contents are retained."), card));
  return card;
}

// The open note's header, its actions and the note sheet.

namespace {

constexpr int kNarrowBarHeight = 56;
constexpr int kBackButtonSize = 48;
constexpr qreal kSheetShare = 0.8;
constexpr int kSheetMargin = 20;

// "1 voice recording · Saved here", "2 voice recordings · Saved here", or
// "Saved on this device" for a note without recordings.
QString saveLine(std::size_t recordings) {
  if (recordings == 0) return QStringLiteral("Saved on this device");
  return QStringLiteral("%1 voice %2 · Saved here")
      .arg(recordings)
      .arg(recordings == 1 ? QStringLiteral("recording") : QStringLiteral("recordings"));
}

bool organizationFlag(const Value& record, std::string_view key) {
  return field(field(field(record, "document"), "organization"), key) == Value(true);
}

bool savedCorrection(const std::optional<Value>& currentOutput) {
  return currentOutput && field(*currentOutput, "automatic") == Value(false);
}

}  // namespace

// The bottom sheet of the narrow note: the note's details or its note
// generation. It belongs to the note it was opened for and follows the
// sheet revision.
class NoteSheet final : public QDialog {
 public:
  NoteSheet(DocumentsWorkspace& view, QString noteId, bool processing)
      : QDialog(view.window(), Qt::Dialog | Qt::FramelessWindowHint),
        view_(&view),
        state_(&view.state()),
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

  ~NoteSheet() override { releaseSelector(); }

  const QString& noteId() const { return noteId_; }
  bool processing() const { return processing_; }

  // Anchored to the bottom edge of its window, at most 80 % of its height.
  void place() {
    QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    if (!window) return;
    const QRect frame = window->geometry();
    const int most = static_cast<int>(frame.height() * kSheetShare);
    const int height = std::min(most, std::max(sizeHint().height(), 160));
    setFixedWidth(frame.width());
    setMaximumHeight(most);
    resize(frame.width(), height);
    move(frame.left(), frame.bottom() + 1 - height);
  }

  void done(int result) override {
    releaseSelector();
    QDialog::done(result);
  }

 private:
  bool current() const { return view_ && state_ && state_->openNoteId() == noteId_; }

  // The processing selector belongs to the note detail; it goes back to
  // the workspace before the sheet lets it go.
  void releaseSelector() {
    if (selector_ && isAncestorOf(selector_)) {
      selector_->hide();
      selector_->setParent(view_);
    }
  }

  // Closes the sheet, then runs the action while the note is still open.
  void closeThen(std::function<void()> action) {
    const QPointer<NoteSheet> self(this);
    const QPointer<DocumentsWorkspaceState> state(state_);
    const QString id = noteId_;
    close();
    if (state && state->openNoteId() == id) action();
  }

  void build() {
    releaseSelector();
    if (content_) {
      layout_->removeWidget(content_);
      content_->hide();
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
    const Value record = *state.openRecord();
    const Value document = field(record, "document");
    const QPointer<DocumentsWorkspace> view(view_);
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
        selector->show();
      }
      if (recording || in.processingBusy) {
        column->addWidget(new QLabel(recording ? QStringLiteral("Finish recording before generating notes.")
                                               : QStringLiteral("Processing is already in progress."),
                                     content_));
      }
      const QString label = in.processingBusy ? QStringLiteral("Processing…")
                            : state.output()  ? QStringLiteral("Generate new draft")
                                              : QStringLiteral("Generate notes");
      auto* generate = textButton(label, content_);
      generate->setEnabled(!recording && !in.processingBusy);
      const QString id = noteId_;
      connect(generate, &QPushButton::clicked, this,
              [this, owner, id] { closeThen([owner, id] { launch(owner->generateNote(id)); }); });
      column->addWidget(generate, 0, Qt::AlignLeft);
    } else {
      auto* name = new QLabel(textOf(field(document, "title")), content_);
      name->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      name->setWordWrap(true);
      column->addWidget(name);
      auto* rename = textButton(QStringLiteral("Rename note"), content_);
      connect(rename, &QPushButton::clicked, this, [this, owner, view] {
        closeThen([owner, view] { launch(owner->edit(view, std::nullopt, std::nullopt, true)); });
      });
      column->addWidget(rename, 0, Qt::AlignLeft);
      column->addWidget(new QLabel(saveLine(state.recordings().size()), content_));
      if (savedCorrection(state.currentOutput())) {
        column->addWidget(new QLabel(QStringLiteral("Your saved correction"), content_));
      }
      const std::optional<NotebookFolder> folder = state.folderFor(record);
      auto* move = new QToolButton(content_);
      move->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
      setThemedIcon(move, Icon::library);
      const QString folderName = folder ? folder->name() : QStringLiteral("Unfiled");
      move->setText(folderName + QStringLiteral("\nMove to notebook"));
      move->setAccessibleName(folderName);
      move->setAccessibleDescription(QStringLiteral("Move to notebook"));
      move->setObjectName(QStringLiteral("sheetMove"));
      connect(move, &QToolButton::clicked, this, [this, owner, view, document] {
        closeThen([owner, view, document] { launch(owner->moveToNotebook(view, document)); });
      });
      column->addWidget(move);
      if (state.output()) {
        auto* versions = textButton(QStringLiteral("Saved versions"), content_);
        connect(versions, &QPushButton::clicked, this,
                [this, owner, view] { closeThen([owner, view] { launch(owner->showVersions(view)); }); });
        column->addWidget(versions, 0, Qt::AlignLeft);
      }
      auto* exportButton = textButton(QStringLiteral("Export"), content_);
      const bool possible = state.exportPossible();
      exportButton->setEnabled(possible);
      connect(exportButton, &QPushButton::clicked, this,
              [this, owner, view] { closeThen([owner, view] { launch(owner->exportNote(view)); }); });
      column->addWidget(exportButton, 0, Qt::AlignLeft);
      if (!possible) {
        column->addWidget(new QLabel(recording ? QStringLiteral("Finish recording before exporting.")
                                               : QStringLiteral("Export is paused by Keep on this device."),
                                     content_));
      }
    }
    column->addStretch(1);
    place();
  }

  QPointer<DocumentsWorkspace> view_;
  QPointer<DocumentsWorkspaceState> state_;
  QString noteId_;
  bool processing_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  QPointer<QWidget> selector_;
};

void DocumentsWorkspace::showNoteSheet(bool processing) {
  DocumentsWorkspaceState& state = *state_;
  const std::optional<QString> id = state.openNoteId();
  if (!id || state.sheet_) return;
  auto* sheet = new NoteSheet(*this, *id, processing);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  state.sheet_ = sheet;
  const QPointer<DocumentsWorkspaceState> owner(&state);
  connect(sheet, &QDialog::finished, &state, [owner, sheet] {
    if (owner && owner->sheet_ == sheet) owner->sheet_.clear();
  });
  sheet->open();
  sheet->place();
}

QMenu* DocumentsWorkspace::noteMenu(bool wide, QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  const Value record = *state.openRecord_;
  const Value document = field(record, "document");
  const QString id = textOf(field(document, "id"));
  auto* menu = new QMenu(parent);
  menu->setObjectName(QStringLiteral("noteOptions"));
  const QPointer<DocumentsWorkspace> self(this);
  const auto entry = [menu](const char* value, const QString& label, std::function<void()> action) {
    QAction* added = menu->addAction(label);
    added->setData(QString::fromLatin1(value));
    QObject::connect(added, &QAction::triggered, menu, std::move(action));
    return added;
  };
  const auto organizing = [self](const char* key, bool value) {
    return [self, key, value] {
      if (self) launch(self->state_->organize(QString::fromLatin1(key), value));
    };
  };
  const bool pinned = organizationFlag(record, "pinned");
  const bool archived = organizationFlag(record, "archived");
  const bool trashed = organizationFlag(record, "trashed");
  if (!wide) {
    entry("sharing", QStringLiteral("Sharing"), [self, id] {
      if (self && self->state_->inputs_.sharingAction) {
        launch(runDetached(self->state_->inputs_.sharingAction(QStringLiteral("note"), id)));
      }
    });
    entry("details", QStringLiteral("Note details"), [self] {
      if (self) self->showNoteSheet(false);
    });
    entry("processing", QStringLiteral("Generate notes…"), [self] {
      if (self) self->showNoteSheet(true);
    });
    if (state.output()) {
      entry("versions", QStringLiteral("Saved versions"), [self] {
        if (self) launch(self->state_->showVersions(self));
      });
    }
    entry("export", QStringLiteral("Export"), [self] {
      if (self) launch(self->state_->exportNote(self));
    })->setEnabled(state.exportPossible());
  }
  entry("move", QStringLiteral("Move to notebook"), [self, document] {
    if (self) launch(self->state_->moveToNotebook(self, document));
  });
  entry("rename", QStringLiteral("Rename note"), [self] {
    if (self) launch(self->state_->edit(self, std::nullopt, std::nullopt, true));
  });
  entry("star", pinned ? QStringLiteral("Remove star") : QStringLiteral("Star note"), organizing("pinned", !pinned));
  entry("archive", archived ? QStringLiteral("Restore to library") : QStringLiteral("Archive note"),
        organizing("archived", !archived));
  entry("trash", trashed ? QStringLiteral("Restore from trash") : QStringLiteral("Move to trash"),
        organizing("trashed", !trashed));
  return menu;
}

QWidget* DocumentsWorkspace::noteHeader(bool wide, QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  const Value record = *state.openRecord_;
  const Value document = field(record, "document");
  auto* header = new QWidget(parent);
  header->setObjectName(wide ? QStringLiteral("noteHeader") : QStringLiteral("noteBar"));
  auto* options = new QToolButton(header);
  options->setText(QStringLiteral("⋮"));
  options->setToolTip(QStringLiteral("Note options"));
  options->setAccessibleName(QStringLiteral("Note options"));
  options->setPopupMode(QToolButton::InstantPopup);
  options->setMenu(noteMenu(wide, options));
  auto* rename = iconButton(Icon::tune, QStringLiteral("Rename note"), header);
  connect(rename, &QToolButton::clicked, this,
          [this] { launch(state_->edit(this, std::nullopt, std::nullopt, true)); });
  const QString title = textOf(field(document, "title"));

  if (!wide) {
    header->setFixedHeight(kNarrowBarHeight);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(4, 4, 4, 4);
    auto* back = iconButton(Icon::back, QStringLiteral("Back to library"), header);
    back->setMinimumSize(kBackButtonSize, kBackButtonSize);
    connect(back, &QToolButton::clicked, this, [this] { state_->backToLibrary(); });
    row->addWidget(back);
    auto* name = new QToolButton(header);
    name->setObjectName(QStringLiteral("noteTitle"));
    name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    name->setToolTip(QStringLiteral("Note details"));
    name->setAccessibleName(title);
    name->setAccessibleDescription(QStringLiteral("Note details"));
    name->setAutoRaise(true);
    name->setText(name->fontMetrics().elidedText(title, Qt::ElideRight, std::max(80, width() - 180)));
    connect(name, &QToolButton::clicked, this, [this] { showNoteSheet(false); });
    row->addWidget(name, 1);
    row->addWidget(rename);
    row->addWidget(options);
    return header;
  }

  auto* column = new QVBoxLayout(header);
  column->setContentsMargins(kDetailMargin, kDetailMargin, kDetailMargin, 0);
  auto* panelsRow = new QHBoxLayout;
  if (WorkspacePanels* panels = shell_.panels(*this)) {
    const QPointer<WorkspacePanels> chrome(panels);
    auto* sidebar = textButton(panels->collapsed() ? QStringLiteral("Show sidebar") : QStringLiteral("Sidebar"), header);
    connect(sidebar, &QPushButton::clicked, this, [chrome] {
      if (chrome) chrome->toggleSidebar();
    });
    panelsRow->addWidget(sidebar);
  }
  auto* noteList =
      textButton(state.noteListHidden_ ? QStringLiteral("Show note list") : QStringLiteral("Hide note list"), header);
  connect(noteList, &QPushButton::clicked, this, [this] { state_->setNoteListHidden(!state_->noteListHidden_); });
  panelsRow->addWidget(noteList);
  panelsRow->addStretch(1);
  column->addLayout(panelsRow);

  auto* titleRow = new QHBoxLayout;
  auto* name = new ContentText(title, false, header);
  name->setObjectName(QStringLiteral("noteTitle"));
  QFont titleFont = name->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.6);
  titleFont.setBold(true);
  name->setFont(titleFont);
  titleRow->addWidget(name, 1);
  titleRow->addWidget(rename, 0, Qt::AlignTop);
  titleRow->addWidget(options, 0, Qt::AlignTop);
  column->addLayout(titleRow);

  auto* line = new QHBoxLayout;
  line->addWidget(new QLabel(saveLine(state.recordings().size()), header));
  const std::optional<NotebookFolder> folder = state.folderFor(record);
  auto* move = new QToolButton(header);
  move->setObjectName(QStringLiteral("noteFolder"));
  move->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  setThemedIcon(move, Icon::library);
  move->setText(folder ? folder->name() : QStringLiteral("Unfiled"));
  move->setAccessibleName(move->text());
  connect(move, &QToolButton::clicked, this, [this, document] { launch(state_->moveToNotebook(this, document)); });
  line->addWidget(move);
  if (savedCorrection(state.currentOutput_)) line->addWidget(new QLabel(QStringLiteral("Your saved correction"), header));
  auto* transcript = textButton(
      state.governingTranscript() ? QStringLiteral("Hide transcript") : QStringLiteral("Show transcript"), header);
  transcript->setObjectName(QStringLiteral("transcriptToggle"));
  connect(transcript, &QPushButton::clicked, this, [this] { state_->flipGoverningTranscript(); });
  line->addWidget(transcript);
  auto* exportButton = textButton(QStringLiteral("Export"), header);
  exportButton->setEnabled(state.exportPossible());
  connect(exportButton, &QPushButton::clicked, this, [this] { launch(state_->exportNote(this)); });
  line->addWidget(exportButton);
  line->addStretch(1);
  column->addLayout(line);
  return header;
}

// The open note's actions of the state.

void DocumentsWorkspaceState::setNoteListHidden(bool hidden) {
  noteListHidden_ = hidden;
  redraw();
}

bool DocumentsWorkspaceState::governingTranscript() const {
  return detailWidth_ >= kDockWidth ? dockedTranscript_ : slidingTranscript_;
}

void DocumentsWorkspaceState::flipGoverningTranscript() {
  if (detailWidth_ >= kDockWidth) {
    dockedTranscript_ = !dockedTranscript_;
  } else {
    slidingTranscript_ = !slidingTranscript_;
  }
  redraw();
}

bool DocumentsWorkspaceState::exportPossible() const { return inputs_.exportAllowed && !inputs_.recordingActive; }

namespace {

// True only while the workspace exists and export is possible.
std::function<bool()> exportCheck(QPointer<DocumentsWorkspaceState> state) {
  return [state] { return state && state->exportPossible(); };
}

}  // namespace

QCoro::Task<> DocumentsWorkspaceState::organize(QString key, bool value) {
  if (!openRecord_) co_return;
  const QString id = *openNoteId();
  const bool before = organizationFlag(*openRecord_, key.toStdString());
  Value change = Value::object();
  change.set("before", before);
  change.set("value", value);
  Value patch = Value::object();
  patch.set(key.toStdString(), std::move(change));
  const QPointer<DocumentsWorkspaceState> self(this);
  try {
    co_await documents().organize(id, std::move(patch));
  } catch (...) {
    if (self) showFailure(std::current_exception());
    co_return;
  }
  if (!self) co_return;
  co_await refreshCurrent();
}

QCoro::Task<> DocumentsWorkspaceState::exportNote(QWidget* parent) {
  const std::optional<QString> id = openNoteId();
  if (!id || !exportPossible() || !parent) co_return;
  const QPointer<DocumentsWorkspaceState> self(this);
  NoteExportInputs in;
  in.backend = inputs_.backend.get();
  in.clock = inputs_.clock;
  in.documentId = *id;
  in.allowed = exportCheck(self);
  co_await showNoteExport(parent->window(), std::move(in));
}

QCoro::Task<> DocumentsWorkspaceState::showVersions(QWidget* parent) {
  const std::optional<QString> id = openNoteId();
  if (!id) co_return;
  const std::optional<Value> current = output();
  std::optional<QString> selected;
  if (current && field(*current, "id").is_string()) selected = textOf(field(*current, "id"));
  const QPointer<DocumentsWorkspaceState> self(this);
  const std::optional<bool> answer = co_await showOutputHistory(parent, documents(), *id, selected);
  if (answer != true || !self || openNoteId() != id) co_return;
  co_await refreshCurrent();
}

QCoro::Task<> DocumentsWorkspaceState::generateNote(QString noteId) {
  if (openNoteId() != noteId || inputs_.recordingActive || inputs_.processingBusy || !inputs_.generateAction) {
    co_return;
  }
  const QPointer<DocumentsWorkspaceState> self(this);
  const std::function<QCoro::Task<>(QString)> generate = inputs_.generateAction;
  std::exception_ptr failure;
  try {
    co_await generate(noteId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self || openNoteId() != noteId) co_return;
  if (failure) {
    outputMessage_ = failureText(failure);
    redraw();
    co_return;
  }
  co_await refreshCurrent();
}

namespace {

// The place in the note of a related passage: a block, or a segment of the
// latest transcript of a recording; the last match wins.
std::optional<Value> relatedTarget(const Value& hit, const Value& record, const std::vector<Note>& recordings) {
  const QString kind = textOf(field(hit, "kind"));
  const Value& sourceId = field(hit, "source_id");
  std::optional<Value> target;
  if (kind == QLatin1String("text") || kind == QLatin1String("file")) {
    const Value& blocks = field(record, "blocks");
    if (!blocks.is_array()) return target;
    for (const Value& block : blocks.as_array()) {
      if (field(block, "id") != sourceId || field(block, "removed") == Value(true)) continue;
      Value reference = Value::object();
      reference.set("block_id", field(block, "id"));
      reference.set("block_version", field(block, "version"));
      const Value& asset = field(field(block, "data"), "asset_id");
      if (!asset.is_null()) reference.set("asset_id", asset);
      target = std::move(reference);
    }
  } else if (kind == QLatin1String("transcript")) {
    target = hitReference(hit, recordings);
  }
  return target;
}

}  // namespace

QCoro::Task<> DocumentsWorkspaceState::findRelatedPassages(QString text, QString noteId,
                                                           std::optional<Value> selectedHit) {
  const QPointer<DocumentsWorkspaceState> self(this);
  std::optional<Value> hit = std::move(selectedHit);
  if (!hit) {
    if (!inputs_.relatedPassages) co_return;
    const std::function<QCoro::Task<std::optional<Value>>(QString, QString)> ask = inputs_.relatedPassages;
    try {
      hit = co_await ask(std::move(text), noteId);
    } catch (...) {
      hit.reset();
    }
  }
  if (!self || !hit || openNoteId() != noteId || textOf(field(*hit, "document_id")) != noteId) co_return;
  try {
    Value record = *openRecord_;
    const QString kind = textOf(field(*hit, "kind"));
    if (kind == QLatin1String("text") || kind == QLatin1String("file")) {
      record = co_await documents().get(noteId);
      if (!self || openNoteId() != noteId) co_return;
    }
    const std::optional<Value> target = relatedTarget(*hit, record, recordings());
    if (!target) {
      showNotice(QStringLiteral("This passage has changed. Search again to find the current text."));
      co_return;
    }
    co_await openSource(*target, noteId, false);
  } catch (...) {
    if (self && openNoteId() == noteId) {
      showNotice(QStringLiteral("The related passage could not be opened. Your note is unchanged."));
    }
  }
}

void DocumentsWorkspaceState::updateActionsSheet() {
  if (sheetRefreshMark_ || !sheet_) return;
  sheetRefreshMark_ = true;
  QTimer::singleShot(0, this, [this] {
    sheetRefreshMark_ = false;
    ++sheetRevision_;
    emit sheetRevisionChanged();
  });
}

void DocumentsWorkspaceState::dismissNoteSheet() {
  QPointer<QDialog> sheet = std::exchange(sheet_, nullptr);
  if (!sheet) return;
  // After the frame, unless the sheet has gone meanwhile.
  QTimer::singleShot(0, sheet, [sheet] {
    if (sheet && sheet->isVisible()) sheet->close();
  });
}

QWidget* DocumentsWorkspace::notebookDetail(QWidget* parent) {
  DocumentsWorkspaceState& state = *state_;
  const QString id = state.notebookSelection_.notebookId;
  const QPointer<DocumentsWorkspaceState> self(&state);
  QWidget* overview = keyed(QStringLiteral("notebook-overview-") + id, [this, &state, id, self] {
    NotebookOverviewScreenInputs in;
    in.backend = state.inputs_.backend;
    in.clock = state.inputs_.clock;
    in.notebookId = id;
    in.onGenerate = state.inputs_.generateNotebookAction;
    in.onOpen = [self](QString noteId, std::optional<Value> passage) {
      if (self) runDetached(self->openFromNotebook(std::move(noteId), std::move(passage)));
    };
    in.busy = [self] { return self && self->inputs().processingBusy; };
    in.recording = [self] { return self && self->inputs().recordingActive; };
    in.exportAllowed = exportCheck(self);
    in.changes = state.inputs_.changes;
    in.search = state.inputs_.search;
    in.fileDialogs = state.inputs_.fileDialogs;
    in.shell = &shell_;
    in.onBack = [self] {
      if (self) self->backToLibrary();
    };
    return new NotebookOverviewScreen(std::move(in));
  });
  if (!state.inputs_.clock) {
    overview->setParent(parent);
    return overview;
  }
  // The overview's texts follow the notebook's content language.
  const TranslationSurface::Inputs inputs{QStringLiteral("notebook"), id, Value(state.inputs_.changeCounter),
                                          std::nullopt};
  channel::Clock& clock = *state.inputs_.clock;
  auto* surface =
      static_cast<TranslationSurface*>(keyed(QStringLiteral("translation-notebook-") + id, [&inputs, &clock] {
        return new TranslationSurface(inputs, nullptr, clock);
      }));
  surface->setParent(parent);
  surface->setContent(overview);
  surface->setInputs(inputs);
  return surface;
}

namespace {

QCoro::Task<> openAfterTheFrame(QPointer<DocumentsWorkspaceState> state, QString noteId, Value hit) {
  co_await afterOneTurn();
  if (!state) co_return;
  const bool segmentOnly = field(hit, "recording_id").is_string();
  co_await state->openSource(std::move(hit), std::move(noteId), true, segmentOnly);
}

}  // namespace

QCoro::Task<> DocumentsWorkspaceState::openFromNotebook(QString noteId, std::optional<Value> hit) {
  if (hit && !field(*hit, "source_kind").is_null()) {
    const std::shared_ptr<const Value> shared = std::make_shared<const Value>(std::move(*hit));
    co_await openSearchHit(shared, true);
    co_return;
  }
  const QPointer<DocumentsWorkspaceState> self(this);
  co_await select(noteId);
  if (!self || !hit) co_return;
  co_await openAfterTheFrame(self, std::move(noteId), std::move(*hit));
}

}  // namespace zelvan::ui
