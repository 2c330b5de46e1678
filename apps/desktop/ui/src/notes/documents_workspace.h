// The library destination of the home screen: the list of notes with their
// notebooks on one side and the open note on the other. The state object
// holds the note list and the open note, loads and reloads them, opens a
// note, starts a recording attached to it and runs its text dialogs; the
// view composes the screen from it for wide and narrow windows.
//
// Engine replies come back in any order and late: every step takes a
// counter when it starts and, after each wait, applies its result only
// while the state still exists and the counter is unchanged.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <optional>
#include <vector>

#include "attachments/attachment_acquisition.h"
#include "channel/src/clock.h"
#include "engine/backend.h"
#include "json/value.h"
#include "library/notebooks.h"
#include "notes/documents.h"
#include "notes/note.h"
#include "notes/workspace_chrome.h"

class QMenu;
class QScrollArea;
class QVariantAnimation;
class QVBoxLayout;

namespace zelvan::ui {

class LocalSearchService;

// What the workspace uses of the shell around it: the theme's layout
// functions, the chrome's panels scope and the message strip. The home hands
// in the shell's own; this base follows the same rules in the normal
// density and finds the panels of a chrome around the workspace, if any.
class WorkspaceShell {
 public:
  virtual ~WorkspaceShell() = default;
  // The wide layout: a window at least 900 wide and 600 high.
  virtual bool desktop(const QWidget& view) const;
  // A nominal spacing in the current density.
  virtual qreal gap(const QWidget& view, qreal value) const;
  // The reading text: "IBMPlexSerif", 17.
  virtual QFont readingFont(const QWidget& view) const;
  virtual WorkspacePanels* panels(const QWidget& view) const;
  // The strip of one message above a workspace screen; its "Dismiss" calls
  // `onDismiss`. It raises an accessibility alert when shown.
  virtual QWidget* message(const QString& text, std::function<void()> onDismiss, QWidget* parent) const;
  // The factor of the user's text scaling (1 without one).
  virtual qreal textScale(const QWidget& view) const;
  // The length of a motion of `ms` milliseconds: 0 where motion is reduced.
  virtual int motionMs(const QWidget& view, int ms) const;

  static const WorkspaceShell& plain();
};

// The library's notebook filter.
struct NotebookSelection {
  enum class Kind { all, unfiled, notebook };
  Kind kind = Kind::all;
  QString notebookId;  // with Kind::notebook

  static NotebookSelection of(QString id) { return {Kind::notebook, std::move(id)}; }
  bool operator==(const NotebookSelection&) const = default;
};

// The values and actions the home gives the workspace, read at the time of use.
struct DocumentsWorkspaceInputs {
  std::shared_ptr<NotebookApi> backend;
  channel::Clock* clock = nullptr;
  // The file chooser and the clipboard attachments come from; none: the
  // system's.
  FileDialogs* fileDialogs = nullptr;
  ClipboardReader* clipboard = nullptr;
  // Opens the recording's own view with its tools.
  std::function<void(const Note&)> toolsAction;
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
  // The control that chooses where a note is processed, built by the home
  // and placed unchanged above the generate control.
  QPointer<QWidget> processingSelector;
  bool processingBusy = false;
  // Generates the notes of a note.
  std::function<QCoro::Task<>(QString noteId)> generateAction;
  // Creates or updates a notebook's overview.
  std::function<QCoro::Task<>(QString notebookId)> generateNotebookAction;
  // Its `changed()` signal tells of every change of the notebook.
  QPointer<QObject> changes;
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

// Rows of the note list: the loaded summaries, shared with the list that
// shows them, and the places of those shown.
struct NoteRows {
  std::shared_ptr<const Records> all = std::make_shared<const Records>();
  std::vector<std::size_t> shown;

  std::size_t size() const { return shown.size(); }
  bool empty() const { return shown.empty(); }
  const core::json::Value& operator[](std::size_t row) const { return (*all)[shown[row]]; }
};

class DocumentsWorkspaceState : public QObject {
  Q_OBJECT

 public:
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
  // keeps its selected source.
  QCoro::Task<> select(QString id, bool preserveSource = false);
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
  // Redraws only: the filter narrows the rows already loaded.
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
  int listRevision() const { return listRevision_; }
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
  // A source of a generated item is to be opened in the note.
  void sourceOpenRequested(const core::json::Value& source, const QString& documentId);
  // The narrow detail is to show its "Transcript" tab.
  void transcriptTabRequested(const QString& documentId);
  // A source block is to be shown: the block and the reloaded note record.
  void sourceBlockRequested(const core::json::Value& block, const core::json::Value& record);
  // The open note sheet is to redraw.
  void sheetRevisionChanged();

 private:
  void redraw() { emit changed(); }
  void showFailure(std::exception_ptr failure);
  struct AcquisitionRun;
  AttachmentCancelled acquisitionCancelled(std::shared_ptr<AcquisitionRun> run);
  static QCoro::Task<> importAcquired(QPointer<DocumentsWorkspaceState> self, std::shared_ptr<AcquisitionRun> run,
                                      AttachmentCancelled cancelled, AcquiredAttachment attachment);
  QCoro::Task<> reloadAfterAcquisition(std::shared_ptr<AcquisitionRun> run);
  void showNotice(const QString& text);
  // The transcript flags for a passage opened in the transcript.
  void openTranscript();

  DocumentsWorkspaceInputs inputs_;
  std::unique_ptr<Documents> documents_;
  std::unique_ptr<Notebooks> notebookApi_;

  std::vector<NotebookFolder> notebooks_;
  NotebookSelection notebookSelection_;
  bool notebookOverview_ = false;
  int listRevision_ = 0;
  std::shared_ptr<const Records> summaries_ = std::make_shared<const Records>();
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
  int sourceCounter_ = 0;
  int attachmentToken_ = 0;
  bool attaching_ = false;
  std::unique_ptr<SystemAttachmentAcquisition> acquisition_;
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

// The transcript beside the note's tabs: laid out at its full width, of
// which a window slides open from the left edge; closed, it is hidden but
// keeps its content and state.
class SlidingTranscriptPanel final : public QWidget {
  Q_OBJECT

 public:
  // `fraction` is how far it stands open at first.
  SlidingTranscriptPanel(QWidget* child, const WorkspaceShell& shell, qreal fraction, QWidget* parent = nullptr);
  void set(bool open, qreal width);
  bool open() const { return open_; }
  qreal fraction() const { return fraction_; }
  qreal panelWidth() const { return width_; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void apply(qreal fraction);

  const WorkspaceShell& shell_;
  QWidget* content_;
  QVariantAnimation* motion_;
  bool open_ = false;
  qreal fraction_ = 0;
  qreal width_ = 0;
};

// The screen: redrawn from its state on every change and on every resize.
class DocumentsWorkspace final : public QWidget {
  Q_OBJECT

 public:
  DocumentsWorkspace(DocumentsWorkspaceInputs inputs, const WorkspaceShell& shell = WorkspaceShell::plain(),
                     QWidget* parent = nullptr);
  ~DocumentsWorkspace() override;

  DocumentsWorkspaceState& state() { return *state_; }
  void setInputs(DocumentsWorkspaceInputs inputs);

  // How the last redraw laid the workspace out.
  bool wide() const { return wide_; }
  bool inFront() const;
  // True exactly when the layout is narrow, the workspace is in front and
  // a note or the notebook overview is open.
  bool showsNarrowDetail() const { return narrowDetail_; }

  // The card of one block of a note record.
  QWidget* block(const core::json::Value& block, const core::json::Value& record, QWidget* parent);

  // The open note's detail as last laid out: its width, whether the
  // transcript is docked and whether the tabs scroll.
  bool wideDetail() const { return wideDetail_; }
  int detailWidth() const { return detailWidth_; }
  bool transcriptDocked() const { return docked_; }
  bool tabsScroll() const { return tabsScroll_; }
  // Opens the note sheet of the open note, unless one is open.
  void showNoteSheet(bool processing = false);
  // Widgets kept by their key while the key is in use.
  QWidget* keyedWidget(const QString& key) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Escape and Alt+Left on the narrow note view go back to the library.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Without an owner's own, related passages are asked in the dialog over
  // this workspace.
  DocumentsWorkspaceInputs withRelatedPassages(DocumentsWorkspaceInputs inputs);
  void build();
  QWidget* library(QWidget* parent);
  // The selected notebook's overview in the detail area, kept by the
  // notebook's id.
  QWidget* notebookDetail(QWidget* parent);
  // The open note's header: the wide one, or the narrow bar.
  QWidget* noteHeader(bool wide, QWidget* parent);
  QMenu* noteMenu(bool wide, QWidget* parent);
  QWidget* detail(bool wide, QWidget* parent);
  QWidget* blocksDetail(bool files, bool mobile, bool summary, QWidget* parent);
  QWidget* outputSection(const QString& key, QWidget* parent);
  QWidget* sectionPage(const QString& key, QWidget* parent);
  QWidget* summaryArea(bool mobile, QWidget* page);
  QWidget* addControls(bool files, QWidget* page);
  QWidget* audioCard(const core::json::Value& block, const core::json::Value& record, QWidget* parent);
  // The widget under `key`, made once while the key stays in use.
  QWidget* keyed(const QString& key, const std::function<QWidget*()>& make);
  // The note's transcript view with the current inputs; `inPanel` when it
  // sits in the sliding panel.
  QWidget* transcriptView(const QString& id, bool inPanel);
  // The "Action items" page of a note: its task board.
  QWidget* actionItems(const QString& id);
  void showSourceBlock(const core::json::Value& block, const core::json::Value& record);
  // The detail inside the open note's translation surface.
  QWidget* translated(QWidget* detail, QWidget* parent);
  static QWidget* placeholderPage(const QString& name, const QString& text);
  // The side panel's width for a detail width: 0.43 of it, 300 to 430.
  static qreal panelWidth(int width);
  int availableDetailWidth() const;
  // What a resize may change of the detail's layout.
  std::tuple<bool, bool, bool> detailLayout(int width) const;

  const WorkspaceShell& shell_;
  std::unique_ptr<DocumentsWorkspaceState> state_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  bool wide_ = false;
  bool narrowDetail_ = false;
  bool wideDetail_ = false;
  int detailWidth_ = 0;
  bool docked_ = false;
  bool tabsScroll_ = false;
  std::map<QString, QPointer<QWidget>> keyed_;
  std::set<QString> usedKeys_;
  // The selected tab and the block lists' scroll positions, by key.
  std::map<QString, int> tabIndex_;
  std::map<QString, int> scrollOf_;
  QPointer<SlidingTranscriptPanel> panel_;
  QString panelNote_;
};

}  // namespace zelvan::ui
