// The main screen once the notebook is unlocked: the workspace chrome with
// its six destinations (library, record, tasks, search, settings, devices),
// the account and sync lines, the controller's message, the working row of
// a running operation, and the slots of the recording area. Its state ties
// the destinations together (which one is shown, which document the
// documents workspace opens and where, whether the focused recording view
// or the recording overlay is open) and is the one listener of the
// application's lifecycle and of memory warnings, which it passes on to the
// controller's services. It answers the capture surface's commands, and it
// shuts the controller down when it goes.
#pragma once

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "capture/capture_snapshot.h"
#include "capture/capture_surface.h"
#include "channel/src/registry.h"
#include "engine/lifecycle_policy.h"
#include "engine/platform_signals.h"
#include "generation/device_resources.h"
#include "home/recording_actions.h"
#include "json/value.h"
#include "records/note.h"
#include "settings/settings_screen.h"
#include "widgets/reading_order.h"
#include "widgets/workspace_message.h"


class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace zelvan::ui {

class Documents;
class FileDialogs;
struct DocumentsWorkspaceInputs;
class DocumentsWorkspace;
class ShownPageStack;
class ModelSetupState;
class ModelSetupStatus;
class NotebookController;
class NotebookHome;
class ProcessingBackgroundNotice;
class RecordingShortcuts;
class VaultAccess;
class WorkspaceChrome;
class WorkspaceShell;
class FleetPairing;

// The capture as the controller and its coordinator report it.
CaptureSnapshot captureSnapshot(const NotebookController& controller);

// The newest finished recording of the controller's list, or none.
std::optional<Note> latestRecording(const std::vector<Note>& notes);

// The views that other screens own, each made once into the place the home
// gives it; a maker left empty leaves its place empty.
struct HomePages {
  using Maker = std::function<QWidget*(NotebookHome& home, QWidget* parent)>;
  // The focused recording view of the library page (library and detail).
  Maker recordingView;
  // Page 1, the recording panel in page form; the desktop layout's
  // recording overlay; the narrow layout's recording banner; the player
  // strip under the pages; the quick recording menu of the title bar.
  Maker capturePage, overlay, banner, playerStrip, quickMenu;
  // Pages 2, 3 and 5.
  Maker tasks, search, devices;
  // What the settings screen of page 4 takes besides the controller and
  // the vault access; without a vault access the page is empty.
  SettingsScreenInputs settings;
  // The player of the documents workspace, given the recordings.
  std::function<QWidget*(const std::vector<Note>& recordings, QWidget* parent)> player;
  // The content of the fleet pairing dialog; it closes its dialog itself.
  std::function<QWidget*(FleetPairing& fleet, QDialog* dialog)> fleetPrompt;
  // The views of other screens that the actions on a recording show.
  RecordingActionViews actions;
};

// What the home takes of the platform; none gives the toolkit's lifecycle
// and memory warnings from the host's resource readings.
struct HomePlatform {
  // The capture surface's channel: calls to the surface, and the surface's
  // calls (both must outlive the home).
  channel::Registry* surface = nullptr;
  channel::Registry* surfaceIncoming = nullptr;
  // Sources that the home does not own.
  LifecycleSource* lifecycle = nullptr;
  MemoryWarnings* memoryWarnings = nullptr;
  // Read for the memory warnings when no source is given; with neither,
  // no warning comes.
  ResourceReader resources;
  // The file dialogs; none gives the desktop's.
  FileDialogs* fileDialogs = nullptr;
};

class NotebookHome final : public QWidget, public RecordingHome {
  Q_OBJECT

 public:
  // The controller (and the vault access, when given) must outlive the
  // home, which shuts the controller down when it goes.
  NotebookHome(NotebookController& controller, VaultAccess* vaultAccess, HomePlatform platform, HomePages pages,
               QWidget* parent = nullptr);
  ~NotebookHome() override;

  NotebookController& controller() const override { return controller_; }
  VaultAccess* vaultAccess() const { return vaultAccess_; }
  const std::shared_ptr<Documents>& documents() const override { return documents_; }
  FileDialogs& fileDialogs() const override;
  bool disposed() const override { return disposed_; }
  // The actions on a recording or a document (rename, notes, correction,
  // delete, exports, sharing, generation).
  RecordingActions& actions() const { return *actions_; }

  // Shows a destination; "Record" in the desktop layout opens the overlay.
  void navigate(int index);
  // Opens a document in the documents workspace; a search hit ("document_id"
  // and where inside it) or a task's source ("document_id") there too.
  void openDocument(const QString& documentId);
  void openSearchHit(const core::json::Value& hit);
  void openSourcePassage(const core::json::Value& source);
  // The number of generations over the controller's recordings: the task
  // board reloads when it changes.
  int recordingGenerations() const;
  // Opens the note document of a recording, as one controller operation;
  // not where a destination was chosen since `navigations` (by default,
  // since now), which is the newer choice.
  QCoro::Task<> openRecordingNote(Note note);
  QCoro::Task<> openRecordingNote(Note note, int navigations);
  // The destinations chosen so far.
  int navigations() const { return navigations_; }
  // The focused view's "Back to note".
  void backToNote();
  // Shows again what the home reads of services it does not listen to (the
  // sharing status of its notes).
  void sharingChanged() { rebuild(); }
  // The chrome's "New note".
  void newNote();
  // The recording shortcut's action.
  void shortcutPressed();
  // The capture surface's command handler and state provider.
  QCoro::Task<> surfaceCommand(QString command);
  CaptureSurfaceState surfaceState() const;

  // The state.
  bool recordingViewOpen() const { return recordingViewOpen_; }
  int selectedDestination() const { return selectedDestination_; }
  const std::shared_ptr<const core::json::Value>& workspaceTarget() const { return workspaceTarget_; }
  int workspaceRevision() const { return workspaceRevision_; }
  const std::optional<QString>& openDocumentId() const { return openDocumentId_; }
  bool fleetPromptShowing() const { return fleetPromptShowing_; }
  bool capturePanelOpen() const { return capturePanelOpen_; }
  bool capturePanelCollapsed() const { return capturePanelCollapsed_; }
  const std::optional<QString>& lastCaptureId() const { return lastCaptureId_; }
  const std::optional<LifecycleState>& lifecycleState() const { return lifecycleState_; }
  // The lifecycle and memory warnings that the home hears (none until
  // built), for the pages it opens.
  LifecycleSource* lifecycleSource() const override { return lifecycle_; }
  MemoryWarnings* memoryWarnings() const override { return memoryWarnings_; }
  // The desktop or narrow layout, and the page shown.
  bool desktop() const;
  int visiblePage() const;
  void setCapturePanelCollapsed(bool collapsed);
  // Closes the recording panel; from its page form, the library shows.
  void closeCapturePanel(bool leavePage = false);
  // Shows a recording in the focused recording view of the library.
  void openRecordingView(const Note& recording);
  // The saved-recording editor opened a document, or is done.
  void savedEditorOpened(const QString& documentId);
  void savedEditorDone(bool leavePage);
  // The notebook data changed elsewhere (the saved recording's note filed
  // in a notebook): the library reads it again.
  void notebookDataChanged();
  // The titles of recordings' notes, by recording: renamed here, shown
  // before the recordings list has reloaded, or read from the note list
  // (the recordings keep their own titles).
  const std::map<QString, QString>& titleOverrides() const { return titleOverrides_; }
  // The title of the recording's note, if it has one of its own.
  std::optional<QString> titleOverride(const QString& recordingId) const;
  // Raised whenever a title of `titleOverrides` changed.
  std::uint64_t titleRevision() const { return titleRevision_; }
  // `latestRecording` of the controller's list under its note's title,
  // found again only when the list or a title changed.
  const std::optional<Note>& latestRecording() const;
  void setTitleOverride(const QString& recordingId, QString title) override;
  // Takes the titles the note list gave recordings' notes.
  void takeListedTitles(const std::map<QString, QString>& titles);

  // What is shown.
  QWidget* homeWidget() override { return this; }
  WorkspaceChrome* chrome() const override { return chrome_; }
  ShownPageStack* pages() const { return pages_; }
  DocumentsWorkspace* documentsWorkspace() const { return documentsWorkspace_; }
  WorkspaceMessage* message() const { return message_; }
  QWidget* workingRow() const { return workingRow_; }
  QLabel* workingText() const { return workingText_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* backToNoteButton() const { return backToNote_; }
  QWidget* processingNoticeSlot() const { return noticeSlot_; }
  QWidget* bannerSlot() const { return bannerSlot_; }
  QWidget* playerStripSlot() const { return playerSlot_; }
  QWidget* overlaySlot() const { return overlaySlot_; }
  // The room the pages leave above them for the recording pill while it
  // shows.
  QWidget* pillRoom() const { return pillRoom_; }
  // Where the recording panel may lie, in the coordinates of the panel's
  // parent: below the title bar and above the player strip.
  QRect contentArea() const;
  QDialog* fleetPrompt() const { return fleetDialog_; }
  // The chrome's two status lines.
  QString accountLine() const;
  QString syncLine() const;

 signals:
  // The home has redrawn from its state and the controller's: the views
  // that other screens made into its places redraw too.
  void rebuilt();
  // The focused recording view was opened on a recording.
  void recordingViewOpened();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // Tab and Shift+Tab walk the screen in reading order: the sidebar, then
  // the page top to bottom, then the recording panel.
  bool focusNextPrevChild(bool next) override;

 private:
  class Shell;

  void build();
  QWidget* page(const HomePages::Maker& maker, QWidget* parent);
  // Makes the destination at `index` in its place, unless it is made.
  void makePage(int index);
  void changed();
  void rebuild();
  void placeOverlay();
  // The recording panel takes the keyboard focus once the user opened it;
  // Escape closes it (collapses it while a capture runs) and gives the
  // focus back to where it was.
  void focusOverlay();
  void escapeOverlay();
  // The keyboard back from the recording panel to the control that had it
  // before the panel took it, else to the first control of the page shown.
  void focusBackFromOverlay();
  void lifecycleChanged(LifecycleState state);
  void memoryWarning();
  void checkFleetPrompt();
  bool captureActive() const;
  DocumentsWorkspaceInputs workspaceInputs();
  void showDocumentAt(const QString& documentId);
  void openTarget(core::json::Value target);

  static QCoro::Task<> runOpenRecordingNote(QPointer<NotebookHome> home, Note note, int navigations);
  QCoro::Task<> checkBackgroundProcessing();
  QCoro::Task<> cancelWorkForMemoryWarning();
  QCoro::Task<> showFleetPrompt();

  NotebookController& controller_;
  VaultAccess* vaultAccess_;
  HomePlatform platform_;
  HomePages makers_;
  std::unique_ptr<LifecycleSource> ownLifecycle_;
  std::unique_ptr<MemoryWarnings> ownMemoryWarnings_;
  LifecycleSource* lifecycle_ = nullptr;
  MemoryWarnings* memoryWarnings_ = nullptr;
  std::unique_ptr<channel::LocalRegistry> ownSurface_;
  std::unique_ptr<channel::LocalRegistry> ownSurfaceIncoming_;
  std::shared_ptr<Documents> documents_;
  std::unique_ptr<ModelSetupState> modelSetup_;
  std::unique_ptr<RecordingActions> actions_;
  std::unique_ptr<Shell> shell_;

  // The state.
  bool recordingViewOpen_ = false;
  int selectedDestination_ = 0;
  int navigations_ = 0;
  std::shared_ptr<const core::json::Value> workspaceTarget_;
  int newNoteRequests_ = 0;
  int workspaceRevision_ = 0;
  std::optional<QString> openDocumentId_;
  bool fleetPromptShowing_ = false;
  bool capturePanelOpen_ = false;
  bool capturePanelCollapsed_ = false;
  bool captureSeenActive_ = false;
  std::optional<QString> lastCaptureId_;
  std::map<QString, QString> titleOverrides_;
  std::uint64_t titleRevision_ = 0;
  // The latest recording, under its note's title, and the notes and title
  // revisions it was found in.
  mutable std::optional<Note> latest_;
  mutable std::optional<std::uint64_t> latestRevision_;
  mutable std::uint64_t latestTitles_ = 0;
  // The notes revision and the generations its notes hold.
  mutable std::optional<std::pair<std::uint64_t, int>> generations_;
  std::unique_ptr<CaptureSurfaceBridge> captureSurface_;
  std::optional<LifecycleState> lifecycleState_;
  bool disposed_ = false;

  // The views.
  RecordingShortcuts* shortcuts_ = nullptr;
  QWidget* frame_ = nullptr;
  WorkspaceChrome* chrome_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  ModelSetupStatus* modelSetupStatus_ = nullptr;
  QPointer<WorkspaceMessage> message_;
  QString messageText_;
  QWidget* bannerSlot_ = nullptr;
  QWidget* workingRow_ = nullptr;
  QProgressBar* workingIndicator_ = nullptr;
  QLabel* workingText_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QWidget* noticeSlot_ = nullptr;
  ProcessingBackgroundNotice* notice_ = nullptr;
  QWidget* pillRoom_ = nullptr;
  ShownPageStack* pages_ = nullptr;
  // The makers of the destinations after the library not made yet (none
  // once made), by their section less one.
  std::array<std::function<QWidget*()>, 5> unmade_;
  ShownPageStack* library_ = nullptr;
  QWidget* focusedView_ = nullptr;
  QPushButton* backToNote_ = nullptr;
  DocumentsWorkspace* documentsWorkspace_ = nullptr;
  // The processing selector of the open note, which the workspace places.
  QPointer<QWidget> workspaceSelector_;
  QWidget* playerSlot_ = nullptr;
  QWidget* overlaySlot_ = nullptr;
  // The place of the control that had the keyboard before the recording
  // panel took it: that control, or the one made anew in its place.
  std::optional<FocusPlace> placeBeforeOverlay_;
  QPointer<QDialog> fleetDialog_;
};

}  // namespace zelvan::ui
