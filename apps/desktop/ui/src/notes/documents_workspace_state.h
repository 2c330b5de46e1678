// The state of the library destination of the home screen: it holds the
// note list and the open note, loads and reloads them, opens a note,
// starts a recording attached to it and runs its text dialogs; the view
// (documents_workspace.h) composes the screen from it.
//
// Engine replies come back in any order and late: every step takes a
// counter when it starts and, after each wait, applies its result only
// while the state still exists and the counter is unchanged.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attachments/attachment_acquisition.h"
#include "channel/src/clock.h"
#include "engine/backend.h"
#include "engine/change_signal.h"
#include "json/value.h"
#include "library/note_list.h"
#include "library/notebooks.h"
#include "notes/documents.h"
#include "notes/workspace_chrome.h"
#include "records/note.h"

namespace zelvan::ui {

class LocalSearchService;

// The values and actions the home gives the workspace, read at the time of use.
struct DocumentsWorkspaceInputs {
  std::shared_ptr<NotebookApi> backend;
  channel::Clock* clock = nullptr;
  // The file chooser and the clipboard attachments come from; none: the
  // system's.
  FileDialogs* fileDialogs = nullptr;
  ClipboardReader* clipboard = nullptr;
  // The device's resources, read for image thumbnails; none: the requests
  // carry none and the engine defers them.
  ResourceReader resources;
  // Opens the recording's own view with its tools.
  std::function<void(const Note&)> toolsAction;
  // The titles renamed recordings show.
  TitleOverride titleOverride;
  // Told the new title of a recording's note the workspace renamed.
  std::function<void(QString recordingId, QString title)> recordingRenamed;
  // Told, at the first list load and at the first after the notes
  // changed, the titles the user gave the notes of recordings, archived and
  // trashed ones included, by recording.
  std::function<void(std::map<QString, QString> titles)> recordingTitlesListed;
  int recordingCount = 0;
  // Starts a new recording attached to the note.
  std::function<QCoro::Task<>(QString noteId)> recordAction;
  bool canRecord = false;
  bool recordingActive = false;
  // The note the home wants shown.
  std::optional<QString> noteId;
  // A search hit to open: a new pointer is a new hit, whatever it holds.
  std::shared_ptr<const core::json::Value> searchHit;
  int changeCounter = 0;
  bool exportAllowed = false;
  int newNoteRequest = 0;
  // Told the id of every note that was opened.
  std::function<void(QString noteId)> selectionReport;
  // Told when the workspace went back to the library: no note is wanted.
  std::function<void()> libraryReport;
  // The control that chooses where a note is processed, built by the home
  // and placed unchanged above the generate control.
  QPointer<QWidget> processingSelector;
  // Makes a selector limited to this device, for the notebook overview, or
  // gives the one it made before the home's present state.
  std::function<QWidget*(QWidget* parent, QWidget* current)> localProcessingSelector;
  bool processingBusy = false;
  // What the running processing does, where it runs.
  QString processingDescription;
  // Generates the notes of a note.
  std::function<QCoro::Task<>(QString noteId)> generateAction;
  // Creates or updates a notebook's overview.
  std::function<QCoro::Task<>(QString notebookId)> generateNotebookAction;
  // Its `changed()` signal tells of every change of the notebook.
  QPointer<ChangeSignal> changes;
  // Opens the note's processing choices (the narrow layout's button).
  std::function<void(QString noteId)> processingOptionsAction;
  // The sharing status control of a note: the kind "note", its id and its
  // notebook (none when unfiled).
  std::function<QWidget*(const QString& kind, const QString& id, std::optional<QString> notebookId, QWidget* parent)>
      sharingStatusMaker;
  // The player panel of a note's recordings.
  std::function<QWidget*(const std::vector<Note>& recordings, QWidget* parent)> playerMaker;
  // Plays a recording from a time, or only the stretch between two times
  // (ms).
  std::function<void(const Note&, std::int64_t startMs)> playAction;
  std::function<void(const Note&, std::int64_t startMs, std::int64_t endMs)> playSegmentAction;
  // The search service the transcript finds passages with.
  LocalSearchService* search = nullptr;
  // Opens the sharing screen of a "note" or a "notebook".
  std::function<QCoro::Task<>(QString kind, QString id)> sharingAction;
  // Opens the shared-with-me screen.
  std::function<void()> sharedWithMeAction;
  // Asks for the related passages of a text in a note and answers the one
  // the user chose, or none.
  std::function<QCoro::Task<std::optional<core::json::Value>>(QString text, QString noteId)> relatedPassages;
};

class DocumentsWorkspaceState : public QObject {
  Q_OBJECT

 public:
  // The output message of a note opened while a recording runs, whose
  // output the engine gives once the recording has ended.
  static inline const QString kOutputAfterRecording = QStringLiteral("Generated notes show after recording.");

  // Starts (queued, on the next turn of the event loop): the list load, then
  // the search hit or note id input.
  explicit DocumentsWorkspaceState(DocumentsWorkspaceInputs inputs, QObject* parent = nullptr);
  // Drops attachment work in flight and tells the last narrow-detail report
  // that this workspace shows no detail any more.
  ~DocumentsWorkspaceState() override;

  // New inputs from the home, compared with the previous ones in order:
  // the new-note request, the search hit (else the note id), then the
  // change counter, recording count and the end of a capture.
  void setInputs(DocumentsWorkspaceInputs inputs);
  const DocumentsWorkspaceInputs& inputs() const { return inputs_; }

  // Opens the note `id`; with `preserveSource`, a reload of the open note
  // keeps its selected source. While a recording runs, the note shows as
  // soon as it has answered and its output follows.
  QCoro::Task<> select(QString id, bool preserveSource = false);
  // `select` for the note the inputs ask for, told once it is shown.
  QCoro::Task<> selectAsked(QString id);
  // Loads the note summaries and the notebooks together; the newest load wins.
  QCoro::Task<> refresh();
  // `refresh`, then the open note again, keeping its selected source.
  QCoro::Task<> refreshCurrent();
  // Opens the note of a search hit and, for a transcript hit or a source
  // passage hit ({"kind": "source_passage", "document_id", "source"}), the
  // passage in its transcript. A hit is followed only while it is still the
  // search hit input, unless it comes from the notebook overview.
  QCoro::Task<> openSearchHit(std::shared_ptr<const core::json::Value> hit, bool fromNotebook = false);
  // Opens a source reference inside the open note `id`: a transcript
  // passage in the transcript (and plays it, with `play`; with
  // `segmentOnly` only its stretch plays and the transcript stays), or a
  // block in the "Source" dialog. What fails is the workspace notice.
  QCoro::Task<> openSource(core::json::Value source, QString id, bool play = true, bool segmentOnly = false);
  // Makes a new note in the selected notebook and opens it.
  QCoro::Task<> create();
  // Starts a recording attached to the open note, once at a time.
  QCoro::Task<> record();
  // The note text dialog: rename (`title`), edit a text block (`block`), or
  // add text. `parent` is the view the dialog opens over.
  QCoro::Task<> edit(QWidget* parent, std::optional<core::json::Value> block = std::nullopt,
                     std::optional<core::json::Value> document = std::nullopt, bool title = false);
  // Closes the open note and goes back to the note list.
  void backToLibrary();

  // The library pane's filters and notebooks.
  // The note summaries whose title holds the title filter, any case.
  NoteRows visibleSummaries() const;
  const QString& titleFilter() const { return titleFilter_; }
  // Redraws the list only (`rowsChanged`): the filter narrows the rows
  // already loaded.
  void setTitleFilter(QString text);
  // "All", "Starred", "Archived" or "Trash", then the list again.
  QCoro::Task<> chooseChip(QString label);
  QCoro::Task<> sortBy(QString key);
  // Closes the open note, takes the selection and loads the list; a
  // notebook's overview shows.
  QCoro::Task<> selectNotebook(NotebookSelection selection);
  // The name dialog, then the new notebook selected in the library scope.
  QCoro::Task<> newNotebook(QWidget* parent);
  // The "Notebooks" dialog; everything again once it has closed.
  QCoro::Task<> manageNotebooks(QWidget* parent);
  // Adds library notes to the selected notebook.
  QCoro::Task<> addNotebookNotes(QWidget* parent);
  // Opens a note from the notebook overview: a search hit through
  // `openSearchHit`, else the note and, after the frame, the passage (only
  // its stretch plays when it names a recording).
  QCoro::Task<> openFromNotebook(QString noteId, std::optional<core::json::Value> hit = std::nullopt);
  // The loaded notebook of a note record or summary, if any.
  std::optional<NotebookFolder> folderFor(const core::json::Value& note) const;

  // The open note's actions.
  // Sets one organisation flag ("pinned", "archived", "trashed") of the
  // open note from what it shows now; everything again afterwards.
  QCoro::Task<> organize(QString key, bool value);
  void setNoteListHidden(bool hidden);
  // The transcript flag the header's button follows: the docked flag in a
  // detail area of 730 or more, else the sliding one.
  bool governingTranscript() const;
  void flipGoverningTranscript();
  // Whether copies may leave the notebook now.
  bool exportPossible() const;
  // The export sheet of the open note, when export is possible.
  QCoro::Task<> exportNote(QWidget* parent);
  // The saved versions of the open note's output.
  QCoro::Task<> showVersions(QWidget* parent);
  // Moves a note to another notebook, listed afresh.
  QCoro::Task<> moveToNotebook(QWidget* parent, core::json::Value document);
  // The generate action for the open note; a failure is the output message.
  QCoro::Task<> generateNote(QString noteId);
  // Opens the place of a related passage of the open note: the one given,
  // else the one chosen among the related passages of `text`.
  QCoro::Task<> findRelatedPassages(QString text, QString noteId,
                                    std::optional<core::json::Value> selectedHit = std::nullopt);

  // The note sheet's bookkeeping: at most one sheet, redrawn once per frame.
  QDialog* noteSheet() const { return sheet_; }
  int sheetRevision() const { return sheetRevision_; }
  void updateActionsSheet();
  void dismissNoteSheet();
  void dismissNotice();
  // The side panel's and the in-place transcript's flags.
  void setTranscriptFlags(bool docked, bool sliding);
  // One acquisition: given the import of one attachment and the test of
  // cancellation, it answers the number of attachments handed over.
  using AcquisitionOperation = std::function<QCoro::Task<int>(AttachmentConsumer, AttachmentCancelled)>;
  // Runs one acquisition at a time for the open note; it is cancelled once
  // the note is left, the backend changes or the attachment is cancelled.
  QCoro::Task<> runAcquisition(AcquisitionOperation operation);
  // Takes attachments into the open note.
  QCoro::Task<> acquire(AttachmentAction action);
  SystemAttachmentAcquisition& acquisition();
  // The view whose window the file dialogs open over, and give the
  // keyboard back to when they close.
  void setDialogParent(QWidget* parent) { dialogParent_ = parent; }
  // Asks once for the photos of an interrupted selection (none on the
  // desktop); while some wait, a banner offers to add them.
  QCoro::Task<> restorePhotos();
  std::size_t recoveredPhotos() const;
  // Drops the running acquisition when it next checks its token.
  void cancelAttachment();
  bool attaching() const { return attaching_; }

  Documents& documents();
  Notebooks& notebookApi();

  // The recordings of the open note, in the record's order.
  std::vector<Note> recordings() const;
  // The current output's "output" map, or none.
  std::optional<core::json::Value> output() const;
  std::optional<QString> openNoteId() const;

  // Redrawn on every change.
  const std::vector<NotebookFolder>& notebooks() const { return notebooks_; }
  const NotebookSelection& notebookSelection() const { return notebookSelection_; }
  void setNotebookSelection(NotebookSelection selection);
  bool notebookOverview() const { return notebookOverview_; }
  const Records& summaries() const { return *summaries_; }
  const std::optional<core::json::Value>& openRecord() const { return openRecord_; }
  const std::optional<QString>& notice() const { return notice_; }
  const QString& libraryScope() const { return libraryScope_; }
  bool starredFilter() const { return starredFilter_; }
  const QString& sortKey() const { return sortKey_; }
  bool dockedTranscript() const { return dockedTranscript_; }
  bool noteListHidden() const { return noteListHidden_; }
  bool slidingTranscript() const { return slidingTranscript_; }
  // The passage the transcript highlights; a new object is a new passage.
  const std::shared_ptr<const core::json::Value>& selectedSource() const { return selectedSource_; }
  const std::optional<core::json::Value>& currentOutput() const { return currentOutput_; }
  const std::optional<QString>& outputMessage() const { return outputMessage_; }
  bool loading() const { return loading_; }
  bool recordStarting() const { return recordStarting_; }
  int selectionCounter() const { return selectionCounter_; }
  int sourceCounter() const { return sourceCounter_; }
  int attachmentToken() const { return attachmentToken_; }

  // The filter of the note list, from the library fields.
  core::json::Value listFilter() const;
  // A failure as the workspace shows it.
  static QString failureText(std::exception_ptr failure);

 signals:
  void changed();
  // Only the rows of the note list changed (the title filter, or a list
  // that came back for the same notebooks): the list redraws, the rest of
  // the workspace stays.
  void rowsChanged();
  // A load of the library answered, whatever it changed.
  void listed();
  // Only the notebook selection changed and the open note closed: the
  // library pane and the detail follow, the rest of the workspace stays.
  void notebookChosen();
  // A source of a generated item is to be opened in the note.
  void sourceOpenRequested(const core::json::Value& source, const QString& documentId);
  // The narrow detail is to show its "Transcript" tab.
  void transcriptTabRequested(const QString& documentId);
  // A search hit's note, and its passage where it has one, is shown: the
  // keyboard goes to it.
  void hitShown(const QString& documentId);
  // A source block is to be shown: the block and the reloaded note record.
  void sourceBlockRequested(const core::json::Value& block, const core::json::Value& record);
  // The open note sheet is to redraw.
  void sheetRevisionChanged();
  // Only the revision of the inputs changed: the views that load by it
  // follow it, nothing else redraws.
  void revisionChanged();
  // Only whether a recording may start or runs, processing runs or export
  // is allowed changed: the controls that follow them change in place.
  void controlsChanged();
  // A note just made is shown: the keyboard focus goes to it.
  void madeNoteShown();
  // A note asked for from elsewhere (a task's link to its note) is shown.
  void askedNoteShown(const QString& documentId);
  // The open note shows the blocks an acquisition added to it (the ids in
  // the note's order): they are brought into view.
  void blocksAdded(const QStringList& blockIds);
  // An acquisition ended having added nothing (refused, failed, cancelled).
  void nothingAdded();

 private:
  void redraw() { emit changed(); }
  // `backToLibrary` without its redraw.
  void leaveNote();
  // The two inputs differ at most in their revision, their note id and
  // their actions.
  static bool sameShownInputs(const DocumentsWorkspaceInputs& a, const DocumentsWorkspaceInputs& b);
  // The same, whether a recording may start or runs, processing runs and
  // export is allowed apart: what only the controls' states show.
  static bool sameDrawnInputs(const DocumentsWorkspaceInputs& a, const DocumentsWorkspaceInputs& b);
  // The open note shows its recordings' player under these inputs: while
  // no capture runs.
  bool showsPlayer(const DocumentsWorkspaceInputs& inputs) const;
  void showFailure(std::exception_ptr failure);
  // An opening whose note has answered and whose output has not.
  struct AwaitingOutput {
    int opening = 0;
    QString id;
    bool keepSource = false;
    core::json::Value record;
  };
  // Shows the note of the opening under way that waits for its output.
  void showAwaitingNote();
  // The current output of a note, or none and the failure's text.
  QCoro::Task<std::pair<std::optional<core::json::Value>, std::optional<QString>>> loadOutput(QString id);
  // The output of opening `opening`, shown once it has answered.
  QCoro::Task<> followOutput(int opening, QString id);
  void showOutput(std::optional<core::json::Value> output, std::optional<QString> message);
  struct AcquisitionRun;
  AttachmentCancelled acquisitionCancelled(std::shared_ptr<AcquisitionRun> run);
  static QCoro::Task<> importAcquired(QPointer<DocumentsWorkspaceState> self, std::shared_ptr<AcquisitionRun> run,
                                      AttachmentCancelled cancelled, AcquiredAttachment attachment);
  QCoro::Task<> reloadAfterAcquisition(std::shared_ptr<AcquisitionRun> run);
  void showNotice(const QString& text);
  // Tells the home the titles the user gave the notes of recordings.
  QCoro::Task<> readRecordingTitles();
  // The transcript flags for a passage opened in the transcript.
  void openTranscript();

  DocumentsWorkspaceInputs inputs_;
  std::unique_ptr<Documents> documents_;
  std::unique_ptr<Notebooks> notebookApi_;

  std::vector<NotebookFolder> notebooks_;
  // The place of each of `notebooks_` by its id, as the note records
  // write it: a row's notebook is found without a copy of its id.
  std::map<std::string, std::size_t> notebookAt_;
  NotebookSelection notebookSelection_;
  bool notebookOverview_ = false;
  int listRevision_ = 0;
  // The titles of recordings' notes are to be read with the next list.
  bool recordingTitlesStale_ = true;
  int titlesRead_ = 0;
  std::shared_ptr<const Records> summaries_ = std::make_shared<const Records>();
  // The summaries' titles in lower case, for the title filter; made when it
  // first filters a list.
  mutable std::vector<QString> foldedTitles_;
  std::optional<core::json::Value> openRecord_;
  std::optional<QString> notice_;
  QString libraryScope_ = QStringLiteral("library");
  bool starredFilter_ = false;
  QString sortKey_ = QStringLiteral("updated");
  bool dockedTranscript_ = true;
  bool noteListHidden_ = false;
  bool slidingTranscript_ = false;
  std::shared_ptr<const core::json::Value> selectedSource_;
  std::optional<core::json::Value> currentOutput_;
  std::optional<QString> outputMessage_;
  bool loading_ = true;
  bool recordStarting_ = false;
  int selectionCounter_ = 0;
  int settledSelection_ = 0;  // the last opening that finished, shown or failed
  std::optional<QString> selecting_;  // the note of the last opening
  std::optional<AwaitingOutput> awaitingOutput_;
  int sourceCounter_ = 0;
  int attachmentToken_ = 0;
  bool attaching_ = false;
  std::unique_ptr<SystemAttachmentAcquisition> acquisition_;
  QPointer<QWidget> dialogParent_;
  // How the note's detail was last built: wide or narrow, and its width.
  bool detailWide_ = true;
  int detailWidth_ = 0;
  QString titleFilter_;
  QPointer<QDialog> sheet_;
  int sheetRevision_ = 0;
  bool sheetRefreshMark_ = false;

  friend class DocumentsWorkspace;
  QPointer<WorkspacePanels> detailReport_;
};

}  // namespace zelvan::ui
