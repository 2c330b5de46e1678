/*
 * Builds the home window and keeps it in step with the notebook controller. User actions,
 * controller changes, resizes and lifecycle events write a few state fields (chosen section, open
 * document, panel flags, revision counters) and then call rebuild(), which derives from them what
 * is visible and which inputs the documents workspace gets. placeOverlay() ends each full rebuild
 * by laying the floating recording panel over the result. Longer work runs in detached coroutines
 * that check whether the home still stands before touching it. Once the destructor has set
 * disposed_, rebuild() does nothing.
 */
#include "home/home_screen.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

#include "app/controller.h"
#include "app/memory_warnings.h"
#include "attachments/file_dialogs.h"
#include "capture/recording_panel.h"
#include "capture/recording_shortcuts.h"
#include "engine/lifetime.h"
#include "engine/waits.h"
#include "generation/processing_background_notice.h"
#include "home/home_texts.h"
#include "home/screen_inputs.h"
#include "local_models/model_setup_state.h"
#include "local_models/model_setup_status.h"
#include "notes/documents.h"
#include "notes/documents_workspace.h"
#include "notes/workspace_chrome.h"
#include "translation/translation_widgets.h"
#include "widgets/appearance_settings.h"
#include "widgets/icons.h"
#include "widgets/page_stack.h"
#include "widgets/reading_order.h"
#include "widgets/theme.h"
#include "widgets/workspace_message.h"

namespace zelvan::ui {

namespace home_parts {

// A note without a readable creation time counts as 0, so it ranks behind every note with a
// positive time.
std::int64_t createdAt(const Note& note) {
  const core::json::Value* at = note.record().find("created_at_unix_ms");
  return at ? at->to_i64().value_or(0) : 0;
}

// The values among the documents workspace's inputs.
auto workspaceValues(const DocumentsWorkspaceInputs& in) {
  // rebuild() compares these tuples to decide whether the workspace gets new inputs. Callbacks
  // cannot be compared and are left out, so a value input missing here would not reach the
  // workspace by its own change. The selector is compared by its pointer: new options inside the
  // same panel do not count as a change.
  return std::make_tuple(in.recordingCount, in.canRecord, in.recordingActive, in.noteId, in.searchHit,
                         in.changeCounter, in.exportAllowed, in.newNoteRequest, in.processingBusy,
                         in.processingSelector.data(), in.processingDescription);
}

// A dialog that the system's back action (Escape) does not close.
class FleetPromptDialog final : public QDialog {
 public:
  using QDialog::QDialog;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      // QDialog itself would reject the dialog on Escape, so the key is used up here; all other
      // keys keep their usual meaning.
      event->accept();
      return;
    }
    QDialog::keyPressEvent(event);
  }
};

// Escape pressed in the recording panel that nothing inside it took: a
// drop-down or menu open over the panel has Escape first and closes, and
// only the next Escape reaches the panel.
class PanelEscape final : public QObject {
 public:
  // The panel is also the parent, so the filter lives exactly as long as the panel does. It sees
  // only events delivered to the panel itself, which a key press reaches when the focused child
  // has left it unhandled.
  PanelEscape(QWidget* panel, std::function<void()> onEscape) : QObject(panel), onEscape_(std::move(onEscape)) {
    panel->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel) &&
        !QApplication::activePopupWidget()) {
      onEscape_();
      // Answering true ends the key press here; otherwise it would travel on to the panel's
      // parents.
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onEscape_;
};

// Calls `onMoved` whenever one of `watched` is moved, resized, shown or
// hidden: what is placed by their edges follows them once their layout has
// placed them.
class GeometryWatch final : public QObject {
 public:
  // The filter belongs to `parent`, not to the watched widgets, so `parent` decides how long
  // `onMoved` can be called.
  GeometryWatch(std::initializer_list<QWidget*> watched, std::function<void()> onMoved, QObject* parent)
      : QObject(parent), onMoved_(std::move(onMoved)) {
    for (QWidget* widget : watched) widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
        onMoved_();
        break;
      default:
        break;
    }
    // The event is only observed and goes on to the widget as usual.
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onMoved_;
};

}  // namespace home_parts

// The values are copied out, so a snapshot does not follow later changes. Whether recording is
// possible comes from the controller, the rest from its capture.
CaptureSnapshot captureSnapshot(const NotebookController& controller) {
  const CaptureCoordinator& capture = controller.capture();
  CaptureSnapshot snapshot;
  snapshot.active = capture.active();
  snapshot.paused = capture.paused();
  snapshot.starting = capture.starting();
  snapshot.stopping = capture.stopping();
  snapshot.changingState = capture.changingState();
  snapshot.canRecord = controller.canRecord();
  snapshot.elapsedMs = capture.elapsedMs();
  snapshot.savedDurationMs = capture.savedDurationMs();
  return snapshot;
}

// One pass that skips a recording still in progress. With times 5, 9 and 9 the second note is
// answered: 9 beats 5, but the later 9 does not beat its equal. The answer is a copy, independent
// of the list, and is empty when nothing qualifies.
std::optional<Note> latestRecording(const std::vector<Note>& notes) {
  const Note* newest = nullptr;
  std::int64_t newestAt = 0;
  for (const Note& note : notes) {
    if (note.recording()) continue;
    const std::int64_t at = home_parts::createdAt(note);
    // The first of equal times, as a stable sort from newest to oldest gives.
    if (!newest || at > newestAt) {
      newest = &note;
      newestAt = at;
    }
  }
  if (!newest) return std::nullopt;
  return *newest;
}

// The theme's layout rules for the documents workspace.
class NotebookHome::Shell final : public WorkspaceShell {
 public:
  bool desktop(const QWidget& view) const override { return workspaceDesktop(&view); }
  qreal gap(const QWidget& view, qreal value) const override { return workspaceGap(&view, value); }
};

NotebookHome::NotebookHome(NotebookController& controller, VaultAccess* vaultAccess, HomePlatform platform,
                           HomePages pages, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      vaultAccess_(vaultAccess),
      platform_(std::move(platform)),
      makers_(std::move(pages)),
      documents_(std::make_shared<Documents>(controller.backend(), controller.clock())),
      modelSetup_(std::make_unique<ControllerModelSetup>(controller)),
      actions_(std::make_unique<RecordingActions>(*this, makers_.actions)),
      shell_(std::make_unique<Shell>()) {
  // Needs the members set up above: the workspace's first inputs ask actions_ for a selector, and
  // the widgets take shell_ and modelSetup_ by reference.
  build();

  // Observers of the lifecycle and of memory warnings.
  LifecycleSource* lifecycle = platform_.lifecycle;
  // A source given by the platform is only borrowed. The home owns one just when it had to make
  // it, and the destructor treats the two cases separately.
  if (!lifecycle) {
    ownLifecycle_ = std::make_unique<ApplicationLifecycle>();
    lifecycle = ownLifecycle_.get();
  }
  connect(lifecycle, &LifecycleSource::changed, this, &NotebookHome::lifecycleChanged);
  MemoryWarnings* memory = platform_.memoryWarnings;
  // With neither a source nor device resources, no memory warnings are observed at all.
  if (!memory && platform_.resources) {
    ownMemoryWarnings_ = std::make_unique<ResourceMemoryWarnings>(platform_.resources, controller_.clock());
    memory = ownMemoryWarnings_.get();
  }
  if (memory) connect(memory, &MemoryWarnings::warning, this, &NotebookHome::memoryWarning);
  lifecycle_ = lifecycle;
  memoryWarnings_ = memory;

  // The capture surface; without the platform's channel, one with no
  // surface behind it.
  if (!platform_.surface || !platform_.surfaceIncoming) {
    ownSurface_ = std::make_unique<channel::LocalRegistry>(controller_.clock());
    ownSurfaceIncoming_ = std::make_unique<channel::LocalRegistry>(controller_.clock());
    platform_.surface = ownSurface_.get();
    platform_.surfaceIncoming = ownSurfaceIncoming_.get();
  }
  QPointer<NotebookHome> self(this);
  // The rebuild callback checks the home through a guarded pointer and disposed_, so a late call
  // after the home has gone does nothing.
  captureSurface_ = std::make_unique<CaptureSurfaceBridge>(
      *platform_.surface, *platform_.surfaceIncoming, controller_.clock(),
      [this](QString command) { return surfaceCommand(std::move(command)); },
      [self] {
        if (self && !self->disposed_) self->rebuild();
      },
      [this] { return surfaceState(); });
  // The theme's name is part of the state given to the surface, so a change of appearance has to
  // be sent there too.
  connect(&AppearancePreferences::instance(), &AppearancePreferences::changed, this,
          [this] { captureSurface_->refresh(); });
  captureSurface_->refresh();

  // Connected only once the bridge exists, because changed() refreshes it without a check.
  connect(&controller_, &NotebookController::changed, this, &NotebookHome::changed);
  runDetached(AppearancePreferences::instance().load(controller_.root()));
  rebuild();
}

NotebookHome::~NotebookHome() {
  // Set before anything is taken apart, so that a rebuild or a resumed coroutine reached from the
  // steps below returns at once.
  disposed_ = true;
  // The platform's sources and the controller are not owned here and can outlive the home, so
  // their signals are cut by hand; the home's own sources simply go.
  if (platform_.lifecycle) disconnect(platform_.lifecycle, nullptr, this, nullptr);
  if (platform_.memoryWarnings) disconnect(platform_.memoryWarnings, nullptr, this, nullptr);
  lifecycle_ = nullptr;
  memoryWarnings_ = nullptr;
  ownLifecycle_.reset();
  ownMemoryWarnings_.reset();
  disconnect(&controller_, nullptr, this, nullptr);
  disconnect(&AppearancePreferences::instance(), nullptr, this, nullptr);
  captureSurface_->dispose();
  // The prompt is a child of the window, which need not be the home, so it is deleted explicitly.
  // With no prompt open this deletes null, which does nothing.
  delete fleetDialog_.data();
  // Leaving the home shuts the controller down; nobody waits for it.
  (void)controller_.shutdown();
}

// --- Layout ---

QWidget* NotebookHome::page(const HomePages::Maker& maker, QWidget* parent) {
  // An absent maker, or one that answers null, gives an empty widget, so callers can put the
  // result into a layout or stack without a check.
  QWidget* made = maker ? maker(*this, parent) : nullptr;
  return made ? made : new QWidget(parent);
}

void NotebookHome::build() {
  frame_ = new QWidget;
  auto* frameLayout = new QVBoxLayout(frame_);
  frameLayout->setContentsMargins(0, 0, 0, 0);
  chrome_ = new WorkspaceChrome(controller_.clock(), frame_);
  frameLayout->addWidget(chrome_);
  chrome_->setOnSection([this](int index) { navigate(index); });
  chrome_->setOnNewNote([this] { newNote(); });
  if (makers_.quickMenu) chrome_->setTitleMenu(makers_.quickMenu(*this, chrome_));

  auto* body = new QWidget;
  column_ = new QVBoxLayout(body);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  modelSetupStatus_ = new ModelSetupStatus(*modelSetup_, body);
  // The status takes index 0 of the column. rebuild() inserts the message line at index 1,
  // directly below it, so a widget added ahead of the status would shift the messages.
  column_->addWidget(modelSetupStatus_);

  bannerSlot_ = new QWidget(body);
  auto* bannerLayout = new QVBoxLayout(bannerSlot_);
  bannerLayout->setContentsMargins(0, 0, 0, 0);
  if (makers_.banner) bannerLayout->addWidget(makers_.banner(*this, bannerSlot_));
  column_->addWidget(bannerSlot_);

  workingRow_ = new QWidget(body);
  auto* working = new QHBoxLayout(workingRow_);
  workingIndicator_ = new QProgressBar(workingRow_);
  // An empty range makes the progress bar show activity without a percentage.
  workingIndicator_->setRange(0, 0);
  workingIndicator_->setTextVisible(false);
  workingIndicator_->setFixedSize(16, 16);
  workingIndicator_->setAccessibleName(HomeTexts::working);
  working->addWidget(workingIndicator_);
  workingText_ = new QLabel(workingRow_);
  workingText_->setWordWrap(true);
  working->addWidget(workingText_, 1);
  cancel_ = new QPushButton(HomeTexts::cancel, workingRow_);
  cancel_->setFlat(true);
  // The click does not wait for the cancelling to finish; rebuild() shows the button only while
  // processing runs.
  connect(cancel_, &QPushButton::clicked, this, [this] { runDetached(controller_.cancelProcessing()); });
  working->addWidget(cancel_);
  column_->addWidget(workingRow_);

  noticeSlot_ = new QWidget(body);
  auto* noticeLayout = new QVBoxLayout(noticeSlot_);
  noticeLayout->setContentsMargins(0, 0, 0, 0);
  column_->addWidget(noticeSlot_);

  // The recording pill floats over the pages' top right corner: while it
  // shows, the pages start below it, their title rows clear of it.
  pillRoom_ = new QWidget(body);
  pillRoom_->setObjectName(QStringLiteral("pill-room"));
  pillRoom_->hide();
  column_->addWidget(pillRoom_);

  pages_ = new ShownPageStack(body);
  openDialogsOver(pages_);
  library_ = new ShownPageStack(pages_);
  focusedView_ = new QWidget(library_);
  auto* focused = new QVBoxLayout(focusedView_);
  focused->setContentsMargins(0, 0, 0, 0);
  auto* backRow = new QHBoxLayout;
  backRow->setContentsMargins(pageSides(focusedView_));
  focused->addLayout(backRow);
  backToNote_ = new QPushButton(HomeTexts::backToNote, focusedView_);
  backToNote_->setFlat(true);
  setThemedIcon(backToNote_, Icon::back);
  connect(backToNote_, &QPushButton::clicked, this, [this] { backToNote(); });
  backRow->addWidget(backToNote_, 0, Qt::AlignLeft);
  focused->addWidget(page(makers_.recordingView, focusedView_), 1);
  library_->addWidget(focusedView_);
  // workspaceInputs() runs here for the first time, before the workspace exists, so it must not
  // read documentsWorkspace_.
  documentsWorkspace_ = new DocumentsWorkspace(workspaceInputs(), *shell_, library_);
  library_->addWidget(documentsWorkspace_);
  library_->setCurrentWidget(documentsWorkspace_);
  // The library comes first and the makers below follow from index 1. Section numbers are used
  // directly as page indices, so the order of the makers must agree with them.
  pages_->addWidget(library_);
  // The other destinations are made on their first visit, or in the turn
  // after the home has shown, whichever comes first: until then each holds
  // an empty place.
  unmade_ = {
      [this] { return page(makers_.capturePage, pages_); },
      [this] { return page(makers_.tasks, pages_); },
      [this] { return page(makers_.search, pages_); },
      [this]() -> QWidget* {
        // Without vault access an empty page still takes the settings' index, so that the devices
        // page after it keeps its own.
        if (!vaultAccess_) return new QWidget(pages_);
        // The pages the settings open (the reviews of versions, the
        // licences) show in the window above the settings, each with a way
        // back.
        auto* settingsPages = new PageStack(pages_);
        SettingsScreenInputs settings = makers_.settings;
        // A way of opening pages that the caller has set takes precedence over this stack.
        if (!settings.recovery.openPage)
          settings.recovery.openPage = [settingsPages](QWidget* page) { settingsPages->push(page); };
        settingsPages->setBase(new SettingsScreen(settingsSource(controller_), *vaultAccess_, std::move(settings), settingsPages));
        return settingsPages;
      },
      [this] { return page(makers_.devices, pages_); },
  };
  // Five makers give placeholders at indices 1 to 5, so every section can be addressed before its
  // page is made.
  for (std::size_t i = 0; i < unmade_.size(); ++i) pages_->addWidget(new QWidget(pages_));
  nextTurn(this, [this] {
    // A page visited before this turn is passed over, because makePage() has already taken its
    // maker.
    for (int index = 1; index <= static_cast<int>(unmade_.size()); ++index) makePage(index);
  });
  column_->addWidget(pages_, 1);

  playerSlot_ = new QWidget(body);
  auto* playerLayout = new QVBoxLayout(playerSlot_);
  playerLayout->setContentsMargins(0, 0, 0, 0);
  if (makers_.playerStrip) playerLayout->addWidget(makers_.playerStrip(*this, playerSlot_));
  column_->addWidget(playerSlot_);
  chrome_->setBody(body);

  // The overlay floats over the chrome, at the bottom right.
  overlaySlot_ = new QWidget(frame_);
  auto* overlayLayout = new QVBoxLayout(overlaySlot_);
  overlayLayout->setContentsMargins(0, 0, 0, 0);
  if (makers_.overlay) overlayLayout->addWidget(makers_.overlay(*this, overlaySlot_));
  overlaySlot_->hide();
  new home_parts::PanelEscape(overlaySlot_, [this] { escapeOverlay(); });
  // These are the widgets whose edges or visibility placeOverlay() reads. It also resizes and
  // shows the pill room itself, which calls it again from within; the repeat sets the same values,
  // so it settles.
  new home_parts::GeometryWatch({chrome_->titleBar(), body, playerSlot_, pillRoom_}, [this] { placeOverlay(); },
                                overlaySlot_);

  // The nesting, from the outside in, is the home's layout, the translation host, the shortcuts
  // and then the frame with the chrome and the overlay.
  shortcuts_ = new RecordingShortcuts([this] { shortcutPressed(); }, frame_);
  auto* host = new TranslationHost(new ServiceTranslations(controller_.translations(), this), shortcuts_, this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(host);
}

// Replaces the placeholder at `index` with the real page, at most once. Index 3 uses unmade_[2];
// index 0, the library, and anything past the last maker are ignored. The maker is taken out
// before it is called, so a second request during the making finds nothing to do.
void NotebookHome::makePage(int index) {
  if (index < 1 || index > static_cast<int>(unmade_.size())) return;
  std::function<QWidget*()> make = std::exchange(unmade_[static_cast<std::size_t>(index - 1)], nullptr);
  if (!make) return;
  QWidget* place = pages_->widget(index);
  QWidget* made = make();
  // Inserting first pushes the placeholder to index + 1, and removing it then brings the later
  // pages back to their own indices.
  pages_->insertWidget(index, made);
  pages_->removeWidget(place);
  delete place;
}

bool NotebookHome::desktop() const { return workspaceDesktop(this); }

// In the wide layout recording is a panel over the library, so the library's page stands in for
// the record section. selectedDestination_ itself is not changed, so narrowing the window brings
// the capture page back.
int NotebookHome::visiblePage() const {
  return desktop() && selectedDestination_ == kRecordSection ? kLibrarySection : selectedDestination_;
}

bool NotebookHome::captureActive() const { return controller_.capture().active(); }

// Being signed in is tested first: an account that is signed in but not active reads as
// unavailable, not as a local notebook.
QString NotebookHome::accountLine() const {
  const DeviceSyncService& sync = controller_.devices();
  if (!sync.signedIn()) return HomeTexts::localNotebook;
  return sync.active() ? HomeTexts::accountActive : HomeTexts::accountUnavailable;
}

// Keeping data on the device is tested first and hides every other state, even a signed-in account
// with sync enabled. Paused is shown only for an active account whose sync is switched off.
QString NotebookHome::syncLine() const {
  const DeviceSyncService& sync = controller_.devices();
  if (sync.keepOnDevice()) return HomeTexts::keepOnDevice;
  if (sync.signedIn() && sync.active()) return sync.syncEnabled() ? HomeTexts::directSync : HomeTexts::syncPaused;
  return HomeTexts::syncUnavailable;
}

// Called at every rebuild, mostly to find out whether any value has changed. It is more than a
// getter: it also replaces or drops workspaceSelector_.
DocumentsWorkspaceInputs NotebookHome::workspaceInputs() {
  DocumentsWorkspaceInputs in;
  in.backend = controller_.backend().shared_from_this();
  in.clock = &controller_.clock();
  in.resources = controller_.deviceResources();
  in.toolsAction = [this](const Note& recording) {
    // The recording is selected before its view shows, and the signal follows the rebuild so that
    // listeners find the view already in place.
    controller_.select(recording);
    recordingViewOpen_ = true;
    rebuild();
    emit recordingViewOpened();
  };
  in.titleOverride = [this](const QString& recordingId) { return titleOverride(recordingId); };
  in.recordingRenamed = [this](QString recordingId, QString title) { setTitleOverride(recordingId, std::move(title)); };
  in.recordingTitlesListed = [this](const std::map<QString, QString>& titles) { takeListedTitles(titles); };
  in.recordingCount = static_cast<int>(controller_.notes().size());
  in.recordAction = [this](QString documentId) { return controller_.startRecording(std::move(documentId)); };
  in.canRecord = controller_.canRecord();
  in.recordingActive = captureActive();
  in.noteId = openDocumentId_;
  in.searchHit = workspaceTarget_;
  // Either counter rising changes the sum. A controller revision of 12 with workspaceRevision_ at
  // 3 gives 15, and a finished edit in the saved editor makes it 16, which gets the workspace new
  // inputs.
  in.changeCounter = static_cast<int>(controller_.revision()) + workspaceRevision_;
  in.exportAllowed = !controller_.devices().keepOnDevice();
  // A counter and not a flag, so that two requests in a row still differ from each other.
  in.newNoteRequest = newNoteRequests_;
  in.selectionReport = [this](QString documentId) { showDocumentAt(documentId); };
  // The workspace reports that it has gone back to its library. The open document and target are
  // forgotten, or the next inputs would name them again.
  in.libraryReport = [this] {
    openDocumentId_.reset();
    workspaceTarget_.reset();
  };
  in.processingBusy = controller_.processingRunning() || controller_.working();
  // The same selector given the new inputs: a new one at every change of
  // the home would be announced anew and drop an open list.
  QWidget* selector = actions_->processingSelector(false, this, workspaceSelector_);
  // An answer other than the old panel, null included, means that the old one was not kept, so it
  // is deleted here.
  if (selector != workspaceSelector_) {
    delete workspaceSelector_.data();
    workspaceSelector_ = selector;
    // Hidden until the workspace places it.
    if (selector) selector->hide();
  }
  in.processingSelector = workspaceSelector_;
  in.localProcessingSelector = [this](QWidget* parent, QWidget* current) {
    return actions_->processingSelector(true, parent, current);
  };
  in.processingDescription = controller_.processingDescription();
  in.playerMaker = makers_.player;
  in.playAction = [this](const Note& recording, std::int64_t startMs) {
    // play() takes only times, so the recording they belong to has to be selected first.
    controller_.select(recording);
    runDetached(controller_.play(startMs));
  };
  in.playSegmentAction = [this](const Note& recording, std::int64_t startMs, std::int64_t endMs) {
    controller_.select(recording);
    runDetached(controller_.play(startMs, endMs));
  };
  in.search = &controller_.localSearch();
  in.generateAction = [this](QString noteId) { return actions_->process(std::move(noteId)); };
  in.generateNotebookAction = [this](QString notebookId) { return controller_.generateNotebook(std::move(notebookId)); };
  in.changes = &controller_;
  in.sharingStatusMaker = [this](const QString& kind, const QString& id, std::optional<QString> notebookId,
                                 QWidget* parent) -> QWidget* {
    return actions_->sharingStatus(kind, id, std::move(notebookId), parent);
  };
  in.sharingAction = [this](QString kind, QString id) {
    return actions_->openSharing(std::move(kind), std::move(id));
  };
  in.sharedWithMeAction = [this] { runDetached(actions_->openSharedLibrary()); };
  return in;
}

// Records what the workspace already shows, hence no rebuild. A target naming another document is
// dropped, so that it is not handed back with the next inputs; one that names this document, or
// none, stays.
void NotebookHome::showDocumentAt(const QString& documentId) {
  openDocumentId_ = documentId;
  if (workspaceTarget_) {
    const core::json::Value* target = workspaceTarget_->find("document_id");
    if (target && target->is_string() && QString::fromStdString(target->as_string()) != documentId)
      workspaceTarget_.reset();
  }
}

// Brings every part of the window in line with the current state. It may be called at any time and
// any number of times: widgets are kept where their content is unchanged, and only differences
// reach the workspace.
void NotebookHome::rebuild() {
  if (disposed_) return;
  const bool wide = desktop();
  const bool active = captureActive();
  chrome_->setSection(selectedDestination_);
  chrome_->setStatus(accountLine(), syncLine());

  const std::optional<QString>& text = controller_.message();
  // A message with the same text keeps its widget. With no message the branch is also taken, and
  // it removes whatever was shown.
  if (!text || *text != messageText_ || !message_) {
    // Its own "Dismiss" may be what changed the message: it goes once the
    // click is over.
    if (message_) {
      message_->hide();
      message_->deleteLater();
      message_.clear();
    }
    messageText_.clear();
    if (text) {
      message_ = new WorkspaceMessage(*text, [this] { controller_.dismissMessage(); });
      column_->insertWidget(1, message_);
      // The watch is a child of the message and goes with it. It is needed because the panel is
      // placed below the message's lower edge.
      new home_parts::GeometryWatch({message_}, [this] { placeOverlay(); }, message_);
      messageText_ = *text;
    }
  }
  bannerSlot_->setVisible(!wide);

  // A running recording hides the progress row and the notice below, whatever else is at work.
  const bool working = controller_.working() && !active;
  workingRow_->setVisible(working);
  if (working) {
    workingText_->setText(controller_.progress().isEmpty() ? HomeTexts::working : controller_.progress());
    // Other work shows the row without a Cancel button, since the button cancels processing only.
    cancel_->setVisible(controller_.processingRunning());
  }

  const bool notice = controller_.models().runningNotesJob() && !active;
  // Made at the first job that needs it and then kept; later jobs only show and hide its slot.
  if (notice && !notice_) {
    notice_ = new ProcessingBackgroundNotice(controller_.models().lifetime(), controller_.clock(), noticeSlot_);
    noticeSlot_->layout()->addWidget(notice_);
  }
  noticeSlot_->setVisible(notice);

  // The page has to be made before it is made current, as making it swaps the widget at that
  // index.
  makePage(visiblePage());
  pages_->setCurrentIndex(visiblePage());
  library_->setCurrentWidget(recordingViewOpen_ ? focusedView_ : documentsWorkspace_);
  // The workspace redraws on new inputs: only when a value changed (its
  // actions stay the same).
  DocumentsWorkspaceInputs inputs = workspaceInputs();
  if (home_parts::workspaceValues(inputs) != home_parts::workspaceValues(documentsWorkspace_->state().inputs()))
    documentsWorkspace_->setInputs(std::move(inputs));

  // The strip needs a loaded recording and no capture in progress. It stays away while the
  // documents workspace is the chosen view, which is given a player maker of its own.
  playerSlot_->setVisible(controller_.loadedRecordingId().has_value() && !active &&
                          (selectedDestination_ != kLibrarySection || recordingViewOpen_));
  // Sent before the overlay is placed, so that whatever listeners change in the panel already
  // counts in its size hint.
  emit rebuilt();
  placeOverlay();
}

FileDialogs& NotebookHome::fileDialogs() const {
  return platform_.fileDialogs ? *platform_.fileDialogs : FileDialogs::standard();
}

void NotebookHome::placeOverlay() {
  // A running recording shows the panel in the wide layout even if it was closed. The narrow
  // layout never shows it.
  const bool shown = desktop() && (capturePanelOpen_ || captureActive());
  // The panel that goes with the keyboard in it ("Done" of the saved
  // recording) gives the keyboard back before it goes, rather than letting
  // it pass on to whatever comes next.
  if (!shown && overlaySlot_->isVisible() && overlaySlot_->isAncestorOf(window()->focusWidget()))
    focusBackFromOverlay();
  overlaySlot_->setVisible(shown);
  // The pill, 16 from the top of the pages' room and 20 from the right, as
  // high as the room less those 16.
  const bool pill = shown && capturePanelCollapsed_ && captureActive();
  const int pillHeight = pill ? overlaySlot_->sizeHint().height() : 0;
  // A pill 48 high makes a room of 64, which moves the pages down by that much.
  if (pillHeight > 0) pillRoom_->setFixedHeight(16 + pillHeight);
  pillRoom_->setVisible(pillHeight > 0);
  // The return comes after the pill room is updated, so a panel that goes also takes its gap above
  // the pages with it.
  if (!shown) return;
  // Inside the content: under the title bar and the message line, above the
  // player strip, 16 from each of them and 20 from the right; as high as its
  // content needs within that.
  QRect content = contentArea();
  // With a pill the top is the room's upper edge, which already lies below any message. The
  // message's lower edge matters only for the full panel.
  if (pillHeight > 0) {
    content.setTop(std::max(content.top(), pillRoom_->mapTo(frame_, QPoint(0, 0)).y()));
  } else if (message_ && message_->isVisibleTo(frame_)) {
    content.setTop(std::max(content.top(), message_->mapTo(frame_, QPoint(0, message_->height())).y()));
  }
  content.adjust(0, 16, -20, -16);
  // In a very small window the margins can leave a negative size; raising it to zero keeps the
  // bound valid.
  const QSize size = overlaySlot_->sizeHint().boundedTo(content.size().expandedTo(QSize(0, 0)));
  // QRect::right() is the last column inside, hence the + 1. In a frame 1000 wide, right() is 979
  // after the margin, so a panel 360 wide starts at 620 and leaves 20 free.
  overlaySlot_->setGeometry(content.right() + 1 - size.width(), content.top(), size.width(), size.height());
  // The chrome is a sibling in the same frame and could otherwise cover the panel.
  overlaySlot_->raise();
}

// The result is in the frame's coordinates. Visibility is asked relative to the frame, so it is
// also right before the window itself has been shown.
QRect NotebookHome::contentArea() const {
  QRect area = frame_->rect();
  if (QWidget* bar = chrome_->titleBar(); bar && bar->isVisibleTo(frame_)) {
    area.setTop(bar->mapTo(frame_, QPoint(0, bar->height())).y());
  }
  // QRect's bottom is inclusive: a player strip that starts at 700 ends the area at 699.
  if (playerSlot_->isVisibleTo(frame_)) area.setBottom(playerSlot_->mapTo(frame_, QPoint(0, 0)).y() - 1);
  return area;
}

void NotebookHome::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The size decides between the wide and the narrow layout, and with it which page, banner and
  // panel are shown.
  rebuild();
}

bool NotebookHome::focusNextPrevChild(bool next) {
  // While the recording panel floats over the screen its controls come
  // first, then the screen's.
  if (overlaySlot_->isVisible()) {
    // The panel's controls lead, and the loop leaves them out of the screen's list so that none is
    // visited twice. If no control in this order takes the focus, the home's reading order is
    // tried and then Qt's own.
    QList<QWidget*> order = readingOrder(overlaySlot_);
    for (QWidget* control : readingOrder(this)) {
      if (!overlaySlot_->isAncestorOf(control)) order << control;
    }
    if (focusInOrder(order, next)) return true;
  }
  return focusInReadingOrder(this, next) || QWidget::focusNextPrevChild(next);
}

void NotebookHome::focusOverlay() {
  if (!overlaySlot_->isVisible()) return;
  QWidget* focused = QApplication::focusWidget();
  // Focus already in the panel is left alone; otherwise the place remembered for the way back
  // would be overwritten by one inside the panel.
  if (focused && overlaySlot_->isAncestorOf(focused)) return;
  // Noted before the focus moves, as focusBackFromOverlay() returns to it.
  placeBeforeOverlay_.emplace(this);
  auto* panel = overlaySlot_->findChild<HeroCapturePanel*>();
  if (!panel || !panel->focusFirstAction()) focusFirstInReadingOrder(overlaySlot_);
}

// During a recording Escape only shrinks the panel to its pill and does not stop the recording.
// Otherwise it closes the panel and stays in the chosen section.
void NotebookHome::escapeOverlay() {
  if (captureActive()) {
    setCapturePanelCollapsed(true);
  } else {
    closeCapturePanel(false);
  }
  // A collapsed panel is still visible, so placeOverlay() has not given the keyboard back in that
  // case.
  focusBackFromOverlay();
}

void NotebookHome::focusBackFromOverlay() {
  // The earlier control is used only if it still exists, can take the focus and lies outside the
  // panel. After that come the control now in its place, the first one on the current page and the
  // first one in the home.
  QWidget* before = placeBeforeOverlay_ ? placeBeforeOverlay_->focused() : nullptr;
  if (before && before->isVisible() && before->isEnabled() && !overlaySlot_->isAncestorOf(before)) {
    before->setFocus(Qt::OtherFocusReason);
    return;
  }
  // Made anew while the panel showed: the control in its place.
  if (placeBeforeOverlay_ && placeBeforeOverlay_->restore(this)) return;
  if (!focusFirstInReadingOrder(pages_->currentWidget())) focusFirstInReadingOrder(this);
}

// --- State changes ---

void NotebookHome::changed() {
  if (disposed_) return;
  const bool active = captureActive();
  if (active) {
    // Kept after the recording ends, until the saved editor is opened or done.
    lastCaptureId_ = controller_.capture().recordingId();
    // Only the step from idle to active opens the panel. Later changes during the same recording
    // leave a panel that was collapsed meanwhile as it is.
    if (!captureSeenActive_) {
      capturePanelOpen_ = true;
      capturePanelCollapsed_ = false;
    }
  }
  // When the recording ends the panel unfolds again. capturePanelOpen_ is not touched, so the
  // panel stays for what follows the recording.
  if (captureSeenActive_ && !active) capturePanelCollapsed_ = false;
  captureSeenActive_ = active;
  captureSurface_->refresh();
  rebuild();
  checkFleetPrompt();
}

void NotebookHome::navigate(int index) {
  // openRecordingNote() compares this count before and after its wait to notice that another
  // destination was chosen meanwhile.
  ++navigations_;
  const bool overlay = index == kRecordSection && desktop();
  // In the wide layout the record section opens the panel and leaves the chosen page as it is;
  // every other destination also closes the recording's view.
  if (overlay) {
    capturePanelOpen_ = true;
    capturePanelCollapsed_ = false;
  } else {
    selectedDestination_ = index;
    recordingViewOpen_ = false;
  }
  rebuild();
  // Only after the rebuild, because a hidden panel is refused the focus.
  if (overlay) focusOverlay();
}

void NotebookHome::setCapturePanelCollapsed(bool collapsed) {
  capturePanelCollapsed_ = collapsed;
  rebuild();
}

// While a recording runs the wide layout shows the panel regardless, so closing it then only
// unfolds a collapsed one.
void NotebookHome::closeCapturePanel(bool leavePage) {
  capturePanelOpen_ = false;
  capturePanelCollapsed_ = false;
  if (leavePage) selectedDestination_ = kLibrarySection;
  rebuild();
}

// The library has to be the chosen section as well, because the recording's view is one of the
// library's two pages.
void NotebookHome::openRecordingView(const Note& recording) {
  controller_.select(recording);
  selectedDestination_ = kLibrarySection;
  recordingViewOpen_ = true;
  capturePanelOpen_ = false;
  rebuild();
  emit recordingViewOpened();
}

void NotebookHome::savedEditorOpened(const QString& documentId) {
  openDocumentId_ = documentId;
  workspaceTarget_.reset();
  selectedDestination_ = kLibrarySection;
  recordingViewOpen_ = false;
  capturePanelOpen_ = false;
  lastCaptureId_.reset();
  // Raised so that the workspace takes new inputs even if the same document was open before.
  workspaceRevision_ += 1;
  rebuild();
}

// Unlike savedEditorOpened() this leaves the open document alone, and moves to the library only if
// asked to leave the page.
void NotebookHome::savedEditorDone(bool leavePage) {
  capturePanelOpen_ = false;
  lastCaptureId_.reset();
  workspaceRevision_ += 1;
  if (leavePage) selectedDestination_ = kLibrarySection;
  rebuild();
}

void NotebookHome::notebookDataChanged() {
  // A rebuild alone would find equal values and leave the workspace as it is.
  workspaceRevision_ += 1;
  rebuild();
}

// The answer is cached and found again only when the notes or the title overrides have changed.
// The reference points at that cache, so a caller that waits in between has to take a copy.
const std::optional<Note>& NotebookHome::latestRecording() const {
  if (latestRevision_ != controller_.notesRevision() || latestTitles_ != titleRevision_) {
    latest_ = ui::latestRecording(controller_.notes());
    // Under the title its note has now, as every view of the recording.
    if (latest_) latest_ = retitled(*latest_, [this](const QString& id) { return titleOverride(id); });
    latestRevision_ = controller_.notesRevision();
    latestTitles_ = titleRevision_;
  }
  return latest_;
}

std::optional<QString> NotebookHome::titleOverride(const QString& recordingId) const {
  const auto found = titleOverrides_.find(recordingId);
  if (found == titleOverrides_.end()) return std::nullopt;
  return found->second;
}

void NotebookHome::setTitleOverride(const QString& recordingId, QString title) {
  titleOverrides_[recordingId] = std::move(title);
  // One counter renews the cached latest recording, the other makes the workspace take new inputs.
  titleRevision_ += 1;
  workspaceRevision_ += 1;
  rebuild();
}

// Merges the listed titles into the overrides; titles missing from the list stay. A held "A" with
// "A" listed is skipped, while "B" listed replaces it. With nothing new there is no rebuild.
void NotebookHome::takeListedTitles(const std::map<QString, QString>& titles) {
  bool changed = false;
  for (const auto& [recordingId, title] : titles) {
    const auto [held, added] = titleOverrides_.try_emplace(recordingId, title);
    if (!added && held->second == title) continue;
    held->second = title;
    changed = true;
  }
  if (!changed) return;
  titleRevision_ += 1;
  // The workspace has just read the list: only the views of the recordings
  // redraw.
  rebuild();
}

void NotebookHome::openDocument(const QString& documentId) {
  // An earlier search hit or passage must not go along with a document opened by its id.
  workspaceTarget_.reset();
  openDocumentId_ = documentId;
  selectedDestination_ = kLibrarySection;
  recordingViewOpen_ = false;
  rebuild();
}

void NotebookHome::openSearchHit(const core::json::Value& hit) { openTarget(hit); }

// Wraps the source so that the document's id stands at the top level, where openTarget() and
// showDocumentAt() look for it. A source without one gets a null id, which leaves no document
// open.
void NotebookHome::openSourcePassage(const core::json::Value& source) {
  core::json::Value target = core::json::Value::object();
  target.set("kind", "source_passage");
  const core::json::Value* document = source.find("document_id");
  target.set("document_id", document ? *document : core::json::Value());
  target.set("source", source);
  openTarget(std::move(target));
}

void NotebookHome::openTarget(core::json::Value target) {
  const core::json::Value* document = target.find("document_id");
  // The id is read before the target is moved into shared ownership below; afterwards `document`
  // must not be used.
  openDocumentId_ = document && document->is_string()
                        ? std::optional<QString>(QString::fromStdString(document->as_string()))
                        : std::nullopt;
  workspaceTarget_ = std::make_shared<const core::json::Value>(std::move(target));
  selectedDestination_ = kLibrarySection;
  recordingViewOpen_ = false;
  rebuild();
}

// The total over all notes, counted once per notes revision: notes with 2, 0 and 3 generations
// give 5.
int NotebookHome::recordingGenerations() const {
  const std::uint64_t revision = controller_.notesRevision();
  if (!generations_ || generations_->first != revision) {
    std::size_t count = 0;
    for (const Note& note : controller_.notes()) count += note.generations().size();
    generations_.emplace(revision, static_cast<int>(count));
  }
  return generations_->second;
}

void NotebookHome::newNote() {
  selectedDestination_ = kLibrarySection;
  recordingViewOpen_ = false;
  // The workspace learns of the request only through the changed count in its inputs.
  newNoteRequests_ += 1;
  rebuild();
}

void NotebookHome::backToNote() {
  // With no recording selected there is no note to look up, so only the recording's view closes.
  if (!controller_.selected()) {
    recordingViewOpen_ = false;
    rebuild();
    return;
  }
  runDetached(openRecordingNote(*controller_.selected()));
}

void NotebookHome::shortcutPressed() {
  // The panel opens even if no recording can start; only the start itself depends on canRecord().
  navigate(kRecordSection);
  if (!controller_.canRecord()) return;
  // The recording's view takes the focus once it shows: until then the
  // panel holds it, and no control on the way is told.
  auto* panel = overlaySlot_->findChild<HeroCapturePanel*>();
  if (panel && panel->isAncestorOf(QApplication::focusWidget())) panel->holdFocusForRecording();
  runDetached(controller_.startRecording());
}

// The count is taken at the call, so a destination chosen while the operation is still waiting to
// run also counts as newer.
QCoro::Task<> NotebookHome::openRecordingNote(Note note) { return openRecordingNote(std::move(note), navigations_); }

QCoro::Task<> NotebookHome::openRecordingNote(Note note, int navigations) {
  QPointer<NotebookHome> home(this);
  // The operation holds a guarded pointer and its own copy of the note, so it does not depend on
  // the home still standing when it runs.
  return controller_.perform(
      [home, note, navigations]() { return runOpenRecordingNote(home, note, navigations); });
}

QCoro::Task<> NotebookHome::runOpenRecordingNote(QPointer<NotebookHome> home, Note note, int navigations) {
  if (!home) co_return;
  const Lifetime life(home, [home] { return !home->disposed_; });
  // Shared ownership keeps the documents alive through the wait below even if the home is
  // destroyed meanwhile.
  const std::shared_ptr<Documents> documents = home->documents_;
  QString recordingId = note.id();
  // Not through the tie: the controller's operation this runs in would show
  // the tie's end as a failed operation.
  const core::json::Value answer = co_await documents->forRecording(std::move(recordingId));
  // Nothing of the home may be touched before this check, which fails once it is gone or being
  // taken apart.
  if (!life) co_return;
  // A destination chosen meanwhile is the newer choice: the note does not
  // take the window from it.
  if (home->navigations_ != navigations) co_return;
  home->controller_.select(note);
  const core::json::Value* document = answer.find("document");
  const core::json::Value* id = document ? document->find("id") : nullptr;
  // An answer without a document still leads to the library, only with no document open.
  home->openDocumentId_ =
      id && id->is_string() ? std::optional<QString>(QString::fromStdString(id->as_string())) : std::nullopt;
  home->workspaceTarget_.reset();
  home->workspaceRevision_ += 1;
  home->selectedDestination_ = kLibrarySection;
  home->recordingViewOpen_ = false;
  home->capturePanelOpen_ = false;
  home->rebuild();
}

// --- Lifecycle and memory ---

void NotebookHome::lifecycleChanged(LifecycleState state) {
  // Stored first, because checkBackgroundProcessing() reads it.
  lifecycleState_ = state;
  const bool available = notebookWorkAvailable(state, Platform::linuxDesktop);
  controller_.devices().setForeground(available);
  controller_.liveTranscript().observe();
  if (available) {
    controller_.localSearch().resume(HomeTexts::background);
  } else {
    // Pausing and resuming name the same reason, here and for the enhancement below.
    controller_.localSearch().pause(HomeTexts::background);
  }
  // Work being unavailable does not by itself cancel processing: the check applies its own,
  // separate test to the state.
  if (!available && controller_.processingRunning()) runDetached(checkBackgroundProcessing());
  if (!available) {
    runDetached(controller_.translations().interrupt());
    // Separation is cancelled and not started again on return, unlike the search, the translations
    // and the enhancement.
    runDetached(controller_.separation().cancel(HomeTexts::separationBackground));
    controller_.enhancement().pause(HomeTexts::background);
  } else {
    controller_.translations().wake();
    controller_.enhancement().resume(HomeTexts::background);
  }
  rebuild();
}

QCoro::Task<> NotebookHome::checkBackgroundProcessing() {
  if (disposed_) co_return;
  // Before the first lifecycle event the application counts as resumed.
  const LifecycleState state = lifecycleState_.value_or(LifecycleState::resumed);
  if (!localProcessingAvailable(state) && controller_.processingRunning()) co_await controller_.cancelProcessing();
}

// The transcript and the search are told at once; the cancellations run on their own, since this
// slot cannot wait for them.
void NotebookHome::memoryWarning() {
  controller_.liveTranscript().memoryPressure();
  controller_.localSearch().memoryPressure();
  runDetached(cancelWorkForMemoryWarning());
}

QCoro::Task<> NotebookHome::cancelWorkForMemoryWarning() {
  if (disposed_) co_return;
  // The tasks are all started before the first is awaited, so no cancellation has to wait for
  // another to end.
  QCoro::Task<> separation = controller_.separation().cancel(HomeTexts::separationMemory);
  controller_.provider().cancel();
  QCoro::Task<> speakers = controller_.rudozazirer().cancel(HomeTexts::speakersMemory);
  QCoro::Task<> enhancement = controller_.enhancement().cancel();
  controller_.models().memoryPressure();
  co_await separation;
  co_await speakers;
  co_await enhancement;
}

// --- The capture surface ---

CaptureSurfaceState NotebookHome::surfaceState() const {
  CaptureSurfaceState state;
  // Fills only the capture part of the state; the fields that the surface adds follow one by one.
  static_cast<CaptureSnapshot&>(state) = captureSnapshot(controller_);
  state.sessionId = controller_.capture().recordingId();
  if (const std::optional<Note>& latest = latestRecording()) {
    state.lastNoteTitle = latest->title();
    state.lastNoteId = latest->id();
  }
  // Without progress text the job status keeps its default.
  if (!controller_.progress().isEmpty()) state.jobStatus = controller_.progress();
  state.theme = themeModeName(AppearancePreferences::instance().theme());
  return state;
}

// Recording commands are awaited, so the task ends with the action itself. "record" only opens the
// record section and starts nothing, "open" leads to a running recording or else to the library,
// and an unknown command is ignored.
QCoro::Task<> NotebookHome::surfaceCommand(QString command) {
  if (command == QLatin1String("pause")) {
    co_await controller_.pauseRecording();
  } else if (command == QLatin1String("resume")) {
    co_await controller_.resumeRecording();
  } else if (command == QLatin1String("marker")) {
    co_await controller_.addRecordingMarker();
  } else if (command == QLatin1String("stop")) {
    co_await controller_.stopRecording();
  } else if (command == QLatin1String("record")) {
    navigate(kRecordSection);
  } else if (command == QLatin1String("open")) {
    navigate(captureActive() ? kRecordSection : kLibrarySection);
  } else if (command == QLatin1String("settings")) {
    navigate(kSettingsSection);
  } else if (command == QLatin1String("open_last")) {
    // A copy, because the cached note can be replaced while the document is being looked up.
    std::optional<Note> latest = latestRecording();
    if (latest) {
      Note note = std::move(*latest);
      co_await openRecordingNote(std::move(note));
    }
  }
}

// --- The fleet pairing prompt ---

void NotebookHome::checkFleetPrompt() {
  // Called at every change of the controller. The flag is set before the coroutine starts, so
  // changes during the wait or while the prompt is open do not bring up a second one.
  if (fleetPromptShowing_) return;
  const FleetPairing& fleet = controller_.fleetPairing();
  if (!fleet.allowed() || !fleet.pendingOffer()) return;
  fleetPromptShowing_ = true;
  runDetached(showFleetPrompt());
}

QCoro::Task<> NotebookHome::showFleetPrompt() {
  const Lifetime life(this);
  // Leaves the controller's change notification before a dialog opens. The offer can be gone by
  // then, so the conditions are tested again below.
  co_await life(afterOneTurn());
  std::exception_ptr failure;
  try {
    FleetPairing* fleet = &controller_.fleetPairing();
    if (!disposed_ && makers_.fleetPrompt && fleet->allowed() && fleet->pendingOffer()) {
      auto* dialog = new home_parts::FleetPromptDialog(window());
      // The dialog deletes itself when it closes; the destructor handles one that is still open.
      dialog->setAttribute(Qt::WA_DeleteOnClose);
      dialog->setModal(true);
      auto* layout = new QVBoxLayout(dialog);
      layout->addWidget(makers_.fleetPrompt(*fleet, dialog));
      fleetDialog_ = dialog;
      // Taken before the dialog opens, so that its end cannot be missed.
      const Latch closed = whenFinished(dialog);
      // open() returns at once, and the coroutine waits for the end without a nested event loop.
      dialog->open();
      co_await closed;
    }
  } catch (...) {
    // Held until the flag is cleared; otherwise a failed prompt would block every later one.
    failure = std::current_exception();
  }
  // The home may have gone while the prompt was open, and then its flag must not be written.
  if (life) fleetPromptShowing_ = false;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelvan::ui
