/*
 * Keeps the open note, its output, the list of notes and the notebooks, and turns inputs and user
 * actions into engine requests that run as coroutines. A selection reads the note's record, then
 * its output, and ends in a redraw and a report to the home; a list refresh runs beside it. Since
 * replies can arrive late or out of order, counters raised at the start of an operation tell it
 * after a wait whether it is still the newest, and a Lifetime tells whether the state is still
 * there. Code that waits must therefore check both again before it writes shared members. The free
 * functions here build the save actions and dialogs, which hold the state weakly because they can
 * outlive it.
 */
#include "notes/documents_workspace_state.h"

#include <QTimer>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "engine/lifetime.h"
#include "engine/storage_failure.h"
#include "engine/waits.h"
#include "exports/note_export_sheet.h"
#include "library/notebook_library.h"
#include "notes/documents_workspace_parts.h"
#include "notes/note_output_view.h"
#include "widgets/guarded_dialog.h"
#include "widgets/note_text_editor.h"

namespace zelvan::ui {

namespace {

using core::json::Value;
using workspace_parts::exportCheck;
using workspace_parts::field;
using workspace_parts::kDockWidth;
using workspace_parts::organizationFlag;
using workspace_parts::textOf;

// Lets a request that answers with a value serve where a task without a result is wanted. A
// failure still reaches whoever awaits the task.
QCoro::Task<> ignoreReply(QCoro::Task<Value> task) { co_await task; }

// The save actions of the three text dialogs. A dialog that outlives its
// workspace saves nothing.
Documents& documentsOf(const QPointer<DocumentsWorkspaceState>& state) {
  // In renameNote() this throw is stored in the coroutine's task; in the plain lambdas of
  // editTextAction() and addTextAction() it leaves the call itself, before there is a task.
  if (!state) throw std::runtime_error("the workspace has closed");
  return state->documents();
}
// A note made for a recording shows its title wherever the recording's
// does: the home hears of the new one.
QCoro::Task<> renameNote(QPointer<DocumentsWorkspaceState> state, Value document, QString text) {
  // Its wait goes not through the tie: the editor that saves would show the
  // tie's end as a failed save.
  const Lifetime life(state);
  const Value renamed = co_await documentsOf(state).rename(document, text);
  const Value& recording = field(document, "legacy_recording_id");
  if (!life || !recording.is_string() || !state->inputs().recordingRenamed) co_return;
  const Value& title = field(renamed, "title");
  // The title in the reply goes first; without one the typed text stands in, so "  Plan " is
  // reported as "Plan".
  state->inputs().recordingRenamed(textOf(recording), title.is_string() ? textOf(title) : text.trimmed());
}
// The titles the user gave the notes of recordings among `notes`, by
// recording: the others show their recording's own title.
std::map<QString, QString> ownRecordingTitles(const Records& notes) {
  std::map<QString, QString> titles;
  for (const Value& note : notes) {
    const Value& recording = field(note, "legacy_recording_id");
    const Value& title = field(note, "title");
    // emplace keeps what is there: if two notes name the same recording, the title of the first in
    // the list stays.
    if (recording.is_string() && title.is_string() && field(note, "title_overridden") == Value(true))
      titles.emplace(textOf(recording), textOf(title));
  }
  return titles;
}
// The ids of a note record's blocks, in their order.
QStringList blockIds(const std::optional<Value>& record) {
  QStringList ids;
  // The conditional yields a value, not a reference, so `blocks` is a copy that lives to the end
  // of this function.
  const Value& blocks = record ? field(*record, "blocks") : Value();
  if (!blocks.is_array()) return ids;
  // A block without a text id adds an empty string.
  for (const Value& block : blocks.as_array()) ids << textOf(field(block, "id"));
  return ids;
}
// The titles `recordings` show, in their order.
QStringList recordingTitles(const std::vector<Note>& recordings) {
  QStringList titles;
  for (const Note& recording : recordings) titles << recording.title();
  return titles;
}
// The lambda keeps its own document and passes a copy to each call, so the same action can run
// again after a failed save.
NoteTextEditor::Save renameAction(QPointer<DocumentsWorkspaceState> state, Value document) {
  return [state, document](QString text) { return renameNote(state, document, std::move(text)); };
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

}  // namespace

// The state.

DocumentsWorkspaceState::DocumentsWorkspaceState(DocumentsWorkspaceInputs inputs, QObject* parent)
    : QObject(parent), inputs_(std::move(inputs)) {
  // The first requests wait for the event loop, so signals they lead to also reach whoever
  // connects right after construction. With `this` as context the call lapses if the state goes
  // first.
  QTimer::singleShot(0, this, [this] {
    runDetached(refresh());
    // acquisition() throws without a clock.
    if (inputs_.clock) runDetached(restorePhotos());
    if (inputs_.searchHit) {
      // A hit selects its own note, so a note id given beside it is not opened as well.
      runDetached(openSearchHit(inputs_.searchHit));
    } else if (inputs_.noteId) {
      runDetached(selectAsked(*inputs_.noteId));
    }
  });
}

DocumentsWorkspaceState::~DocumentsWorkspaceState() {
  // The QPointer guards clear in QObject's own destructor, which runs later. Until then
  // acquisitionCancelled() still sees a state, and the raised token is what tells a running import
  // to stop.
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
    // Evaluated anew at each call against the inputs of that moment: a recording that starts after
    // this object was made blocks the copies too.
    options.exportPermission = [self] { return self && self->inputs_.exportAllowed && !self->inputs_.recordingActive; };
    options.resources = inputs_.resources;
    documents_ = std::make_unique<Documents>(*inputs_.backend, *inputs_.clock, std::move(options));
  }
  return *documents_;
}

Notebooks& DocumentsWorkspaceState::notebookApi() {
  if (!notebookApi_) notebookApi_ = std::make_unique<Notebooks>(*inputs_.backend, *inputs_.clock);
  return *notebookApi_;
}

void DocumentsWorkspaceState::setInputs(DocumentsWorkspaceInputs inputs) {
  // The new inputs are in place before anything below runs, because create(), select() and
  // refresh() read inputs_ as soon as they start. The old ones serve for the comparisons.
  const DocumentsWorkspaceInputs previous = std::exchange(inputs_, std::move(inputs));
  if (inputs_.newNoteRequest != previous.newNoteRequest) runDetached(create());
  // The home following the selection report of the note shown asks for
  // nothing new: the note stays as it is, its controls, notice and source
  // with it. Also while that note is read again (after a save): the home
  // hears of a note at its next change, which may be that save's.
  const bool followsShownNote = inputs_.noteId != previous.noteId && inputs_.noteId == openNoteId() &&
                                (settledSelection_ == selectionCounter_ || selecting_ == inputs_.noteId);
  // With note B open and settled, inputs whose id goes from A to B make followsShownNote true and
  // select nothing. A new hit in the same inputs is still opened.
  if (inputs_.searchHit && inputs_.searchHit != previous.searchHit) {
    runDetached(openSearchHit(inputs_.searchHit));
  } else if (inputs_.noteId && inputs_.noteId != previous.noteId && !followsShownNote) {
    runDetached(selectAsked(*inputs_.noteId));
  }
  // A recording that starts while a note waits for its output holds that
  // output back until its end: the note shows now.
  if (inputs_.recordingActive && !previous.recordingActive) showAwaitingNote();
  // The end of a recording reloads the note even when neither counter moved, since an output held
  // back until then can now be read.
  const bool captureEnded = previous.recordingActive && !inputs_.recordingActive;
  const bool newRevision =
      inputs_.changeCounter != previous.changeCounter || inputs_.recordingCount != previous.recordingCount;
  if (newRevision || captureEnded) {
    // Raised before refreshCurrent(), whose refresh() looks at the flag before its first wait.
    recordingTitlesStale_ = true;
    runDetached(refreshCurrent());
  }
  // Inputs that change nothing shown keep the controls: a new revision
  // alone changes nothing until the reload (the views that load by
  // revision follow it in place), nor does the shown note's id.
  // Nor do those that only enable controls or tell that processing runs:
  // the controls follow in place, and the page a screen reader reads stays.
  if ((inputs_.noteId == previous.noteId || followsShownNote) && sameDrawnInputs(previous, inputs_) &&
      showsPlayer(previous) == showsPlayer(inputs_)) {
    if (newRevision) emit revisionChanged();
    // The drawn inputs are equal here, so a difference can come from the four flags alone:
    // canRecord, recordingActive, exportAllowed and processingBusy.
    if (!sameShownInputs(previous, inputs_)) emit controlsChanged();
    return;
  }
  redraw();
}

bool DocumentsWorkspaceState::sameShownInputs(const DocumentsWorkspaceInputs& a, const DocumentsWorkspaceInputs& b) {
  return sameDrawnInputs(a, b) && a.canRecord == b.canRecord && a.recordingActive == b.recordingActive &&
         a.exportAllowed == b.exportAllowed && a.processingBusy == b.processingBusy;
}

// A difference here makes setInputs() redraw. The note id, the counters and the flags that
// controls follow in place are handled there and left out here. A new input that the page draws
// has to be added, or its change returns early without a redraw.
bool DocumentsWorkspaceState::sameDrawnInputs(const DocumentsWorkspaceInputs& a, const DocumentsWorkspaceInputs& b) {
  return a.backend == b.backend && a.clock == b.clock && a.fileDialogs == b.fileDialogs && a.clipboard == b.clipboard &&
         a.searchHit == b.searchHit && a.newNoteRequest == b.newNoteRequest &&
         a.processingSelector == b.processingSelector && a.changes == b.changes && a.search == b.search;
}

// The note and its recordings come from the state, so two inputs can differ here only through
// recordingActive and playerMaker. A recording that starts over a note with recordings takes the
// player away, and setInputs() then redraws.
bool DocumentsWorkspaceState::showsPlayer(const DocumentsWorkspaceInputs& inputs) const {
  return openRecord_ && !inputs.recordingActive && inputs.playerMaker && !recordings().empty();
}

void DocumentsWorkspaceState::setTranscriptFlags(bool docked, bool sliding) {
  dockedTranscript_ = docked;
  slidingTranscript_ = sliding;
  redraw();
}

// What one import was started with and what it has achieved. It is shared by runAcquisition(), the
// cancel check and the consumer, so it stays valid for them even when the state has gone.
struct DocumentsWorkspaceState::AcquisitionRun {
  QString noteId;
  std::shared_ptr<NotebookApi> backend;
  // attachmentToken_ and, below it, selectionCounter_ as they stood when the run began.
  int token = 0;
  int selection = 0;
  // Finished imports; above zero the note is read again, even if a later item failed.
  int imported = 0;
  // The blocks the note had before, and those it has since.
  QStringList before;
  QStringList added;
};

SystemAttachmentAcquisition& DocumentsWorkspaceState::acquisition() {
  if (!acquisition_) {
    if (!inputs_.clock) throw std::logic_error("the documents workspace has no clock");
    // Dialogs and clipboard that the inputs do not give are the standard ones. The choice is made
    // once, at the first use.
    FileDialogs& dialogs = inputs_.fileDialogs ? *inputs_.fileDialogs : FileDialogs::standard();
    ClipboardReader& clipboard = inputs_.clipboard ? *inputs_.clipboard : ClipboardReader::system();
    acquisition_ = std::make_unique<SystemAttachmentAcquisition>(*inputs_.clock, dialogs, clipboard, dialogParent_);
  }
  return *acquisition_;
}

// The check turns true when the state has gone, when the token moved (a cancel, another note or a
// newer run), when the backend was exchanged or when another note is open. `self` is tested first
// because the other tests read through it.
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
  // An item that arrives after the cancel is refused by a throw, so it is not counted as imported.
  if (!self || cancelled()) throw StorageFailure("cancelled", "Attachment import cancelled.");
  QCoro::Task<> importing = self->documents().importStream(
      run->noteId, std::move(attachment.bytes), attachment.byteLength, cancelled, attachment.image,
      attachment.maxBytes, attachment.mediaType, attachment.fileName);
  co_await std::move(importing);
  // Counted on the run, which this coroutine holds itself: the state may have gone during the
  // wait.
  run->imported += 1;
}

QCoro::Task<> DocumentsWorkspaceState::reloadAfterAcquisition(std::shared_ptr<AcquisitionRun> run) {
  // Either number suffices. Say the run began with token 4 and selection 7: a cancel makes it 5
  // and 7, a second reading of the same note 4 and 8, and in both cases the imported blocks still
  // have to be shown.
  if (openNoteId() == run->noteId && (attachmentToken_ == run->token || selectionCounter_ == run->selection)) {
    co_await select(run->noteId);
    if (openNoteId() == run->noteId) {
      // With b1 and b2 before and b1, b2 and b3 now, `added` becomes b3. The comparison also takes
      // in blocks that reached the note some other way meanwhile.
      for (const QString& id : blockIds(openRecord_)) {
        if (!run->before.contains(id)) run->added << id;
      }
    }
  }
  co_await refresh();
}

QCoro::Task<> DocumentsWorkspaceState::runAcquisition(AcquisitionOperation operation) {
  const std::optional<QString> noteId = openNoteId();
  if (!noteId || attaching_) co_return;
  auto run = std::make_shared<AcquisitionRun>();
  run->noteId = *noteId;
  run->backend = inputs_.backend;
  // Makes this the current run. Whatever raises the token again cancels it, since run->token no
  // longer matches.
  run->token = ++attachmentToken_;
  run->selection = selectionCounter_;
  run->before = blockIds(openRecord_);
  const Lifetime life(this);
  const AttachmentCancelled cancelled = acquisitionCancelled(run);
  AttachmentConsumer consumer = std::bind_front(&DocumentsWorkspaceState::importAcquired,
                                                QPointer<DocumentsWorkspaceState>(this), run, cancelled);
  attaching_ = true;
  notice_.reset();
  redraw();
  // The failure is kept for later because the items imported before it must still be shown. That
  // needs a co_await, which a catch handler may not contain.
  std::exception_ptr failure;
  try {
    QCoro::Task<int> acquiring = operation(std::move(consumer), cancelled);
    co_await std::move(acquiring);
  } catch (...) {
    failure = std::current_exception();
  }
  life.check();
  // If the third of three photos fails, `imported` is 2: the note is read again first and the
  // failure shown afterwards. A failed reading is only logged, as the import itself went through.
  if (run->imported > 0 && inputs_.backend == run->backend) {
    try {
      co_await reloadAfterAcquisition(run);
    } catch (...) {
      logCaught();
    }
    life.check();
  }
  // Lowered after the reload, so the guard at the top refuses a second run while this one still
  // compares blocks.
  attaching_ = false;
  // Shown after the reload because select() clears the notice. A cancelled run also ends in a
  // failure, but then cancelled() is true and nothing is said.
  if (failure && !cancelled()) showFailure(failure);
  redraw();
  if (!run->added.isEmpty()) {
    emit blocksAdded(run->added);
  } else {
    emit nothingAdded();
  }
}

QCoro::Task<> DocumentsWorkspaceState::restorePhotos() {
  const Lifetime life(this);
  try {
    co_await life(acquisition().restoreInterruptedSelection());
  } catch (...) {
    // The wait can also end because the state has gone, so `life` is asked before a member is
    // touched.
    if (life) showFailure(std::current_exception());
    co_return;
  }
  if (acquisition().recoveredCount() > 0) redraw();
}

std::size_t DocumentsWorkspaceState::recoveredPhotos() const { return acquisition_ ? acquisition_->recoveredCount() : 0; }

QCoro::Task<> DocumentsWorkspaceState::acquire(AttachmentAction action) {
  // Called at once by the run, while this state is there.
  return runAcquisition([this, action](AttachmentConsumer consumer, AttachmentCancelled cancelled) {
    return acquisition().acquire(action, std::move(consumer), std::move(cancelled));
  });
}

void DocumentsWorkspaceState::cancelAttachment() {
  // Stops nothing by itself: the run sees the new token at its next check and cleans up on its
  // own. attaching_ stays set until then.
  ++attachmentToken_;
  redraw();
}

// No value means that no note is open. A record without a text id gives an empty string instead.
std::optional<QString> DocumentsWorkspaceState::openNoteId() const {
  if (!openRecord_) return std::nullopt;
  return textOf(field(field(*openRecord_, "document"), "id"));
}

std::vector<Note> DocumentsWorkspaceState::recordings() const {
  std::vector<Note> notes;
  // Built anew from the open record at each call, with the title override of the current inputs,
  // so a changed title shows without reading the note again. Entries that are not objects are
  // skipped.
  const Value& all = openRecord_ ? field(*openRecord_, "recordings") : Value();
  if (!all.is_object()) return notes;
  for (const core::json::Member& member : all.as_object()) {
    if (member.value.is_object()) notes.push_back(retitled(Note(member.value), inputs_.titleOverride));
  }
  return notes;
}

std::optional<Value> DocumentsWorkspaceState::output() const {
  if (!currentOutput_) return std::nullopt;
  // A reply that holds no output object counts the same as no reply.
  const Value& output = field(*currentOutput_, "output");
  if (!output.is_object()) return std::nullopt;
  return output;
}

// With the star filter on and notebook n1 chosen, the filter holds the scope, pinned true, the
// sort key and notebook_id "n1". Without the star filter, pinned is null, not false; for the whole
// library neither notebook_id nor unfiled is set.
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

// Rethrows to sort the failure by type. The two known types carry a message meant for the user;
// anything else gets one fixed sentence, so its own wording does not reach the page.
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

// The number taken here decides whose reply counts. If A opens with 5 and B with 6, and A's record
// arrives last, A finds 6 instead of 5 and returns without touching what B shows. `preserveSource`
// has an effect only when the open note itself is read again.
QCoro::Task<> DocumentsWorkspaceState::select(QString id, bool preserveSource) {
  const std::optional<QString> open = openNoteId();
  const bool keepSource = preserveSource && open == id;
  // Raised for another note only: reading the open note again must not cancel an import into it.
  if (open != id) ++attachmentToken_;
  const int opening = ++selectionCounter_;
  // Lets setInputs() recognise an id that the home sends back while this note is still being read.
  selecting_ = id;
  const Lifetime life(this);

  std::optional<Value> record;
  std::exception_ptr failure;
  try {
    record = co_await documents().get(id);
  } catch (...) {
    failure = std::current_exception();
  }
  life.check();
  if (selectionCounter_ != opening) co_return;
  if (failure) {
    // A failed opening is settled too. The former note stays open, and refreshCurrent() would skip
    // it for as long as this number lagged behind the counter.
    settledSelection_ = opening;
    showFailure(failure);
    co_return;
  }

  // While a recording runs, the engine holds the output's request back
  // until the recording ends: the note shows at once, its output once the
  // request has answered.
  awaitingOutput_ = AwaitingOutput{opening, id, keepSource, std::move(*record)};
  if (inputs_.recordingActive) {
    showAwaitingNote();
    runDetached(followOutput(opening, id));
    co_return;
  }

  // A failed output request comes back as a message, so the note itself still opens.
  auto [output, message] = co_await loadOutput(id);
  life.check();
  if (selectionCounter_ != opening) co_return;
  // A recording that started meanwhile showed the note already.
  if (!awaitingOutput_) {
    showOutput(std::move(output), std::move(message));
    co_return;
  }
  record = std::move(awaitingOutput_->record);
  awaitingOutput_.reset();

  // The open note read again as it was shown redraws nothing.
  const bool unchanged = keepSource && !notebookOverview_ && !notice_ && openRecord_ == record &&
                         currentOutput_ == output && outputMessage_ == message;
  openRecord_ = std::move(record);
  settledSelection_ = opening;
  notebookOverview_ = false;
  notice_.reset();
  currentOutput_ = std::move(output);
  outputMessage_ = std::move(message);
  if (unchanged) {
    // The home hears of the selection even when nothing was drawn.
    if (inputs_.selectionReport) inputs_.selectionReport(id);
    co_return;
  }
  if (!keepSource) {
    selectedSource_.reset();
    slidingTranscript_ = false;
  }
  try {
    redraw();
    if (inputs_.selectionReport) inputs_.selectionReport(id);
  } catch (...) {
    // The redraw or the report may itself select another note or end the state. The failure is
    // shown only while this opening is still the current one.
    if (life && selectionCounter_ == opening) showFailure(std::current_exception());
  }
}

void DocumentsWorkspaceState::showAwaitingNote() {
  if (!awaitingOutput_ || awaitingOutput_->opening != selectionCounter_) return;
  // Taken out before anything is drawn. When a recording starts between select()'s two requests,
  // select() later finds awaitingOutput_ empty and merely adds the output through showOutput().
  AwaitingOutput awaiting = std::move(*std::exchange(awaitingOutput_, std::nullopt));
  // Has to be asked before openRecord_ is overwritten below.
  const bool sameNote = openNoteId() == awaiting.id;
  // The open note read again as it was shown redraws nothing.
  const bool unchanged =
      awaiting.keepSource && !notebookOverview_ && !notice_ && openRecord_ == awaiting.record;
  // The same note keeps the output it shows; another one says when its
  // output comes.
  if (!sameNote) {
    currentOutput_.reset();
    outputMessage_ = kOutputAfterRecording;
  }
  openRecord_ = std::move(awaiting.record);
  settledSelection_ = awaiting.opening;
  notebookOverview_ = false;
  notice_.reset();
  if (!awaiting.keepSource) {
    selectedSource_.reset();
    slidingTranscript_ = false;
  }
  const QPointer<DocumentsWorkspaceState> self(this);
  try {
    if (!unchanged) redraw();
    // The redraw can end the state, so `self` is tested before inputs_ is read.
    if (self && inputs_.selectionReport) inputs_.selectionReport(awaiting.id);
  } catch (...) {
    if (self && selectionCounter_ == awaiting.opening) showFailure(std::current_exception());
  }
}

// Success gives the output and no message, a failed wait no output and a message. The callers can
// thus store both halves as they come.
QCoro::Task<std::pair<std::optional<Value>, std::optional<QString>>> DocumentsWorkspaceState::loadOutput(QString id) {
  QCoro::Task<Value> reply = documents().currentOutput(std::move(id));
  try {
    co_return std::pair(std::optional<Value>(co_await std::move(reply)), std::optional<QString>());
  } catch (...) {
    co_return std::pair(std::optional<Value>(), std::optional<QString>(failureText(std::current_exception())));
  }
}

// Runs detached from select() during a recording, so its reply may come long after. It is dropped
// if any selection, even of the same note, has started since.
QCoro::Task<> DocumentsWorkspaceState::followOutput(int opening, QString id) {
  const Lifetime life(this);
  auto [output, message] = co_await loadOutput(std::move(id));
  life.check();
  if (selectionCounter_ != opening) co_return;
  showOutput(std::move(output), std::move(message));
}

void DocumentsWorkspaceState::showOutput(std::optional<Value> output, std::optional<QString> message) {
  if (currentOutput_ == output && outputMessage_ == message) return;
  currentOutput_ = std::move(output);
  outputMessage_ = std::move(message);
  redraw();
}

QCoro::Task<> DocumentsWorkspaceState::refresh() {
  // The newest load wins: an older one that answers later finds another number and drops its
  // lists, and its failure with them.
  const int load = ++listRevision_;
  const Lifetime life(this);
  // The requests go out before any reply is awaited. The titles of
  // recordings' notes come by a list of their own, which the rows do not
  // wait for.
  QCoro::Task<Records> notes = documents().list(listFilter());
  QCoro::Task<std::vector<NotebookFolder>> folders = notebookApi().list();
  if (recordingTitlesStale_ && inputs_.recordingTitlesListed) runDetached(readRecordingTitles());
  Records summaries;
  std::vector<NotebookFolder> found;
  std::exception_ptr failure;
  try {
    summaries = co_await std::move(notes);
  } catch (...) {
    failure = std::current_exception();
  }
  // Awaited even when the notes failed, so this request is not left unattended. Of two failures
  // the first is shown.
  try {
    found = co_await std::move(folders);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  life.check();
  if (listRevision_ != load) co_return;
  if (failure) {
    loading_ = false;
    showFailure(failure);
    co_return;
  }
  if (notebookSelection_.kind == NotebookSelection::Kind::notebook) {
    bool present = false;
    for (const NotebookFolder& folder : found) present = present || folder.id() == notebookSelection_.notebookId;
    if (!present) {
      // The summaries were asked for with the vanished notebook as their filter, so they are of no
      // use. The selection goes back to its default and both lists are asked for again.
      notebookSelection_ = NotebookSelection{};
      redraw();
      if (!life) co_return;
      co_await refresh();
      co_return;
    }
  }
  // The same list redraws nothing; other notes of the same notebooks
  // redraw the list alone. A notebook's overview reads again either way.
  if (!loading_ && summaries == *summaries_ && found == notebooks_) {
    emit listed();
    co_return;
  }
  // Judged before loading_ and notebooks_ take their new values.
  const bool rowsOnly = !loading_ && found == notebooks_;
  // The list is replaced by a new object rather than changed in place, so whoever still holds the
  // old pointer goes on reading the old list.
  letGo(std::exchange(summaries_, std::make_shared<const Records>(std::move(summaries))));
  // visibleSummaries() notices a stale copy by its size alone. Without this line a new list of the
  // same length would be searched by the old titles.
  foldedTitles_.clear();
  notebooks_ = std::move(found);
  notebookAt_.clear();
  // Maps an id to its position in notebooks_, so it has to be rebuilt whenever that vector is
  // replaced.
  for (std::size_t i = 0; i < notebooks_.size(); ++i) notebookAt_.emplace(notebooks_[i].id().toStdString(), i);
  loading_ = false;
  if (rowsOnly) {
    emit rowsChanged();
  } else {
    redraw();
  }
  emit listed();
}

QCoro::Task<> DocumentsWorkspaceState::readRecordingTitles() {
  const int read = ++titlesRead_;
  const Lifetime life(this);
  // Read from every note, archived and trashed ones too, and only while the
  // notes changed since they were last taken.
  recordingTitlesStale_ = false;
  // The flag is down before the request goes out: a change of the notes during the read raises it
  // again and is not lost.
  Value all = Value::object();
  all.set("scope", "all");
  std::optional<std::map<QString, QString>> titles;
  try {
    titles = ownRecordingTitles(co_await documents().list(std::move(all)));
  } catch (const StorageFailure&) {
    // `titles` stays without a value, which differs from an empty map: that one is a valid answer
    // and means that no recording's note has a title of its own.
    logCaught();
  }
  life.check();
  // A newer read, started by a newer change of the notes, wins.
  if (titlesRead_ != read || !inputs_.recordingTitlesListed) co_return;
  if (!titles) {
    // The titles already taken stay; the next reload reads them again.
    recordingTitlesStale_ = true;
    co_return;
  }
  // Taken before the report, because the home may answer it at once with new inputs and other
  // titles.
  const QStringList shown = recordingTitles(recordings());
  inputs_.recordingTitlesListed(std::move(*titles));
  if (!life) co_return;
  // The open note shows its recordings by these titles.
  if (recordingTitles(recordings()) != shown) redraw();
}

QCoro::Task<> DocumentsWorkspaceState::refreshCurrent() {
  const std::optional<QString> open = openNoteId();
  // An opening that starts during the refresh moves the counter. One already under way at the call
  // shows in settledSelection_, for instance 8 against a counter of 9. Either way the note is not
  // read again here.
  const int counter = selectionCounter_;
  const Lifetime life(this);
  co_await life(refresh());
  // An opening still under way shows a newer note than `open`: it wins.
  if (selectionCounter_ != counter || settledSelection_ != counter || !open || openNoteId() != open) co_return;
  co_await select(*open, true);
}

void DocumentsWorkspaceState::showNotice(const QString& text) {
  notice_ = text;
  redraw();
}

// Sets both flags, as the width may change later. In a wide detail of 800 the transcript docks and
// does not slide; in a wide one of 600 it slides. In a detail that is not wide the callers ask for
// the transcript's tab instead. The redraw is left to the callers.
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
    // Only the latest transcript is searched. An anchor it no longer holds gives no reference, and
    // the caller then says that the passage has changed.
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

// Hits are compared by pointer, so the same hit sent again in a new object counts as another one.
// A hit from a notebook is not among the inputs; for it the open note alone decides.
bool hitWanted(const DocumentsWorkspaceState& state, const std::shared_ptr<const Value>& hit, const QString& id,
               bool fromNotebook) {
  return state.openNoteId() == id && (fromNotebook || state.inputs().searchHit == hit);
}

// A source opening goes on while no other opening or selection started and
// its note is still open.
bool sourceWanted(const DocumentsWorkspaceState& state, int selection, int opening, const QString& id) {
  return state.selectionCounter() == selection && state.sourceCounter() == opening && state.openNoteId() == id;
}

std::optional<Note> recordingOf(const std::vector<Note>& recordings, const Value& id) {
  for (const Note& recording : recordings) {
    if (id == Value(recording.id().toStdString())) return recording;
  }
  return std::nullopt;
}

}  // namespace

// The signal stays out if the reading failed or another note was opened meanwhile, because the
// open id is then not the one asked for.
QCoro::Task<> DocumentsWorkspaceState::selectAsked(QString id) {
  const Lifetime life(this);
  co_await life(select(id));
  if (openNoteId() == id) emit askedNoteShown(id);
}

QCoro::Task<> DocumentsWorkspaceState::openSearchHit(std::shared_ptr<const Value> hit, bool fromNotebook) {
  if (!hit) co_return;
  const Value& documentId = field(*hit, "document_id");
  if (!documentId.is_string()) co_return;
  const QString id = textOf(documentId);
  const Lifetime life(this);
  co_await life(select(id));
  // Asked again after each wait in this function: the user may have moved on to another note, or
  // the home to another hit.
  if (!hitWanted(*this, hit, id, fromNotebook)) co_return;
  const QString kind = textOf(field(*hit, "kind"));
  if (kind == QLatin1String("source_passage") && field(*hit, "source").is_object()) {
    const Value source = field(*hit, "source");
    co_await life(afterOneTurn());
    if (!hitWanted(*this, hit, id, fromNotebook)) co_return;
    co_await openSource(source, id, false);
    if (life && hitWanted(*this, hit, id, fromNotebook)) emit hitShown(id);
    co_return;
  }
  if (kind != QLatin1String("transcript")) {
    emit hitShown(id);
    co_return;
  }
  const std::optional<Value> reference = hitReference(*hit, recordings());
  co_await life(afterOneTurn());
  if (!hitWanted(*this, hit, id, fromNotebook)) co_return;
  if (reference) {
    co_await openSource(*reference, id, false);
    if (life && hitWanted(*this, hit, id, fromNotebook)) emit hitShown(id);
    co_return;
  }
  // The transcript opens although the passage is gone, so the current text is at hand. The notice
  // is set directly so that one redraw shows both.
  openTranscript();
  notice_ = QStringLiteral("This passage has changed. Search again to find the current text.");
  redraw();
  if (life && !detailWide_) emit transcriptTabRequested(id);
  if (life) emit hitShown(id);
}

// Leads to a passage in one of two ways. A source with a recording id is looked up among the
// note's transcripts and can be played; one with only a block id is looked up among the blocks.
// `segmentOnly` plays exactly one segment and leaves the transcript as it is.
QCoro::Task<> DocumentsWorkspaceState::openSource(Value source, QString id, bool play, bool segmentOnly) {
  if (openNoteId() != id) co_return;
  const Lifetime life(this);
  const int selection = selectionCounter_;
  const int opening = ++sourceCounter_;
  // Refers into `source`, which lives in the coroutine's frame. It holds across the waits below as
  // long as `source` is not moved from.
  const Value& recordingId = field(source, "recording_id");
  const bool blockSource = field(source, "block_id").is_string() && !recordingId.is_string();

  if (!blockSource) {
    const std::optional<std::int64_t> start = field(source, "start_ms").is_integer()
                                                  ? field(source, "start_ms").to_i64() : std::nullopt;
    const std::optional<std::int64_t> end = field(source, "end_ms").is_integer()
                                                ? field(source, "end_ms").to_i64() : std::nullopt;
    // A start of 0 is valid. The end matters for a single segment only: 1000 to 1000 is refused
    // there, while playing from 1000 onwards needs no end.
    const bool playable = recordingId.is_string() && start && *start >= 0 && (!segmentOnly || (end && *end > *start));
    if (!playable) {
      showNotice(QStringLiteral("This source does not have an available audio segment."));
      co_return;
    }
    std::optional<Note> recording = recordingOf(recordings(), recordingId);
    std::optional<Record> segment = recording ? recording->segmentForSource(source) : std::nullopt;
    // The record on show may be older than the source, so the note is read once more before the
    // passage is given up.
    if (!segment) {
      std::optional<Value> record;
      try {
        record = co_await documents().get(id);
      } catch (...) {
        logCaught();
      }
      life.check();
      if (!sourceWanted(*this, selection, opening, id)) co_return;
      // A failed read and a reply for another note are treated alike, and the note on show stays.
      if (!record || field(field(*record, "document"), "id") != Value(id.toStdString())) {
        showNotice(QStringLiteral("Could not refresh this source. Try again."));
        co_return;
      }
      // Replaces the record without raising selectionCounter_: it is the same opening with newer
      // content. The recording and segment found before came from the old record and are looked up
      // again below.
      openRecord_ = std::move(record);
      redraw();
      if (!life || !sourceWanted(*this, selection, opening, id)) co_return;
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
    // A single segment is just played; it neither marks a source nor opens the transcript.
    if (!segmentOnly) {
      selectedSource_ = std::make_shared<const Value>(source);
      openTranscript();
    }
    redraw();
    if (!life) co_return;
    if (!segmentOnly && !detailWide_) emit transcriptTabRequested(id);
    if (!play || !life) co_return;
    // Reached after the passage is already shown, so a running recording holds back the sound
    // alone.
    if (inputs_.recordingActive) {
      showNotice(QStringLiteral("Audio playback is paused while recording."));
    } else if (segmentOnly) {
      if (inputs_.playSegmentAction) inputs_.playSegmentAction(*recording, *start, *end);
    } else if (inputs_.playAction) {
      inputs_.playAction(*recording, *start);
    }
    co_return;
  }

  // Blocks are compared by version, so the note is read afresh here rather than taken from the
  // record on show.
  std::optional<Value> record;
  try {
    record = co_await documents().get(id);
  } catch (...) {
    logCaught();
  }
  life.check();
  if (!sourceWanted(*this, selection, opening, id)) co_return;
  if (!record) {
    showNotice(QStringLiteral("Could not open this source. Try again."));
    co_return;
  }
  std::optional<Value> block;
  if (field(field(*record, "document"), "id") == Value(id.toStdString()) && field(*record, "blocks").is_array()) {
    for (const Value& entry : field(*record, "blocks").as_array()) {
      // A source saved for version 3 of a block does not match version 4: text edited since is not
      // passed off as the saved source. Removed blocks are skipped as well.
      if (!entry.is_object() || field(entry, "id") != field(source, "block_id") ||
          field(entry, "removed") == Value(true) || field(entry, "version") != field(source, "block_version")) {
        continue;
      }
      block = entry;
      break;
    }
  }
  // `source` is an object here, since its block_id was found to be a string. A missing or null
  // asset_id asks for nothing; any other value must equal the block's.
  const Value* asset = source.find("asset_id");
  if (!block || (asset && !asset->is_null() && field(field(*block, "data"), "asset_id") != *asset)) {
    showNotice(QStringLiteral("The saved source is no longer available in this note."));
    co_return;
  }
  notice_.reset();
  redraw();
  // openRecord_ is not replaced on this way, so the signal carries the block together with the
  // record it was found in.
  if (life) emit sourceBlockRequested(*block, *record);
}

QCoro::Task<> DocumentsWorkspaceState::create() {
  const Lifetime life(this);
  std::optional<QString> notebookId;
  // A note made while a notebook is chosen goes into it; otherwise it gets none.
  if (notebookSelection_.kind == NotebookSelection::Kind::notebook) notebookId = notebookSelection_.notebookId;
  std::optional<QString> id;
  try {
    id = co_await life(documents().create(notebookId));
  } catch (...) {
    if (life) showFailure(std::current_exception());
    co_return;
  }
  // The list is read before the note is opened, so it can already show the new note's row.
  co_await life(refresh());
  co_await life(select(*id));
  if (openNoteId() == id) emit madeNoteShown();
}

QCoro::Task<> DocumentsWorkspaceState::record() {
  const std::optional<QString> open = openNoteId();
  if (!open || recordStarting_ || !inputs_.canRecord || inputs_.recordingActive || !inputs_.recordAction) co_return;
  // Set before the wait, so a second press returns at the guard above.
  recordStarting_ = true;
  redraw();
  const Lifetime life(this);
  // Called through a copy: setInputs() may replace inputs_ during the wait and would destroy the
  // function whose coroutine is still running.
  const std::function<QCoro::Task<>(QString)> action = inputs_.recordAction;
  std::exception_ptr failure;
  try {
    co_await action(*open);
  } catch (...) {
    failure = std::current_exception();
  }
  life.check();
  if (failure) {
    // Stored without a redraw, because the one at the end shows the notice and the freed button
    // together.
    notice_ = failureText(failure);
  } else {
    co_await life(refreshCurrent());
  }
  recordStarting_ = false;
  redraw();
}

// One dialog for three tasks: `title` renames the target and goes before `block`, a block edits
// its text, and without either new text is added. The target is the document given or else that of
// the open note.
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
  const Lifetime life(this);
  const std::optional<bool> answer =
      co_await life(NoteTextEditor::ask(parent, heading, initialText, multiline, std::move(save)));
  // Covers both a dialog that answered no and one that gave no answer.
  if (answer != true) co_return;
  // Another note may have been opened behind the dialog; in that case only the list is read again.
  if (openNoteId() == id) co_await life(select(id));
  co_await refresh();
}

void DocumentsWorkspaceState::backToLibrary() {
  leaveNote();
  redraw();
}

// Clears what belongs to the open note but draws nothing: the callers go on to change more and
// show it in one step.
void DocumentsWorkspaceState::leaveNote() {
  // The note the home wanted is left: the home forgets it, so that its next
  // inputs open nothing and a later wish for the same note opens it again.
  inputs_.noteId.reset();
  if (inputs_.libraryReport) inputs_.libraryReport();
  openRecord_.reset();
  currentOutput_.reset();
  outputMessage_.reset();
  selectedSource_.reset();
  notebookOverview_ = false;
  // Raising the three counters makes replies still under way come to nothing: a note or output
  // being read, a source being opened and an import.
  ++selectionCounter_;
  selecting_.reset();
  ++sourceCounter_;
  ++attachmentToken_;
}

// The open note's actions of the state.

void DocumentsWorkspaceState::setNoteListHidden(bool hidden) {
  noteListHidden_ = hidden;
  redraw();
}

// Tells which of the two flags counts at the present width: at 730 the docked one, at 729 the
// sliding one.
bool DocumentsWorkspaceState::governingTranscript() const {
  return detailWidth_ >= kDockWidth ? dockedTranscript_ : slidingTranscript_;
}

// The other flag keeps its value, so it applies again unchanged when the width crosses the limit.
void DocumentsWorkspaceState::flipGoverningTranscript() {
  if (detailWidth_ >= kDockWidth) {
    dockedTranscript_ = !dockedTranscript_;
  } else {
    slidingTranscript_ = !slidingTranscript_;
  }
  redraw();
}

bool DocumentsWorkspaceState::exportPossible() const { return inputs_.exportAllowed && !inputs_.recordingActive; }

std::function<bool()> workspace_parts::exportCheck(QPointer<DocumentsWorkspaceState> state) {
  return [state] { return state && state->exportPossible(); };
}

// Pinning a note sends a patch in which "pinned" holds before false and value true. The "before"
// comes from the record on show, not from a fresh read.
QCoro::Task<> DocumentsWorkspaceState::organize(QString key, bool value) {
  if (!openRecord_) co_return;
  const QString id = *openNoteId();
  const bool before = organizationFlag(*openRecord_, key.toStdString());
  Value change = Value::object();
  change.set("before", before);
  change.set("value", value);
  Value patch = Value::object();
  patch.set(key.toStdString(), std::move(change));
  const Lifetime life(this);
  try {
    co_await life(documents().organize(id, std::move(patch)));
  } catch (...) {
    if (life) showFailure(std::current_exception());
    co_return;
  }
  co_await refreshCurrent();
}

QCoro::Task<> DocumentsWorkspaceState::exportNote(QWidget* parent) {
  const std::optional<QString> id = openNoteId();
  if (!id || !exportPossible() || !parent) co_return;
  NoteExportInputs in;
  in.backend = inputs_.backend.get();
  in.clock = inputs_.clock;
  in.documentId = *id;
  // The sheet gets a check rather than an answer, so a recording that starts while it is open
  // turns the permission off.
  in.allowed = exportCheck(this);
  co_await showNoteExport(parent->window(), std::move(in));
}

QCoro::Task<> DocumentsWorkspaceState::showVersions(QWidget* parent) {
  const std::optional<QString> id = openNoteId();
  if (!id) co_return;
  const std::optional<Value> current = output();
  std::optional<QString> selected;
  if (current && field(*current, "id").is_string()) selected = textOf(field(*current, "id"));
  // Tied to the note as well as to the state: what is chosen in the history must not act on
  // another note opened since.
  const Lifetime life(this, [this, id] { return openNoteId() == id; });
  const std::optional<bool> answer = co_await life(showOutputHistory(parent, documents(), *id, selected));
  if (answer != true) co_return;
  co_await refreshCurrent();
}

QCoro::Task<> DocumentsWorkspaceState::generateNote(QString noteId) {
  if (openNoteId() != noteId || inputs_.recordingActive || inputs_.processingBusy || !inputs_.generateAction) {
    co_return;
  }
  const Lifetime life(this, [this, noteId] { return openNoteId() == noteId; });
  const std::function<QCoro::Task<>(QString)> generate = inputs_.generateAction;
  std::exception_ptr failure;
  try {
    co_await generate(noteId);
  } catch (...) {
    failure = std::current_exception();
  }
  life.check();
  if (failure) {
    // The failure stands where the output's message goes, not in the notice, and the output
    // already shown is left alone.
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
  // Builds the kind of reference that openSource() takes: block id and version for text and files,
  // recording and segment for transcripts. Any other kind gives none.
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
      // Left out for blocks without an asset, so openSource() does not compare assets for them.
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
  const Lifetime life(this, [this, noteId] { return openNoteId() == noteId; });
  std::optional<Value> hit = std::move(selectedHit);
  if (!hit) {
    if (!inputs_.relatedPassages) co_return;
    const std::function<QCoro::Task<std::optional<Value>>(QString, QString)> ask = inputs_.relatedPassages;
    try {
      hit = co_await ask(std::move(text), noteId);
    } catch (...) {
      // A failed search counts as nothing found and ends quietly.
      hit.reset();
    }
  }
  life.check();
  if (!hit || textOf(field(*hit, "document_id")) != noteId) co_return;
  try {
    // Relies on the check above: the tie requires noteId to be the open note, so openRecord_ has a
    // value.
    Value record = *openRecord_;
    const QString kind = textOf(field(*hit, "kind"));
    if (kind == QLatin1String("text") || kind == QLatin1String("file")) {
      // The reference will carry the block's version, which openSource() compares with its own
      // fresh read. The record on show could already be behind.
      record = co_await life(documents().get(noteId));
    }
    const std::optional<Value> target = relatedTarget(*hit, record, recordings());
    if (!target) {
      showNotice(QStringLiteral("This passage has changed. Search again to find the current text."));
      co_return;
    }
    co_await openSource(*target, noteId, false);
  } catch (...) {
    if (life) {
      showNotice(QStringLiteral("The related passage could not be opened. Your note is unchanged."));
    }
  }
}

// Several calls within one turn of the event loop lead to a single signal. The mark is lowered
// before the signal goes out, so a receiver can ask for the next update.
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
  // Emptied first, so a second call does nothing. The timer below hangs on the sheet and not on
  // this state, and so it still closes the sheet when the destructor made the call.
  QPointer<QDialog> sheet = std::exchange(sheet_, nullptr);
  if (!sheet) return;
  // After the frame, unless the sheet has gone meanwhile.
  QTimer::singleShot(0, sheet, [sheet] {
    if (sheet && sheet->isVisible()) sheet->close();
  });
}

namespace {

QCoro::Task<> openAfterTheFrame(DocumentsWorkspaceState& state, QString noteId, Value hit) {
  const Lifetime life(&state);
  co_await life(afterOneTurn());
  // Read before the hit is moved away. A hit with a recording plays just its segment; one without
  // it takes the way of the blocks.
  const bool segmentOnly = field(hit, "recording_id").is_string();
  co_await state.openSource(std::move(hit), std::move(noteId), true, segmentOnly);
}

}  // namespace

QCoro::Task<> DocumentsWorkspaceState::openFromNotebook(QString noteId, std::optional<Value> hit) {
  // A hit with a source_kind is a search result and goes through openSearchHit(). Anything else is
  // itself a source, opened and played once the note is selected.
  if (hit && !field(*hit, "source_kind").is_null()) {
    const std::shared_ptr<const Value> shared = std::make_shared<const Value>(std::move(*hit));
    co_await openSearchHit(shared, true);
    co_return;
  }
  const Lifetime life(this);
  co_await life(select(noteId));
  if (!hit) co_return;
  co_await openAfterTheFrame(*this, std::move(noteId), std::move(*hit));
}

// The library's operations of the workspace state.

NoteRows DocumentsWorkspaceState::visibleSummaries() const {
  // `shown` holds positions in the list, not copies. For "Budget", "Trip" and "budget 2" the
  // filter "BUD" gives 0 and 2, and an empty filter gives every position.
  NoteRows rows{summaries_, {}};
  const QString find = titleFilter_.toLower();
  rows.shown.reserve(summaries_->size());
  if (!find.isEmpty() && foldedTitles_.size() != summaries_->size()) {
    // Once per list: each letter typed then reads them as they are.
    foldedTitles_.clear();
    foldedTitles_.reserve(summaries_->size());
    for (const Value& note : *summaries_) foldedTitles_.push_back(textOf(field(note, "title")).toLower());
  }
  for (std::size_t i = 0; i < summaries_->size(); ++i) {
    if (find.isEmpty() || foldedTitles_[i].contains(find)) rows.shown.push_back(i);
  }
  return rows;
}

void DocumentsWorkspaceState::setTitleFilter(QString text) {
  titleFilter_ = std::move(text);
  emit rowsChanged();
}

QCoro::Task<> DocumentsWorkspaceState::chooseChip(QString label) {
  // "Starred" is the library scope with the pinned filter, and "All" the same scope without it.
  // Any other label in lower case becomes the scope itself, so chip labels and scopes have to
  // agree. The redraw shows the choice before the reply comes.
  starredFilter_ = label == QLatin1String("Starred");
  libraryScope_ = (label == QLatin1String("All") || starredFilter_) ? QStringLiteral("library") : label.toLower();
  redraw();
  co_await refresh();
}

QCoro::Task<> DocumentsWorkspaceState::sortBy(QString key) {
  sortKey_ = std::move(key);
  redraw();
  co_await refresh();
}

std::optional<NotebookFolder> DocumentsWorkspaceState::folderFor(const Value& note) const {
  // A note record holds its organisation in "document".
  const Value& document = field(note, "document");
  const std::string* id = notebookIdOf(document.is_object() ? document : note);
  // A note without a notebook and one whose notebook is not in the list both give no folder.
  const auto found = id != nullptr ? notebookAt_.find(*id) : notebookAt_.end();
  if (found == notebookAt_.end()) return std::nullopt;
  return notebooks_[found->second];
}

QCoro::Task<> DocumentsWorkspaceState::selectNotebook(NotebookSelection selection) {
  // One change shown for the note left and the notebook chosen.
  leaveNote();
  // Read before the selection is moved from in the next line.
  notebookOverview_ = selection.kind == NotebookSelection::Kind::notebook;
  notebookSelection_ = std::move(selection);
  // The lists are asked for first: the overview shown beside them asks
  // for its own after them.
  QCoro::Task<> listing = refresh();
  // refresh() has already run to its first wait, so its requests are out and the receivers of this
  // signal queue theirs behind them.
  emit notebookChosen();
  co_await std::move(listing);
}

QCoro::Task<> DocumentsWorkspaceState::newNotebook(QWidget* parent) {
  const Lifetime life(this);
  const std::optional<NotebookFolder> made = co_await life(editNotebookName(parent, notebookApi()));
  if (!made) co_return;
  // The chips go back to the whole library together with the choice, or the new notebook would be
  // listed through the filter set before.
  notebookSelection_ = NotebookSelection::of(made->id());
  starredFilter_ = false;
  libraryScope_ = QStringLiteral("library");
  redraw();
  co_await refresh();
}

namespace {

QCoro::Task<Records> listTitles(QPointer<DocumentsWorkspaceState> state) {
  if (!state) throw StorageFailure(QStringLiteral("cancelled"), QStringLiteral("The library has closed."));
  Value filter = Value::object();
  // A filter of its own, so the dialog offers the library's notes whatever notebook, chip or order
  // the list behind it shows.
  filter.set("scope", "library");
  filter.set("sort", "title");
  co_return co_await state->documents().list(filter);
}

QCoro::Task<> assignNotes(QPointer<DocumentsWorkspaceState> state, std::vector<Value> notes,
                          std::optional<QString> target) {
  if (!state) throw StorageFailure(QStringLiteral("cancelled"), QStringLiteral("The library has closed."));
  co_await state->notebookApi().assign(std::move(notes), std::move(target));
}

QCoro::Task<std::optional<NotebookFolder>> askNewNotebook(QPointer<QWidget> over,
                                                          QPointer<DocumentsWorkspaceState> state) {
  if (!state) co_return std::nullopt;
  co_return co_await editNotebookName(over, state->notebookApi());
}

// The dialogs of the library's operations, made outside their coroutines.
NotebookManager* makeManager(QPointer<DocumentsWorkspaceState> state, QWidget* parent) {
  return new NotebookManager(
      state->notebookApi(),
      [state](QString id) {
        if (state && state->inputs().sharingAction) {
          runDetached(runDetached(state->inputs().sharingAction(QStringLiteral("notebook"), std::move(id))));
        }
      },
      parent);
}

AddNotesToNotebook* makeAddNotes(QPointer<DocumentsWorkspaceState> state, const NotebookFolder& folder,
                                 QWidget* parent) {
  // `folder` belongs to a list that a refresh may replace while the dialog is open, so the save
  // action keeps its own copy of the id.
  const QString id = folder.id();
  return new AddNotesToNotebook(
      folder, state->notebooks(), [state] { return listTitles(state); },
      [state, id](std::vector<Value> notes) { return assignNotes(state, std::move(notes), id); }, parent);
}

MoveToNotebook* makeMove(QPointer<DocumentsWorkspaceState> state, std::vector<NotebookFolder> folders,
                         const Value& document, QWidget* parent) {
  std::vector<Value> notes;
  // The dialog works on lists of notes, so the single one goes in as a list. The action copies it
  // at each call and can therefore run more than once.
  notes.push_back(document);
  const QPointer<QWidget> over(parent);
  return new MoveToNotebook(
      std::move(folders), notebookOf(document),
      [state, notes](std::optional<QString> target) { return assignNotes(state, notes, std::move(target)); },
      [over, state] { return askNewNotebook(over, state); }, parent);
}

}  // namespace

QCoro::Task<> DocumentsWorkspaceState::manageNotebooks(QWidget* parent) {
  const Lifetime life(this);
  QPointer<NotebookManager> manager = makeManager(this, parent);
  // Taken before open(), so the end of the dialog cannot be missed.
  const Latch closed = whenFinished(manager);
  manager->open();
  // The manager goes even when this state has gone meanwhile.
  co_await closed;
  // The manager may already have gone with its parent, which the QPointer shows. What was done in
  // it is not reported back, so the note and the lists are read again in any case.
  if (manager) manager->deleteLater();
  life.check();
  co_await refreshCurrent();
}

QCoro::Task<> DocumentsWorkspaceState::addNotebookNotes(QWidget* parent) {
  if (notebookSelection_.kind != NotebookSelection::Kind::notebook) co_return;
  // Points into notebooks_ and holds until the next refresh. It is used up before the first wait
  // below.
  const NotebookFolder* folder = folderById(notebooks_, notebookSelection_.notebookId);
  if (!folder) co_return;
  const Lifetime life(this);
  AddNotesToNotebook* dialog = makeAddNotes(this, *folder, parent);
  const bool added = co_await life(AnsweringDialog::ask(dialog));
  if (!added) co_return;
  co_await refreshCurrent();
}

QCoro::Task<> DocumentsWorkspaceState::moveToNotebook(QWidget* parent, Value document) {
  const Lifetime life(this);
  const QPointer<QWidget> over(parent);
  std::vector<NotebookFolder> fresh;
  try {
    // Asked for anew rather than taken from notebooks_, which may be behind. The reply serves the
    // dialog alone.
    fresh = co_await life(notebookApi().list());
  } catch (...) {
    if (life) showFailure(std::current_exception());
    co_return;
  }
  // Goes through `over`, because the parent may have gone while the notebooks were read. The
  // dialog then has none.
  MoveToNotebook* dialog = makeMove(this, std::move(fresh), document, over);
  const bool moved = co_await life(AnsweringDialog::ask(dialog));
  if (!moved) co_return;
  co_await refreshCurrent();
}

}  // namespace zelvan::ui
